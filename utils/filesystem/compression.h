#pragma once
// The flash file system's per-file compression attribute (FS_COMPR_FL, bit
// 0x4 of the inode flags word) on single files, directories and whole trees.
// Every failure and report goes to the upgrade log.
#include <string>

namespace qv::upgrader::utils::filesystem {

// Returns true when `path` could be opened and its flags read; `compressed`
// then tells whether the attribute is set. On false `compressed` is untouched
// ("Unable to open file path: " + path is logged when the open failed).
[[nodiscard]] bool CheckForCompressionFlag(const std::string& path, bool& compressed);

// Sets (`enable` true) or clears the attribute, keeping every other flag bit.
// Returns true when the path was opened, its flags read and the new word
// handed to the file system (whether the file system took it is not checked).
// When the flags cannot be read nothing is written and the result is false.
[[nodiscard]] bool ModifyCompressionFlag(const std::string& path, bool enable);

// Makes sure the attribute is set: true when it already was (nothing written)
// or the request to set it was issued; false when the path cannot be opened
// or its flags read.
bool EnableCompressionFlag(const std::string& path);

// Logs "Compressed: " or "UnCompressed: " + path. Returns false when the
// attribute could not be read. The file is left as it is.
[[nodiscard]] bool CompressFile(const std::string& path);

// Walks the tree at `path` (links not followed, one file system only) and
// logs every entry with its walk type number, reporting each regular file
// with CompressFile. Returns false when the walk itself failed (for example a
// missing top directory).
[[nodiscard]] bool CompressDirectory(const std::string& path);

}  // namespace qv::upgrader::utils::filesystem
