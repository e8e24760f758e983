// A disassembled executable region: a flat list of instructions that
// reproduces the region byte for byte, with 32-bit absolute (abs32) and
// relative (rel32) addresses held as references to labels. Each label
// stands for one target RVA and counts its uses.
#pragma once

#include "patchengine/encodedprogram.h"
#include "patchengine/executablekind.h"
#include "patchengine/growabletable.h"
#include "patchengine/labelmap.h"
#include "patchengine/patchstatus.h"
#include "patchengine/piecetable.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace patchengine {

enum InstructionKind : uint32_t
{
    KIND_ORIGIN = 0,         // payload: RVA
    KIND_PE_RELOCS = 1,      // place of the PE base-relocation table
    KIND_ELF_RELOCS = 2,     // place of the ELF x86 relative relocations
    KIND_BYTE = 3,           // the byte value in bits 4 to 11 of the op word
    KIND_REL32 = 4,          // payload: label
    KIND_ABS32 = 5,          // payload: label
    KIND_REL32_ARM = 6,      // payload: label, compressed op, op pointer and size
    KIND_ELF_ARM_RELOCS = 7, // place of the ELF ARM relative relocations
    KIND_BYTES = 8,          // payload: pointer into the input region and count
};

struct Instruction
{
    uint32_t op;                    // the kind in the low 4 bits
    uint32_t value = 0;             // KIND_ORIGIN: the RVA; KIND_BYTES: the count
    Label *label = nullptr;         // KIND_REL32, KIND_ABS32, KIND_REL32_ARM
    const uint8_t *bytes = nullptr; // KIND_BYTES: the run; KIND_REL32_ARM: the op
    uint16_t compressedOp = 0;      // KIND_REL32_ARM
    uint16_t opSize = 0;            // KIND_REL32_ARM: the op's size in bytes

    InstructionKind Kind() const { return static_cast<InstructionKind>(op & 0xF); }
};

class DisassembledProgram
{
public:
    explicit DisassembledProgram(ExecutableKind kind) : m_kind(kind) {}
    DisassembledProgram(const DisassembledProgram &) = delete;
    DisassembledProgram &operator=(const DisassembledProgram &) = delete;

    ExecutableKind Kind() const { return m_kind; }
    // The most threads that its making and encoding use at once.
    int Threads() const { return m_threads; }
    void SetThreads(int threads) { m_threads = threads; }

    // Appends. False means the program is unusable and the disassembly fails;
    // after a failed growth of the list every later append fails too.
    bool AddOrigin(uint32_t rva);
    bool AddPeRelocationTable();
    bool AddElfRelocationTable();
    bool AddElfArmRelocationTable();
    // Only the low 8 bits of value count.
    bool AddByte(uint32_t value);
    // The bytes stay in the input region, which must outlive the program.
    bool AddBytes(const uint8_t *bytes, uint32_t count);
    bool AddRel32(Label *label);
    bool AddAbs32(Label *label);
    bool AddRel32Arm(uint16_t compressedOp, Label *label, const uint8_t *opPointer,
                     uint16_t opSize);
    // False for none. A KIND_BYTE instruction is replaced by the shared one
    // of its value.
    bool AppendInstruction(std::unique_ptr<Instruction> instruction);

    // The label of the RVA, made on first use, with one more use counted;
    // none when it cannot be allocated.
    Label *Rel32LabelAt(uint32_t rva);
    // The rel32 label of rva with uses counted at once, for a caller that
    // knows every target ahead and makes their labels in ascending order;
    // see LabelMap::MakeAbove.
    Label *MakeRel32LabelAbove(uint32_t rva, int32_t uses)
    {
        return m_rel32Labels.MakeAbove(rva, uses);
    }
    // For a caller that emits rel32 instructions before their labels exist:
    // the stand-in for a label that is to be labels[place] (see
    // PutRel32LabelsInPlace), never a label's address.
    static Label *Rel32LabelPlace(uint32_t place)
    {
        return reinterpret_cast<Label *>((static_cast<uintptr_t>(place) << 1) | 1);
    }
    // Puts into every rel32 instruction emitted with Rel32LabelPlace(k) the
    // label labels[k] (an address as an integer). False, with the program
    // unusable, when a place lies outside labels or has no label there.
    bool PutRel32LabelsInPlace(const std::vector<uint64_t> &labels);
    // A hint that about this many rel32 labels will be made.
    void ReserveRel32Labels(size_t labels) { m_rel32Labels.Reserve(labels); }
    void ReserveRel32LabelsAbove(size_t labels) { m_rel32Labels.ReserveAbove(labels); }
    // A hint that Rel32LabelAt(rva) follows soon, so that its memory can be
    // on its way meanwhile.
    void PrefetchRel32Label(uint32_t rva) const { m_rel32Labels.Prefetch(rva); }
    Label *Abs32LabelAt(uint32_t rva);
    // Numbers the labels of each map 0, 1, 2 ... by ascending RVA.
    void AssignLabelIndexes();
    // Gives indexes to the labels that have none, keeping the others.
    bool FillAllLabelIndexes();
    void ClearLabelIndexes();

    // None on failure.
    std::unique_ptr<EncodedProgram> ToEncodedProgram() const;

    uint32_t InstructionCount() const { return m_instructions.Count(); }
    // Makes room for instructions up to count at once, untouched. Only a
    // hint: the list grows as usual past what room was made.
    void PrepareInstructions(uint32_t count) { m_instructions.Prepare(count); }
    // The instruction at i < InstructionCount(), whole. The list keeps most
    // instructions packed, so the first call after a change unpacks them
    // all at once; the reference is valid until the program next changes.
    // A KIND_BYTE instruction is the shared one of its value.
    const Instruction &InstructionAt(uint32_t i) const;
    const LabelMap &Rel32Labels() const { return m_rel32Labels; }
    const LabelMap &Abs32Labels() const { return m_abs32Labels; }

    // Debugging aids: the use count of every label that has an index, one a line.
    void PrintRel32LabelCounts() const;
    void PrintAbs32LabelCounts() const;

private:
    friend bool TrimLabels(DisassembledProgram *program);
    friend PatchStatus EncodeWriteAndDeleteProgram(std::unique_ptr<DisassembledProgram> program,
                                                   ByteSinkSet *sinks);

    // One instruction as the list keeps it, in 16 bytes where a whole
    // Instruction takes 32: the op word, then the RVA (KIND_ORIGIN) or the
    // count (KIND_BYTES) and the label (KIND_REL32, KIND_ABS32) or the bytes
    // (KIND_BYTES). An instruction with more to it (an ARM branch, or a
    // ready-made one with fields its kind does not use) is kept whole in
    // the wide list; its packed op is kWide and its value the place there.
    struct PackedInstruction
    {
        uint32_t op;
        uint32_t value;
        const void *pointer;
    };
    static constexpr uint32_t kWide = 0xFFFFFFFF;

    bool Append(uint32_t op, uint32_t value, const void *pointer);
    bool AppendWide(const Instruction &instruction);
    Instruction Unpack(const PackedInstruction &packed) const;
    static Label *LabelIn(const PackedInstruction &packed)
    {
        return static_cast<Label *>(const_cast<void *>(packed.pointer));
    }
    // A new encoded program holding the label addresses, or none.
    std::unique_ptr<EncodedProgram> EncodeLabels() const;
    // Encodes the instructions into a program that holds the labels, in
    // shares side by side when there are many.
    bool EncodeInstructions(EncodedProgram *encoded) const;
    // What encoding the instructions [first, end) adds to each table, and
    // the writing of it. The first of them must not be a copy, which would
    // join the run of the instruction before it.
    EncodedProgram::Sizes CountEncoding(uint32_t first, uint32_t end) const;
    // The same count, with the bytes each stream takes in *bytes (copyRuns:
    // the copy counts' varints), for writing into the streams directly.
    EncodedProgram::Sizes CountStreamBytes(uint32_t first, uint32_t end,
                                           EncodedProgram::Sizes *bytes) const;
    // Cuts the list into shares for encoding; returns how many, with
    // bounds[k] the first instruction of share k and bounds[shares] the end.
    int EncodingShares(uint32_t *bounds) const;
    struct EncodingView;
    EncodingView ViewForEncoding(uint32_t i) const;
    // Where a share writes into each instruction stream.
    struct StreamRoom
    {
        uint8_t *ops;
        uint8_t *origins;
        uint8_t *copyCounts;
        uint8_t *copyBytes;
        uint8_t *rel32Indexes;
        uint8_t *abs32Indexes;
    };
    // Writes the instructions into the streams as serialising their encoded
    // program would, once labelsWritten(), which writes the labels and is
    // called on this thread while helpers count what the instructions
    // write, has returned true; false at once when it returns false. That
    // list (this program's own) gets its memory back as it is passed.
    using InstructionList = PieceTable<PackedInstruction>;
    template <typename LabelsWritten>
    bool WriteInstructions(ByteSinkSet *sinks, InstructionList *release,
                           LabelsWritten labelsWritten) const;
    // Encodes the instructions [first, end) at room, an EncodedProgram::Room
    // of tables or a StreamRoom of streams; with release set, that list gets
    // its memory back as it is passed.
    template <typename Room>
    void EncodeShare(uint32_t first, uint32_t end, Room room, InstructionList *release) const;

    ExecutableKind m_kind;
    int m_threads = 1;
    std::unique_ptr<Instruction[]> m_byteInstructions;

public:
    uint64_t imageBase = 0;

private:
    PieceTable<PackedInstruction> m_instructions;
    GrowableTable<Instruction> m_wide;
    LabelMap m_rel32Labels;
    LabelMap m_abs32Labels;
    // InstructionAt's unpacked copy of the list, when it is up to date.
    mutable std::vector<Instruction> m_unpacked;
    mutable bool m_unpackedValid = false;
    mutable Instruction m_lastUnpacked{KIND_ORIGIN};
};

// The label of the RVA in labels, inserted without an index or uses when
// missing; none when it cannot be allocated.
Label *FindOrMakeLabel(LabelMap *labels, uint32_t rva);
// Gives indexes to the labels without one: next to their neighbours' where
// those are free, else the lowest free ones. False when out of memory.
bool FillLabelIndexes(LabelMap *labels);
void ClearLabelIndexes(LabelMap *labels);
// The label of an abs32 instruction, or none.
Label *Abs32LabelOf(const Instruction &instruction);
// The label of a rel32 or ARM rel32 instruction, or none.
Label *Rel32LabelOf(const Instruction &instruction);

// For ARM programs: branches whose target is used rarely are turned back
// into plain bytes, since a label costs more than it saves there.
bool TrimLabels(DisassembledProgram *program);
PatchStatus TrimLabelsStatus(DisassembledProgram *program);
// *encoded is none unless the result is PATCH_OK.
PatchStatus EncodeProgram(const DisassembledProgram *program,
                          std::unique_ptr<EncodedProgram> *encoded);
// Encodes the program into the streams that serialising its encoded program
// would write, and deletes it. The instructions go straight into the
// streams, never into an encoded program's tables, and are freed as they
// are passed, so that the program and the streams never take their whole
// memory at once. PATCH_FAILED when the labels cannot be encoded,
// PATCH_STREAM_ERROR when a stream cannot take its bytes.
PatchStatus EncodeWriteAndDeleteProgram(std::unique_ptr<DisassembledProgram> program,
                                        ByteSinkSet *sinks);

} // namespace patchengine
