#include "addressmasks.h"

#include "maskeddelta.h"

#include <cstring>

using namespace patchengine;

namespace hvensemble {

namespace {

constexpr uint32_t kNoRva = 0xFFFFFFFF;

struct CopyByte
{
    uint32_t rva;  // kNoRva before the first origin
    uint32_t base; // the RVA of the origin it follows
};

// The label that a word at rva names, read as an address, relative to its
// own end (an instruction operand), to its own place (a table entry) or to
// the start of its stretch (a sorted lookup table).
const Label *NamedLabel(const LabelMap &labels, uint32_t word, const CopyByte &at)
{
    const uint32_t targets[] = {word, at.rva + 4 + word, at.rva + word, at.base + word};
    const size_t count = at.rva == kNoRva ? 1 : 4;
    for (size_t i = 0; i < count; ++i) {
        auto found = labels.find(targets[i]);
        if (found != labels.end() && found->second.index >= 0)
            return &found->second;
    }
    return nullptr;
}

void Mask(const std::vector<uint8_t> &bytes, const std::vector<CopyByte> &places,
          const LabelMap &labels, uint32_t limit, bool blotAddresses, std::vector<uint8_t> *out)
{
    constexpr uint8_t kLabelTag = 0xF5;
    constexpr uint8_t kAddressMask = 0xF3;
    *out = bytes;
    const size_t n = bytes.size();
    for (size_t p = 0; p + 4 <= n;) {
        uint32_t word;
        std::memcpy(&word, bytes.data() + p, 4);
        const Label *label = word >= kMinAddress ? NamedLabel(labels, word, places[p]) : nullptr;
        const uint32_t magnitude = int32_t(word) < 0 ? 0u - word : word;
        if (label) {
            const uint32_t index = uint32_t(label->index);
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
            advance(4);
            break;
        case KIND_REL32_ARM:
            advance(instruction.opSize);
            break;
        default:
            break;
        }
    }
    MaskedCopyBytes masked;
    Mask(bytes, places, program.Rel32Labels(), limit, false, &masked.labelled);
    Mask(bytes, places, program.Rel32Labels(), limit, true, &masked.addressLike);
    return masked;
}

} // namespace hvensemble
