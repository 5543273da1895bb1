// The clock flag repair against the fake bus. Records go to /tmp/upgrade_log,
// which lives in this process's private /tmp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fake_i2c_bus.h"
#include "tests/support/upgrade_log.h"
#include "upgrader/rtc.h"

namespace {

using qv::platform::FakeI2cBus;
using qv::testing::UpgradeLogTexts;
using Events = std::vector<std::string>;

// Drops the log before each test, so that records left by an earlier one are not read as this
// test's.
class RtcRepair : public ::testing::Test {
 protected:
  void SetUp() override { ::unlink("/tmp/upgrade_log"); }
};

// The bus traffic up to and including the flags read; each list of a run that gets that far starts
// with it.
const Events kReadFlags = {"open /dev/i2c-0", "slave 0x68 force", "write 0f", "read 1"};

// Takes the first list by value, so appending leaves kReadFlags unchanged for the next case.
Events Then(Events events, const Events& more) {
  events.insert(events.end(), more.begin(), more.end());
  return events;
}

struct FlagCase {
  uint8_t flags;
  Events events;
  uint8_t flagsAfter;
};

TEST_F(RtcRepair, ClearsOnlyTheStopBitAndWritesNothingWhenItIsClear) {
  // The stop bit is 0x04: 0x44 is written back as 0x40 and 0xFF as 0xFB, the other bits kept. With
  // the bit already clear, as in 0xFB, the bus is closed straight after the read.
  const FlagCase cases[] = {
      {0x44, Then(kReadFlags, {"write 0f 40", "close"}), 0x40},
      {0x04, Then(kReadFlags, {"write 0f 00", "close"}), 0x00},
      {0xFF, Then(kReadFlags, {"write 0f fb", "close"}), 0xFB},
      {0x00, Then(kReadFlags, {"close"}), 0x00},
      {0xFB, Then(kReadFlags, {"close"}), 0xFB},
  };
  for (const FlagCase& c : cases) {
    // Without the int a uint8_t would be streamed as a character, not as a hex number.
    SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << int{c.flags});
    FakeI2cBus fresh;
    fresh.registers[0x0F] = c.flags;
    qv::upgrader::utils::ClearRtcOscillatorStopFlag(fresh);
    // Comparing the whole list also catches an extra, missing or reordered bus operation.
    EXPECT_EQ(fresh.events, c.events);
    EXPECT_EQ(fresh.registers[0x0F], c.flagsAfter);
    EXPECT_FALSE(fresh.IsOpen());
  }
  // The log is not removed between the cases, so a record from any of them would show here.
  EXPECT_EQ(UpgradeLogTexts(), std::vector<std::string>{}) << "a repair that works logs nothing";
}

struct FailureCase {
  const char* name;
  // Sets up the fault on the fresh bus before the repair runs; a lambda without captures converts
  // to this pointer.
  void (*script)(FakeI2cBus&);
  Events events;
  const char* record;
};

TEST_F(RtcRepair, EachFailureLogsItsRecordClosesTheBusAndStops) {
  const FailureCase cases[] = {
      {"open",
       [](FakeI2cBus& b) { b.openFails = true; },
       {"open /dev/i2c-0"},
       "Unable to open I2C device to check RTC"},
      {"slave",
       [](FakeI2cBus& b) { b.selectFails = true; },
       {"open /dev/i2c-0", "slave 0x68 force", "close"},
       "Unable to Set I2C slave to RTC"},
      {"pointer write error",
       [](FakeI2cBus& b) { b.writeResults = {-1}; },
       {"open /dev/i2c-0", "slave 0x68 force", "write 0f", "close"},
       "Unable to set RTC to flags register"},
      {"pointer write takes nothing",
       [](FakeI2cBus& b) { b.writeResults = {0}; },
       {"open /dev/i2c-0", "slave 0x68 force", "write 0f", "close"},
       "Unable to set RTC to flags register"},
      {"read error", [](FakeI2cBus& b) { b.readResults = {-1}; }, Then(kReadFlags, {"close"}),
       "Unable to read RTC flags register"},
      {"read gives nothing", [](FakeI2cBus& b) { b.readResults = {0}; },
       Then(kReadFlags, {"close"}), "Unable to read RTC flags register"},
      {"flag write short",
       [](FakeI2cBus& b) {
         // The first result answers the one-byte pointer write, the second the two-byte flag
         // write, of which 1 is only half.
         b.writeResults = {1, 1};
       },
       Then(kReadFlags, {"write 0f 40", "close"}), "Unable to clear RTC OSC flag"},
      {"flag write error",
       [](FakeI2cBus& b) {
         b.writeResults = {1, -1};
       },
       Then(kReadFlags, {"write 0f 40", "close"}), "Unable to clear RTC OSC flag"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink("/tmp/upgrade_log");
    FakeI2cBus fresh;
    // Has 0x04 set, so a run that meets no earlier fault reaches the flag write.
    fresh.registers[0x0F] = 0x44;
    c.script(fresh);
    qv::upgrader::utils::ClearRtcOscillatorStopFlag(fresh);
    EXPECT_EQ(fresh.events, c.events);
    EXPECT_FALSE(fresh.IsOpen());
    // Exactly one record: the log is removed for each case, as SetUp runs only once for the whole
    // loop.
    EXPECT_EQ(UpgradeLogTexts(), std::vector<std::string>{c.record});
  }
}

}  // namespace
