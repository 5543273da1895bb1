#pragma once
// BusyBox for --busybox runs. Its shell runs its own applets before
// anything on PATH, so with the stock binary the device's recording stubs
// (mount, umount, ...) would never be reached by name. devsim therefore
// runs a copy whose applet table has those names changed: the shell then
// finds the stubs on PATH, and every other applet works as shipped.
#include <set>
#include <string>
#include <vector>

namespace qv::devsim {

// Writes to `out` a copy of the BusyBox binary `busybox` in which every
// applet named in `shadowed` is renamed (same length, same sort position in
// the table, so lookups of the other names are unchanged). `applets`
// receives the applet names the copy still answers to. False when the
// applet table cannot be found or verified; `error` says why.
[[nodiscard]] bool PrepareBusybox(const std::string& busybox, const std::set<std::string>& shadowed,
                                  const std::string& out, std::vector<std::string>& applets,
                                  std::string& error);

// Renames entries of a NUL-separated, sorted applet name table held in
// `table` (bytes from the first name to the end of the last one's NUL).
// Names in `shadowed` get another last byte that keeps the table sorted and
// matches no name. Returns false if the table is not sorted or a name
// cannot be moved aside.
[[nodiscard]] bool ShadowApplets(std::string& table, const std::set<std::string>& shadowed,
                                 std::vector<std::string>& kept);

}  // namespace qv::devsim
