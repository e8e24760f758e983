/*
 * Implements the logging library. Each LogBase sink adds itself to the global logSinks list in its
 * constructor and removes itself in its destructor, using the iterator it stored. logMessage drops
 * filtered database noise, applies the level threshold and builds the prefixed line from the time,
 * level, channel and id. It then writes that line to every sink and calls the critical callback. A
 * CRITICAL message exits the process, and printStackTrace sends demangled frames straight to the
 * sinks.
 */
#include "vexlog/log.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>

namespace vexlog {

// A std::list keeps each sink's stored iterator valid while other sinks are added or removed.
LogSinkList logSinks;

namespace {

// The default is the highest level, so every level passes until setLogThreshold lowers it.
int g_threshold = LogLevel_DEVEL;
bool g_localTimestamps = false;
int g_timestampStyle = 0;
CriticalCallback g_criticalCallback = nullptr;

constexpr int kMaxTraceFrames = 15;

// Messages of a database layer that are expected noise and never reported.
bool isFilteredOut(const std::string &message, const std::string &channel)
{
    // Checked before the threshold, and it returns early, so a matching message is neither written
    // nor, at CRITICAL, followed by the exit.
    return channel == "DatabaseQuery" &&
           (message == "sqlite3_prepare failed no such column: string_id" ||
            boost::algorithm::contains(
                message, "db_exec() select * from instance_properties where string_id = '"));
}

std::string orUnknown(const std::string &part)
{
    return part.empty() ? std::string("<unknown>") : part;
}

// One backtrace_symbols entry, "module(function+offset) [address]", as a
// trace line.
std::string describeFrame(int index, const char *symbol)
{
    // A null symbol gives empty text, so all three parts print as "<unknown>".
    const std::string text(symbol ? symbol : "");
    std::string module, function, address;
    const auto open = text.find('(');
    const auto close = text.find(')', open == std::string::npos ? 0 : open);
    // The module ends at the first '(' or space. For "app(_Z3foov+0x1a) [0x4005d6]" this gives
    // module "app", mangled "_Z3foov", function "foo()" and address "0x4005d6".
    module = text.substr(0, std::min(open, text.find(' ')));
    if (open != std::string::npos && close != std::string::npos) {
        const std::string inside = text.substr(open + 1, close - open - 1);
        // The name stops at the '+' offset, and a frame with only "+0x…" leaves the function
        // unknown.
        const std::string mangled = inside.substr(0, inside.find('+'));
        if (!mangled.empty()) {
            int status = 0;
            std::unique_ptr<char, decltype(&std::free)> demangled(
                abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
            // If demangling fails, as it does for a plain C name such as "main", the raw name is
            // kept with "(...)" appended.
            function = status == 0 && demangled ? std::string(demangled.get()) : mangled + "(...)";
        }
    }
    const auto bracket = text.find('[');
    if (bracket != std::string::npos) {
        const auto endBracket = text.find(']', bracket);
        address =
            text.substr(bracket + 1, endBracket == std::string::npos ? std::string::npos
                                                                     : endBracket - bracket - 1);
    }
    // "%4s" right-pads the index, so 3 becomes "  #3".
    return (boost::format("%4s%s in %s from %s") % ("#" + std::to_string(index)) %
            orUnknown(address) % orUnknown(function) % orUnknown(module))
        .str();
}

} // namespace

LogBase::LogBase()
{
    m_registration = logSinks.insert(logSinks.end(), this);
}

LogBase::~LogBase()
{
    logSinks.erase(m_registration);
}

// A no-op default, so a sink overrides this only if it uses pointers.
void LogBase::handlePointer(void *) {}

const std::string &logLevelName(int level)
{
    // Built once, thread-safe, on first use.
    static const std::string names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    // There is no bounds check here: level must be 0 to 5.
    return names[level];
}

const std::string &strictLogLevelName(int lvl)
{
    // An out-of-range level is logged at CRITICAL, which exits before the lookup.
    if (!(lvl >= 0 && lvl <= LogLevel_DEVEL))
        logFailedAssertion("lvl >= 0 && lvl <= LogLevel_DEVEL",
                           "../../../../deps/vexlog/src/lib/log", 216);
    return logLevelName(lvl);
}

std::string formatLogTimestamp(int style)
{
    namespace pt = boost::posix_time;
    const pt::ptime now =
        g_localTimestamps ? pt::microsec_clock::local_time() : pt::microsec_clock::universal_time();
    // Style 2 is the basic ISO form without separators, and any other nonzero style is the
    // extended form.
    if (style == 2)
        return pt::to_iso_string(now);
    std::string text = pt::to_iso_extended_string(now);
    if (style != 0)
        return text;
    // The default style always has a space and six fraction digits, so its
    // width stays fixed at 26 characters.
    text[10] = ' ';
    // Boost drops the fraction when it is zero, which would make the width shorter.
    if (text.find('.') == std::string::npos)
        text += ".000000";
    return text;
}

void setLogThreshold(int threshold)
{
    g_threshold = threshold;
}

void setLocalTimestamps(bool local)
{
    g_localTimestamps = local;
}

void setTimestampStyle(int style)
{
    g_timestampStyle = style;
}

void setCriticalCallback(CriticalCallback callback)
{
    g_criticalCallback = callback;
}

void logMessage(const std::string &message, int level, const std::string &channel, uint64_t id)
{
    if (isFilteredOut(message, channel))
        return;
    // A lower number is more severe, so a message passes when its level is at most the threshold.
    if (level <= g_threshold) {
        const std::string idText = id != 0 ? std::to_string(id) : std::string();
        const std::string timestamp = formatLogTimestamp(g_timestampStyle);
        // Level ERROR, channel "Net" and id 7 give "<time>|ERROR   |Net           |7  |"; an id of
        // 0 leaves the last column blank.
        const std::string prefix = (boost::format("%s|%-8s|%-14s|%-3s|") % timestamp %
                                    logLevelName(level) % channel % idText)
                                       .str();
        // Continuation lines are indented by the width of the prefix so they line up under the
        // first line's text.
        const std::string line =
            prefix + (message.find('\n') == std::string::npos
                          ? message
                          : boost::algorithm::replace_all_copy(
                                message, "\n", "\n" + std::string(prefix.size(), ' ')));
        writeToSinks(logSinks, message, level, channel, id, timestamp, line);
        // The callback runs only after every sink has the line.
        if (level == LogLevel_CRITICAL && g_criticalCallback)
            g_criticalCallback(message, channel, id, timestamp, line);
    }
    // This sits outside the threshold test, so CRITICAL exits even when its output is suppressed.
    if (level == LogLevel_CRITICAL)
        std::exit(1);
}

void logFailedAssertion(const char *expression, const char *path, int line,
                        const std::string &explanation)
{
    logMessage(std::string("Assertion \"") + expression + "\" failed at " + path + ":" +
                   std::to_string(line) + "; " + explanation,
               LogLevel_CRITICAL, std::string(), 0);
}

void printStackTrace()
{
    // The header goes through the threshold, but the frame lines skip the filter, the threshold
    // and the prefix.
    logMessage("Printing Trace:", LogLevel_DEVEL, std::string(), 0);
    void *frames[kMaxTraceFrames];
    // Capped at 15 frames, including this function's own frame.
    const int count = backtrace(frames, kMaxTraceFrames);
    // All names come back in one block that is freed once; if it is null, each frame prints as
    // unknown.
    std::unique_ptr<char *, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                          &std::free);
    for (int i = 0; i < count; ++i) {
        const std::string line = describeFrame(i, symbols ? symbols.get()[i] : nullptr);
        for (LogBase *sink : logSinks)
            sink->write(line, LogLevel_DEVEL, std::string(), 0, std::string(), line);
    }
}

void writeToSinks(const LogSinkList &sinks, const std::string &message, int level,
                  const std::string &channel, uint64_t id, const std::string &timestamp,
                  const std::string &line)
{
    if (line.empty())
        return;
    for (LogBase *sink : sinks) {
        sink->write(message, level, channel, id, timestamp, line);
        // CRITICAL is flushed per sink because logMessage exits right after.
        if (level == LogLevel_CRITICAL)
            sink->flush();
    }
}

void flushSinks(const LogSinkList &sinks)
{
    for (LogBase *sink : sinks)
        sink->flush();
}

void broadcastValue(void *pointer, int value)
{
    broadcastValueTo(logSinks, pointer, value);
}

void broadcastValueTo(const LogSinkList &sinks, void *pointer, int value)
{
    for (LogBase *sink : sinks)
        sink->handleValue(pointer, value);
}

void broadcastPointer(void *pointer)
{
    broadcastPointerTo(logSinks, pointer);
}

void broadcastPointerTo(const LogSinkList &sinks, void *pointer)
{
    for (LogBase *sink : sinks)
        sink->handlePointer(pointer);
}

} // namespace vexlog
