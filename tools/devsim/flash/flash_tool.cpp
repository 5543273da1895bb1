#include "tools/devsim/flash/flash_tool.h"

#include <getopt.h>

#include <cstdio>

#include "tools/devsim/device_tool.h"

namespace qv::devsim::flash {

namespace {

// getopt_long's answer for the long-only option at `index` of the list.
constexpr int kLongOnly = 256;
constexpr int kHelp = 'h';

}  // namespace

FlashTool::FlashTool(const char* name, const char* usage, const char* errorPrefix, int failStatus)
    : name_(name), usage_(usage), errorPrefix_(errorPrefix), failStatus_(failStatus) {}

FlashTool& FlashTool::Flag(char letter, const char* longName, bool* target, bool value) {
  options_.push_back({letter, longName, Kind::kFlag, target, value, nullptr, nullptr, nullptr});
  return *this;
}

FlashTool& FlashTool::Text(char letter, const char* longName, std::string& target) {
  options_.push_back({letter, longName, Kind::kText, nullptr, false, &target, nullptr, nullptr});
  return *this;
}

FlashTool& FlashTool::Number(char letter, const char* longName, const char* what,
                             uint64_t& target) {
  options_.push_back({letter, longName, Kind::kNumber, nullptr, false, nullptr, &target, what});
  return *this;
}

bool FlashTool::Walk(int argc, char** argv, size_t least, size_t most,
                     std::vector<std::string>& operands) {
  std::string letters = "h";
  std::vector<option> longs = {{"help", no_argument, nullptr, kHelp}};
  for (size_t i = 0; i < options_.size(); ++i) {
    const Option& o = options_[i];
    const bool value = o.kind != Kind::kFlag;
    if (o.letter != 0) letters += std::string(1, o.letter) + (value ? ":" : "");
    if (o.longName != nullptr) {
      longs.push_back({o.longName, value ? required_argument : no_argument, nullptr,
                       o.letter != 0 ? o.letter : kLongOnly + static_cast<int>(i)});
    }
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  int c;
  while ((c = getopt_long(argc, argv, letters.c_str(), longs.data(), nullptr)) != -1) {
    if (c == kHelp) {
      Help();
      return false;
    }
    const Option* found = nullptr;
    for (size_t i = 0; i < options_.size() && found == nullptr; ++i) {
      const int answer =
          options_[i].letter != 0 ? options_[i].letter : kLongOnly + static_cast<int>(i);
      if (answer == c) found = &options_[i];
    }
    if (found == nullptr) {  // getopt has said what was wrong
      UsageError();
      return false;
    }
    switch (found->kind) {
      case Kind::kFlag:
        if (found->flag != nullptr) *found->flag = found->flagValue;
        break;
      case Kind::kText:
        *found->text = optarg;
        break;
      case Kind::kNumber:
        if (!ParseOperand(optarg, found->what, *found->number)) return false;
        break;
    }
  }
  const size_t count = static_cast<size_t>(argc - optind);
  if (count < least || count > most) {
    UsageError();
    return false;
  }
  operands.assign(argv + optind, argv + argc);
  return true;
}

bool FlashTool::ParseOperand(const std::string& text, const char* what, uint64_t& value) {
  if (ParseNumber(text, value)) return true;
  Fail(std::string("bad ") + what + " \"" + text + "\"");
  return false;
}

bool FlashTool::Open(const std::string& device, bool writable, FlashImage& image) {
  std::string error;
  if (image.Open(device, writable, error)) return true;
  Fail(error);
  return false;
}

int FlashTool::Fail(const std::string& reason) {
  std::fprintf(stderr, "%s: %s%s\n", name_, errorPrefix_, reason.c_str());
  return status_ = failStatus_;
}

int FlashTool::UsageError() {
  std::fputs(usage_, stderr);
  return status_ = 1;
}

int FlashTool::Help() {
  std::fputs(usage_, stdout);
  return status_ = 0;
}

int RunFlashTool(const char* tool, int argc, char** argv, int (*run)(int, char**)) {
  qv::devsim::RecordInvocation(tool, argv);
  int status = 0;
  if (qv::devsim::ConfiguredFailure(tool, status)) return status;
  return run(argc, argv);
}

}  // namespace qv::devsim::flash
