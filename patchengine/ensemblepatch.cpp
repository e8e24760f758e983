#include "patchengine/ensemblepatch.h"

namespace patchengine {

// Placeholder until the applier lands: every patch is refused.
PatchStatus ApplyEnsemblePatchFiles(const std::string &, const std::string &, const std::string &)
{
    return PATCH_FAILED;
}

PatchStatus ApplyEnsemblePatchStreams(ByteSource *, ByteSource *, ByteSink *)
{
    return PATCH_FAILED;
}

} // namespace patchengine
