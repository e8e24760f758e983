#include "enginetest.h"
#include "patchengine/lzma2block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sys/resource.h>

using namespace patchengine;
using enginetest::Bytes;
using enginetest::LogCapture;
using enginetest::Messages;
using enginetest::varint;

namespace {

// Compressible but not trivial: words drawn from a small vocabulary.
Bytes mixedBytes(size_t size, uint32_t seed)
{
    static const char *words[] = {"alpha ", "beta ", "gamma\n", "delta ", "\x01\x02\x03", "zeta "};
    std::mt19937 random(seed);
    Bytes out;
    out.reserve(size + 8);
    while (out.size() < size) {
        if (random() % 8 == 0) {
            out.push_back(static_cast<uint8_t>(random()));
            continue;
        }
        const char *w = words[random() % 6];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    }
    out.resize(size);
    return out;
}

Bytes block(const Bytes &content)
{
    ByteSink sink;
    EXPECT_TRUE(WriteLzma2Block(content.data(), static_cast<uint32_t>(content.size()), &sink));
    return Bytes(sink.Data(), sink.Data() + sink.Length());
}

// A hand-made block: property byte, size, and one uncompressed LZMA2 chunk
// holding "abc" followed by the end marker.
Bytes handBlock(uint8_t property, uint32_t statedSize)
{
    Bytes out{property};
    const Bytes size = varint(statedSize);
    out.insert(out.end(), size.begin(), size.end());
    out.insert(out.end(), {0x01, 0x00, 0x02, 'a', 'b', 'c', 0x00});
    return out;
}

class Lzma2RoundTrip : public ::testing::TestWithParam<uint32_t>
{
};

TEST_P(Lzma2RoundTrip, WritesAndReadsBack)
{
    // Beyond 64 KiB mostly zeros, stamped with their offset every megabyte,
    // so that level-9 compression stays quick and misplaced bytes show.
    const uint32_t size = GetParam();
    Bytes content = mixedBytes(std::min(size, 64u * 1024), size);
    content.resize(size);
    for (uint32_t at = 1u << 20; at + 4 <= size; at += 1u << 20)
        std::memcpy(&content[at], &at, 4);
    const Bytes packed = block(content);
    const Bytes sizeVarint = varint(size);
    ASSERT_GT(packed.size(), 1 + sizeVarint.size());
    EXPECT_LE(packed[0], 40);
    EXPECT_EQ(Bytes(packed.begin() + 1, packed.begin() + 1 + long(sizeVarint.size())), sizeVarint);

    ByteSource source(packed.data(), static_cast<uint32_t>(packed.size()));
    ByteSink sink;
    ASSERT_TRUE(sink.PutBytes("#", 1));
    ASSERT_TRUE(ReadLzma2Block(&source, &sink));
    EXPECT_EQ(source.Remaining(), 0u);
    ASSERT_EQ(sink.Length(), content.size() + 1);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), sink.Data() + 1));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Lzma2RoundTrip,
                         ::testing::Values(0u, 1u, 64u * 1024, 20u * 1024 * 1024));

TEST(Lzma2Block, FromSourceReadsTheSourceToItsEnd)
{
    const Bytes content = mixedBytes(5000, 7);
    ByteSource source(content.data(), static_cast<uint32_t>(content.size()));
    ASSERT_TRUE(source.Advance(1000));
    ByteSink sink;
    ASSERT_TRUE(WriteLzma2BlockFromSource(&source, &sink));
    EXPECT_EQ(source.Remaining(), 0u);

    ByteSource packed(sink.Data(), sink.Length());
    ByteSink out;
    ASSERT_TRUE(ReadLzma2Block(&packed, &out));
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()),
              Bytes(content.begin() + 1000, content.end()));

    ByteSource empty;
    ByteSink emptyBlock;
    ASSERT_TRUE(WriteLzma2BlockFromSource(&empty, &emptyBlock));
    ASSERT_GE(emptyBlock.Length(), 2u);
    EXPECT_EQ(emptyBlock.Data()[1], 0x00);
}

// Zeros pack as tightly as LZMA2 can (about 7000 to 1 per chunk), so they show
// that the chunk walk's bound on what a packed byte unpacks to refuses no real stream.
TEST(Lzma2Block, TightestPackedChunksRead)
{
    const Bytes content(8u << 20, 0);
    const Bytes packed = block(content);
    ByteSource source(packed.data(), static_cast<uint32_t>(packed.size()));
    ByteSink sink;
    ASSERT_TRUE(ReadLzma2Block(&source, &sink));
    EXPECT_EQ(Bytes(sink.Data(), sink.Data() + sink.Length()), content);
}

TEST(Lzma2Block, TrailingBytesStayUnread)
{
    Bytes packed = block(mixedBytes(3000, 3));
    const size_t blockSize = packed.size();
    packed.insert(packed.end(), {0xDE, 0xAD});
    ByteSource source(packed.data(), static_cast<uint32_t>(packed.size()));
    ByteSink sink;
    ASSERT_TRUE(ReadLzma2Block(&source, &sink));
    EXPECT_EQ(source.Remaining(), 2u);
    EXPECT_EQ(source.Current(), packed.data() + blockSize);
}

// Runs in a child process with little address space; exits 0 on success.
void decodeHostileBlockInLittleMemory(const Bytes &packed)
{
#ifndef HV3_UNDER_ASAN
    // The sanitizer's shadow memory needs more address space than this, so
    // only the plain build caps it.
    const rlimit limit{256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &limit);
#endif
    ByteSource source(packed.data(), static_cast<uint32_t>(packed.size()));
    ByteSink sink;
    const bool ok = ReadLzma2Block(&source, &sink) && sink.Length() == 3 &&
                    std::equal(sink.Data(), sink.Data() + 3, "abc");
    std::exit(ok ? 0 : 2);
}

TEST(Lzma2Block, HostilePropertyWithTinySizeDecodesInLittleMemory)
{
    EXPECT_EXIT(decodeHostileBlockInLittleMemory(handBlock(40, 3)), ::testing::ExitedWithCode(0),
                "");
}

struct FailureCase
{
    const char *name;
    Bytes block;
    std::string message;
    uint32_t consumed; // where the source stays after the failure
    friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }
};

Bytes truncated(Bytes bytes, size_t cut)
{
    bytes.resize(bytes.size() - cut);
    return bytes;
}

Bytes withSize(const Bytes &valid, uint32_t size)
{
    // Valid block of a small content: replace its size varint.
    Bytes out{valid[0]};
    const Bytes v = varint(size);
    out.insert(out.end(), v.begin(), v.end());
    uint32_t old;
    const uint8_t *rest = ParseVarint(valid.data() + 1, valid.data() + valid.size(), &old);
    out.insert(out.end(), rest, valid.data() + valid.size());
    return out;
}

const Bytes kValid = block(mixedBytes(100000, 11));

// About 6 KiB of stored chunk that claims to unpack to 2 GiB.
Bytes claimsTwoGiB()
{
    const uint32_t stored = 6200;
    Bytes out = handBlock(0x18, 1u << 31);
    out.resize(out.size() - 7); // keep property and size only
    out.insert(out.end(), {0x01, uint8_t((stored - 1) >> 8), uint8_t(stored - 1)});
    out.insert(out.end(), stored, 'z');
    out.push_back(0x00);
    return out;
}

// About 6 KiB of compressed chunks whose headers add up to exactly the 2 GiB
// stated, each claiming 2 MiB from a single packed byte.
Bytes chunksClaimTwoGiB()
{
    Bytes out = handBlock(0x18, 1u << 31);
    out.resize(out.size() - 7); // keep property and size only
    out.insert(out.end(), {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x5D, 0x00});
    for (int chunk = 1; chunk < 1024; ++chunk)
        out.insert(out.end(), {0x9F, 0xFF, 0xFF, 0x00, 0x00, 0x00});
    out.push_back(0x00);
    return out;
}

std::vector<FailureCase> failureCases()
{
    const uint32_t afterSize = static_cast<uint32_t>(1 + varint(100000).size());
    return {
        {"empty", {}, "ERROR: Error read LZMA2 properties", 0},
        {"property only", {0x18}, "ERROR: Error read LZMA2 unpack size", 1},
        {"size cut off", {0x18, 0x80}, "ERROR: Error read LZMA2 unpack size", 1},
        {"decodes short of the size", withSize(kValid, 100001), "ERROR: Error uncompressing data 0",
         afterSize},
        {"decodes beyond the size", withSize(kValid, 99999), "ERROR: Error uncompressing data 10",
         afterSize},
        {"truncated stream", truncated(kValid, 1), "ERROR: Error uncompressing data 9", afterSize},
        {"half the stream", truncated(kValid, kValid.size() / 2),
         "ERROR: Error uncompressing data 9", afterSize},
        {"property beyond 40", handBlock(41, 3), "ERROR: Error uncompressing data 8", 2},
        {"size far beyond the input", handBlock(0, 0xFFFFFFF0), "ERROR: Error uncompressing data 0",
         6},
        {"six KiB claiming two GiB", claimsTwoGiB(), "ERROR: Error uncompressing data 0", 6},
        {"six KiB of chunks claiming two GiB", chunksClaimTwoGiB(),
         "ERROR: Error uncompressing data 9", 6},
    };
}

class Lzma2Failure : public ::testing::TestWithParam<FailureCase>
{
};

// Every case is refused before anything is reserved for the stated size.
TEST_P(Lzma2Failure, FailsWithMessageAndLeavesSinkAlone)
{
    const FailureCase &c = GetParam();
    LogCapture log;
    ByteSource source(c.block.data(), static_cast<uint32_t>(c.block.size()));
    ByteSink sink;
    ASSERT_TRUE(sink.PutBytes("xy", 2));
    EXPECT_FALSE(ReadLzma2Block(&source, &sink));
    EXPECT_EQ(log.messages, Messages{c.message});
    EXPECT_EQ(sink.Length(), 2u);
    EXPECT_EQ(sink.Data()[0], 'x');
    EXPECT_EQ(sink.Capacity(), 256u);
    EXPECT_EQ(source.Current() - source.Start(), long(c.consumed));
}

INSTANTIATE_TEST_SUITE_P(Cases, Lzma2Failure, ::testing::ValuesIn(failureCases()),
                         enginetest::caseName<::testing::TestParamInfo<FailureCase>>);

TEST(Lzma2Block, SizeOverflowingTheSinkFailsBeforeDecoding)
{
    LogCapture log;
    const Bytes packed = handBlock(0, 0xFFFFFFFF);
    ByteSource source(packed.data(), static_cast<uint32_t>(packed.size()));
    ByteSink sink;
    ASSERT_TRUE(sink.PutBytes("x", 1));
    EXPECT_FALSE(ReadLzma2Block(&source, &sink));
    EXPECT_EQ(log.messages, Messages{"ERROR: unable to allocate sink space"});
    EXPECT_EQ(sink.Capacity(), 256u);

    ByteSink failed;
    failed.EnsureCapacity(0xFFFFFFFF);
    ByteSource again(packed.data(), static_cast<uint32_t>(packed.size()));
    EXPECT_FALSE(ReadLzma2Block(&again, &failed));
}

} // namespace

namespace {

struct Outcome
{
    bool ok = false;
    Bytes bytes;
    uint32_t consumed = 0;
    std::string error;
};

bool operator==(const Outcome &a, const Outcome &b)
{
    return a.ok == b.ok && a.bytes == b.bytes && a.consumed == b.consumed && a.error == b.error;
}

void PrintTo(const Outcome &o, std::ostream *os)
{
    *os << (o.ok ? "ok" : "failed") << ", " << o.bytes.size() << " bytes, consumed " << o.consumed
        << ", \"" << o.error << "\"";
}

// The block decoded in one call; bytes only count on success.
Outcome decodeWhole(const Bytes &b)
{
    Outcome o;
    ByteSource source(b.data(), static_cast<uint32_t>(b.size()));
    Lzma2BlockHeader header;
    if (!ReadLzma2BlockHeader(&source, &header, &o.error))
        return o;
    Bytes target(header.size);
    o.ok = DecodeLzma2Stream(header, source, target.data(), &o.consumed, &o.error);
    if (o.ok)
        o.bytes = target;
    return o;
}

// The same block decoded in pieces whose sizes repeat the pattern; when
// stopAt is given, only that many bytes are asked for before Finish, and the
// bytes are left out of the outcome.
Outcome decodeInPieces(const Bytes &b, const std::vector<uint32_t> &pattern,
                       uint32_t stopAt = 0xFFFFFFFF)
{
    Outcome o;
    ByteSource source(b.data(), static_cast<uint32_t>(b.size()));
    Lzma2BlockHeader header;
    if (!ReadLzma2BlockHeader(&source, &header, &o.error))
        return o;
    const uint32_t wanted = std::min(header.size, stopAt);
    Bytes target(header.size);
    Lzma2PieceDecoder decoder(header, source);
    uint32_t done = 0;
    for (size_t i = 0; done < wanted; ++i) {
        const uint32_t n = std::min(pattern[i % pattern.size()], wanted - done);
        if (!decoder.Decode(target.data() + done, n))
            break;
        done += n;
    }
    o.ok = decoder.Finish(&o.consumed, &o.error);
    if (o.ok)
        o.bytes = target;
    if (stopAt != 0xFFFFFFFF)
        o.bytes.clear();
    return o;
}

const std::vector<std::vector<uint32_t>> kPatterns = {
    {1}, {7}, {4095}, {4096}, {65536}, {70001}, {3, 100000, 1, 65535, 65537}, {0xFFFFFFFF}};

struct PieceCase
{
    const char *name;
    Bytes block;
    friend void PrintTo(const PieceCase &c, std::ostream *os) { *os << c.name; }
};

std::vector<PieceCase> pieceCases()
{
    return {
        {"empty content", block({})},
        {"one byte", block({'x'})},
        {"mixed 3000", block(mixedBytes(3000, 5))},
        {"mixed 300000", block(mixedBytes(300000, 6))},
        {"random 200000",
         [] {
             std::mt19937 random(9);
             Bytes data(200000);
             for (uint8_t &b : data)
                 b = static_cast<uint8_t>(random());
             return block(data);
         }()},
        {"hand-made stored chunk", handBlock(0x18, 3)},
        {"decodes short of the size", withSize(kValid, 100001)},
        {"decodes beyond the size", withSize(kValid, 99999)},
        {"truncated stream", truncated(kValid, 1)},
        {"half the stream", truncated(kValid, kValid.size() / 2)},
        // All input read when the stated size is reached: a long match still
        // has bytes to give, or nothing more comes.
        {"stated short, end marker cut", truncated(withSize(block(Bytes(1000, 'A')), 965), 1)},
        {"stated short, cut in the data", truncated(withSize(block(Bytes(1000, 'A')), 1), 7)},
        {"trailing bytes",
         [] {
             Bytes b = block(mixedBytes(5000, 8));
             b.insert(b.end(), {1, 2, 3});
             return b;
         }()},
    };
}

class Lzma2Pieces : public ::testing::TestWithParam<PieceCase>
{
};

// However the block is cut into pieces, the outcome is the one-call
// decoder's: the same bytes, the same input consumed, the same message.
TEST_P(Lzma2Pieces, DecodeAsInOneCall)
{
    const Bytes &b = GetParam().block;
    const Outcome whole = decodeWhole(b);
    for (const std::vector<uint32_t> &pattern : kPatterns)
        EXPECT_EQ(whole, decodeInPieces(b, pattern)) << "first piece " << pattern[0];
}

// Asking for part of the block only: Finish decodes the rest and reaches
// the same verdict.
TEST_P(Lzma2Pieces, FinishDecodesWhatNoPieceAskedFor)
{
    const Bytes &b = GetParam().block;
    Outcome whole = decodeWhole(b);
    whole.bytes.clear();
    for (uint32_t stop : {0u, 1u, 4000u})
        EXPECT_EQ(whole, decodeInPieces(b, {1000}, stop)) << "stop " << stop;
}

INSTANTIATE_TEST_SUITE_P(Blocks, Lzma2Pieces, ::testing::ValuesIn(pieceCases()),
                         enginetest::caseName<::testing::TestParamInfo<PieceCase>>);

// Every byte of a small block spoiled in turn: the piece decoder agrees
// with the one-call decoder on each.
TEST(Lzma2Pieces, AgreeOnEverySpoiledByte)
{
    const Bytes good = block(mixedBytes(6000, 12));
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            Bytes bad = good;
            bad[i] ^= flip;
            Bytes capped = bad;
            // A spoiled size could ask for gigabytes; keep it small.
            Lzma2BlockHeader header;
            ByteSource source(bad.data(), static_cast<uint32_t>(bad.size()));
            std::string ignored;
            if (ReadLzma2BlockHeader(&source, &header, &ignored) && header.size > (1u << 20))
                continue;
            const Outcome whole = decodeWhole(bad);
            ASSERT_EQ(whole, decodeInPieces(bad, {1})) << "byte " << i << " flip " << int(flip);
            ASSERT_EQ(whole, decodeInPieces(bad, {5000})) << "byte " << i << " flip " << int(flip);
        }
    }
}

TEST(Lzma2Pieces, RefusesMoreThanTheBlockHolds)
{
    const Bytes b = block(mixedBytes(100, 1));
    ByteSource source(b.data(), static_cast<uint32_t>(b.size()));
    Lzma2BlockHeader header;
    std::string error;
    ASSERT_TRUE(ReadLzma2BlockHeader(&source, &header, &error));
    Bytes target(200);
    Lzma2PieceDecoder decoder(header, source);
    ASSERT_TRUE(decoder.Decode(target.data(), 60));
    EXPECT_FALSE(decoder.Decode(target.data() + 60, 41));
}

} // namespace
