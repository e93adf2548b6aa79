// krob mount's file system: FUSE 3's low-level interface over the installed
// interface (include/krob/krob.h) alone. Linux only: it uses libfuse and
// POSIX calls directly, which the library itself never does.
//
// Everything is decided before serving starts: the archive is opened and the
// tree that extraction would write is built once. A node's number is its
// index in that tree plus one, so serving keeps no table of its own and its
// memory does not grow however long it serves. Each read is handed to the
// kernel as a range of the archive's descriptor, which it can splice.
//
// Small files go through the kernel's page cache and stay cached. A reader
// that goes through a directory's files one after the other (find, grep -r,
// cp -r) would otherwise wait for one round trip per file: once two files of
// a directory are read in turn, the files that follow are stored into the
// kernel's cache ahead of the reader, a window at a time, as the kernel reads
// ahead within one file. Large files are read with direct I/O when the kernel
// lets them still be mapped shared: each read then arrives whole (up to
// kLargestRead) and its bytes are copied once, from the archive's pages into
// the reader's buffer, instead of twice through a second page cache.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mount/kernel_channel.h"
#include "mount/mount.h"
#include "mount/store_ahead.h"

namespace krob_mount {

namespace {

// Nothing in the archive changes while it is served: the kernel may keep
// names, attributes and data for as long as it likes.
constexpr double kCacheSeconds = 365.0 * 24 * 60 * 60;

// The largest read the kernel sends. Its splice through a pipe must fit the
// pipe size an unprivileged process may set (1 MiB by default), header
// included, or libfuse falls back to copying through its own buffer.
constexpr unsigned kLargestRead = 512 * 1024;

// The longest name of one level, as statfs gives it (the kernel passes on
// names of up to 1,024 bytes).
constexpr std::size_t kLongestName = 255;

// Files from this size on are read with direct I/O where the kernel allows.
constexpr std::uint64_t kDirectFrom = 1024 * 1024;

// The lead of files stored ahead of a reader that goes through a directory:
// at most kWindowFiles + 1 files and kAheadBytes bytes, each file at most
// kAheadLargest (a larger one is left to the kernel's own read-ahead).
constexpr std::uint64_t kAheadBytes = 1024 * 1024;
constexpr std::uint64_t kAheadLargest = 128 * 1024;

struct Served {
  krob::Archive archive;
  krob::Tree tree;
  struct stat archive_stat = {};
  unsigned owner = 0;
  unsigned group = 0;
  bool has_large = false;     // some file is at least kDirectFrom long
  bool direct_large = false;  // large files are opened for direct I/O
  bool kernel_opens = false;  // the kernel opens files itself once told ENOSYS
  StoreAhead store;
  std::uint32_t expected = krob::kNoEntry;  // the file a reader in turn asks for next
  std::uint32_t lead_end = krob::kNoEntry;  // the file after those stored ahead
};

Served& served(fuse_req_t request) {
  return *static_cast<Served*>(fuse_req_userdata(request));
}

// Tree index and node number: the root is node 1 (FUSE_ROOT_ID).
std::uint32_t index_of(fuse_ino_t node) {
  return static_cast<std::uint32_t>(node - 1);
}
fuse_ino_t node_of(std::uint32_t index) {
  return static_cast<fuse_ino_t>(index) + 1;
}

bool is_large(const krob::Record& record) {
  return record.length >= kDirectFrom;
}

// The entry for `node` and, for a file, its record; a negative errno when the
// node is not in the tree.
int entry_of(const Served& fs, fuse_ino_t node, krob::TreeEntry& entry, krob::Record& record) {
  if (node == 0 || node - 1 >= krob::tree_size(fs.tree)) {
    return -ENOENT;
  }
  const krob::Result got = krob::tree_entry(fs.tree, index_of(node), entry);
  if (!got.ok()) {
    return -got.error;
  }
  if (entry.kind == krob::EntryKind::file) {
    const krob::Result read = krob::record_at(fs.archive, entry.record, record);
    if (!read.ok()) {
      return -read.error;
    }
  }
  return 0;
}

enum class Wanted { any, directory, file };

// Fills in the entry (and record) for `node` when it is what the request
// wants; otherwise answers the request with the reason and returns false.
bool take_entry(fuse_req_t request, const Served& fs, fuse_ino_t node, Wanted wanted,
                krob::TreeEntry& entry, krob::Record& record) {
  const int found = entry_of(fs, node, entry, record);
  if (found != 0) {
    fuse_reply_err(request, -found);
    return false;
  }
  if (wanted == Wanted::directory && entry.kind != krob::EntryKind::directory) {
    fuse_reply_err(request, ENOTDIR);
    return false;
  }
  if (wanted == Wanted::file && entry.kind != krob::EntryKind::file) {
    fuse_reply_err(request, EISDIR);
    return false;
  }
  return true;
}

// The mounted tree may be read by those who may read the archive, and by no
// one else: a file takes the archive's read bits alone, a directory those
// read bits with the search bit beside each of them (so that a 0600 archive
// shows files 0400 and directories 0500). The kernel checks them itself
// (default_permissions), for other users too under allow_other.
mode_t file_permission(mode_t archive_mode) {
  return archive_mode & 0444;
}
mode_t directory_permission(mode_t archive_mode) {
  const mode_t read = archive_mode & 0444;
  return read | (read >> 2);
}

void fill_stat(const Served& fs, std::uint32_t index, const krob::TreeEntry& entry,
               const krob::Record& record, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = node_of(index);
  st->st_uid = fs.owner;
  st->st_gid = fs.group;
  st->st_atim = fs.archive_stat.st_atim;
  st->st_mtim = fs.archive_stat.st_mtim;
  st->st_ctim = fs.archive_stat.st_ctim;
  st->st_blksize = 4096;
  if (entry.kind == krob::EntryKind::directory) {
    st->st_mode = S_IFDIR | directory_permission(fs.archive_stat.st_mode);
    st->st_nlink = 2;
    return;
  }
  st->st_mode = S_IFREG | file_permission(fs.archive_stat.st_mode);
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(record.length);
  st->st_blocks = static_cast<blkcnt_t>((record.length + 511) / 512);
  if (is_large(record)) {
    st->st_blksize = kLargestRead;  // readers that size their buffers by it read whole requests
  }
}

void fill_entry(const Served& fs, std::uint32_t index, const krob::TreeEntry& entry,
                const krob::Record& record, fuse_entry_param* param) {
  std::memset(param, 0, sizeof *param);
  param->ino = node_of(index);
  param->generation = 1;
  param->attr_timeout = kCacheSeconds;
  param->entry_timeout = kCacheSeconds;
  fill_stat(fs, index, entry, record, &param->attr);
}

void init_fs(void* data, struct fuse_conn_info* conn) {
  auto* fs = static_cast<Served*>(data);
  conn->want |= conn->capable & (FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;  // nothing changes: cached data stays valid
  // Every part of a listing comes with attributes, not only the first: the
  // kernel then knows each file's node without a lookup, and files can be
  // stored ahead for it (the kernel takes stores only for nodes it knows).
  conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  conn->max_read = kLargestRead;  // as given by -o max_read, which must agree
  fs->direct_large = fs->has_large && shared_mapping_of_direct_files();
  // Without direct I/O nothing is decided at open, so the kernel may be
  // told that opening needs no round trip; with it, every open must ask.
  fs->kernel_opens = !fs->direct_large && (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
}

void lookup_fs(fuse_req_t request, fuse_ino_t parent, const char* name) {
  const Served& fs = served(request);
  krob::TreeEntry directory;
  krob::Record none;
  if (!take_entry(request, fs, parent, Wanted::directory, directory, none)) {
    return;
  }
  if (std::strlen(name) > kLongestName) {
    fuse_reply_err(request, ENAMETOOLONG);  // as statfs says, and as on the extracted tree
    return;
  }
  // Names compare byte for byte, as the kernel asks for them: one with a
  // '\', "." or ".." names no level of the tree.
  std::uint32_t index = krob::kNoEntry;
  if (!krob::find_child(fs.tree, index_of(parent), name, index).ok()) {
    index = krob::kNoEntry;
  }
  fuse_entry_param param;
  if (index == krob::kNoEntry) {
    std::memset(&param, 0, sizeof param);  // node 0: the kernel keeps the absence as long
    param.entry_timeout = kCacheSeconds;
    fuse_reply_entry(request, &param);
    return;
  }
  krob::TreeEntry entry;
  krob::Record record;
  const int got = entry_of(fs, node_of(index), entry, record);
  if (got != 0) {
    fuse_reply_err(request, -got);
    return;
  }
  fill_entry(fs, index, entry, record, &param);
  fuse_reply_entry(request, &param);
}

// Nodes are tree entries, which live as long as the mount: nothing to forget.
void forget_fs(fuse_req_t request, fuse_ino_t, uint64_t) {
  fuse_reply_none(request);
}

void forget_multi_fs(fuse_req_t request, size_t, struct fuse_forget_data*) {
  fuse_reply_none(request);
}

void getattr_fs(fuse_req_t request, fuse_ino_t node, struct fuse_file_info*) {
  const Served& fs = served(request);
  krob::TreeEntry entry;
  krob::Record record;
  if (!take_entry(request, fs, node, Wanted::any, entry, record)) {
    return;
  }
  struct stat st;
  fill_stat(fs, index_of(node), entry, record, &st);
  fuse_reply_attr(request, &st, kCacheSeconds);
}

void opendir_fs(fuse_req_t request, fuse_ino_t node, struct fuse_file_info* file) {
  const Served& fs = served(request);
  krob::TreeEntry entry;
  krob::Record none;
  if (!take_entry(request, fs, node, Wanted::directory, entry, none)) {
    return;
  }
  file->cache_readdir = 1;  // the kernel may keep the listing
  file->keep_cache = 1;
  fuse_reply_open(request, file);
}

// A directory's offsets: 1 and 2 follow "." and "..", and the one that
// follows a child is its next sibling's index past kFirstChildOffset, so that
// a listing resumes where the kernel left it without walking the siblings.
constexpr off_t kFirstChildOffset = 3;
constexpr off_t kEndOffset = kFirstChildOffset + static_cast<off_t>(krob::kNoEntry);

off_t offset_of(std::uint32_t child) {
  return child == krob::kNoEntry ? kEndOffset : kFirstChildOffset + child;
}

enum class Plus { no, yes };

// Lists a directory from `offset` into at most `size` bytes. With
// attributes (READDIRPLUS) every name comes with its node, so the kernel
// needs no lookup of its own for each name that find or ls -l goes on to open.
void list_directory(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset, Plus plus) {
  const Served& fs = served(request);
  krob::TreeEntry directory;
  krob::Record none;
  if (!take_entry(request, fs, node, Wanted::directory, directory, none)) {
    return;
  }
  std::vector<char> buffer(size);
  size_t used = 0;
  // Adds one name; false when the buffer is full (the kernel asks again from
  // this name's offset).
  const auto add = [&](const char* name, std::uint32_t index, const krob::TreeEntry& entry,
                       const krob::Record& record, off_t next) {
    fuse_entry_param param;
    fill_entry(fs, index, entry, record, &param);
    size_t length = 0;
    if (plus == Plus::yes) {
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        param.ino = 0;  // no node handed over: the kernel takes none for these
      }
      length =
          fuse_add_direntry_plus(request, buffer.data() + used, size - used, name, &param, next);
    } else {
      length =
          fuse_add_direntry(request, buffer.data() + used, size - used, name, &param.attr, next);
    }
    if (length > size - used) {
      return false;
    }
    used += length;
    return true;
  };
  bool room = true;
  if (offset < 1) {
    room = add(".", index_of(node), directory, none, 1);
  }
  if (room && offset < 2) {
    krob::TreeEntry parent;
    krob::Record parent_none;
    room = krob::tree_entry(fs.tree, directory.parent, parent).ok() &&
           add("..", directory.parent, parent, parent_none, 2);
  }
  std::uint32_t child = offset > kFirstChildOffset
                            ? static_cast<std::uint32_t>(offset - kFirstChildOffset)
                            : directory.first_child;
  if (offset >= kEndOffset) {
    child = krob::kNoEntry;
  }
  std::string name;
  while (room && child != krob::kNoEntry) {
    krob::TreeEntry entry;
    krob::Record record;
    if (entry_of(fs, node_of(child), entry, record) != 0) {
      fuse_reply_err(request, EIO);
      return;
    }
    name.assign(entry.name);
    room = add(name.c_str(), child, entry, record, offset_of(entry.next_sibling));
    child = entry.next_sibling;
  }
  fuse_reply_buf(request, buffer.data(), used);
}

void readdir_fs(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset,
                struct fuse_file_info*) {
  list_directory(request, node, size, offset, Plus::no);
}

void readdirplus_fs(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset,
                    struct fuse_file_info*) {
  list_directory(request, node, size, offset, Plus::yes);
}

void open_fs(fuse_req_t request, fuse_ino_t node, struct fuse_file_info* file) {
  if ((file->flags & O_ACCMODE) != O_RDONLY || (file->flags & O_TRUNC) != 0) {
    fuse_reply_err(request, EROFS);
    return;
  }
  const Served& fs = served(request);
  krob::TreeEntry entry;
  krob::Record record;
  if (!take_entry(request, fs, node, Wanted::file, entry, record)) {
    return;
  }
  if (fs.kernel_opens) {
    // Opening needs nothing from us: said once, this spares a round trip
    // for every later open, and the kernel keeps each file's cached pages
    // as keep_cache would. Writes are refused by the read-only mount.
    fuse_reply_err(request, ENOSYS);
    return;
  }
  if (fs.direct_large && is_large(record)) {
    file->direct_io = 1;
  } else {
    file->keep_cache = 1;
  }
  fuse_reply_open(request, file);
}

// The range of the archive's descriptor that holds `count` bytes of
// `record` from `start`, for FUSE to splice.
struct fuse_bufvec archive_range(const Served& fs, const krob::Record& record, std::uint64_t start,
                                 size_t count) {
  struct fuse_bufvec range = FUSE_BUFVEC_INIT(count);
  range.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  range.buf[0].fd = krob::archive_descriptor(fs.archive);
  range.buf[0].pos = static_cast<off_t>(record.position + start);
  return range;
}

// The file that follows `index` among its siblings, or kNoEntry.
std::uint32_t next_file(const Served& fs, std::uint32_t index) {
  krob::TreeEntry entry;
  while (krob::tree_entry(fs.tree, index, entry).ok() && entry.next_sibling != krob::kNoEntry) {
    index = entry.next_sibling;
    if (krob::tree_entry(fs.tree, index, entry).ok() && entry.kind == krob::EntryKind::file) {
      return index;
    }
  }
  return krob::kNoEntry;
}

// The lead kept ahead of a reader in turn, from the file it asked for: the
// small files that follow it in its directory, up to kWindowFiles + 1 files
// or kAheadBytes, whichever comes first. The file halfway is left out: when
// the reader asks for it, the second half is still ahead of it, and the next
// half is stored while it reads that. Files before `lead_end` are stored
// already. Fills `window` with the files to store and returns the halfway
// file, which the reader in turn asks for next; `lead_end` becomes the file
// after the lead.
std::uint32_t extend_lead(const Served& fs, std::uint32_t index, std::uint32_t& lead_end,
                          Window& window) {
  window.count = 0;
  bool past_stored = lead_end == krob::kNoEntry;
  std::uint32_t halfway = krob::kNoEntry;
  std::uint32_t file = next_file(fs, index);
  std::uint64_t bytes = 0;
  for (unsigned position = 1; file != krob::kNoEntry && position <= kWindowFiles + 1; ++position) {
    krob::TreeEntry entry;
    krob::Record record;
    if (entry_of(fs, node_of(file), entry, record) != 0 || record.length > kAheadLargest ||
        bytes + record.length > kAheadBytes) {
      break;
    }
    bytes += record.length;
    past_stored = past_stored || file == lead_end;
    if (halfway == krob::kNoEntry && (position > kWindowFiles / 2 || bytes > kAheadBytes / 2)) {
      halfway = file;
    } else if (past_stored && record.length > 0) {  // an empty file is never read
      window.files[window.count++] = {node_of(file), record.position,
                                      static_cast<std::uint32_t>(record.length)};
    }
    file = next_file(fs, file);
  }
  lead_end = file;
  return halfway;
}

void read_fs(fuse_req_t request, fuse_ino_t node, size_t size, off_t offset,
             struct fuse_file_info*) {
  Served& fs = served(request);
  krob::TreeEntry entry;
  krob::Record record;
  if (!take_entry(request, fs, node, Wanted::file, entry, record)) {
    return;
  }
  const std::uint64_t start = offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
  const size_t count =
      start >= record.length
          ? 0
          : static_cast<size_t>(std::min<std::uint64_t>(size, record.length - start));
  // The archive's owner may cut it short while it is served; the splice
  // would then send fewer bytes, which the kernel takes for the file's end.
  if (count > 0) {
    struct stat now;
    if (fstat(krob::archive_descriptor(fs.archive), &now) != 0) {
      fuse_reply_err(request, errno);
      return;
    }
    if (record.position + start + count > static_cast<std::uint64_t>(now.st_size)) {
      fuse_reply_err(request, EIO);
      return;
    }
  }
  struct fuse_bufvec range = archive_range(fs, record, start, count);
  fuse_reply_data(request, &range, static_cast<fuse_buf_copy_flags>(0));

  // A reader that asks for the start of the file that follows the one it
  // asked for before is going through the directory: store the next files
  // ahead of it, now that it has what it asked for.
  if (start != 0 || record.length > kAheadLargest) {
    return;
  }
  const std::uint32_t index = index_of(node);
  if (take_mark(fs.store, index)) {
    return;  // the reader has overtaken the stores: they still lead to `expected`
  }
  if (index != fs.expected || store_refused(fs.store)) {
    fs.expected = next_file(fs, index);
    fs.lead_end = krob::kNoEntry;
    return;
  }
  Window window;
  fs.expected = extend_lead(fs, index, fs.lead_end, window);
  if (window.count > 0) {
    post_window(fs.store, window);
  }
}

void statfs_fs(fuse_req_t request, fuse_ino_t) {
  const Served& fs = served(request);
  struct statvfs st;
  std::memset(&st, 0, sizeof st);
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = (krob::archive_size(fs.archive) + 4095) / 4096;
  st.f_files = krob::tree_size(fs.tree);
  st.f_namemax = kLongestName;
  st.f_flag = ST_RDONLY;
  fuse_reply_statfs(request, &st);
}

struct fuse_lowlevel_ops operations() {
  struct fuse_lowlevel_ops ops = {};
  ops.init = init_fs;
  ops.lookup = lookup_fs;
  ops.forget = forget_fs;
  ops.forget_multi = forget_multi_fs;
  ops.getattr = getattr_fs;
  ops.opendir = opendir_fs;
  ops.readdir = readdir_fs;
  ops.readdirplus = readdirplus_fs;
  ops.open = open_fs;
  ops.read = read_fs;
  ops.statfs = statfs_fs;
  return ops;
}

// The options krob itself reads from -o: the owner and group shown.
constexpr unsigned kNotGiven = ~0u;
struct OwnerOptions {
  unsigned uid = kNotGiven;
  unsigned gid = kNotGiven;
};

const struct fuse_opt kOwnerOptions[] = {
    {"uid=%u", offsetof(OwnerOptions, uid), 0},
    {"gid=%u", offsetof(OwnerOptions, gid), 0},
    FUSE_OPT_END,
};

struct Arguments {
  struct fuse_args args;
  struct fuse_cmdline_opts opts = {};
  ~Arguments() {
    std::free(opts.mountpoint);
    fuse_opt_free_args(&args);
  }
};

struct Session {
  fuse_session* session = nullptr;
  bool handlers = false;
  bool mounted = false;
  ~Session() {
    if (handlers) {
      fuse_remove_signal_handlers(session);
    }
    if (mounted) {
      fuse_session_unmount(session);
    }
    if (session != nullptr) {
      fuse_session_destroy(session);
    }
  }
};

// Stops storing ahead. Serving may have ended (on a signal) with a store
// waiting for a read the kernel has already asked for: requests are answered
// until the store is done, or the storing thread and the reader would wait
// for good. A connection that is gone has ended its requests itself.
void finish_stores(fuse_session* session, StoreAhead& store) {
  ask_store_ahead_to_stop(store);
  struct fuse_buf request = {};
  while (!store_ahead_stopped(store)) {
    struct pollfd ready = {fuse_session_fd(session), POLLIN, 0};
    const int polled = poll(&ready, 1, 10);
    if (polled < 0 && errno != EINTR) {
      break;
    }
    if (polled <= 0) {
      continue;
    }
    const int got = fuse_session_receive_buf(session, &request);
    if (got == -EINTR || got == -EAGAIN) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    fuse_session_process_buf(session, &request);
  }
  std::free(request.mem);
}

// Mounts and serves on one thread until unmounted: 0 then, the number of
// the signal that ended it (once unmounted), or -1 when the mount could not
// be made or the options were refused (libfuse has said why).
int serve(int argc, char** argv, Served& fs) {
  Arguments arguments{FUSE_ARGS_INIT(argc, argv)};
  if (fuse_parse_cmdline(&arguments.args, &arguments.opts) != 0 ||
      arguments.opts.mountpoint == nullptr) {
    return -1;
  }
  OwnerOptions owner;
  if (fuse_opt_parse(&arguments.args, &owner, kOwnerOptions, nullptr) != 0) {
    return -1;
  }
  if (owner.uid != kNotGiven) {
    fs.owner = owner.uid;
  }
  if (owner.gid != kNotGiven) {
    fs.group = owner.gid;
  }
  const struct fuse_lowlevel_ops ops = operations();
  Session session;
  session.session = fuse_session_new(&arguments.args, &ops, sizeof ops, &fs);
  if (session.session == nullptr) {
    return -1;
  }
  if (fuse_set_signal_handlers(session.session) != 0) {
    return -1;
  }
  session.handlers = true;
  if (fuse_session_mount(session.session, arguments.opts.mountpoint) != 0) {
    return -1;
  }
  session.mounted = true;
  if (fuse_session_custom_io(session.session, &kernel_channel(),
                             fuse_session_fd(session.session)) != 0 ||
      fuse_daemonize(arguments.opts.foreground) != 0) {
    return -1;
  }
  hold_stop_signals();  // before the storing thread, which keeps them held too
  // After fuse_daemonize, whose fork would leave a thread behind. Without
  // it, files are simply not stored ahead.
  if (make_marks(fs.store, krob::tree_size(fs.tree))) {
    start_store_ahead(fs.store, session.session, krob::archive_descriptor(fs.archive), kAheadBytes);
  }
  const int served = fuse_session_loop(session.session);
  finish_stores(session.session, fs.store);
  stop_store_ahead(fs.store);
  release_stop_signals();
  return served >= 0 ? served : -1;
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
  if (!request.force) {
    outcome.judgement = krob::judge_archive(fs.archive);
    if (!outcome.judgement.result.ok() || outcome.judgement.verdict != krob::Verdict::archive) {
      outcome.failure = MountFailure::judged;
      return outcome;
    }
  }
  outcome.result = krob::build_tree(fs.archive, fs.tree);
  if (!outcome.result.ok()) {
    outcome.failure = MountFailure::tree;
    return outcome;
  }
  for (std::uint32_t index = 0; index < krob::tree_size(fs.tree) && !fs.has_large; ++index) {
    krob::TreeEntry entry;
    krob::Record record;
    fs.has_large = krob::tree_entry(fs.tree, index, entry).ok() &&
                   entry.kind == krob::EntryKind::file &&
                   krob::record_at(fs.archive, entry.record, record).ok() && is_large(record);
  }
  // The archive's owner and group, unless -o uid= and gid= say otherwise.
  fs.owner = fs.archive_stat.st_uid;
  fs.group = fs.archive_stat.st_gid;

  // One serving thread: a read costs it next to nothing (the kernel moves
  // the bytes), and each FUSE thread keeps a request buffer of about 1 MiB,
  // so a pool that grows with bursts of requests would make memory grow with
  // use. The user's options come next; ours, read only above all, come last
  // and win.
  std::vector<std::string> arguments = {"krob mount", request.dir};
  if (request.foreground == Foreground::yes) {
    arguments.push_back("-f");
  }
  for (const std::string& option : request.options) {
    arguments.push_back("-o");
    arguments.push_back(option);
  }
  arguments.push_back("-o");
  arguments.push_back("ro,default_permissions,fsname=krob,subtype=krob,max_read=" +
                      std::to_string(kLargestRead));
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  const int served = serve(static_cast<int>(argv.size() - 1), argv.data(), fs);
  if (served < 0) {
    outcome.failure = MountFailure::not_mounted;
  } else if (served > 0) {
    outcome.failure = MountFailure::stopped;
    outcome.error = served;
  }
  return outcome;
}

}  // namespace krob_mount
