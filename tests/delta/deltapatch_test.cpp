/*
 * Tests the delta patch engine: applying hand-built deltas, round trips through creation, applying
 * over old bytes split into pieces, and refusals of spoiled blocks, bad triples and output that
 * cannot be reserved. Helpers build a delta as a method byte, a varint new size and three areas
 * (control triples, diff, extra). The areas are stored plainly behind their lengths (method 0), as
 * one LZMA2 block per area (method 1) or as one block of the plain layout (method 2). A delta may
 * sit behind the HVDIFF10 magic and a varint checksum of the new bytes. applyStepByStep applies
 * the format literally and is the reference the engine's results and log messages must equal.
 */
#include "allocationprobe.h"
#include "deltatest.h"
#include "enginetest.h"
#include "patchengine/checksum.h"
#include "patchengine/deltapatch.h"
#include "patchengine/lzma2block.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <pthread.h>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace patchengine;
using namespace deltatest;
using enginetest::Bytes;
using enginetest::caseName;
using enginetest::LogCapture;
using Messages = std::vector<std::string>;

namespace {

// Test names for cases run with each method: "<case>_method<N>", with anything
// but letters and digits made '_'.
template <typename Info> std::string methodCaseName(const Info &info)
{
    // Example: case "extra 31" with method 2 becomes "extra_31_method2", since gtest test names
    // may hold only letters, digits and underscores.
    std::string name =
        std::get<0>(info.param).name + "_method" + std::to_string(std::get<1>(info.param));
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

struct Triple
{
    // One control entry: copy bytes are made from diff plus old, extra literal bytes follow, then
    // seek moves the old position; signed so cases can write negative and overflowing values.
    int32_t copy, extra, seek;
};

Bytes contents(const ByteSink &sink)
{
    // Copies everything written to the sink so far, including bytes put there before an apply.
    return Bytes(sink.Data(), sink.Data() + sink.Length());
}

// Writes each triple as three signed varints, copy then extra then seek, the order the control
// area is read in.
Bytes control(std::initializer_list<Triple> triples)
{
    ByteSink sink;
    for (const Triple &t : triples) {
        sink.PutSignedVarint(t.copy);
        sink.PutSignedVarint(t.extra);
        sink.PutSignedVarint(t.seek);
    }
    return contents(sink);
}

// Three lengths in area order, then the control, diff and extra bytes; this is method 0's body and
// the content of method 2's single block, and a reader refuses it when the lengths add up to more
// than the bytes that follow.
Bytes plainLayout(const Bytes &k, const Bytes &d, const Bytes &e)
{
    ByteSink sink;
    sink.PutLength(uint32_t(k.size()));
    sink.PutLength(uint32_t(d.size()));
    sink.PutLength(uint32_t(e.size()));
    Bytes out = contents(sink);
    for (const Bytes *area : {&k, &d, &e})
        out.insert(out.end(), area->begin(), area->end());
    return out;
}

// One LZMA2 block written by WriteLzma2Block, the unit that methods 1 and 2 read back with
// ReadLzma2Block.
Bytes block(const Bytes &content)
{
    ByteSink sink;
    WriteLzma2Block(content.data(), uint32_t(content.size()), &sink);
    return contents(sink);
}

// A delta of the given method over the three areas, without header.
Bytes delta(uint32_t newSize, const Bytes &k, const Bytes &d, const Bytes &e, uint8_t method = 0)
{
    ByteSink sink;
    // The method byte and the varint new size stay outside any block in every method.
    sink.PutBytes(&method, 1);
    sink.PutVarint(newSize);
    Bytes out = contents(sink);
    Bytes body;
    // Method 1 writes one block per area in the order control, diff, extra; method 2 writes one
    // block of the whole plain layout; every other method value gets the plain layout.
    if (method == 1) {
        for (const Bytes *area : {&k, &d, &e}) {
            const Bytes b = block(*area);
            body.insert(body.end(), b.begin(), b.end());
        }
    } else if (method == 2) {
        body = block(plainLayout(k, d, e));
    } else {
        body = plainLayout(k, d, e);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The magic comes first, then the varint checksum of the expected new bytes; the delta follows
// unchanged.
Bytes header(uint32_t checksum, const Bytes &rest)
{
    ByteSink sink;
    sink.PutBytes("HVDIFF10", 8);
    sink.PutVarint(checksum);
    Bytes out = contents(sink);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

uint32_t checksumOf(const std::string &text)
{
    // The checksum a header must carry for new bytes equal to text; cases pass the expected
    // output, such as "bcde".
    return ComputeChecksum(text.data(), uint32_t(text.size()));
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// One hand-built patch with its expected result: ok says whether the apply succeeds, output is
// compared only then, and messages is the exact log, so an empty list requires a silent failure.
struct ApplyCase
{
    std::string name;
    Bytes old;
    Bytes patch;
    bool withHeader;
    bool ok;
    std::string output; // expected new bytes when ok
    Messages messages;
    // Lets gtest show the case by its name rather than by its byte fields.
    friend void PrintTo(const ApplyCase &c, std::ostream *os) { *os << c.name; }
};

// Prefix of each error line the cases expect in the captured log.
const std::string kError = "ERROR: ";

std::vector<ApplyCase> applyCases()
{
    const Bytes abcd = text("abcd");
    // One triple copies all four old bytes with a diff of 1 each, so "abcd" becomes "bcde" from 4
    // diff bytes and no extra bytes; several cases reuse it with a shorter old, a header or
    // another method byte.
    const Bytes abcdDelta = delta(4, control({{4, 0, 0}}), {1, 1, 1, 1}, {});
    // Overwrites only the method byte at offset 0, keeping the rest of the delta valid.
    const auto withMethodByte = [&](uint8_t method) {
        Bytes p = abcdDelta;
        p[0] = method;
        return p;
    };
    // Traces: in "copy, extra, seek back" the first triple copies "he" from position 0, appends
    // "_" and seeks -2 back to 0, so the second copies "hell", 7 bytes in all. "new size beyond
    // diff and extra" asks for 6 bytes from 4 diff plus 1 extra and is refused before any triple.
    // In "copy plus seek beyond 32 bits" the position becomes 4 + INT_MAX, past int32, and the
    // second triple must be refused. An empty output's checksum is 0xFFFFFFFF: crc32 of nothing is
    // 0, complemented as in checksumAlone.
    std::vector<ApplyCase> cases = {
        {"new size 0", abcd, delta(0, {}, {}, {}), false, true, "", {}},
        {"new size 0 with header",
         abcd,
         header(0xFFFFFFFF, delta(0, {}, {}, {})),
         true,
         true,
         "",
         {}},
        {"new size 0 wrong checksum",
         abcd,
         header(0, delta(0, {}, {}, {})),
         true,
         false,
         "",
         {kError + "crc mismatch"}},
        {"empty old, extra only",
         {},
         delta(3, control({{0, 3, 0}}), {}, text("xyz")),
         false,
         true,
         "xyz",
         {}},
        {"empty old, copy 1", {}, delta(1, control({{1, 0, 0}}), {0}, {}), false, false, "", {}},
        {"copy reaches the old size", abcd, abcdDelta, false, true, "bcde", {}},
        {"copy one beyond the old size", text("abc"), abcdDelta, false, false, "", {}},
        // 18 bytes: two words of eight and two single bytes, with carries
        // out of every bit position.
        {"diff adds modulo 256",
         {0xFF, 0x80, 0x7F, 0x01, 0xFE, 0x00, 0x81, 0xC0, 0x01, 0x7F, 0xFF, 0x80, 0x40, 0x3F, 0x10,
          0xAA, 0xFF, 0x80},
         delta(18, control({{18, 0, 0}}),
               {0x02, 0x80, 0x01, 0xFF, 0x03, 0x00, 0x7F, 0x40, 0xFF, 0x81, 0x01, 0x7F, 0xC0, 0x41,
                0xF0, 0x56, 0x02, 0x80},
               {}),
         false,
         true,
         std::string("\x01\x00\x80\x00\x01\x00\x00\x00\x00\x00\x00\xFF\x00\x80\x00\x00\x01\x00",
                     18),
         {}},
        {"copy, extra, seek back",
         text("hello"),
         delta(7, control({{2, 1, -2}, {4, 0, 0}}), {0, 0, 0, 0, 0, 0}, text("_")),
         false,
         true,
         "he_hell",
         {}},
        {"header with checksum",
         abcd,
         header(checksumOf("bcde"), abcdDelta),
         true,
         true,
         "bcde",
         {}},
        {"header with wrong checksum",
         abcd,
         header(checksumOf("bcdf"), abcdDelta),
         true,
         false,
         "",
         {kError + "crc mismatch"}},
        {"header with wrong magic",
         abcd,
         [&] {
             // A valid header with the right checksum, so the magic alone is at fault.
             Bytes p = header(checksumOf("bcde"), abcdDelta);
             // Offset 7 is the last of the eight magic bytes, turning "HVDIFF10" into "HVDIFF11".
             p[7] = '1';
             return p;
         }(),
         true,
         false,
         "",
         {kError + "Corrupt patch header"}},
        {"header without checksum",
         abcd,
         text("HVDIFF10"),
         true,
         false,
         "",
         {kError + "Could not read crc"}},
        {"header cut short", abcd, text("HVDIFF"), true, false, "", {}},
        {"no method byte", abcd, {}, false, false, "", {}},
        {"method 3",
         abcd,
         withMethodByte(3),
         false,
         false,
         "",
         {kError + "Invalid compression method"}},
        {"method 255",
         abcd,
         withMethodByte(255),
         false,
         false,
         "",
         {kError + "Invalid compression method"}},
        {"copy beyond the new size",
         abcd,
         delta(3, control({{4, 0, 0}}), {0, 0, 0, 0}, {}),
         false,
         false,
         "",
         {kError + "Corrupt patch"}},
        {"extra beyond the new size",
         abcd,
         delta(2, control({{0, 3, 0}}), {}, text("xyz")),
         false,
         false,
         "",
         {kError + "Corrupt patch"}},
        {"new size beyond diff and extra",
         abcd,
         delta(6, control({{4, 1, 0}}), {0, 0, 0, 0}, text("x")),
         false,
         false,
         "",
         {kError + "Corrupt patch"}},
        {"negative old position",
         abcd,
         delta(2, control({{0, 1, -1}, {0, 1, 0}}), {}, text("xy")),
         false,
         false,
         "",
         {}},
        {"negative copy",
         abcd,
         delta(1, control({{-1, 1, 0}}), {}, text("x")),
         false,
         false,
         "",
         {}},
        {"negative extra",
         abcd,
         delta(1, control({{0, -1, 0}}), {}, text("x")),
         false,
         false,
         "",
         {}},
        {"copy plus seek beyond 32 bits",
         abcd,
         delta(5, control({{4, 0, INT_MAX}, {0, 1, 0}}), {0, 0, 0, 0}, text("x")),
         false,
         false,
         "",
         {}},
        {"control runs out",
         abcd,
         delta(3, control({{0, 1, 0}}), {}, text("xyz")),
         false,
         false,
         "",
         {kError + "Corrupt patch reading control"}},
        {"diff area runs out",
         abcd,
         [&] {
             // Two triples copy 2 each from a diff area of 3 bytes; the extra
             // area makes up the stated size.
             return delta(4, control({{2, 0, 0}, {2, 0, 0}}), {0, 0, 0}, text("x"));
         }(),
         false,
         false,
         "",
         {}},
        {"areas longer than the delta",
         abcd,
         [&] {
             // Drops the last diff byte (the extra area is empty), so the stated lengths run one
             // byte past the delta; this failure logs nothing.
             Bytes p = abcdDelta;
             p.pop_back();
             return p;
         }(),
         false,
         false,
         "",
         {}},
        {"unread triples and bytes are ignored",
         abcd,
         delta(2, control({{2, 0, 0}, {9, 9, 9}}), {0, 0, 7, 7}, text("zz")),
         false,
         true,
         "ab",
         {}},
    };
    // Methods 1 and 2 repeat the seek-back and header cases, so both compressed paths must give
    // the same bytes and pass the same checksum check.
    for (uint8_t method : {1, 2}) {
        const std::string suffix = " in method " + std::to_string(method);
        cases.push_back(
            {"copy, extra, seek back" + suffix,
             text("hello"),
             delta(7, control({{2, 1, -2}, {4, 0, 0}}), {0, 0, 0, 0, 0, 0}, text("_"), method),
             false,
             true,
             "he_hell",
             {}});
        cases.push_back(
            {"header" + suffix,
             abcd,
             header(checksumOf("bcde"), delta(4, control({{4, 0, 0}}), {1, 1, 1, 1}, {}, method)),
             true,
             true,
             "bcde",
             {}});
        // Only method 2 keeps the area lengths inside a block, so only there can they overrun the
        // decoded bytes.
        if (method == 2)
            cases.push_back({"areas longer than the block" + suffix,
                             abcd,
                             [&] {
                                 // A block whose plain layout claims more than it holds.
                                 Bytes layout = plainLayout(control({{4, 0, 0}}), {1, 1, 1, 1}, {});
                                 // The byte is removed before compression, so the block itself
                                 // decodes and only the lengths it states are one byte too long.
                                 layout.pop_back();
                                 // Method byte and new size 4 written directly, then the block.
                                 Bytes p{method, 4};
                                 const Bytes b = block(layout);
                                 p.insert(p.end(), b.begin(), b.end());
                                 return p;
                             }(),
                             false,
                             false,
                             "",
                             {}});
    }
    // Method 1 and new size 4, followed by a single byte where the control block should start; the
    // block reader's message is the only one expected.
    cases.push_back({"broken block in method 1",
                     abcd,
                     Bytes{1, 4, 0x18},
                     false,
                     false,
                     "",
                     {kError + "Error read LZMA2 unpack size"}});
    // Across these cases the size checks log "Corrupt patch" and a missing triple logs "Corrupt
    // patch reading control", while negative values, copies past the old bytes and areas that run
    // short fail without a message.
    return cases;
}

class ApplyDeltaTest : public ::testing::TestWithParam<ApplyCase>
{
};

TEST_P(ApplyDeltaTest, Applies)
{
    const ApplyCase &c = GetParam();
    LogCapture log;
    ByteSource old(c.old.data(), uint32_t(c.old.size()));
    ByteSource patch(c.patch.data(), uint32_t(c.patch.size()));
    ByteSink out;
    // The result must match ok; withHeader decides whether the magic and checksum are read first.
    EXPECT_EQ(c.ok, ApplyDeltaPatch(&old, &patch, &out, c.withHeader));
    if (c.ok) {
        // Output is compared only on success; what a failed apply leaves in the sink is not
        // checked.
        EXPECT_EQ(text(c.output), contents(out));
    }
    // The whole log must match, so an extra or a missing message fails the case.
    EXPECT_EQ(c.messages, log.messages);
    // The apply must read the old bytes without advancing the old source.
    EXPECT_EQ(c.old.size(), old.Remaining()) << "the old source moved";
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyDeltaTest, ::testing::ValuesIn(applyCases()),
                         caseName<::testing::TestParamInfo<ApplyCase>>);

// The checksum of a large buffer done on this thread alone: threads that
// ran in this process leave allocator arenas whose reserved address space
// would give the child room below its cap.
uint32_t checksumAlone(const Bytes &bytes)
{
    // Complement of zlib's CRC-32 of the bytes, the value the header checksum must hold, so the
    // child's patch is well-formed apart from the memory it asks for.
    return ~static_cast<uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Runs in a child process whose address space cannot hold the reservation;
// exits 0 when the apply is refused.
// Run as a death test of its own process: a child forked from this one
// could find blocks that earlier tests freed below its cap.
void applyIntoSinkThatCannotGrow(const Bytes &patch)
{
    ByteSink out;
    // A byte already in the sink puts the output's reservation behind earlier output.
    out.PutBytes("#", 1);
    unsigned long pages = 0;
    // The first field of /proc/self/statm is the process's total virtual size in pages.
    std::ifstream("/proc/self/statm") >> pages;
    // The cap is the current address space plus 8 MiB, too little for the 32 MiB outputs of the
    // tests: 5000 pages of 4096 bytes would give 20480000 + 8388608 bytes.
    const rlim_t cap = pages * uint64_t(::sysconf(_SC_PAGESIZE)) + (8u << 20);
    // Soft and hard limits are equal, so the child cannot raise the cap again.
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
    // The old source is empty; the extra area supplies every new byte.
    ByteSource old, patchSource(patch.data(), uint32_t(patch.size()));
    // Exit code 2 marks a successful apply, which the callers' ExitedWithCode(0) rejects; a
    // refused apply exits 0.
    std::exit(ApplyDeltaPatch(&old, &patchSource, &out, true) ? 2 : 0);
}

// Behind earlier output, a reservation that fails must fail the apply, not
// end the loop early with a success or read from a released buffer.
TEST(ApplyDelta, FailedReservationBehindEarlierOutputFails)
{
#ifdef HV3_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the cap";
#endif
    // 32 MiB of new bytes, four times the headroom the cap leaves.
    const uint32_t size = 32u << 20;
    const Bytes extra(size, 'x');
    // One triple takes all 32 MiB from the extra area in method 0; the header's checksum is that
    // of the extra bytes, since they are the whole output.
    Bytes patch =
        header(checksumAlone(extra), delta(size, control({{0, int32_t(size), 0}}), {}, extra));
    // The threadsafe style makes the child run the test binary anew for this test only, instead of
    // forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(applyIntoSinkThatCannotGrow(patch), ::testing::ExitedWithCode(0), "");
}

// A block of stored LZMA2 chunks: its decoder needs only the smallest
// dictionary, whatever the content.
Bytes storedBlock(const Bytes &content)
{
    // The block starts with a 0 byte and the varint content size, the same two fields spoiled()
    // skips to reach the first chunk.
    Bytes out{0};
    const Bytes size = enginetest::varint(uint32_t(content.size()));
    out.insert(out.end(), size.begin(), size.end());
    // LZMA2 stored chunks hold at most 0x10000 bytes; empty content gets no chunk, only the size
    // and the end marker.
    for (size_t at = 0; at < content.size(); at += 0x10000) {
        const size_t n = std::min<size_t>(0x10000, content.size() - at);
        // Control byte 1 starts the first chunk with a dictionary reset and 2 continues without
        // one; the two size bytes hold n - 1 big-endian, so 0x18000 bytes give a chunk sized 0xFF
        // 0xFF and then one sized 0x7F 0xFF.
        out.insert(out.end(), {uint8_t(at == 0 ? 1 : 2), uint8_t((n - 1) >> 8), uint8_t(n - 1)});
        out.insert(out.end(), content.begin() + long(at), content.begin() + long(at + n));
    }
    // The 0 control byte ends the chunks.
    out.push_back(0);
    return out;
}

// The parameter is the method, 1 or 2; method 0 is covered by the test above.
class FailedReservation : public ::testing::TestWithParam<int>
{
};

// The same with the areas decoded straight into the output, where only the
// output's reservation cannot be had. Nothing large is freed before the
// child starts, or the output could take its place below the cap.
TEST_P(FailedReservation, FailsWithCompressedAreas)
{
#ifdef HV3_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the cap";
#endif
    const uint8_t method = uint8_t(GetParam());
    const uint32_t size = 32u << 20;
    const Bytes extra(size, 'x');
    // The control area is one triple taking all 32 MiB as extra bytes.
    const Bytes k = control({{0, int32_t(size), 0}});
    // Only method 2 needs the plain layout, which holds the extra bytes inside its one block.
    const Bytes layout = method == 2 ? plainLayout(k, {}, extra) : Bytes();
    // Method 1 compresses the small control area and stores the empty diff and the extra area;
    // method 2 stores its whole layout and leaves the other two slots empty.
    const Bytes blocks[] = {method == 1 ? block(k) : storedBlock(layout),
                            method == 1 ? storedBlock({}) : Bytes(),
                            method == 1 ? storedBlock(extra) : Bytes()};
    // The header and the start of the delta are written by hand, because delta() would compress
    // the areas with WriteLzma2Block instead of storing them.
    ByteSink head;
    head.PutBytes("HVDIFF10", 8);
    head.PutVarint(checksumAlone(extra));
    head.PutBytes(&method, 1);
    head.PutVarint(size);
    Bytes patch;
    // One allocation for the whole patch: growing it while appending would free earlier buffers of
    // many megabytes before the child starts.
    patch.reserve(head.Length() + blocks[0].size() + blocks[1].size() + blocks[2].size());
    patch.insert(patch.end(), head.Data(), head.Data() + head.Length());
    for (const Bytes &b : blocks)
        patch.insert(patch.end(), b.begin(), b.end());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(applyIntoSinkThatCannotGrow(patch), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Methods, FailedReservation, ::testing::Values(1, 2));

TEST(ApplyDelta, AdvancesThePatchPastTheDeltaOnly)
{
    // Each method in turn, with four bytes after the delta that are not part of it.
    for (uint8_t method : {0, 1, 2}) {
        const Bytes old = text("abcd");
        Bytes patch = delta(4, control({{4, 0, 0}}), {1, 1, 1, 1}, {}, method);
        patch.insert(patch.end(), {'t', 'a', 'i', 'l'});
        ByteSource oldSource(old.data(), 4), patchSource(patch.data(), uint32_t(patch.size()));
        ByteSink out;
        ASSERT_TRUE(ApplyDeltaPatch(&oldSource, &patchSource, &out, false));
        // Exactly the four tail bytes remain, so the apply reads the delta and nothing after it,
        // whatever the method.
        EXPECT_EQ(4u, patchSource.Remaining()) << "method " << int(method);
    }
}

TEST(CreateDelta, IdenticalInputsGiveOneTriple)
{
    const Bytes same = randomData(5000, 1);
    ByteSource old(same.data(), 5000), now(same.data(), 5000);
    ByteSink out;
    ASSERT_TRUE(CreateDeltaPatch(&old, &now, &out, false, 0));
    // One triple copies all 5000 bytes and seeks -5000 back to position 0; its diff is 5000 zeros
    // and there are no extra bytes.
    const Bytes k = control({{5000, 0, -5000}});
    EXPECT_EQ(delta(5000, k, Bytes(5000, 0), {}), contents(out));
    // Creation reads both inputs to the end.
    EXPECT_EQ(0u, old.Remaining());
    EXPECT_EQ(0u, now.Remaining());
}

TEST(CreateDelta, FromEmptyOldEveryByteIsExtra)
{
    const Bytes now = randomData(3000, 2);
    ByteSource old(nullptr, 0), nowSource(now.data(), 3000);
    ByteSink out;
    ASSERT_TRUE(CreateDeltaPatch(&old, &nowSource, &out, false, 0));
    // With nothing to copy from, one triple takes all 3000 bytes as extra and the diff area is
    // empty.
    const Bytes k = control({{0, 3000, 0}});
    EXPECT_EQ(delta(3000, k, {}, now), contents(out));
}

TEST(CreateDelta, RefusesUnknownMethod)
{
    LogCapture log;
    const Bytes data = text("abc");
    ByteSource old(data.data(), 3), now(data.data(), 3);
    ByteSink out;
    // Method 3 is refused with a message, as it is when applying.
    EXPECT_FALSE(CreateDeltaPatch(&old, &now, &out, false, 3));
    EXPECT_EQ(Messages{kError + "Invalid compression method"}, log.messages);
}

struct RoundTripCase
{
    std::string name;
    Bytes old;
    Bytes now;
    friend void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }
};

std::vector<RoundTripCase> roundTripCases()
{
    std::vector<RoundTripCase> cases = {
        {"empty", {}, {}},
        {"empty old", {}, text("tiny")},
        {"empty new", text("tiny"), {}},
        {"tiny", text("a tiny old text"), text("a tinier new text")},
        {"random 1 MiB", randomData(1 << 20, 3), editedCopy(randomData(1 << 20, 3), 4)},
        {"repetitive", Bytes(300000, 'A'),
         [] {
             Bytes b(300000, 'A');
             b[150000] = 'B';
             // The 'B' at 150000 moves to 190000 when 40000 more 'A' are inserted at 1000, giving
             // 340000 new bytes against 300000 old.
             b.insert(b.begin() + 1000, 40000, 'A');
             return b;
         }()},
        {"periodic", periodicData(200000, 7), editedCopy(periodicData(210000, 7), 5)},
    };
    // The executable case is added only when readExecutable returns bytes.
    const Bytes executable = readExecutable();
    if (!executable.empty())
        cases.push_back({"executable", executable, editedCopy(executable, 6)});
    return cases;
}

// Each input is run with methods 0 to 2, with and without a header.
class DeltaRoundTrip : public ::testing::TestWithParam<std::tuple<RoundTripCase, int, bool>>
{
};

TEST_P(DeltaRoundTrip, ApplyGivesTheNewBytes)
{
    const auto &[c, method, withHeader] = GetParam();
    ByteSource old(c.old.data(), uint32_t(c.old.size()));
    ByteSource now(c.now.data(), uint32_t(c.now.size()));
    ByteSink patch;
    // The created patch goes straight back into ApplyDeltaPatch with the same header setting.
    ASSERT_TRUE(CreateDeltaPatch(&old, &now, &patch, withHeader, method));
    EXPECT_EQ(0u, old.Remaining());
    EXPECT_EQ(0u, now.Remaining());

    ByteSource oldAgain(c.old.data(), uint32_t(c.old.size()));
    ByteSource patchSource(patch.Data(), patch.Length());
    ByteSink out;
    ASSERT_TRUE(ApplyDeltaPatch(&oldAgain, &patchSource, &out, withHeader));
    // Comparing with == inside EXPECT_TRUE keeps megabyte buffers out of the failure message.
    EXPECT_TRUE(contents(out) == c.now);
    // The apply consumes the whole patch, header included.
    EXPECT_EQ(0u, patchSource.Remaining());
}

INSTANTIATE_TEST_SUITE_P(Inputs, DeltaRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(roundTripCases()),
                                            ::testing::Values(0, 1, 2), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<DeltaRoundTrip::ParamType> &info) {
                             // Example: "tiny" with method 1 and a header gives
                             // "tiny_method1_header".
                             return methodCaseName(info) +
                                    (std::get<2>(info.param) ? "_header" : "");
                         });

// With the header, no single flipped byte yields wrong new bytes: the delta
// is refused, or (a flip in a value that is never used) the result is exact.
TEST(ApplyDelta, HeaderCatchesEveryFlippedByte)
{
    const Bytes old = periodicData(20000, 3);
    const Bytes now = editedCopy(old, 9);
    for (int method : {0, 1, 2}) {
        ByteSource o(old.data(), uint32_t(old.size())), n(now.data(), uint32_t(now.size()));
        ByteSink patch;
        ASSERT_TRUE(CreateDeltaPatch(&o, &n, &patch, true, method));
        const Bytes good = contents(patch);
        size_t refused = 0;
        for (size_t i = 0; i < good.size(); ++i) {
            Bytes bad = good;
            // Flips all eight bits of one byte at a time, leaving the rest of the patch intact.
            bad[i] ^= 0xFF;
            LogCapture log;
            ByteSource oldSource(old.data(), uint32_t(old.size()));
            ByteSource badSource(bad.data(), uint32_t(bad.size()));
            ByteSink out;
            // A flip that still applies must give exactly the new bytes; anything else counts as
            // refused.
            if (ApplyDeltaPatch(&oldSource, &badSource, &out, true))
                ASSERT_TRUE(contents(out) == now) << "method " << method << " byte " << i;
            else
                ++refused;
        }
        // More than nine tenths of the flips must be refused: for a 1000-byte patch, at least 901.
        EXPECT_GT(refused, good.size() * 9 / 10) << "method " << method;
    }
}

} // namespace

namespace {

// The new bytes that well-formed triples give, computed byte by byte.
struct Layout
{
    Bytes old;
    // Triples in order, starting with the seek-only one; diff and extra are the areas they read,
    // and expected holds the bytes applying them gives.
    std::vector<Triple> triples;
    Bytes diff;
    Bytes extra;
    Bytes expected;
};

// Triples that copy copyLength bytes from random places of a random old file
// with carries in every lane, each followed by extraLength literal bytes; a
// first triple only seeks to where the first copy starts. A sparse diff area
// is mostly zeros, as real ones are, and compresses.
Layout layout(uint32_t copyLength, uint32_t extraLength, int count, uint32_t seed,
              bool sparse = false)
{
    std::mt19937 random(seed);
    Layout l;
    // Four copies' worth plus 100 bytes: copyLength 100 gives 500 old bytes and starts in 0..400.
    l.old = randomData(copyLength * 4 + 100, seed);
    // A start in [0, old size - copyLength], so start + copyLength never passes the end of the old
    // bytes.
    const auto place = [&] { return int32_t(random() % (l.old.size() - copyLength + 1)); };
    int32_t start = place();
    // Copy 0 and extra 0: only moves the old position from 0 to the first start.
    l.triples.push_back({0, 0, start});
    for (int i = 0; i < count; ++i) {
        const int32_t next = place();
        for (uint32_t j = 0; j < copyLength; ++j) {
            // Parsed as (sparse && random() % 64) ? 0 : a random byte, so a sparse diff has about
            // one byte in 64 nonzero and a dense one is all random.
            l.diff.push_back(sparse && random() % 64 ? 0 : uint8_t(random()));
            // The byte the apply must give: diff plus old, wrapped modulo 256.
            l.expected.push_back(uint8_t(l.diff.back() + l.old[start + j]));
        }
        for (uint32_t j = 0; j < extraLength; ++j) {
            l.extra.push_back(uint8_t('a' + random() % 4));
            l.expected.push_back(l.extra.back());
        }
        l.triples.push_back(
            {int32_t(copyLength), int32_t(extraLength), next - (start + int32_t(copyLength))});
        start = next;
    }
    return l;
}

struct LayoutCase
{
    std::string name;
    uint32_t copyLength;
    uint32_t extraLength;
    int count;
    bool sparse;
    friend void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }
};

class DeltaAreaLayout : public ::testing::TestWithParam<std::tuple<LayoutCase, int>>
{
};

// Each method stores the same three areas; the new bytes must not depend on
// where the areas were decoded or how the work on them was divided.
TEST_P(DeltaAreaLayout, EveryMethodGivesTheSameNewBytes)
{
    const auto &[c, method] = GetParam();
    // The seed is copyLength + extraLength, so a case's data is the same in every run and for
    // every method.
    const Layout l =
        layout(c.copyLength, c.extraLength, c.count, c.copyLength + c.extraLength, c.sparse);
    // The triples' control bytes one after another, the same bytes control() writes for the list.
    Bytes k;
    for (const Triple &t : l.triples) {
        const Bytes one = control({t});
        k.insert(k.end(), one.begin(), one.end());
    }
    const Bytes patch = delta(uint32_t(l.expected.size()), k, l.diff, l.extra, uint8_t(method));
    ByteSource old(l.old.data(), uint32_t(l.old.size()));
    ByteSource patchSource(patch.data(), uint32_t(patch.size()));
    ByteSink out;
    // A byte already in the sink: the new bytes must be appended after it, not written from offset
    // 0.
    out.PutBytes("#", 1);
    ASSERT_TRUE(ApplyDeltaPatch(&old, &patchSource, &out, false));
    Bytes expected{'#'};
    expected.insert(expected.end(), l.expected.begin(), l.expected.end());
    EXPECT_TRUE(contents(out) == expected);
    // The whole delta must be consumed.
    EXPECT_EQ(0u, patchSource.Remaining());
}

// "one long copy" works over 20000100 old bytes with a single 5000000-byte copy; "large diff area"
// copies 300000 bytes eight times.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DeltaAreaLayout,
    ::testing::Combine(::testing::Values(LayoutCase{"extra 1 between long copies", 100, 1, 50,
                                                    false},
                                         LayoutCase{"extra 31", 64, 31, 40, false},
                                         LayoutCase{"extra 32", 65, 32, 40, false},
                                         LayoutCase{"extra 33", 200, 33, 40, false},
                                         LayoutCase{"no extra", 1000, 0, 20, false},
                                         LayoutCase{"short copies", 3, 2, 500, false},
                                         LayoutCase{"large extra area", 700, 60000, 30, false},
                                         LayoutCase{"large diff area", 300000, 5, 8, false},
                                         // Shares of the new bytes that start and end
                                         // inside triples, and one triple for them all.
                                         LayoutCase{"many shares", 50000, 5, 100, true},
                                         LayoutCase{"one long copy", 5000000, 0, 1, true}),
                       ::testing::Values(0, 1, 2)),
    methodCaseName<::testing::TestParamInfo<DeltaAreaLayout::ParamType>>);

// Old bytes in several places read as the one string they make together,
// so that a copy may start in one piece, end in another or span a whole one.
struct SplitCase
{
    std::string name;
    uint32_t copyLength;
    int count;
    // The method of the delta applied over the pieces.
    int method;
    // Where the pieces end, in thousandths of the old size; the last piece
    // holds the rest.
    std::vector<uint32_t> endsPermille;
    friend void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }
};

class ApplyOverPieces : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(ApplyOverPieces, GivesWhatTheWholeOldGives)
{
    const SplitCase &c = GetParam();
    // Three extra bytes follow each copy, the diff is sparse, and the seed is copyLength + count.
    const Layout l = layout(c.copyLength, 3, c.count, c.copyLength + uint32_t(c.count), true);
    Bytes k;
    for (const Triple &t : l.triples) {
        const Bytes one = control({t});
        k.insert(k.end(), one.begin(), one.end());
    }
    const Bytes patch = delta(uint32_t(l.expected.size()), k, l.diff, l.extra, uint8_t(c.method));
    std::vector<ByteSource> pieces;
    uint32_t begin = 0;
    for (uint32_t permille : c.endsPermille) {
        // Ends scale with the old size: copyLength 100 gives 500 old bytes, and 500 permille ends
        // the first piece at 250.
        const uint32_t end = uint32_t(uint64_t{l.old.size()} * permille / 1000);
        // Each piece views part of l.old in place, from the previous end.
        pieces.emplace_back(l.old.data() + begin, end - begin);
        begin = end;
    }
    // The last piece runs from the last end to the end of the old bytes; with no ends it is the
    // whole old.
    pieces.emplace_back(l.old.data() + begin, uint32_t(l.old.size()) - begin);
    // Copies of the pieces, to check afterwards that none was advanced.
    const std::vector<ByteSource> before = pieces;
    ByteSource patchSource(patch.data(), uint32_t(patch.size()));
    ByteSink out;
    out.PutBytes("#", 1);
    ASSERT_TRUE(
        ApplyDeltaPatchOverPieces(pieces.data(), uint32_t(pieces.size()), &patchSource, &out));
    Bytes expected{'#'};
    expected.insert(expected.end(), l.expected.begin(), l.expected.end());
    EXPECT_TRUE(contents(out) == expected);
    EXPECT_EQ(0u, patchSource.Remaining());
    // The apply must leave every piece at its starting position.
    for (size_t i = 0; i < pieces.size(); ++i)
        EXPECT_EQ(before[i].Current(), pieces[i].Current()) << "piece " << i << " moved";
}

// "eleven pieces" splits 4100 old bytes into pieces of 0, 410, 0, 4, 4, 115, 1517, 0, 4, 2037 and
// 9 bytes, so one 1000-byte copy can pass over whole small pieces.
INSTANTIATE_TEST_SUITE_P(
    Splits, ApplyOverPieces,
    ::testing::Values(SplitCase{"one piece", 100, 50, 0, {}},
                      SplitCase{"all in the back", 100, 50, 0, {0}},
                      SplitCase{"one byte in front", 100, 50, 1, {1}},
                      SplitCase{"halves plain", 100, 50, 0, {500}},
                      SplitCase{"halves method 1", 1000, 40, 1, {500}},
                      SplitCase{"halves method 2", 1000, 40, 2, {500}},
                      SplitCase{"short copies across the seam", 3, 2000, 1, {300}},
                      SplitCase{"one byte in back", 100, 50, 2, {999}},
                      SplitCase{"all in the front", 100, 50, 1, {1000}},
                      SplitCase{"large shares across the seam", 50000, 100, 1, {400}},
                      // Copies of 1000 bytes span whole pieces of 1 to 100 bytes.
                      SplitCase{"eleven pieces, some empty",
                                1000,
                                40,
                                1,
                                {0, 100, 100, 101, 102, 130, 500, 500, 501, 998}}),
    caseName<::testing::TestParamInfo<SplitCase>>);

// The pieces are strings that together make the old bytes; triples and the expected result are
// written out per case.
struct PieceRangeCase
{
    std::string name;
    std::vector<std::string> pieces;
    std::vector<Triple> triples;
    bool ok;
    std::string output;
    friend void PrintTo(const PieceRangeCase &c, std::ostream *os) { *os << c.name; }
};

class ApplyOverPiecesRange : public ::testing::TestWithParam<std::tuple<PieceRangeCase, int>>
{
};

// The old size is the pieces together: a copy may reach their end, and not
// one byte further. More pieces than a stream set has, with its header, are
// refused.
TEST_P(ApplyOverPiecesRange, OldSizeIsBothPieces)
{
    const auto &[c, method] = GetParam();
    Bytes k, diff;
    uint32_t newSize = 0;
    // Builds the control area, a diff of copy ones per triple, and the new size as the sum of copy
    // plus extra.
    for (const Triple &t : c.triples) {
        const Bytes one = control({t});
        k.insert(k.end(), one.begin(), one.end());
        // Every copied byte comes out as old plus 1, so "abc" gives "bcd".
        diff.insert(diff.end(), size_t(t.copy), 1);
        newSize += uint32_t(t.copy + t.extra);
    }
    // The extra area holds newSize '+' bytes, more than the triples read; unread extra bytes are
    // allowed.
    const Bytes patch = delta(newSize, k, diff, text(std::string(newSize, '+')), uint8_t(method));
    std::vector<ByteSource> pieces;
    for (const std::string &piece : c.pieces)
        pieces.emplace_back(reinterpret_cast<const uint8_t *>(piece.data()),
                            uint32_t(piece.size()));
    ByteSource patchSource(patch.data(), uint32_t(patch.size()));
    LogCapture log;
    ByteSink out;
    EXPECT_EQ(c.ok, ApplyDeltaPatchOverPieces(pieces.data(), uint32_t(pieces.size()), &patchSource,
                                              &out));
    if (c.ok) {
        EXPECT_EQ(text(c.output), contents(out));
    }
    // Failures here, refused piece counts included, log nothing.
    EXPECT_EQ(Messages{}, log.messages);
}

// "seek into the back": the first triple appends "+" and seeks to position 4 of "abcde", so the
// second copies 'e' + 1 = 'f'. "twelve pieces" differs from "eleven pieces" only by one empty
// piece and is refused for the count alone.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ApplyOverPiecesRange,
    ::testing::Combine(
        ::testing::Values(
            PieceRangeCase{"copy of both to the end", {"abc", "de"}, {{5, 0, 0}}, true, "bcdef"},
            PieceRangeCase{"copy one past the end", {"abc", "de"}, {{6, 0, 0}}, false, ""},
            PieceRangeCase{"seek into the back", {"abc", "de"}, {{0, 1, 4}, {1, 0, 0}}, true, "+f"},
            PieceRangeCase{
                "seek to the end, copy 1", {"abc", "de"}, {{0, 0, 5}, {1, 0, 0}}, false, ""},
            PieceRangeCase{
                "seek before the front", {"abc", "de"}, {{0, 1, -1}, {1, 0, 0}}, false, ""},
            PieceRangeCase{"empty front", {"", "de"}, {{2, 0, 0}}, true, "ef"},
            PieceRangeCase{"empty back", {"abc", ""}, {{3, 0, 0}}, true, "bcd"},
            PieceRangeCase{"both empty, extra only", {"", ""}, {{0, 2, 0}}, true, "++"},
            PieceRangeCase{"no pieces, extra only", {}, {{0, 2, 0}}, true, "++"},
            PieceRangeCase{"no pieces, copy 1", {}, {{1, 0, 0}}, false, ""},
            PieceRangeCase{"eleven pieces",
                           {"a", "b", "", "c", "d", "e", "f", "g", "h", "i", "j"},
                           {{10, 0, 0}},
                           true,
                           "bcdefghijk"},
            PieceRangeCase{"twelve pieces",
                           {"a", "b", "", "c", "d", "e", "f", "g", "h", "i", "j", ""},
                           {{10, 0, 0}},
                           false,
                           ""}),
        ::testing::Values(0, 1, 2)),
    methodCaseName<::testing::TestParamInfo<ApplyOverPiecesRange::ParamType>>);

} // namespace

namespace {

// A block whose first chunk is compressed, with its range coder's first
// byte (which must be zero) spoiled: the chunk walk passes, decoding fails.
Bytes spoiled(const Bytes &good)
{
    Bytes bad = good;
    uint32_t size;
    // Skips the leading byte and the varint unpacked size, leaving chunk at the first chunk's
    // control byte.
    const uint8_t *chunk = ParseVarint(bad.data() + 1, bad.data() + bad.size(), &size);
    const size_t at = size_t(chunk - bad.data());
    // LZMA2 control bytes from 0xE0 up mark a compressed chunk that resets the dictionary and sets
    // new properties.
    EXPECT_GE(bad[at], 0xE0) << "the first chunk is not compressed";
    // Offset 6 passes the control byte, two unpacked-size bytes, two packed-size bytes and the
    // properties byte, landing on the range coder's first byte.
    bad[at + 6] = 0xFF;
    return bad;
}

// What reading the block on its own logs.
Messages readAlone(const Bytes &b)
{
    LogCapture log;
    ByteSource source(b.data(), uint32_t(b.size()));
    ByteSink sink;
    // Only the log matters here; the result and decoded bytes are dropped.
    ReadLzma2Block(&source, &sink);
    return log.messages;
}

// Faults that reading the areas would only meet after all three blocks.
enum class LateFault
{
    None,
    SizeBeyondTheAreas, // "Corrupt patch"
    CopyBeyondTheOld,   // no message
};

struct SpoiledCase
{
    std::string name;
    bool control, diff, extra; // which blocks are spoiled
    LateFault late;
    friend void PrintTo(const SpoiledCase &c, std::ostream *os) { *os << c.name; }
};

class ApplySpoiledBlocks : public ::testing::TestWithParam<SpoiledCase>
{
};

// Areas large enough to be decoded side by side: whatever fails, the apply
// reports what reading the blocks one after another reports, the first
// spoiled block's failure and nothing else, and a late fault only when the
// blocks are sound.
TEST_P(ApplySpoiledBlocks, ReportsTheFirstFailureOnly)
{
    const SpoiledCase &c = GetParam();
    // 40 copies of 1000 sparse diff bytes from 4100 old bytes, each followed by 30000 extra bytes,
    // so the areas hold exactly 1240000 new bytes.
    Layout l = layout(1000, 30000, 40, 77, true);
    if (c.late == LateFault::CopyBeyondTheOld)
        l.triples.front().seek = int32_t(l.old.size()) + 1;
    Bytes k;
    for (const Triple &t : l.triples) {
        const Bytes one = control({t});
        k.insert(k.end(), one.begin(), one.end());
    }
    Bytes blocks[3] = {block(k), block(l.diff), block(l.extra)};
    const bool spoil[3] = {c.control, c.diff, c.extra};
    Messages expected;
    bool spoilt = false;
    // Spoils the chosen blocks and takes the expected log from the first spoiled one read alone.
    for (int i = 0; i < 3; ++i) {
        if (spoil[i])
            blocks[i] = spoiled(blocks[i]);
        if (!spoilt && spoil[i]) {
            expected = readAlone(blocks[i]);
            // Each spoiled block must log exactly one message when read alone.
            ASSERT_EQ(1u, expected.size());
            spoilt = true;
        }
    }
    // The size fault is expected only with sound blocks; with CopyBeyondTheOld the expectation
    // stays empty, since that failure is silent.
    if (!spoilt && c.late == LateFault::SizeBeyondTheAreas)
        expected = {kError + "Corrupt patch"};
    const uint32_t newSize =
        uint32_t(l.expected.size()) + (c.late == LateFault::SizeBeyondTheAreas ? 1 : 0);
    // Method 1 with no header, built by hand around the possibly spoiled blocks.
    Bytes patch{1};
    const Bytes size = enginetest::varint(newSize);
    patch.insert(patch.end(), size.begin(), size.end());
    for (const Bytes &b : blocks)
        patch.insert(patch.end(), b.begin(), b.end());

    LogCapture log;
    ByteSource old(l.old.data(), uint32_t(l.old.size()));
    ByteSource patchSource(patch.data(), uint32_t(patch.size()));
    ByteSink out;
    // Every case must fail, whichever fault it carries.
    EXPECT_FALSE(ApplyDeltaPatch(&old, &patchSource, &out, false));
    EXPECT_EQ(expected, log.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplySpoiledBlocks,
    ::testing::Values(
        SpoiledCase{"control", true, false, false, LateFault::None},
        SpoiledCase{"diff", false, true, false, LateFault::None},
        SpoiledCase{"extra", false, false, true, LateFault::None},
        SpoiledCase{"control and extra", true, false, true, LateFault::None},
        SpoiledCase{"diff and extra", false, true, true, LateFault::None},
        SpoiledCase{"all three", true, true, true, LateFault::None},
        SpoiledCase{"size beyond the areas", false, false, false, LateFault::SizeBeyondTheAreas},
        SpoiledCase{"diff, then size beyond the areas", false, true, false,
                    LateFault::SizeBeyondTheAreas},
        SpoiledCase{"copy beyond the old", false, false, false, LateFault::CopyBeyondTheOld},
        SpoiledCase{"extra, then copy beyond the old", false, false, true,
                    LateFault::CopyBeyondTheOld}),
    caseName<::testing::TestParamInfo<SpoiledCase>>);

} // namespace

namespace {

// An apply's outcome, used to compare the engine with the reference: success, new bytes and log.
struct Applied
{
    bool ok = false;
    Bytes out;
    Messages messages;
    friend bool operator==(const Applied &a, const Applied &b)
    {
        return a.ok == b.ok && a.out == b.out && a.messages == b.messages;
    }
    // Prints sizes and the first message rather than whole buffers.
    friend void PrintTo(const Applied &a, std::ostream *os)
    {
        *os << (a.ok ? "ok, " : "failed, ") << a.out.size() << " bytes, " << a.messages.size()
            << " messages" << (a.messages.empty() ? "" : ": " + a.messages.front());
    }
};

// Logs at error level so the reference's messages land in LogCapture beside the engine's.
void logError(const std::string &message)
{
    vexlog::logMessage(message, vexlog::LogLevel_ERROR, std::string(), 0);
}

// The format applied step by step as written, every area read whole before
// the first triple: what the apply must give, whatever it does inside.
Applied applyStepByStep(const Bytes &oldBytes, const Bytes &patchBytes)
{
    Applied a;
    LogCapture log;
    // Records the result and the log so far, and drops partial output on failure, as applyDelta
    // keeps output only on success.
    const auto done = [&](bool ok) {
        a.ok = ok;
        a.messages = log.messages;
        if (!ok)
            a.out.clear();
        return a;
    };
    ByteSource patch(patchBytes.data(), uint32_t(patchBytes.size()));
    uint8_t method;
    uint32_t newSize;
    // A missing method byte fails silently.
    if (!patch.TakeBytes(&method, 1))
        return done(false);
    // Methods above 2 are refused with a message before the size is read.
    if (method > 2) {
        logError("Invalid compression method");
        return done(false);
    }
    if (!patch.TakeVarint(&newSize))
        return done(false);
    // sinks[0..2] hold method 1's decoded areas and sinks[3] method 2's decoded layout.
    ByteSink sinks[4];
    ByteSource areas[3], layout;
    if (method == 1) {
        for (int i = 0; i < 3; ++i) {
            if (!ReadLzma2Block(&patch, &sinks[i]))
                return done(false);
            areas[i] = SourceOver(sinks[i]);
        }
    } else {
        if (method == 2 && !ReadLzma2Block(&patch, &sinks[3]))
            return done(false);
        // Method 0 reads the lengths from the patch bytes themselves; method 2 from its decoded
        // layout.
        layout = method == 2 ? SourceOver(sinks[3]) : patch;
        uint32_t lengths[3];
        for (uint32_t &length : lengths) {
            if (!layout.TakeVarint(&length))
                return done(false);
        }
        // Summed in 64 bits so three large lengths cannot wrap; lengths beyond the bytes present
        // fail silently.
        if (uint64_t{lengths[0]} + lengths[1] + lengths[2] > layout.Remaining())
            return done(false);
        // Splits the three areas off in order; bytes after them stay unread.
        for (int i = 0; i < 3; ++i)
            layout.SplitOff(lengths[i], &areas[i]);
    }
    // Checked once before any triple: new bytes come only from diff and extra, so 6 new bytes from
    // 4 diff and 1 extra are refused.
    if (newSize > uint64_t{areas[1].Remaining()} + areas[2].Remaining()) {
        logError("Corrupt patch");
        return done(false);
    }
    // 64 bits so copy plus seek can pass the int32 range without wrapping; the range check below
    // then refuses it.
    int64_t oldPosition = 0;
    // Triples are read only until the new size is reached; later triples and area bytes stay
    // unread.
    while (a.out.size() < newSize) {
        int32_t copy, extra, seek;
        if (!areas[0].TakeSignedVarint(&copy) || !areas[0].TakeSignedVarint(&extra) ||
            !areas[0].TakeSignedVarint(&seek)) {
            logError("Corrupt patch reading control");
            return done(false);
        }
        // Negative copies and positions and copies past the old bytes fail silently, before the
        // new-size check.
        if (copy < 0 || oldPosition < 0 || oldPosition + copy > int64_t(oldBytes.size()))
            return done(false);
        if (a.out.size() + copy > newSize) {
            logError("Corrupt patch");
            return done(false);
        }
        Bytes diff(copy);
        if (!areas[1].TakeBytes(diff.data(), copy))
            return done(false);
        for (int32_t i = 0; i < copy; ++i)
            a.out.push_back(uint8_t(diff[i] + oldBytes[oldPosition + i]));
        // A negative extra gets an empty buffer, since its conversion to a size would ask for a
        // huge one.
        Bytes literal(extra < 0 ? 0 : extra);
        // Negative extra or a short extra area fails silently, and the literal is taken before the
        // size check below.
        if (extra < 0 || !areas[2].TakeBytes(literal.data(), extra))
            return done(false);
        if (a.out.size() + extra > newSize) {
            logError("Corrupt patch");
            return done(false);
        }
        a.out.insert(a.out.end(), literal.begin(), literal.end());
        // Only after the whole triple does the position move by copy plus seek.
        oldPosition += int64_t{copy} + seek;
    }
    return done(true);
}

Bytes createdDelta(const Bytes &old, const Bytes &now, int method)
{
    ByteSource o(old.data(), uint32_t(old.size())), n(now.data(), uint32_t(now.size()));
    ByteSink patch;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
    EXPECT_TRUE(CreateDeltaPatch(&o, &n, &patch, false, method));
    return contents(patch);
}

Applied applyDelta(const Bytes &oldBytes, const Bytes &patchBytes)
{
    Applied a;
    LogCapture log;
    ByteSource old(oldBytes.data(), uint32_t(oldBytes.size()));
    ByteSource patch(patchBytes.data(), uint32_t(patchBytes.size()));
    ByteSink out;
    a.ok = ApplyDeltaPatch(&old, &patch, &out, false);
    if (a.ok)
        a.out = contents(out);
    a.messages = log.messages;
    return a;
}

// Every byte of a delta spoiled in turn, for each method: the apply gives
// exactly what applying the format step by step gives, the same new bytes
// or the same failure with the same messages.
TEST(ApplyDelta, EverySpoiledByteFailsAsTheFormatSays)
{
    const Bytes old = periodicData(6000, 21);
    const Bytes now = editedCopy(old, 22);
    for (int method : {0, 1, 2}) {
        const Bytes good = createdDelta(old, now, method);
        // The unspoiled delta must already give the same result both ways.
        ASSERT_EQ(applyStepByStep(old, good), applyDelta(old, good));
        for (size_t i = 0; i < good.size(); ++i) {
            // Flips the lowest bit, the highest bit and all bits of each byte in turn.
            for (uint8_t flip : {0x01, 0x80, 0xFF}) {
                Bytes bad = good;
                bad[i] ^= flip;
                // A spoiled size could ask for gigabytes; keep it small.
                uint32_t newSize;
                // Byte 0 is the method byte, so only later flips can change the varint size read
                // from offset 1; flips that make it pass 1 MiB are skipped.
                if (i > 0 && ParseVarint(bad.data() + 1, bad.data() + bad.size(), &newSize) &&
                    newSize > (1u << 20))
                    continue;
                ASSERT_EQ(applyStepByStep(old, bad), applyDelta(old, bad))
                    << "method " << method << " byte " << i << " flip " << int(flip);
            }
        }
    }
}

// Area bytes that no triple reads are passed over in every method, also
// where the areas follow one another in one stream.
TEST(ApplyDelta, UnreadAreaBytesAreSkippedInEveryMethod)
{
    const Bytes old = text("abcd");
    for (uint8_t method : {0, 1, 2}) {
        // Trace over "abcd" with diff ones: the first triple gives "bc", then "x", and leaves
        // position 2; the second gives 'c' + 1 = 'd' and "y", reaching 5 bytes; diff bytes 9 9,
        // extra "zw" and the triple {7,7,7} stay unread.
        const Bytes patch = delta(5, control({{2, 1, 0}, {1, 1, 0}, {7, 7, 7}}), {1, 1, 1, 9, 9},
                                  text("xyzw"), method);
        EXPECT_EQ(applyStepByStep(old, patch), applyDelta(old, patch)) << int(method);
        EXPECT_EQ(text("bcxdy"), applyDelta(old, patch).out) << int(method);
    }
}

struct LargeCase
{
    uint8_t method;
    int threads;
};

void PrintTo(const LargeCase &c, std::ostream *os)
{
    *os << "method " << int(c.method) << ", " << c.threads << " threads";
}

class LargeOutput : public ::testing::TestWithParam<LargeCase>
{
};

// An output large enough to be made in several shares comes out whole, and
// the same on one thread and on several.
TEST_P(LargeOutput, ComesOutWhole)
{
    const LargeCase &c = GetParam();
    const uint32_t size = 17u << 20;
    // Five spare old bytes past the copy; the pattern shifts every 4096 bytes so the old bytes
    // vary along the buffer.
    Bytes old(size + 5);
    for (size_t i = 0; i < old.size(); ++i)
        old[i] = uint8_t(i * 7 + i / 4096);
    Bytes diff(size, 0);
    // The diff is zero except every 100003rd byte.
    for (size_t i = 0; i < size; i += 100003)
        diff[i] = uint8_t(i);
    // One triple copies all 17 MiB and appends "!?".
    const Bytes patch =
        delta(size + 2, control({{int32_t(size), 2, 0}}), diff, text("!?"), c.method);
    Bytes expected(size + 2);
    for (uint32_t i = 0; i < size; ++i)
        expected[i] = uint8_t(diff[i] + old[i]);
    expected[size] = '!';
    expected[size + 1] = '?';
    const ByteSource oldSource(old.data(), uint32_t(old.size()));
    {
        ByteSource patchSource(patch.data(), uint32_t(patch.size()));
        ByteSink out;
        // The thread count goes in through ApplyOptions; one and four threads must give identical
        // output.
        ASSERT_TRUE(
            ApplyDeltaPatch(&oldSource, &patchSource, &out, false, ApplyOptions{c.threads}));
        EXPECT_TRUE(contents(out) == expected);
    }
    // The checksum is taken in the shares that make the bytes.
    ByteSource patchSource(patch.data(), uint32_t(patch.size()));
    ByteSink out;
    uint32_t checksum = 0;
    // The same old bytes as a single piece, this time with the checksum written to checksum.
    ASSERT_TRUE(ApplyDeltaPatchOverPieces(&oldSource, 1, &patchSource, &out, &checksum,
                                          ApplyOptions{c.threads}));
    EXPECT_TRUE(contents(out) == expected);
    // The checksum gathered during the apply must equal ComputeChecksum over the whole output.
    EXPECT_EQ(checksum, ComputeChecksum(expected.data(), uint32_t(expected.size())));
}

// Each method on one thread and on four.
INSTANTIATE_TEST_SUITE_P(Methods, LargeOutput,
                         ::testing::Values(LargeCase{0, 1}, LargeCase{1, 1}, LargeCase{2, 1},
                                           LargeCase{0, 4}, LargeCase{1, 4}, LargeCase{2, 4}));

} // namespace
