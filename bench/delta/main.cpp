// Measures hvdelta (method 1) against xdelta3 and zstd --patch-from on the
// same old/new pairs in one run: delta size, create time and peak memory,
// and apply throughput (the fastest of several runs, taken in rounds of one
// run per tool, so that a burst of other load on a shared machine falls on
// every tool alike). Prints a table and the ratios.
//   bench_delta [--quick]   (--quick leaves out the 100 MiB pair)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Each tool's delta is applied this many times; its apply time is the least of these runs and its
// apply peak the largest.
constexpr int kApplyRuns = 7;

// A missing file gives an empty vector, since the stream fails and both iterators compare equal.
Bytes readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

struct Measure
{
    // True only when the child exited normally with status 0; a signal or a failed exec gives
    // false.
    bool ok;
    double seconds;
    // ru_maxrss of the waited child, which Linux reports in KiB.
    long peakKiB;
};

// Runs a command, with stdout and stderr sent to /dev/null, and reports its
// wall time and its own peak resident memory.
Measure run(const std::vector<std::string> &args)
{
    std::fflush(stdout); // or the child's freopen writes our buffered lines again
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // The pointers refer to args, which the child's copy of memory keeps alive until execvp
        // replaces the process.
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; _exit skips flushing the child's copies of stdio buffers
        // and the exit status 127 turns into ok == false.
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    // wait4 returns the child's own resource usage, so its peak memory does not mix with this
    // process's.
    wait4(child, &status, 0, &usage);
    // The time covers fork and exec as well as the tool's own work.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds, usage.ru_maxrss};
}

// Builds the argument list of one tool; create takes (old, new, delta) and apply takes (old,
// delta, output).
struct Tool
{
    std::string name;
    std::vector<std::string> (*create)(const std::string &old, const std::string &now,
                                       const std::string &delta);
    std::vector<std::string> (*apply)(const std::string &old, const std::string &delta,
                                      const std::string &out);
};

// The order matters: main compares results[0] against the others, so hvdelta must stay first.
const Tool kTools[] = {
    {"hvdelta -m1",
     [](const std::string &o, const std::string &n, const std::string &d) {
         return std::vector<std::string>{HVDELTA_PATH, "create", "--method", "1", o, n, d};
     },
     [](const std::string &o, const std::string &d, const std::string &out) {
         return std::vector<std::string>{HVDELTA_PATH, "apply", o, d, out};
     }},
    {"xdelta3",
     [](const std::string &o, const std::string &n, const std::string &d) {
         return std::vector<std::string>{"xdelta3", "-e", "-f", "-s", o, n, d};
     },
     [](const std::string &o, const std::string &d, const std::string &out) {
         return std::vector<std::string>{"xdelta3", "-d", "-f", "-s", o, d, out};
     }},
    {"zstd --patch-from",
     [](const std::string &o, const std::string &n, const std::string &d) {
         return std::vector<std::string>{"zstd", "-q", "-f", "--patch-from=" + o, n, "-o", d};
     },
     [](const std::string &o, const std::string &d, const std::string &out) {
         return std::vector<std::string>{"zstd", "-q", "-d", "-f", "--patch-from=" + o,
                                         d,      "-o", out};
     }},
};

struct Result
{
    bool ok = false;
    std::string delta;
    uintmax_t deltaSize = 0;
    double createSeconds = 0;
    long createPeakKiB = 0;
    double applySeconds = 0; // the fastest run, the least disturbed by other load
    long applyPeakKiB = 0;
};

// Creates every tool's delta, then applies them in rounds of one run per tool.
std::vector<Result> measure(const std::string &dir, const std::string &old, const std::string &now,
                            const Bytes &expected)
{
    // One Result per tool, in the order of kTools.
    std::vector<Result> results(std::size(kTools));
    for (size_t t = 0; t < results.size(); ++t) {
        Result &r = results[t];
        // Named by tool index in the shared folder, so the deltas of different tools do not
        // overwrite each other.
        r.delta = dir + "/delta" + std::to_string(t);
        const Measure created = run(kTools[t].create(old, now, r.delta));
        // A failed create leaves ok false and every figure zero, so the tool is skipped when
        // applying and printed as failed.
        if (!created.ok)
            continue;
        r.ok = true;
        r.deltaSize = fs::file_size(r.delta);
        r.createSeconds = created.seconds;
        r.createPeakKiB = created.peakKiB;
    }
    const std::string out = dir + "/out";
    // With three tools and seven runs the 21 applies go tool 0, 1, 2, 0, 1, 2 and so on.
    for (int i = 0; i < kApplyRuns; ++i) {
        for (size_t t = 0; t < results.size(); ++t) {
            Result &r = results[t];
            if (!r.ok)
                continue;
            // Removed first so that a file left by the previous tool cannot pass the comparison.
            fs::remove(out);
            const Measure applied = run(kTools[t].apply(old, r.delta, out));
            // A failed run or an output that differs from the new file drops the tool from every
            // later round.
            if (!applied.ok || readFile(out) != expected) {
                r.ok = false;
                continue;
            }
            // A failure on the first run clears ok for good, so the zero starting value never
            // reaches std::min.
            r.applySeconds = i == 0 ? applied.seconds : std::min(r.applySeconds, applied.seconds);
            r.applyPeakKiB = std::max(r.applyPeakKiB, applied.peakKiB);
        }
    }
    // Only the deltas are removed here; the output file stays until main removes the whole folder.
    for (const Result &r : results)
        fs::remove(r.delta);
    return results;
}

// Scattered edits like those between two releases: changed bytes, inserted
// and removed runs.
Bytes edited(Bytes data, int edits, uint32_t seed)
{
    // A fixed seed gives the same edits on every run, so delta sizes can be compared between runs.
    std::mt19937 random(seed);
    // Stops early once erasures have emptied the data.
    for (int i = 0; i < edits && !data.empty(); ++i) {
        const size_t at = random() % data.size();
        // Edits are 1 to 48 bytes long, at a position anywhere in the current data.
        const size_t length = 1 + random() % 48;
        // The kinds take turns: overwrite, insert, erase; 300 edits make 100 of each.
        switch (i % 3) {
        case 0:
            // An overwrite near the end is clipped to the data's size.
            for (size_t j = at; j < std::min(data.size(), at + length); ++j)
                data[j] = static_cast<uint8_t>(random());
            break;
        case 1: {
            Bytes run(length);
            for (uint8_t &b : run)
                b = static_cast<uint8_t>(random());
            data.insert(data.begin() + long(at), run.begin(), run.end());
            break;
        }
        default:
            // An erasure is clipped at the end in the same way.
            data.erase(data.begin() + long(at),
                       data.begin() + long(std::min(data.size(), at + length)));
        }
    }
    return data;
}

// A C program of many small functions; the second version changes a few
// constants and adds a function near the start, which moves every address
// after it.
std::string program(bool second)
{
    std::string text = "#include <stdio.h>\n";
    if (second)
        text += "int added(int x) { return x * 31 + 7; }\n";
    // In the second version the constant changes where i % 97 == 5 (i = 5, 102, ..., 587, seven
    // functions) and the string where i % 50 == 0 (twelve strings).
    for (int i = 0; i < 600; ++i) {
        const int constant = (second && i % 97 == 5) ? i * 13 + 1 : i * 13;
        text += "int f" + std::to_string(i) + "(int x) { return (x ^ " + std::to_string(constant) +
                ") + (x >> " + std::to_string(i % 7 + 1) + ") * " + std::to_string(i + 3) + "; }\n";
        text += "const char *s" + std::to_string(i) + " = \"message number " + std::to_string(i) +
                (second && i % 50 == 0 ? " (changed)" : "") + "\";\n";
    }
    text += "int main(int argc, char **argv) { int v = argc;\n";
    for (int i = 0; i < 600; ++i)
        text += "  v = f" + std::to_string(i) + "(v); if (v == 12345) puts(s" + std::to_string(i) +
                ");\n";
    if (second)
        text += "  v = added(v);\n";
    text += "  printf(\"%d %s\\n\", v, argv[0]); return 0; }\n";
    return text;
}

bool compileProgram(const std::string &dir, bool second, const std::string &target)
{
    const std::string source = dir + "/program.c";
    // Both versions are written to the same program.c, each overwriting the last before it is
    // compiled.
    std::ofstream(source) << program(second);
    // False when no cc can be started or compilation fails, and main then skips the program pair.
    return run({"cc", "-O2", "-o", target, source}).ok;
}

std::string largeLibrary()
{
    // The first of these paths that exists is used; none gives an empty string and no library
    // pair.
    for (const char *path :
         {"/usr/lib/x86_64-linux-gnu/libQt5Widgets.so.5",
          "/usr/lib/x86_64-linux-gnu/libQt5Gui.so.5", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"}) {
        if (fs::exists(path))
            return path;
    }
    return {};
}

// A 100 MiB file of records built from a vocabulary, compressible like
// game data rather than random.
Bytes dataFile(size_t size)
{
    // Seed 42 makes the data the same on every run: 4096 words of 4 to 39 random bytes.
    std::mt19937 random(42);
    std::vector<Bytes> words(4096);
    for (Bytes &w : words) {
        w.resize(4 + random() % 36);
        for (uint8_t &b : w)
            b = static_cast<uint8_t>(random());
    }
    Bytes out;
    // Words are appended until the size is reached; the last one may overshoot by up to 38 bytes,
    // which the 64 reserved bytes cover, and resize then trims to exactly size.
    out.reserve(size + 64);
    while (out.size() < size) {
        const Bytes &w = words[random() % words.size()];
        out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(size);
    return out;
}

struct Pair
{
    std::string name;
    std::string old;
    std::string now;
};

} // namespace

int main(int argc, char **argv)
{
    // Only the first argument is checked; anything else runs the full set.
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    std::string pattern = (fs::temp_directory_path() / "bench-delta-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the created folder.
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;

    std::vector<Pair> pairs;
    // Both versions must compile; otherwise the pair is skipped.
    if (compileProgram(dir, false, dir + "/prog1") && compileProgram(dir, true, dir + "/prog2"))
        pairs.push_back({"C program v1->v2", dir + "/prog1", dir + "/prog2"});
    else
        std::fprintf(stderr, "no C compiler: skipping the program pair\n");
    const std::string library = largeLibrary();
    if (!library.empty()) {
        const Bytes old = readFile(library);
        writeFile(dir + "/lib.old", old);
        // 300 edits with seed 7 on a copy of the library.
        writeFile(dir + "/lib.new", edited(old, 300, 7));
        pairs.push_back({fs::path(library).filename().string() + " patched", dir + "/lib.old",
                         dir + "/lib.new"});
    }
    if (!quick) {
        Bytes data = dataFile(size_t(100) << 20);
        writeFile(dir + "/data.old", data);
        // The old data is written first, then moved into edited() to avoid a second 100 MiB copy.
        writeFile(dir + "/data.new", edited(std::move(data), 3000, 9));
        pairs.push_back({"100 MiB data, 3000 edits", dir + "/data.old", dir + "/data.new"});
    }

    std::printf("%-28s %-18s %12s %10s %10s %12s %12s\n", "pair", "tool", "delta bytes", "create s",
                "create MiB", "apply MB/s", "apply MiB");
    for (const Pair &pair : pairs) {
        // The new file read back, which every apply output must match byte for byte.
        const Bytes expected = readFile(pair.now);
        const std::vector<Result> results = measure(dir, pair.old, pair.now, expected);
        for (size_t t = 0; t < results.size(); ++t) {
            const Result &r = results[t];
            const char *name = kTools[t].name.c_str();
            if (!r.ok) {
                std::printf("%-28s %-18s failed\n", pair.name.c_str(), name);
                continue;
            }
            // Apply speed uses decimal MB, so 104,857,600 bytes in 0.5 s print as 209.7, while
            // memory is shown in MiB as KiB / 1024.
            std::printf("%-28s %-18s %12ju %10.2f %10.1f %12.1f %12.1f\n", pair.name.c_str(), name,
                        r.deltaSize, r.createSeconds, r.createPeakKiB / 1024.0,
                        expected.size() / 1e6 / r.applySeconds, r.applyPeakKiB / 1024.0);
        }
        // Ratios are printed only when hvdelta succeeded, and only against tools that also
        // succeeded.
        const Result &hv = results[0];
        for (size_t i = 1; i < results.size() && hv.ok; ++i) {
            const Result &peer = results[i];
            if (!peer.ok)
                continue;
            std::printf("  vs %-18s size %.2fx  apply speed %.2fx  create time %.2fx  create "
                        "memory %.2fx\n",
                        kTools[i].name.c_str(), double(hv.deltaSize) / double(peer.deltaSize),
                        peer.applySeconds / hv.applySeconds, hv.createSeconds / peer.createSeconds,
                        double(hv.createPeakKiB) / double(peer.createPeakKiB));
        }
    }
    std::printf("(ratios are hvdelta / peer; apply speed above 1 means hvdelta is faster)\n");
    // Removes the inputs, the compiled programs and the last apply output together.
    fs::remove_all(dir);
    return 0;
}
