// `udpack info --json` over arbitrary packages: the tool itself is run on
// each input, and its output must parse as JSON and give back every field
// the device's reader reports for the same bytes, or its failure. The reader also runs here,
// in process, so its coverage guides the fuzzing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/common/json.h"
#include "upgrade_file/upgrade_file.h"
#include "utils/unique_fd.h"

extern char** environ;

using namespace qv::tools::json;
using qv::upgradeFile::UpgradeFile;

namespace {

// Runs `udpack info --json PATH`; its standard output and exit status.
void RunUdpack(const std::string& path, std::string& output, int& status) {
  int pipeFds[2];
  QV_FUZZ_CHECK(::pipe2(pipeFds, O_CLOEXEC) == 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {QV_UDPACK, "info", "--json", path.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, QV_UDPACK, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  QV_FUZZ_CHECK(spawned == 0);
  output.clear();
  QV_FUZZ_CHECK(qv::upgrader::utils::ReadAll(pipeFds[0], output));
  ::close(pipeFds[0]);
  int wait = 0;
  QV_FUZZ_CHECK(::waitpid(pid, &wait, 0) == pid);
  QV_FUZZ_CHECK(WIFEXITED(wait));  // a signal (a sanitizer's abort included) is a finding
  status = WEXITSTATUS(wait);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = qv::fuzz::ScratchPath("package");
  qv::fuzz::WriteScratch(path, data, size);
  UpgradeFile package(path);
  const bool parsed = package.ParseFile();

  std::string text;
  int status = -1;
  RunUdpack(path, text, status);
  // udpack shows exactly the packages the device's reader verifies, and
  // gives one object either way: a failure as "ok": false with the reader's
  // text in "error".
  QV_FUZZ_CHECK((status == 0) == parsed);
  Json json;
  std::string error;
  QV_FUZZ_CHECK(ParseJson(text, json, error));
  QV_FUZZ_CHECK(json.is_object());
  QV_FUZZ_CHECK(JsonBool(json, "/ok") == parsed);
  if (!parsed) {
    const std::string message = JsonText(json, "/error/message");
    QV_FUZZ_CHECK(message == package.ErrorMessage() ||
                  message.rfind(package.ErrorMessage() + ": ", 0) == 0);
    return 0;
  }
  QV_FUZZ_CHECK(JsonAt(json, "/error").is_null());

  const auto& h = package.Information();
  QV_FUZZ_CHECK(JsonNumber(json, "/version") == h.Version());
  QV_FUZZ_CHECK(JsonText(json, "/upgrade_name") == h.UpgradeName());
  QV_FUZZ_CHECK(JsonText(json, "/release_name") == h.ReleaseName());
  QV_FUZZ_CHECK(JsonText(json, "/file_date") == h.FileDate());
  QV_FUZZ_CHECK(JsonNumber(json, "/upgrade_id") == h.UpgradeId());
  QV_FUZZ_CHECK(JsonText(json, "/extra_text1") == h.ExtraText1());
  QV_FUZZ_CHECK(JsonText(json, "/extra_text2") == h.ExtraText2());
  QV_FUZZ_CHECK(JsonNumber(json, "/extra_word") == h.ExtraWord());
  QV_FUZZ_CHECK(JsonNumber(json, "/file_size") == h.FileSize());
  QV_FUZZ_CHECK(JsonNumber(json, "/file_length") == static_cast<double>(size));

  const auto& entries = JsonItems(json, "/entries");
  QV_FUZZ_CHECK(entries.size() == package.Files().size());
  for (size_t k = 0; k < entries.size(); ++k) {
    const auto& e = package.Files()[k].Information();
    QV_FUZZ_CHECK(JsonNumber(entries[k], "/index") == static_cast<double>(k));
    QV_FUZZ_CHECK(JsonNumber(entries[k], "/offset") == package.Offsets()[k]);
    QV_FUZZ_CHECK(JsonNumber(entries[k], "/size") == e.FileSize());
    QV_FUZZ_CHECK(JsonNumber(entries[k], "/entry_word1") == e.EntryWord1());
    QV_FUZZ_CHECK(JsonNumber(entries[k], "/entry_word2") == e.EntryWord2());
    QV_FUZZ_CHECK(JsonText(entries[k], "/entry_text") == e.EntryText());
  }
  return 0;
}
