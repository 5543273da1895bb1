#include "tools/udpack/options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/common/parse_number.h"

namespace qv::udpack {

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "udpack%s%s: %s (see 'udpack%s%s --help')\n", command.empty() ? "" : " ",
               command.c_str(), message.c_str(), command.empty() ? "" : " ", command.c_str());
  return kUsage;
}

int Failure(const std::string& message) {
  std::fprintf(stderr, "udpack: %s\n", message.c_str());
  return kFailed;
}

bool ParseNumber(const std::string& text, uint32_t max, uint32_t& value) {
  uint64_t number = 0;
  if (!qv::tools::ParseUnsignedNumber(text, max, number)) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

bool SplitIndexed(const std::string& text, uint32_t& index, std::string& rest) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) return false;
  if (!ParseNumber(text.substr(0, eq), 0xFFFFFFFFu, index)) return false;
  rest = text.substr(eq + 1);
  return true;
}

bool InputExists(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  error = path + ": " + std::strerror(errno);
  return false;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Args::AtOption() {
  if (Done() || endOfOptions_) return false;
  if (argv_[next_] == "--") {
    endOfOptions_ = true;
    ++next_;
    return false;
  }
  return argv_[next_].size() > 1 && argv_[next_][0] == '-';
}

std::pair<std::string, std::string> Args::Split(const std::string& option, bool& hasValue) {
  const auto eq = option.find('=');
  hasValue = option.rfind("--", 0) == 0 && eq != std::string::npos;
  if (!hasValue) return {option, ""};
  return {option.substr(0, eq), option.substr(eq + 1)};
}

bool Args::Value(bool hasInline, std::string& inlineValue, std::string& value) {
  if (hasInline) {
    value = inlineValue;
    return true;
  }
  if (Done()) return false;
  value = Take();
  return true;
}

int ParseReading(Args& args, GlobalFlags& global, const std::string& cmd, const char* help,
                 bool allowJson, bool allowDevice, size_t wanted,
                 std::vector<std::string>& positional, ReadingFlags& flags) {
  while (!args.Done()) {
    if (!args.AtOption()) {
      if (!args.Done()) positional.push_back(args.Take());
      continue;
    }
    bool hasInline = false;
    auto [option, inlineValue] = Args::Split(args.Take(), hasInline);
    if (allowDevice && option == "--trust") {
      if (!args.Value(hasInline, inlineValue, flags.trust) || flags.trust.empty()) {
        return UsageError(cmd, "--trust needs a file of PEM certificates");
      }
      std::string error;
      if (!InputExists(flags.trust, error)) return UsageError(cmd, error);
      continue;
    }
    if (hasInline) return UsageError(cmd, "unknown option " + option + "=" + inlineValue);
    if (option == "--help" || option == "-h") {
      std::fputs(help, stdout);
      std::exit(kOk);
    } else if (option == "--verbose") {
      global.verbose = true;
    } else if (option == "--quiet") {
      global.quiet = true;
    } else if (allowJson && option == "--json") {
      flags.json = true;
    } else if (allowDevice && option == "--device") {
      flags.device = true;
    } else {
      return UsageError(cmd, "unknown option " + option);
    }
  }
  if (positional.size() != wanted) {
    return UsageError(cmd, positional.size() < wanted ? "missing argument" : "too many arguments");
  }
  return -1;
}

}  // namespace qv::udpack
