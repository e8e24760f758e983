// Shared by the fuzz targets. Each target's source defines LLVMFuzzerTestOneInput and
// WriteSeeds; the build links the same source once with libFuzzer (the target) and once
// with seedmain.cpp (the program that writes the target's seed corpus).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <vector>

namespace fuzzsupport {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

inline void append(Bytes &to, const Bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Reproducible sample contents for seeds: text, a binary pattern, and an edited copy.
inline Bytes sampleText()
{
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "[group" + std::to_string(i % 7) + "] key=" + std::to_string(i * 7919) + "\n";
    return bytesOf(text);
}

inline Bytes sampleBinary(uint32_t size, uint32_t seed)
{
    Bytes out(size);
    uint32_t state = seed;
    for (uint32_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // Runs of repeated bytes among noise, as in executables.
        out[i] = (i / 64) % 3 == 0 ? uint8_t(i / 64) : uint8_t(state >> 24);
    }
    return out;
}

inline Bytes edited(Bytes bytes)
{
    if (bytes.size() > 8) {
        bytes.erase(bytes.begin() + bytes.size() / 3, bytes.begin() + bytes.size() / 3 + 5);
        bytes.insert(bytes.begin() + bytes.size() / 2, {'n', 'e', 'w', 0, 1, 2});
        bytes[bytes.size() - 1] ^= 0x5A;
    } else {
        bytes.push_back('!');
    }
    return bytes;
}

// Writes the seed files of one target into one folder.
class Seeds
{
public:
    explicit Seeds(std::string folder) : m_folder(std::move(folder)) {}

    void add(const std::string &name, const Bytes &bytes)
    {
        std::ofstream out(m_folder + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "could not write seed %s\n", name.c_str());
            std::exit(1);
        }
    }

private:
    std::string m_folder;
};

// A fresh folder below TMPDIR (or /tmp) for the files a target needs, made the
// process's TMPDIR so that nothing the code under test writes lands elsewhere.
// Removed when the process ends normally.
class ScratchFolder
{
public:
    ScratchFolder()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/hv3-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        ::setenv("TMPDIR", pattern.c_str(), 1);
        m_path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline Bytes readWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "could not read %s\n", path.c_str());
        std::exit(1);
    }
    return bytes;
}

inline void writeWholeFile(const std::string &path, const uint8_t *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        std::abort();
    }
}

} // namespace fuzzsupport

// Defined by every target next to its LLVMFuzzerTestOneInput.
void WriteSeeds(fuzzsupport::Seeds &seeds);
