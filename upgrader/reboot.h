#pragma once
// The end of every upgrade run: the companion programs are stopped and the
// system-on-chip's watchdog is armed directly, so that it resets the device.
// No reboot call is made; the reset is the reboot. Also the helpers that find
// a running program by its command line in /proc and stop it.
#include <functional>
#include <string>

// Flushes the file systems, stops the programs started as `watchdog` and
// `ledFlasher` (empty texts when none were started; only processes of the
// run's own user are stopped, see check_process), writes 5000 ms into the
// watchdog count word at physical 0x80056050 and sleeps 15 s while the
// watchdog resets the device. Returns `success` unchanged on every path:
// after the sleep, or at once when /dev/mem cannot be opened ("Unable to open
// mem: ...") or mapped ("mmap failed."), both reported on standard output.
[[nodiscard]] int SyncAndReboot(const std::string& watchdog, const std::string& ledFlasher,
                                int success);

namespace qv::upgrader::utils {

// Process id of the first process, in /proc listing order, that runs as the
// caller's own user (every one of its user ids is the caller's effective
// one) and whose command line (arguments joined by blanks) begins with
// `name`; trailing white space of `name` is ignored. A process of another
// user is never found, whatever its command line. Returns 0 when none matches, when `name` is empty
// or blank ("Util: no command specified") or when /proc cannot be opened
// ("Util: unable to open the /proc directory, ..."), both on standard output.
[[nodiscard]] int check_process(const char* name);

// Sends SIGTERM to the process check_process(name) finds. Without `wait`,
// returns whether the signal was delivered. With `wait`, polls for its end
// for about 100 ms, then probes up to 11 times, a second apart, whether it
// has ended (true as soon as it has), then sends SIGKILL and returns whether
// that was delivered. False when no process
// matches. With `verbose`, each signal is announced on standard output as
// "<prefix or Util>: sending SIGTERM to <name>".
bool kill_process(const char* name, bool wait, const char* prefix, bool verbose);

// kill_process with the one-second pause between probes supplied by the
// caller, so the probe and signal sequence can be checked without waiting
// (the first 100 ms poll stays real).
bool kill_process(const char* name, bool wait, const char* prefix, bool verbose,
                  const std::function<void()>& pause);

}  // namespace qv::upgrader::utils
