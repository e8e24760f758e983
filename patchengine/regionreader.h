// Bounds-checked reads from a region of bytes, shared by every executable
// reader so that none does its own pointer arithmetic on outside data.
//
//   RegionReader r(data, size);
//   uint32_t e_shoff;
//   if (!r.ReadU32(32, &e_shoff)) return Reject("Too small");
//   if (!r.ContainsTable(e_shoff, shnum, 40)) return Reject("...");
//
// Offsets, sizes and counts are 64-bit so that 64-bit header fields are
// passed unchanged (a high half that is not zero simply fails the check),
// and no check ever wraps: offset + size is compared without overflow.
// Multi-byte values are little-endian. Every read either succeeds whole or
// returns false and leaves its output untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace patchengine {

class RegionReader
{
public:
    RegionReader() = default;
    RegionReader(const uint8_t *data, uint32_t size) : m_data(data), m_size(size) {}

    uint32_t Size() const { return m_size; }

    // [offset, offset + size) lies inside the region.
    bool Contains(uint64_t offset, uint64_t size) const
    {
        return offset <= m_size && size <= m_size - offset;
    }

    // count entries of entrySize bytes each, from offset, lie inside the
    // region (a table of no entries or of empty entries needs only offset).
    bool ContainsTable(uint64_t offset, uint64_t count, uint64_t entrySize) const
    {
        if (offset > m_size)
            return false;
        return entrySize == 0 || count <= (m_size - offset) / entrySize;
    }

    bool ReadU8(uint64_t offset, uint8_t *value) const
    {
        if (!Contains(offset, 1))
            return false;
        *value = m_data[offset];
        return true;
    }

    bool ReadU16(uint64_t offset, uint16_t *value) const
    {
        uint64_t v;
        if (!ReadLittleEndian(offset, 2, &v))
            return false;
        *value = static_cast<uint16_t>(v);
        return true;
    }

    bool ReadU32(uint64_t offset, uint32_t *value) const
    {
        uint64_t v;
        if (!ReadLittleEndian(offset, 4, &v))
            return false;
        *value = static_cast<uint32_t>(v);
        return true;
    }

    bool ReadU64(uint64_t offset, uint64_t *value) const
    {
        return ReadLittleEndian(offset, 8, value);
    }

    // Copies sizeof(T) bytes as they stand in the region: T must be laid out
    // exactly as the file's structure (fixed-width fields, no padding), and
    // its multi-byte fields are little-endian as the file stores them.
    template <typename T> bool ReadStruct(uint64_t offset, T *value) const
    {
        static_assert(std::is_trivially_copyable<T>::value, "ReadStruct copies raw bytes");
        if (!Contains(offset, sizeof(T)))
            return false;
        std::memcpy(value, m_data + offset, sizeof(T));
        return true;
    }

    // The first byte of [offset, offset + size), or none when that range is
    // not inside the region; for handing a checked range on (for example to
    // a program's byte runs).
    const uint8_t *PointerTo(uint64_t offset, uint64_t size) const
    {
        return Contains(offset, size) ? m_data + offset : nullptr;
    }

private:
    bool ReadLittleEndian(uint64_t offset, unsigned size, uint64_t *value) const
    {
        if (!Contains(offset, size))
            return false;
        uint64_t v = 0;
        for (unsigned i = size; i-- > 0;)
            v = (v << 8) | m_data[offset + i];
        *value = v;
        return true;
    }

    const uint8_t *m_data = nullptr;
    uint32_t m_size = 0;
};

} // namespace patchengine
