/*
 * Tests the vexlog logger through sinks that subclass LogBase. Constructing a sink registers it in
 * the global logSinks and destroying it removes it, so each test's sinks see only that test's
 * messages. logMessage builds a fixed-width prefix, filters by the global threshold and drops a
 * known database message. A CRITICAL message writes and flushes every sink in registration order,
 * then runs the critical callback and ends the process with status 1, and the death tests check
 * that order on stderr. The fixture restores the DEVEL threshold after each test because the
 * threshold is process-wide.
 */
#include "vexlog/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

using namespace vexlog;

namespace {

struct Entry
{
    std::string message;
    int level;
    std::string channel;
    uint64_t id;
    std::string timestamp;
    std::string line;
};

// Keeps every write in order and counts flushes; handleValue does nothing.
class RecordingSink : public LogBase
{
public:
    void flush() override { ++flushes; }
    void handleValue(void *, int) override {}
    void write(const std::string &message, int level, const std::string &channel, uint64_t id,
               const std::string &timestamp, const std::string &line) override
    {
        entries.push_back({message, level, channel, id, timestamp, line});
    }

    std::vector<Entry> entries;
    int flushes = 0;
};

// Reports every call on stderr so that a death test can see their order.
class TracingSink : public LogBase
{
public:
    explicit TracingSink(const char *name) : m_name(name) {}
    void flush() override { std::fprintf(stderr, "flush %s\n", m_name); }
    void handleValue(void *, int) override {}
    void write(const std::string &, int, const std::string &, uint64_t, const std::string &,
               const std::string &line) override
    {
        // substr(55) skips the fixed prefix, leaving only the message text for the expected
        // stderr.
        std::fprintf(stderr, "write %s %s\n", m_name, line.substr(55).c_str());
    }

private:
    const char *m_name;
};

class LogTest : public ::testing::Test
{
protected:
    // The threshold is process-wide, so a lowered threshold would otherwise filter the next test's
    // messages.
    void TearDown() override { setLogThreshold(LogLevel_DEVEL); }
};

TEST_F(LogTest, PrefixIsFiftyFiveCharactersAndContinuationLinesAlign)
{
    RecordingSink sink;
    logMessage("first\nsecond", LogLevel_ERROR, "", 0);
    ASSERT_EQ(sink.entries.size(), 1u);
    const Entry &e = sink.entries[0];
    EXPECT_EQ(e.message, "first\nsecond");
    // 26 characters is the style 0 shape 9999-99-99 99:99:99.999999.
    EXPECT_EQ(e.timestamp.size(), 26u);
    // A 26-character timestamp, then bar-separated columns: level padded to 8, channel to 14 and
    // id to 3. 26 + 8 + 14 + 3 + 4 bars = 55, and continuation lines are indented by that many
    // spaces.
    EXPECT_EQ(e.line, e.timestamp + "|ERROR   |              |   |first\n" + std::string(55, ' ') +
                          "second");
    // An ERROR message does not flush the sinks.
    EXPECT_EQ(sink.flushes, 0);
}

TEST_F(LogTest, IdAndChannelColumnsAreNotCut)
{
    RecordingSink sink;
    logMessage("m", LogLevel_DEVEL, "a-very-long-channel", 12345);
    ASSERT_EQ(sink.entries.size(), 1u);
    // The 19-character channel and the 5-digit id exceed widths 14 and 3 and are printed whole, so
    // the prefix grows.
    EXPECT_EQ(sink.entries[0].line.substr(26), "|DEVELOP |a-very-long-channel|12345|m");
    EXPECT_EQ(sink.entries[0].id, 12345u);
}

TEST_F(LogTest, ThresholdDropsLessSevereLevels)
{
    RecordingSink sink;
    logMessage("debug", LogLevel_DEBUG, "", 0);
    // The first DEBUG passes under the default DEVEL threshold. After lowering it, only WARNING
    // and lower numbers, which are more severe, pass.
    setLogThreshold(LogLevel_WARNING);
    logMessage("debug", LogLevel_DEBUG, "", 0);
    logMessage("warning", LogLevel_WARNING, "", 0);
    ASSERT_EQ(sink.entries.size(), 2u);
    EXPECT_EQ(sink.entries[0].message, "debug");
    EXPECT_EQ(sink.entries[1].message, "warning");
}

TEST_F(LogTest, DatabaseQueryNoiseIsDropped)
{
    RecordingSink sink;
    // Dropped before the critical exit, so the process goes on.
    logMessage("sqlite3_prepare failed no such column: string_id", LogLevel_CRITICAL,
               "DatabaseQuery", 0);
    logMessage("x db_exec() select * from instance_properties where string_id = 'abc'",
               LogLevel_ERROR, "DatabaseQuery", 0);
    // The drop applies only on the DatabaseQuery channel; the same text on Other is kept.
    logMessage("sqlite3_prepare failed no such column: string_id", LogLevel_ERROR, "Other", 0);
    ASSERT_EQ(sink.entries.size(), 1u);
    EXPECT_EQ(sink.entries[0].channel, "Other");
}

TEST_F(LogTest, SinkUnregistersOnDestruction)
{
    RecordingSink outer;
    {
        RecordingSink inner;
        // logSinks is global, so the count of 2 holds only while no other sink is alive.
        EXPECT_EQ(logSinks.size(), 2u);
    }
    EXPECT_EQ(logSinks.size(), 1u);
    logMessage("after", LogLevel_ERROR, "", 0);
    EXPECT_EQ(outer.entries.size(), 1u);
}

// True when text has the shape of pattern, where '9' stands for any digit.
bool hasShape(const std::string &text, const std::string &pattern)
{
    // Lengths must match first, so each 9 stands for exactly one digit.
    if (text.size() != pattern.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast keeps isdigit defined for chars with the high bit set.
        if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i]))
                              : text[i] != pattern[i])
            return false;
    }
    return true;
}

TEST_F(LogTest, TimestampStyles)
{
    const struct
    {
        int style;
        const char *withFraction;
        const char *withoutFraction;
    } cases[] = {
        {0, "9999-99-99 99:99:99.999999", "9999-99-99 99:99:99.999999"},
        {1, "9999-99-99T99:99:99.999999", "9999-99-99T99:99:99"},
        {2, "99999999T999999.999999", "99999999T999999"},
    };
    // Styles 1 and 2 may print the stamp with or without fractional seconds; style 0 has one
    // accepted shape.
    for (const auto &c : cases) {
        const std::string stamp = formatLogTimestamp(c.style);
        EXPECT_TRUE(hasShape(stamp, c.withFraction) || hasShape(stamp, c.withoutFraction))
            << c.style << ": " << stamp;
    }
}

TEST_F(LogTest, LevelNames)
{
    const char *names[] = {"CRITICAL", "ERROR", "WARNING", "DEBUG", "INFO", "DEVELOP"};
    // Level values run from 0 to LogLevel_DEVEL, so they index names directly.
    for (int level = 0; level <= LogLevel_DEVEL; ++level) {
        EXPECT_EQ(logLevelName(level), names[level]);
        EXPECT_EQ(strictLogLevelName(level), names[level]);
    }
}

TEST_F(LogTest, StackTraceGoesStraightToSinks)
{
    RecordingSink sink;
    setLogThreshold(LogLevel_CRITICAL);
    printStackTrace();
    // The announcement follows the threshold; the frames bypass it.
    ASSERT_GE(sink.entries.size(), 2u);
    // With the announcement filtered out, entry 0 is the first frame, written at DEVEL level with
    // no timestamp or prefix.
    const Entry &frame = sink.entries[0];
    EXPECT_EQ(frame.line.substr(0, 4), "  #0");
    EXPECT_NE(frame.line.find(" in "), std::string::npos);
    EXPECT_NE(frame.line.find(" from "), std::string::npos);
    EXPECT_EQ(frame.level, LogLevel_DEVEL);
    EXPECT_EQ(frame.timestamp, "");
    EXPECT_EQ(frame.message, frame.line);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, CriticalEndsTheProcessWithStatusOne)
{
    // The empty pattern accepts any stderr; only the exit status is checked.
    EXPECT_EXIT(logMessage("fatal", LogLevel_CRITICAL, "", 0), ::testing::ExitedWithCode(1), "");
}

TEST_F(LogDeathTest, CriticalBelowThresholdStillEnds)
{
    // Threshold -1 is below every level, yet the process still exits with status 1. The "^$"
    // pattern expects nothing on stderr, so the sink gets no write or flush.
    EXPECT_EXIT(
        {
            TracingSink sink("A");
            setLogThreshold(-1);
            logMessage("fatal", LogLevel_CRITICAL, "", 0);
        },
        ::testing::ExitedWithCode(1), "^$");
}

TEST_F(LogDeathTest, CriticalWritesAndFlushesEachSinkInOrder)
{
    // Sink A was registered first, so it is written and flushed before B.
    EXPECT_EXIT(
        {
            TracingSink a("A");
            TracingSink b("B");
            logMessage("fatal", LogLevel_CRITICAL, "", 0);
        },
        ::testing::ExitedWithCode(1), "write A fatal\nflush A\nwrite B fatal\nflush B\n");
}

// Has the critical callback's signature and prints only the message, so its place relative to the
// sinks' output shows.
void printingHook(const std::string &message, const std::string &, uint64_t, const std::string &,
                  const std::string &)
{
    std::fprintf(stderr, "hook %s\n", message.c_str());
}

TEST_F(LogDeathTest, CriticalHookRunsAfterSinks)
{
    // The hook prints only after the sink has written and flushed.
    EXPECT_EXIT(
        {
            TracingSink a("A");
            setCriticalCallback(printingHook);
            logMessage("fatal", LogLevel_CRITICAL, "", 0);
        },
        ::testing::ExitedWithCode(1), "write A fatal\nflush A\nhook fatal\n");
}

TEST_F(LogDeathTest, StrictLevelNameAssertsOutOfRange)
{
    // Level 6 is one past LogLevel_DEVEL. The failed assertion goes out as a critical message, so
    // the hook prints it and the process exits with status 1.
    EXPECT_EXIT(
        {
            RecordingSink sink;
            setCriticalCallback(printingHook);
            strictLogLevelName(6);
        },
        ::testing::ExitedWithCode(1),
        "hook Assertion \"lvl >= 0 && lvl <= LogLevel_DEVEL\" failed at "
        "../../../../deps/vexlog/src/lib/log:216; \n");
}

} // namespace
