/*
 * Rehearses one package on several simulated devices by running this same program once per cell, a
 * cell being one origin with one shell. RehearseFleet expands the options into cells, gives each a
 * directory and two output files under a common root, and passes the command lines to RunJobs,
 * which keeps a limited number of children going and reaps them. Cells and jobs are joined by
 * index, so both lists must keep the same order. Afterwards each child's JSON is read back,
 * directories that need not stay are deleted, and the results are printed as a table or one JSON
 * object.
 */
#include "tools/devsim/fleet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/common/json.h"
#include "tools/devsim/options.h"
#include "tools/devsim/sys_util.h"

namespace qv::devsim {

namespace {

// The version of the table's JSON form.
constexpr int kFleetFormat = 1;

// Filled in stages by RehearseFleet: origin and shell first, dir once the root exists, status and
// seconds from the job, and the summary from the child's output file.
struct Cell {
  std::string origin;
  bool busybox = false;
  std::string dir;  // its kept directory
  double seconds = 0;
  int status = -1;  // the cell's devsim rehearse exit status
  Json summary;
  bool haveSummary = false;
  bool kept = false;
};

// A signal handler writes this, hence sig_atomic_t. Nothing sets it back to 0, so after a stop a
// later RunJobs call starts no job.
volatile sig_atomic_t gFleetStop = 0;
void NoteFleetStop(int sig) { gFleetStop = sig; }

// Turns an origin into one file name: "/srv/old 1.9" becomes "_srv_old_1.9", loses its leading '_'
// and ends as "srv_old_1.9-host". Leading dots go too, so ".." cannot name a parent directory; it
// shrinks to nothing and becomes "image-host".
std::string CellName(const Cell& c) {
  std::string name;
  for (const char ch : c.origin) {
    name += (ch == '/' || ch == ' ') ? '_' : ch;
  }
  while (!name.empty() && (name.front() == '.' || name.front() == '_')) name.erase(0, 1);
  if (name.empty()) name = "image";
  return name + (c.busybox ? "-busybox" : "-host");
}

// The devsim rehearse command line of one cell.
std::vector<std::string> CellArgs(const RehearseOptions& o, const Cell& c) {
  // The program's own path comes first because Start hands args[0] to execv, which does not search
  // PATH. --json makes standard output the summary that RehearseFleet parses, and --keep leaves
  // the directory in place until RehearseFleet decides about it.
  std::vector<std::string> args = {SelfExecutable(), "rehearse",
                                   o.package,        "--json",
                                   "--keep",         c.dir,
                                   "--from",         c.origin,
                                   "--timeout",      std::to_string(o.timeoutSeconds)};
  if (c.busybox) args.push_back("--busybox");
  if (!o.trust.empty()) args.insert(args.end(), {"--trust", o.trust});
  for (const KeyValue& put : o.puts)
    args.insert(args.end(), {"--put", put.first + "=" + put.second});
  if (o.haveFree) args.insert(args.end(), {"--free", std::to_string(o.freeBytes)});
  if (o.diff) args.push_back("--diff");
  if (!o.upgrader.empty()) args.insert(args.end(), {"--upgrader", o.upgrader});
  return args;
}

pid_t Start(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  // Built before the fork so that the child allocates nothing; the pointers refer into `args`,
  // which execv does not modify.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The parent returns here with the pid, or -1 when fork failed. The child first restores the
  // default signal actions, so that a signal arriving before execv ends it instead of only setting
  // its copy of the flag.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // Close-on-exec drops these two descriptors at execv, while the copies that dup2 makes on 1 and
  // 2 stay open.
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // _exit rather than exit: the child must not flush stdio buffers it inherited from the parent.
  if (o < 0 || e < 0) ::_exit(kExitFailure);
  ::dup2(o, 1);
  ::dup2(e, 2);
  ::execv(argv[0], argv.data());
  ::_exit(kExitFailure);
}

std::string SignatureCell(const Json& sig) {
  const std::string& state = JsonText(sig, "/state");
  if (state == "verified") return "verified by " + JsonText(sig, "/signer");
  if (state == "refused") return "refused";
  return state.empty() ? "-" : state;
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

void PrintTable(const std::vector<Cell>& cells) {
  std::vector<std::vector<std::string>> rows = {{"ORIGIN", "SHELL", "OUTCOME", "STEP", "SIGNATURE",
                                                 "FREE AT BOOT", "FREE AT RESET", "TIME", "KEPT"}};
  for (const Cell& c : cells) {
    const Json& s = c.summary;
    const std::string kind = c.haveSummary ? JsonText(s, "/outcome/kind") : "not run";
    const std::string step = c.haveSummary ? JsonText(s, "/outcome/step") : "";
    rows.push_back({c.origin, c.busybox ? "busybox" : "host", kind, step.empty() ? "-" : step,
                    c.haveSummary ? SignatureCell(JsonAt(s, "/signature")) : "-",
                    c.haveSummary ? std::to_string(JsonInt(s, "/free/at_boot")) : "-",
                    c.haveSummary ? std::to_string(JsonInt(s, "/free/at_reset")) : "-",
                    Seconds(c.seconds), c.kept ? c.dir : "-"});
  }
  std::fputs(ColumnTable(rows).c_str(), stdout);
}

void PrintJson(const RehearseOptions& o, const std::vector<Cell>& cells) {
  Json out;
  out["devsim_rehearsal_matrix"] = kFleetFormat;
  out["package"] = JsonBytes(o.package);
  Json& array = out["cells"] = Json::array();
  for (const Cell& c : cells) {
    const Json& s = c.summary;
    Json cell;
    cell["origin"] = JsonBytes(c.origin);
    cell["shell"] = c.busybox ? "busybox" : "host";
    cell["exit_status"] = c.status;
    Json& outcome = cell["outcome"];
    outcome["kind"] = JsonBytes(c.haveSummary ? JsonText(s, "/outcome/kind") : "not run");
    outcome["step"] = JsonBytes(JsonText(s, "/outcome/step"));
    outcome["reason"] = JsonBytes(JsonText(s, "/outcome/reason"));
    Json& signature = cell["signature"];
    signature["state"] = JsonBytes(c.haveSummary ? JsonText(s, "/signature/state") : "unknown");
    signature["signer"] = c.haveSummary && !JsonAt(s, "/signature/signer").is_null()
                              ? JsonBytes(JsonText(s, "/signature/signer"))
                              : Json();
    Json& free = cell["free"];
    free["at_boot"] = JsonInt(s, "/free/at_boot");
    free["at_reset"] = JsonInt(s, "/free/at_reset");
    // Adding 0.5 rounds to the nearest millisecond: 1.2346 s gives 1235.1, stored as 1235.
    cell["milliseconds"] = static_cast<int64_t>(c.seconds * 1000 + 0.5);
    cell["kept"] = c.kept ? JsonBytes(c.dir) : Json();
    array.push_back(std::move(cell));
  }
  std::printf("%s\n", IndentedJson(out).c_str());
}

}  // namespace

void RunJobs(std::vector<Job>& jobs, unsigned parallel) {
  StopSignals stopSignals(NoteFleetStop);  // the wait below wakes up
  std::vector<pid_t> pids(jobs.size(), -1);
  std::vector<std::chrono::steady_clock::time_point> started(jobs.size());
  // With 0 the loop below would start nothing and end at once, so 0 counts as 1.
  const unsigned most = parallel == 0 ? 1 : parallel;
  size_t next = 0, running = 0;
  bool forwarded = false;
  for (;;) {
    while (gFleetStop == 0 && running < most && next < jobs.size()) {
      const size_t i = next++;
      started[i] = std::chrono::steady_clock::now();
      pids[i] = Start(jobs[i].args, jobs[i].out, jobs[i].err);
      // A failed fork is final for that job and does not count as running; the loop goes on to the
      // next one.
      if (pids[i] < 0) {
        jobs[i].status = kExitFailure;
      } else {
        ++running;
      }
    }
    if (gFleetStop != 0 && !forwarded) {
      // Each running job stops its device and writes what it saw; jobs not
      // started yet are not run.
      forwarded = true;
      for (size_t i = 0; i < jobs.size(); ++i) {
        // The pid test matters: a job not started has pid -1, and kill(-1) would signal every
        // process the caller may signal.
        if (pids[i] > 0 && jobs[i].status < 0) ::kill(pids[i], SIGTERM);
      }
      next = jobs.size();
    }
    if (running == 0) break;
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0) {
      // A stop signal interrupts the wait; going round again lets the code above forward it, then
      // the running children are still reaped.
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
      // Finished jobs are skipped because the system may give a later child the pid of one already
      // reaped.
      if (pids[i] != pid || jobs[i].status >= 0) continue;
      // A child ended by a signal has no exit status and counts as a device that could not run.
      jobs[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
      jobs[i].seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started[i]).count();
      --running;
    }
  }
}

bool Interrupted() { return gFleetStop != 0; }

// Empty items are kept so that RehearseFleet can refuse them: "1.9," gives "1.9" and "", since
// start reaches 4, the text's size, and the loop runs once more.
std::vector<std::string> FromList(const std::string& from) {
  std::vector<std::string> list;
  size_t start = 0;
  const std::string text = from.empty() ? "1.9" : from;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    list.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return list;
}

bool IsFleet(const RehearseOptions& options) {
  return options.busyboxBoth || FromList(options.from).size() > 1;
}

int RehearseFleet(const RehearseOptions& options) {
  if (!options.bootFrom.empty()) {
    std::fprintf(stderr, "devsim rehearse: --boot-from rehearses one kept state, not a fleet\n");
    return kExitUsage;
  }
  std::vector<Cell> cells;
  for (const std::string& origin : FromList(options.from)) {
    if (origin.empty()) {
      std::fprintf(stderr, "devsim rehearse: --from: an empty origin in '%s'\n",
                   options.from.c_str());
      return kExitUsage;
    }
    for (const bool busybox : {false, true}) {
      // Without a shell option only the host cell is made, with busybox only the BusyBox one;
      // busyboxBoth overrides both tests and gives two cells per origin.
      if (busybox ? !(options.busybox || options.busyboxBoth)
                  : (options.busybox && !options.busyboxBoth)) {
        continue;
      }
      Cell c;
      c.origin = origin;
      c.busybox = busybox;
      cells.push_back(c);
    }
  }
  std::string error;
  std::string root;
  if (const int status = MakeWorkDir(options.keep, "devsim-fleet", root); status != 0) {
    return status;
  }
  for (Cell& c : cells) c.dir = root + "/" + CellName(c);

  std::vector<Job> jobs;
  for (const Cell& c : cells) {
    jobs.push_back({CellArgs(options, c), root + "/" + CellName(c) + ".json",
                    root + "/" + CellName(c) + ".err"});
  }
  RunJobs(jobs, options.jobs);
  for (size_t i = 0; i < cells.size(); ++i) {
    cells[i].status = jobs[i].status;
    cells[i].seconds = jobs[i].seconds;
  }

  int worst = 0;
  for (Cell& c : cells) {
    std::string text;
    const std::string out = root + "/" + CellName(c) + ".json";
    const std::string err = root + "/" + CellName(c) + ".err";
    c.haveSummary = ReadFile(out, text) && qv::tools::ParseJson(text, c.summary, error);
    const bool installed = c.status == 0 && c.haveSummary;
    // A cell that did not install keeps its directory and output files for study, even when no
    // --keep was given.
    c.kept = !installed || !options.keep.empty();
    if (!installed) {
      std::string why;
      if (ReadFile(err, why) && !why.empty()) {
        std::fprintf(stderr, "devsim rehearse: %s (%s): %s", c.origin.c_str(),
                     c.busybox ? "busybox" : "host", why.c_str());
      }
    }
    if (!c.kept) {
      RemoveTreeOnOneFs(c.dir);
      ::unlink(out.c_str());
      ::unlink(err.c_str());
    }
    // The worst cell decides: a device that could not run, a cell refused
    // for its command line, a cell that did not install.
    const int severity = c.status == 0              ? 0
                         : c.status == kExitFailure ? 3
                         : c.status == kExitUsage   ? 2
                                                    : 1;
    // The severity indexes kStatus below. With one cell at status 1 and another at kExitFailure,
    // worst is 3 and the fleet returns kExitFailure. A cell never run still has -1 and ranks as 1.
    worst = std::max(worst, severity);
  }
  if (options.json) {
    PrintJson(options, cells);
  } else {
    PrintTable(cells);
  }
  if (options.keep.empty()) ::rmdir(root.c_str());  // left when a cell is kept
  const int kStatus[] = {0, 1, kExitUsage, kExitFailure};
  return kStatus[worst];
}

}  // namespace qv::devsim
