// The full transfers beside UniqueFd: they go on after short counts and
// interrupted calls, stop at the end of a file, and report a failure by
// errno. Writes are steered through the suite's write hook; reads meet real
// short counts (a pipe fed in pieces) and a real interrupting signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/io_hooks.h"
#include "utils/unique_fd.h"

namespace {

using namespace qv::testing;
using namespace qv::upgrader::utils;

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  return text;
}

// A pipe whose writing end a thread feeds in `pieces`, pausing between them
// so the reader meets short counts, then closes.
class FedPipe {
 public:
  explicit FedPipe(std::vector<std::string> pieces) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_.Reset(fds[0]);
    feeder_ = std::thread([fd = fds[1], pieces = std::move(pieces)] {
      for (const std::string& piece : pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(RealWrite(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      }
      ::close(fd);
    });
  }
  ~FedPipe() { feeder_.join(); }
  int Fd() const { return read_.Get(); }

 private:
  UniqueFd read_;
  std::thread feeder_;
};

TEST(FullTransfer, WritesGoOnAfterShortCountsAndInterruptions) {
  TempDir dir;
  const std::string path = dir.Path() + "/out";
  const std::string data = Pattern(1000);
  for (const bool atOffset : {false, true}) {
    SCOPED_TRACE(atOffset ? "WriteAllAt" : "WriteAll");
    WriteWholeFile(path, "0123456789");
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    int calls = 0;
    bool ok = false;
    {
      // Every other call is interrupted; the others move three bytes at most.
      WriteHook hook([&](int f, const void* bytes, size_t length) -> ssize_t {
        if (++calls % 2 == 1) {
          errno = EINTR;
          return -1;
        }
        return RealWrite(f, bytes, std::min<size_t>(length, 3));
      });
      ok = atOffset ? WriteAllAt(fd.Get(), data.data(), data.size(), 4)
                    : WriteAll(fd.Get(), data.data(), data.size());
    }
    // pwrite is not steered: only the plain write meets the hook.
    if (!atOffset) {
      EXPECT_GT(calls, 600);
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), atOffset ? 0 : static_cast<off_t>(data.size()));
    EXPECT_EQ(ReadWholeFile(path), atOffset ? "0123" + data : data);
  }
}

TEST(FullTransfer, WriteFailsWithTheCallsErrorOrEioWhenNothingMoves) {
  TempDir dir;
  const std::string path = dir.Path() + "/out";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const struct {
    ssize_t result;
    int err;
    int expected;
  } cases[] = {{-1, ENOSPC, ENOSPC}, {0, 0, EIO}};
  for (const auto& c : cases) {
    int calls = 0;
    WriteHook hook([&](int, const void*, size_t) -> ssize_t {
      // The first call moves a byte, so the failure comes part-way.
      if (++calls == 1) return 1;
      errno = c.err;
      return c.result;
    });
    errno = 0;
    EXPECT_FALSE(WriteAll(fd.Get(), "abc", 3));
    EXPECT_EQ(errno, c.expected);
    EXPECT_EQ(calls, 2) << "a failed write is not repeated";
  }
}

TEST(FullTransfer, ReadsGatherPiecesUntilTheEndOfTheFile) {
  {
    FedPipe pipe({"abc", "defg", "h"});
    char buffer[16] = {};
    size_t got = 0;
    ASSERT_TRUE(ReadFull(pipe.Fd(), buffer, sizeof buffer, got));
    EXPECT_EQ(std::string(buffer, got), "abcdefgh");
  }
  {
    FedPipe pipe({"abc", "defg", "h"});
    char buffer[6] = {};
    ASSERT_TRUE(ReadExactly(pipe.Fd(), buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdef");
    errno = 0;
    EXPECT_FALSE(ReadExactly(pipe.Fd(), buffer, 3)) << "two bytes were left";
    EXPECT_EQ(errno, EIO);
  }
  {
    FedPipe pipe({Pattern(30000), Pattern(50000), Pattern(1)});
    std::vector<unsigned char> all;
    ASSERT_TRUE(ReadAll(pipe.Fd(), all));
    const std::string expected = Pattern(30000) + Pattern(50000) + Pattern(1);
    EXPECT_EQ(std::string(all.begin(), all.end()), expected);
  }
}

TEST(FullTransfer, ReadsAtAnOffsetLeaveThePositionAndStopAtTheEnd) {
  TempDir dir;
  const std::string path = dir.Path() + "/in";
  WriteWholeFile(path, "0123456789");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  char buffer[8] = {};
  ASSERT_TRUE(ReadExactlyAt(fd.Get(), buffer, 3, 4));
  EXPECT_EQ(std::string(buffer, 3), "456");
  size_t got = 0;
  ASSERT_TRUE(ReadFullAt(fd.Get(), buffer, sizeof buffer, 7, got));
  EXPECT_EQ(std::string(buffer, got), "789");
  errno = 0;
  EXPECT_FALSE(ReadExactlyAt(fd.Get(), buffer, 4, 7));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), 0);

  UniqueFd writeOnly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writeOnly);
  EXPECT_FALSE(ReadFull(writeOnly.Get(), buffer, sizeof buffer, got));
  EXPECT_EQ(errno, EBADF);
}

std::atomic<int> signalsTaken{0};
void CountSignal(int) { ++signalsTaken; }

TEST(FullTransfer, ASignalDoesNotEndARead) {
  // No SA_RESTART: a read the signal interrupts fails with EINTR.
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  std::atomic<bool> done{false};
  bool ok = false;
  size_t got = 0;
  char buffer[4] = {};
  std::thread reader([&] {
    ok = ReadFull(readEnd.Get(), buffer, sizeof buffer, got);
    done = true;
  });
  signalsTaken = 0;
  while (signalsTaken < 3 && !done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done) << "the read ended at a signal";
  ASSERT_TRUE(WriteAll(writeEnd.Get(), "wxyz", 4));
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(buffer, got), "wxyz");
}

}  // namespace
