// hvpack: writes and restores plain packed files.
//   hvpack pack IN OUT     packs IN into the packed file OUT
//   hvpack unpack IN OUT   restores the packed file IN into OUT
// Exit status 0 on success, 1 on failure (the engine's messages on stderr).

#include "patchengine/packedfile.h"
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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "pack") != 0 && std::strcmp(argv[1], "unpack") != 0)) {
        std::fprintf(stderr, "usage: hvpack pack IN OUT | hvpack unpack IN OUT\n");
        return 1;
    }
    StderrSink sink;
    const bool ok = std::strcmp(argv[1], "pack") == 0
                        ? patchengine::CompressPackedFile(argv[2], argv[3], false)
                        : patchengine::DecompressPackedFile(argv[2], argv[3]);
    return ok ? 0 : 1;
}
