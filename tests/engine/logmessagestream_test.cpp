#include "enginetest.h"

#include "patchengine/logmessagestream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace patchengine;
using enginetest::LogCapture;
using enginetest::Messages;

namespace {

// Messages held on a thread reach the sinks only when they are logged, in
// their order; the thread's own messages flow again once the holding ends,
// and other threads' never stop.
TEST(HeldLogMessages, LogsWhatWasHeldOnlyWhenAskedTo)
{
    LogCapture log;
    HeldLogMessages held;
    {
        HeldLogMessages::Holding holding(&held);
        logMessageStream(vexlog::LogLevel_DEBUG) << "first " << 1;
        std::thread([] { logMessageStream(vexlog::LogLevel_WARNING) << "elsewhere"; }).join();
        logMessageStream(vexlog::LogLevel_ERROR) << "second";
    }
    logMessageStream(vexlog::LogLevel_DEBUG) << "after";
    EXPECT_EQ(log.messages, Messages({"WARNING: elsewhere", "DEBUG: after"}));
    EXPECT_TRUE(held.Complete());
    log.messages.clear();
    held.Log();
    EXPECT_EQ(log.messages, Messages({"DEBUG: first 1", "ERROR: second"}));
}

// A piece of work that logs without end holds a bounded amount: past it,
// the messages are given up and say so, and nothing of them is logged.
TEST(HeldLogMessages, GivesUpWhatGrowsPastItsBound)
{
    LogCapture log;
    HeldLogMessages held;
    const std::string line(1000, 'x');
    {
        HeldLogMessages::Holding holding(&held);
        for (int i = 0; i < 2000; ++i)
            logMessageStream(vexlog::LogLevel_DEBUG) << line;
    }
    EXPECT_FALSE(held.Complete());
    held.Log();
    EXPECT_TRUE(log.messages.empty());
}

} // namespace
