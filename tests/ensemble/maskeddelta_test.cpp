/*
 * Checks hvensemble::MaskedDelta, which builds a delta from old to new bytes with the help of
 * masked copies of both. Each delta is applied with ApplyDeltaPatch and the output is compared
 * with the new bytes. The table helper builds data whose 32-bit addresses all shift between
 * versions.
 */
#include "maskeddelta.h"

#include "patchengine/deltapatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace patchengine;

namespace {

using Bytes = std::vector<uint8_t>;

// A table of entries: a four-byte name, then a 32-bit address.
Bytes table(uint32_t shift, bool inserted)
{
    // There are 200 entries of 8 bytes each, which makes 1600 bytes, or 1608 with the extra entry;
    // values are stored in host byte order.
    Bytes bytes;
    for (uint32_t i = 0; i < 200; ++i) {
        // The name part is the same in both versions, and the address moves by shift: entry 1
        // holds 0x10030 in the old table and 0x10070 with shift 0x40.
        const uint32_t entry[2] = {0xA5000000u + i * 7919u, 0x10000u + 0x30u * i + shift};
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(entry),
                     reinterpret_cast<const uint8_t *>(entry) + sizeof entry);
        if (inserted && i == 100) {
            const uint32_t extra[2] = {0x5A5A5A5Au, 0x20000u};
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t *>(extra),
                         reinterpret_cast<const uint8_t *>(extra) + sizeof extra);
        }
    }
    return bytes;
}

Bytes applied(const Bytes &old, const ByteSink &delta)
{
    ByteSource oldSource(old.data(), uint32_t(old.size()));
    ByteSource patch(delta.Data(), delta.Length());
    ByteSink out;
    // A failed apply is recorded by EXPECT_TRUE, and the caller still compares whatever was
    // written.
    EXPECT_TRUE(ApplyDeltaPatch(&oldSource, &patch, &out, false));
    return Bytes(out.Data(), out.Data() + out.Length());
}

// Every address moved and an entry came in: the masked copies line the
// tables up entry by entry, and the delta still yields the new bytes.
TEST(MaskedDelta, ShiftedTableAppliesExactly)
{
    const Bytes old = table(0, false), now = table(0x40, true);
    Bytes maskedOld = old, maskedNew = now;
    hvensemble::MaskAddresses(maskedOld.data(), uint32_t(maskedOld.size()), 0x100000);
    hvensemble::MaskAddresses(maskedNew.data(), uint32_t(maskedNew.size()), 0x100000);
    // Confirms the masking changed something, so the test cannot pass on unmasked copies alone.
    EXPECT_NE(maskedOld, old);
    ByteSink delta;
    ASSERT_TRUE(hvensemble::MaskedDelta(old.data(), uint32_t(old.size()), now.data(),
                                        uint32_t(now.size()),
                                        {{maskedOld.data(), maskedNew.data()}}, &delta));
    EXPECT_EQ(applied(old, delta), now);
}

TEST(MaskedDelta, EmptyNewBytes)
{
    const Bytes old = table(0, false);
    ByteSink delta;
    // A null pointer with length 0 stands for empty new bytes, both in the real input and in the
    // masked pair.
    ASSERT_TRUE(hvensemble::MaskedDelta(old.data(), uint32_t(old.size()), nullptr, 0,
                                        {{old.data(), nullptr}}, &delta));
    EXPECT_TRUE(applied(old, delta).empty());
}

} // namespace
