// A small PE image built in the test, PE32 or PE32+, whose code holds each
// form the disassemblers look for, so that a test can say exactly which
// addresses must become labels.
//
// File layout: headers at 0 (PE header at 0x80), then raw data at file
// alignment 0x200:
//   .text  RVA 0x1000, virtual size 0x100, raw 0x400 (0x200 bytes)
//   .data  RVA 0x2000, virtual size 0x20,  raw 0x600 (0x200 bytes)
//   .bss   RVA 0x3000, virtual size 0x100, no raw data
//   .reloc RVA 0x4000, raw 0x800 (0x200 bytes), the base relocations
// SizeOfImage is 0x5000; the file is 0xA00 bytes.
#pragma once

#include "enginetest.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace peimage {

using enginetest::Bytes;

constexpr uint32_t kPeOffset = 0x80;
constexpr uint32_t kOptionalHeader = kPeOffset + 24;
constexpr uint32_t kFileSize = 0xA00;
constexpr uint32_t kSizeOfImage = 0x5000;
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kTextEndRva = 0x1100;
constexpr uint32_t kRelocRva = 0x4000;
constexpr uint32_t kRelocRaw = 0x800;

inline void put16(Bytes *b, uint32_t at, uint32_t v)
{
    for (int i = 0; i < 2; ++i)
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void put32(Bytes *b, uint32_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t get32(const Bytes &b, uint32_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Machine code of one section, with the places of its absolute addresses.
struct Code
{
    uint32_t rva;
    bool pe32Plus;
    uint64_t imageBase;
    Bytes bytes;
    std::vector<uint32_t> absPlaces;

    uint32_t here() const { return rva + static_cast<uint32_t>(bytes.size()); }
    Code &raw(std::initializer_list<uint8_t> b)
    {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    Code &value32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // A relative operand that reaches target.
    Code &rel32(uint32_t target) { return value32(target - (here() + 4)); }
    // An absolute address of the image's width, with its base relocation.
    Code &abs(uint32_t targetRva)
    {
        absPlaces.push_back(here());
        const uint64_t v = imageBase + targetRva;
        value32(static_cast<uint32_t>(v));
        if (pe32Plus)
            value32(static_cast<uint32_t>(v >> 32));
        return *this;
    }
};

// The base-relocation table as a linker writes it: one block per page,
// places ascending, an odd entry count padded with a zero entry.
inline Bytes relocTable(std::vector<uint32_t> places, uint32_t type)
{
    std::sort(places.begin(), places.end());
    Bytes table;
    for (size_t i = 0; i < places.size();) {
        const uint32_t page = places[i] & ~0xFFFu;
        std::vector<uint16_t> entries;
        for (; i < places.size() && (places[i] & ~0xFFFu) == page; ++i)
            entries.push_back(static_cast<uint16_t>((places[i] & 0xFFF) | type << 12));
        if (entries.size() % 2)
            entries.push_back(0);
        const size_t at = table.size();
        table.resize(at + 8 + 2 * entries.size());
        put32(&table, uint32_t(at), page);
        put32(&table, uint32_t(at + 4), uint32_t(8 + 2 * entries.size()));
        for (size_t k = 0; k < entries.size(); ++k)
            put16(&table, uint32_t(at + 8 + 2 * k), entries[k]);
    }
    return table;
}

struct Image
{
    Bytes bytes;
    bool pe32Plus;

    uint32_t directoryStart() const { return kOptionalHeader + (pe32Plus ? 112 : 96); }
    uint32_t directory(uint32_t index) const { return directoryStart() + 8 * index; }
    uint32_t optionalHeaderSize() const { return pe32Plus ? 240 : 224; }
    uint32_t sectionTable() const { return kOptionalHeader + optionalHeaderSize(); }
    // Offset of a field of section header i (0 .text, 1 .data, 2 .bss, 3 .reloc).
    uint32_t section(uint32_t i, uint32_t field) const { return sectionTable() + 40 * i + field; }
};

constexpr uint32_t kSectionVirtualSize = 8;
constexpr uint32_t kSectionRva = 12;
constexpr uint32_t kSectionRawSize = 16;
constexpr uint32_t kSectionRawPointer = 20;

// extraPlaces are added to the relocation table only (for hostile tables).
inline Image build(bool pe32Plus, const std::vector<uint32_t> &extraPlaces = {})
{
    const uint64_t imageBase = pe32Plus ? 0x140000000ull : 0x400000;
    Code text{kTextRva, pe32Plus, imageBase, {}, {}};
    text.raw({0xE8}).rel32(0x1010);             // 0x1000 call into .text
    text.raw({0xE8}).rel32(0x2000);             // 0x1005 call out of .text: not relative
    text.raw({0xB8}).abs(0x2000);               // 0x100A mov eax, absolute address
    text.raw({0x0F, 0x84}).rel32(0x1000);       // je back into .text
    text.raw({0x0F, 0x8A}).rel32(0x1010);       // jp: not a candidate
    text.raw({0xE8, 0x10, 0x00, 0x00});         // operand overlapping the next
    text.abs(0x1000);                           // absolute address: not relative
    text.raw({0xE9}).rel32(kTextEndRva);        // just past .text: not relative
    text.raw({0xE9}).rel32(kTextEndRva - 1);    // last byte of .text
    text.raw({0xFF, 0x15}).rel32(0x2008);       // call through a pointer in .data
    text.raw({0x48, 0x8D, 0x05}).rel32(0x2010); // lea rax, [rip + ...]
    text.raw({0x49, 0x8B, 0x0D}).rel32(0x2000); // mov rcx, [rip + ...]
    text.raw({0xFF, 0x25}).rel32(kSizeOfImage); // beyond the image: not relative
    text.raw({0x48, 0x8D, 0x04}).rel32(0x2000); // lea with a SIB byte: not relative
    text.raw({0x0F, 0x85}).rel32(0x1010);       // jne into .text
    text.raw({0xC3});

    Code data{0x2000, pe32Plus, imageBase, {}, {}};
    data.abs(0x1000).abs(0x1010).abs(0x2000); // three: a padded relocation block
    data.raw({0xE8}).rel32(0x1000);           // code bytes outside .text are not scanned

    std::vector<uint32_t> places = text.absPlaces;
    places.insert(places.end(), data.absPlaces.begin(), data.absPlaces.end());
    places.insert(places.end(), extraPlaces.begin(), extraPlaces.end());
    const Bytes relocs = relocTable(places, pe32Plus ? 10 : 3);

    Image image{Bytes(kFileSize, 0), pe32Plus};
    Bytes &b = image.bytes;
    b[0] = 'M';
    b[1] = 'Z';
    put32(&b, 0x3C, kPeOffset);
    b[kPeOffset] = 'P';
    b[kPeOffset + 1] = 'E';
    put16(&b, kPeOffset + 4, pe32Plus ? 0x8664 : 0x14C);
    put16(&b, kPeOffset + 6, 4);
    put16(&b, kPeOffset + 20, image.optionalHeaderSize());
    put16(&b, kOptionalHeader, pe32Plus ? 0x20B : 0x10B);
    if (pe32Plus) {
        put32(&b, kOptionalHeader + 24, static_cast<uint32_t>(imageBase));
        put32(&b, kOptionalHeader + 28, static_cast<uint32_t>(imageBase >> 32));
    } else {
        put32(&b, kOptionalHeader + 28, static_cast<uint32_t>(imageBase));
    }
    put32(&b, kOptionalHeader + 56, kSizeOfImage);
    put32(&b, image.directoryStart() - 4, 16);
    put32(&b, image.directory(5), kRelocRva);
    put32(&b, image.directory(5) + 4, static_cast<uint32_t>(relocs.size()));

    struct Section
    {
        const char *name;
        uint32_t virtualSize, rva, rawSize, rawPointer;
        const Bytes *contents;
    };
    const Section sections[] = {
        {".text", kTextEndRva - kTextRva, kTextRva, 0x200, 0x400, &text.bytes},
        {".data", 0x20, 0x2000, 0x200, 0x600, &data.bytes},
        {".bss", 0x100, 0x3000, 0, 0, nullptr},
        {".reloc", static_cast<uint32_t>(relocs.size()), kRelocRva, 0x200, kRelocRaw, &relocs},
    };
    for (uint32_t i = 0; i < 4; ++i) {
        const Section &s = sections[i];
        std::copy(s.name, s.name + std::string(s.name).size(), b.begin() + image.section(i, 0));
        put32(&b, image.section(i, kSectionVirtualSize), s.virtualSize);
        put32(&b, image.section(i, kSectionRva), s.rva);
        put32(&b, image.section(i, kSectionRawSize), s.rawSize);
        put32(&b, image.section(i, kSectionRawPointer), s.rawPointer);
        if (s.contents)
            std::copy(s.contents->begin(), s.contents->end(), b.begin() + s.rawPointer);
    }
    return image;
}

} // namespace peimage
