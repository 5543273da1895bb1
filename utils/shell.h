#pragma once
// The one way the driver runs a shell command: the command text goes to the
// system library's system() call, which starts /bin/sh -c and waits for it.
// Callers pick how much of the outcome matters to them:
//
//  - RunShellCommandIgnoringStatus: removals, kills, remounts and the like,
//    where a daemon that is not running or a file already gone is normal and
//    must not change the course of the run;
//  - RunShellCommand: the raw wait status, judged with CommandSucceeded (the
//    validator);
//  - RunAndReportShellCommand: the same, and the status also goes to the
//    system log at debug priority as "Ran COMMAND retval STATUS" (the flash
//    tools and the commands around them).
//
// Statuses are raw wait statuses, as the upgrade-log records show them: an
// exit status of 1 reads 256.
#include <string>

namespace qv::upgrader::utils {

// Runs `command` through the shell and waits for it. Returns the wait status
// that system() gives: -1 when no shell could be started.
[[nodiscard]] int RunShellCommand(const std::string& command);

// As RunShellCommand, then reports "Ran COMMAND retval STATUS" (with a line
// feed) to the system log at debug priority. Returns the same status.
[[nodiscard]] int RunAndReportShellCommand(const std::string& command);

// As RunShellCommand, with the status dropped on purpose.
void RunShellCommandIgnoringStatus(const std::string& command);

// Whether a command run with system() succeeded, from the status it returned:
// only an exit with status 0 does. -1 (no shell could be started) fails, and
// so does a tool killed by a signal, whichever way the status shows it: a
// shell that runs a lone command in its own place (BusyBox's) hands back the
// signal itself, whose exit-status byte is 0; others exit with 128 + the
// signal number.
[[nodiscard]] bool CommandSucceeded(int status);

// `text` as one shell word: unchanged when it consists only of characters the
// shell gives no meaning (letters, digits and _ . / - + , : = @ %), otherwise
// inside single quotes with each embedded quote written '\''. The empty text
// becomes '' so that it stays an argument.
std::string ShellArgument(const std::string& text);

// `text` inside single quotes whatever it holds, each embedded quote written
// '\''.
std::string SingleQuoted(const std::string& text);

}  // namespace qv::upgrader::utils
