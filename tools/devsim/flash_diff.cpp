#include "tools/devsim/flash_diff.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "tools/devsim/sys_util.h"
#include "utils/owner.h"

namespace qv::devsim {

namespace {

using upgrader::utils::UniqueDir;

// Files (anything but directories) under `root`, by path below it.
struct Node {
  mode_t type = 0;
  dev_t rdev = 0;
  std::string path;  // on the host
};

void Walk(const std::string& root, const std::string& rel, std::map<std::string, Node>& out) {
  const UniqueDir dir(::opendir((root + rel).c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel + "/" + name;
    struct stat st {};
    if (::lstat((root + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(root, path, out);
    } else {
      out[path] = Node{st.st_mode & S_IFMT, st.st_rdev, root + path};
    }
  }
}

bool SameContent(const Node& a, const Node& b) {
  if (a.type != b.type) return false;
  std::string x, y;
  if (S_ISLNK(a.type)) {
    char bx[PATH_MAX], by[PATH_MAX];
    const ssize_t nx = ::readlink(a.path.c_str(), bx, sizeof bx);
    const ssize_t ny = ::readlink(b.path.c_str(), by, sizeof by);
    return nx == ny && nx >= 0 && std::memcmp(bx, by, static_cast<size_t>(nx)) == 0;
  }
  if (!S_ISREG(a.type)) return a.rdev == b.rdev;
  return ReadFile(a.path, x) && ReadFile(b.path, y) && x == y;
}

// An overlay whiteout: the device removed a file of the layer below.
bool IsWhiteout(const Node& n) { return S_ISCHR(n.type) && n.rdev == makedev(0, 0); }

}  // namespace

FlashChanges CompareFlash(const std::string& image, const std::string& upper) {
  std::map<std::string, Node> before, after;
  Walk(image, "", before);
  Walk(upper, "", after);
  FlashChanges c;
  for (const auto& [path, node] : after) {
    if (IsWhiteout(node)) continue;
    auto it = before.find(path);
    if (it == before.end()) {
      c.added.push_back(path);
    } else if (!SameContent(it->second, node)) {
      c.changed.push_back(path);
    }
  }
  for (const auto& [path, node] : before) {
    auto it = after.find(path);
    if (it == after.end() || IsWhiteout(it->second)) c.removed.push_back(path);
  }
  return c;
}

}  // namespace qv::devsim
