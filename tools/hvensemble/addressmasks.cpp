/*
 * Turns a disassembled program's literal bytes (single bytes and byte runs) into one flat buffer
 * and gives two masked copies of it. Each byte's RVA, and the origin it follows, are recorded
 * alongside it. In both copies, a 4-byte word that resolves to an indexed rel32 label is replaced
 * by a tag byte and the label's index. The second copy also overwrites every other word whose
 * magnitude falls between kMinAddress and limit. Reference instructions emit no bytes here; they
 * only move the RVA forward.
 */
#include "addressmasks.h"

#include "maskeddelta.h"

#include <algorithm>
#include <cstring>

using namespace patchengine;

namespace hvensemble {

namespace {

// Sentinel for "no origin seen yet"; advance leaves it untouched, so every byte before the first
// origin keeps it.
constexpr uint32_t kNoRva = 0xFFFFFFFF;

// One entry per literal byte, parallel to the bytes buffer, so places[p] describes bytes[p].
struct CopyByte
{
    uint32_t rva;  // kNoRva before the first origin
    uint32_t base; // the RVA of the origin it follows
};

struct IndexedTarget
{
    uint32_t rva;
    int32_t index;
};

// The labels that carry indexes, ascending by RVA (as the map walks them).
std::vector<IndexedTarget> IndexedTargets(const LabelMap &labels)
{
    std::vector<IndexedTarget> targets;
    for (const auto &entry : labels) {
        if (entry.second.index >= 0)
            targets.push_back({entry.first, entry.second.index});
    }
    return targets;
}

// The index of the label that a word at rva names, read as an address,
// relative to its own end (an instruction operand), to its own place (a
// table entry) or to the start of its stretch (a sorted lookup table); -1
// when it names none.
int32_t NamedIndex(const std::vector<IndexedTarget> &labels, uint32_t word, const CopyByte &at)
{
    // Four readings of the word: absolute, relative to the word's end, relative to its start, and
    // relative to the stretch's origin. For example, word 0x10 at rva 0x2000 with base 0x1000
    // gives 0x10, 0x2014, 0x2010 and 0x1010, and the first one that hits a label wins.
    const uint32_t targets[] = {word, at.rva + 4 + word, at.rva + word, at.base + word};
    // With no origin yet, the RVA is unknown, so only the absolute reading is tried.
    const size_t count = at.rva == kNoRva ? 1 : 4;
    for (size_t i = 0; i < count; ++i) {
        // Binary search; this relies on labels being ascending by RVA.
        auto found = std::lower_bound(
            labels.begin(), labels.end(), targets[i],
            [](const IndexedTarget &label, uint32_t rva) { return label.rva < rva; });
        if (found != labels.end() && found->rva == targets[i])
            return found->index;
    }
    return -1;
}

void Mask(const std::vector<uint8_t> &bytes, const std::vector<CopyByte> &places,
          const std::vector<IndexedTarget> &labels, uint32_t limit, bool blotAddresses,
          std::vector<uint8_t> *out)
{
    constexpr uint8_t kLabelTag = 0xF5;
    constexpr uint8_t kAddressMask = 0xF3;
    *out = bytes;
    const size_t n = bytes.size();
    // After a hit the scan jumps past the word, otherwise it steps one byte, so words at any
    // alignment are tried; the last fewer-than-4 bytes stay as copied.
    for (size_t p = 0; p + 4 <= n;) {
        uint32_t word;
        std::memcpy(&word, bytes.data() + p, 4);
        const int32_t label = word >= kMinAddress ? NamedIndex(labels, word, places[p]) : -1;
        // Negative words count by their absolute value, so 0xFFFFFFF0 has magnitude 16 and
        // negative offsets can be blotted too.
        const uint32_t magnitude = int32_t(word) < 0 ? 0u - word : word;
        if (label >= 0) {
            const uint32_t index = uint32_t(label);
            // Only the low 24 bits of the index fit after the tag byte.
            const uint8_t tag[4] = {kLabelTag, uint8_t(index), uint8_t(index >> 8),
                                    uint8_t(index >> 16)};
            std::memcpy(out->data() + p, tag, 4);
            p += 4;
        } else if (blotAddresses && magnitude >= kMinAddress && magnitude <= limit) {
            std::memset(out->data() + p, kAddressMask, 4);
            p += 4;
        } else {
            ++p;
        }
    }
}

} // namespace

MaskedCopyBytes MaskCopyBytes(const DisassembledProgram &program, uint32_t limit)
{
    std::vector<uint8_t> bytes;
    std::vector<CopyByte> places;
    uint32_t rva = kNoRva, base = 0;
    auto advance = [&rva](uint32_t n) {
        if (rva != kNoRva)
            rva += n;
    };
    for (uint32_t i = 0; i < program.InstructionCount(); ++i) {
        const Instruction &instruction = program.InstructionAt(i);
        switch (instruction.Kind()) {
        case KIND_ORIGIN:
            rva = base = instruction.value;
            break;
        case KIND_BYTE:
            // A single byte is stored in op above its low four bits.
            bytes.push_back(static_cast<uint8_t>(instruction.op >> 4));
            places.push_back({rva, base});
            advance(1);
            break;
        case KIND_BYTES:
            for (uint32_t k = 0; k < instruction.value; ++k) {
                bytes.push_back(instruction.bytes[k]);
                places.push_back({rva, base});
                advance(1);
            }
            break;
        case KIND_REL32:
        case KIND_ABS32:
            // References take up RVA space but add no literal bytes, so the RVAs of later bytes
            // stay correct.
            advance(4);
            break;
        case KIND_REL32_ARM:
            advance(instruction.opSize);
            break;
        // Other kinds neither emit bytes nor move the RVA.
        default:
            break;
        }
    }
    MaskedCopyBytes masked;
    const std::vector<IndexedTarget> labels = IndexedTargets(program.Rel32Labels());
    Mask(bytes, places, labels, limit, false, &masked.labelled);
    Mask(bytes, places, labels, limit, true, &masked.addressLike);
    return masked;
}

} // namespace hvensemble
