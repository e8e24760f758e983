// Writes one target's seed corpus: seeds FOLDER (the folder is emptied first).
#include "fuzzsupport.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 1;
    }
    std::error_code error;
    std::filesystem::remove_all(argv[1], error);
    if (!std::filesystem::create_directories(argv[1], error)) {
        std::fprintf(stderr, "could not create %s\n", argv[1]);
        return 1;
    }
    fuzzsupport::Seeds seeds(argv[1]);
    WriteSeeds(seeds);
    return 0;
}
