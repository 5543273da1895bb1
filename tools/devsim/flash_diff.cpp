/*
 * Compares two directory trees and reports what was added, removed or changed between them.
 * CompareFlash walks each tree into a map keyed by the path below its root, then goes once through
 * the union of both, so the results come out in path order. A path absent from the second tree, or
 * covered by a whiteout there, counts as removed, so that tree must be complete. Changed text
 * files can also get a unified diff from the external diff program.
 */
#include "tools/devsim/flash_diff.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "tools/devsim/sys_util.h"
#include "utils/owner.h"
#include "utils/unique_fd.h"

namespace qv::devsim {

namespace {

using upgrader::utils::UniqueDir;
using upgrader::utils::UniqueFd;

// A path of a tree, with what the comparison looks at.
struct Node {
  struct stat st {};
  std::string path;  // on the host
  // Stays false where the inode flags could not be read; the comparison then leaves them out.
  bool haveFlags = false;
  unsigned flags = 0;  // inode flags (regular files and directories)
};

std::string LinkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Adds what lies below root + rel, but not that directory itself. Types come from lstat, so a
// symlink to a directory is one entry and is not descended into. A directory that cannot be opened
// adds nothing.
void Walk(const std::string& root, const std::string& rel, std::map<std::string, Node>& out) {
  const UniqueDir dir(::opendir((root + rel).c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel + "/" + name;
    Node node;
    node.path = root + path;
    if (::lstat(node.path.c_str(), &node.st) != 0) continue;
    if (S_ISREG(node.st.st_mode) || S_ISDIR(node.st.st_mode)) {
      // O_NOFOLLOW | O_NONBLOCK: the path is what lstat saw, and opening it
      // never waits or follows a link planted since.
      const UniqueFd fd(::open(node.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      int flags = 0;
      if (fd && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
        node.haveFlags = true;
        node.flags = static_cast<unsigned>(flags);
      }
    }
    out[path] = node;
    if (S_ISDIR(node.st.st_mode)) Walk(root, path, out);
  }
}

char TypeLetter(mode_t mode) {
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'L';
  if (S_ISCHR(mode) || S_ISBLK(mode)) return 'D';
  if (S_ISREG(mode)) return 'f';
  return 'S';
}

// Expects two nodes of the same kind, since only a's type is looked at. Directories, FIFOs and
// sockets count as equal; a regular file that cannot be read counts as different.
bool SameBytes(const Node& a, const Node& b) {
  if (S_ISLNK(a.st.st_mode)) return LinkTarget(a.path) == LinkTarget(b.path);
  if (S_ISCHR(a.st.st_mode) || S_ISBLK(a.st.st_mode)) return a.st.st_rdev == b.st.st_rdev;
  if (!S_ISREG(a.st.st_mode)) return true;
  std::string x, y;
  return a.st.st_size == b.st.st_size && ReadFile(a.path, x) && ReadFile(b.path, y) && x == y;
}

// An overlay whiteout: the device removed a path of the layer below.
bool IsWhiteout(const Node& n) { return S_ISCHR(n.st.st_mode) && n.st.st_rdev == makedev(0, 0); }

bool IsText(const std::string& path) {
  std::string bytes;
  return ReadFile(path, bytes) && bytes.find('\0') == std::string::npos;
}

// A new file gets ">f+++++++++" and a new directory "cd+++++++++", the same eleven places as the
// codes built in CompareFlash.
FlashItem NewItem(const std::string& path, const Node& node) {
  const mode_t mode = node.st.st_mode;
  const char y = S_ISREG(mode) ? '>' : 'c';
  FlashItem item{std::string(1, y) + TypeLetter(mode) + "+++++++++", path, ""};
  if (S_ISLNK(mode)) item.target = LinkTarget(node.path);
  return item;
}

}  // namespace

FlashChanges CompareFlash(const std::string& image, const std::string& upper, bool textDiffs) {
  std::map<std::string, Node> before, after;
  Walk(image, "", before);
  Walk(upper, "", after);
  FlashChanges c;
  // One pass over the union of paths, in path order.
  std::map<std::string, int> paths;
  // The value 1 marks a path of the first tree and 2 one of the second, so 3 means it is in both.
  for (const auto& entry : before) paths[entry.first] |= 1;
  for (const auto& entry : after) paths[entry.first] |= 2;
  for (const auto& [path, sides] : paths) {
    const auto a = before.find(path);
    const auto b = after.find(path);
    // The order of the two tests matters, here and below: an iterator may be dereferenced only
    // once the path is known to be in its tree.
    const bool gone = b == after.end() || IsWhiteout(b->second);
    // A whiteout below is a path an earlier run removed: not there at boot.
    if (!(sides & 1) || IsWhiteout(a->second)) {
      if (gone) continue;
      c.added.push_back(path);
      c.items.push_back(NewItem(path, b->second));
      continue;
    }
    if (gone) {
      c.removed.push_back(path);
      c.items.push_back({"*deleting", path, ""});
      continue;
    }
    const Node& x = a->second;
    const Node& y = b->second;
    if ((x.st.st_mode & S_IFMT) != (y.st.st_mode & S_IFMT)) {
      // Another kind of file in the same place: the old one went.
      c.removed.push_back(path);
      c.items.push_back({"*deleting", path, ""});
      c.added.push_back(path);
      c.items.push_back(NewItem(path, y));
      continue;
    }
    const mode_t mode = y.st.st_mode;
    const bool content = !SameBytes(x, y);
    // Each place has a fixed meaning: a regular file with new bytes, size and time ends as
    // ">fcst......", one with only new permissions as ".f...p.....".
    std::string code = "...........";
    code[1] = TypeLetter(mode);
    if (content) code[2] = 'c';
    if (S_ISREG(mode) && x.st.st_size != y.st.st_size) code[3] = 's';
    if (!S_ISLNK(mode) && (x.st.st_mtim.tv_sec != y.st.st_mtim.tv_sec ||
                           x.st.st_mtim.tv_nsec != y.st.st_mtim.tv_nsec)) {
      code[4] = 't';
    }
    if (!S_ISLNK(mode) && (x.st.st_mode & 07777) != (y.st.st_mode & 07777)) code[5] = 'p';
    if (x.st.st_uid != y.st.st_uid) code[6] = 'o';
    if (x.st.st_gid != y.st.st_gid) code[7] = 'g';
    if (x.haveFlags && y.haveFlags && ((x.flags ^ y.flags) & FS_COMPR_FL) != 0) code[10] = 'z';
    // The type letter in place 1 is set even for an equal pair, so only the nine places after it
    // tell whether anything differs.
    if (code.compare(2, std::string::npos, ".........") == 0) continue;
    code[0] = content ? (S_ISREG(mode) ? '>' : 'c') : '.';
    // A difference in metadata alone yields an item but no entry in changed.
    if (content) c.changed.push_back(path);
    c.items.push_back({code, path, S_ISLNK(mode) ? LinkTarget(y.path) : ""});
    if (textDiffs && content && S_ISREG(mode) && IsText(x.path) && IsText(y.path)) {
      std::string diff, ignored;
      // diff exits with a non-zero status when the files differ, which is the expected case here,
      // so the result is dropped and only the output counts.
      static_cast<void>(RunProgram(
          {"diff", "-u", "--label", "a" + path, "--label", "b" + path, "--", x.path, y.path}, &diff,
          ignored));
      if (!diff.empty()) c.diffs.push_back(diff);
    }
  }
  return c;
}

std::string FlashItemLine(const FlashItem& item) {
  std::string line = item.code + " " + item.path;
  if (!item.target.empty()) line += " -> " + item.target;
  return line;
}

}  // namespace qv::devsim
