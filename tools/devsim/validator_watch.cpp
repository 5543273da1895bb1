#include "tools/devsim/validator_watch.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/devsim/sys_util.h"

namespace qv::devsim {

namespace {

// Arguments of process `pid`, or none once it is gone.
std::vector<std::string> Arguments(pid_t pid) {
  std::string text;
  std::vector<std::string> argv;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/cmdline", text)) return argv;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    argv.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return argv;
}

// The parent of `pid`, or 0 when it cannot be read.
pid_t Parent(pid_t pid) {
  std::string stat;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
  // "PID (COMM) STATE PPID ...": COMM may hold blanks and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

}  // namespace

bool ValidatorWatch::RunsOneOf(const std::vector<std::string>& argv,
                               const std::vector<std::string>& paths) {
  for (const std::string& arg : argv) {
    for (const std::string& path : paths) {
      if (arg == path || arg.compare(0, path.size() + 1, path + " ") == 0) return true;
    }
  }
  return false;
}

bool ValidatorWatch::Below(pid_t pid) const {
  const pid_t root = root_.load();
  if (root <= 0) return false;
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    pid = Parent(pid);
    if (pid == root) return true;
  }
  return false;
}

bool ValidatorWatch::Start() {
  socket_.Reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!socket_ || !stop_) return false;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  if (::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  // Every process event of the machine arrives here: room for bursts (root
  // may go past the system's limit), so that fewer are dropped.
  const int room = 16 << 20;
  if (::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    static_cast<void>(::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room));
  }
  // A netlink header, a connector header and the operation, packed.
  char listen[NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(uint32_t)] = {};
  nlmsghdr header{};
  header.nlmsg_len = sizeof listen;
  header.nlmsg_type = NLMSG_DONE;
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(uint32_t);
  const uint32_t op = PROC_CN_MCAST_LISTEN;
  std::memcpy(listen, &header, sizeof header);
  std::memcpy(listen + NLMSG_HDRLEN, &message, sizeof message);
  std::memcpy(listen + NLMSG_HDRLEN + sizeof message, &op, sizeof op);
  if (::send(socket_.Get(), listen, sizeof listen, 0) != static_cast<ssize_t>(sizeof listen)) {
    return false;
  }
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void ValidatorWatch::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  static_cast<void>(::write(stop_.Get(), &one, sizeof one));
  thread_.join();
}

bool ValidatorWatch::Ended(int& status) const {
  // Events lost before the end may have held the validator's own exit: the
  // status seen then could be another process's, so none is given.
  if (ended_ && !lost_) status = status_;
  return ended_ && !lost_;
}

void ValidatorWatch::Serve() {
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{socket_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // The kernel dropped events for this socket (the whole machine's
        // processes come through it).
        if (!ended_) lost_ = true;
        continue;
      }
      return;
    }
    // Each datagram holds netlink messages, each a connector message
    // holding one process event; copied out, since nothing here is aligned
    // for the structures.
    const auto size = static_cast<size_t>(n);
    for (size_t at = 0; at + NLMSG_HDRLEN <= size;) {
      nlmsghdr header{};
      std::memcpy(&header, buffer + at, sizeof header);
      if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > size - at) break;
      const size_t body = at + NLMSG_HDRLEN;
      at += NLMSG_ALIGN(header.nlmsg_len);
      cn_msg message{};
      proc_event event{};
      if (header.nlmsg_len < NLMSG_HDRLEN + sizeof message + sizeof event) continue;
      std::memcpy(&message, buffer + body, sizeof message);
      std::memcpy(&event, buffer + body + sizeof message, sizeof event);
      if (message.id.idx != CN_IDX_PROC || message.len < sizeof event) continue;
      Note(event);
    }
  }
}

void ValidatorWatch::Note(const proc_event& event) {
  if (ended_) return;
  if (event.what == proc_event::PROC_EVENT_EXEC) {
    const auto pid = static_cast<pid_t>(event.event_data.exec.process_tgid);
    if (std::find(validators_.begin(), validators_.end(), pid) != validators_.end()) return;
    if (RunsOneOf(Arguments(pid), paths_) && Below(pid)) validators_.push_back(pid);
  } else if (event.what == proc_event::PROC_EVENT_EXIT) {
    const auto& exit = event.event_data.exit;
    const auto pid = static_cast<pid_t>(exit.process_tgid);
    if (exit.process_pid == exit.process_tgid &&
        std::find(validators_.begin(), validators_.end(), pid) != validators_.end()) {
      // The first to end is the validator itself; a shell that ran it ends
      // after it, with a status of its own.
      ended_ = true;
      status_ = static_cast<int>(exit.exit_code);
    }
  }
}

}  // namespace qv::devsim
