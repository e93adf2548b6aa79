// krob mount's file system: FUSE 3 over the installed interface
// (include/krob/krob.h) alone. Linux only: it uses libfuse and POSIX calls
// directly, which the library itself never does.
//
// Everything is decided before serving starts: the archive is opened and the
// tree that extraction would write is built once, so serving reads a tree
// that never changes (from any number of FUSE threads) and hands each read to
// the kernel as a range of the archive's descriptor, which it can splice.
// Nothing is allocated per read but the small vector FUSE frees.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mount/mount.h"

namespace krob_mount {

namespace {

// Nothing in the archive changes while it is served: the kernel may keep
// names, attributes and data for as long as it likes.
constexpr double kCacheSeconds = 365.0 * 24 * 60 * 60;

struct Served {
  krob::Archive archive;
  krob::Tree tree;
  struct stat archive_stat = {};
  uid_t owner = 0;
  gid_t group = 0;
  bool kernel_opens = false;  // the kernel opens files itself once told ENOSYS
};

Served& served() {
  return *static_cast<Served*>(fuse_get_context()->private_data);
}

void fill_stat(const Served& fs, std::uint32_t index, const krob::TreeEntry& entry,
               struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = index + 1;
  st->st_uid = fs.owner;
  st->st_gid = fs.group;
  st->st_atim = fs.archive_stat.st_atim;
  st->st_mtim = fs.archive_stat.st_mtim;
  st->st_ctim = fs.archive_stat.st_ctim;
  st->st_blksize = 4096;
  if (entry.kind == krob::EntryKind::directory) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return;
  }
  krob::Record record;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  if (krob::record_at(fs.archive, entry.record, record).ok()) {
    st->st_size = record.length;
    st->st_blocks = (record.length + 511) / 512;
  }
}

// The entry at `path`, or a negative errno.
int find(const Served& fs, const char* path, std::uint32_t& index, krob::TreeEntry& entry) {
  const krob::Result found = krob::find_entry(fs.tree, path, index);
  if (!found.ok()) {
    return -found.error;
  }
  const krob::Result got = krob::tree_entry(fs.tree, index, entry);
  return got.ok() ? 0 : -got.error;
}

void* init_fs(struct fuse_conn_info* conn, struct fuse_config* config) {
  config->kernel_cache = 1;
  config->use_ino = 1;
  config->entry_timeout = kCacheSeconds;
  config->attr_timeout = kCacheSeconds;
  config->negative_timeout = kCacheSeconds;
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  static_cast<Served*>(fuse_get_context()->private_data)->kernel_opens =
      (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
  return fuse_get_context()->private_data;
}

int getattr_fs(const char* path, struct stat* st, struct fuse_file_info*) {
  const Served& fs = served();
  std::uint32_t index = 0;
  krob::TreeEntry entry;
  const int found = find(fs, path, index, entry);
  if (found == 0) {
    fill_stat(fs, index, entry, st);
  }
  return found;
}

// A directory's offsets: 1 and 2 follow "." and "..", and the one that
// follows a child is its next sibling's index past kFirstChildOffset, so that
// a listing resumes where the kernel left it without walking the siblings.
constexpr off_t kFirstChildOffset = 3;
constexpr off_t kEndOffset = kFirstChildOffset + static_cast<off_t>(krob::kNoEntry);

off_t offset_of(std::uint32_t child) {
  return child == krob::kNoEntry ? kEndOffset : kFirstChildOffset + child;
}

// Offsets are given, so that libfuse passes each entry's attributes on with
// its node (READDIRPLUS): the kernel then needs no lookup of its own for
// each name that find or ls -l goes on to open.
int readdir_fs(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
               struct fuse_file_info*, enum fuse_readdir_flags flags) {
  const Served& fs = served();
  std::uint32_t index = 0;
  krob::TreeEntry entry;
  const int found = find(fs, path, index, entry);
  if (found != 0) {
    return found;
  }
  if (entry.kind != krob::EntryKind::directory) {
    return -ENOTDIR;
  }
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  if (offset < 1 && fill(buffer, ".", nullptr, 1, none) != 0) {
    return 0;
  }
  if (offset < 2 && fill(buffer, "..", nullptr, 2, none) != 0) {
    return 0;
  }
  std::uint32_t child = entry.first_child;
  if (offset >= kEndOffset) {
    return 0;
  }
  if (offset > kFirstChildOffset) {
    child = static_cast<std::uint32_t>(offset - kFirstChildOffset);
  }
  const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  struct stat st;
  std::string name;
  while (child != krob::kNoEntry) {
    krob::TreeEntry child_entry;
    if (!krob::tree_entry(fs.tree, child, child_entry).ok()) {
      return -EIO;
    }
    name.assign(child_entry.name);
    fill_stat(fs, child, child_entry, &st);
    if (fill(buffer, name.c_str(), &st, offset_of(child_entry.next_sibling),
             plus ? FUSE_FILL_DIR_PLUS : none) != 0) {
      break;  // the kernel's buffer is full: it asks again from here
    }
    child = child_entry.next_sibling;
  }
  return 0;
}

int open_fs(const char* path, struct fuse_file_info* file) {
  if ((file->flags & O_ACCMODE) != O_RDONLY || (file->flags & O_TRUNC) != 0) {
    return -EROFS;
  }
  const Served& fs = served();
  std::uint32_t index = 0;
  krob::TreeEntry entry;
  const int found = find(fs, path, index, entry);
  if (found != 0) {
    return found;
  }
  if (entry.kind != krob::EntryKind::file) {
    return -EISDIR;
  }
  if (fs.kernel_opens) {
    // Opening needs nothing from us: said once, this spares a round trip
    // for every later open, and the kernel keeps each file's cached pages
    // as keep_cache would. Writes are refused by the read-only mount.
    return -ENOSYS;
  }
  file->keep_cache = 1;
  return 0;
}

// Hands FUSE the range of the archive's descriptor that holds the bytes
// asked for, so that it can splice them to the kernel.
int read_buf_fs(const char* path, struct fuse_bufvec** out, size_t size, off_t offset,
                struct fuse_file_info*) {
  const Served& fs = served();
  std::uint32_t index = 0;
  krob::TreeEntry entry;
  const int found = find(fs, path, index, entry);
  if (found != 0) {
    return found;
  }
  krob::Record record;
  const krob::Result got = krob::record_at(fs.archive, entry.record, record);
  if (!got.ok()) {
    return -got.error;
  }
  const std::uint64_t start = offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
  const std::size_t count =
      start >= record.length
          ? 0
          : static_cast<std::size_t>(std::min<std::uint64_t>(size, record.length - start));
  auto* vector = static_cast<struct fuse_bufvec*>(std::malloc(sizeof(struct fuse_bufvec)));
  if (vector == nullptr) {
    return -ENOMEM;
  }
  *vector = FUSE_BUFVEC_INIT(count);
  vector->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  vector->buf[0].fd = krob::archive_descriptor(fs.archive);
  vector->buf[0].pos = static_cast<off_t>(record.position + start);
  *out = vector;
  return 0;
}

int statfs_fs(const char*, struct statvfs* st) {
  std::memset(st, 0, sizeof *st);
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = (krob::archive_size(served().archive) + 4095) / 4096;
  st->f_files = krob::tree_size(served().tree);
  st->f_namemax = 255;
  st->f_flag = ST_RDONLY;
  return 0;
}

struct fuse_operations operations() {
  struct fuse_operations ops = {};
  ops.init = init_fs;
  ops.getattr = getattr_fs;
  ops.readdir = readdir_fs;
  ops.open = open_fs;
  ops.read_buf = read_buf_fs;
  ops.statfs = statfs_fs;
  return ops;
}

}  // namespace

MountOutcome mount_archive(const MountRequest& request) {
  MountOutcome outcome;
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    outcome.failure = MountFailure::no_device;
    outcome.error = errno;
    return outcome;
  }
  close(device);
  Served fs;
  outcome.result = krob::open_archive(request.archive.c_str(), fs.archive);
  if (!outcome.result.ok()) {
    outcome.failure = MountFailure::archive;
    return outcome;
  }
  if (fstat(krob::archive_descriptor(fs.archive), &fs.archive_stat) != 0) {
    outcome.failure = MountFailure::archive;
    outcome.result = krob::Result{krob::Status::cannot_open, errno};
    return outcome;
  }
  outcome.result = krob::build_tree(fs.archive, fs.tree);
  if (!outcome.result.ok()) {
    outcome.failure = MountFailure::tree;
    return outcome;
  }
  fs.owner = getuid();
  fs.group = getgid();

  // One serving thread: a read costs it next to nothing (the kernel moves
  // the bytes), and each FUSE thread keeps a request buffer of about 1 MiB,
  // so a pool that grows with bursts of requests would make memory grow with
  // use. The user's options come next; ours, read only above all, come last
  // and win.
  std::vector<std::string> arguments = {"krob mount", request.dir, "-s"};
  if (request.foreground == Foreground::yes) {
    arguments.push_back("-f");
  }
  for (const std::string& option : request.options) {
    arguments.push_back("-o");
    arguments.push_back(option);
  }
  arguments.push_back("-o");
  arguments.push_back("ro,default_permissions,fsname=krob,subtype=krob");
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const struct fuse_operations ops = operations();
  if (fuse_main(static_cast<int>(argv.size() - 1), argv.data(), &ops, &fs) != 0) {
    outcome.failure = MountFailure::not_mounted;
  }
  return outcome;
}

}  // namespace krob_mount
