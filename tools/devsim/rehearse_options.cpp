// The command line of devsim rehearse: its options, once, for the walk and
// the --help text.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/common/option_table.h"
#include "tools/common/parse_number.h"
#include "tools/devsim/commands.h"
#include "tools/devsim/options.h"
#include "tools/devsim/rehearse.h"

namespace qv::devsim {

namespace {

// Printed as it stands in front of the option list that the table generates. A new option shows up
// in that list through its table entry alone, but the synopsis and the prose here are plain text
// and have to be edited by hand to agree with it.
const char kUsageHead[] =
    R"(usage: devsim rehearse PKG [--from 1.9|1.8.8.9|IMAGE_DIR | --boot-from STATE]
                        [--trust CA.pem] [--put PATH=HOST]... [--free BYTES]
                        [--busybox [both]] [-j N] [--power-cuts]
                        [--timeout SECONDS] [--keep DIR] [--diff] [--json]
                        [--upgrader PATH]

Rehearses the upgrade with package PKG on a simulated router: builds a router
of the origin release (--from 1.9, the default, or 1.8.8.9: the reference
stand-in for /usr/bin/vek that the upgrader recognises and a version file;
IMAGE_DIR, your own image of the flash; or --boot-from STATE, a flash kept by
an earlier rehearsal or run, for a second upgrade or a retry), puts PKG in its
RAM disk as /tmp/ramdisk/NAME, runs the upgrader with the usual watchdog and
LED programs ("fake-watchdog -t 5", "fake-led --pattern upgrade") and the 28
daemons it stops, follows it through the watchdog reset and prints a summary:

  outcome      installed, refused (and why) or failed (at which step)
  signature    none (the device holds no trust file), verified by SUBJECT,
               or refused: REASON
  validator    whether the package's validator ran and how it exited
  reset        how the run ended (the watchdog reset, normally)
  marker       whether /etc/upgrade_started is left (an unfinished upgrade)
  parked       auto-start binaries left parked as NAME.disabled
  free space   on the flash at boot and at the reset
  log          the run's new upgrade-log records, read from the flash
  flash        every change against the image, one line per path, itemised
               as rsync -ani does: YXcstpog.az (Y: > content, c new or
               changed directory or link, . attributes only, *deleting;
               X: f d L D S; c content or link target, s size, t time,
               p permissions, o owner, g group, z the compression
               attribute; + throughout for a new path)

A fleet: a comma list of origins (--from 1.9,1.8.8.9,./img-a) or --busybox
both rehearses every combination, each in its own device (-j N at once), and
prints one table: origin, shell, outcome, step, signature, free space at boot
and at the reset, time, and the kept directory of each cell that did not
install.

--power-cuts: the upgrade once to count its records, then once per record
with the power cut right after it, each followed by a boot and the upgrade
again with the package put back; one row per cut point: the record, what
the flash held after the cut (kept log, marker, parked binaries, leftovers)
and the outcome of the rerun.

On a terminal a line every 15 seconds tells that the device still runs.
SIGINT or SIGTERM stops the device and prints what it did so far.

Options:
)";
// After the option list.
const char kUsageTail[] = R"(
Exit status: 0 installed, 1 refused, failed, timed out or interrupted, 2 bad
command line or package, 125 the device could not be run (devsim needs root).
)";

constexpr size_t kHelpColumn = 20;

// The options of devsim rehearse, in the order of --help, storing into `o`.
qv::tools::OptionTable RehearseOptionTable(RehearseOptions& o) {
  // The entries store straight into `o`, and the lambdas below capture it by reference, so `o` has
  // to outlive the returned table. Both callers keep their options object for longer than they use
  // the table.
  qv::tools::OptionTable table;
  table.Value("--from", "WHAT", "origin: 1.9 (the default), 1.8.8.9 or an image directory", o.from)
      .Value("--boot-from", "STATE",
             "rehearse on the flash kept in STATE (STATE/flash.img, as\n"
             "--keep DIR/state or devsim run --state leave it); STATE\n"
             "itself is not changed",
             o.bootFrom)
      .Value("--trust", "CA.pem",
             "install CA.pem as the device's trust file\n"
             "/etc/qv_upgrade_trust.pem (root's, mode 0644): the\n"
             "device then requires a signature it can verify",
             o.trust)
      .Value("--put", "PATH=HOST", "copy the host file HOST to PATH in the device at boot",
             KeyValueInto("--put", o.puts, true))
      .Value("--free", "BYTES", "free space on the flash at boot (K, M, G suffixes)",
             [&o](const std::string& text, std::string& error) {
               // A refused text ends the walk with `error` set before haveFree is touched, so
               // haveFree is true only after a count that parsed.
               if (!ParseByteCount(text, o.freeBytes)) {
                 error = "--free: '" + text + "' is not a byte count";
                 return false;
               }
               // Tells a size that was asked for from the default: freeBytes starts at 0, so its
               // value alone cannot show whether --free was given.
               o.haveFree = true;
               return true;
             })
      .Flag("--busybox",
            "the device's shell and tools are BusyBox's; --busybox both\n"
            "rehearses with each shell (a fleet)",
            o.busybox)
      .Flag("--busybox-both", "", o.busyboxBoth)
      .Value("-j, --jobs", "N", "rehearse N cells of a fleet at once (default 1)",
             [&o](const std::string& text, std::string& error) {
               // Parsed into a 64-bit local first, so a refused number leaves o.jobs as it was.
               // The parser is given 64 as its limit and zero is tested apart: "-j 64" is taken,
               // "-j 0" and "-j 65" end in the error below.
               uint64_t n = 0;
               if (!qv::tools::ParseUnsignedNumber(text, 64, n) || n == 0) {
                 error = "--jobs: '" + text + "' is not a number from 1 to 64";
                 return false;
               }
               // The cast cannot lose anything, since n is from 1 to 64 here.
               o.jobs = static_cast<unsigned>(n);
               return true;
             })
      .Flag("--power-cuts",
            "rehearse a power cut right after each record of the run,\n"
            "each followed by a boot and the upgrade again (a table)",
            o.powerCuts)
      .Value("--power-cut-after-records", "N",
             "cut the power right after the run's log holds N records",
             [&o](const std::string& text, std::string& error) {
               // Zero is refused because powerCutRecords uses it as its default, with no cut asked
               // for. The accepted range is 1 to 1000000, and the number goes directly into the
               // options.
               if (!qv::tools::ParseUnsignedNumber(text, 1000000, o.powerCutRecords) ||
                   o.powerCutRecords == 0) {
                 error = "--power-cut-after-records: '" + text + "' is not a positive number";
                 return false;
               }
               return true;
             })
      .Value("--timeout", "SECONDS",
             "stop the device when it has not reset after SECONDS\n"
             "(default 1800: a validator that never exits)",
             SecondsInto("--timeout", o.timeoutSeconds))
      .Value("--keep", "DIR",
             "keep the work in DIR (new or empty): state/flash.img (boot\n"
             "it with devsim run --boot-from DIR/state), report.json,\n"
             "upgrade_log, run.log (what the run printed), summary.txt\n"
             "and summary.json (devsim report DIR prints them)",
             o.keep)
      .Flag("--diff", "show a unified diff of each changed text file", o.diff)
      .Flag("--json", "the summary as one JSON object", o.json)
      .Value("--upgrader", "PATH", "the upgrader to run (default: this build's)", o.upgrader);
  return table;
}

}  // namespace

std::string RehearseUsageText() {
  // The table needs an options object to bind its entries to even when only its help text is
  // wanted. Nothing is parsed into this one, and it lives until the text has been built.
  RehearseOptions unused;
  return kUsageHead + RehearseOptionTable(unused).Help(kHelpColumn) + kUsageTail;
}

// The work goes in three steps: rewrite the two-word form of --busybox, let the table walk the
// words and store the values, then check that exactly one package is left over.
ParseOutcome ParseRehearseCommandLine(int argc, char** argv, RehearseOptions& options,
                                      std::string& error) {
  // Bound to the caller's object, so values land there during the walk. After kHelp or kError
  // `options` may be partly filled and should not be used for a run.
  const qv::tools::OptionTable table = RehearseOptionTable(options);
  // Skips the program name and the word "rehearse", so argc must be at least 2. With exactly 2 the
  // list is empty, and the walk has no package to hand back.
  std::vector<std::string> args(argv + 2, argv + argc);
  // "--busybox both": the flag with the word that asks for either shell.
  for (size_t i = 0; i + 1 < args.size() && args[i] != "--"; ++i) {
    // The table has --busybox as a flag without a value, so a following "both" would otherwise be
    // left over as a package name. "--busybox both a.pkg" becomes "--busybox-both a.pkg". The scan
    // stops at "--", so "--busybox -- both" is left as it is.
    if (args[i] == "--busybox" && args[i + 1] == "both") {
      args[i] = "--busybox-both";
      // The loop condition guarantees that word i + 1 exists. After the erase, i still stands on
      // the rewritten word, so the next round looks at the word that followed "both".
      args.erase(args.begin() + static_cast<long>(i) + 1);
    }
  }
  qv::tools::Walk walk;
  // Tested before the package count, so that a request for help works without naming a package. On
  // an error the walk's own reason in `error` is passed on unchanged.
  if (const ParseOutcome outcome =
          WalkVerbOptions(table, args, "devsim rehearse --help", walk, error);
      outcome != ParseOutcome::kRun) {
    return outcome;
  }
  // Whatever the walk did not take as an option or its value is left in walk.arguments. None at
  // all is an error, because a rehearsal has no default package.
  if (walk.arguments.empty()) {
    error = "no package given (see devsim rehearse --help)";
    return ParseOutcome::kError;
  }
  // A fleet varies the origin and the shell, not the package, so "a.pkg b.pkg" is refused and
  // neither is silently dropped.
  if (walk.arguments.size() > 1) {
    error = "one package only (see devsim rehearse --help)";
    return ParseOutcome::kError;
  }
  // Exactly one argument is left here, so front() is valid. Only the name is stored; the file
  // itself is not opened during parsing.
  options.package = walk.arguments.front();
  return ParseOutcome::kRun;
}

int RehearseCommand(int argc, char** argv) {
  RehearseOptions rehearse;
  std::string error;
  // Turns the parse outcome into an exit status: help goes to stdout with 0, an error goes to
  // stderr with the usage status, and a run returns whatever Rehearse returns.
  switch (ParseRehearseCommandLine(argc, argv, rehearse, error)) {
    // The verb has no version text of its own, so a version request gets the usage text as well.
    case ParseOutcome::kHelp:
    case ParseOutcome::kVersion:
      std::fputs(RehearseUsageText().c_str(), stdout);
      return 0;
    case ParseOutcome::kError:
      std::fprintf(stderr, "devsim rehearse: %s\n", error.c_str());
      return kExitUsage;
    case ParseOutcome::kRun:
      return Rehearse(rehearse);
  }
  // Reached only for an outcome that none of the cases names; without it such a value would run
  // off the end of a function that must return an int.
  return kExitUsage;
}

}  // namespace qv::devsim
