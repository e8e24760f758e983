#include "patchengine/encodedprogram.h"

#include "patchengine/armbranch.h"
#include "patchengine/helpers.h"
#include "patchengine/hugepages.h"
#include "patchengine/logmessagestream.h"
#include "vexlog/log.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace patchengine {

namespace {

constexpr uint32_t kStreamCount = 8;
// A read uses streams 0 to 8 up to their ends; stream 8 lies outside the
// layout and so must be empty.
constexpr uint32_t kCheckedStreams = 9;
constexpr uint32_t kPageMask = ~uint32_t{0xFFF};
constexpr uint32_t kMaxBlockEntries = 4096;
constexpr uint32_t kPeRelocType32 = 3;
constexpr uint32_t kPeRelocType64 = 10;
constexpr uint32_t kElfRelocType = 8;
constexpr uint32_t kElfArmRelocType = 23;
// The streams are written and read in this many jobs, side by side from
// kSideBySideFrom units of work on: an entry, or kCopyBytesPerUnit copy
// bytes, or kStreamBytesPerUnit bytes of streams. Smaller programs stay on
// the calling thread, where they take less time than starting threads.
constexpr int kStreamJobs = 5;
constexpr uint64_t kSideBySideFrom = uint64_t{1} << 17;
constexpr uint32_t kCopyBytesPerUnit = 8;
constexpr uint32_t kStreamBytesPerUnit = 2;
// From this much room on, assembly has its pages faulted in beside it.
constexpr uint64_t kPrefaultFrom = uint64_t{2} << 20;

// Runs work(0) to work(kStreamJobs - 1), side by side when the units of
// work are worth the threads; every job is done when this returns.
template <typename Work> void RunJobs(uint64_t units, const Work &work)
{
    if (ShareCount(units, kSideBySideFrom / 2, 2) < 2) {
        for (int job = 0; job < kStreamJobs; ++job)
            work(job);
        return;
    }
    HelperThreads<kStreamJobs - 1> helpers;
    for (int job = 1; job < kStreamJobs; ++job)
        helpers.Run([&work, job] { work(job); });
    work(0);
}

uint8_t *StoreU16(uint8_t *out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    return out + 2;
}

uint8_t *StoreU32(uint8_t *out, uint32_t value)
{
    return StoreU16(StoreU16(out, value), value >> 16);
}

bool PutU16(ByteSink *sink, uint32_t value)
{
    uint8_t bytes[2];
    return sink->PutBytes(bytes, static_cast<uint32_t>(StoreU16(bytes, value) - bytes));
}

bool PutU32(ByteSink *sink, uint32_t value)
{
    uint8_t bytes[4];
    return sink->PutBytes(bytes, static_cast<uint32_t>(StoreU32(bytes, value) - bytes));
}

// A vector of the program in its stream: the count, then one varint per
// entry, or for an address table per difference from the entry before
// (modulo 2^32).
struct VectorOut
{
    ByteSink *sink;
    const WordTable *table;
    bool deltas;
    int job; // the job that sizes and writes it
    uint64_t length = 0;
    uint8_t *out = nullptr; // the room made for the vector, or none
};

uint64_t VectorLength(const WordTable &table, bool deltas)
{
    const uint32_t *values = table.Data();
    const uint32_t count = table.Count();
    uint64_t length = VarintLength(count);
    if (deltas) {
        for (uint32_t i = 0; i < count; ++i)
            length += VarintLength(values[i] - (i ? values[i - 1] : 0));
        return length;
    }
    // In blocks of a fixed size, which the compiler vectorises.
    constexpr uint32_t kBlock = 16;
    uint32_t i = 0;
    for (; count - i >= kBlock; i += kBlock) {
        uint32_t block = 0;
        for (uint32_t j = 0; j < kBlock; ++j)
            block += VarintLength(values[i + j]);
        length += block;
    }
    for (; i < count; ++i)
        length += VarintLength(values[i]);
    return length;
}

// Makes the room of a sized vector in one allocation. This is done on the
// calling thread, so that the memory comes from its heap whichever thread
// writes it.
bool MakeRoom(VectorOut *vector)
{
    if (vector->length > 0xFFFFFFFFu ||
        !vector->sink->EnsureRoom(static_cast<uint32_t>(vector->length)))
        return false;
    vector->out = vector->sink->Tail();
    return true;
}

void WriteVector(const VectorOut &vector)
{
    if (!vector.out)
        return;
    uint8_t *out = WriteVarint(vector.out, vector.table->Count());
    uint32_t previous = 0;
    for (uint32_t value : *vector.table) {
        out = WriteVarint(out, value - previous);
        if (vector.deltas)
            previous = value;
    }
}

struct VectorIn
{
    ByteSource *source;
    WordTable *table;
    bool deltas;
    int job; // the job that reads it
    uint32_t *values = nullptr;
    uint32_t count = 0;
};

// Reads the count of a vector and makes room for its entries, on the
// calling thread as above. Only when the stream can hold that many
// entries: every varint takes at least one byte, so a lying count fails
// before anything large is allocated.
bool TakeCount(VectorIn *vector)
{
    uint32_t count;
    if (!vector->source->TakeVarint(&count) || count > vector->source->Remaining() ||
        !vector->table->Reserve(count))
        return false;
    const uint32_t start = vector->table->Count();
    if (!vector->table->Extend(count))
        return false;
    vector->values = vector->table->Data() + start;
    vector->count = count;
    return true;
}

// An address table keeps the running sum of its entries.
bool TakeEntries(const VectorIn &vector)
{
    if (!vector.source->TakeVarints(vector.values, vector.count))
        return false;
    if (vector.deltas) {
        uint32_t address = 0;
        for (uint32_t i = 0; i < vector.count; ++i)
            vector.values[i] = address += vector.values[i];
    }
    return true;
}

// Base-relocation blocks, one per page of places (more when a page holds
// more places than a block can), each padded to a multiple of 4 bytes.
bool WritePeRelocTable(const WordTable &sortedPlaces, uint32_t type, ByteSink *sink)
{
    const uint32_t count = sortedPlaces.Count();
    uint32_t first = 0;
    while (first < count) {
        const uint32_t page = sortedPlaces[first] & kPageMask;
        uint32_t last = first;
        while (last < count && (sortedPlaces[last] & kPageMask) == page &&
               last - first < kMaxBlockEntries)
            ++last;
        const uint32_t entries = last - first;
        const uint32_t padded = entries + (entries & 1);
        if (!PutU32(sink, page) || !PutU32(sink, 8 + 2 * padded))
            return false;
        for (uint32_t i = first; i < last; ++i) {
            if (!PutU16(sink, (sortedPlaces[i] & 0xFFF) | (type << 12)))
                return false;
        }
        if (padded != entries && !PutU16(sink, 0))
            return false;
        first = last;
    }
    return true;
}

// The branch rebuilt at out, which has room for ArmBranchSize(op) bytes;
// none when it cannot be.
uint8_t *StoreArmBranch(uint8_t *out, uint32_t op, uint32_t offset)
{
    const ArmBranchKind kind = static_cast<ArmBranchKind>((op >> 12) - 1);
    uint32_t bits;
    if (!DecompressArmBranch(kind, static_cast<uint16_t>(op), offset, &bits))
        return nullptr;
    switch (kind) {
    case THUMB_BCOND:
    case THUMB_B:
        return StoreU16(out, bits);
    case ARM_B:
        return StoreU32(out, bits);
    default:
        return StoreU16(StoreU16(out, bits >> 16), bits);
    }
}

uint32_t ArmBranchSize(uint32_t op)
{
    return op < 0x3000 ? 2 : 4;
}

} // namespace

bool SetLabelAddress(WordTable *table, int32_t index, uint32_t rva)
{
    if (index < 0)
        return false;
    const uint32_t slot = static_cast<uint32_t>(index);
    while (table->Count() <= slot) {
        if (!table->Append(kUnsetAddress))
            return false;
    }
    (*table)[slot] = rva;
    return true;
}

void FillLabelAddressGaps(WordTable *table)
{
    uint32_t previous = 0;
    for (uint32_t &address : *table) {
        if (address == kUnsetAddress)
            address = previous;
        previous = address;
    }
}

bool WriteElfRelocEntries(const WordTable &sortedPlaces, uint32_t type, ByteSink *sink)
{
    for (uint32_t place : sortedPlaces) {
        if (!PutU32(sink, place) || !PutU32(sink, type))
            return false;
    }
    return true;
}

// ---- building ----

bool EncodedProgram::Extend(const Sizes &sizes, Room *room)
{
    const uint32_t ops = m_ops.Count(), origins = m_origins.Count(),
                   copyCounts = m_copyCounts.Count(), copyBytes = m_copyBytes.Length(),
                   rel32Indexes = m_rel32Indexes.Count(), abs32Indexes = m_abs32Indexes.Count();
    const auto extend = [](WordTable *table, uint64_t n) {
        return n <= WordTable::kMaxEntries && table->Extend(static_cast<uint32_t>(n));
    };
    const uint64_t copyEnd = uint64_t{copyBytes} + sizes.copyBytes;
    if (!extend(&m_ops, sizes.ops) || !extend(&m_origins, sizes.origins) ||
        !extend(&m_copyCounts, sizes.copyRuns) || !extend(&m_rel32Indexes, sizes.rel32Indexes) ||
        !extend(&m_abs32Indexes, sizes.abs32Indexes) || copyEnd > 0xFFFFFFFFu ||
        !m_copyBytes.EnsureCapacity(static_cast<uint32_t>(copyEnd)) ||
        !m_copyBytes.Commit(static_cast<uint32_t>(sizes.copyBytes)))
        return false;
    *room = {m_ops.Data() + ops,
             m_origins.Data() + origins,
             m_copyCounts.Data() + copyCounts,
             m_copyBytes.Data() + copyBytes,
             m_rel32Indexes.Data() + rel32Indexes,
             m_abs32Indexes.Data() + abs32Indexes};
    return true;
}

bool EncodedProgram::SetAbs32Address(int32_t index, uint32_t rva)
{
    return SetLabelAddress(&m_abs32Addresses, index, rva);
}

bool EncodedProgram::SetRel32Address(int32_t index, uint32_t rva)
{
    return SetLabelAddress(&m_rel32Addresses, index, rva);
}

bool EncodedProgram::FillAddressGaps()
{
    FillLabelAddressGaps(&m_abs32Addresses);
    FillLabelAddressGaps(&m_rel32Addresses);
    return true;
}

bool EncodedProgram::AppendOrigin(uint32_t rva)
{
    return m_ops.Append(OP_SET_ORIGIN) && m_origins.Append(rva);
}

bool EncodedProgram::AppendCopy(uint32_t count, const uint8_t *bytes)
{
    const bool afterCopy =
        m_ops.Count() != 0 && (m_ops.Back() == OP_COPY_BYTE || m_ops.Back() == OP_COPY_RUN);
    if (afterCopy) {
        if (m_ops.Back() == OP_COPY_BYTE) {
            m_ops.Back() = OP_COPY_RUN;
            if (!m_copyCounts.Append(1))
                return false;
        }
        if (!m_copyBytes.PutBytes(bytes, count))
            return false;
        m_copyCounts.Back() += count;
        return true;
    }
    if (count == 1)
        return m_ops.Append(OP_COPY_BYTE) && m_copyBytes.PutBytes(bytes, 1);
    return m_ops.Append(OP_COPY_RUN) && m_copyCounts.Append(count) &&
           m_copyBytes.PutBytes(bytes, count);
}

bool EncodedProgram::AppendRel32(uint32_t index)
{
    return m_ops.Append(OP_REL32) && m_rel32Indexes.Append(index);
}

bool EncodedProgram::AppendAbs32(uint32_t index)
{
    return m_ops.Append(OP_ABS32) && m_abs32Indexes.Append(index);
}

bool EncodedProgram::AppendRel32Arm(uint16_t compressedOp, uint32_t index)
{
    return m_ops.Append(compressedOp) && m_rel32Indexes.Append(index);
}

bool EncodedProgram::AppendPeRelocTable(ExecutableKind kind)
{
    return m_ops.Append(PeRelocTableOp(kind));
}

bool EncodedProgram::AppendElfRelocTable()
{
    return m_ops.Append(OP_ELF_RELOC_TABLE);
}

bool EncodedProgram::AppendElfArmRelocTable()
{
    return m_ops.Append(OP_ELF_ARM_RELOC_TABLE);
}

// ---- streams ----

bool EncodedProgram::SerializeLabels(ByteSinkSet *sinks) const
{
    ByteSink *base = sinks->At(0);
    if (!base || !base->PutVarint(static_cast<uint32_t>(m_imageBase)))
        return false;
    VectorOut vectors[] = {{sinks->At(5), &m_abs32Addresses, true, 0},
                           {sinks->At(6), &m_rel32Addresses, true, 0}};
    for (VectorOut &vector : vectors) {
        if (!vector.sink)
            return false;
        vector.length = VectorLength(*vector.table, vector.deltas);
        if (!MakeRoom(&vector))
            return false;
        WriteVector(vector);
        if (!vector.sink->Commit(static_cast<uint32_t>(vector.length)))
            return false;
    }
    return true;
}

bool EncodedProgram::Serialize(ByteSinkSet *sinks) const
{
    ByteSink *stream[kStreamCount];
    for (uint32_t i = 0; i < kStreamCount; ++i) {
        stream[i] = sinks->At(i);
        if (!stream[i])
            return false;
    }
    if (!stream[0]->PutVarint(static_cast<uint32_t>(m_imageBase)))
        return false;
    // After the image base every stream is written even when another one
    // failed; the result says whether all of them are whole.
    // Job 1 copies the copy bytes.
    VectorOut vectors[] = {
        {stream[5], &m_abs32Addresses, true, 4}, {stream[6], &m_rel32Addresses, true, 4},
        {stream[0], &m_origins, false, 4},       {stream[1], &m_ops, false, 0},
        {stream[7], &m_copyCounts, false, 3},    {stream[3], &m_abs32Indexes, false, 4},
        {stream[4], &m_rel32Indexes, false, 2},
    };
    // The streams share nothing, so the large ones are sized and written
    // side by side, with their room made in between.
    const uint32_t copyCount = m_copyBytes.Length();
    const uint64_t units = uint64_t{m_ops.Count()} + m_rel32Indexes.Count() + m_copyCounts.Count() +
                           copyCount / kCopyBytesPerUnit;
    RunJobs(units, [&](int job) {
        for (VectorOut &vector : vectors) {
            if (vector.job == job)
                vector.length = VectorLength(*vector.table, vector.deltas);
        }
    });
    bool ok = true;
    for (VectorOut &vector : vectors)
        ok = MakeRoom(&vector) && ok;
    const uint64_t copyLength = uint64_t{VarintLength(copyCount)} + copyCount;
    uint8_t *copyOut = nullptr;
    if (copyLength <= 0xFFFFFFFFu && stream[2]->EnsureRoom(static_cast<uint32_t>(copyLength)))
        copyOut = WriteVarint(stream[2]->Tail(), copyCount);
    else
        ok = false;
    RunJobs(units, [&](int job) {
        if (job == 1 && copyOut && copyCount != 0)
            std::memcpy(copyOut, m_copyBytes.Data(), copyCount);
        for (const VectorOut &vector : vectors) {
            if (vector.job == job)
                WriteVector(vector);
        }
    });
    for (const VectorOut &vector : vectors)
        ok = vector.out && vector.sink->Commit(static_cast<uint32_t>(vector.length)) && ok;
    return copyOut && stream[2]->Commit(static_cast<uint32_t>(copyLength)) && ok;
}

bool EncodedProgram::Deserialize(ByteSourceSet *sources, ByteSink *room)
{
    ByteSource *stream[kStreamCount];
    uint64_t units = 0;
    for (uint32_t i = 0; i < kStreamCount; ++i) {
        stream[i] = sources->At(i);
        if (!stream[i])
            return false;
        units += stream[i]->Remaining();
    }
    uint32_t imageBase;
    if (!stream[0]->TakeVarint(&imageBase))
        return false;
    m_imageBase = imageBase;
    // Job 1 copies the copy bytes.
    VectorIn vectors[] = {
        {stream[5], &m_abs32Addresses, true, 4}, {stream[6], &m_rel32Addresses, true, 4},
        {stream[0], &m_origins, false, 4},       {stream[1], &m_ops, false, 0},
        {stream[7], &m_copyCounts, false, 3},    {stream[3], &m_abs32Indexes, false, 4},
        {stream[4], &m_rel32Indexes, false, 2},
    };
    for (VectorIn &vector : vectors) {
        if (!TakeCount(&vector))
            return false;
    }
    uint32_t copyCount;
    if (!stream[2]->TakeVarint(&copyCount) || copyCount > stream[2]->Remaining())
        return false;
    if (room) {
        // Room much larger than the copy bytes would keep its old bytes
        // resident for nothing.
        if (room->Capacity() >= copyCount && room->Capacity() - copyCount <= copyCount / 8)
            m_copyBytes.TakeRoomOf(room);
        // Room that does not fit goes before fresh memory is asked for.
        room->Discard();
    }
    if (!m_copyBytes.EnsureRoom(copyCount))
        return false;
    // Each table comes from a stream of its own, so the large ones are read
    // side by side; a failure anywhere fails the whole read.
    bool ok[kStreamJobs] = {true, true, true, true, true};
    RunJobs(units / kStreamBytesPerUnit, [&](int job) {
        if (job == 1)
            ok[1] = m_copyBytes.PutBytes(stream[2]->Current(), copyCount) &&
                    stream[2]->Advance(copyCount);
        for (const VectorIn &vector : vectors) {
            if (vector.job == job && ok[job])
                ok[job] = TakeEntries(vector);
        }
    });
    if (!(ok[0] && ok[1] && ok[2] && ok[3] && ok[4]))
        return false;
    for (uint32_t i = 0; i < kCheckedStreams; ++i) {
        const ByteSource *source = sources->At(i);
        if (source && source->Remaining() != 0)
            return false;
    }
    return true;
}

// ---- assembly ----

bool EncodedProgram::Assemble(ByteSink *sink)
{
    const uint32_t *ops = m_ops.Data();
    const uint32_t *origins = m_origins.Data();
    const uint32_t *copyCounts = m_copyCounts.Data();
    const uint8_t *copyBytes = m_copyBytes.Data();
    const uint32_t *rel32Indexes = m_rel32Indexes.Data();
    const uint32_t *abs32Indexes = m_abs32Indexes.Data();
    const uint32_t *rel32Addresses = m_rel32Addresses.Data();
    const uint32_t *abs32Addresses = m_abs32Addresses.Data();
    const uint32_t opCount = m_ops.Count(), originCount = m_origins.Count(),
                   copyCountCount = m_copyCounts.Count(), copyByteCount = m_copyBytes.Length(),
                   rel32IndexCount = m_rel32Indexes.Count(),
                   abs32IndexCount = m_abs32Indexes.Count(),
                   rel32AddressCount = m_rel32Addresses.Count(),
                   abs32AddressCount = m_abs32Addresses.Count();

    uint32_t rva = 0;
    uint32_t originCursor = 0, countCursor = 0, byteCursor = 0, rel32Cursor = 0, abs32Cursor = 0;
    // One place per absolute reference, recorded as it is written.
    const uint32_t firstPlace = m_abs32Places.Count();
    if (!m_abs32Places.Extend(abs32IndexCount))
        return false;
    uint32_t *places = m_abs32Places.Data() + firstPlace;
    // Everything after a relocation-table op goes here until the table,
    // which needs every place, can be written in front of it.
    ByteSink heldBack;
    ByteSink *target = sink;
    uint32_t peType = 0;
    uint32_t elfType = 0;

    // Every op that writes takes its bytes from the copy bytes or uses up
    // one index for at most 4 bytes, so what the lists hold bounds what is
    // left to write: the target gets that room once, and each op checks
    // only the end of it, which a 32-bit length caps.
    uint8_t *start = nullptr;
    uint8_t *out = nullptr;
    uint8_t *limit = nullptr;
    // Nothing to write asks nothing of the target, as no write would.
    const auto makeRoom = [&]() {
        const uint64_t bound =
            uint64_t{copyByteCount - byteCursor} +
            4 * (uint64_t{rel32IndexCount - rel32Cursor} + (abs32IndexCount - abs32Cursor));
        const uint32_t room =
            static_cast<uint32_t>(std::min<uint64_t>(bound, 0xFFFFFFFFu - target->Length()));
        if (room != 0 && !target->EnsureRoom(room))
            return false;
        start = out = room != 0 ? target->Tail() : nullptr;
        limit = out + room;
        return true;
    };
    const auto commit = [&]() {
        return out == start || target->Commit(static_cast<uint32_t>(out - start));
    };
    if (!makeRoom())
        return false;
    // Fresh room is faulted in from its far end beside the writing, which
    // then finds its pages ready.
    std::atomic<bool> written{false};
    HelperThreads<1> prefault;
    if (static_cast<uint64_t>(limit - out) >= kPrefaultFrom) {
        uint8_t *const from = out;
        const size_t length = static_cast<size_t>(limit - out);
        prefault.Run([from, length, &written] { PrefaultFromTheEnd(from, length, written); });
    }
    const struct StopPrefault
    {
        std::atomic<bool> &written;
        ~StopPrefault() { written = true; }
    } stopPrefault{written};

    for (uint32_t k = 0; k < opCount; ++k) {
        const uint32_t op = ops[k];
        uint32_t index;
        switch (op) {
        case OP_SET_ORIGIN:
            if (originCursor >= originCount)
                return false;
            rva = origins[originCursor++];
            break;
        case OP_COPY_RUN:
        case OP_COPY_BYTE: {
            uint32_t count = 1;
            if (op == OP_COPY_RUN) {
                if (countCursor >= copyCountCount)
                    return false;
                count = copyCounts[countCursor++];
            }
            if (count > copyByteCount - byteCursor || count > limit - out)
                return false;
            if (count != 0)
                std::memcpy(out, copyBytes + byteCursor, count);
            out += count;
            byteCursor += count;
            rva += count;
            break;
        }
        case OP_REL32:
            if (rel32Cursor >= rel32IndexCount || limit - out < 4)
                return false;
            index = rel32Indexes[rel32Cursor++];
            if (index >= rel32AddressCount)
                return false;
            out = StoreU32(out, rel32Addresses[index] - rva - 4);
            rva += 4;
            break;
        case OP_ABS32:
            if (abs32Cursor >= abs32IndexCount || limit - out < 4)
                return false;
            index = abs32Indexes[abs32Cursor];
            if (index >= abs32AddressCount)
                return false;
            places[abs32Cursor++] = rva;
            out = StoreU32(out, static_cast<uint32_t>(abs32Addresses[index] + m_imageBase));
            rva += 4;
            break;
        case OP_PE_RELOC_TABLE:
        case OP_PE64_RELOC_TABLE:
            if (peType)
                return false;
            peType = op == OP_PE_RELOC_TABLE ? kPeRelocType32 : kPeRelocType64;
            if (!commit())
                return false;
            target = &heldBack;
            if (!makeRoom())
                return false;
            break;
        case OP_ELF_RELOC_TABLE:
        case OP_ELF_ARM_RELOC_TABLE:
            if (elfType)
                return false;
            elfType = op == OP_ELF_RELOC_TABLE ? kElfRelocType : kElfArmRelocType;
            if (!commit())
                return false;
            target = &heldBack;
            if (!makeRoom())
                return false;
            break;
        default:
            if (op < OP_ARM_FIRST || op > OP_ARM_LAST || rel32Cursor >= rel32IndexCount ||
                limit - out < ArmBranchSize(op))
                return false;
            index = rel32Indexes[rel32Cursor++];
            if (index >= rel32AddressCount)
                return false;
            out = StoreArmBranch(out, op, rel32Addresses[index] - rva);
            if (!out)
                return false;
            rva += ArmBranchSize(op);
            break;
        }
    }
    written = true;
    prefault.Join();
    if (!commit())
        return false;

    // Places of references the ops never reached are no places.
    m_abs32Places.Truncate(firstPlace + abs32Cursor);
    if (peType || elfType)
        std::sort(m_abs32Places.begin(), m_abs32Places.end());
    if (peType && (!WritePeRelocTable(m_abs32Places, peType, sink) || !sink->Absorb(&heldBack)))
        return false;
    if (elfType &&
        (!WriteElfRelocEntries(m_abs32Places, elfType, sink) || !sink->Absorb(&heldBack)))
        return false;
    // Leftover origins are harmless; any other leftover means the lists do
    // not belong to these ops.
    return countCursor == copyCountCount && byteCursor == copyByteCount &&
           abs32Cursor == abs32IndexCount && rel32Cursor == rel32IndexCount;
}

void EncodedProgram::LogSummary() const
{
    logMessageStream(vexlog::LogLevel_DEBUG)
        << "EncodedProgram Summary"
        << "\n  image base  " << m_imageBase << "\n  abs32 rvas  " << m_abs32Addresses.Count()
        << "\n  rel32 rvas  " << m_rel32Addresses.Count() << "\n  ops         " << m_ops.Count()
        << "\n  origins     " << m_origins.Count() << "\n  copy_counts " << m_copyCounts.Count()
        << "\n  copy_bytes  " << m_copyBytes.Length() << "\n  abs32_ix    "
        << m_abs32Indexes.Count() << "\n  rel32_ix    " << m_rel32Indexes.Count();
}

// ---- status wrappers ----

PatchStatus WriteProgramStatus(const EncodedProgram *program, ByteSinkSet *sinks)
{
    return program->Serialize(sinks) ? PATCH_OK : PATCH_STREAM_ERROR;
}

PatchStatus ReadProgramStatus(ByteSourceSet *sources, std::unique_ptr<EncodedProgram> *program,
                              ByteSink *room)
{
    program->reset(new (std::nothrow) EncodedProgram);
    if (*program && (*program)->Deserialize(sources, room))
        return PATCH_OK;
    program->reset();
    return PATCH_PROGRAM_UNREADABLE;
}

PatchStatus AssembleProgramStatus(EncodedProgram *program, ByteSink *sink)
{
    return program->Assemble(sink) ? PATCH_OK : PATCH_ASSEMBLY_FAILED;
}

void DeleteEncodedProgram(EncodedProgram *program)
{
    delete program;
}

} // namespace patchengine
