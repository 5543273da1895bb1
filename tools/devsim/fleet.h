#pragma once
// devsim rehearse over a fleet: every origin of --from (a comma list) with
// each shell of --busybox both, each in its own device, in parallel, as one
// table.
#include <string>
#include <vector>

#include "tools/devsim/rehearse.h"

namespace qv::devsim {

// True when `options` asks for more than one rehearsal.
bool IsFleet(const RehearseOptions& options);

// Runs every combination and prints the table (or, with --json, one
// object). Returns 0 when every cell installed, 1 when one did not, 2 for a
// bad origin, 125 when a device could not be run.
int RehearseFleet(const RehearseOptions& options);

// One devsim rehearse run as a child: its command line, where its standard
// output and error go, and, once run, its exit status and time.
struct Job {
  std::vector<std::string> args;  // args[0]: the program
  std::string out, err;
  int status = -1;
  double seconds = 0;
};

// Runs `jobs`, `parallel` at once. SIGINT or SIGTERM stops the running jobs
// (each with SIGTERM: a rehearsal then prints what it saw) and starts no
// more: their status stays -1.
void RunJobs(std::vector<Job>& jobs, unsigned parallel);

// Whether RunJobs was stopped by a signal.
bool Interrupted();

// The origins of --from: "1.9" when it is empty.
std::vector<std::string> FromList(const std::string& from);

}  // namespace qv::devsim
