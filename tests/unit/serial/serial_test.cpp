// The real serial driver (platform/serial.cpp: its transmit buffer, its waits, its watch on
// held output) on a fake device and the fake clock: a TAP block that fills the transmit
// buffer exactly goes whole and a byte more has no room; output that leaves slowly is never
// taken for output the terminal holds, and output that stops leaving is.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/shared_state.h"
#include "platform/serial.h"
#include "tap/tap.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/unit/serial/fake_device.h"

namespace {

constexpr int64_t SECOND = 37;          // ticks

class Driver : public ::testing::Test {
protected:
    std::unique_ptr<uint8_t[]> rx, tx;  // exactly their sizes: ASan sees a byte past them
    char block[TAPBLOCKLEN];

    // OPEN - the line on a device that sends bytespersecond, for heldafter seconds (-1:
    // for good), with a transmit buffer of txsize bytes
    void OPEN(size_t txsize, int64_t bytespersecond, int64_t heldafter = -1)
    {
        FAKE_DEVICE_RESET(bytespersecond, heldafter);
        rx = std::make_unique<uint8_t[]>(RXBUFSIZE);
        tx = std::make_unique<uint8_t[]>(txsize);
        LINES[0].siop = V24_INSTALL("fake", rx.get(), RXBUFSIZE, tx.get(), txsize);
        ASSERT_TRUE(V24_ISOPEN(LINES[0].siop));
        (void)FAKE_CONSOLE_TAKE();
    }

    // BIGGEST - the largest block there is, 1023 characters: with its CR it fills TAPBLOCKLEN
    std::string BIGGEST()
    {
        const std::string text(2000, 'x');
        EXPECT_EQ(TAPBLOCK(block, "1234567", text.c_str()) + 1, size_t(TAPBLOCKLEN));
        return std::string(block) + "\r";
    }

    void TearDown() override
    {
        V24_REMOVE(LINES[0].siop);
        LINES[0].siop = nullptr;
    }
};

TEST_F(Driver, BlockThatFillsTheTransmitBufferExactlyGoesWhole)
{
    const std::string whole = BIGGEST();
    OPEN(whole.size(), 960);
    FAKE_DEVICE_REFUSE();                   // the device takes nothing until told
    EXPECT_EQ(MDSENDCR(block), 1) << "every byte has its place, the last one too";
    const int64_t before = FAKE_TICKS();
    EXPECT_EQ(V24_SEND(LINES[0].siop, 'x', SECOND), -1) << "a byte more has no room";
    EXPECT_EQ(FAKE_TICKS() - before, SECOND);
    EXPECT_EQ(FAKE_DEVICE_SENT(), "");      // the device takes again from here
    EXPECT_EQ(V24_RECEIVE(LINES[0].siop, 1), -1);    // the wait hands the buffer to the device
    EXPECT_EQ(FAKE_DEVICE_SENT(), whole) << "nothing lost, doubled or added at the edge";
    EXPECT_EQ(V24_STALLS(LINES[0].siop), 0);
}

TEST_F(Driver, OutputThatLeavesSlowlyIsNeverTakenForHeld)
{
    // The driver looks at the device's queue at its waits' deadlines: output held counts
    // from the last look that saw a byte leave, and HOLDSECONDS (10 s) after it the held
    // output is a line problem and the wait ends
    struct holdcase {
        const char *label;
        int64_t bytespersecond;
        int64_t heldafter;              // seconds the device sends before the terminal holds it
        int64_t ended;                  // seconds the wait of 50 s took
        int stalls;
    } cases[] = {
        {"300 bit/s: the block takes 34 s and moves all the while", 30, -1, 50, 0},
        {"held by XOFF from the start: nothing leaves", 30, 0, 10, 1},
        {"moving for 5 s, then held: 10 s after the look that saw it move", 30, 5, 20, 1},
    };
    for (const holdcase &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string whole = BIGGEST();
        OPEN(TXBUFSIZE, c.bytespersecond, c.heldafter);
        const int stalls = V24_STALLS(LINES[0].siop);
        ASSERT_EQ(MDSENDCR(block), 1);
        const int64_t before = FAKE_TICKS();
        EXPECT_EQ(V24_RECEIVE(LINES[0].siop, 50 * SECOND), -1);
        EXPECT_NEAR(FAKE_TICKS() - before, c.ended * SECOND, 1);
        EXPECT_EQ(V24_STALLS(LINES[0].siop) - stalls, c.stalls);
        const std::string journal = FAKE_CONSOLE_TAKE();
        EXPECT_EQ(journal.find("line problem") != std::string::npos, c.stalls > 0) << journal;
        EXPECT_EQ(FAKE_DEVICE_SENT(), whole) << "the device took it all";
        if (c.stalls == 0) {
            EXPECT_EQ(FAKE_DEVICE_QUEUED(), 0) << "and sent it all";
        }
        V24_REMOVE(LINES[0].siop);
    }
}

} // namespace
