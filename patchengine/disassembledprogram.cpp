#include "patchengine/disassembledprogram.h"

#include "patchengine/helpers.h"
#include "patchengine/hugepages.h"
#include "patchengine/logmessagestream.h"
#include "vexlog/log.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>
#include <vector>

namespace patchengine {

namespace {

constexpr int32_t kTrimThreshold = 5;
constexpr uint32_t kByteValues = 256;
// Instructions encoded between two hand-backs of their memory.
constexpr uint32_t kReleaseStride = 1u << 16;
// Instructions worth a thread of their own when their copied bytes are summed.
constexpr uint64_t kSumShare = uint64_t{1} << 17;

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
    if (label && label->count < INT32_MAX)
        ++label->count;
    return label;
}

void AssignIndexes(LabelMap *labels)
{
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
    m_unpackedValid = false;
    return m_instructions.Append(PackedInstruction{op, value, pointer});
}

bool DisassembledProgram::AppendWide(const Instruction &instruction)
{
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
        std::unique_ptr<Instruction[]> table(new (std::nothrow) Instruction[kByteValues]);
        if (!table)
            return false;
        for (uint32_t i = 0; i < kByteValues; ++i)
            table[i].op = KIND_BYTE | (i << 4);
        m_byteInstructions = std::move(table);
    }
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
        if (!given.label && !given.bytes)
            return Append(kind, given.value, nullptr);
        break;
    case KIND_PE_RELOCS:
    case KIND_ELF_RELOCS:
    case KIND_ELF_ARM_RELOCS:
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
    if (packed.op == kWide)
        return m_wide[packed.value];
    Instruction instruction{packed.op};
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
    if (packed.op != kWide && (packed.op & 0xF) == KIND_BYTE)
        return m_byteInstructions[(packed.op >> 4) & 0xFF];
    if (packed.op == kWide)
        return m_wide[packed.value];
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
    if (program->m_kind != ELF_32_ARM)
        return true;
    logMessageStream(vexlog::LogLevel_DEBUG) << "TrimLabels: threshold " << kTrimThreshold;
    // The instructions let go of the rare labels before the labels go, so
    // that no instruction is left pointing at a freed label. ARM branches
    // are all in the wide list.
    program->m_unpackedValid = false;
    for (Instruction &instruction : program->m_wide) {
        if (instruction.Kind() != KIND_REL32_ARM || instruction.label->count > kTrimThreshold)
            continue;
        if (instruction.opSize == 0)
            return false;
        instruction.op = KIND_BYTES;
        instruction.value = instruction.opSize;
        instruction.label = nullptr;
    }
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
    // The tables are given their room at once rather than grown, which
    // would copy them and touch fresh memory again at every step: one
    // address per label, one index per use of a label, and at most one op
    // per instruction.
    EncodedProgram::Sizes sizes;
    sizes.rel32Labels = static_cast<uint32_t>(m_rel32Labels.size());
    sizes.abs32Labels = static_cast<uint32_t>(m_abs32Labels.size());
    if (!encoded->Reserve(sizes))
        return nullptr;
    uint64_t abs32Uses = 0, rel32Uses = 0;
    for (const auto &entry : m_abs32Labels) {
        if (!encoded->SetAbs32Address(entry.second.index, entry.first))
            return nullptr;
        abs32Uses += static_cast<uint32_t>(std::max(entry.second.count, 0));
    }
    for (const auto &entry : m_rel32Labels) {
        if (!encoded->SetRel32Address(entry.second.index, entry.first))
            return nullptr;
        rel32Uses += static_cast<uint32_t>(std::max(entry.second.count, 0));
    }
    encoded->FillAddressGaps();
    const uint64_t instructions = m_instructions.Count();
    sizes.ops = m_instructions.Count();
    sizes.rel32References = static_cast<uint32_t>(std::min(rel32Uses, instructions));
    sizes.abs32References = static_cast<uint32_t>(std::min(abs32Uses, instructions));
    sizes.copyBytes = static_cast<uint32_t>(std::min<uint64_t>(CopiedBytes(), 0xFFFFFFFFu));
    sizes.copyRuns = static_cast<uint32_t>(
        instructions -
        std::min(instructions, uint64_t{sizes.rel32References} + sizes.abs32References));
    if (!encoded->Reserve(sizes))
        return nullptr;
    return encoded;
}

uint64_t DisassembledProgram::CopiedBytes() const
{
    // A large list is summed in shares side by side: the sum is a pass over
    // memory that nothing else needs at this point.
    const uint32_t count = m_instructions.Count();
    const int shares = ShareCount(count, kSumShare, Helpers::kMax);
    uint64_t sums[Helpers::kMax] = {};
    const auto sum = [&](int share) {
        const uint32_t end = static_cast<uint32_t>(uint64_t{count} * (share + 1) / shares);
        uint64_t bytes = 0;
        for (uint32_t i = static_cast<uint32_t>(uint64_t{count} * share / shares); i < end; ++i) {
            const PackedInstruction &packed = m_instructions[i];
            const Instruction *wide = packed.op == kWide ? &m_wide[packed.value] : nullptr;
            const uint32_t kind = (wide ? wide->op : packed.op) & 0xF;
            if (kind == KIND_BYTE)
                bytes += 1;
            else if (kind == KIND_BYTES)
                bytes += wide ? wide->value : packed.value;
        }
        sums[share] = bytes;
    };
    {
        Helpers helpers;
        for (int share = 1; share < shares; ++share)
            helpers.Run([&sum, share] { sum(share); });
        sum(0);
    }
    uint64_t total = 0;
    for (int share = 0; share < shares; ++share)
        total += sums[share];
    return total;
}

bool DisassembledProgram::EncodeInstruction(const PackedInstruction &packed,
                                            EncodedProgram *encoded) const
{
    if (packed.op == kWide)
        return EncodeWide(m_wide[packed.value], encoded);
    switch (packed.op & 0xF) {
    case KIND_ORIGIN:
        return encoded->AppendOrigin(packed.value);
    case KIND_PE_RELOCS:
        return encoded->AppendPeRelocTable(m_kind);
    case KIND_ELF_RELOCS:
        return encoded->AppendElfRelocTable();
    case KIND_BYTE: {
        const uint8_t value = static_cast<uint8_t>(packed.op >> 4);
        return encoded->AppendCopy(1, &value);
    }
    case KIND_REL32:
        return encoded->AppendRel32(static_cast<uint32_t>(LabelIn(packed)->index));
    case KIND_ABS32:
        return encoded->AppendAbs32(static_cast<uint32_t>(LabelIn(packed)->index));
    case KIND_ELF_ARM_RELOCS:
        return encoded->AppendElfArmRelocTable();
    default: // KIND_BYTES: nothing else is packed
        return encoded->AppendCopy(packed.value, static_cast<const uint8_t *>(packed.pointer));
    }
}

bool DisassembledProgram::EncodeWide(const Instruction &instruction, EncodedProgram *encoded) const
{
    switch (instruction.Kind()) {
    case KIND_ORIGIN:
        return encoded->AppendOrigin(instruction.value);
    case KIND_PE_RELOCS:
        return encoded->AppendPeRelocTable(m_kind);
    case KIND_ELF_RELOCS:
        return encoded->AppendElfRelocTable();
    case KIND_REL32:
        return encoded->AppendRel32(static_cast<uint32_t>(instruction.label->index));
    case KIND_ABS32:
        return encoded->AppendAbs32(static_cast<uint32_t>(instruction.label->index));
    case KIND_REL32_ARM:
        return encoded->AppendRel32Arm(instruction.compressedOp,
                                       static_cast<uint32_t>(instruction.label->index));
    case KIND_ELF_ARM_RELOCS:
        return encoded->AppendElfArmRelocTable();
    case KIND_BYTES:
        return encoded->AppendCopy(instruction.value, instruction.bytes);
    default:
        logUnreachable("Unknown Insn OP kind");
        return true;
    }
}

std::unique_ptr<EncodedProgram> DisassembledProgram::ToEncodedProgram() const
{
    std::unique_ptr<EncodedProgram> encoded = EncodeLabels();
    if (!encoded)
        return nullptr;
    for (uint32_t i = 0; i < m_instructions.Count(); ++i) {
        if (!EncodeInstruction(m_instructions[i], encoded.get()))
            return nullptr;
    }
    return encoded;
}

PatchStatus EncodeProgram(const DisassembledProgram *program,
                          std::unique_ptr<EncodedProgram> *encoded)
{
    encoded->reset();
    *encoded = program->ToEncodedProgram();
    return *encoded ? PATCH_OK : PATCH_FAILED;
}

PatchStatus EncodeAndDeleteProgram(std::unique_ptr<DisassembledProgram> program,
                                   std::unique_ptr<EncodedProgram> *encoded)
{
    encoded->reset();
    std::unique_ptr<EncodedProgram> result = program->EncodeLabels();
    if (!result)
        return PATCH_FAILED;
    // What the disassembly freed goes back before the encoded program fills
    // its room; the list then goes back as it is passed.
    HandBackFreedMemory();
    using List = PieceTable<DisassembledProgram::PackedInstruction>;
    List &list = program->m_instructions;
    const uint32_t count = list.Count();
    for (uint32_t k = 0; k < list.PieceCount() && List::PieceStart(k) < count; ++k) {
        const DisassembledProgram::PackedInstruction *piece = list.Piece(k);
        const uint32_t size = std::min(List::PieceSize(k), count - List::PieceStart(k));
        for (uint32_t i = 0; i < size; ++i) {
            if (!program->EncodeInstruction(piece[i], result.get()))
                return PATCH_FAILED;
            // The last piece holds half of the list: it is handed back as
            // it is passed rather than at the end.
            if ((i + 1) % kReleaseStride == 0)
                list.ReleaseBefore(List::PieceStart(k) + i + 1);
        }
        list.ReleaseFront(k + 1);
    }
    *encoded = std::move(result);
    return PATCH_OK;
}

} // namespace patchengine
