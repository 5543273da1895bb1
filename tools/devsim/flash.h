#pragma once
// The device's flash: an ext4 file system in an image file, attached to a
// loop device and mounted inside devsim's private mount namespace.
#include <cstdint>
#include <string>

namespace qv::devsim {

// Makes a new, empty flash image of `bytes` (rounded down to the block
// size): ext4 with 1024-byte blocks, no reserved blocks and no journal, so
// that removing a file frees its blocks at once and the free-space figure
// moves in whole 1024-byte steps.
[[nodiscard]] bool CreateFlashImage(const std::string& image, uint64_t bytes, std::string& error);

// Attaches `image` to a free loop device (detached again automatically when
// the last mount goes) and mounts it at `mountPoint`. `scratchDir` is where
// a device node is made when the host's /dev lacks one.
[[nodiscard]] bool MountFlash(const std::string& image, const std::string& mountPoint,
                              const std::string& scratchDir, std::string& loopDevice,
                              std::string& error);

// Grows or shrinks the pad file `padPath` (on the flash, outside what the
// device sees) until statvfs(`measurePath`) reports exactly
// `targetBytes` / block size blocks available. False when the flash cannot
// offer that much, with the largest figure it can offer in `error`.
[[nodiscard]] bool SetFreeSpace(const std::string& measurePath, const std::string& padPath,
                                uint64_t targetBytes, std::string& error);

// Free bytes as the device's statvfs("/") reports them (f_bavail * f_bsize).
[[nodiscard]] bool FreeBytes(const std::string& path, uint64_t& bytes);

}  // namespace qv::devsim
