#include "patchengine/encodedprogram.h"

#include "patchengine/armbranch.h"
#include "patchengine/logmessagestream.h"
#include "vexlog/log.h"

#include <algorithm>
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

bool PutU16(ByteSink *sink, uint32_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return sink->PutBytes(bytes, sizeof bytes);
}

bool PutU32(ByteSink *sink, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return sink->PutBytes(bytes, sizeof bytes);
}

bool PutWordVector(ByteSink *sink, const WordTable &table)
{
    if (!sink->PutVarint(table.Count()))
        return false;
    for (uint32_t value : table) {
        if (!sink->PutVarint(value))
            return false;
    }
    return true;
}

bool PutAddressTable(ByteSink *sink, const WordTable &table)
{
    if (!sink->PutVarint(table.Count()))
        return false;
    uint32_t previous = 0;
    for (uint32_t value : table) {
        if (!sink->PutVarint(value - previous))
            return false;
        previous = value;
    }
    return true;
}

// Reads a count and reserves it, but only when the stream can hold that
// many entries: every varint takes at least one byte, so a lying count
// fails before anything large is allocated.
bool TakeCount(ByteSource *source, WordTable *table, uint32_t *count)
{
    return source->TakeVarint(count) && *count <= source->Remaining() && table->Reserve(*count);
}

bool TakeWordVector(ByteSource *source, WordTable *table)
{
    uint32_t count;
    if (!TakeCount(source, table, &count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value;
        if (!source->TakeVarint(&value) || !table->Append(value))
            return false;
    }
    return true;
}

bool TakeAddressTable(ByteSource *source, WordTable *table)
{
    uint32_t count;
    if (!TakeCount(source, table, &count))
        return false;
    uint32_t address = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t delta;
        if (!source->TakeVarint(&delta) || !table->Append(address += delta))
            return false;
    }
    return true;
}

bool TakeCopyBytes(ByteSource *source, ByteSink *bytes)
{
    uint32_t length;
    if (!source->TakeVarint(&length) || length > source->Remaining() ||
        !bytes->EnsureCapacity(length) || !bytes->PutBytes(source->Current(), length))
        return false;
    return source->Advance(length);
}

// The next entry of a list read in order; false when the list is used up.
bool TakeNext(const WordTable &table, uint32_t *cursor, uint32_t *value)
{
    if (*cursor >= table.Count())
        return false;
    *value = table[(*cursor)++];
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

bool WriteArmBranch(ByteSink *sink, uint32_t op, uint32_t offset)
{
    const ArmBranchKind kind = static_cast<ArmBranchKind>((op >> 12) - 1);
    uint32_t bits;
    if (!DecompressArmBranch(kind, static_cast<uint16_t>(op), offset, &bits))
        return false;
    switch (kind) {
    case THUMB_BCOND:
    case THUMB_B:
        return PutU16(sink, bits);
    case ARM_B:
        return PutU32(sink, bits);
    default:
        return PutU16(sink, bits >> 16) && PutU16(sink, bits);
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
    return m_ops.Append(kind == WIN_32_X86 ? OP_PE_RELOC_TABLE : OP_PE64_RELOC_TABLE);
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
    // After the image base every stream is written even when an earlier one
    // failed; the result says whether all of them are whole.
    bool ok = PutAddressTable(stream[5], m_abs32Addresses);
    ok = PutAddressTable(stream[6], m_rel32Addresses) && ok;
    ok = PutWordVector(stream[0], m_origins) && ok;
    const uint64_t opsRoom = uint64_t{stream[1]->Length()} + m_ops.Count() + 5;
    ok = opsRoom <= 0xFFFFFFFFu && stream[1]->EnsureCapacity(static_cast<uint32_t>(opsRoom)) && ok;
    ok = PutWordVector(stream[1], m_ops) && ok;
    ok = PutWordVector(stream[7], m_copyCounts) && ok;
    ok = (stream[2]->PutVarint(m_copyBytes.Length()) &&
          stream[2]->PutBytes(m_copyBytes.Data(), m_copyBytes.Length())) &&
         ok;
    ok = PutWordVector(stream[3], m_abs32Indexes) && ok;
    ok = PutWordVector(stream[4], m_rel32Indexes) && ok;
    return ok;
}

bool EncodedProgram::Deserialize(ByteSourceSet *sources)
{
    ByteSource *stream[kStreamCount];
    for (uint32_t i = 0; i < kStreamCount; ++i) {
        stream[i] = sources->At(i);
        if (!stream[i])
            return false;
    }
    uint32_t imageBase;
    if (!stream[0]->TakeVarint(&imageBase))
        return false;
    m_imageBase = imageBase;
    if (!TakeAddressTable(stream[5], &m_abs32Addresses) ||
        !TakeAddressTable(stream[6], &m_rel32Addresses) || !TakeWordVector(stream[0], &m_origins) ||
        !TakeWordVector(stream[1], &m_ops) || !TakeWordVector(stream[7], &m_copyCounts) ||
        !TakeCopyBytes(stream[2], &m_copyBytes) || !TakeWordVector(stream[3], &m_abs32Indexes) ||
        !TakeWordVector(stream[4], &m_rel32Indexes))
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
    uint32_t rva = 0;
    uint32_t originCursor = 0, countCursor = 0, byteCursor = 0, rel32Cursor = 0, abs32Cursor = 0;
    // Everything after a relocation-table op goes here until the table,
    // which needs every place, can be written in front of it.
    ByteSink heldBack;
    ByteSink *target = sink;
    uint32_t peType = 0;
    uint32_t elfType = 0;

    for (uint32_t op : m_ops) {
        uint32_t value, index;
        switch (op) {
        case OP_SET_ORIGIN:
            if (!TakeNext(m_origins, &originCursor, &rva))
                return false;
            break;
        case OP_COPY_RUN:
        case OP_COPY_BYTE: {
            uint32_t count = 1;
            if (op == OP_COPY_RUN && !TakeNext(m_copyCounts, &countCursor, &count))
                return false;
            if (count > m_copyBytes.Length() - byteCursor ||
                !target->PutBytes(m_copyBytes.Data() + byteCursor, count))
                return false;
            byteCursor += count;
            rva += count;
            break;
        }
        case OP_REL32:
            if (!TakeNext(m_rel32Indexes, &rel32Cursor, &index) ||
                index >= m_rel32Addresses.Count() ||
                !PutU32(target, m_rel32Addresses[index] - rva - 4))
                return false;
            rva += 4;
            break;
        case OP_ABS32:
            if (!TakeNext(m_abs32Indexes, &abs32Cursor, &index) ||
                index >= m_abs32Addresses.Count())
                return false;
            value = static_cast<uint32_t>(m_abs32Addresses[index] + m_imageBase);
            if (!m_abs32Places.Append(rva) || !PutU32(target, value))
                return false;
            rva += 4;
            break;
        case OP_PE_RELOC_TABLE:
        case OP_PE64_RELOC_TABLE:
            if (peType)
                return false;
            peType = op == OP_PE_RELOC_TABLE ? kPeRelocType32 : kPeRelocType64;
            target = &heldBack;
            break;
        case OP_ELF_RELOC_TABLE:
        case OP_ELF_ARM_RELOC_TABLE:
            if (elfType)
                return false;
            elfType = op == OP_ELF_RELOC_TABLE ? kElfRelocType : kElfArmRelocType;
            target = &heldBack;
            break;
        default:
            if (op < OP_ARM_FIRST || op > OP_ARM_LAST ||
                !TakeNext(m_rel32Indexes, &rel32Cursor, &index) ||
                index >= m_rel32Addresses.Count() ||
                !WriteArmBranch(target, op, m_rel32Addresses[index] - rva))
                return false;
            rva += ArmBranchSize(op);
            break;
        }
    }

    if (peType || elfType)
        std::sort(m_abs32Places.begin(), m_abs32Places.end());
    if (peType && (!WritePeRelocTable(m_abs32Places, peType, sink) || !sink->Absorb(&heldBack)))
        return false;
    if (elfType &&
        (!WriteElfRelocEntries(m_abs32Places, elfType, sink) || !sink->Absorb(&heldBack)))
        return false;
    // Leftover origins are harmless; any other leftover means the lists do
    // not belong to these ops.
    return countCursor == m_copyCounts.Count() && byteCursor == m_copyBytes.Length() &&
           abs32Cursor == m_abs32Indexes.Count() && rel32Cursor == m_rel32Indexes.Count();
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

PatchStatus ReadProgramStatus(ByteSourceSet *sources, std::unique_ptr<EncodedProgram> *program)
{
    program->reset(new (std::nothrow) EncodedProgram);
    if (*program && (*program)->Deserialize(sources))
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
