#include "tools/devsim/power_cuts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/devsim/fleet.h"
#include "tools/devsim/json_writer.h"
#include "tools/devsim/options.h"
#include "tools/devsim/sys_util.h"
#include "tools/devsim/testing/json.h"

namespace qv::devsim {

namespace {

using testing::Json;

// The version of the table's JSON form.
constexpr int kPowerCutsFormat = 1;

// What an upgrade leaves on the flash only while it runs.
bool IsLeftover(const std::string& path) {
  return path.rfind("/home/tmp/", 0) == 0 || path == "/var/log/upgrade_log.copy";
}

struct Row {
  uint64_t point = 0;  // the cut falls right after this record
  std::string dir;
  Job cutJob, rerunJob;
  Json cut, rerun;
  bool haveCut = false, haveRerun = false;
  bool kept = false;
};

// A devsim rehearse of `o`'s package and origin, into `keep`, with `extra`.
Job RehearsalJob(const RehearseOptions& o, const std::string& keep,
                 const std::vector<std::string>& extra, const std::string& name) {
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
  job.out = keep + "." + name + ".json";
  job.err = keep + "." + name + ".err";
  return job;
}

bool ReadSummary(const Job& job, Json& summary) {
  std::string text, error;
  return ReadFile(job.out, text) && Json::Parse(text, summary, error);
}

std::string KeptLog(const Json& cut) {
  if (!cut["kept_log"]["earlier_records_kept"].AsBool()) return "damaged";
  return cut["log"].Items().empty() ? "whole" : "grown";
}

std::vector<std::string> Leftovers(const Json& cut) {
  std::vector<std::string> left;
  for (const Json& path : cut["flash"]["added"].Items()) {
    if (IsLeftover(path.AsString())) left.push_back(path.AsString());
  }
  return left;
}

std::string Joined(const std::vector<std::string>& list) {
  if (list.empty()) return "-";
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::vector<std::string> Strings(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array.Items()) out.push_back(item.AsString());
  return out;
}

void PrintTable(const std::vector<Row>& rows, uint64_t records) {
  std::printf("%llu records; a power cut right after each, then a boot and the upgrade again:\n",
              static_cast<unsigned long long>(records));
  std::vector<std::vector<std::string>> lines = {
      {"CUT", "RIGHT AFTER", "KEPT LOG", "MARKER", "PARKED", "LEFTOVERS", "RERUN", "KEPT"}};
  for (const Row& r : rows) {
    const bool fell = r.haveCut && r.cut["reset"]["by"].AsString() == "power_cut";
    std::string rerun = r.haveRerun ? r.rerun["outcome"]["kind"].AsString() : "not run";
    if (r.haveRerun && !r.rerun["outcome"]["step"].AsString().empty()) {
      rerun += " at " + r.rerun["outcome"]["step"].AsString();
    }
    lines.push_back({std::to_string(r.point),
                     fell ? r.cut["reset"]["cut_after_record"].AsString() : "(not reached: no cut)",
                     r.haveCut ? KeptLog(r.cut) : "-",
                     r.haveCut && r.cut["marker"].AsBool() ? "left" : "absent",
                     r.haveCut ? std::to_string(r.cut["parked"].Items().size()) : "-",
                     r.haveCut ? Joined(Leftovers(r.cut)) : "-", rerun, r.kept ? r.dir : "-"});
  }
  std::fputs(ColumnTable(lines).c_str(), stdout);
}

void PrintJson(const RehearseOptions& o, const std::vector<Row>& rows, uint64_t records) {
  JsonWriter w;
  w.BeginObject();
  w.Key("devsim_power_cuts").Int(kPowerCutsFormat);
  w.Key("package").String(o.package);
  w.Key("records").Uint(records);
  w.Key("rows").BeginArray();
  for (const Row& r : rows) {
    w.BeginObject();
    w.Key("cut").Uint(r.point);
    const bool fell = r.haveCut && r.cut["reset"]["by"].AsString() == "power_cut";
    w.Key("fell").Bool(fell);
    w.Key("after_record").StringOrNull(fell, r.cut["reset"]["cut_after_record"].AsString());
    w.Key("after_cut").BeginObject();
    w.Key("kept_log").String(r.haveCut ? KeptLog(r.cut) : "unknown");
    w.Key("marker").Bool(r.cut["marker"].AsBool());
    w.Key("parked").StringArray(Strings(r.cut["parked"]));
    w.Key("leftovers").StringArray(r.haveCut ? Leftovers(r.cut) : std::vector<std::string>());
    w.EndObject();
    w.Key("rerun").BeginObject();
    w.Key("kind").String(r.haveRerun ? r.rerun["outcome"]["kind"].AsString() : "not run");
    w.Key("step").String(r.rerun["outcome"]["step"].AsString());
    w.Key("reason").String(r.rerun["outcome"]["reason"].AsString());
    w.Key("marker").Bool(r.rerun["marker"].AsBool());
    w.Key("parked").StringArray(Strings(r.rerun["parked"]));
    w.EndObject();
    w.Key("kept").StringOrNull(r.kept, r.dir);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::printf("%s\n", w.Text().c_str());
}

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "devsim rehearse: %s\n", message.c_str());
  return status;
}

}  // namespace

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
  if (!ReadSummary(count[0], whole) || count[0].status != 0) {
    std::string why;
    if (!ReadFile(count[0].err, why)) why.clear();
    return Fail("the uninterrupted run did not install (" +
                    (whole["outcome"]["kind"].AsString().empty()
                         ? "exit status " + std::to_string(count[0].status)
                         : whole["outcome"]["kind"].AsString()) +
                    "; kept in " + root +
                    "/count): power cuts are rehearsed on a package that "
                    "installs\n" +
                    why,
                count[0].status == kExitFailure ? kExitFailure : 1);
  }
  const uint64_t before = static_cast<uint64_t>(whole["kept_log"]["records_before"].AsNumber());
  const uint64_t records = before + whole["log"].Items().size();

  std::vector<Row> rows;
  std::vector<Job> cuts;
  for (uint64_t cut = before + 1; cut <= records; ++cut) {
    Row r;
    r.point = cut;
    r.dir = root + "/cut-" + std::to_string(cut);
    if (!MakeDirs(r.dir, 0755, error)) return Fail(error, kExitFailure);
    cuts.push_back(RehearsalJob(options, r.dir + "/cut",
                                {"--from", from, "--power-cut-after-records", std::to_string(cut)},
                                "summary"));
    rows.push_back(r);
  }
  RunJobs(cuts, options.jobs);
  std::vector<Job> reruns;
  std::vector<size_t> rerunRow;
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].cutJob = cuts[i];
    rows[i].haveCut = ReadSummary(cuts[i], rows[i].cut);
    if (!rows[i].haveCut || Interrupted()) continue;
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
    const bool fine =
        r.haveRerun && r.rerunJob.status == 0 && r.cut["reset"]["by"].AsString() == "power_cut";
    const int status = r.haveRerun ? r.rerunJob.status : r.cutJob.status;
    worst = std::max(worst, fine ? 0 : status == kExitFailure ? 3 : 1);
    r.kept = !fine || !options.keep.empty();
    if (!r.kept) RemoveTreeOnOneFs(r.dir);
  }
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
