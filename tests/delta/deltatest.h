// Inputs shared by the delta suites.
#pragma once

#include "enginetest.h"

#include <cstdlib>
#include <random>
#include <string>

namespace deltatest {

using enginetest::Bytes;

inline Bytes randomData(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes out(n);
    for (uint8_t &b : out)
        b = static_cast<uint8_t>(random());
    return out;
}

// A text of n bytes built from a small vocabulary of words.
inline Bytes periodicData(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<Bytes> words;
    for (int i = 0; i < 16; ++i)
        words.push_back(randomData(4 + random() % 12, seed + i + 1));
    Bytes out;
    while (out.size() < n) {
        const Bytes &w = words[random() % words.size()];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
    return out;
}

// A copy with a few changed, inserted and removed runs, as a new version of
// a file would have.
inline Bytes editedCopy(Bytes data, uint32_t seed)
{
    std::mt19937 random(seed);
    for (int i = 0; i < 20 && !data.empty(); ++i) {
        const size_t at = random() % data.size();
        switch (i % 3) {
        case 0:
            data[at] = static_cast<uint8_t>(data[at] + 1 + random() % 255);
            break;
        case 1: {
            const Bytes run = randomData(1 + random() % 64, seed + i);
            data.insert(data.begin() + long(at), run.begin(), run.end());
            break;
        }
        default:
            data.erase(data.begin() + long(at),
                       data.begin() + long(std::min(data.size(), at + 1 + random() % 64)));
        }
    }
    return data;
}

// A real executable of the system, or nothing when none is there.
inline Bytes readExecutable()
{
    for (const char *path : {"/usr/bin/ls", "/usr/bin/env", "/bin/ls"}) {
        Bytes bytes = enginetest::readBytes(path);
        if (!bytes.empty())
            return bytes;
    }
    return {};
}

} // namespace deltatest
