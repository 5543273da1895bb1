#pragma once
// Where the validator and its database are extracted: /tmp on a 1.8.8.9
// origin, where /tmp is RAM, and /home/tmp on the flash otherwise. The run
// runs the validator it extracted as root, so the directory has to be one
// that only root can change.
#include <string>

#include "utils/unique_fd.h"

namespace qv::upgrader::utils {

// A reset during an extraction leaves its partial files behind. Removes
// them from both places (kValidatorName, kDatabaseName), whatever stands at
// the names (a file, a link, another user's directory tree of any depth),
// so that they never count against the free space of the next upgrade nor
// block its extraction. Only inside the real directories: the walk down to
// them follows no link, and what is removed lies inside the directory
// reached, whoever owns it. A place that cannot be opened is passed over.
void RemoveExtractionLeftovers();

// Makes /home/tmp the run's own and opens it. "/home" must be trusted
// (utils/trusted_dirs.h); a link or file at /home/tmp is replaced by a new
// directory (mode 0777 under the umask), a directory left by an earlier run
// or planted by someone else is taken over (its owner becomes the run's
// user), and if others may write to it, it gets the sticky bit, as /tmp
// has: it stays writable for everyone, but no one else can remove or rename
// the run's files. True with `directory` holding it once the whole path is
// trusted; false with `reason` naming the directory that is not, `directory`
// untouched.
[[nodiscard]] bool TakeOverHomeTmp(UniqueFd& directory, std::string& reason);

}  // namespace qv::upgrader::utils
