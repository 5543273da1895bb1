/*
 * Runs command lines through the shell, judges their wait status and quotes text for use in them.
 * The other two run functions go through RunShellCommand, which passes the text on unaltered, so
 * variable parts must be quoted beforehand with ShellArgument or SingleQuoted.
 */
#include "utils/shell.h"

#include <sys/wait.h>
#include <syslog.h>

#include <cstdlib>

#include "utils/log_text.h"

namespace qv::upgrader::utils {

namespace {

bool IsPlainShellChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '.':
    case '/':
    case '-':
    case '+':
    case ',':
    case ':':
    case '=':
    case '@':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

// The only call of system() in the driver.
int RunShellCommand(const std::string& command) { return std::system(command.c_str()); }

int RunAndReportShellCommand(const std::string& command) {
  const int status = RunShellCommand(command);
  SystemLog(LOG_DEBUG, "Ran %s retval %d\n", command.c_str(), status);
  return status;
}

void RunShellCommandIgnoringStatus(const std::string& command) {
  static_cast<void>(RunShellCommand(command));
}

bool CommandSucceeded(int status) {
  // WEXITSTATUS has meaning only after WIFEXITED holds, so the order matters.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ShellArgument(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) {
    if (!IsPlainShellChar(c)) {
      plain = false;
      break;
    }
  }
  return plain ? text : SingleQuoted(text);
}

std::string SingleQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace qv::upgrader::utils
