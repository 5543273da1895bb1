// Runs one flash, partition-check or 1.8-removal operation inside the
// simulated device and prints what it did, for the tests outside to check
// (RAM is lost when the device stops, so what lies in /tmp is shown here):
//
//   result: true|false
//   syslog: PRIORITY TEXT      one line per system-log message, in order
//   log: LINE                  each line of /tmp/upgrade_log
//   dump: PATH SIZE SHA1       for each --dump PATH ("dump: PATH missing")
//
// System-log messages are caught by binding /dev/log in the device before the
// operation runs. The program refuses to run outside the device: the
// operations it reaches remove system files and run flash tools.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "utils/flash.h"
#include "utils/legacy_removal.h"
#include "utils/sha1/partition_validation.h"
#include "utils/sha1/sha1.h"
#include "utils/upgrade_log.h"
#include "utils/unique_fd.h"

namespace {

namespace u = qv::upgrader::utils;
using qv::upgrader::utils::UniqueFd;

constexpr const char* kUsage =
    "usage: utils_device_driver [--mkdir PATH]... [--dump PATH]... OPERATION ARGS...\n"
    "  --mkdir PATH  make a directory at PATH first (to stand in a temp file's way)\n"
    "  --dump PATH   show PATH's size and digest afterwards\n"
    "operations:\n"
    "  validate-mtd NAME LABEL SIZE EXACT(0|1) TYPE\n"
    "  read-nor|write-nor|read-nand|write-nand DEVICE OFFSET PATH LENGTH\n"
    "  write-buffer-nor|write-buffer-nand DEVICE OFFSET SOURCE-FILE\n"
    "  erase-nor|erase-nand DEVICE OFFSET COUNT\n"
    "  validate-nor|validate-nand DEVICE OFFSET LENGTH HEX\n"
    "  remove-1.8\n";

// Catches the datagrams syslog() sends to /dev/log.
class SyslogCatcher {
 public:
  bool Start() {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    ::unlink(addr.sun_path);
    return ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  // Prints every caught message as "syslog: PRIORITY TEXT". A message reads
  // "<PRI>Mmm dd hh:mm:ss IDENT: TEXT" (IDENT[PID] with LOG_PID); the
  // priority is PRI's low three bits. The time stamp holds no ": ", so the
  // first one ends the header.
  void Print() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const std::string message(buffer, static_cast<size_t>(n));
      const size_t text = message.find(": ");
      if (message.empty() || message[0] != '<' || text == std::string::npos) {
        std::printf("syslog: ? %s\n", Escape(message).c_str());
        continue;
      }
      const int pri = std::atoi(message.c_str() + 1);
      std::printf("syslog: %s %s\n", PriorityName(pri & 7),
                  Escape(message.substr(text + 2)).c_str());
    }
  }

 private:
  static const char* PriorityName(int level) {
    switch (level) {
      case LOG_ERR: return "err";
      case LOG_INFO: return "info";
      case LOG_DEBUG: return "debug";
      default: return "other";
    }
  }
  // Line feeds inside a message are shown as \n so each message stays one line.
  static std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out;
  }
  UniqueFd fd_;
};

void PrintUpgradeLog() {
  std::ifstream in(u::kUpgradeLogPath);
  std::string line;
  while (std::getline(in, line)) std::printf("log: %s\n", line.c_str());
}

void PrintDump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !in) {
    std::printf("dump: %s missing\n", path.c_str());
    return;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  std::string hex;
  u::sha1::GenerateSHA1HashFromBuffer(bytes.data(), static_cast<unsigned>(bytes.size()), hex);
  std::printf("dump: %s %zu %s\n", path.c_str(), bytes.size(), hex.c_str());
}

uint32_t Number(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 0)); }

bool Run(const std::vector<std::string>& a, bool& result) {
  const std::string& op = a[0];
  const size_t n = a.size();
  if (op == "validate-mtd" && n == 6) {
    result = u::ValidateMTD(a[1], a[2], Number(a[3].c_str()), a[4] == "1", a[5]);
  } else if (op == "read-nor" && n == 5) {
    result = u::ReadFromNORPart(a[1], Number(a[2].c_str()), a[3], Number(a[4].c_str()));
  } else if (op == "write-nor" && n == 5) {
    result = u::WriteFileToNORPart(a[1], Number(a[2].c_str()), a[3], Number(a[4].c_str()));
  } else if (op == "read-nand" && n == 5) {
    result = u::ReadFromNANDPart(a[1], Number(a[2].c_str()), a[3], Number(a[4].c_str()));
  } else if (op == "write-nand" && n == 5) {
    result = u::WriteFileToNANDPart(a[1], Number(a[2].c_str()), a[3], Number(a[4].c_str()));
  } else if ((op == "write-buffer-nor" || op == "write-buffer-nand") && n == 4) {
    std::ifstream in(a[3], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "utils_device_driver: cannot read %s\n", a[3].c_str());
      return false;
    }
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    const auto write = op == "write-buffer-nor" ? u::WriteBufferToNORPart : u::WriteBufferToNANDPart;
    result = write(a[1], Number(a[2].c_str()), bytes.data(), static_cast<uint32_t>(bytes.size()));
  } else if (op == "erase-nor" && n == 4) {
    result = u::EraseNORPart(a[1], Number(a[2].c_str()), Number(a[3].c_str()));
  } else if (op == "erase-nand" && n == 4) {
    result = u::EraseNANDPart(a[1], Number(a[2].c_str()), Number(a[3].c_str()));
  } else if (op == "validate-nor" && n == 5) {
    result = u::sha1::ValidateNORPart(a[1], Number(a[2].c_str()), Number(a[3].c_str()), a[4]);
  } else if (op == "validate-nand" && n == 5) {
    result = u::sha1::ValidateNANDPart(a[1], Number(a[2].c_str()), Number(a[3].c_str()), a[4]);
  } else if (op == "remove-1.8" && n == 1) {
    result = u::Post1_9UpgradeCleanup();
  } else {
    std::fputs(kUsage, stderr);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::getenv("DEVSIM_RECORD") == nullptr) {
    std::fputs("utils_device_driver: runs only inside devsim\n", stderr);
    return 2;
  }
  std::vector<std::string> dumps;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    const std::string option = argv[first];
    if (option == "--dump") {
      dumps.emplace_back(argv[first + 1]);
    } else if (option == "--mkdir") {
      if (::mkdir(argv[first + 1], 0755) != 0) {
        std::perror(argv[first + 1]);
        return 2;
      }
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  SyslogCatcher catcher;
  if (!catcher.Start()) {
    std::perror("utils_device_driver: cannot bind /dev/log");
    return 2;
  }
  // Tool output must not mix into our lines: flush before each shell runs.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bool result = false;
  if (!Run(std::vector<std::string>(argv + first, argv + argc), result)) return 2;
  std::printf("result: %s\n", result ? "true" : "false");
  catcher.Print();
  PrintUpgradeLog();
  for (const std::string& path : dumps) PrintDump(path);
  return 0;
}
