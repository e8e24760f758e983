#include "patchengine/encodedprogram.h"

#include "patchengine/armbranch.h"
#include "patchengine/logmessagestream.h"
#include "patchengine/parallel.h"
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

// Runs work(0) to work(kStreamJobs - 1), side by side on at most threads
// threads when the units of work are worth them; every job is done when
// this returns.
template <typename Work> void RunJobs(int threads, uint64_t units, const Work &work)
{
    const bool beside = ShareCount(units, kSideBySideFrom / 2, threads, 2) == 2;
    ParallelFor(beside ? threads : 1, kStreamJobs, work);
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

// The lists an assembly reads.
struct AssemblyLists
{
    const uint32_t *ops;
    const uint32_t *origins;
    const uint32_t *copyCounts;
    const uint8_t *copyBytes;
    const uint32_t *rel32Indexes;
    const uint32_t *abs32Indexes;
    const uint32_t *rel32Addresses;
    const uint32_t *abs32Addresses;
    uint32_t opCount, originCount, copyCountCount, copyByteCount, rel32IndexCount, abs32IndexCount,
        rel32AddressCount, abs32AddressCount;
    uint64_t imageBase;
};

// Where an assembly is: the RVA of the next byte, the next entry of each
// list, and the output.
struct AssemblyCursor
{
    uint32_t rva = 0;
    uint32_t origin = 0, count = 0, byte = 0, rel32 = 0, abs32 = 0;
    uint8_t *out = nullptr;
};

// Writes what one op other than a relocation table stands for, up to
// limit; an absolute reference's place goes to places[its index]. False
// when the lists do not hold what the op needs.
inline bool AssembleOp(uint32_t op, const AssemblyLists &lists, AssemblyCursor *at,
                       const uint8_t *limit, uint32_t *places)
{
    uint32_t index;
    switch (op) {
    case OP_SET_ORIGIN:
        if (at->origin >= lists.originCount)
            return false;
        at->rva = lists.origins[at->origin++];
        return true;
    case OP_COPY_RUN:
    case OP_COPY_BYTE: {
        uint32_t count = 1;
        if (op == OP_COPY_RUN) {
            if (at->count >= lists.copyCountCount)
                return false;
            count = lists.copyCounts[at->count++];
        }
        if (count > lists.copyByteCount - at->byte || count > limit - at->out)
            return false;
        if (count != 0)
            std::memcpy(at->out, lists.copyBytes + at->byte, count);
        at->out += count;
        at->byte += count;
        at->rva += count;
        return true;
    }
    case OP_REL32:
        if (at->rel32 >= lists.rel32IndexCount || limit - at->out < 4)
            return false;
        index = lists.rel32Indexes[at->rel32++];
        if (index >= lists.rel32AddressCount)
            return false;
        at->out = StoreU32(at->out, lists.rel32Addresses[index] - at->rva - 4);
        at->rva += 4;
        return true;
    case OP_ABS32:
        if (at->abs32 >= lists.abs32IndexCount || limit - at->out < 4)
            return false;
        index = lists.abs32Indexes[at->abs32];
        if (index >= lists.abs32AddressCount)
            return false;
        places[at->abs32++] = at->rva;
        at->out =
            StoreU32(at->out, static_cast<uint32_t>(lists.abs32Addresses[index] + lists.imageBase));
        at->rva += 4;
        return true;
    default:
        if (op < OP_ARM_FIRST || op > OP_ARM_LAST || at->rel32 >= lists.rel32IndexCount ||
            limit - at->out < ArmBranchSize(op))
            return false;
        index = lists.rel32Indexes[at->rel32++];
        if (index >= lists.rel32AddressCount)
            return false;
        at->out = StoreArmBranch(at->out, op, lists.rel32Addresses[index] - at->rva);
        if (!at->out)
            return false;
        at->rva += ArmBranchSize(op);
        return true;
    }
}

bool IsRelocTableOp(uint32_t op)
{
    return op == OP_PE_RELOC_TABLE || op == OP_PE64_RELOC_TABLE || op == OP_ELF_RELOC_TABLE ||
           op == OP_ELF_ARM_RELOC_TABLE;
}

// What a share of the ops takes from each list and writes, counted from
// the ops alone, in all and after its last origin.
struct ShareTally
{
    struct Part
    {
        uint32_t runs = 0, bytes = 0, rel32 = 0, abs32 = 0;
        uint64_t fixedOut = 0; // the output of everything but the runs
    };
    Part all, tail;
    uint32_t origins = 0;
    bool relocTable = false;
    bool unknownOp = false;
};

ShareTally TallyShare(const uint32_t *ops, uint32_t first, uint32_t end)
{
    // How many of each op: the plain ones by value, ARM branches by size.
    constexpr uint32_t kPlainOps = 16;
    constexpr uint32_t kShortArm = kPlainOps, kLongArm = kPlainOps + 1, kOther = kPlainOps + 2;
    uint32_t counts[kPlainOps + 3] = {};
    uint32_t atLastOrigin[kPlainOps + 3] = {};
    for (uint32_t k = first; k < end; ++k) {
        const uint32_t op = ops[k];
        if (op < kPlainOps) {
            ++counts[op];
            if (op == OP_SET_ORIGIN)
                std::memcpy(atLastOrigin, counts, sizeof counts);
        } else if (op >= OP_ARM_FIRST && op <= OP_ARM_LAST) {
            ++counts[ArmBranchSize(op) == 2 ? kShortArm : kLongArm];
        } else {
            ++counts[kOther];
        }
    }
    ShareTally tally;
    tally.origins = counts[OP_SET_ORIGIN];
    for (uint32_t op = 0; op < kPlainOps; ++op) {
        if (counts[op] != 0 && op != OP_SET_ORIGIN && op != OP_COPY_RUN && op != OP_COPY_BYTE &&
            op != OP_REL32 && op != OP_ABS32)
            (IsRelocTableOp(op) ? tally.relocTable : tally.unknownOp) = true;
    }
    tally.unknownOp = tally.unknownOp || counts[kOther] != 0;
    const auto part = [&](const uint32_t *n) {
        ShareTally::Part result;
        result.runs = n[OP_COPY_RUN];
        result.bytes = n[OP_COPY_BYTE];
        result.rel32 = n[OP_REL32] + n[kShortArm] + n[kLongArm];
        result.abs32 = n[OP_ABS32];
        result.fixedOut = uint64_t{n[OP_COPY_BYTE]} + 4 * (uint64_t{n[OP_REL32]} + n[OP_ABS32]) +
                          2 * uint64_t{n[kShortArm]} + 4 * uint64_t{n[kLongArm]};
        return result;
    };
    tally.all = part(counts);
    uint32_t tail[kPlainOps + 3];
    for (uint32_t i = 0; i < kPlainOps + 3; ++i)
        tail[i] = counts[i] - atLastOrigin[i];
    tally.tail = part(tail);
    return tally;
}

uint64_t SumOf(const uint32_t *values, uint32_t count)
{
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
        sum += values[i];
    return sum;
}

// From this many ops on, a program without relocation tables is
// assembled in shares side by side.
constexpr uint32_t kAssembleShare = 1u << 16;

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
    RunJobs(m_threads, units, [&](int job) {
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
    RunJobs(m_threads, units, [&](int job) {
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
    RunJobs(m_threads, units / kStreamBytesPerUnit, [&](int job) {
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

namespace {

enum class SharesResult
{
    NotTaken, // too small, or with a relocation table
    Failed,
    Done,
};

// Where each share of an assembly in shares begins.
struct SharePlan
{
    static constexpr int kMaxShares = 5;
    int shares = 0;
    uint32_t bounds[kMaxShares + 1] = {};
    AssemblyCursor starts[kMaxShares + 1];
    uint64_t outStarts[kMaxShares + 1] = {};
};

// Works out from the shares' tallies where each share begins, and makes the
// sink's room. A list that runs out, or output past what the sink can hold,
// fails the assembly here as it would have failed it at the op that met it.
SharesResult PlanShares(const ShareTally *tallies, const AssemblyLists &lists, ByteSink *sink,
                        SharePlan *plan)
{
    uint64_t origins = 0, runs = 0, bytes = 0, rel32 = 0, abs32 = 0;
    for (int k = 0; k < plan->shares; ++k) {
        const ShareTally &tally = tallies[k];
        if (tally.relocTable)
            return SharesResult::NotTaken;
        // No assembly gets past an op it does not know.
        if (tally.unknownOp)
            return SharesResult::Failed;
        const uint64_t runsEnd = runs + tally.all.runs;
        if (origins + tally.origins > lists.originCount || runsEnd > lists.copyCountCount ||
            rel32 + tally.all.rel32 > lists.rel32IndexCount ||
            abs32 + tally.all.abs32 > lists.abs32IndexCount)
            return SharesResult::Failed;
        const uint64_t runBytes =
            SumOf(lists.copyCounts + runs, static_cast<uint32_t>(runsEnd - runs));
        const uint64_t tailBytes =
            SumOf(lists.copyCounts + (runsEnd - tally.tail.runs), tally.tail.runs);
        AssemblyCursor &next = plan->starts[k + 1];
        next.origin = static_cast<uint32_t>(origins += tally.origins);
        next.count = static_cast<uint32_t>(runs = runsEnd);
        next.rel32 = static_cast<uint32_t>(rel32 += tally.all.rel32);
        next.abs32 = static_cast<uint32_t>(abs32 += tally.all.abs32);
        bytes += runBytes + tally.all.bytes;
        if (bytes > lists.copyByteCount)
            return SharesResult::Failed;
        next.byte = static_cast<uint32_t>(bytes);
        const uint64_t written = runBytes + tally.all.fixedOut;
        plan->outStarts[k + 1] = plan->outStarts[k] + written;
        // RVAs count modulo 2^32, as the ops do one by one.
        next.rva = tally.origins != 0 ? lists.origins[next.origin - 1] +
                                            static_cast<uint32_t>(tailBytes + tally.tail.fixedOut)
                                      : plan->starts[k].rva + static_cast<uint32_t>(written);
    }
    // Any leftover means the lists do not belong to these ops.
    const AssemblyCursor &end = plan->starts[plan->shares];
    if (end.count != lists.copyCountCount || end.byte != lists.copyByteCount ||
        end.abs32 != lists.abs32IndexCount || end.rel32 != lists.rel32IndexCount)
        return SharesResult::Failed;
    const uint64_t total = plan->outStarts[plan->shares];
    if (total > 0xFFFFFFFFu - sink->Length() ||
        (total != 0 && !sink->EnsureRoom(static_cast<uint32_t>(total))))
        return SharesResult::Failed;
    return SharesResult::Done;
}

// Assembles a program without relocation tables in shares side by side:
// what each share of the ops takes from the lists and writes is counted
// first, which tells every share where it begins.
SharesResult AssembleInShares(const AssemblyLists &lists, uint32_t *places, ByteSink *sink,
                              int threads)
{
    SharePlan plan;
    plan.shares = ShareCount(lists.opCount, kAssembleShare, threads, SharePlan::kMaxShares);
    if (plan.shares < 2)
        return SharesResult::NotTaken;
    for (int k = 0; k <= plan.shares; ++k)
        plan.bounds[k] = static_cast<uint32_t>(uint64_t{lists.opCount} * k / plan.shares);
    // The tallies take a fraction of the writing's time: here they cost less
    // than waking the helpers twice.
    ShareTally tallies[SharePlan::kMaxShares];
    for (int k = 0; k < plan.shares; ++k)
        tallies[k] = TallyShare(lists.ops, plan.bounds[k], plan.bounds[k + 1]);
    const SharesResult result = PlanShares(tallies, lists, sink, &plan);
    if (result != SharesResult::Done)
        return result;
    const uint64_t total = plan.outStarts[plan.shares];
    uint8_t *const out = total != 0 ? sink->Tail() : nullptr;
    std::atomic<bool> failed{false};
    ParallelFor(threads, plan.shares, [&](int k) {
        AssemblyCursor at = plan.starts[k];
        at.out = out + plan.outStarts[k];
        const uint8_t *limit = out + plan.outStarts[k + 1];
        for (uint32_t i = plan.bounds[k]; i < plan.bounds[k + 1]; ++i) {
            if (!AssembleOp(lists.ops[i], lists, &at, limit, places)) {
                failed = true;
                return;
            }
        }
    });
    return !failed && (total == 0 || sink->Commit(static_cast<uint32_t>(total)))
               ? SharesResult::Done
               : SharesResult::Failed;
}

} // namespace

bool EncodedProgram::Assemble(ByteSink *sink)
{
    const AssemblyLists lists = {m_ops.Data(),
                                 m_origins.Data(),
                                 m_copyCounts.Data(),
                                 m_copyBytes.Data(),
                                 m_rel32Indexes.Data(),
                                 m_abs32Indexes.Data(),
                                 m_rel32Addresses.Data(),
                                 m_abs32Addresses.Data(),
                                 m_ops.Count(),
                                 m_origins.Count(),
                                 m_copyCounts.Count(),
                                 m_copyBytes.Length(),
                                 m_rel32Indexes.Count(),
                                 m_abs32Indexes.Count(),
                                 m_rel32Addresses.Count(),
                                 m_abs32Addresses.Count(),
                                 m_imageBase};
    // One place per absolute reference, recorded as it is written.
    const uint32_t firstPlace = m_abs32Places.Count();
    if (!m_abs32Places.Extend(lists.abs32IndexCount))
        return false;
    uint32_t *places = m_abs32Places.Data() + firstPlace;
    switch (AssembleInShares(lists, places, sink, m_threads)) {
    case SharesResult::Done:
        return true;
    case SharesResult::Failed:
        return false;
    case SharesResult::NotTaken:
        break;
    }
    const uint32_t opCount = lists.opCount, copyCountCount = lists.copyCountCount,
                   copyByteCount = lists.copyByteCount, rel32IndexCount = lists.rel32IndexCount,
                   abs32IndexCount = lists.abs32IndexCount;
    AssemblyCursor at;
    // Everything after a relocation-table op goes here until the table,
    // which needs every place, can be written in front of it.
    ByteSink heldBack;
    ByteSink *target = sink;
    uint32_t peType = 0;
    uint32_t elfType = 0;

    // Every op that writes takes its bytes from the copy bytes or uses up
    // one index for at most 4 bytes, so what the lists hold bounds what is
    // left to write: the target gets that room once, and each op checks
    // only the end of it, which the largest sink caps (a capacity of
    // all-ones marks a failed sink), so that output which fits is never
    // refused for the room a 2-byte branch might have needed.
    uint8_t *start = nullptr;
    uint8_t *limit = nullptr;
    // Nothing to write asks nothing of the target, as no write would.
    const auto makeRoom = [&]() {
        const uint64_t bound =
            uint64_t{copyByteCount - at.byte} +
            4 * (uint64_t{rel32IndexCount - at.rel32} + (abs32IndexCount - at.abs32));
        const uint32_t room = static_cast<uint32_t>(
            std::min<uint64_t>(bound, (ByteSink::failed - 1) - target->Length()));
        if (room != 0 && !target->EnsureRoom(room))
            return false;
        start = at.out = room != 0 ? target->Tail() : nullptr;
        limit = at.out + room;
        return true;
    };
    const auto commit = [&]() {
        return at.out == start || target->Commit(static_cast<uint32_t>(at.out - start));
    };
    if (!makeRoom())
        return false;

    for (uint32_t k = 0; k < opCount; ++k) {
        const uint32_t op = lists.ops[k];
        switch (op) {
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
            if (!AssembleOp(op, lists, &at, limit, places))
                return false;
            break;
        }
    }
    if (!commit())
        return false;

    // Places of references the ops never reached are no places.
    m_abs32Places.Truncate(firstPlace + at.abs32);
    if (peType || elfType)
        std::sort(m_abs32Places.begin(), m_abs32Places.end());
    if (peType && (!WritePeRelocTable(m_abs32Places, peType, sink) || !sink->Absorb(&heldBack)))
        return false;
    if (elfType &&
        (!WriteElfRelocEntries(m_abs32Places, elfType, sink) || !sink->Absorb(&heldBack)))
        return false;
    // Leftover origins are harmless; any other leftover means the lists do
    // not belong to these ops.
    return at.count == copyCountCount && at.byte == copyByteCount && at.abs32 == abs32IndexCount &&
           at.rel32 == rel32IndexCount;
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
                              ByteSink *room, int threads)
{
    program->reset(new (std::nothrow) EncodedProgram);
    if (*program)
        (*program)->SetThreads(threads);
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
