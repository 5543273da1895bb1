/*
 * Makes an ext4 image in a plain file, attaches it to a loop device and mounts it, then adjusts
 * how much free space the mounted file system reports. CreateFlashImage works on a file that is
 * not mounted, MountFlash turns such a file into a mount, and the two free-space functions need
 * paths on a mounted file system. Nothing is remembered between calls: descriptors close on
 * return, and the mount itself keeps the loop device attached.
 */
#include "tools/devsim/flash.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/devsim/options.h"
#include "tools/devsim/sys_util.h"
#include "utils/unique_fd.h"

namespace qv::devsim {

using qv::upgrader::utils::UniqueFd;

bool CreateFlashImage(const std::string& image, uint64_t bytes, std::string& error) {
  // Integer division drops a partial last block: with 1024-byte blocks, 1000000 bytes give 976
  // blocks, so the image is 999424 bytes.
  const uint64_t size = bytes / kFlashBlockSize * kFlashBlockSize;
  ::unlink(image.c_str());
  {
    // O_EXCL after the unlink guarantees a brand-new file, so no old contents survive. The inner
    // scope closes the descriptor before mkfs.ext4 opens the image.
    UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      error = ErrnoText("cannot create the flash image " + image, errno);
      return false;
    }
    // Sets the length without writing data, so the image starts sparse. No block count is passed
    // to mkfs.ext4, which therefore takes the size from this length.
    if (::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0) {
      error = ErrnoText("cannot size the flash image " + image, errno);
      return false;
    }
  }
  std::string why;
  if (!RunProgram({"mkfs.ext4", "-q", "-F", "-b", std::to_string(kFlashBlockSize), "-m", "0", "-I",
                   "256", "-O", "^has_journal", "-E", "nodiscard", "-L", "devsim-flash", image},
                  nullptr, why)) {
    error = "cannot make the flash file system in " + image + ": " + why;
    return false;
  }
  return true;
}

bool MountFlash(const std::string& image, const std::string& mountPoint,
                const std::string& scratchDir, std::string& loopDevice, std::string& error) {
  UniqueFd file(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) {
    error = ErrnoText("cannot open the flash image " + image, errno);
    return false;
  }
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) {
    error =
        ErrnoText("cannot open /dev/loop-control (loop devices are needed for the flash)", errno);
    return false;
  }
  // Another run may take the same free device between the query and the
  // configuration: then ask again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int n = ::ioctl(control.Get(), LOOP_CTL_GET_FREE);
    if (n < 0) {
      error = ErrnoText("cannot get a free loop device", errno);
      return false;
    }
    std::string node = "/dev/loop" + std::to_string(n);
    UniqueFd loop(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    // Only a missing node is worked around; any other open error, such as a refused permission,
    // falls through to the check below and is reported.
    if (!loop && errno == ENOENT) {
      // A /dev without automatic nodes (some containers): make our own.
      node = scratchDir + "/loop" + std::to_string(n);
      ::unlink(node.c_str());
      // Loop devices have block major 7, so free device 3 becomes node 7:3.
      if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(n))) != 0) {
        error = ErrnoText("cannot make the loop device node " + node, errno);
        return false;
      }
      loop.Reset(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    }
    if (!loop) {
      error = ErrnoText("cannot open " + node, errno);
      return false;
    }
    struct loop_config config;
    std::memset(&config, 0, sizeof config);
    // The zeroed structure leaves offset and size limit at 0, which maps the whole file. Autoclear
    // detaches the device at its last close, so a failed mount below also frees it when `loop`
    // goes out of scope.
    config.fd = static_cast<__u32>(file.Get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    // Copying one byte less than the field holds keeps the zeroed last byte as terminator; a
    // longer path is cut, which affects only the displayed name.
    std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(),
                 LO_NAME_SIZE - 1);
    if (::ioctl(loop.Get(), LOOP_CONFIGURE, &config) != 0) {
      if (errno == EBUSY) continue;
      error = ErrnoText("cannot attach " + image + " to " + node, errno);
      return false;
    }
    // noinit_itable: no background thread zeroing inode tables, which would
    // fill the sparse image; the tables were never used, so nothing is lost.
    if (::mount(node.c_str(), mountPoint.c_str(), "ext4", MS_NOATIME, "noinit_itable,nodiscard") !=
        0) {
      error = ErrnoText("cannot mount the flash " + image + " (ext4 on " + node + ")", errno);
      return false;
    }
    loopDevice = node;
    return true;  // closing `loop` now leaves the mount as its only user
  }
  error = "cannot get a free loop device: all were taken while trying";
  return false;
}

bool FreeBytes(const std::string& path, uint64_t& bytes) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return false;
  // Both factors are widened first, so the product cannot overflow where these fields are 32 bits
  // wide.
  bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
  return true;
}

bool SetFreeSpace(const std::string& measurePath, const std::string& padPath, uint64_t targetBytes,
                  std::string& error) {
  // Opened without O_TRUNC: a pad already on the image keeps its blocks, and the rounds below
  // adjust from its present size.
  UniqueFd pad(::open(padPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!pad) {
    error = ErrnoText("cannot open the flash pad " + padPath, errno);
    return false;
  }
  // Allocating blocks can cost extent-tree blocks as well, so the figure is
  // approached in a few rounds until it is exact.
  for (int round = 0; round < 64; ++round) {
    // Delayed allocation settles only when the data reaches the disk (the
    // image's files, the pad's own extent blocks): measure after a flush.
    ::syncfs(pad.Get());
    struct statvfs st {};
    if (::statvfs(measurePath.c_str(), &st) != 0) {
      error = ErrnoText("cannot measure the flash", errno);
      return false;
    }
    const uint64_t block = st.f_bsize;
    // The target is compared in whole blocks: 10000 bytes with 1024-byte blocks mean 9 blocks, or
    // 9216 bytes.
    const uint64_t target = targetBytes / block;
    const uint64_t avail = st.f_bavail;
    if (avail == target) return true;
    struct stat ps {};
    if (::fstat(pad.Get(), &ps) != 0) {
      error = ErrnoText("cannot stat the flash pad", errno);
      return false;
    }
    const uint64_t padSize = static_cast<uint64_t>(ps.st_size);
    if (avail > target) {
      const uint64_t more = (avail - target) * block;
      // Allocating from the current end reserves real blocks and also extends the file, so the
      // next round's st_size is again where to continue. With 5000 blocks free and 4000 wanted,
      // 1024000 bytes are added; if one extent block was used too, the next round finds 3999 and
      // cuts 1024 bytes off.
      if (::fallocate(pad.Get(), 0, static_cast<off_t>(padSize), static_cast<off_t>(more)) != 0) {
        error = ErrnoText("cannot fill the flash to the asked free space", errno);
        return false;
      }
    } else {
      const uint64_t less = (target - avail) * block;
      // An empty pad has nothing left to give back, so the space available now is the largest
      // figure possible.
      if (padSize == 0) {
        error = "the flash cannot offer " + std::to_string(targetBytes) + " bytes free: at most " +
                std::to_string(avail * block) + " (raise --flash-size)";
        return false;
      }
      // Clamping at 0 keeps the unsigned subtraction from wrapping: a 2048-byte pad asked to give
      // up 5120 bytes becomes empty, and the next round decides whether that was enough.
      const uint64_t newSize = less >= padSize ? 0 : padSize - less;
      if (::ftruncate(pad.Get(), static_cast<off_t>(newSize)) != 0) {
        error = ErrnoText("cannot shrink the flash pad", errno);
        return false;
      }
    }
  }
  // Reached only when 64 rounds pass without an exact match; the pad keeps the size from the last
  // round.
  error = "the flash's free space did not settle at the asked figure";
  return false;
}

}  // namespace qv::devsim
