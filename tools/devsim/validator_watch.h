#pragma once
// How the package's validator ended in a rehearsal. The upgrader judges the
// validator by its wait status but writes only "Successful" or
// "Unsuccessful firmware upgrade" to the log, so devsim follows the device's
// processes from outside: the kernel's process events (the netlink process
// connector, root only) tell each exec and each exit with its wait status.
// A process whose command line runs one of the validator paths is taken as
// the validator when it descends from the rehearsal's devsim run.
//
// The command line is read when the exec is announced: a validator that ends
// before then goes unseen, and its status stays unknown, as it does where the
// kernel gives no process events or dropped some before the validator ended
// (on a busy machine): a status is given only when it is the validator's.
#include <linux/cn_proc.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utils/unique_fd.h"

namespace qv::devsim {

class ValidatorWatch {
 public:
  explicit ValidatorWatch(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~ValidatorWatch() { Stop(); }
  ValidatorWatch(const ValidatorWatch&) = delete;
  ValidatorWatch& operator=(const ValidatorWatch&) = delete;

  // Listens for process events from now on; false where the kernel gives
  // none (the status then stays unknown).
  bool Start();
  // Follows the processes below `root` (the devsim run), from now on.
  void Follow(pid_t root) { root_.store(root); }
  // Stops listening; the result below is final then.
  void Stop();

  // The wait status of the validator's end, when it was seen and no events
  // were lost before it. Read after Stop.
  bool Ended(int& status) const;

  // Whether a process with arguments `argv` runs one of `paths`: one
  // argument is a path, or a shell command beginning with it and a blank.
  static bool RunsOneOf(const std::vector<std::string>& argv,
                        const std::vector<std::string>& paths);

 private:
  void Serve();
  void Note(const struct proc_event& event);
  bool Below(pid_t pid) const;

  std::vector<std::string> paths_;
  std::atomic<pid_t> root_{-1};
  qv::upgrader::utils::UniqueFd socket_;
  qv::upgrader::utils::UniqueFd stop_;
  std::thread thread_;
  std::vector<pid_t> validators_;  // the serving thread's alone until Stop
  bool ended_ = false;
  bool lost_ = false;  // the kernel dropped events before the end
  int status_ = 0;
};

}  // namespace qv::devsim
