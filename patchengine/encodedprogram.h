// The serialisable form of a disassembled executable region: label
// addresses stored once in two tables, the instruction stream as small op
// codes with index lists, written as a set of eight streams, and an
// assembler that turns it back into the region's exact bytes, relocation
// tables included.
#pragma once

#include "patchengine/bytestream.h"
#include "patchengine/executablekind.h"
#include "patchengine/growabletable.h"
#include "patchengine/patchstatus.h"

#include <cstdint>
#include <memory>

namespace patchengine {

enum EncodedOp : uint32_t
{
    OP_SET_ORIGIN = 0,
    OP_COPY_RUN = 1,
    OP_COPY_BYTE = 2,
    OP_REL32 = 3,
    OP_ABS32 = 4,
    OP_PE_RELOC_TABLE = 5,
    OP_ELF_RELOC_TABLE = 6,
    OP_ELF_ARM_RELOC_TABLE = 7,
    OP_PE64_RELOC_TABLE = 8,
    // 0x1000 to 0x5FFF: a compressed ARM branch whose kind + 1 is bits 12 to 15.
    OP_ARM_FIRST = 0x1000,
    OP_ARM_LAST = 0x5FFF,
};

// A word vector of the encoded program.
using WordTable = GrowableTable<uint32_t>;

constexpr uint32_t kUnsetAddress = 0xFFFFFFFF;

// The op of a PE base-relocation table of an executable of this kind.
inline uint32_t PeRelocTableOp(ExecutableKind kind)
{
    return kind == WIN_32_X86 ? OP_PE_RELOC_TABLE : OP_PE64_RELOC_TABLE;
}

class EncodedProgram
{
public:
    EncodedProgram() = default;
    EncodedProgram(const EncodedProgram &) = delete;
    EncodedProgram &operator=(const EncodedProgram &) = delete;

    void SetImageBase(uint64_t imageBase) { m_imageBase = imageBase; }
    // The most threads that serialising, reading and assembling use at once.
    void SetThreads(int threads) { m_threads = threads; }

    // Building in shares side by side: what a share adds to each table,
    // and where it writes that.
    struct Sizes
    {
        uint64_t ops = 0;
        uint64_t origins = 0;
        uint64_t copyRuns = 0;
        uint64_t copyBytes = 0;
        uint64_t rel32Indexes = 0;
        uint64_t abs32Indexes = 0;
    };
    struct Room
    {
        uint32_t *ops;
        uint32_t *origins;
        uint32_t *copyCounts;
        uint8_t *copyBytes;
        uint32_t *rel32Indexes;
        uint32_t *abs32Indexes;
    };
    // Adds that many entries to each table, each table in one allocation,
    // and points room at the first of them; the caller then writes every
    // one. False when out of memory or past a table's limit; the program is
    // then unusable.
    bool Extend(const Sizes &sizes, Room *room);

    // Building. Every operation returns false when a table cannot grow; the
    // program is then unusable.
    bool SetAbs32Address(int32_t index, uint32_t rva);
    bool SetRel32Address(int32_t index, uint32_t rva);
    bool FillAddressGaps();
    bool AppendOrigin(uint32_t rva);
    bool AppendCopy(uint32_t count, const uint8_t *bytes);
    bool AppendRel32(uint32_t index);
    bool AppendAbs32(uint32_t index);
    bool AppendRel32Arm(uint16_t compressedOp, uint32_t index);
    bool AppendPeRelocTable(ExecutableKind kind);
    bool AppendElfRelocTable();
    bool AppendElfArmRelocTable();

    bool Serialize(ByteSinkSet *sinks) const;
    // Writes the image base and the label addresses only, for a program
    // whose instructions are written into the streams straight after.
    bool SerializeLabels(ByteSinkSet *sinks) const;
    // Reads into a new program; on failure the program is unusable. A room
    // given is left empty: its buffer takes the copy bytes when they fit it
    // closely, and is freed otherwise.
    bool Deserialize(ByteSourceSet *sources, ByteSink *room = nullptr);
    // Appends the region's bytes; on failure the sink may hold partial output.
    // A program is assembled once: the places of its absolute addresses are
    // recorded as they are written.
    bool Assemble(ByteSink *sink);
    void LogSummary() const;

private:
    uint64_t m_imageBase = 0;
    int m_threads = 1;
    WordTable m_rel32Addresses;
    WordTable m_abs32Addresses;
    WordTable m_ops;
    WordTable m_origins;
    WordTable m_copyCounts;
    ByteSink m_copyBytes;
    WordTable m_rel32Indexes;
    WordTable m_abs32Indexes;
    WordTable m_abs32Places;
};

// Sets table[index] = rva, growing the table to index + 1 with unset
// entries in between.
bool SetLabelAddress(WordTable *table, int32_t index, uint32_t rva);
// Replaces each unset entry by the one before it, or by 0 at the start.
void FillLabelAddressGaps(WordTable *table);
// Appends one 8-byte ELF relocation entry (rva, type) per place, places in
// ascending order.
bool WriteElfRelocEntries(const WordTable &sortedPlaces, uint32_t type, ByteSink *sink);

PatchStatus WriteProgramStatus(const EncodedProgram *program, ByteSinkSet *sinks);
// *program is set to a new program on success and to none on failure; the
// program reads and assembles on at most threads threads.
PatchStatus ReadProgramStatus(ByteSourceSet *sources, std::unique_ptr<EncodedProgram> *program,
                              ByteSink *room = nullptr, int threads = 1);
PatchStatus AssembleProgramStatus(EncodedProgram *program, ByteSink *sink);
// Accepts none.
void DeleteEncodedProgram(EncodedProgram *program);

} // namespace patchengine
