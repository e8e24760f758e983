#include "patchengine/logmessagestream.h"

#include "vexlog/log.h"

#include <new>
#include <utility>

namespace patchengine {

namespace {

thread_local HeldLogMessages *t_held = nullptr;

} // namespace

logMessageStream::logMessageStream(int level, std::string channel, uint64_t id)
    : channel(std::move(channel)), id(id), level(level)
{
}

logMessageStream::~logMessageStream()
{
    if (t_held && level != vexlog::LogLevel_CRITICAL) {
        try {
            t_held->m_messages.push_back({text.str(), channel, id, level});
        } catch (const std::bad_alloc &) {
            t_held->m_complete = false;
        }
        return;
    }
    vexlog::logMessage(text.str(), level, channel, id);
}

HeldLogMessages::Holding::Holding(HeldLogMessages *messages) : m_previous(t_held)
{
    t_held = messages;
}

HeldLogMessages::Holding::~Holding()
{
    t_held = m_previous;
}

void HeldLogMessages::Log() const
{
    for (const Message &message : m_messages)
        vexlog::logMessage(message.text, message.level, message.channel, message.id);
}

} // namespace patchengine
