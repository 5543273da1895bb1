#include "p12unwrap/replace_file.h"

#include <unistd.h>

#include <cstring>

namespace qv::p12unwrap {
namespace {

using Step = upgrader::utils::FileReplacement::Step;

// Whatever stands at the name is replaced by the new file, never opened or
// followed.
constexpr upgrader::utils::ReplacePolicy kReplaceTheName{
    upgrader::utils::ReplacePolicy::Link::kReplaceLink,
    /*replaceHardLinked=*/true,
    /*replaceOther=*/true,
    /*createMissing=*/true,
    /*keepOwner=*/false,
    /*keepMode=*/false,
    /*newMode=*/0600,
    /*fixedSuffix=*/nullptr};

struct StepText {
  Step step;
  const char* text;
};

// What the operator reads for a failed step; any other one failed the create.
constexpr StepText kStepTexts[] = {
    {Step::kMode, "chmod"},
    {Step::kWrite, "write"},
    {Step::kSync, "sync"},
    {Step::kClose, "close"},
    {Step::kRename, "cannot put the new file in its place"},
};

}  // namespace

bool ReplacementFile::Failed(std::string& reason) const {
  const char* what = "cannot create a new file in its directory";
  for (const StepText& known : kStepTexts) {
    if (known.step == file_.Failed()) what = known.text;
  }
  reason = std::string(what) + ": " + std::strerror(file_.Error());
  return false;
}

bool ReplacementFile::Create(const std::string& path, mode_t mode, std::string& reason) {
  upgrader::utils::ReplacePolicy policy = kReplaceTheName;
  policy.newMode = mode;
  return file_.Begin(path, policy) || Failed(reason);
}

bool ReplacementFile::SetMode(mode_t mode, std::string& reason) {
  return file_.SetMode(mode) || Failed(reason);
}

void ReplacementFile::TryOwner(uid_t uid, gid_t gid) {
  if (uid == geteuid() && gid == getegid()) return;
  // A failure leaves the file the caller's; see the header.
  static_cast<void>(file_.SetOwner(uid, gid));
}

bool ReplacementFile::Write(const void* data, size_t size, std::string& reason) {
  return file_.Write(data, size) || Failed(reason);
}

bool ReplacementFile::Commit(std::string& reason) { return file_.Commit() || Failed(reason); }

}  // namespace qv::p12unwrap
