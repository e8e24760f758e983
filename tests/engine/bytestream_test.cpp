/*
 * Tests the engine's byte streams: ByteSource reads varints and byte ranges, ByteSink grows a
 * buffer and writes them, and ByteSinkSet and ByteSourceSet write and parse a set of streams. A
 * set is stored as a version varint, a stream count, one varint length per stream, then the
 * streams' bytes back to back. Table-driven cases run the readers and writers against fixed byte
 * strings. A randomized test checks the bulk varint reader against single reads. Other tests check
 * how sinks grow, hand buffers to each other and stay failed after a growth that could not be met.
 */
#include "enginetest.h"
#include "patchengine/bytestream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace patchengine;

namespace {

using enginetest::Bytes;
using enginetest::caseName;

// Copies a sink's current contents so they can be compared with expected bytes.
Bytes contents(const ByteSink &sink)
{
    return Bytes(sink.Data(), sink.Data() + sink.Length());
}

// One varint encoding, read both as an unsigned value and in its signed form. In the signed form
// an even u gives u/2 and an odd u gives -(u+1)/2, so 3 reads as -2 and 127 as -64.
struct VarintCase
{
    Bytes bytes;
    // False when the bytes are not a complete varint; the other fields then go unchecked.
    bool ok;
    uint32_t value;
    int32_t signedValue;
    bool shortest; // the writer produces exactly these bytes
    // gtest prints the case through this, so a failing case shows its bytes in hex.
    friend void PrintTo(const VarintCase &c, std::ostream *os)
    {
        for (uint8_t b : c.bytes)
            *os << std::hex << int(b) << ' ';
    }
};

// Each byte carries seven value bits, low bits first, and a set high bit means another byte
// follows: 0xAC 0x02 is 0x2C + 2 * 128 = 300. The reader accepts longer forms than the writer
// produces, such as 0x80 0x00 for 0 and a fifth byte with bits above 32. It fails on a fifth byte
// that still has its high bit set, and on bytes that end mid-varint.
const VarintCase kVarintCases[] = {
    {{0x00}, true, 0, 0, true},
    {{0x7F}, true, 127, -64, true},
    {{0x80, 0x01}, true, 128, 64, true},
    {{0xAC, 0x02}, true, 300, 150, true},
    {{0xEA, 0x9A, 0xCA, 0x09}, true, 20090218, 10045109, true},
    {{0x01}, true, 1, -1, true},
    {{0x02}, true, 2, 1, true},
    {{0x03}, true, 3, -2, true},
    {{0xFE, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFE, 2147483647, true},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFF, INT32_MIN, true},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0xFFFFFFFF, INT32_MIN, false},
    {{0x80, 0x00}, true, 0, 0, false},
    {{0x80, 0x80, 0x80, 0x80, 0x80}, false, 0, 0, false},
    {{0x80, 0x80}, false, 0, 0, false},
    {{}, false, 0, 0, false},
};

class VarintTest : public ::testing::TestWithParam<VarintCase>
{
};

TEST_P(VarintTest, ReadsAndWrites)
{
    const VarintCase &c = GetParam();
    ByteSource source(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    // A value that no case decodes to, so a failed read that still wrote the output would show.
    uint32_t value = 12345;
    ASSERT_EQ(source.TakeVarint(&value), c.ok);
    if (!c.ok) {
        // A failed read must leave the source where it was, so a caller can report or retry from
        // the same place.
        EXPECT_EQ(source.Current(), c.bytes.data()) << "cursor moved on failure";
        EXPECT_EQ(value, 12345u);
        uint32_t viaParse;
        // The free parser signals the same failure by returning null rather than an end pointer.
        EXPECT_EQ(ParseVarint(c.bytes.data(), c.bytes.data() + c.bytes.size(), &viaParse), nullptr);
        return;
    }
    EXPECT_EQ(value, c.value);
    // The whole case is one varint, so a successful read must use up every byte.
    EXPECT_EQ(source.Remaining(), 0u);

    // A fresh source, since the first one has already been read to its end.
    ByteSource signedSource(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    int32_t signedValue;
    ASSERT_TRUE(signedSource.TakeSignedVarint(&signedValue));
    EXPECT_EQ(signedValue, c.signedValue);

    // Overlong forms decode but cannot be written back, so only shortest cases check the writers.
    if (c.shortest) {
        ByteSink sink, signedSink;
        ASSERT_TRUE(sink.PutVarint(c.value));
        EXPECT_EQ(contents(sink), c.bytes);
        ASSERT_TRUE(signedSink.PutSignedVarint(c.signedValue));
        EXPECT_EQ(contents(signedSink), c.bytes);
        uint8_t raw[8] = {};
        EXPECT_EQ(VarintLength(c.value), c.bytes.size());
        // WriteVarint returns the end of what it wrote; raw has room for the five-byte maximum.
        EXPECT_EQ(Bytes(raw, WriteVarint(raw, c.value)), c.bytes);
    }
}

// The bulk reader decodes as TakeVarint does, whether the varint ends the
// range (checked byte by byte) or bytes follow it (read without checks).
TEST_P(VarintTest, BulkReaderAgrees)
{
    // The second range pads the case with five zero bytes, enough for a five-byte varint to have
    // bytes after it. That sends the bulk reader down its path without per-byte checks. Padding
    // can also make a truncated case succeed, as 0x80 0x80 becomes an overlong 0; the comparison
    // is with TakeVarint on the same bytes, so that is still checked.
    for (const Bytes &bytes :
         {GetParam().bytes, enginetest::concat({GetParam().bytes, Bytes(5)})}) {
        const auto size = static_cast<uint32_t>(bytes.size());
        ByteSource one(bytes.data(), size), bulk(bytes.data(), size);
        uint32_t expected = 12345, value = 12345;
        const bool ok = one.TakeVarint(&expected);
        ASSERT_EQ(bulk.TakeVarints(&value, 1), ok);
        // On failure the bulk reader must leave its cursor at the start, like TakeVarint.
        EXPECT_EQ(bulk.Current(), ok ? one.Current() : bytes.data());
        if (ok) {
            EXPECT_EQ(value, expected);
        }
    }
}

// Runs both tests above once for each row of kVarintCases.
INSTANTIATE_TEST_SUITE_P(Examples, VarintTest, ::testing::ValuesIn(kVarintCases));

TEST(ByteSource, EmptySourceAndBoundaries)
{
    // A default source has no bytes. Reading or skipping zero bytes still succeeds, while any
    // varint read fails.
    ByteSource empty;
    uint32_t v;
    EXPECT_FALSE(empty.TakeVarint(&v));
    EXPECT_TRUE(empty.TakeBytes(nullptr, 0));
    EXPECT_TRUE(empty.Advance(0));

    const Bytes data = {1, 2, 3, 4};
    ByteSource s(data.data(), 4);
    uint8_t out[4] = {};
    EXPECT_FALSE(s.TakeBytes(out, 5));
    EXPECT_FALSE(s.Advance(5));
    ByteSource part;
    EXPECT_FALSE(s.SplitOff(5, &part));
    // Offset 5 starts past the four bytes, and offset 2 with length 3 ends at 5.
    EXPECT_FALSE(s.BorrowRange(5, 0, &part));
    EXPECT_FALSE(s.BorrowRange(2, 3, &part));
    // 1 + 0xFFFFFFFF wraps to 0 in 32 bits, so a plain sum of offset and length would pass the
    // bounds check.
    EXPECT_FALSE(s.BorrowRange(1, 0xFFFFFFFF, &part));
    // None of the refused calls moved the cursor.
    EXPECT_EQ(s.Remaining(), 4u);

    // Borrowing gives part a view of bytes 2..4 without moving s; SplitOff below does move s.
    ASSERT_TRUE(s.BorrowRange(1, 3, &part));
    EXPECT_EQ(s.Remaining(), 4u);
    EXPECT_EQ(*part.Current(), 2);
    ASSERT_TRUE(s.SplitOff(3, &part));
    EXPECT_EQ(part.Remaining(), 3u);
    EXPECT_EQ(s.Remaining(), 1u);
    ASSERT_TRUE(s.TakeBytes(out, 1));
    EXPECT_EQ(out[0], 4);
}

// Random bytes, many of them with the high bit set, read as runs of
// varints: the bulk reader gives what TakeVarint one at a time gives, and
// fails, leaving the cursor, exactly where one of those calls would fail.
TEST(ByteSource, TakeVarintsReadsAsOneAtATime)
{
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 39, so the empty range and varints cut off at the end both occur.
        Bytes bytes(random() % 40);
        for (uint8_t &byte : bytes)
            byte = static_cast<uint8_t>(random() % 3 ? random() | 0x80 : random() & 0x7F);
        const auto size = static_cast<uint32_t>(bytes.size());
        // Count 0 must succeed without reading anything.
        for (uint32_t count = 0; count <= 12; ++count) {
            ByteSource one(bytes.data(), size);
            std::vector<uint32_t> expected;
            bool ok = true;
            // Stops at the first failure; ok then holds whether the whole run of count varints
            // could be read.
            for (uint32_t i = 0; i < count && ok; ++i) {
                uint32_t value;
                ok = one.TakeVarint(&value);
                expected.push_back(value);
            }
            ByteSource bulk(bytes.data(), size);
            // One more slot than asked for, set to a marker, to catch a write past count values.
            std::vector<uint32_t> values(count + 1, 0xDEADBEEF);
            ASSERT_EQ(bulk.TakeVarints(values.data(), count), ok) << round << " " << count;
            EXPECT_EQ(values[count], 0xDEADBEEF) << "wrote past the values";
            if (!ok) {
                // A run that fails anywhere leaves the cursor at the start, even when earlier
                // varints in it were good.
                EXPECT_EQ(bulk.Current(), bytes.data());
                continue;
            }
            EXPECT_EQ(bulk.Current(), one.Current());
            EXPECT_EQ(std::vector<uint32_t>(values.begin(), values.begin() + count), expected);
        }
    }
}

TEST(ByteSink, GrowsFrom256ByDoubling)
{
    const Bytes block(300, 0xAB);
    ByteSink a;
    // Writing nothing allocates nothing.
    ASSERT_TRUE(a.PutBytes(nullptr, 0));
    EXPECT_EQ(a.Data(), nullptr);
    EXPECT_EQ(a.Capacity(), 0u);
    ASSERT_TRUE(a.PutBytes(block.data(), 1));
    // The first allocation is 256 bytes even for one byte.
    EXPECT_EQ(a.Capacity(), 256u);

    ByteSink b;
    ASSERT_TRUE(b.PutBytes(block.data(), 300));
    // 300 bytes do not fit in 256, so the capacity doubles once to 512.
    EXPECT_EQ(b.Capacity(), 512u);

    ByteSink c;
    ASSERT_TRUE(c.PutBytes(block.data(), 200));
    EXPECT_EQ(c.Capacity(), 256u);
    // 200 + 100 = 300 outgrows the 256 already held, again doubling to 512; the copied bytes
    // survive the move.
    ASSERT_TRUE(c.PutBytes(block.data(), 100));
    EXPECT_EQ(c.Capacity(), 512u);
    EXPECT_EQ(contents(c), Bytes(300, 0xAB));
}

TEST(ByteSink, EnsureCapacityIsExact)
{
    ByteSink sink;
    ASSERT_TRUE(sink.EnsureCapacity(10));
    // A request below 256 still gets the 256 minimum.
    EXPECT_EQ(sink.Capacity(), 256u);
    ASSERT_TRUE(sink.EnsureCapacity(1000));
    // An explicit request above 256 is met exactly, 1000 and not 1024 as doubling would give.
    EXPECT_EQ(sink.Capacity(), 1000u);
    ASSERT_TRUE(sink.EnsureCapacity(999));
    // A smaller request never shrinks the buffer.
    EXPECT_EQ(sink.Capacity(), 1000u);
}

TEST(ByteSink, FailedSinkStaysFailed)
{
    ByteSink sink;
    const uint8_t byte = 7;
    ASSERT_TRUE(sink.PutBytes(&byte, 1));
    // A request that cannot be met puts the sink in a lasting failed state: its contents are
    // dropped and Capacity reports the failed marker.
    EXPECT_FALSE(sink.EnsureCapacity(0xFFFFFFFF));
    EXPECT_TRUE(sink.IsFailed());
    EXPECT_EQ(sink.Capacity(), ByteSink::failed);
    EXPECT_EQ(sink.Length(), 0u);
    EXPECT_EQ(sink.Data(), nullptr);
    EXPECT_FALSE(sink.PutBytes(&byte, 1));
    EXPECT_FALSE(sink.PutVarint(1));
    EXPECT_FALSE(sink.EnsureCapacity(1));
    // Discard frees buffers but does not clear the failure, so later writes keep being refused.
    sink.Discard();
    EXPECT_TRUE(sink.IsFailed());
    EXPECT_FALSE(sink.PutBytes(&byte, 1));
}

TEST(ByteSink, AbsorbAndDiscard)
{
    ByteSink a, b;
    ASSERT_TRUE(a.PutVarint(300));
    ASSERT_TRUE(b.PutVarint(1));
    // Absorb appends b's bytes to a, here 300 as 0xAC 0x02 then 1, and leaves b with no buffer.
    ASSERT_TRUE(a.Absorb(&b));
    EXPECT_EQ(contents(a), (Bytes{0xAC, 0x02, 0x01}));
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Capacity(), 0u);
    a.Discard();
    EXPECT_EQ(a.Length(), 0u);
    EXPECT_EQ(a.Capacity(), 0u);
    // On a healthy sink Discard frees the buffer and leaves it usable, not failed.
    EXPECT_FALSE(a.IsFailed());
}

// An empty sink takes the other's buffer over unless it has room of its own.
TEST(ByteSink, AbsorbIntoAnEmptySink)
{
    ByteSink full;
    ASSERT_TRUE(full.PutBytes("0123456789", 10));
    const uint8_t *buffer = full.Data();
    ByteSink empty;
    ASSERT_TRUE(empty.PutBytes("x", 1));
    // After Discard the sink has no room of its own, so Absorb below can take full's buffer
    // without copying.
    empty.Discard();
    ASSERT_TRUE(empty.Absorb(&full));
    EXPECT_EQ(contents(empty), (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    // The very buffer of full, not a copy.
    EXPECT_EQ(empty.Data(), buffer);
    EXPECT_EQ(full.Data(), nullptr);
    EXPECT_EQ(full.Length(), 0u);
    EXPECT_EQ(full.Capacity(), 0u);
    ASSERT_TRUE(empty.PutBytes("a", 1));
    // Both sinks remain usable after the handover.
    ASSERT_TRUE(full.PutBytes("b", 1));
    EXPECT_EQ(empty.Length(), 11u);
    EXPECT_EQ(contents(full), Bytes{'b'});

    ByteSink reserved, other;
    ASSERT_TRUE(reserved.EnsureCapacity(1000));
    const uint8_t *room = reserved.Data();
    ASSERT_TRUE(other.PutBytes("yz", 2));
    ASSERT_TRUE(reserved.Absorb(&other));
    EXPECT_EQ(contents(reserved), (Bytes{'y', 'z'}));
    // A sink that already has room copies the other's bytes into it and keeps its buffer and
    // capacity.
    EXPECT_EQ(reserved.Data(), room);
    EXPECT_EQ(reserved.Capacity(), 1000u);
    EXPECT_EQ(other.Data(), nullptr);

    // A failed sink refuses, leaving the other whole.
    ByteSink failed;
    failed.EnsureCapacity(0xFFFFFFFF);
    ASSERT_TRUE(failed.IsFailed());
    // The failed sink refuses to absorb, and reserved keeps its bytes.
    EXPECT_FALSE(failed.Absorb(&reserved));
    EXPECT_EQ(contents(reserved), (Bytes{'y', 'z'}));
}

// An empty sink takes a larger buffer over as room, contents forgotten;
// otherwise both stay as they were.
TEST(ByteSink, TakeRoomOfALargerBuffer)
{
    ByteSink large;
    ASSERT_TRUE(large.EnsureCapacity(4096));
    ASSERT_TRUE(large.PutBytes("old", 3));
    const uint8_t *buffer = large.Data();
    ByteSink taker;
    // taker has room of 300 but no contents, which counts as empty here.
    ASSERT_TRUE(taker.EnsureCapacity(300));
    ASSERT_TRUE(taker.TakeRoomOf(&large));
    EXPECT_EQ(taker.Data(), buffer);
    // large held "old"; only its room is taken over, and length starts at 0.
    EXPECT_EQ(taker.Length(), 0u);
    EXPECT_EQ(taker.Capacity(), 4096u);
    EXPECT_EQ(large.Data(), nullptr);
    EXPECT_EQ(large.Length(), 0u);
    EXPECT_EQ(large.Capacity(), 0u);
    ASSERT_TRUE(taker.PutBytes("new", 3));
    EXPECT_EQ(contents(taker), (Bytes{'n', 'e', 'w'}));

    ByteSink failed;
    failed.EnsureCapacity(0xFFFFFFFF);
    ASSERT_TRUE(failed.IsFailed());
    struct Refusal
    {
        const char *name;
        ByteSink *sink;
        ByteSink *other;
    };
    ByteSink smaller, equal, roomy;
    ASSERT_TRUE(smaller.PutBytes("s", 1));
    ASSERT_TRUE(equal.EnsureCapacity(4096));
    ASSERT_TRUE(roomy.EnsureCapacity(8192));
    // taker holds "new" now: a sink with contents keeps its own buffer.
    const Refusal refusals[] = {
        {"SinkWithContents", &taker, &roomy}, {"OtherNotLarger", &roomy, &equal},
        {"OtherFailed", &roomy, &failed},     {"SinkFailed", &failed, &equal},
        {"Itself", &equal, &equal},
    };
    for (const Refusal &refusal : refusals) {
        const uint8_t *sinkData = refusal.sink->Data(), *otherData = refusal.other->Data();
        const uint32_t otherLength = refusal.other->Length();
        EXPECT_FALSE(refusal.sink->TakeRoomOf(refusal.other)) << refusal.name;
        EXPECT_EQ(refusal.sink->Data(), sinkData) << refusal.name;
        EXPECT_EQ(refusal.other->Data(), otherData) << refusal.name;
        EXPECT_EQ(refusal.other->Length(), otherLength) << refusal.name;
    }
    EXPECT_TRUE(failed.IsFailed());
}

// The producer's way in: room behind the contents, a write to the tail, then
// a commit; each step refuses what does not fit and changes nothing then.
TEST(ByteSink, RoomTailCommitAndSourceOver)
{
    ByteSink sink;
    ASSERT_TRUE(sink.PutBytes("ab", 2));
    // A request whose total cannot be met is refused without failing the sink, unlike
    // EnsureCapacity.
    EXPECT_FALSE(sink.EnsureRoom(0xFFFFFFFF));
    EXPECT_FALSE(sink.IsFailed());
    ASSERT_TRUE(sink.EnsureRoom(300));
    // Room is met exactly: the 2 bytes held plus 300 gives 302.
    EXPECT_EQ(sink.Capacity(), 302u);
    std::memcpy(sink.Tail(), "cd", 2);
    // Only 300 bytes of room lie behind the contents, so 301 cannot be committed.
    EXPECT_FALSE(sink.Commit(301));
    ASSERT_TRUE(sink.Commit(2));
    EXPECT_EQ(contents(sink), (Bytes{'a', 'b', 'c', 'd'}));

    // SourceOver reads the sink's own buffer rather than a copy.
    ByteSource source = SourceOver(sink);
    EXPECT_EQ(source.Start(), sink.Data());
    EXPECT_EQ(source.Remaining(), 4u);
}

// A new sink set: the version varint, a count of 10, then a zero length for each of the ten
// streams.
const Bytes kEmptySet = {0xEA, 0x9A, 0xCA, 0x09, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(StreamSet, NewSinkSetSerialisesToFifteenBytes)
{
    ByteSinkSet set;
    ByteSink out;
    ASSERT_TRUE(set.Serialize(&out));
    EXPECT_EQ(contents(out), kEmptySet);
}

TEST(StreamSet, RoundTripWithCount)
{
    ByteSinkSet set;
    // Three streams instead of the default ten; At refuses any index from the count on.
    set.SetCount(3);
    ASSERT_TRUE(set.At(0)->PutBytes("ab", 2));
    ASSERT_TRUE(set.At(2)->PutBytes("xyz", 3));
    EXPECT_EQ(set.At(3), nullptr);
    ByteSink out;
    ASSERT_TRUE(out.PutBytes("H", 1));
    ASSERT_TRUE(set.Serialize(&out));
    // After 'H' come the version, count 3, lengths 2, 0 and 3, then "ab" and "xyz" back to back.
    EXPECT_EQ(contents(out),
              (Bytes{'H', 0xEA, 0x9A, 0xCA, 0x09, 3, 2, 0, 3, 'a', 'b', 'x', 'y', 'z'}));
    // Serialize leaves the streams emptied.
    EXPECT_EQ(set.At(0)->Length(), 0u);

    ByteSource whole(out.Data(), out.Length());
    ASSERT_TRUE(whole.Advance(1));
    ByteSourceSet parsed;
    // ParseRest starts at whole's cursor, past the 'H', and leaves whole itself where it was.
    ASSERT_TRUE(parsed.ParseRest(whole));
    EXPECT_EQ(whole.Remaining(), out.Length() - 1);
    ASSERT_EQ(parsed.Count(), 3u);
    EXPECT_EQ(parsed.At(3), nullptr);
    EXPECT_EQ(parsed.At(0)->Remaining(), 2u);
    EXPECT_EQ(parsed.At(1)->Remaining(), 0u);
    EXPECT_EQ(parsed.At(2)->Remaining(), 3u);
    EXPECT_EQ(*parsed.At(2)->Current(), 'x');
    // AllConsumed holds only once every stream has been read to its end.
    EXPECT_FALSE(parsed.AllConsumed());
    ASSERT_TRUE(parsed.At(0)->Advance(2));
    ASSERT_TRUE(parsed.At(2)->Advance(3));
    EXPECT_TRUE(parsed.AllConsumed());
}

// One byte string for ByteSourceSet::Parse and whether it must be accepted.
struct ParseCase
{
    const char *name;
    Bytes bytes;
    bool ok;
    friend void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }
};

// The lengths must add up to exactly the bytes that follow, and extra bytes after the streams are
// refused. The count may not exceed 10, and the version must match exactly, though it may use an
// overlong varint form.
const ParseCase kParseCases[] = {
    {"empty set", kEmptySet, true},
    {"count 0", {0xEA, 0x9A, 0xCA, 0x09, 0x00}, true},
    {"count 0 and a byte more", {0xEA, 0x9A, 0xCA, 0x09, 0x00, 0x00}, false},
    {"long version form", {0xEA, 0x9A, 0xCA, 0x89, 0x00, 0x00}, true},
    {"version one below", {0xE9, 0x9A, 0xCA, 0x09, 0x00}, false},
    {"no version", {}, false},
    {"no count", {0xEA, 0x9A, 0xCA, 0x09}, false},
    {"count 11", {0xEA, 0x9A, 0xCA, 0x09, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    {"lengths missing", {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x00}, false},
    {"lengths exact", {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x02, 'a', 'b', 'c'}, true},
    {"lengths one short", {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x01, 'a', 'b', 'c'}, false},
    {"lengths one over", {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0x01, 0x03, 'a', 'b', 'c'}, false},
    // 0xFFFFFFFF + 3 wraps to 2, the number of bytes that follow.
    {"sum wraps 32 bits",
     {0xEA, 0x9A, 0xCA, 0x09, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x03, 'a', 'b'},
     false},
};

class StreamSetParseTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(StreamSetParseTest, Parse)
{
    const ParseCase &c = GetParam();
    ByteSourceSet set;
    EXPECT_EQ(set.Parse(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.ok);
}

// caseName turns each row's name into the test name, with characters other than letters and digits
// made underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StreamSetParseTest, ::testing::ValuesIn(kParseCases),
                         caseName<::testing::TestParamInfo<ParseCase>>);

TEST(StreamSet, NestedEmptySetIsOneZeroByte)
{
    ByteSinkSet outer, inner;
    ASSERT_TRUE(outer.EmbedSet(&inner));
    // An embedded empty set writes only a count of 0 into the outer set's stream 0.
    EXPECT_EQ(contents(*outer.At(0)), Bytes{0x00});

    ByteSink out;
    ASSERT_TRUE(outer.Serialize(&out));
    ByteSourceSet parsed, nested;
    ASSERT_TRUE(parsed.Parse(out.Data(), out.Length()));
    // ExtractSet reads the nested set's header from the outer stream 0 and its streams from the
    // outer streams.
    ASSERT_TRUE(parsed.ExtractSet(&nested));
    EXPECT_TRUE(parsed.AllConsumed());
    EXPECT_TRUE(nested.AllConsumed());
}

TEST(StreamSet, NestedSetsFollowOneAnother)
{
    ByteSinkSet outer, first, second;
    ASSERT_TRUE(first.At(1)->PutBytes("one", 3));
    ASSERT_TRUE(second.At(0)->PutBytes("t", 1));
    ASSERT_TRUE(second.At(1)->PutBytes("wo", 2));
    ASSERT_TRUE(outer.EmbedSet(&first));
    ASSERT_TRUE(outer.EmbedSet(&second));
    EXPECT_EQ(first.At(1)->Length(), 0u);
    // Outer stream 0 holds each nested header, then that set's own stream 0 bytes. First gives
    // count 2 with lengths 0 and 3. Second gives count 2, lengths 1 and 2, then 't'. The nested
    // streams 1, "one" and "wo", land one after another in outer stream 1.
    EXPECT_EQ(contents(*outer.At(0)), (Bytes{2, 0, 3, 2, 1, 2, 't'}));
    EXPECT_EQ(contents(*outer.At(1)), (Bytes{'o', 'n', 'e', 'w', 'o'}));

    ByteSink out;
    ASSERT_TRUE(outer.Serialize(&out));
    ByteSourceSet parsed, a, b;
    ASSERT_TRUE(parsed.Parse(out.Data(), out.Length()));
    ASSERT_TRUE(parsed.ExtractSet(&a));
    ASSERT_TRUE(parsed.ExtractSet(&b));
    EXPECT_TRUE(parsed.AllConsumed());
    EXPECT_EQ(a.At(0)->Remaining(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.At(1)->Current()), 3), "one");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.At(0)->Current()), 1), "t");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.At(1)->Current()), 2), "wo");
}

// stream0 is the nested header as written into outer stream 0; stream1 is the outer stream 1 the
// nested lengths are checked against.
struct ExtractCase
{
    const char *name;
    Bytes stream0;
    Bytes stream1;
    bool ok;
    friend void PrintTo(const ExtractCase &c, std::ostream *os) { *os << c.name; }
};

// A nested count of 3 exceeds the two outer streams. A nested length of 3 for stream 1 exceeds the
// 2 bytes outer stream 1 holds.
const ExtractCase kExtractCases[] = {
    {"count only", {0x00}, {}, true},
    {"no count", {}, {}, false},
    {"count 11", {0x0B}, {}, false},
    {"count beyond the outer set", {0x03, 0, 0, 0}, {}, false},
    {"length missing", {0x02, 0x00}, {}, false},
    {"length beyond its stream", {0x02, 0x00, 0x03}, {'a', 'b'}, false},
    {"length fits", {0x02, 0x00, 0x02}, {'a', 'b'}, true},
};

class ExtractSetTest : public ::testing::TestWithParam<ExtractCase>
{
};

TEST_P(ExtractSetTest, Extract)
{
    const ExtractCase &c = GetParam();
    ByteSinkSet outer;
    outer.SetCount(2);
    ASSERT_TRUE(outer.At(0)->PutBytes(c.stream0.data(), static_cast<uint32_t>(c.stream0.size())));
    ASSERT_TRUE(outer.At(1)->PutBytes(c.stream1.data(), static_cast<uint32_t>(c.stream1.size())));
    ByteSink out;
    ASSERT_TRUE(outer.Serialize(&out));
    ByteSourceSet parsed, nested;
    ASSERT_TRUE(parsed.Parse(out.Data(), out.Length()));
    EXPECT_EQ(parsed.ExtractSet(&nested), c.ok);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractSetTest, ::testing::ValuesIn(kExtractCases),
                         caseName<::testing::TestParamInfo<ExtractCase>>);

TEST(StreamSet, EmbedFailsWhenNestedSetIsWiderThanOuter)
{
    ByteSinkSet outer, inner;
    outer.SetCount(1);
    ASSERT_TRUE(inner.At(1)->PutBytes("x", 1));
    // inner has bytes in stream 1, which a one-stream outer set cannot hold.
    EXPECT_FALSE(outer.EmbedSet(&inner));
}

// A stream that lost its bytes to a failed growth must not be written as an
// empty one.
TEST(StreamSet, FailedStreamIsNeverWrittenAsEmpty)
{
    ByteSink lost, target;
    lost.EnsureCapacity(0xFFFFFFFF);
    ASSERT_TRUE(target.PutBytes("x", 1));
    // Absorbing a failed sink is refused, and target keeps its bytes.
    EXPECT_FALSE(target.Absorb(&lost));
    EXPECT_EQ(contents(target), Bytes{'x'});

    ByteSinkSet set;
    ASSERT_TRUE(set.At(0)->PutBytes("a", 1));
    set.At(3)->EnsureCapacity(0xFFFFFFFF);
    // With stream 3 failed, neither writer may emit the set, and target gets no partial header.
    EXPECT_FALSE(set.WriteHeader(&target));
    EXPECT_FALSE(set.Serialize(&target));
    EXPECT_EQ(contents(target), Bytes{'x'});

    ByteSinkSet outer;
    EXPECT_FALSE(outer.EmbedSet(&set));
    // The refused embed writes nothing into the outer stream 0.
    EXPECT_EQ(outer.At(0)->Length(), 0u);
}

TEST(StreamSet, SerializeIntoFailedSinkFails)
{
    ByteSinkSet set;
    ByteSink out;
    out.EnsureCapacity(0xFFFFFFFF);
    // The set is fine, but the destination has already failed, so nothing can be written.
    EXPECT_FALSE(set.Serialize(&out));
}

} // namespace
