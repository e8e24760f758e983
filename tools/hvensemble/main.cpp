// hvensemble: writes and applies ensemble patches.
//   hvensemble create [--no-transformations] OLD NEW PATCH
//   hvensemble apply [--threads N] OLD PATCH NEW   (default: every core)
// create finds the executables in OLD and NEW, writes a patch that carries
// them as transformations (none with --no-transformations, or when there is
// no executable pair), checks it by applying it and prints what it did.
// Exit status 0 on success, 1 on failure with the reason on stderr.

#include "ensemblecomposer.h"

#include "patchengine/ensemblepatch.h"
#include "patchengine/mappedfile.h"
#include "toolsupport.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace patchengine;

namespace {

int fail(const std::string &message)
{
    std::fprintf(stderr, "hvensemble: %s\n", message.c_str());
    return 1;
}

int usage()
{
    return fail("usage: hvensemble create [--no-transformations] OLD NEW PATCH\n"
                "       hvensemble apply [--threads N] OLD PATCH NEW");
}

int create(const std::vector<std::string> &paths, bool transform)
{
    MappedFile oldFile, newFile;
    ByteSource old, now;
    if (!toolsupport::openInput(paths[0], &oldFile, &old))
        return fail("cannot read " + paths[0]);
    if (!toolsupport::openInput(paths[1], &newFile, &now))
        return fail("cannot read " + paths[1]);
    ByteSink patch;
    hvensemble::ComposeReport report;
    if (!hvensemble::ComposeEnsemblePatch(old.Current(), old.Remaining(), now.Current(),
                                          now.Remaining(), transform, &patch, &report))
        return fail("could not create the patch");
    if (writeFile(paths[2].c_str(), patch.Data(), patch.Length()) !=
        static_cast<int64_t>(patch.Length()))
        return fail("cannot write " + paths[2]);

    std::printf("transformations: %zu\n", report.transformations.size());
    for (const PackedRegion &region : report.transformations)
        std::printf("  kind %d at %u, %u bytes\n", region.kind, region.offset, region.length);
    if (!report.transformations.empty())
        std::printf("labels matched: rel32 %zu of %zu, abs32 %zu of %zu\n",
                    report.labels.rel32Matched, report.labels.rel32Labels,
                    report.labels.abs32Matched, report.labels.abs32Labels);
    if (!report.fallback.empty())
        std::printf("no transformations: %s\n", report.fallback.c_str());
    std::printf("patch: %u bytes\n", patch.Length());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    toolsupport::StderrLog log("hvensemble");
    // The label filling's statistics are not news to someone making a patch.
    vexlog::setLogThreshold(vexlog::LogLevel_WARNING);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    const std::string command = args[0];
    bool transform = true;
    int threads = toolsupport::allCores();
    std::vector<std::string> paths;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--no-transformations" && command == "create") {
            transform = false;
        } else if (args[i] == "--threads" && command == "apply" && i + 1 < args.size()) {
            if (!toolsupport::parseThreads(args[++i], &threads))
                return usage();
        } else {
            paths.push_back(args[i]);
        }
    }
    if (paths.size() != 3)
        return usage();
    if (command == "create")
        return create(paths, transform);
    if (command != "apply")
        return usage();
    const PatchStatus status =
        ApplyEnsemblePatchFiles(paths[0], paths[1], paths[2], ApplyOptions{threads});
    if (status != PATCH_OK)
        return fail("could not apply the patch: status " + std::to_string(status));
    return 0;
}
