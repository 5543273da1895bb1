// The 1.8 removal lists are data typed in by hand: check their shape as a
// whole (sizes, order of the trees, no repeats), which is where a lost or
// doubled line shows.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "utils/legacy_removal.h"

namespace {

using qv::upgrader::utils::Release18DirectoryCommands;
using qv::upgrader::utils::Release18Files;

std::vector<std::string> Entries(qv::upgrader::utils::Release18RemovalList list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.count; ++i) {
    EXPECT_NE(list.entries[i], nullptr) << "entry " << i;
    if (list.entries[i] != nullptr) out.emplace_back(list.entries[i]);
  }
  return out;
}

// The tree an entry lies in, as the file list groups them.
std::string TreeOf(const std::string& path) {
  for (const char* tree : {"/usr/libexec/", "/usr/share/", "/usr/sbin/", "/usr/bin/", "/usr/lib/",
                           "/sbin/", "/bin/", "/etc/"}) {
    if (path.rfind(tree, 0) == 0) return tree;
  }
  return "?";
}

TEST(Release18Removal, FileListIs449UniqueAbsolutePathsGroupedByTree) {
  const std::vector<std::string> files = Entries(Release18Files());
  ASSERT_EQ(files.size(), 449u);
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size())
      << "a path occurs twice";

  // Runs of consecutive entries in the same tree, in order.
  std::vector<std::pair<std::string, size_t>> runs;
  for (const std::string& f : files) {
    EXPECT_EQ(f.find_first_of(" \t\n'\"*?;"), std::string::npos) << f;
    const std::string tree = TreeOf(f);
    if (runs.empty() || runs.back().first != tree) runs.emplace_back(tree, 0);
    ++runs.back().second;
  }
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"/bin/", 11},      {"/sbin/", 25},       {"/usr/bin/", 135},  {"/usr/sbin/", 22},
      {"/usr/lib/", 187}, {"/usr/libexec/", 2}, {"/usr/share/", 33}, {"/etc/", 34},
  };
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(files.front(), "/bin/vrrpd");
  EXPECT_EQ(files.back(), "/etc/udhcpd.conf");
}

TEST(Release18Removal, DirectoryListIs30RecursiveRemovalsInOrder) {
  const std::vector<std::string> commands = Entries(Release18DirectoryCommands());
  ASSERT_EQ(commands.size(), 30u);
  std::set<std::string> seen;
  for (const std::string& c : commands) {
    ASSERT_EQ(c.rfind("rm -rf /", 0), 0u) << c;
    const std::string dir = c.substr(7);
    EXPECT_EQ(dir.find_first_of(" \t\n'\"*?;"), std::string::npos) << c;
    EXPECT_TRUE(seen.insert(dir).second) << c << " repeated";
  }
  EXPECT_EQ(commands.front(), "rm -rf /usr/etc");
  EXPECT_EQ(commands[16], "rm -rf /usr/share/glib-2.0");
  EXPECT_EQ(commands[28], "rm -rf /etc/ipsec.d/examples");
  EXPECT_EQ(commands.back(), "rm -rf /etc/ssh");
}

}  // namespace
