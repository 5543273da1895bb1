#pragma once
// Shared by the fake programs: signal handling by waiting, readiness.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::devsim {

// devsim's init waits at boot until a fake it started closes this
// descriptor, so a command that signals the fake right away finds it
// already recording.
inline void NotifyReady() {
  const char* fd = std::getenv("DEVSIM_READY_FD");
  if (fd == nullptr) return;
  ::close(std::atoi(fd));
  ::unsetenv("DEVSIM_READY_FD");
}

// Signals whose default action does not end a process.
inline bool IsHarmless(int sig) {
  return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH || sig == SIGTSTP ||
         sig == SIGTTIN || sig == SIGTTOU;
}

// Ends the process by `sig` with its default action, so whoever waits for
// it sees the signal as the cause.
[[noreturn]] inline void DieBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Blocks every catchable signal so they are taken one at a time by
// sigwaitinfo instead of handlers.
inline void BlockSignals(sigset_t& set) {
  sigfillset(&set);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace qv::devsim
