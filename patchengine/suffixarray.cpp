/*
 * Builds suffix arrays and Burrows-Wheeler transforms of byte or integer texts by induced sorting.
 * sortCore places a count table C and a bucket table B, and for the second sorting variant a
 * counter table D, either on the heap or in the fs spare words after SA; TableFlags records which
 * tables to free or recount. It then finds the LMS positions and sorts and names their substrings
 * with lmsSort1/lmsPostProc1 or lmsSort2/lmsPostProc2. When any names repeat, it recurses on the
 * string of names, and finally it induces the full order with induceSA or computeBwt. In the
 * sorting passes, a bitwise-complemented SA entry is one that the current pass leaves for another.
 */
#include "patchengine/suffixarray.h"

#include <cstdlib>

namespace patchengine {
namespace {

// Alphabets up to this size keep their bucket tables on the heap; larger ones
// prefer the spare words behind SA.
constexpr int32_t kSmallAlphabet = 256;
// The second LMS sorting variant marks entries by adding n, so n + n must fit.
constexpr int32_t kMarkedSortLimit = 0x3FFFFFFF;

// FreeC, FreeB and FreeShared name the heap tables to release; FreeShared means C and B are one
// allocation. RecountC means C shares or may lose its storage, so counts are taken again before
// use. AllocatedD and SpareD choose the second sorting variant, with D on the heap or in spare
// words below B.
enum TableFlags : unsigned
{
    FreeC = 1,
    FreeB = 2,
    FreeShared = 4,
    RecountC = 8,
    AllocatedD = 16,
    SpareD = 32,
};

// Returns nullptr when malloc fails, which every caller turns into the result -2.
int32_t *allocWords(int32_t count)
{
    return static_cast<int32_t *>(std::malloc(static_cast<size_t>(count) * sizeof(int32_t)));
}

template <typename Ch> inline int32_t chr(const Ch *T, int32_t i)
{
    return static_cast<int32_t>(T[i]);
}

// C needs k words, and every character must lie in 0..k-1 because it indexes C directly. For T =
// "abca", C['a'] = 2, C['b'] = 1 and C['c'] = 1.
template <typename Ch> void getCounts(const Ch *T, int32_t *C, int32_t n, int32_t k)
{
    for (int32_t i = 0; i < k; ++i)
        C[i] = 0;
    for (int32_t i = 0; i < n; ++i)
        ++C[chr(T, i)];
}

// Moves the write cursor b from character *c1's bucket to c0's, saving
// where *c1's bucket got to.
inline int32_t *switchBucket(int32_t *SA, int32_t *B, int32_t *b, int32_t *c1, int32_t c0)
{
    if (c0 == *c1)
        return b;
    B[*c1] = static_cast<int32_t>(b - SA);
    *c1 = c0;
    return SA + B[c0];
}

// Calls visit(i, c) for each LMS position i + 1 from right to left, where
// i is its L-type left neighbour and c its character.
template <typename Ch, typename Visit> void forEachLms(const Ch *T, int32_t n, Visit visit)
{
    int32_t i = n - 1;
    int32_t c0 = chr(T, n - 1), c1;
    // The last character counts as L-type, so this skips the non-increasing run that ends the
    // text; that run holds no LMS position.
    do {
        c1 = c0;
    } while ((0 <= --i) && ((c0 = chr(T, i)) >= c1));
    while (0 <= i) {
        // Skips an S-type run leftwards: a character no larger than its right neighbour takes the
        // S type here.
        do {
            c1 = c0;
        } while ((0 <= --i) && ((c0 = chr(T, i)) <= c1));
        // Stopping inside the text means T[i] > T[i+1]. For "banana" (n = 6) the calls are
        // visit(2, 'a') and then visit(0, 'a'), so the LMS positions are 3 and 1.
        if (0 <= i) {
            visit(i, c1);
            do {
                c1 = c0;
            } while ((0 <= --i) && ((c0 = chr(T, i)) >= c1));
        }
    }
}

// With ends set, B[c] is one past the last slot of bucket c; otherwise it is the first slot. For C
// = {2, 1, 3} the ends are {2, 3, 6} and the starts {0, 2, 3}.
void getBuckets(const int32_t *C, int32_t *B, int32_t k, bool ends)
{
    int32_t sum = 0;
    for (int32_t i = 0; i < k; ++i) {
        sum += C[i];
        B[i] = ends ? sum : sum - C[i];
    }
}

// First variant: sorts the LMS substrings; a complemented entry marks a
// suffix whose predecessor belongs to the other pass.
template <typename Ch>
void lmsSort1(const Ch *T, int32_t *SA, int32_t *C, int32_t *B, int32_t n, int32_t k)
{
    int32_t *b;
    int32_t i, j, c0, c1;

    // C == B means the two tables share storage, so getBuckets would read bucket offsets as
    // counts; the counts are taken again.
    if (C == B)
        getCounts(T, C, n, k);
    getBuckets(C, B, k, false);
    j = n - 1;
    // The text's last suffix is L-type and goes first into its bucket. As with every entry in this
    // pass, the stored value is the position left of the suffix it stands for, here n - 2.
    b = SA + B[c1 = chr(T, j)];
    --j;
    *b++ = (chr(T, j) < c1) ? ~j : j;
    for (i = 0; i < n; ++i) {
        // A negative entry belongs to the right-to-left pass and is restored for it.
        if (0 < (j = SA[i])) {
            c0 = chr(T, j);
            b = switchBucket(SA, B, b, &c1, c0);
            --j;
            *b++ = (chr(T, j) < c1) ? ~j : j;
            SA[i] = 0;
        } else if (j < 0) {
            SA[i] = ~j;
        }
    }

    if (C == B)
        getCounts(T, C, n, k);
    getBuckets(C, B, k, true);
    for (i = n - 1, b = SA + B[c1 = 0]; 0 <= i; --i) {
        if (0 < (j = SA[i])) {
            c0 = chr(T, j);
            b = switchBucket(SA, B, b, &c1, c0);
            --j;
            *--b = (chr(T, j) > c1) ? ~(j + 1) : j;
            SA[i] = 0;
        }
    }
}

// Names the sorted LMS substrings by comparing neighbours character by
// character; returns the number of distinct names.
template <typename Ch> int32_t lmsPostProc1(const Ch *T, int32_t *SA, int32_t n, int32_t m)
{
    int32_t i, j, p, q, plen, qlen, name;

    // Compact the sorted substrings into SA[0..m).
    for (i = 0; (p = SA[i]) < 0; ++i)
        SA[i] = ~p;
    // From the first non-negative slot on, each later complemented entry is moved down and its old
    // slot zeroed, until m entries are gathered.
    if (i < m) {
        for (j = i, ++i;; ++i) {
            if ((p = SA[i]) < 0) {
                SA[j++] = ~p;
                SA[i] = 0;
                if (j == m)
                    break;
            }
        }
    }

    // Store each substring's length at SA[m + pos / 2].
    j = n - 1;
    // Consecutive LMS positions differ by at least 2, so pos / 2 gives each its own slot, and m <=
    // n / 2 keeps m + pos / 2 below n. Each substring runs up to and includes the next LMS
    // position: for "banana", positions 3 and 1 both get length 3 ("ana").
    forEachLms(T, n, [&](int32_t l, int32_t) {
        SA[m + ((l + 1) >> 1)] = j - l;
        j = l + 1;
    });

    for (i = 0, name = 0, q = n, qlen = 0; i < m; ++i) {
        p = SA[i];
        plen = SA[m + (p >> 1)];
        bool differs = true;
        // The previous substring q is compared only when plen characters from q lie inside T (q +
        // plen < n). Otherwise p takes a new name, as does the first substring, where q = n.
        if ((plen == qlen) && ((q + plen) < n)) {
            for (j = 0; (j < plen) && (chr(T, p + j) == chr(T, q + j)); ++j) {
            }
            if (j == plen)
                differs = false;
        }
        if (differs) {
            ++name;
            q = p;
            qlen = plen;
        }
        // The name replaces the length in the same slot, where stage 2 of sortCore collects it.
        SA[m + (p >> 1)] = name;
    }
    return name;
}

// Second variant: the counters D record, per (character, type), the last
// group seen, so that each entry that starts a new name is marked by + n
// during the sort itself and naming needs no substring comparison.
template <typename Ch>
void lmsSort2(const Ch *T, int32_t *SA, int32_t *C, int32_t *B, int32_t *D, int32_t n, int32_t k)
{
    int32_t *b;
    int32_t i, j, t, d, c0, c1;

    getBuckets(C, B, k, false);
    j = n - 1;
    b = SA + B[c1 = chr(T, j)];
    --j;
    t = (chr(T, j) < c1);
    // The first entry always opens a group, so it carries the + n mark.
    j += n;
    *b++ = (t & 1) ? ~j : j;
    for (i = 0, d = 0; i < n; ++i) {
        if (0 < (j = SA[i])) {
            // An entry at or above n opens a new group of equal substrings; d counts the groups
            // met so far.
            if (n <= j) {
                d += 1;
                j -= n;
            }
            c0 = chr(T, j);
            b = switchBucket(SA, B, b, &c1, c0);
            --j;
            t = c0;
            // t indexes D by character and type. An entry is marked whenever the last entry placed
            // for the same t came from another group.
            t = (t << 1) | (chr(T, j) < c1);
            if (D[t] != d) {
                j += n;
                D[t] = d;
            }
            *b++ = (t & 1) ? ~j : j;
            SA[i] = 0;
        } else if (j < 0) {
            SA[i] = ~j;
        }
    }
    // Moves each group's mark from its leftmost entry to its rightmost, so the right-to-left pass
    // below meets it first. A positive entry already at or above n is a one-entry group and stays
    // as it is.
    for (i = n - 1; 0 <= i; --i) {
        if (0 < SA[i]) {
            if (SA[i] < n) {
                SA[i] += n;
                for (j = i - 1; SA[j] < n; --j) {
                }
                SA[j] -= n;
                i = j;
            }
        }
    }

    getBuckets(C, B, k, true);
    // d is advanced once more so that it differs from every value in D, which marks the first
    // entry of each bucket in this pass.
    for (i = n - 1, d += 1, b = SA + B[c1 = 0]; 0 <= i; --i) {
        if (0 < (j = SA[i])) {
            if (n <= j) {
                d += 1;
                j -= n;
            }
            c0 = chr(T, j);
            b = switchBucket(SA, B, b, &c1, c0);
            --j;
            t = c0;
            t = (t << 1) | (chr(T, j) > c1);
            if (D[t] != d) {
                j += n;
                D[t] = d;
            }
            *--b = (t & 1) ? ~(j + 1) : j;
            SA[i] = 0;
        }
    }
}

int32_t lmsPostProc2(int32_t *SA, int32_t n, int32_t m)
{
    int32_t i, j, d, name;

    // name counts the marked entries while they are gathered into SA[0..m), as in lmsPostProc1.
    for (i = 0, name = 0; (j = SA[i]) < 0; ++i) {
        j = ~j;
        if (n <= j)
            name += 1;
        SA[i] = j;
    }
    if (i < m) {
        for (d = i, ++i;; ++i) {
            if ((j = SA[i]) < 0) {
                j = ~j;
                if (n <= j)
                    name += 1;
                SA[d++] = j;
                SA[i] = 0;
                if (d == m)
                    break;
            }
        }
    }
    if (name < m) {
        // Walking right to left, each marked entry lowers d, so every entry up to the next mark
        // shares its name. With m = 3 and marks on entries 2 and 0 (name = 2), entries 2 and 1 get
        // 2 and entry 0 gets 1.
        for (i = m - 1, d = name + 1; 0 <= i; --i) {
            if (n <= (j = SA[i])) {
                j -= n;
                --d;
            }
            SA[m + (j >> 1)] = d;
        }
    } else {
        // Every substring is distinct, so SA[0..m) already holds the final order and only the
        // marks are removed.
        for (i = 0; i < m; ++i) {
            if (n <= (j = SA[i]))
                SA[i] = j - n;
        }
    }
    return name;
}

// Induces the L-type suffixes left to right, then the S-type suffixes right
// to left, from the sorted LMS suffixes at their bucket ends.
template <typename Ch>
void induceSA(const Ch *T, int32_t *SA, int32_t *C, int32_t *B, int32_t n, int32_t k)
{
    int32_t *b;
    int32_t i, j, c0, c1;

    if (C == B)
        getCounts(T, C, n, k);
    getBuckets(C, B, k, false);
    j = n - 1;
    b = SA + B[c1 = chr(T, j)];
    *b++ = ((0 < j) && (chr(T, j - 1) < c1)) ? ~j : j;
    for (i = 0; i < n; ++i) {
        j = SA[i];
        // Flipping every entry finishes and hands it on at once. An entry induced from here turns
        // negative and the second pass restores it, while a complemented one turns positive for
        // the second pass to use.
        SA[i] = ~j;
        if (0 < j) {
            --j;
            c0 = chr(T, j);
            b = switchBucket(SA, B, b, &c1, c0);
            *b++ = ((0 < j) && (chr(T, j - 1) < c1)) ? ~j : j;
        }
    }

    if (C == B)
        getCounts(T, C, n, k);
    getBuckets(C, B, k, true);
    for (i = n - 1, b = SA + B[c1 = 0]; 0 <= i; --i) {
        if (0 < (j = SA[i])) {
            --j;
            c0 = chr(T, j);
            b = switchBucket(SA, B, b, &c1, c0);
            *--b = ((j == 0) || (chr(T, j - 1) > c1)) ? ~j : j;
        } else {
            SA[i] = ~j;
        }
    }
}

// The same passes as induceSA, leaving the transform's characters in SA;
// returns the primary index.
template <typename Ch>
int32_t computeBwt(const Ch *T, int32_t *SA, int32_t *C, int32_t *B, int32_t n, int32_t k)
{
    int32_t *b;
    int32_t i, j, c0, c1, primary = -1;

    if (C == B)
        getCounts(T, C, n, k);
    getBuckets(C, B, k, false);
    j = n - 1;
    b = SA + B[c1 = chr(T, j)];
    *b++ = ((0 < j) && (chr(T, j - 1) < c1)) ? ~j : j;
    for (i = 0; i < n; ++i) {
        if (0 < (j = SA[i])) {
            --j;
            // Once a suffix has induced its left neighbour, its slot takes that neighbour's
            // character, which is its transform character, complemented until the second pass.
            SA[i] = ~(c0 = chr(T, j));
            b = switchBucket(SA, B, b, &c1, c0);
            *b++ = ((0 < j) && (chr(T, j - 1) < c1)) ? ~j : j;
        } else if (j != 0) {
            SA[i] = ~j;
        }
    }

    if (C == B)
        getCounts(T, C, n, k);
    getBuckets(C, B, k, true);
    for (i = n - 1, b = SA + B[c1 = 0]; 0 <= i; --i) {
        if (0 < (j = SA[i])) {
            --j;
            SA[i] = (c0 = chr(T, j));
            b = switchBucket(SA, B, b, &c1, c0);
            *--b = ((0 < j) && (chr(T, j - 1) > c1)) ? ~chr(T, j - 1) : j;
        } else if (j != 0) {
            SA[i] = ~j;
        } else {
            // The slot still holding zero is suffix 0's, which has no preceding character; its
            // index is the primary index.
            primary = i;
        }
    }
    return primary;
}

// Returns 0, or with transform set the primary index from computeBwt. It returns -2 when an
// allocation fails, after freeing the heap tables it holds.
template <typename Ch>
int32_t sortCore(const Ch *T, int32_t *SA, int32_t fs, int32_t n, int32_t k, bool transform)
{
    int32_t *C, *B, *D, *RA, *b;
    int32_t i, j, m, p, q, t, name, primary = 0, newfs, c0, c1;
    unsigned flags;

    // Stage 0: place the bucket tables.
    if (k <= kSmallAlphabet) {
        // For small alphabets, C goes on the heap, and B takes the last k spare words when fs has
        // room; otherwise B goes on the heap too.
        if ((C = allocWords(k)) == nullptr)
            return -2;
        if (k <= fs) {
            B = SA + (n + fs - k);
            flags = FreeC;
        } else {
            if ((B = allocWords(k)) == nullptr) {
                std::free(C);
                return -2;
            }
            flags = FreeC | FreeB;
        }
    } else if (k <= fs) {
        // Larger alphabets that fit the spare words put C in the last k of them and B just below
        // when a second k fit. Failing that, B goes on the heap up to four times the small limit,
        // or else shares C's storage.
        C = SA + (n + fs - k);
        if (k <= (fs - k)) {
            B = C - k;
            flags = 0;
        } else if (k <= (kSmallAlphabet * 4)) {
            if ((B = allocWords(k)) == nullptr)
                return -2;
            flags = FreeB;
        } else {
            B = C;
            flags = RecountC;
        }
    } else {
        // When neither table fits the spare words, one heap table serves as both C and B, so
        // counts are taken again wherever they are needed.
        if ((C = B = allocWords(k)) == nullptr)
            return -2;
        flags = FreeShared | RecountC;
    }
    // The second variant needs the + n marks to fit in int32_t and at least two characters per
    // alphabet symbol. D goes to the 2k spare words below B when there is room beyond the tables
    // placed there; otherwise it goes on the heap, which is chosen only when C is on the heap.
    if ((n <= kMarkedSortLimit) && (2 <= (n / k))) {
        if (flags & FreeC)
            flags |= ((k * 2) <= (fs - k)) ? SpareD : AllocatedD;
        else if ((flags == 0) && ((k * 2) <= (fs - k * 2)))
            flags |= SpareD;
    }

    // Stage 1: drop the LMS positions at their bucket ends and sort the
    // LMS substrings.
    getCounts(T, C, n, k);
    getBuckets(C, B, k, true);
    for (i = 0; i < n; ++i)
        SA[i] = 0;
    // Each slot receives the position one left of the next LMS position
    // found, so the last one found is finished below.
    b = &t;
    j = n;
    m = 0;
    forEachLms(T, n, [&](int32_t l, int32_t c) {
        *b = j;
        // b moves to the next free slot at the top of bucket c, and the first value written, n,
        // lands in t and is discarded. For "banana", the slot of LMS position 3 receives 2.
        b = SA + --B[c];
        j = l;
        ++m;
    });

    if (1 < m) {
        if (flags & (AllocatedD | SpareD)) {
            if (flags & AllocatedD) {
                if ((D = allocWords(k * 2)) == nullptr) {
                    if (flags & (FreeC | FreeShared))
                        std::free(C);
                    if (flags & FreeB)
                        std::free(B);
                    return -2;
                }
            } else {
                D = B - k * 2;
            }
            // Gives back the slot reserved for the last LMS position found, which was never
            // written.
            ++B[chr(T, j + 1)];
            for (i = 0, j = 0; i < k; ++i) {
                j += C[i];
                // Marks the lowest LMS entry of each nonempty bucket with + n, so substrings with
                // different first characters never share a name.
                if (B[i] != j)
                    SA[B[i]] += n;
                D[i] = D[i + k] = 0;
            }
            lmsSort2(T, SA, C, B, D, n, k);
            name = lmsPostProc2(SA, n, m);
            if (flags & AllocatedD)
                std::free(D);
        } else {
            lmsSort1(T, SA, C, B, n, k);
            name = lmsPostProc1(T, SA, n, m);
        }
    } else if (m == 1) {
        *b = j + 1;
        name = 1;
    } else {
        // Without LMS positions there is nothing to name, and stage 3 induces from the last suffix
        // alone.
        name = 0;
    }

    // Stage 2: recurse on the reduced string when names repeat.
    if (name < m) {
        // Heap tables are released before the recursion, which places its own, and are allocated
        // again afterwards.
        if (flags & FreeShared)
            std::free(C);
        if (flags & FreeB)
            std::free(B);
        // Apart from SA[0..m) and the last m words, which hold the reduced string, SA and its
        // spare words serve the recursion as spare space.
        newfs = (n + fs) - (m * 2);
        // When C lives in spare words, k more words are held back so the counts survive the
        // recursion; without that room, C is counted again before stage 3.
        if ((flags & (FreeC | FreeShared | RecountC)) == 0) {
            if ((k + name) <= newfs)
                newfs -= k;
            else
                flags |= RecountC;
        }
        RA = SA + m + newfs;
        // Collects the names in text order from the slots SA[m + pos / 2], lowering each by one so
        // the reduced alphabet is 0..name-1.
        for (i = m + (n >> 1) - 1, j = m - 1; m <= i; --i) {
            if (SA[i] != 0)
                RA[j--] = SA[i] - 1;
        }
        // A failure frees only C here, because B was released before the call.
        if (sortCore<int32_t>(RA, SA, newfs, m, name, false) != 0) {
            if (flags & FreeC)
                std::free(C);
            return -2;
        }

        // RA is reused to list the LMS positions in text order, so each rank in SA[0..m) maps back
        // to its position.
        j = m - 1;
        forEachLms(T, n, [&](int32_t l, int32_t) { RA[j--] = l + 1; });
        for (i = 0; i < m; ++i)
            SA[i] = RA[SA[i]];
        if (flags & FreeShared) {
            if ((C = B = allocWords(k)) == nullptr)
                return -2;
        }
        if (flags & FreeB) {
            if ((B = allocWords(k)) == nullptr) {
                if (flags & FreeC)
                    std::free(C);
                return -2;
            }
        }
    }

    // Stage 3: put the sorted LMS suffixes at their bucket ends and induce
    // the rest.
    if (flags & RecountC)
        getCounts(T, C, n, k);
    // Moves the sorted LMS suffixes, from last to first, to the ends of their character buckets,
    // zeroing every slot between them.
    if (1 < m) {
        getBuckets(C, B, k, true);
        i = m - 1;
        j = n;
        p = SA[m - 1];
        c1 = chr(T, p);
        do {
            q = B[c0 = c1];
            while (q < j)
                SA[--j] = 0;
            do {
                SA[--j] = p;
                if (--i < 0)
                    break;
                p = SA[i];
            } while ((c1 = chr(T, p)) == c0);
        } while (0 <= i);
        while (0 < j)
            SA[--j] = 0;
    }
    if (transform)
        primary = computeBwt(T, SA, C, B, n, k);
    else
        induceSA(T, SA, C, B, n, k);
    if (flags & (FreeC | FreeShared))
        std::free(C);
    if (flags & FreeB)
        std::free(B);
    return primary;
}

template <typename Ch> int32_t bwt(const Ch *T, Ch *U, int32_t *A, int32_t n, int32_t k, int width)
{
    // A text of at most one character is its own transform, and n is returned.
    if (n <= 1) {
        if (n == 1)
            U[0] = T[0];
        return n;
    }
    int32_t primary = suffixSortCore(T, A, 0, n, k, width, true);
    if (primary < 0)
        return primary;
    // U[0] takes the character before the empty suffix, which sorts first. Suffix 0's slot has no
    // character and is skipped, so entries before it shift up by one and later ones keep their
    // index: for n = 3 and primary = 1, U is T[2], A[0], A[2].
    U[0] = T[n - 1];
    int32_t i;
    for (i = 0; i < primary; ++i)
        U[i + 1] = static_cast<Ch>(A[i]);
    for (i += 1; i < n; ++i)
        U[i] = static_cast<Ch>(A[i]);
    return primary + 1;
}

} // namespace

int32_t suffixSortCore(const void *T, int32_t *SA, int32_t fs, int32_t n, int32_t k, int charWidth,
                       bool transform)
{
    // Any width other than 1 is read as 32-bit characters.
    if (charWidth == 1)
        return sortCore(static_cast<const uint8_t *>(T), SA, fs, n, k, transform);
    return sortCore(static_cast<const int32_t *>(T), SA, fs, n, k, transform);
}

int32_t buildSuffixArray(const uint8_t *T, int32_t *SA, int32_t n)
{
    if (T == nullptr || SA == nullptr || n < 0)
        return -1;
    // sortCore reads T[n - 1] first of all, so texts of at most one character are answered here.
    if (n <= 1) {
        if (n == 1)
            SA[0] = 0;
        return 0;
    }
    // No spare words are offered, so sortCore puts its tables on the heap.
    return suffixSortCore(T, SA, 0, n, 256, 1, false);
}

int32_t buildSuffixArrayInt(const int32_t *T, int32_t *SA, int32_t n, int32_t k)
{
    if (T == nullptr || SA == nullptr || n < 0 || k <= 0)
        return -1;
    if (n <= 1) {
        if (n == 1)
            SA[0] = 0;
        return 0;
    }
    return suffixSortCore(T, SA, 0, n, k, 4, false);
}

int32_t buildBwt(const uint8_t *T, uint8_t *U, int32_t *A, int32_t n)
{
    if (T == nullptr || U == nullptr || A == nullptr || n < 0)
        return -1;
    return bwt(T, U, A, n, 256, 1);
}

int32_t buildBwtInt(const int32_t *T, int32_t *U, int32_t *A, int32_t n, int32_t k)
{
    if (T == nullptr || U == nullptr || A == nullptr || n < 0 || k <= 0)
        return -1;
    return bwt(T, U, A, n, k, 4);
}

} // namespace patchengine
