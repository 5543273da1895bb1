/*
 * Gives the flash tools one command line and one way of reporting. The constructor takes a row of
 * a fixed table, whose two booleans steer later messages and exit statuses. A tool first registers
 * its options with Flag, Text and Number, which keep pointers to the caller's variables, then
 * calls Walk, which fills them through getopt_long and hands back the operands. Methods that end a
 * run leave their code in status_, which the caller returns when Walk or Open gives false.
 */
#include "tools/devsim/flash/flash_tool.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::devsim::flash {

namespace {

// getopt_long answers with an option's letter, or for a long-only option
// with this plus its place in the list (above every letter).
constexpr int kLongOnly = 256;
constexpr int kHelp = 'h';

struct Identity {
  ToolId id;
  const char* name;
  const char* usage;  // the options the stand-in takes, in the real tool's words
  // Independent of triesHelp: nandwrite sets this one alone, so its failed work exits with 255 but
  // its usage error with 1.
  bool failsAsError;
  bool triesHelp;
};

constexpr Identity kIdentities[] = {
    {ToolId::kMtdDebug, "mtd_debug",
     "usage: mtd_debug info <device>\n"
     "       mtd_debug read <device> <offset> <len> <dest-filename>\n"
     "       mtd_debug write <device> <offset> <len> <source-filename>\n"
     "       mtd_debug erase <device> <offset> <len>\n",
     false, false},
    {ToolId::kNanddump, "nanddump",
     "Usage: nanddump [OPTIONS] MTD-device\n"
     "Dumps the contents of a nand mtd partition.\n"
     "\n"
     "-h         --help               Display this help and exit\n"
     "-f file    --file=file          Dump to file\n"
     "-l length  --length=length      Length\n"
     "           --omitoob            Omit OOB data (default)\n"
     "-o         --oob                Dump OOB data\n"
     "-q         --quiet              Don't display progress and status messages\n"
     "-s addr    --startaddress=addr  Start address\n",
     false, false},
    {ToolId::kNandwrite, "nandwrite",
     "Usage: nandwrite [OPTION] MTD_DEVICE [INPUTFILE|-]\n"
     "Writes to the specified MTD device.\n"
     "\n"
     "  -m, --markbad           Mark blocks bad if write fails\n"
     "  -s addr, --start=addr   Set output start address (default is 0)\n"
     "  -p, --pad               Pad writes to page size\n"
     "  -q, --quiet             Don't display progress messages\n"
     "  -h, --help              Display this help and exit\n",
     true, false},
    {ToolId::kFlashErase, "flash_erase",
     "Usage: flash_erase [options] MTD_DEVICE <start offset> <block count>\n"
     "Erase blocks of the specified MTD device.\n"
     "Specify a count of 0 to erase to end of device.\n"
     "\n"
     "  -q, --quiet       do not display progress messages\n"
     "      --silent      same as --quiet\n"
     "      --help        display this help and exit\n",
     true, true},
};

const Identity& IdentityOf(ToolId id) {
  for (const Identity& identity : kIdentities) {
    if (identity.id == id) return identity;
  }
  return kIdentities[0];  // unreachable: every ToolId has a row
}

}  // namespace

FlashTool::FlashTool(ToolId id)
    : id_(id),
      name_(IdentityOf(id).name),
      usage_(IdentityOf(id).usage),
      failsAsError_(IdentityOf(id).failsAsError),
      triesHelp_(IdentityOf(id).triesHelp) {}

// Passing false lets two options share a target: nanddump's -o sets withOob and --omitoob clears
// it, so the later one on the command line wins.
FlashTool& FlashTool::Flag(char letter, const char* longName, bool* target, bool value) {
  options_.push_back({letter, longName, Kind::kFlag, target, value, nullptr, nullptr});
  return *this;
}

FlashTool& FlashTool::Text(char letter, const char* longName, std::string& target) {
  options_.push_back({letter, longName, Kind::kText, nullptr, false, &target, nullptr});
  return *this;
}

FlashTool& FlashTool::Number(char letter, const char* longName, uint64_t& target) {
  options_.push_back({letter, longName, Kind::kNumber, nullptr, false, nullptr, &target});
  return *this;
}

// A long-only option has no letter to answer with, so its index is added to 256: nanddump's
// --omitoob, at index 2, answers 258.
int FlashTool::AnswerOf(size_t index) const {
  const char letter = options_[index].letter;
  return letter != 0 ? letter : kLongOnly + static_cast<int>(index);
}

bool FlashTool::Walk(int argc, char** argv, size_t least, size_t most,
                     std::vector<std::string>& operands) {
  // For nanddump this grows to "hf:oql:s:", where a colon marks an option that takes a value;
  // --omitoob has no letter and adds nothing.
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
    // getopt_long's '?' for an unknown option or a missing value matches no registered option, so
    // this stays null.
    const Option* found = nullptr;
    for (size_t i = 0; i < options_.size() && found == nullptr; ++i) {
      if (AnswerOf(i) == c) found = &options_[i];
    }
    if (found == nullptr) {  // getopt has said what was wrong
      if (triesHelp_) {
        // Walk can still return true after this, so the caller has to ask misused() before it
        // starts work.
        misused_ = true;
        continue;
      }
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
        if (!ParseNumberText(optarg, "strtoll", *found->number)) {
          UsageError();
          return false;
        }
        break;
    }
  }
  // getopt_long has moved the operands behind the options, so they run from optind to the end of
  // argv.
  const size_t count = static_cast<size_t>(argc - optind);
  if (count < least || count > most) {
    UsageError();
    return false;
  }
  operands.assign(argv + optind, argv + argc);
  return true;
}

bool FlashTool::ParseNumberText(const std::string& text, const char* parser, uint64_t& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an old error would make a good number
  // fail.
  errno = 0;
  const unsigned long long parsed = std::strtoull(begin, &end, 0);
  // Base 0 turns "0x800" into 2048 and "010" into 8. An empty text (end still at begin) and "1k"
  // (stopped at the k) are refused, and value keeps its old content.
  if (errno == 0 && end != begin && *end == '\0') {
    value = parsed;
    return true;
  }
  Complain(std::string(parser) + ": unable to parse the number '" + text + "'");
  return false;
}

bool FlashTool::Open(const std::string& device, bool writable, FlashImage& image) {
  std::string error;
  int err = 0;
  if (image.Open(device, writable, error, &err)) return true;
  // Zero means open(2) was not what failed, so there is no system error to name and image.Open's
  // own text is used.
  if (err == 0) {
    Fail(error);
  } else if (id_ == ToolId::kMtdDebug) {  // it names the call alone
    // Die gives 255 here, although mtd_debug's failures through Fail exit with 1.
    Die("open()");
  } else if (failsAsError_) {
    DieErrno(device, err);
  } else {
    Fail(device + ": " + std::strerror(err));
  }
  return false;
}

int FlashTool::Fail(const std::string& reason) {
  if (failsAsError_) return Die(reason);
  std::fprintf(stderr, "%s\n", reason.c_str());
  return status_ = 1;
}

int FlashTool::Die(const std::string& reason) {
  std::fprintf(stderr, "%s: error!: %s\n", name_, reason.c_str());
  return status_ = 255;
}

// The error number is a parameter because the printing in Die may change errno. The second line is
// indented by the name's length plus 2, which is 11 for "nandwrite".
int FlashTool::DieErrno(const std::string& reason, int err) {
  Die(reason);
  // In line with the reason's first character.
  std::fprintf(stderr, "%*serror %d (%s)\n", static_cast<int>(std::strlen(name_) + 2), "", err,
               std::strerror(err));
  return status_;
}

// Leaves status_ alone, so a run that complained must still end in UsageError to get its exit
// code.
void FlashTool::Complain(const std::string& reason) {
  std::fprintf(stderr, "%s: error!: %s\n", name_, reason.c_str());
  misused_ = true;
}

int FlashTool::UsageError() {
  if (triesHelp_) {
    std::fprintf(stderr, "%s: error!: Try `--help' for more information\n", name_);
    return status_ = 255;
  }
  std::fputs(usage_, stderr);
  return status_ = 1;
}

int FlashTool::Help() {
  std::fputs(usage_, stdout);
  return status_ = 0;
}

}  // namespace qv::devsim::flash
