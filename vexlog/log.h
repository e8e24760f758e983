// The patch engine's logging library: one entry point, logMessage, that
// filters by level, formats one line with a fixed-width prefix and hands it
// to every registered sink. A CRITICAL message ends the process.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace vexlog {

enum LogLevel
{
    LogLevel_CRITICAL = 0,
    LogLevel_ERROR = 1,
    LogLevel_WARNING = 2,
    LogLevel_DEBUG = 3,
    LogLevel_INFO = 4,
    LogLevel_DEVEL = 5,
};

using CriticalCallback = void (*)(const std::string &message, const std::string &channel,
                                  uint64_t id, const std::string &timestamp,
                                  const std::string &line);

class LogBase;
using LogSinkList = std::list<LogBase *>;

// Every registered sink, in registration order.
extern LogSinkList logSinks;

// An output of the library. A sink is registered from its construction to
// its destruction.
class LogBase
{
public:
    LogBase();
    virtual ~LogBase();
    LogBase(const LogBase &) = delete;
    LogBase &operator=(const LogBase &) = delete;

    virtual void flush() = 0;
    virtual void handleValue(void *pointer, int value) = 0;
    virtual void write(const std::string &message, int level, const std::string &channel,
                       uint64_t id, const std::string &timestamp, const std::string &line) = 0;
    virtual void handlePointer(void *pointer);

private:
    LogSinkList::iterator m_registration;
};

void logMessage(const std::string &message, int level, const std::string &channel, uint64_t id);

std::string formatLogTimestamp(int style);
const std::string &logLevelName(int level);
const std::string &strictLogLevelName(int lvl);

void setLogThreshold(int threshold);
void setLocalTimestamps(bool local);
void setTimestampStyle(int style);
void setCriticalCallback(CriticalCallback callback);

// Logs a failed internal check at CRITICAL, which ends the process:
// Assertion "<expression>" failed at <path>:<line>; <explanation>
void logFailedAssertion(const char *expression, const char *path, int line,
                        const std::string &explanation = std::string());

void printStackTrace();
void writeToSinks(const LogSinkList &sinks, const std::string &message, int level,
                  const std::string &channel, uint64_t id, const std::string &timestamp,
                  const std::string &line);
void flushSinks(const LogSinkList &sinks);
void broadcastValue(void *pointer, int value);
void broadcastValueTo(const LogSinkList &sinks, void *pointer, int value);
void broadcastPointer(void *pointer);
void broadcastPointerTo(const LogSinkList &sinks, void *pointer);

} // namespace vexlog
