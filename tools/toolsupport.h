// Pieces the engine's command-line tools share: their messages on stderr
// and whole input files as byte sources.
#pragma once

#include "patchengine/bytestream.h"
#include "patchengine/mappedfile.h"
#include "vexlog/log.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace toolsupport {

// Sends the engine's messages to stderr, each behind the tool's name.
class StderrLog : public vexlog::LogBase
{
public:
    explicit StderrLog(const char *tool) : m_tool(tool) {}
    void flush() override { std::fflush(stderr); }
    void handleValue(void *, int) override {}
    void write(const std::string &message, int level, const std::string &, uint64_t,
               const std::string &, const std::string &) override
    {
        std::fprintf(stderr, "%s: %s: %s\n", m_tool, vexlog::logLevelName(level).c_str(),
                     message.c_str());
    }

private:
    const char *m_tool;
};

// A whole input file as a source; an empty file (which cannot be mapped)
// gives an empty source.
inline bool openInput(const std::string &path, patchengine::MappedFile *file,
                      patchengine::ByteSource *source)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    if (status.st_size == 0) {
        source->Attach(nullptr, 0);
        return true;
    }
    if (static_cast<uint64_t>(status.st_size) > 0xFFFFFFFFu ||
        !file->Open(path.c_str(), 0, patchengine::MapAccessHint::Normal))
        return false;
    source->Attach(file->Data(), file->MappedLength());
    return true;
}

// The value of --threads N: a count from 1 to 1024. Without the option an
// apply uses every core.
inline bool parseThreads(const std::string &text, int *threads)
{
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int value = std::stoi(text);
    if (value < 1 || value > 1024)
        return false;
    *threads = value;
    return true;
}

inline int allCores()
{
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace toolsupport
