#include "deltatest.h"
#include "enginetest.h"
#include "patchengine/checksum.h"
#include "patchengine/deltapatch.h"
#include "patchengine/lzma2block.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

using namespace patchengine;
using namespace deltatest;
using enginetest::Bytes;
using enginetest::caseName;
using enginetest::LogCapture;
using Messages = std::vector<std::string>;

namespace {

struct Triple
{
    int32_t copy, extra, seek;
};

Bytes contents(const ByteSink &sink)
{
    return Bytes(sink.Data(), sink.Data() + sink.Length());
}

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
    sink.PutBytes(&method, 1);
    sink.PutVarint(newSize);
    Bytes out = contents(sink);
    Bytes body;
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
    return ComputeChecksum(text.data(), uint32_t(text.size()));
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

struct ApplyCase
{
    std::string name;
    Bytes old;
    Bytes patch;
    bool withHeader;
    bool ok;
    std::string output; // expected new bytes when ok
    Messages messages;
    friend void PrintTo(const ApplyCase &c, std::ostream *os) { *os << c.name; }
};

const std::string kError = "ERROR: ";

std::vector<ApplyCase> applyCases()
{
    const Bytes abcd = text("abcd");
    const Bytes abcdDelta = delta(4, control({{4, 0, 0}}), {1, 1, 1, 1}, {});
    const auto withMethodByte = [&](uint8_t method) {
        Bytes p = abcdDelta;
        p[0] = method;
        return p;
    };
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
             Bytes p = header(checksumOf("bcde"), abcdDelta);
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
        if (method == 2)
            cases.push_back({"areas longer than the block" + suffix,
                             abcd,
                             [&] {
                                 // A block whose plain layout claims more than it holds.
                                 Bytes layout = plainLayout(control({{4, 0, 0}}), {1, 1, 1, 1}, {});
                                 layout.pop_back();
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
    cases.push_back({"broken block in method 1",
                     abcd,
                     Bytes{1, 4, 0x18},
                     false,
                     false,
                     "",
                     {kError + "Error read LZMA2 unpack size"}});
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
    EXPECT_EQ(c.ok, ApplyDeltaPatch(&old, &patch, &out, c.withHeader));
    if (c.ok) {
        EXPECT_EQ(text(c.output), contents(out));
    }
    EXPECT_EQ(c.messages, log.messages);
    EXPECT_EQ(c.old.size(), old.Remaining()) << "the old source moved";
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyDeltaTest, ::testing::ValuesIn(applyCases()),
                         caseName<::testing::TestParamInfo<ApplyCase>>);

// Runs in a child process whose address space cannot hold the reservation;
// exits 0 when the apply is refused.
void applyIntoSinkThatCannotGrow(const Bytes &patch)
{
    ByteSink out;
    out.PutBytes("#", 1);
    unsigned long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = pages * uint64_t(::sysconf(_SC_PAGESIZE)) + (8u << 20);
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
    ByteSource old, patchSource(patch.data(), uint32_t(patch.size()));
    std::exit(ApplyDeltaPatch(&old, &patchSource, &out, true) ? 2 : 0);
}

// Behind earlier output, a reservation that fails must fail the apply, not
// end the loop early with a success or read from a released buffer.
TEST(ApplyDelta, FailedReservationBehindEarlierOutputFails)
{
#ifdef HV3_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the cap";
#endif
    const uint32_t size = 32u << 20;
    const Bytes extra(size, 'x');
    Bytes patch = header(ComputeChecksum(extra.data(), size),
                         delta(size, control({{0, int32_t(size), 0}}), {}, extra));
    EXPECT_EXIT(applyIntoSinkThatCannotGrow(patch), ::testing::ExitedWithCode(0), "");
}

TEST(ApplyDelta, AdvancesThePatchPastTheDeltaOnly)
{
    for (uint8_t method : {0, 1, 2}) {
        const Bytes old = text("abcd");
        Bytes patch = delta(4, control({{4, 0, 0}}), {1, 1, 1, 1}, {}, method);
        patch.insert(patch.end(), {'t', 'a', 'i', 'l'});
        ByteSource oldSource(old.data(), 4), patchSource(patch.data(), uint32_t(patch.size()));
        ByteSink out;
        ASSERT_TRUE(ApplyDeltaPatch(&oldSource, &patchSource, &out, false));
        EXPECT_EQ(4u, patchSource.Remaining()) << "method " << int(method);
    }
}

TEST(CreateDelta, IdenticalInputsGiveOneTriple)
{
    const Bytes same = randomData(5000, 1);
    ByteSource old(same.data(), 5000), now(same.data(), 5000);
    ByteSink out;
    ASSERT_TRUE(CreateDeltaPatch(&old, &now, &out, false, 0));
    const Bytes k = control({{5000, 0, -5000}});
    EXPECT_EQ(delta(5000, k, Bytes(5000, 0), {}), contents(out));
    EXPECT_EQ(0u, old.Remaining());
    EXPECT_EQ(0u, now.Remaining());
}

TEST(CreateDelta, FromEmptyOldEveryByteIsExtra)
{
    const Bytes now = randomData(3000, 2);
    ByteSource old(nullptr, 0), nowSource(now.data(), 3000);
    ByteSink out;
    ASSERT_TRUE(CreateDeltaPatch(&old, &nowSource, &out, false, 0));
    const Bytes k = control({{0, 3000, 0}});
    EXPECT_EQ(delta(3000, k, {}, now), contents(out));
}

TEST(CreateDelta, RefusesUnknownMethod)
{
    LogCapture log;
    const Bytes data = text("abc");
    ByteSource old(data.data(), 3), now(data.data(), 3);
    ByteSink out;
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
             b.insert(b.begin() + 1000, 40000, 'A');
             return b;
         }()},
        {"periodic", periodicData(200000, 7), editedCopy(periodicData(210000, 7), 5)},
    };
    const Bytes executable = readExecutable();
    if (!executable.empty())
        cases.push_back({"executable", executable, editedCopy(executable, 6)});
    return cases;
}

class DeltaRoundTrip : public ::testing::TestWithParam<std::tuple<RoundTripCase, int, bool>>
{
};

TEST_P(DeltaRoundTrip, ApplyGivesTheNewBytes)
{
    const auto &[c, method, withHeader] = GetParam();
    ByteSource old(c.old.data(), uint32_t(c.old.size()));
    ByteSource now(c.now.data(), uint32_t(c.now.size()));
    ByteSink patch;
    ASSERT_TRUE(CreateDeltaPatch(&old, &now, &patch, withHeader, method));
    EXPECT_EQ(0u, old.Remaining());
    EXPECT_EQ(0u, now.Remaining());

    ByteSource oldAgain(c.old.data(), uint32_t(c.old.size()));
    ByteSource patchSource(patch.Data(), patch.Length());
    ByteSink out;
    ASSERT_TRUE(ApplyDeltaPatch(&oldAgain, &patchSource, &out, withHeader));
    EXPECT_TRUE(contents(out) == c.now);
    EXPECT_EQ(0u, patchSource.Remaining());
}

INSTANTIATE_TEST_SUITE_P(Inputs, DeltaRoundTrip,
                         ::testing::Combine(::testing::ValuesIn(roundTripCases()),
                                            ::testing::Values(0, 1, 2), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<DeltaRoundTrip::ParamType> &info) {
                             std::string name = std::get<0>(info.param).name + "_method" +
                                                std::to_string(std::get<1>(info.param)) +
                                                (std::get<2>(info.param) ? "_header" : "");
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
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
            bad[i] ^= 0xFF;
            LogCapture log;
            ByteSource oldSource(old.data(), uint32_t(old.size()));
            ByteSource badSource(bad.data(), uint32_t(bad.size()));
            ByteSink out;
            if (ApplyDeltaPatch(&oldSource, &badSource, &out, true))
                ASSERT_TRUE(contents(out) == now) << "method " << method << " byte " << i;
            else
                ++refused;
        }
        EXPECT_GT(refused, good.size() * 9 / 10) << "method " << method;
    }
}

} // namespace
