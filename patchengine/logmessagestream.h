// A log message composed with stream insertions and handed to the logging
// library once, when the object goes out of scope.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace patchengine {

class logMessageStream
{
public:
    explicit logMessageStream(int level, std::string channel = std::string(), uint64_t id = 0);
    // Logs the text; at CRITICAL this ends the process.
    ~logMessageStream();
    logMessageStream(const logMessageStream &) = delete;
    logMessageStream &operator=(const logMessageStream &) = delete;

    template <typename T> logMessageStream &operator<<(const T &value)
    {
        text << value;
        return *this;
    }

private:
    std::string channel;
    uint64_t id;
    std::ostringstream text;
    int level;
};

// Messages kept back rather than logged: work done ahead of its turn logs
// only if its result is used, and then in its turn, as though it had been
// done there.
class HeldLogMessages
{
public:
    // While one lives, the messages of the thread that made it are held in
    // messages, all but CRITICAL ones, which end the process at once.
    class Holding
    {
    public:
        explicit Holding(HeldLogMessages *messages);
        ~Holding();
        Holding(const Holding &) = delete;
        Holding &operator=(const Holding &) = delete;

    private:
        HeldLogMessages *m_previous;
    };

    // False when a message could not be kept: for want of memory, or when
    // they grew beyond what one piece of work may hold.
    bool Complete() const { return m_complete; }
    // Logs the messages held, in the order they came.
    void Log() const;

private:
    friend class logMessageStream;
    void Hold(const std::ostringstream &text, const std::string &channel, uint64_t id,
              int level) noexcept;

    struct Message
    {
        std::string text;
        std::string channel;
        uint64_t id;
        int level;
    };
    std::vector<Message> m_messages;
    size_t m_bytes = 0;
    bool m_complete = true;
};

} // namespace patchengine
