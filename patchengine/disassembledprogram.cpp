#include "patchengine/disassembledprogram.h"

#include "patchengine/logmessagestream.h"
#include "vexlog/log.h"

#include <climits>
#include <cstdio>
#include <new>
#include <vector>

namespace patchengine {

namespace {

constexpr int32_t kTrimThreshold = 5;
constexpr uint32_t kByteValues = 256;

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

InstructionPtr MakeInstruction(InstructionKind kind)
{
    Instruction *instruction = new (std::nothrow) Instruction;
    if (instruction)
        instruction->op = kind;
    return InstructionPtr(instruction);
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

bool DisassembledProgram::Append(InstructionPtr instruction)
{
    if (!instruction)
        return false;
    if (UsesLabel(instruction->Kind()) && !instruction->label) {
        logUnreachable();
        return false;
    }
    return m_instructions.Append(std::move(instruction));
}

bool DisassembledProgram::AddOrigin(uint32_t rva)
{
    InstructionPtr instruction = MakeInstruction(KIND_ORIGIN);
    if (instruction)
        instruction->value = rva;
    return Append(std::move(instruction));
}

bool DisassembledProgram::AddPeRelocationTable()
{
    return Append(MakeInstruction(KIND_PE_RELOCS));
}

bool DisassembledProgram::AddElfRelocationTable()
{
    return Append(MakeInstruction(KIND_ELF_RELOCS));
}

bool DisassembledProgram::AddElfArmRelocationTable()
{
    return Append(MakeInstruction(KIND_ELF_ARM_RELOCS));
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
    return Append(InstructionPtr(&m_byteInstructions[value & 0xFF]));
}

bool DisassembledProgram::AddBytes(const uint8_t *bytes, uint32_t count)
{
    InstructionPtr instruction = MakeInstruction(KIND_BYTES);
    if (instruction) {
        instruction->bytes = bytes;
        instruction->value = count;
    }
    return Append(std::move(instruction));
}

bool DisassembledProgram::AddRel32(Label *label)
{
    InstructionPtr instruction = MakeInstruction(KIND_REL32);
    if (instruction)
        instruction->label = label;
    return Append(std::move(instruction));
}

bool DisassembledProgram::AddAbs32(Label *label)
{
    InstructionPtr instruction = MakeInstruction(KIND_ABS32);
    if (instruction)
        instruction->label = label;
    return Append(std::move(instruction));
}

bool DisassembledProgram::AddRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *opPointer,
                                      uint16_t opSize)
{
    InstructionPtr instruction = MakeInstruction(KIND_REL32_ARM);
    if (instruction) {
        instruction->label = label;
        instruction->compressedOp = compressedOp;
        instruction->bytes = opPointer;
        instruction->opSize = opSize;
    }
    return Append(std::move(instruction));
}

bool DisassembledProgram::AppendInstruction(std::unique_ptr<Instruction> instruction)
{
    if (!instruction)
        return false;
    if (instruction->Kind() == KIND_BYTE)
        return AddByte(instruction->op >> 4);
    return Append(InstructionPtr(instruction.release()));
}

// ---- labels ----

Label *FindOrMakeLabel(LabelMap *labels, uint32_t rva)
{
    try {
        return &labels->try_emplace(rva, Label{rva}).first->second;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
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
    // that no instruction is left pointing at a freed label.
    for (InstructionPtr &instruction : program->m_instructions) {
        if (instruction->Kind() != KIND_REL32_ARM || instruction->label->count > kTrimThreshold)
            continue;
        if (instruction->opSize == 0)
            return false;
        instruction->op = KIND_BYTES;
        instruction->value = instruction->opSize;
        instruction->label = nullptr;
    }
    LabelMap &labels = program->m_rel32Labels;
    for (auto entry = labels.begin(); entry != labels.end();) {
        if (entry->second.count <= kTrimThreshold)
            entry = labels.erase(entry);
        else
            ++entry;
    }
    return true;
}

PatchStatus TrimLabelsStatus(DisassembledProgram *program)
{
    return TrimLabels(program) ? PATCH_OK : PATCH_TRIM_FAILED;
}

std::unique_ptr<EncodedProgram> DisassembledProgram::ToEncodedProgram() const
{
    std::unique_ptr<EncodedProgram> encoded(new (std::nothrow) EncodedProgram);
    if (!encoded)
        return nullptr;
    encoded->SetImageBase(imageBase);
    for (const auto &entry : m_abs32Labels) {
        if (!encoded->SetAbs32Address(entry.second.index, entry.first))
            return nullptr;
    }
    for (const auto &entry : m_rel32Labels) {
        if (!encoded->SetRel32Address(entry.second.index, entry.first))
            return nullptr;
    }
    encoded->FillAddressGaps();

    for (const InstructionPtr &instruction : m_instructions) {
        bool ok;
        switch (instruction->Kind()) {
        case KIND_ORIGIN:
            ok = encoded->AppendOrigin(instruction->value);
            break;
        case KIND_PE_RELOCS:
            ok = encoded->AppendPeRelocTable(m_kind);
            break;
        case KIND_ELF_RELOCS:
            ok = encoded->AppendElfRelocTable();
            break;
        case KIND_BYTE: {
            const uint8_t value = static_cast<uint8_t>(instruction->op >> 4);
            ok = encoded->AppendCopy(1, &value);
            break;
        }
        case KIND_REL32:
            ok = encoded->AppendRel32(static_cast<uint32_t>(instruction->label->index));
            break;
        case KIND_ABS32:
            ok = encoded->AppendAbs32(static_cast<uint32_t>(instruction->label->index));
            break;
        case KIND_REL32_ARM:
            ok = encoded->AppendRel32Arm(instruction->compressedOp,
                                         static_cast<uint32_t>(instruction->label->index));
            break;
        case KIND_ELF_ARM_RELOCS:
            ok = encoded->AppendElfArmRelocTable();
            break;
        case KIND_BYTES:
            ok = encoded->AppendCopy(instruction->value, instruction->bytes);
            break;
        default:
            logUnreachable("Unknown Insn OP kind");
            continue;
        }
        if (!ok)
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

} // namespace patchengine
