// What stands at a path, and whether its directory may fold names (POSIX).
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>

#include "os/platform.h"
#include "os/posix/posix_shared.h"

namespace rozuvi {

using posix::identity_of;

// The head of XFS's geometry record (struct xfs_fsop_geom_v1), for the flag
// a file system made with ASCII case-insensitive names carries.
struct XfsGeometry {
  std::uint32_t sizes[8];
  std::uint64_t blocks[4];
  unsigned char uuid[16];
  std::uint32_t sunit;
  std::uint32_t swidth;
  std::int32_t version;
  std::uint32_t flags;
  std::uint32_t sector_sizes[3];
};
constexpr unsigned long kXfsGetGeometry = _IOR('X', 100, XfsGeometry);
constexpr std::uint32_t kXfsCaseInsensitive = 0x1000;

// True unless the directory is known to compare names byte for byte: a file
// system that never folds names, or one that folds per directory (ext4, f2fs,
// tmpfs, and overlayfs, which passes the attribute through) without the
// folding attribute on this directory. Anything else may fold (vfat, ntfs,
// network file systems, zfs, ...) and counts as folding.
static bool directory_may_fold_names(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) {
    return true;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case BTRFS_SUPER_MAGIC:
      return false;
    case XFS_SUPER_MAGIC: {
      XfsGeometry geometry;
      return ioctl(fd, kXfsGetGeometry, &geometry) != 0 ||
             (geometry.flags & kXfsCaseInsensitive) != 0;
    }
    case EXT4_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: {
      int flags = 0;
      if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        return (flags & FS_CASEFOLD_FL) != 0;
      }
      // No attributes at all: then no folding attribute either.
      return errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL;
    }
    default:
      return true;
  }
}

PathInfo inspect_path(const char* path, bool follow_link) {
  PathInfo info;
  struct stat st;
  if ((follow_link ? stat(path, &st) : lstat(path, &st)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      info.kind = PathKind::missing;
    }
    return info;
  }
  info.identity = identity_of(st);
  if (S_ISREG(st.st_mode)) {
    info.kind = st.st_nlink == 1 ? PathKind::file : PathKind::other;
    info.disk_bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    return info;
  }
  if (!S_ISDIR(st.st_mode)) {
    info.kind = PathKind::other;
    return info;
  }
  const int fd =
      open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    return info;  // unknown
  }
  struct stat opened;
  const bool same = fstat(fd, &opened) == 0 && identity_of(opened) == info.identity;
  info.may_fold_names = !same || directory_may_fold_names(fd);
  close(fd);
  info.kind = same ? PathKind::directory : PathKind::unknown;
  return info;
}

}  // namespace rozuvi
