// Restore speed of a packed file against `xz -dc` on the same content.
//
// Builds 256 MiB of mixed content (generated text, a real executable from
// /usr/bin repeated, random bytes), packs it with hvpack and with `xz -9`,
// then times `hvpack unpack` and `xz -dc` as child processes (best of five
// each, both writing their output to a file in the same folder) and prints
// MB/s of both, their ratio and the peak memory of the restore.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kContentSize = 256 * kMiB;
constexpr int kRounds = 5;

struct Timing
{
    double seconds;
    long peakKiB;
};

// Runs a shell command as a child process; returns its wall time and its
// peak resident memory.
Timing runChild(const std::string &command)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

Timing best(const std::string &command)
{
    Timing result = runChild(command);
    for (int i = 1; i < kRounds; ++i) {
        const Timing t = runChild(command);
        if (t.seconds < result.seconds)
            result = t;
    }
    return result;
}

std::vector<char> readFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text, executable and random pieces of 4 MiB in turn until the size is
// reached: about 3/8 text, 3/8 executable, 2/8 random.
void writeContent(const std::string &path)
{
    static const char *words[] = {"update ", "patch ",  "client ",   "version ", "file ",
                                  "the ",    "server ", "halvoric ", "delta ",   "\n"};
    const std::vector<char> executable = readFile("/usr/bin/cmake");
    std::mt19937_64 random(20090218);
    std::ofstream out(path, std::ios::binary);
    std::vector<char> piece;
    static const int kinds[] = {0, 1, 2, 0, 1, 0, 1, 2};
    for (uint64_t written = 0, i = 0; written < kContentSize; written += 4 * kMiB, ++i) {
        piece.clear();
        switch (kinds[i % 8]) {
        case 0:
            while (piece.size() < 4 * kMiB) {
                const char *w = words[random() % 10];
                piece.insert(piece.end(), w, w + std::char_traits<char>::length(w));
            }
            break;
        case 1:
            while (piece.size() < 4 * kMiB)
                piece.insert(piece.end(), executable.begin(), executable.end());
            break;
        default:
            piece.resize(4 * kMiB);
            for (size_t j = 0; j < piece.size(); j += 8) {
                const uint64_t r = random();
                std::memcpy(&piece[j], &r, 8);
            }
        }
        out.write(piece.data(), 4 * kMiB);
    }
}

} // namespace

int main()
{
    const char *base = std::getenv("TMPDIR");
    std::string folder = base ? std::string(base) + "/hv3-bench-unpack-XXXXXX"
                              : std::string("/tmp/hv3-bench-unpack-XXXXXX");
    if (!mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string content = folder + "/content", packed = folder + "/content._lzma2_",
                      xzFile = folder + "/content.xz", restored = folder + "/restored",
                      xzOut = folder + "/xz.out";
    std::printf("building %llu MiB of mixed content in %s\n",
                static_cast<unsigned long long>(kContentSize / kMiB), folder.c_str());
    writeContent(content);
    std::printf("packing with hvpack and with xz -9 (takes a few minutes)\n");
    std::fflush(stdout);
    runChild("'" HVPACK_PATH "' pack " + content + " " + packed + " & xz -9 -T1 -c " + content +
             " > " + xzFile + "; wait");
    std::printf("packed sizes: hvpack %llu bytes, xz %llu bytes\n",
                static_cast<unsigned long long>(std::filesystem::file_size(packed)),
                static_cast<unsigned long long>(std::filesystem::file_size(xzFile)));

    const Timing restore = best("'" HVPACK_PATH "' unpack " + packed + " " + restored);
    const Timing xz = best("xz -dc -T1 " + xzFile + " > " + xzOut);
    runChild("cmp " + content + " " + restored + " && cmp " + content + " " + xzOut);

    const double mb = double(kContentSize) / 1e6;
    std::printf("restore (hvpack unpack): %.1f MB/s (%.3f s), peak memory %.1f MiB\n",
                mb / restore.seconds, restore.seconds, restore.peakKiB / 1024.0);
    std::printf("xz -dc:                  %.1f MB/s (%.3f s), peak memory %.1f MiB\n",
                mb / xz.seconds, xz.seconds, xz.peakKiB / 1024.0);
    std::printf("ratio restore/xz: %.3f\n", xz.seconds / restore.seconds);
    std::filesystem::remove_all(folder);
    return 0;
}
