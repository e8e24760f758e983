/*
 * Keeps level, channel and id until the destructor hands the streamed text to vexlog::logMessage
 * in one call.
 */
#include "patchengine/logmessagestream.h"

#include "vexlog/log.h"

#include <utility>

namespace patchengine {

logMessageStream::logMessageStream(int level, std::string channel, uint64_t id)
    : channel(std::move(channel)), id(id), level(level)
{
}

logMessageStream::~logMessageStream()
{
    vexlog::logMessage(text.str(), level, channel, id);
}

} // namespace patchengine
