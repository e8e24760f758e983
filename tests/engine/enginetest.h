// Small helpers shared by the engine's test suites.
#pragma once

#include "patchengine/bytestream.h"
#include "vexlog/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

// Set when the build runs under AddressSanitizer: gcc says so by a macro,
// clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HV3_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HV3_UNDER_ASAN 1
#endif
#endif

namespace enginetest {

using Bytes = std::vector<uint8_t>;
using Messages = std::vector<std::string>;

inline Bytes varint(uint32_t value)
{
    patchengine::ByteSink sink;
    sink.PutVarint(value);
    return Bytes(sink.Data(), sink.Data() + sink.Length());
}

// A fresh folder for one test, also made the process's TMPDIR while it lives;
// the earlier TMPDIR comes back when it goes, so that the next ScratchDir of
// the same process is not made inside a removed folder.
class ScratchDir
{
public:
    ScratchDir()
    {
        if (const char *previous = std::getenv("TMPDIR")) {
            m_previous = previous;
            m_hadPrevious = true;
        }
        std::string pattern = ::testing::TempDir() + "hv3-engine-XXXXXX";
        m_path = ::mkdtemp(pattern.data());
        ::setenv("TMPDIR", m_path.c_str(), 1);
    }
    ~ScratchDir()
    {
        std::filesystem::remove_all(m_path);
        if (m_hadPrevious)
            ::setenv("TMPDIR", m_previous.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
    std::string m_previous;
    bool m_hadPrevious = false;
};

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline void writeBytes(const std::string &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ToolRun
{
    int status;         // the exit status, or -1 when it did not exit
    std::string output; // what it wrote to stdout
    std::string errors; // what it wrote to stderr
};

// Runs a command line through the shell, its output caught in files of dir.
inline ToolRun runTool(const ScratchDir &dir, const std::string &commandLine)
{
    const std::string outputFile = dir.file("tool-stdout"), errorFile = dir.file("tool-stderr");
    const int raw = std::system((commandLine + " >" + outputFile + " 2>" + errorFile).c_str());
    const Bytes output = readBytes(outputFile), errors = readBytes(errorFile);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(output.begin(), output.end()),
            std::string(errors.begin(), errors.end())};
}

// Records the engine's log messages while it lives.
class LogCapture : public vexlog::LogBase
{
public:
    void flush() override {}
    void handleValue(void *, int) override {}
    void write(const std::string &message, int level, const std::string &, uint64_t,
               const std::string &, const std::string &) override
    {
        messages.push_back(vexlog::logLevelName(level) + ": " + message);
    }
    std::vector<std::string> messages;
};

// Test names from the case names of a table.
template <typename Info> std::string caseName(const Info &info)
{
    std::string name = info.param.name;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

// Up to count of the largest x86-64 executables or shared objects in folder
// between minSize and maxSize bytes, by default those whose code sections
// are large enough to be split by size and small enough to keep the suite
// quick; one of each size, since packages install copies under several
// names.
inline std::vector<std::string> largeSystemExecutables(const char *folder = "/usr/bin",
                                                       size_t count = 3,
                                                       uintmax_t minSize = 1u << 20,
                                                       uintmax_t maxSize = 64u << 20)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<uintmax_t, std::string>> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const uintmax_t size =
            fs::is_regular_file(it->path(), error) && !error ? fs::file_size(it->path(), error) : 0;
        if (error || size < minSize || size > maxSize)
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        uint8_t ident[20] = {};
        if (in.read(reinterpret_cast<char *>(ident), sizeof ident) && ident[0] == 0x7F &&
            ident[1] == 'E' && ident[2] == 'L' && ident[3] == 'F' && ident[4] == 2 &&
            ident[18] == 62 && ident[19] == 0)
            found.emplace_back(size, it->path().string());
    }
    std::sort(found.rbegin(), found.rend());
    std::vector<std::string> paths;
    for (size_t i = 0; i < found.size() && paths.size() < count; ++i)
        if (i == 0 || found[i].first != found[i - 1].first)
            paths.push_back(found[i].second);
    return paths;
}

} // namespace enginetest
