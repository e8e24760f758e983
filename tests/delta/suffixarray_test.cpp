/*
 * Tests buildSuffixArray, buildSuffixArrayInt, buildBwt and buildBwtInt. Small and random texts
 * are compared with a naive comparison sort. Multi-megabyte repetitive texts, where comparing long
 * equal prefixes would make that sort slow, are checked instead with a linear-time order test. The
 * inputs vary alphabet size, length and periodicity. Other tests check that bad arguments return
 * -1 and leave the output untouched.
 */
#include "enginetest.h"
#include "patchengine/suffixarray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace patchengine;
using enginetest::Bytes;

namespace {

// The reference: every suffix start, sorted by plain comparison.
template <typename Text> std::vector<int32_t> naiveSuffixArray(const Text &text)
{
    // Sorts every start position by comparing whole suffixes, where a proper prefix sorts first;
    // for "banana" this gives 5, 3, 1, 0, 4, 2.
    std::vector<int32_t> sa(text.size());
    std::iota(sa.begin(), sa.end(), 0);
    const auto *begin = text.data(), *end = text.data() + text.size();
    std::sort(sa.begin(), sa.end(), [&](int32_t a, int32_t b) {
        return std::lexicographical_compare(begin + a, end, begin + b, end);
    });
    return sa;
}

std::vector<int32_t> suffixArray(const Bytes &text)
{
    // One extra slot holds the sentinel -7. If the builder writes n+1 entries, the sentinel
    // changes and the check fails. EXPECT is used because ASSERT cannot return from a function
    // that returns a value.
    std::vector<int32_t> sa(text.size() + 1, -7);
    EXPECT_EQ(0, buildSuffixArray(text.data(), sa.data(), static_cast<int32_t>(text.size())));
    EXPECT_EQ(-7, sa.back()) << "wrote past the end";
    sa.pop_back();
    return sa;
}

// Checks a suffix array in linear time: a permutation in which each suffix
// is smaller than the next, judged by the first byte and then by the ranks
// of the suffixes one byte further on.
::testing::AssertionResult isSuffixArray(const Bytes &text, const std::vector<int32_t> &sa)
{
    const size_t n = text.size();
    // -2 marks a position not yet seen, so a repeated entry is caught; slot n stands for the empty
    // suffix.
    std::vector<int64_t> rank(n + 1, -2);
    for (size_t i = 0; i < sa.size(); ++i) {
        if (sa[i] < 0 || size_t(sa[i]) >= n || rank[sa[i]] != -2)
            return ::testing::AssertionFailure() << "not a permutation at " << i;
        rank[sa[i]] = int64_t(i);
    }
    rank[n] = -1; // the empty suffix sorts first
    // Only neighbours are compared. When their first bytes are equal, the order of the suffixes
    // one byte further on decides, and those ranks are already known. For text "aa" with sa {1,
    // 0}: the bytes are equal and rank[2] = -1 < rank[1] = 0, so the pair is in order.
    for (size_t i = 0; i + 1 < n; ++i) {
        const int32_t a = sa[i], b = sa[i + 1];
        if (text[a] > text[b] || (text[a] == text[b] && rank[a + 1] > rank[b + 1]))
            return ::testing::AssertionFailure() << "out of order at " << i;
    }
    return ::testing::AssertionSuccess();
}

Bytes randomBytes(size_t n, unsigned alphabet, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes text(n);
    for (uint8_t &c : text)
        c = static_cast<uint8_t>(random() % alphabet);
    return text;
}

Bytes periodic(size_t n, const std::string &period)
{
    Bytes text(n);
    for (size_t i = 0; i < n; ++i)
        text[i] = static_cast<uint8_t>(period[i % period.size()]);
    return text;
}

TEST(SuffixArray, InvalidArgumentsWriteNothing)
{
    const uint8_t text[] = {1, 2, 3};
    int32_t sa[3] = {9, 9, 9};
    EXPECT_EQ(-1, buildSuffixArray(nullptr, sa, 3));
    EXPECT_EQ(-1, buildSuffixArray(text, nullptr, 3));
    // A negative length is refused like a null pointer.
    EXPECT_EQ(-1, buildSuffixArray(text, sa, -1));
    const int32_t intText[] = {1, 2, 0};
    // An alphabet size of 0 is refused.
    EXPECT_EQ(-1, buildSuffixArrayInt(intText, sa, 3, 0));
    uint8_t u[3];
    // A null work array is refused by the transform.
    EXPECT_EQ(-1, buildBwt(text, u, nullptr, 3));
    // None of the refused calls may have touched sa.
    EXPECT_EQ((std::vector<int32_t>{9, 9, 9}), std::vector<int32_t>(sa, sa + 3));
}

TEST(SuffixArray, EmptyAndSingleByte)
{
    const uint8_t text[] = {0x41};
    int32_t sa[1] = {9};
    // Length 0 succeeds and writes nothing.
    EXPECT_EQ(0, buildSuffixArray(text, sa, 0));
    EXPECT_EQ(9, sa[0]);
    EXPECT_EQ(0, buildSuffixArray(text, sa, 1));
    EXPECT_EQ(0, sa[0]);
}

TEST(SuffixArray, RepeatedByteSortsDescending)
{
    // In a run of one byte each suffix is a prefix of every longer one, so the order is 999, 998,
    // …, 0; iota over reverse iterators fills expected in that order.
    std::vector<int32_t> expected(1000);
    std::iota(expected.rbegin(), expected.rend(), 0);
    EXPECT_EQ(expected, suffixArray(Bytes(1000, 0x41)));
}

struct TextCase
{
    const char *name;
    Bytes text;
};

std::vector<TextCase> smallTexts()
{
    std::vector<TextCase> cases = {
        {"banana", {'b', 'a', 'n', 'a', 'n', 'a'}},
        {"extreme bytes", {0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00}},
        {"ab repeated", periodic(4001, "ab")},         // needs recursion
        {"abaab repeated", periodic(3000, "abaab")},   // deeper recursion
        {"distinct rises", periodic(600, "azbycxdw")}, // no repeated LMS substring
        {"binary 2k", randomBytes(2048, 2, 1)},
        {"dna 3k", randomBytes(3000, 4, 2)},
        {"bytes 100", randomBytes(100, 256, 3)}, // the first LMS variant
        {"bytes 5k", randomBytes(5000, 256, 4)}, // the second LMS variant
        {"sawtooth",
         [] {
             Bytes t;
             for (int run = 1; run < 60; ++run)
                 for (int i = 0; i < run; ++i)
                     t.push_back(uint8_t(i));
             return t;
         }()},
    };
    // Lengths 2 to 39, with alphabets of 1 + n % 3 symbols seeded by n; for example, n = 3 gives
    // an alphabet of 1 and a text of zeros.
    for (uint32_t n = 2; n < 40; ++n)
        cases.push_back({"tiny", randomBytes(n, 1 + n % 3, n)});
    return cases;
}

TEST(SuffixArray, MatchesNaiveSortOnSmallTexts)
{
    for (const TextCase &c : smallTexts())
        EXPECT_EQ(naiveSuffixArray(c.text), suffixArray(c.text)) << c.name;
}

TEST(SuffixArray, MatchesNaiveSortOnRandomBytes)
{
    // 256 KiB over all 256 byte values.
    const Bytes text = randomBytes(256 << 10, 256, 7);
    EXPECT_EQ(naiveSuffixArray(text), suffixArray(text));
}

TEST(SuffixArray, OrdersLargeRepetitiveTexts)
{
    const TextCase cases[] = {
        {"ab repeated", periodic(3 << 20, "ab")},
        {"one byte", Bytes(2 << 20, 0x00)},
        {"ternary", randomBytes(3 << 20, 3, 8)},
        {"period 1000",
         [] {
             // 2000 copies of a 1000-byte unit give 2,000,000 bytes; flipping one bit in the
             // middle leaves suffixes that differ only after long shared prefixes.
             const Bytes unit = randomBytes(1000, 256, 9);
             Bytes t;
             for (int i = 0; i < 2000; ++i)
                 t.insert(t.end(), unit.begin(), unit.end());
             t[t.size() / 2] ^= 1;
             return t;
         }()},
    };
    for (const TextCase &c : cases)
        EXPECT_TRUE(isSuffixArray(c.text, suffixArray(c.text))) << c.name;
}

TEST(SuffixArray, IntegerAlphabet)
{
    std::mt19937 random(11);
    for (int32_t k : {2, 300, 5000}) {
        std::vector<int32_t> text(3000);
        for (int32_t &c : text)
            c = static_cast<int32_t>(random() % k);
        std::vector<int32_t> sa(text.size());
        // Values lie in [0, k) and k is passed as the alphabet size.
        ASSERT_EQ(0, buildSuffixArrayInt(text.data(), sa.data(), int32_t(text.size()), k));
        EXPECT_EQ(naiveSuffixArray(text), sa) << "k " << k;
    }
}

// The transform: the last character, then the character before each sorted
// suffix, skipping the suffix that starts the text; result is its rank + 1.
template <typename Text> std::pair<int32_t, Text> naiveBwt(const Text &text)
{
    const std::vector<int32_t> sa = naiveSuffixArray(text);
    // For "banana": the last byte 'a', then the bytes before suffixes 5, 3 and 1 ("nnb"); suffix 0
    // is skipped at sorted index 3, so primary is 4; then the bytes before suffixes 4 and 2
    // ("aa"). The result is "annbaa".
    Text out{text.back()};
    int32_t primary = 0;
    for (size_t i = 0; i < sa.size(); ++i) {
        if (sa[i] == 0)
            primary = int32_t(i) + 1;
        else
            out.push_back(text[sa[i] - 1]);
    }
    return {primary, out};
}

TEST(SuffixArray, BurrowsWheelerTransforms)
{
    for (const TextCase &c : smallTexts()) {
        Bytes out(c.text.size());
        // One work array of n ints serves both the byte call and the wide call.
        std::vector<int32_t> work(c.text.size());
        const int32_t primary =
            buildBwt(c.text.data(), out.data(), work.data(), int32_t(c.text.size()));
        EXPECT_EQ(naiveBwt(c.text), std::make_pair(primary, out)) << c.name;

        // The same bytes widened to int32 with alphabet 256 must give the same transform and
        // primary index.
        std::vector<int32_t> wide(c.text.begin(), c.text.end()), wideOut(c.text.size());
        const int32_t widePrimary =
            buildBwtInt(wide.data(), wideOut.data(), work.data(), int32_t(wide.size()), 256);
        EXPECT_EQ(naiveBwt(wide), std::make_pair(widePrimary, wideOut)) << c.name;
    }
    const uint8_t one[] = {0x41};
    uint8_t u[1] = {0};
    int32_t a[1];
    // A single byte transforms to itself with primary 1.
    EXPECT_EQ(1, buildBwt(one, u, a, 1));
    EXPECT_EQ(0x41, u[0]);
}

} // namespace
