#include "tools/devsim/write_watch.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

#include "tools/devsim/sys_util.h"

namespace qv::devsim {

namespace {

using qv::upgrader::utils::UniqueFd;

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "devsim's write watch knows the system call numbers of x86-64 and AArch64 only"
#endif

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

// Calls that write bytes from memory: carried out by devsim when they go to
// the log.
constexpr long kWrites[] = {SYS_write, SYS_writev, SYS_pwrite64, SYS_pwritev, SYS_pwritev2};
// Calls that move data between descriptors: refused when they go to the log.
constexpr long kMoves[] = {SYS_sendfile, SYS_splice, SYS_copy_file_range};

// One held write takes at most this many bytes; a writer sees a short write
// for more, as a file system may give.
constexpr size_t kMaxHeldBytes = 1 << 20;

// One byte carrying one descriptor (SCM_RIGHTS): the filter's listener
// travels from the device to devsim in it.
struct FdMessage {
  FdMessage() {
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr header {};
};

bool IsOneOf(long nr, const long* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (list[i] == nr) return true;
  }
  return false;
}

// The descriptor a call writes to: the first argument, or the third for
// splice and copy_file_range (their fd_out).
int TargetFd(const struct seccomp_notif& request) {
  const long nr = request.data.nr;
  const uint64_t arg =
      (nr == SYS_splice || nr == SYS_copy_file_range) ? request.data.args[2] : request.data.args[0];
  return static_cast<int>(arg);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A duplicate of descriptor `fd` of task `tid` (a thread of any process).
UniqueFd GrabFd(pid_t tid, int fd) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, tid, 0));
  if (pidfd < 0 && errno == EINVAL)
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, tid, PIDFD_THREAD));
  if (pidfd < 0) return UniqueFd();
  UniqueFd owner(pidfd);
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_getfd, owner.Get(), fd, 0)));
}

bool ReadMemory(pid_t tid, uint64_t address, void* out, size_t count) {
  if (count == 0) return true;
  struct iovec local = {out, count};
  struct iovec remote = {reinterpret_cast<void*>(address), count};
  return ::process_vm_readv(tid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(count);
}

// The bytes of a write call: its buffer, or its iovec array's buffers in
// order. False (EFAULT or EINVAL in `err`) when they cannot be read.
bool CollectBytes(const struct seccomp_notif& request, std::string& bytes, int& err) {
  const pid_t tid = static_cast<pid_t>(request.pid);
  const long nr = request.data.nr;
  if (nr == SYS_write || nr == SYS_pwrite64) {
    bytes.resize(std::min<uint64_t>(request.data.args[2], kMaxHeldBytes));
    err = EFAULT;
    return ReadMemory(tid, request.data.args[1], bytes.data(), bytes.size());
  }
  const uint64_t count = request.data.args[2];
  if (count > IOV_MAX) {
    err = EINVAL;
    return false;
  }
  std::vector<struct iovec> vectors(count);
  if (!ReadMemory(tid, request.data.args[1], vectors.data(), count * sizeof(struct iovec))) {
    err = EFAULT;
    return false;
  }
  bytes.clear();
  for (const struct iovec& v : vectors) {
    const size_t take = std::min(v.iov_len, kMaxHeldBytes - bytes.size());
    const size_t at = bytes.size();
    bytes.resize(at + take);
    if (!ReadMemory(tid, reinterpret_cast<uint64_t>(v.iov_base), bytes.data() + at, take)) {
      err = EFAULT;
      return false;
    }
    if (bytes.size() == kMaxHeldBytes) break;
  }
  return true;
}

// Carries out a write call on `fd` (the writer's open file). The result as
// the call would give it: a byte count, or -errno.
int64_t CarryOut(const struct seccomp_notif& request, int fd, const std::string& bytes) {
  const long nr = request.data.nr;
  ssize_t n;
  if (nr == SYS_write || nr == SYS_writev) {
    n = ::write(fd, bytes.data(), bytes.size());
  } else if (nr == SYS_pwritev2) {
    struct iovec one = {const_cast<char*>(bytes.data()), bytes.size()};
    n = ::pwritev2(fd, &one, 1, static_cast<off_t>(request.data.args[3]),
                   static_cast<int>(request.data.args[5]));
  } else {
    n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(request.data.args[3]));
  }
  return n < 0 ? -errno : n;
}

}  // namespace

bool LogWriteWatch::Prepare(std::string& error) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    error = ErrnoText("cannot make the write watch's channel", errno);
    return false;
  }
  devsimEnd_.Reset(pair[0]);
  deviceEnd_.Reset(pair[1]);
  stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_) {
    error = ErrnoText("cannot make the write watch's stop event", errno);
    return false;
  }
  return true;
}

bool LogWriteWatch::InstallInDevice(std::string& error) {
  // arch != ours: allowed (the numbers below would mean other calls); one of
  // the watched calls: handed to devsim; anything else: allowed.
  std::vector<struct sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  std::vector<long> watched(std::begin(kWrites), std::end(kWrites));
  watched.insert(watched.end(), std::begin(kMoves), std::end(kMoves));
  for (size_t i = 0; i < watched.size(); ++i) {
    // On a match, jump over the remaining tests and the ALLOW to NOTIFY.
    const auto skip = static_cast<unsigned char>(watched.size() - i);
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(watched[i]), skip, 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  struct sock_fprog fprog = {static_cast<unsigned short>(program.size()), program.data()};

  const int listener = static_cast<int>(
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog));
  if (listener < 0) {
    error = ErrnoText("cannot install the write watch (seccomp user notification)", errno);
    return false;
  }
  UniqueFd owned(listener);
  FdMessage message;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
  // Not a watched call: sendmsg passes the filter.
  if (::sendmsg(deviceEnd_.Get(), &message.header, MSG_NOSIGNAL) != 1) {
    error = ErrnoText("cannot hand the write watch to devsim", errno);
    return false;
  }
  return true;
}

void LogWriteWatch::Start(const std::string& logPath, std::function<bool()> afterLogWrite) {
  deviceEnd_.Reset();
  logPath_ = logPath;
  afterLogWrite_ = std::move(afterLogWrite);
  thread_ = std::thread([this] { Serve(); });
}

void LogWriteWatch::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  ssize_t n = ::write(stop_.Get(), &one, sizeof one);
  static_cast<void>(n);
  thread_.join();
}

void LogWriteWatch::Serve() {
  // The filter arrives once the device's command is about to start.
  UniqueFd listener;
  while (!listener) {
    struct pollfd fds[2] = {{devsimEnd_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    FdMessage message;
    if (::recvmsg(devsimEnd_.Get(), &message.header, MSG_CMSG_CLOEXEC) <= 0) return;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    listener.Reset(fd);
  }

  struct seccomp_notif_sizes sizes {};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  std::vector<char> request(std::max<size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
  std::vector<char> response(
      std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)));
  // Once a cut is decided (or every watched process has ended), nothing is
  // answered any more: the thread only waits to be stopped.
  bool holding = false;
  while (true) {
    struct pollfd fds[2] = {{stop_.Get(), POLLIN, 0}, {listener.Get(), POLLIN, 0}};
    if (::poll(fds, holding ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) return;
    if ((fds[1].revents & POLLIN) == 0) {
      if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) holding = true;
      continue;
    }
    std::memset(request.data(), 0, request.size());
    if (::ioctl(listener.Get(), SECCOMP_IOCTL_NOTIF_RECV, request.data()) != 0) continue;
    std::memset(response.data(), 0, response.size());
    const auto& req = *reinterpret_cast<struct seccomp_notif*>(request.data());
    auto& resp = *reinterpret_cast<struct seccomp_notif_resp*>(response.data());
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;

    struct stat log {};
    struct stat target {};
    const std::string fdPath =
        "/proc/" + std::to_string(req.pid) + "/fd/" + std::to_string(TargetFd(req));
    const bool toLog = ::stat(logPath_.c_str(), &log) == 0 &&
                       ::stat(fdPath.c_str(), &target) == 0 && SameFile(log, target);
    if (toLog && IsOneOf(req.data.nr, kMoves, std::size(kMoves))) {
      resp.flags = 0;
      resp.error = -EINVAL;
    } else if (toLog) {
      UniqueFd file = GrabFd(static_cast<pid_t>(req.pid), TargetFd(req));
      std::string bytes;
      int err = 0;
      const bool collected = file && CollectBytes(req, bytes, err);
      // The task must still be the one that made the call when its
      // descriptor and memory were taken; a call that ended meanwhile has
      // no answer.
      if (::ioctl(listener.Get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) != 0) continue;
      // A descriptor that cannot be taken (closed meanwhile) leaves the call
      // to the kernel.
      if (file) {
        resp.flags = 0;
        if (!collected) {
          resp.error = -err;
        } else {
          const int64_t result = CarryOut(req, file.Get(), bytes);
          if (result < 0) {
            resp.error = static_cast<int32_t>(result);
          } else {
            resp.val = result;
            // The record is in the log and its writer is held: devsim
            // decides now. A cut keeps the writer, and every other
            // watched call, held.
            if (result > 0 && afterLogWrite_()) {
              holding = true;
              continue;
            }
          }
        }
      }
    }
    static_cast<void>(::ioctl(listener.Get(), SECCOMP_IOCTL_NOTIF_SEND, &resp));
  }
}

}  // namespace qv::devsim
