#include "patchengine/logmessagestream.h"

#include "vexlog/log.h"

#include <new>
#include <utility>

namespace patchengine {

namespace {

thread_local HeldLogMessages *t_held = nullptr;

// What may be held for one piece of work. A damaged file can make a
// disassembly log a line for every few bytes; beyond this the messages are
// given up, and the work done in its turn logs them as it goes.
constexpr size_t kMaxHeldBytes = 1u << 20;

} // namespace

logMessageStream::logMessageStream(int level, std::string channel, uint64_t id)
    : channel(std::move(channel)), id(id), level(level)
{
}

logMessageStream::~logMessageStream()
{
    if (t_held && level != vexlog::LogLevel_CRITICAL) {
        t_held->Hold(text, channel, id, level);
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

void HeldLogMessages::Hold(const std::ostringstream &text, const std::string &channel, uint64_t id,
                           int level) noexcept
{
    if (!m_complete)
        return;
    try {
        std::string message = text.str();
        m_bytes += sizeof(Message) + message.size() + channel.size();
        if (m_bytes <= kMaxHeldBytes) {
            m_messages.push_back({std::move(message), channel, id, level});
            return;
        }
    } catch (const std::bad_alloc &) {
    }
    m_complete = false;
    m_messages = std::vector<Message>();
}

void HeldLogMessages::Log() const
{
    for (const Message &message : m_messages)
        vexlog::logMessage(message.text, message.level, message.channel, message.id);
}

} // namespace patchengine
