// The console task: the start, the keys by their exact codes, the watchdog's window and the
// quiet end when another task stops the gateway. Each pass waits a tick for a key on the
// fake clock, so time moves only by the passes the task makes.
#include "tests/unit/console/console_fixture.h"

#include <chrono>
#include <thread>

namespace {

using ConsoleTask = Console;

const std::string STARTED_LINE = "Gateway started!\n\n";

// WAITFOR - wait (bounded) until done() holds; whether it did
template <class F>
bool WAITFOR(F done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// RESOURCEFREE - whether nobody holds WATCHDOG
bool RESOURCEFREE()
{
    if (!WATCHDOG.lock.try_lock())
        return false;
    WATCHDOG.lock.unlock();
    return true;
}

// BUSYFOR - a transaction taken age seconds ago, on the tick clock and on the calendar
void BUSYFOR(int64_t age)
{
    LINES[0].procstart = CLOCKNS() - age * NS_PER_SECOND;
    LINES[0].procout = TIMENOW() - age;
}

TEST_F(ConsoleTask, WatchdogTripsPastItsLimitOnTheTickClock)
{
    // A key that does nothing gives one pass with one watchdog check; q ends the task after it
    struct row {
        const char *label;
        uint32_t limit;     // WATCHDOG_SECONDS
        int64_t age;        // of the transaction in progress; -1: the link is idle
        int64_t calendar;   // where the calendar clock stands at the check
        const char *trip;   // the console text of a trip, "" when the check must not trip
    };
    const row rows[] = {
        {"age 800", 800, 800, T0, ""},
        {"age 801", 800, 801, T0, "801 - 739920947 > 800\nGateway/IXO Comm Appears Hung!\n\n"},
        {"age 3600: no upper window on the tick clock", 800, 3600, T0,
         "3600 - 739918148 > 800\nGateway/IXO Comm Appears Hung!\n\n"},
        {"calendar set back below LINES[0].procout", 800, 801, T0 - 86400,
         "801 - 739920947 > 800\nGateway/IXO Comm Appears Hung!\n\n"},
        {"calendar set a day forward, young transaction", 800, 10, T0 + 86400, ""},
        {"idle link", 800, -1, T0, ""},
        {"WATCHDOG_SECONDS 30, age 30", 30, 30, T0, ""},
        {"WATCHDOG_SECONDS 30, age 31", 30, 31, T0, "31 - 739921717 > 30\nGateway/IXO Comm Appears Hung!\n\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        CONFIG.lines[0].watchdogsecs = r.limit;
        FAKE_SETTIME(T0);
        if (r.age >= 0) {
            BUSYFOR(r.age);
        } else {
            LINES[0].procstart = 0;
            LINES[0].procout = 0;
        }
        FAKE_SETTIME(r.calendar);
        SYSSTATUS = RUNNING;
        FAKE_KEYS("xq");
        TASK2();
        EXPECT_EQ(TAKE(), STARTED_LINE + r.trip);
        EXPECT_EQ(SYSSTATUS.load(), STOPPING);
        EXPECT_EQ(STOPEXIT(), r.trip[0] != '\0' ? EXIT_HUNG : EXIT_STOPPED);
        EXPECT_EQ(DRAINKEYS(), r.trip[0] != '\0' ? "q" : "") << "a trip ends the task at once";
        EXPECT_TRUE(RESOURCEFREE());
    }
}

TEST_F(ConsoleTask, WatchdogTripsInTheFirstPassAt801Seconds)
{
    // The age goes through 799 and 800 for many passes before it reaches 801
    BUSYFOR(799);
    TASK2();
    EXPECT_EQ(TAKE(), STARTED_LINE + "801 - 739920949 > 800\nGateway/IXO Comm Appears Hung!\n\n");
    EXPECT_EQ(TIMENOW(), T0 + 2);
    EXPECT_EQ(SYSSTATUS.load(), STOPPING);
    EXPECT_STREQ(STOPCAUSE(), "watchdog: the terminal link hung");
    EXPECT_TRUE(RESOURCEFREE());
}

TEST_F(ConsoleTask, KeysByTheirExactCode)
{
    // Each row's keys are followed by "qs": the q stops the gateway and the s stays unread
    struct row {
        const char *label;
        std::string keys;
        std::string text;       // after "Gateway started!"
        int debug;
        const char *unread;
    };
    const row rows[] = {
        {"help", "?", HELPTEXT, 0, "s"},
        {"status", "s", IDLESCREEN, 0, "s"},
        {"debug on", "d", "Debug ON\n", 1, "s"},
        {"debug on and off", "dd", "Debug ON\nDebug OFF\n", 0, "s"},
        {"debug on shows on the status screen", "ds", "Debug ON\n" +
             IDLESCREEN.substr(0, IDLESCREEN.size() - 8) + "Debug mode ON\nReady!\n\n", 1, "s"},
        {"q stops", "q", "", 0, "qs"},
        {"e stops", "e", "", 0, "qs"},
        {"upper case", "QEDS", "", 0, "s"},
        {"code 0", std::string(1, '\0'), "", 0, "s"},
        {"8-bit codes of ? d e q s", "\xbf\xe4\xe5\xf1\xf3", "", 0, "s"},
        {"other characters", "x1 \r\n\t/", "", 0, "s"},
        {"cursor keys", "\x1b[A\x1b[D\x1b[d\x1b[1;5A\x1bOD", "", 0, "s"},
        {"function keys", "\x1bOP\x1bOq\x1b[15~\x1b[[A", "", 0, "s"},
        {"Alt keys", "\x1b" "d" "\x1b" "q" "\x1b" "e" "\x1b" "s", "", 0, "s"},
        {"a key after a cursor key", "\x1b[Bd", "Debug ON\n", 1, "s"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        DEBUG = 0;
        SYSSTATUS = RUNNING;
        FAKE_KEYS(r.keys + "qs");
        TASK2();
        EXPECT_EQ(TAKE(), STARTED_LINE + r.text);
        EXPECT_EQ(DEBUG.load(), r.debug);
        EXPECT_EQ(SYSSTATUS.load(), STOPPING);
        EXPECT_EQ(DRAINKEYS(), r.unread);
    }
}

TEST_F(ConsoleTask, KeysPressedDuringTheStartWaitForIt)
{
    SYSSTATUS = STARTING;
    FAKE_KEYS("dq");
    int64_t before = FAKE_TICKS();
    std::thread task(TASK2);
    // the task polls the state once a tick; the keys wait meanwhile
    bool polled = WAITFOR([&] { return FAKE_TICKS() > before + 100; });
    EXPECT_TRUE(polled);
    EXPECT_EQ(TAKE(), "");
    EXPECT_EQ(DEBUG.load(), 0);
    RUNGATEWAY();
    task.join();
    EXPECT_EQ(TAKE(), STARTED_LINE + "Debug ON\n");
    EXPECT_EQ(DEBUG.load(), 1);
    EXPECT_EQ(SYSSTATUS.load(), STOPPING);
}

TEST_F(ConsoleTask, AStopByAnotherTaskEndsItWithoutAWord)
{
    std::thread task(TASK2);
    std::string seen;
    bool started = WAITFOR([&] {
        seen += TAKE();
        return seen == STARTED_LINE;
    });
    EXPECT_TRUE(started) << seen;
    STOPGATEWAY("SNPP EXIT from 192.0.2.33");   // the SNPP command EXIT, say
    FAKE_KEYS("s");         // a key waiting then is not acted on
    task.join();
    EXPECT_EQ(TAKE(), "");
}

TEST_F(ConsoleTask, AStopBeforeTheGatewayRanEndsItWithoutAWord)
{
    SYSSTATUS = STOPPING;   // a stop signal while the network was starting
    FAKE_KEYS("s");
    TASK2();
    EXPECT_EQ(TAKE(), "");
    EXPECT_EQ(DRAINKEYS(), "s");
}

} // namespace
