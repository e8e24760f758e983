/*
 * Builds and encodes a disassembled program. Appends pack most instructions into 16-byte entries
 * in a piece table. ARM branches and irregular instructions go whole into a side list, and the
 * packed entry refers to them by position; all KIND_BYTE instructions of one value share a single
 * Instruction. Labels sit in two RVA-ordered maps, and each lookup counts one more use; indexes
 * are assigned, filled or cleared before encoding reads them. Encoding cuts the list into shares
 * that never start inside a run of copies, counts each share in parallel, makes all room on the
 * calling thread, then writes the shares in parallel at their own offsets.
 */
#include "patchengine/disassembledprogram.h"

#include "patchengine/logmessagestream.h"
#include "patchengine/parallel.h"
#include "vexlog/log.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace patchengine {

namespace {

// TrimLabels turns an ARM branch back into bytes when its label has at most this many uses: a
// count of 5 is trimmed, a count of 6 is kept.
constexpr int32_t kTrimThreshold = 5;
constexpr uint32_t kByteValues = 256;
// Instructions encoded between two hand-backs of their memory.
constexpr uint32_t kReleaseStride = 1u << 14;

// Marks a state the callers treat as impossible; it only logs, so each caller still decides
// whether to fail or go on.
void logUnreachable(const char *detail = "")
{
    logMessageStream(vexlog::LogLevel_ERROR) << "REACHED UNREACHABLE" << detail;
}

bool HasIndex(const Label &label)
{
    return label.index >= 0;
}

bool UsesLabel(InstructionKind kind)
{
    return kind == KIND_REL32 || kind == KIND_ABS32 || kind == KIND_REL32_ARM;
}

Label *CountUse(Label *label)
{
    // The use count saturates at INT32_MAX instead of wrapping, and a null label (a failed
    // allocation) passes through untouched.
    if (label && label->count < INT32_MAX)
        ++label->count;
    return label;
}

void AssignIndexes(LabelMap *labels)
{
    // Indexes follow the map's iteration order, so the lowest RVA gets 0. A label that already has
    // an index is logged but still renumbered.
    int32_t next = 0;
    for (auto &entry : *labels) {
        if (HasIndex(entry.second))
            logUnreachable();
        entry.second.index = next++;
    }
}

void PrintLabelCounts(const LabelMap &labels)
{
    for (const auto &entry : labels) {
        if (HasIndex(entry.second))
            std::printf("%d\n", entry.second.count);
    }
}

} // namespace

// ---- appends ----

bool DisassembledProgram::Append(uint32_t op, uint32_t value, const void *pointer)
{
    // Any append makes InstructionAt's unpacked copy stale, so the next call rebuilds it.
    m_unpackedValid = false;
    return m_instructions.Append(PackedInstruction{op, value, pointer});
}

bool DisassembledProgram::AppendWide(const Instruction &instruction)
{
    // Taken before the wide append, so it is the slot the new instruction lands in; the packed
    // entry stores it as its value.
    const uint32_t place = m_wide.Count();
    m_unpackedValid = false;
    // The list decides the growth rule; the wide list only holds what the
    // list refers to, and its failure fails the list.
    if (m_instructions.IsFailed() || m_instructions.Count() == m_instructions.kMaxEntries)
        return false;
    if (!m_wide.Append(instruction)) {
        m_instructions.Fail();
        return false;
    }
    return Append(kWide, place, nullptr);
}

bool DisassembledProgram::AddOrigin(uint32_t rva)
{
    return Append(KIND_ORIGIN, rva, nullptr);
}

bool DisassembledProgram::AddPeRelocationTable()
{
    return Append(KIND_PE_RELOCS, 0, nullptr);
}

bool DisassembledProgram::AddElfRelocationTable()
{
    return Append(KIND_ELF_RELOCS, 0, nullptr);
}

bool DisassembledProgram::AddElfArmRelocationTable()
{
    return Append(KIND_ELF_ARM_RELOCS, 0, nullptr);
}

bool DisassembledProgram::AddByte(uint32_t value)
{
    if (!m_byteInstructions) {
        // The table is built on the first byte appended. Entry i holds op KIND_BYTE | (i << 4);
        // for value 0x41 that is 0x413.
        std::unique_ptr<Instruction[]> table(new (std::nothrow) Instruction[kByteValues]);
        if (!table)
            return false;
        for (uint32_t i = 0; i < kByteValues; ++i)
            table[i].op = KIND_BYTE | (i << 4);
        m_byteInstructions = std::move(table);
    }
    // Only the low 8 bits choose the entry, so 0x141 appends the same op as 0x41; the packed value
    // and pointer stay empty because the op carries the byte.
    return Append(m_byteInstructions[value & 0xFF].op, 0, nullptr);
}

bool DisassembledProgram::AddBytes(const uint8_t *bytes, uint32_t count)
{
    return Append(KIND_BYTES, count, bytes);
}

bool DisassembledProgram::AddRel32(Label *label)
{
    if (!label) {
        logUnreachable();
        return false;
    }
    return Append(KIND_REL32, 0, label);
}

bool DisassembledProgram::AddAbs32(Label *label)
{
    if (!label) {
        logUnreachable();
        return false;
    }
    return Append(KIND_ABS32, 0, label);
}

bool DisassembledProgram::AddRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *opPointer,
                                      uint16_t opSize)
{
    if (!label) {
        logUnreachable();
        return false;
    }
    // ARM branches carry a compressed op and an op size, which the packed form has no room for, so
    // they always go to the wide list.
    Instruction instruction{KIND_REL32_ARM};
    instruction.label = label;
    instruction.compressedOp = compressedOp;
    instruction.bytes = opPointer;
    instruction.opSize = opSize;
    return AppendWide(instruction);
}

bool DisassembledProgram::AppendInstruction(std::unique_ptr<Instruction> instruction)
{
    if (!instruction)
        return false;
    const Instruction &given = *instruction;
    const InstructionKind kind = given.Kind();
    // Only the byte in bits 4 to 11 survives; any other field of a given KIND_BYTE instruction is
    // dropped for the shared one.
    if (kind == KIND_BYTE)
        return AddByte(given.op >> 4);
    if (UsesLabel(kind) && !given.label) {
        logUnreachable();
        return false;
    }
    // Packed only when unpacking gives back exactly the same instruction.
    if (given.op != kind || given.compressedOp != 0 || given.opSize != 0)
        return AppendWide(given);
    switch (kind) {
    case KIND_ORIGIN:
        // An origin packs only with no label or bytes, since Unpack restores just the RVA.
        if (!given.label && !given.bytes)
            return Append(kind, given.value, nullptr);
        break;
    case KIND_PE_RELOCS:
    case KIND_ELF_RELOCS:
    case KIND_ELF_ARM_RELOCS:
        // Relocation markers pack only when they carry nothing at all, as Unpack rebuilds them
        // from the op alone.
        if (given.value == 0 && !given.label && !given.bytes)
            return Append(kind, 0, nullptr);
        break;
    case KIND_REL32:
    case KIND_ABS32:
        if (given.value == 0 && !given.bytes)
            return Append(kind, 0, given.label);
        break;
    case KIND_BYTES:
        if (!given.label)
            return Append(kind, given.value, given.bytes);
        break;
    default:
        break;
    }
    return AppendWide(given);
}

Instruction DisassembledProgram::Unpack(const PackedInstruction &packed) const
{
    // Wide entries hold the side list's position in value.
    if (packed.op == kWide)
        return m_wide[packed.value];
    Instruction instruction{packed.op};
    // The relocation kinds fall to the default case and come back with only their op, matching
    // what AppendInstruction required of them before packing.
    switch (instruction.Kind()) {
    case KIND_ORIGIN:
        instruction.value = packed.value;
        break;
    case KIND_REL32:
    case KIND_ABS32:
        instruction.label = LabelIn(packed);
        break;
    case KIND_BYTES:
        instruction.value = packed.value;
        instruction.bytes = static_cast<const uint8_t *>(packed.pointer);
        break;
    default:
        break;
    }
    return instruction;
}

const Instruction &DisassembledProgram::InstructionAt(uint32_t i) const
{
    const PackedInstruction &packed = m_instructions[i];
    // Byte instructions come from the shared table, so they never need the unpacked copy. The
    // kWide test comes first because kWide's low four bits are not a kind.
    if (packed.op != kWide && (packed.op & 0xF) == KIND_BYTE)
        return m_byteInstructions[(packed.op >> 4) & 0xFF];
    if (packed.op == kWide)
        return m_wide[packed.value];
    // The first call after a change unpacks the whole list at once, so a loop over every index
    // costs one pass, not one unpack per call.
    if (!m_unpackedValid) {
        try {
            m_unpacked.clear();
            m_unpacked.reserve(m_instructions.Count());
            for (uint32_t k = 0; k < m_instructions.Count(); ++k)
                m_unpacked.push_back(Unpack(m_instructions[k]));
            m_unpackedValid = true;
        } catch (const std::bad_alloc &) {
            // Without room for the copy, this one instruction still comes
            // out right, valid until the next call.
            std::vector<Instruction>().swap(m_unpacked);
            // This fallback copy is overwritten by the next call that also runs out of memory.
            m_lastUnpacked = Unpack(packed);
            return m_lastUnpacked;
        }
    }
    return m_unpacked[i];
}

// ---- labels ----

Label *FindOrMakeLabel(LabelMap *labels, uint32_t rva)
{
    return labels->FindOrMake(rva);
}

Label *DisassembledProgram::Rel32LabelAt(uint32_t rva)
{
    // Each lookup counts one use, so callers must call this once per reference; TrimLabels later
    // reads those counts.
    return CountUse(FindOrMakeLabel(&m_rel32Labels, rva));
}

Label *DisassembledProgram::Abs32LabelAt(uint32_t rva)
{
    return CountUse(FindOrMakeLabel(&m_abs32Labels, rva));
}

void DisassembledProgram::AssignLabelIndexes()
{
    AssignIndexes(&m_abs32Labels);
    AssignIndexes(&m_rel32Labels);
}

bool FillLabelIndexes(LabelMap *labels)
{
    try {
        // available[k] is true while index k is unused. It starts as large as the map and grows
        // when a preassigned index lies beyond it.
        std::vector<bool> available(labels->size(), true);
        size_t preassigned = 0;
        for (const auto &entry : *labels) {
            const Label &label = entry.second;
            if (!HasIndex(label))
                continue;
            const size_t index = static_cast<size_t>(label.index);
            if (index >= available.size())
                available.resize(index + 1, true);
            available[index] = false;
            ++preassigned;
        }
        logMessageStream(vexlog::LogLevel_DEBUG)
            << preassigned << " of " << labels->size() << " labels pre-assigned";

        // A label between two numbered neighbours most likely keeps its place
        // in the sequence, so try the neighbours' numbers first.
        size_t forward = 0;
        const Label *previous = nullptr;
        for (auto &entry : *labels) {
            Label &label = entry.second;
            if (!HasIndex(label)) {
                // The first label, or one after an unnumbered label, tries index 0. For labels at
                // RVAs a < b < c with indexes 0, none and 2, b tries 1 and takes it.
                const size_t i = previous && HasIndex(*previous) ? previous->index + size_t{1} : 0;
                if (i < available.size() && available[i]) {
                    label.index = static_cast<int32_t>(i);
                    available[i] = false;
                    ++forward;
                }
            }
            previous = &label;
        }

        size_t backward = 0;
        const Label *next = nullptr;
        for (auto entry = labels->rbegin(); entry != labels->rend(); ++entry) {
            Label &label = entry->second;
            if (!HasIndex(label)) {
                // A label before an unnumbered one gets j = -1 and is skipped. The last label in
                // the map, with no next, tries the highest slot, available.size() - 1.
                const int64_t j = next ? next->index : static_cast<int64_t>(available.size());
                if (j > 0 && available[j - 1]) {
                    label.index = static_cast<int32_t>(j - 1);
                    available[j - 1] = false;
                    ++backward;
                }
            }
            next = &label;
        }

        size_t infill = 0;
        size_t cursor = 0;
        for (auto &entry : *labels) {
            Label &label = entry.second;
            if (HasIndex(label))
                continue;
            // The cursor only moves forward, because the labels still unnumbered take the lowest
            // free indexes in RVA order. When none is left, a new slot is appended past the end.
            while (cursor < available.size() && !available[cursor])
                ++cursor;
            if (cursor == available.size())
                available.push_back(true);
            label.index = static_cast<int32_t>(cursor);
            available[cursor++] = false;
            ++infill;
        }
        logMessageStream(vexlog::LogLevel_DEBUG)
            << "  fill forward " << forward << "  backward " << backward << "  infill " << infill;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool DisassembledProgram::FillAllLabelIndexes()
{
    // The rel32 map is filled only when the abs32 map succeeded.
    return FillLabelIndexes(&m_abs32Labels) && FillLabelIndexes(&m_rel32Labels);
}

void ClearLabelIndexes(LabelMap *labels)
{
    for (auto &entry : *labels)
        entry.second.index = -1;
}

void DisassembledProgram::ClearLabelIndexes()
{
    patchengine::ClearLabelIndexes(&m_abs32Labels);
    patchengine::ClearLabelIndexes(&m_rel32Labels);
}

Label *Abs32LabelOf(const Instruction &instruction)
{
    return instruction.Kind() == KIND_ABS32 ? instruction.label : nullptr;
}

Label *Rel32LabelOf(const Instruction &instruction)
{
    // Masking with 0xD clears bit 1, so both KIND_REL32 (4) and KIND_REL32_ARM (6, 0110 becomes
    // 0100) match.
    return (instruction.op & 0xD) == KIND_REL32 ? instruction.label : nullptr;
}

void DisassembledProgram::PrintRel32LabelCounts() const
{
    PrintLabelCounts(m_rel32Labels);
}

void DisassembledProgram::PrintAbs32LabelCounts() const
{
    PrintLabelCounts(m_abs32Labels);
}

// ---- using a finished program ----

bool TrimLabels(DisassembledProgram *program)
{
    // Every other kind keeps all its labels and counts as a success.
    if (program->m_kind != ELF_32_ARM)
        return true;
    logMessageStream(vexlog::LogLevel_DEBUG) << "TrimLabels: threshold " << kTrimThreshold;
    // The instructions let go of the rare labels before the labels go, so
    // that no instruction is left pointing at a freed label. ARM branches
    // are all in the wide list.
    program->m_unpackedValid = false;
    for (Instruction &instruction : program->m_wide) {
        // Only wide entries are searched, so packed KIND_REL32 instructions keep their labels even
        // when their labels are rare.
        if (instruction.Kind() != KIND_REL32_ARM || instruction.label->count > kTrimThreshold)
            continue;
        // With no op size there is nothing to copy in place of the branch. The loop returns here,
        // leaving any branches already converted as bytes and no label removed.
        if (instruction.opSize == 0)
            return false;
        // bytes already points at the branch's op, so the instruction becomes a copy of its own
        // opSize original bytes.
        instruction.op = KIND_BYTES;
        instruction.value = instruction.opSize;
        instruction.label = nullptr;
    }
    // Only rel32 labels are removed. The ARM branches that used them were converted above, and
    // packed rel32 instructions are not rewritten by this function.
    program->m_rel32Labels.RemoveIf(
        [](const Label &label) { return label.count <= kTrimThreshold; });
    return true;
}

PatchStatus TrimLabelsStatus(DisassembledProgram *program)
{
    return TrimLabels(program) ? PATCH_OK : PATCH_TRIM_FAILED;
}

std::unique_ptr<EncodedProgram> DisassembledProgram::EncodeLabels() const
{
    std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram);
    if (!encoded)
        return nullptr;
    encoded->SetImageBase(imageBase);
    encoded->SetThreads(m_threads);
    for (const auto &entry : m_abs32Labels) {
        // Each label's address goes into the slot numbered by its index, so indexes must be
        // assigned or filled first; a refused index yields none.
        if (!encoded->SetAbs32Address(entry.second.index, entry.first))
            return nullptr;
    }
    for (const auto &entry : m_rel32Labels) {
        if (!encoded->SetRel32Address(entry.second.index, entry.first))
            return nullptr;
    }
    // Runs only after both maps are in, so it can see every slot that was set.
    encoded->FillAddressGaps();
    return encoded;
}

namespace {

// A large list is encoded in at most kMaxShares shares of at least
// kEncodeShare instructions, side by side.
constexpr int kMaxShares = 5;
constexpr uint64_t kEncodeShare = uint64_t{1} << 16;
// The kind of a kept-whole instruction that encoding does not know.
constexpr uint32_t kUnknownKind = 0xFF;
// Labels are put in place by shares of at least this many instructions.
constexpr uint64_t kPlaceShare = uint64_t{1} << 16;

void AddSizes(EncodedProgram::Sizes *total, const EncodedProgram::Sizes &part)
{
    total->ops += part.ops;
    total->origins += part.origins;
    total->copyRuns += part.copyRuns;
    total->copyBytes += part.copyBytes;
    total->rel32Indexes += part.rel32Indexes;
    total->abs32Indexes += part.abs32Indexes;
}

// Where the next share writes, after one that used that much: entries of
// an encoded program's tables, or bytes of its streams.
template <typename Room> Room RoomAfter(const Room &room, const EncodedProgram::Sizes &used)
{
    return {room.ops + used.ops,
            room.origins + used.origins,
            room.copyCounts + used.copyRuns,
            room.copyBytes + used.copyBytes,
            room.rel32Indexes + used.rel32Indexes,
            room.abs32Indexes + used.abs32Indexes};
}

} // namespace

// One instruction as encoding reads it, packed or kept whole.
struct DisassembledProgram::EncodingView
{
    uint32_t kind;       // an InstructionKind, or kUnknownKind
    uint32_t value;      // the RVA, the byte count, or the byte of KIND_BYTE
    const void *pointer; // the label, or the bytes of KIND_BYTES
    uint32_t op;         // the op appended for anything but a copy
};

DisassembledProgram::EncodingView DisassembledProgram::ViewForEncoding(uint32_t i) const
{
    const PackedInstruction &packed = m_instructions[i];
    const Instruction *wide = packed.op == kWide ? &m_wide[packed.value] : nullptr;
    // A packed op keeps its kind in the low 4 bits; for KIND_BYTE, bits 4 to 11 hold the byte.
    EncodingView view{packed.op & 0xF, packed.value, packed.pointer, 0};
    if (wide) {
        view = {wide->Kind(), wide->value, wide->label, 0};
        // Single bytes are never kept whole.
        if (view.kind == KIND_BYTE || view.kind > KIND_BYTES)
            view.kind = kUnknownKind;
        if (view.kind == KIND_BYTES)
            view.pointer = wide->bytes;
    }
    switch (view.kind) {
    case KIND_BYTE:
        // A wide entry never reaches this case, so the byte always comes from the packed op.
        view.value = (packed.op >> 4) & 0xFF;
        break;
    case KIND_PE_RELOCS:
        view.op = PeRelocTableOp(m_kind);
        break;
    case KIND_ELF_RELOCS:
        view.op = OP_ELF_RELOC_TABLE;
        break;
    case KIND_ELF_ARM_RELOCS:
        view.op = OP_ELF_ARM_RELOC_TABLE;
        break;
    case KIND_REL32:
        view.op = OP_REL32;
        break;
    case KIND_ABS32:
        view.op = OP_ABS32;
        break;
    case KIND_REL32_ARM:
        // An ARM branch is written as its own compressed op, not as OP_REL32.
        view.op = wide->compressedOp;
        break;
    default: // KIND_ORIGIN: OP_SET_ORIGIN
        break;
    }
    return view;
}

EncodedProgram::Sizes DisassembledProgram::CountEncoding(uint32_t first, uint32_t end) const
{
    EncodedProgram::Sizes unused;
    // Only the entry counts matter here; the byte lengths are thrown away.
    return CountStreamBytes(first, end, &unused);
}

int DisassembledProgram::EncodingShares(uint32_t *bounds) const
{
    // Shares begin at an instruction that is not a copy, so that no run of
    // copies spans two of them. Kept-whole instructions are rare, and their
    // programs are encoded in one share, which keeps any messages in order.
    const uint32_t count = m_instructions.Count();
    // ShareCount's result is used both as the number of shares and as the top index into bounds,
    // so it must not exceed kMaxShares.
    const int shares =
        m_wide.Count() != 0 ? 1 : ShareCount(count, kEncodeShare, m_threads, kMaxShares);
    bounds[0] = 0;
    bounds[shares] = count;
    for (int k = 1; k < shares; ++k) {
        // A share's nominal start is count * k / shares; with 300000 instructions and 3 shares,
        // bound 1 starts at 100000. The max keeps bounds ascending after an earlier bound moved
        // forward over copies.
        uint32_t at = std::max(static_cast<uint32_t>(uint64_t{count} * k / shares), bounds[k - 1]);
        // Moving past copies can reach count, which leaves the later shares empty.
        while (at < count && ((m_instructions[at].op & 0xF) == KIND_BYTE ||
                              (m_instructions[at].op & 0xF) == KIND_BYTES))
            ++at;
        bounds[k] = at;
    }
    return shares;
}

bool DisassembledProgram::EncodeInstructions(EncodedProgram *encoded) const
{
    uint32_t bounds[kMaxShares + 1] = {};
    const int shares = EncodingShares(bounds);
    EncodedProgram::Sizes sizes[kMaxShares];
    ParallelFor(m_threads, shares,
                [&](int k) { sizes[k] = CountEncoding(bounds[k], bounds[k + 1]); });
    // The room is made here, so that it comes from this thread's heap.
    EncodedProgram::Sizes total;
    for (int k = 0; k < shares; ++k)
        AddSizes(&total, sizes[k]);
    EncodedProgram::Room room[kMaxShares];
    // Extend returns the start of the new room in every table. The later shares' starts come from
    // adding up the earlier shares' sizes: if share 0 counted 10 ops, share 1 writes from ops +
    // 10.
    if (!encoded->Extend(total, &room[0]))
        return false;
    for (int k = 1; k < shares; ++k)
        room[k] = RoomAfter(room[k - 1], sizes[k - 1]);
    ParallelFor(m_threads, shares,
                [&](int k) { EncodeShare(bounds[k], bounds[k + 1], room[k], nullptr); });
    return true;
}

// Consecutive copies join one run: a single byte after anything but a copy
// is an op of its own, which becomes a run (with a count of 1) when more
// bytes follow. lastOp is the op appended last, whatever it was.
EncodedProgram::Sizes DisassembledProgram::CountStreamBytes(uint32_t first, uint32_t end,
                                                            EncodedProgram::Sizes *bytes) const
{
    EncodedProgram::Sizes sizes;
    EncodedProgram::Sizes length;
    // Starting from a non-copy op means a share's first copy always opens a new op, as EncodeShare
    // does.
    uint32_t lastOp = OP_SET_ORIGIN;
    // The count of the run of copies being read, while lastOp is a run.
    uint32_t run = 0;
    for (uint32_t i = first; i < end; ++i) {
        const EncodingView view = ViewForEncoding(i);
        switch (view.kind) {
        case KIND_BYTE:
        case KIND_BYTES: {
            // Example: byte, byte, 5 bytes, origin. The first byte adds one op as OP_COPY_BYTE;
            // the second turns it into a run with count 2; the five bytes raise it to 7. The
            // origin then ends the run, so the stream holds one op entry, one count of 7 and 7
            // copy bytes.
            const uint32_t count = view.kind == KIND_BYTE ? 1 : view.value;
            sizes.copyBytes += count;
            if (lastOp == OP_COPY_BYTE) {
                ++sizes.copyRuns;
                lastOp = OP_COPY_RUN;
                run = 1;
            }
            if (lastOp == OP_COPY_RUN) {
                run += count;
            } else {
                ++sizes.ops;
                ++length.ops;
                lastOp = count == 1 ? OP_COPY_BYTE : OP_COPY_RUN;
                sizes.copyRuns += count != 1;
                run = count;
            }
            continue;
        }
        case kUnknownKind:
            continue;
        case KIND_ORIGIN:
            ++sizes.origins;
            length.origins += VarintLength(view.value);
            break;
        case KIND_REL32:
        case KIND_REL32_ARM:
            ++sizes.rel32Indexes;
            length.rel32Indexes += VarintLength(
                static_cast<uint32_t>(static_cast<const Label *>(view.pointer)->index));
            break;
        case KIND_ABS32:
            ++sizes.abs32Indexes;
            length.abs32Indexes += VarintLength(
                static_cast<uint32_t>(static_cast<const Label *>(view.pointer)->index));
            break;
        default: // relocation tables
            break;
        }
        // The run's count is only known once a non-copy ends it, so its varint length is added
        // here, matching where EncodeShare puts it.
        if (lastOp == OP_COPY_RUN)
            length.copyRuns += VarintLength(run);
        ++sizes.ops;
        length.ops += VarintLength(view.op);
        lastOp = view.op;
    }
    if (lastOp == OP_COPY_RUN)
        length.copyRuns += VarintLength(run);
    // Copied bytes are stored raw, so their stream length equals their count.
    length.copyBytes = sizes.copyBytes;
    *bytes = length;
    return sizes;
}

namespace {

// An entry of an encoded program's table, or a varint of its stream.
inline void Put(uint32_t *&out, uint32_t value)
{
    *out++ = value;
}

inline void Put(uint8_t *&out, uint32_t value)
{
    out = WriteVarint(out, value);
}

} // namespace

template <typename Room>
void DisassembledProgram::EncodeShare(uint32_t first, uint32_t end, Room room,
                                      InstructionList *release) const
{
    uint32_t lastOp = OP_SET_ORIGIN;
    // The count of the run of copies being encoded, while lastOp is a run;
    // it is put once the run has ended.
    uint32_t run = 0;
    for (uint32_t i = first; i < end; ++i) {
        const EncodingView view = ViewForEncoding(i);
        const auto index = [&view] {
            return static_cast<uint32_t>(static_cast<const Label *>(view.pointer)->index);
        };
        switch (view.kind) {
        case KIND_BYTE:
        case KIND_BYTES: {
            const uint8_t byte = static_cast<uint8_t>(view.value);
            const uint32_t count = view.kind == KIND_BYTE ? 1 : view.value;
            // Both ops take one entry, and one varint byte, so the one put
            // can become the other.
            if (lastOp == OP_COPY_BYTE) {
                lastOp = OP_COPY_RUN;
                // The op already put for the single byte is rewritten in place as a run; its count
                // is put later, when the run ends.
                room.ops[-1] = OP_COPY_RUN;
                run = 1;
            }
            if (lastOp == OP_COPY_RUN) {
                run += count;
            } else {
                lastOp = count == 1 ? OP_COPY_BYTE : OP_COPY_RUN;
                Put(room.ops, lastOp);
                run = count;
            }
            // The count != 0 test keeps memcpy from being handed a null pointer for an empty run.
            if (count != 0)
                std::memcpy(room.copyBytes,
                            view.kind == KIND_BYTE ? &byte
                                                   : static_cast<const uint8_t *>(view.pointer),
                            count);
            room.copyBytes += count;
            break;
        }
        case kUnknownKind:
            logUnreachable("Unknown Insn OP kind");
            break;
        default:
            // Any non-copy instruction ends a pending run, so the run's count is written before
            // this instruction's own entries.
            if (lastOp == OP_COPY_RUN)
                Put(room.copyCounts, run);
            if (view.kind == KIND_ORIGIN)
                Put(room.origins, view.value);
            else if (view.kind == KIND_REL32 || view.kind == KIND_REL32_ARM)
                Put(room.rel32Indexes, index());
            else if (view.kind == KIND_ABS32)
                Put(room.abs32Indexes, index());
            Put(room.ops, lastOp = view.op);
            break;
        }
        // The list goes back as it is passed, so that it and what it is
        // encoded into never take their whole memory at once.
        if (release && (i + 1 - first) % kReleaseStride == 0)
            release->ReleaseBetween(i + 1 - kReleaseStride, i + 1);
    }
    if (lastOp == OP_COPY_RUN)
        Put(room.copyCounts, run);
    if (release)
        release->ReleaseBetween(first, end);
}

template <typename LabelsWritten>
bool DisassembledProgram::WriteInstructions(ByteSinkSet *sinks, InstructionList *release,
                                            LabelsWritten labelsWritten) const
{
    uint32_t bounds[kMaxShares + 1] = {};
    const int shares = EncodingShares(bounds);
    EncodedProgram::Sizes entries[kMaxShares];
    EncodedProgram::Sizes bytes[kMaxShares];
    const auto countShare = [&](int k) {
        entries[k] = CountStreamBytes(bounds[k], bounds[k + 1], &bytes[k]);
    };
    // The labels read only the label maps, the counting only the list: the
    // labels go first, on this thread, the shares beside them.
    bool labelsDone = false;
    // Index 0 writes the labels and indexes 1 to shares count one share each, so labels and
    // counting overlap.
    ParallelFor(m_threads, shares + 1, [&](int k) {
        if (k == 0)
            labelsDone = labelsWritten();
        else
            countShare(k - 1);
    });
    // When the labels fail, no stream has been given room yet and nothing about the instructions
    // has been written.
    if (!labelsDone)
        return false;
    EncodedProgram::Sizes count, length;
    for (int k = 0; k < shares; ++k) {
        AddSizes(&count, entries[k]);
        AddSizes(&length, bytes[k]);
    }
    // Each stream as serialising writes it: its count of entries, then the
    // entries. Every stream's room is made before any is written, on this
    // thread, so that the memory comes from its heap.
    struct Stream
    {
        uint32_t index;
        uint64_t entries;
        uint64_t bytes;
        ByteSink *sink = nullptr;
        uint32_t length = 0; // the count's varint and the entries
        uint8_t *out = nullptr;
    } streams[] = {{1, count.ops, length.ops},
                   {0, count.origins, length.origins},
                   {7, count.copyRuns, length.copyRuns},
                   {2, count.copyBytes, length.copyBytes},
                   {4, count.rel32Indexes, length.rel32Indexes},
                   {3, count.abs32Indexes, length.abs32Indexes}};
    for (Stream &stream : streams) {
        stream.sink = sinks->At(stream.index);
        // Stream sizes are 32-bit, so a stream whose count or total length goes past 0xFFFFFFFF
        // fails before any room is made.
        if (!stream.sink || stream.entries > 0xFFFFFFFFu)
            return false;
        const uint64_t total = VarintLength(static_cast<uint32_t>(stream.entries)) + stream.bytes;
        if (total > 0xFFFFFFFFu || !stream.sink->EnsureRoom(static_cast<uint32_t>(total)))
            return false;
        stream.length = static_cast<uint32_t>(total);
        // The entry count's varint is written first, and the shares write the entries right after
        // it.
        stream.out = WriteVarint(stream.sink->Tail(), static_cast<uint32_t>(stream.entries));
    }
    StreamRoom room[kMaxShares];
    room[0] = {streams[0].out, streams[1].out, streams[2].out,
               streams[3].out, streams[4].out, streams[5].out};
    for (int k = 1; k < shares; ++k)
        room[k] = RoomAfter(room[k - 1], bytes[k - 1]);
    ParallelFor(m_threads, shares,
                [&](int k) { EncodeShare(bounds[k], bounds[k + 1], room[k], release); });
    for (const Stream &stream : streams) {
        // A stream is committed only after every share has written into it, with the length
        // counted beforehand.
        if (!stream.sink->Commit(stream.length))
            return false;
    }
    return true;
}

bool DisassembledProgram::PutRel32LabelsInPlace(const std::vector<uint64_t> &labels)
{
    const uint32_t count = m_instructions.Count();
    const int shares = ShareCount(count, kPlaceShare, m_threads, kMaxShares);
    std::atomic<bool> failed{false};
    ParallelFor(m_threads, shares, [&](int k) {
        const uint32_t end = static_cast<uint32_t>(uint64_t{count} * (k + 1) / shares);
        for (uint32_t i = static_cast<uint32_t>(uint64_t{count} * k / shares); i < end; ++i) {
            PackedInstruction &packed = m_instructions[i];
            const auto place = reinterpret_cast<uintptr_t>(packed.pointer);
            if (packed.op != KIND_REL32 || (place & 1) == 0)
                continue;
            // Rel32LabelPlace(3) gives 7, and 7 >> 1 gives back place 3, so labels[3] must exist
            // and be nonzero.
            if ((place >> 1) >= labels.size() || labels[place >> 1] == 0) {
                failed = true;
                return;
            }
            packed.pointer =
                reinterpret_cast<const void *>(static_cast<uintptr_t>(labels[place >> 1]));
        }
    });
    m_unpackedValid = false;
    // Marking the list failed makes every later append fail, so a half-placed program cannot be
    // extended.
    if (failed)
        m_instructions.Fail();
    return !failed;
}

std::unique_ptr<EncodedProgram> DisassembledProgram::ToEncodedProgram() const
{
    std::unique_ptr<EncodedProgram> encoded = EncodeLabels();
    if (!encoded || !EncodeInstructions(encoded.get()))
        return nullptr;
    return encoded;
}

PatchStatus EncodeProgram(const DisassembledProgram *program,
                          std::unique_ptr<EncodedProgram> *encoded)
{
    // Reset first, so that on failure *encoded is empty, never a stale program.
    encoded->reset();
    *encoded = program->ToEncodedProgram();
    return *encoded ? PATCH_OK : PATCH_FAILED;
}

PatchStatus EncodeWriteAndDeleteProgram(std::unique_ptr<DisassembledProgram> program,
                                        ByteSinkSet *sinks)
{
    bool encoded = false;
    const bool written =
        program->WriteInstructions(sinks, &program->m_instructions, [&program, &encoded, sinks] {
            const std::unique_ptr<EncodedProgram> labels = program->EncodeLabels();
            // encoded tells a failure to build the labels (PATCH_FAILED) apart from a failure to
            // serialise them or the streams (PATCH_STREAM_ERROR).
            encoded = labels != nullptr;
            return encoded && labels->SerializeLabels(sinks);
        });
    // The program is deleted when its unique_ptr leaves scope at either return.
    if (!encoded)
        return PATCH_FAILED;
    return written ? PATCH_OK : PATCH_STREAM_ERROR;
}

} // namespace patchengine
