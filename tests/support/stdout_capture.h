#pragma once
// What the process writes to its standard output (fd 1, through stdio or
// write) between Start and Finish, read back as text: fd 1 points at an
// unlinked temporary file meanwhile and is restored at Finish or at scope
// exit.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace qv::testing {

class StdoutCapture {
 public:
  StdoutCapture() = default;
  ~StdoutCapture() { Restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // False when fd 1 could not be redirected (nothing is captured then).
  bool Start() {
    Restore();
    std::cout.flush();
    std::fflush(stdout);
    file_ = std::tmpfile();
    if (file_ == nullptr) return false;
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(::fileno(file_), STDOUT_FILENO) < 0) {
      Restore();
      return false;
    }
    return true;
  }

  // Restores fd 1 and returns what was written to it since Start.
  std::string Finish() {
    if (file_ == nullptr) return {};
    std::cout.flush();
    std::fflush(stdout);
    std::string text;
    if (std::fseek(file_, 0, SEEK_SET) == 0) {
      char buffer[4096];
      size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    }
    Restore();
    return text;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace qv::testing
