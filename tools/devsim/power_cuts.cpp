/*
 * Measures how an upgrade survives power loss: one uninterrupted rehearsal counts the log records,
 * then one rehearsal per new record is cut right after it, and each flash so left is booted for
 * the upgrade again. The rehearsals are child processes of this same executable, and their JSON
 * summaries on standard output are the only results read back. The three batches have to run in
 * this order, since each takes its input from the one before. A Row gathers both runs of one cut
 * point; the rows then decide which directories stay, what is printed and the exit status.
 */
#include "tools/devsim/power_cuts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/common/json.h"
#include "tools/devsim/fleet.h"
#include "tools/devsim/options.h"
#include "tools/devsim/sys_util.h"

namespace qv::devsim {

namespace {

// The version of the table's JSON form.
constexpr int kPowerCutsFormat = 1;

// What an upgrade leaves on the flash only while it runs.
bool IsLeftover(const std::string& path) {
  // rfind with position 0 matches at the start of the path alone, so "/data/home/tmp/x" does not
  // count. The closing slash leaves out the directory /home/tmp itself.
  return path.rfind("/home/tmp/", 0) == 0 || path == "/var/log/upgrade_log.copy";
}

struct Row {
  uint64_t point = 0;  // the cut falls right after this record
  std::string dir;
  Job cutJob, rerunJob;
  Json cut, rerun;
  // Set when the run's summary could be read, whatever the upgrade's outcome. While one is false,
  // the Json beside it holds no data and the printers put a placeholder in its columns.
  bool haveCut = false, haveRerun = false;
  bool kept = false;
};

// A devsim rehearse of `o`'s package and origin, into `keep`, with `extra`.
Job RehearsalJob(const RehearseOptions& o, const std::string& keep,
                 const std::vector<std::string>& extra, const std::string& name) {
  // The child is asked for --json because its standard output, caught in job.out, is what
  // ReadSummary parses. `extra` carries what differs between the batches: the origin, the cut
  // point or the flash to boot from.
  Job job;
  job.args = {SelfExecutable(), "rehearse", o.package,   "--json",
              "--keep",         keep,       "--timeout", std::to_string(o.timeoutSeconds)};
  job.args.insert(job.args.end(), extra.begin(), extra.end());
  if (o.busybox) job.args.push_back("--busybox");
  if (!o.trust.empty()) job.args.insert(job.args.end(), {"--trust", o.trust});
  for (const KeyValue& put : o.puts) {
    job.args.insert(job.args.end(), {"--put", put.first + "=" + put.second});
  }
  if (!o.upgrader.empty()) job.args.insert(job.args.end(), {"--upgrader", o.upgrader});
  // The output files lie beside `keep`, not in it, because the child refuses a --keep directory
  // that is not empty. For keep ".../cut-7/cut" and name "summary" this gives
  // ".../cut-7/cut.summary.json".
  job.out = keep + "." + name + ".json";
  job.err = keep + "." + name + ".err";
  return job;
}

// False for output that is missing or is not JSON; the parser's message is dropped. True does not
// mean that the upgrade installed, as a failed upgrade prints a summary too.
bool ReadSummary(const Job& job, Json& summary) {
  std::string text, error;
  return ReadFile(job.out, text) && qv::tools::ParseJson(text, summary, error);
}

// The flag is asked first: once the earlier records are lost, Rehearse takes the entire log as
// new, so new records would no longer show that the log has grown.
std::string KeptLog(const Json& cut) {
  if (!JsonBool(cut, "/kept_log/earlier_records_kept")) return "damaged";
  return JsonItems(cut, "/log").empty() ? "whole" : "grown";
}

// Looks at added paths alone, so a file that was on the flash before the run is not a leftover
// even if the run changed it.
std::vector<std::string> Leftovers(const Json& cut) {
  std::vector<std::string> left;
  for (const Json& path : JsonItems(cut, "/flash/added")) {
    if (IsLeftover(JsonText(path))) left.push_back(JsonText(path));
  }
  return left;
}

std::string Joined(const std::vector<std::string>& list) {
  if (list.empty()) return "-";
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

void PrintTable(const std::vector<Row>& rows, uint64_t records) {
  std::printf("%llu records; a power cut right after each, then a boot and the upgrade again:\n",
              static_cast<unsigned long long>(records));
  std::vector<std::vector<std::string>> lines = {
      {"CUT", "RIGHT AFTER", "KEPT LOG", "MARKER", "PARKED", "LEFTOVERS", "RERUN", "KEPT"}};
  for (const Row& r : rows) {
    // A run can end before it writes the record to be cut after. Its reset then has another cause,
    // or there is none, and the row must not pass for a tested cut.
    const bool fell = r.haveCut && JsonText(r.cut, "/reset/by") == "power_cut";
    std::string rerun = r.haveRerun ? JsonText(r.rerun, "/outcome/kind") : "not run";
    // JudgeRun leaves the step empty for an installed upgrade, so that prints as "installed",
    // while a failure reads like "failed at the clean-up".
    if (r.haveRerun && !JsonText(r.rerun, "/outcome/step").empty()) {
      rerun += " at " + JsonText(r.rerun, "/outcome/step");
    }
    lines.push_back({std::to_string(r.point),
                     fell ? JsonText(r.cut, "/reset/cut_after_record") : "(not reached: no cut)",
                     r.haveCut ? KeptLog(r.cut) : "-",
                     r.haveCut && JsonBool(r.cut, "/marker") ? "left" : "absent",
                     r.haveCut ? std::to_string(JsonItems(r.cut, "/parked").size()) : "-",
                     r.haveCut ? Joined(Leftovers(r.cut)) : "-", rerun, r.kept ? r.dir : "-"});
  }
  std::fputs(ColumnTable(lines).c_str(), stdout);
}

void PrintJson(const RehearseOptions& o, const std::vector<Row>& rows, uint64_t records) {
  Json out;
  out["devsim_power_cuts"] = kPowerCutsFormat;
  out["package"] = JsonBytes(o.package);
  out["records"] = records;
  Json& array = out["rows"] = Json::array();
  for (const Row& r : rows) {
    Json row;
    row["cut"] = r.point;
    const bool fell = r.haveCut && JsonText(r.cut, "/reset/by") == "power_cut";
    row["fell"] = fell;
    // Null rather than an empty text when the cut did not happen, so a reader can tell the two
    // apart.
    row["after_record"] = fell ? JsonBytes(JsonText(r.cut, "/reset/cut_after_record")) : Json();
    Json& afterCut = row["after_cut"];
    afterCut["kept_log"] = r.haveCut ? KeptLog(r.cut) : "unknown";
    afterCut["marker"] = JsonBool(r.cut, "/marker");
    afterCut["parked"] = JsonItems(r.cut, "/parked");
    afterCut["leftovers"] =
        JsonBytesArray(r.haveCut ? Leftovers(r.cut) : std::vector<std::string>());
    Json& rerun = row["rerun"];
    rerun["kind"] = JsonBytes(r.haveRerun ? JsonText(r.rerun, "/outcome/kind") : "not run");
    rerun["step"] = JsonBytes(JsonText(r.rerun, "/outcome/step"));
    rerun["reason"] = JsonBytes(JsonText(r.rerun, "/outcome/reason"));
    rerun["marker"] = JsonBool(r.rerun, "/marker");
    rerun["parked"] = JsonItems(r.rerun, "/parked");
    row["kept"] = r.kept ? JsonBytes(r.dir) : Json();
    array.push_back(std::move(row));
  }
  std::printf("%s\n", IndentedJson(out).c_str());
}

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "devsim rehearse: %s\n", message.c_str());
  return status;
}

}  // namespace

// Needs a package that installs when left alone; otherwise there is no full list of records to cut
// after, and it gives up before the first cut.
int RehearsePowerCuts(const RehearseOptions& options) {
  if (IsFleet(options) || !options.bootFrom.empty() || options.powerCutRecords != 0) {
    return Fail(
        "--power-cuts rehearses one origin: not with a fleet, --boot-from or "
        "--power-cut-after-records",
        kExitUsage);
  }
  const std::string from = options.from.empty() ? "1.9" : options.from;
  std::string error, root;
  if (const int status = MakeWorkDir(options.keep, "devsim-power-cuts", root); status != 0) {
    return status;
  }

  // The uninterrupted run: how many records the kept log holds after it.
  std::vector<Job> count = {RehearsalJob(options, root + "/count", {"--from", from}, "summary")};
  RunJobs(count, 1);
  Json whole;
  // The child exits with 0 for an installed upgrade alone, so both the summary and the status have
  // to be good. On failure the work directory stays, as the message points into it.
  if (!ReadSummary(count[0], whole) || count[0].status != 0) {
    std::string why;
    if (!ReadFile(count[0].err, why)) why.clear();
    return Fail("the uninterrupted run did not install (" +
                    (JsonText(whole, "/outcome/kind").empty()
                         ? "exit status " + std::to_string(count[0].status)
                         : JsonText(whole, "/outcome/kind")) +
                    "; kept in " + root +
                    "/count): power cuts are rehearsed on a package that "
                    "installs\n" +
                    why,
                count[0].status == kExitFailure ? kExitFailure : 1);
  }
  // Cut points count from the start of the log, earlier records included. With 3 records before
  // the run and 9 new ones, `records` is 12 and the cuts are 4 to 12; a cut at 1 to 3 would name a
  // record that was there before the upgrade began.
  const uint64_t before = static_cast<uint64_t>(JsonNumber(whole, "/kept_log/records_before"));
  const uint64_t records = before + JsonItems(whole, "/log").size();

  std::vector<Row> rows;
  std::vector<Job> cuts;
  for (uint64_t cut = before + 1; cut <= records; ++cut) {
    Row r;
    r.point = cut;
    r.dir = root + "/cut-" + std::to_string(cut);
    // Made before the jobs start, because their output files are placed directly in this
    // directory.
    if (!MakeDirs(r.dir, 0755, error)) return Fail(error, kExitFailure);
    cuts.push_back(RehearsalJob(options, r.dir + "/cut",
                                {"--from", from, "--power-cut-after-records", std::to_string(cut)},
                                "summary"));
    rows.push_back(r);
  }
  RunJobs(cuts, options.jobs);
  std::vector<Job> reruns;
  // Maps a rerun to its row, since a row without a readable cut summary gets no rerun. If the
  // second of three rows is skipped, `reruns` has two jobs and this holds 0 and 2.
  std::vector<size_t> rerunRow;
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].cutJob = cuts[i];
    rows[i].haveCut = ReadSummary(cuts[i], rows[i].cut);
    // After an interrupt no further rerun is queued; such rows stay in the table as "not run".
    if (!rows[i].haveCut || Interrupted()) continue;
    // The cut run was given <row>/cut as its --keep, so its flash lies in the state directory
    // there. This is why the cut runs have to be over before the reruns begin.
    reruns.push_back(RehearsalJob(options, rows[i].dir + "/rerun",
                                  {"--boot-from", rows[i].dir + "/cut/state"}, "summary"));
    rerunRow.push_back(i);
  }
  RunJobs(reruns, options.jobs);
  int worst = 0;
  for (size_t j = 0; j < reruns.size(); ++j) {
    Row& r = rows[rerunRow[j]];
    r.rerunJob = reruns[j];
    r.haveRerun = ReadSummary(reruns[j], r.rerun);
  }
  for (Row& r : rows) {
    // A rerun that installs proves nothing when the power cut did not happen first, so both are
    // required.
    const bool fine =
        r.haveRerun && r.rerunJob.status == 0 && JsonText(r.cut, "/reset/by") == "power_cut";
    const int status = r.haveRerun ? r.rerunJob.status : r.cutJob.status;
    // `worst` is an index into kStatus below, ordered by severity: one row at 1 and another at 3
    // give 3, hence kExitFailure. The usage status at index 2 is not produced here.
    worst = std::max(worst, fine ? 0 : status == kExitFailure ? 3 : 1);
    r.kept = !fine || !options.keep.empty();
    if (!r.kept) RemoveTreeOnOneFs(r.dir);
  }
  // The rows' directories, this one and the two files beside it have to go before the rmdir below,
  // which removes an empty directory and fails on any other. The printers work from the summaries
  // in memory, so they can run after the removal.
  if (options.keep.empty()) RemoveTreeOnOneFs(root + "/count");
  for (const char* file : {"/count.summary.json", "/count.summary.err"}) {
    if (options.keep.empty()) ::unlink((root + file).c_str());
  }
  if (options.json) {
    PrintJson(options, rows, records);
  } else {
    PrintTable(rows, records);
  }
  if (options.keep.empty()) ::rmdir(root.c_str());  // left when a row is kept
  const int kStatus[] = {0, 1, kExitUsage, kExitFailure};
  return kStatus[worst];
}

}  // namespace qv::devsim
