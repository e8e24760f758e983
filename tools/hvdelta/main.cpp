// hvdelta: creates and applies the engine's byte deltas from the command line.
//   hvdelta create [--method 0|1|2] [--header] OLD NEW DELTA
//   hvdelta apply [--header] [--threads N] OLD DELTA NEW   (default: every core)
// Exit status 0 on success, 1 on failure with the engine's messages on stderr.

#include "patchengine/deltapatch.h"
#include "patchengine/mappedfile.h"
#include "toolsupport.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace patchengine;

namespace {

// Prints the message with the tool name and returns 1, so callers return its result as the exit
// status.
int fail(const std::string &message)
{
    std::fprintf(stderr, "hvdelta: %s\n", message.c_str());
    return 1;
}

int usage()
{
    return fail("usage: hvdelta create [--method 0|1|2] [--header] OLD NEW DELTA\n"
                "       hvdelta apply [--header] [--threads N] OLD DELTA NEW");
}

} // namespace

int main(int argc, char **argv)
{
    toolsupport::StderrLog log("hvdelta");
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string command = args[0];
    bool withHeader = false;
    int method = 0;
    int threads = toolsupport::allCores();
    std::vector<std::string> paths;
    // Options and paths may come in any order. An argument that is not an option valid for this
    // command, such as --method under apply, becomes a path, and the count check below then
    // rejects it.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--header") {
            withHeader = true;
        } else if (args[i] == "--method" && command == "create" && i + 1 < args.size()) {
            const std::string &value = args[++i];
            if (value != "0" && value != "1" && value != "2")
                return usage();
            method = value[0] - '0';
        } else if (args[i] == "--threads" && command == "apply" && i + 1 < args.size()) {
            if (!toolsupport::parseThreads(args[++i], &threads))
                return usage();
        } else {
            paths.push_back(args[i]);
        }
    }
    // The paths are OLD NEW DELTA for create and OLD DELTA NEW for apply. In both, the first two
    // are inputs and the third is the output.
    if ((command != "create" && command != "apply") || paths.size() != 3)
        return usage();

    // openInput fills a MappedFile and a ByteSource for each input, and all four live until main
    // returns.
    MappedFile firstFile, secondFile;
    ByteSource first, second;
    if (!toolsupport::openInput(paths[0], &firstFile, &first))
        return fail("cannot read " + paths[0]);
    if (!toolsupport::openInput(paths[1], &secondFile, &second))
        return fail("cannot read " + paths[1]);

    ByteSink output;
    if (command == "create") {
        if (!CreateDeltaPatch(&first, &second, &output, withHeader, method))
            return fail("could not create the delta");
    } else if (!ApplyDeltaPatch(&first, &second, &output, withHeader, ApplyOptions{threads})) {
        return fail("could not apply the delta");
    }
    // A short write counts as failure: the returned count must equal the output length.
    if (writeFile(paths[2].c_str(), output.Data(), output.Length()) !=
        static_cast<int64_t>(output.Length()))
        return fail("cannot write " + paths[2]);
    return 0;
}
