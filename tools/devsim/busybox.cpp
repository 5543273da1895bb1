/*
 * Makes a copy of a BusyBox binary in which chosen applet names no longer match. PrepareBusybox
 * runs the binary with --list, rebuilds from the output the bytes its name table must have, and
 * finds them in the file. ShadowApplets then edits a copy of those bytes, which goes back at the
 * same offset.
 */
#include "tools/devsim/busybox.h"

#include <cstring>

#include "tools/devsim/sys_util.h"

namespace qv::devsim {

namespace {

// std::string compares bytes as unsigned, as the applet search's strcmp does.
int Compare(const std::string& a, const std::string& b) { return a.compare(b); }

}  // namespace

bool ShadowApplets(std::string& table, const std::set<std::string>& shadowed,
                   std::vector<std::string>& kept) {
  std::vector<std::string> names = SplitAt(table, '\0');
  for (size_t i = 1; i < names.size(); ++i) {
    // Equal neighbours fail too: only in a strict order does fitting between two neighbours prove
    // that a new name is unique.
    if (Compare(names[i - 1], names[i]) >= 0) return false;
  }
  kept.clear();
  size_t offset = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string& name = names[i];
    if (shadowed.count(name) == 0 || name.empty()) {
      kept.push_back(name);
      offset += name.size() + 1;
      continue;
    }
    bool moved = false;
    // Try last bytes above the original first (control bytes stay out of
    // the way of any real name), then below it.
    for (int delta : {1, -1}) {
      for (int c = static_cast<unsigned char>(name.back()) + delta; c > 0 && c < 256 && !moved;
           c += delta) {
        std::string candidate = name;
        candidate.back() = static_cast<char>(c);
        if (c == '/') continue;
        const bool afterPrev = i == 0 || Compare(names[i - 1], candidate) < 0;
        const bool beforeNext = i + 1 == names.size() || Compare(candidate, names[i + 1]) < 0;
        if (afterPrev && beforeNext) {
          // In "ls", "mount", "mv" the entry "mount" starts at offset 3, so byte 3 + 5 - 1 = 7
          // turns from 't' to 'u', and "mounu" still sorts before "mv". Updating `name` as well
          // makes the next entry compare with the new bytes.
          table[offset + name.size() - 1] = static_cast<char>(c);
          name = candidate;
          moved = true;
        }
      }
      if (moved) break;
    }
    // Earlier renames may already be in `table`, so a caller must drop it on false.
    if (!moved) return false;
    offset += name.size() + 1;
  }
  return true;
}

bool PrepareBusybox(const std::string& busybox, const std::set<std::string>& shadowed,
                    const std::string& out, std::vector<std::string>& applets, std::string& error) {
  std::string list;
  std::string why;
  if (!RunProgram({busybox, "--list"}, &list, why)) {
    error = "--busybox: cannot list the applets of " + busybox + ": " + why;
    return false;
  }
  // The table holds the names in the order --list prints them.
  std::string expected;
  size_t count = 0;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    expected.append(list, start, end - start);
    expected += '\0';
    ++count;
    start = end + 1;
  }
  std::string binary;
  if (count == 0 || !ReadFile(busybox, binary)) {
    error = "--busybox: cannot read " + busybox;
    return false;
  }
  const size_t at = binary.find(expected);
  // A second match would leave open which one is the table, so it is refused.
  if (at == std::string::npos || binary.find(expected, at + 1) != std::string::npos) {
    error = "--busybox: cannot find the applet table in " + busybox;
    return false;
  }
  // Without the final NUL, since an empty name after it would break the ascending order
  // ShadowApplets demands.
  std::string table = expected.substr(0, expected.size() - 1);
  if (!ShadowApplets(table, shadowed, applets)) {
    error = "--busybox: cannot rename applets in the table of " + busybox;
    return false;
  }
  binary.replace(at, table.size(), table);
  return WriteFile(out, binary, 0755, error);
}

}  // namespace qv::devsim
