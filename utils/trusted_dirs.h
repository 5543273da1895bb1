#pragma once
// Directories the run may act in as root. A directory is trusted when it
// and every directory above it is owned by root and none can be written by
// group or others, unless it has the sticky bit (as /tmp has), which keeps
// anyone else from removing or renaming what root put there. In a trusted
// directory a name that root created keeps naming root's file; anywhere
// else its owner, or whoever owns a directory above, can swap it at will.
//
// The directories are opened one component at a time from "/", following
// no link, and the run keeps the descriptor: what it then does there goes
// through the directory it checked, never through the path looked up again.
#include <sys/stat.h>

#include <string>

#include "utils/unique_fd.h"

namespace qv::upgrader::utils {

// Opens the absolute `path` as a directory without following a link at any
// component. With `trusted`, every directory from "/" down to it must be
// trusted as above. On success `fd` holds the directory (close-on-exec) and
// `status` its fstat. On failure returns false, `fd` and `status` untouched,
// with `reason` naming the directory that failed and why ("/home is owned
// by uid 1000, not by root", "/home/tmp: Not a directory").
[[nodiscard]] bool OpenDirectory(const std::string& path, bool trusted, UniqueFd& fd,
                                 struct stat& status, std::string& reason);

// The RAM disk that carries the package: /tmp/ramdisk counts only when it is
// trusted and a mount point (its file system is not that of /tmp), that is,
// when root mounted it. Anything else at the name (a directory another user
// made, say) is no RAM disk and is treated as absent. True with `fd` and
// `status` as OpenDirectory gives them.
[[nodiscard]] bool OpenRamdisk(UniqueFd& fd, struct stat& status);

// True when `path`, looked up without following its last component, names
// the object whose fstat was `examined` (the same device and inode).
[[nodiscard]] bool StillNames(const char* path, const struct stat& examined);

}  // namespace qv::upgrader::utils
