#include "tools/devsim/flash/flash_tool.h"

#include <getopt.h>

#include <cstdio>

namespace qv::devsim::flash {

namespace {

// getopt_long answers with an option's letter, or for a long-only option
// with this plus its place in the list (above every letter).
constexpr int kLongOnly = 256;
constexpr int kHelp = 'h';

struct Identity {
  ToolId id;
  const char* name;
  const char* usage;
  const char* errorPrefix;
  int failStatus;
};

constexpr Identity kIdentities[] = {
    {ToolId::kMtdDebug, "mtd_debug",
     "usage: mtd_debug info <device>\n"
     "       mtd_debug read <device> <offset> <length> <dest-file>\n"
     "       mtd_debug write <device> <offset> <length> <source-file>\n"
     "       mtd_debug erase <device> <offset> <length>\n",
     "", 1},
    {ToolId::kNanddump, "nanddump",
     "usage: nanddump [-o|--omitoob] [-q] [-f file] [-s start] [-l length] <device>\n"
     "  -f file    write the dump to file (standard output when absent)\n"
     "  -o         follow each page with its out-of-band bytes\n"
     "  --omitoob  leave the out-of-band bytes out (the default)\n"
     "  -q         no progress messages\n"
     "  -s start   start address, a multiple of the page size\n"
     "  -l length  bytes to dump (to the end when absent or 0)\n",
     "", 1},
    {ToolId::kNandwrite, "nandwrite",
     "usage: nandwrite [-p] [-m] [-q] [-s start] <device> [file]\n"
     "  -p         pad the data to whole pages\n"
     "  -m         mark a block bad when writing it fails\n"
     "  -s start   start address, a multiple of the page size\n"
     "  file       the data to write (standard input when absent or -)\n",
     "error!: ", 255},
    {ToolId::kFlashErase, "flash_erase",
     "usage: flash_erase [-q] <device> <start> <block-count>\n"
     "  start        start address (its erase block is the first erased)\n"
     "  block-count  erase blocks to erase; 0 erases to the end of the device\n",
     "error!: ", 255},
};

const Identity& IdentityOf(ToolId id) {
  for (const Identity& identity : kIdentities) {
    if (identity.id == id) return identity;
  }
  return kIdentities[0];  // unreachable: every ToolId has a row
}

}  // namespace

FlashTool::FlashTool(ToolId id)
    : name_(IdentityOf(id).name),
      usage_(IdentityOf(id).usage),
      errorPrefix_(IdentityOf(id).errorPrefix),
      failStatus_(IdentityOf(id).failStatus) {}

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

int FlashTool::AnswerOf(size_t index) const {
  const char letter = options_[index].letter;
  return letter != 0 ? letter : kLongOnly + static_cast<int>(index);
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
      longs.push_back({o.longName, value ? required_argument : no_argument, nullptr, AnswerOf(i)});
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
      if (AnswerOf(i) == c) found = &options_[i];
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

}  // namespace qv::devsim::flash
