#pragma once
// Texts on their way into the upgrade log and the system log. Both logs are
// read line by line, by people and by scripts: a file name, a package header
// text or a signer's subject that holds a line feed or a terminal control
// sequence could otherwise start a line of its own that looks like a record
// the system wrote. The two writers (LogToUpgradeLog and SystemLog) escape
// every text they are given, so no caller has to remember it.
#include <string>

namespace qv::upgrader::utils {

// `text` with every control character (bytes 0x00 to 0x1F and 0x7F) written
// as a backslash, "x" and two lower-case hexadecimal digits: a line feed
// becomes "\x0a". One line feed at the very end stays as it is: the system's
// own records that end in one ("Successful firmware upgrade\n") keep it, and
// a line feed that only ends the text cannot start a forged line. A text
// without control characters comes back byte for byte (a backslash in it is
// left alone).
std::string EscapeControlCharacters(const std::string& text);

// syslog(priority, format, ...) with the formatted message escaped as above.
void SystemLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qv::upgrader::utils
