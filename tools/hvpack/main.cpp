// hvpack: writes and restores packed files.
//   hvpack pack [--preprocess] IN OUT   packs IN into the packed file OUT; with
//                                       --preprocess its executables are stored
//                                       as encoded programs where that works
//   hvpack unpack [--threads N] IN OUT  restores the packed file IN into OUT
//                                       on N threads (default: every core)
// Exit status 0 on success, 1 on failure (the engine's messages on stderr).

#include "patchengine/packedfile.h"
#include "toolsupport.h"
#include "vexlog/log.h"

#include <cstdio>
#include <cstring>

namespace {

// Shows the engine's messages on stderr, one per line.
class StderrSink : public vexlog::LogBase
{
public:
    void flush() override { std::fflush(stderr); }
    void handleValue(void *, int) override {}
    void write(const std::string &, int, const std::string &, uint64_t, const std::string &,
               const std::string &line) override
    {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
};

int usage()
{
    std::fprintf(stderr,
                 "usage: hvpack pack [--preprocess] IN OUT | hvpack unpack [--threads N] IN OUT\n");
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    const bool preprocess = argc == 5 && std::strcmp(argv[2], "--preprocess") == 0;
    const char *in = argv[argc - 2];
    const char *out = argv[argc - 1];
    StderrSink sink;
    if (std::strcmp(argv[1], "pack") == 0 && (argc == 4 || preprocess))
        return patchengine::CompressPackedFile(in, out, preprocess) ? 0 : 1;
    int threads = toolsupport::allCores();
    const bool threadsGiven = argc == 6 && std::strcmp(argv[2], "--threads") == 0;
    if (threadsGiven && !toolsupport::parseThreads(argv[3], &threads))
        return usage();
    if (std::strcmp(argv[1], "unpack") == 0 && (argc == 4 || threadsGiven))
        return patchengine::DecompressPackedFile(in, out, patchengine::ApplyOptions{threads}) ? 0
                                                                                              : 1;
    return usage();
}
