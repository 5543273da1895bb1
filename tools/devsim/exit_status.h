#pragma once
// Exit statuses of devsim itself; any other status is the command's own
// (128 + N when the command was ended by signal N). Shared by devsim and the
// test helper that runs it.
namespace qv::devsim {

inline constexpr int kExitReset = 120;    // the device reset (watchdog or power cut)
inline constexpr int kExitTimeout = 121;  // --timeout ran out; the device was stopped
inline constexpr int kExitFailure = 125;  // devsim could not set up or run the device
inline constexpr int kExitUsage = 2;      // bad command line

}  // namespace qv::devsim
