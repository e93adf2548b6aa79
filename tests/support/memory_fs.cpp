// A file system in memory, through FUSE: one directory of regular files that
// can be made, written, read and removed, and nothing else. The kernel makes
// no O_TMPFILE file in it, as on NFS, CIFS or vfat, so that tests can see
// what the programs do there. Run as `memory_fs MOUNTPOINT`: it returns once
// mounted and serves in the background until unmounted.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse3/fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct File {
  std::string bytes;
};

// By name, and by the handle of each open file, which outlives its name.
std::map<std::string, std::shared_ptr<File>> names;
std::map<std::uint64_t, std::shared_ptr<File>> open_files;
std::uint64_t next_handle = 1;

std::shared_ptr<File> named(const char* path) {
  const auto found = path != nullptr ? names.find(path) : names.end();
  return found != names.end() ? found->second : nullptr;
}

std::shared_ptr<File> opened(const char* path, fuse_file_info* info) {
  if (info != nullptr) {
    const auto found = open_files.find(info->fh);
    if (found != open_files.end()) {
      return found->second;
    }
  }
  return named(path);
}

void* start(fuse_conn_info*, fuse_config* config) {
  // A removed file that is still open is renamed .fuse_hidden... by the
  // library until it is closed, as NFS keeps its .nfs... files.
  config->nullpath_ok = 1;
  return nullptr;
}

int get_attributes(const char* path, struct stat* st, fuse_file_info* info) {
  std::memset(st, 0, sizeof *st);
  if (path != nullptr && std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0777;
    st->st_nlink = 2;
    return 0;
  }
  const std::shared_ptr<File> file = opened(path, info);
  if (!file) {
    return -ENOENT;
  }
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = named(path) == file ? 1 : 0;
  st->st_size = static_cast<off_t>(file->bytes.size());
  return 0;
}

int read_directory(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const auto& entry : names) {
    fill(buffer, entry.first.c_str() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int hold_open(const std::shared_ptr<File>& file, fuse_file_info* info) {
  info->fh = next_handle++;
  open_files[info->fh] = file;
  return 0;
}

int create(const char* path, mode_t, fuse_file_info* info) {
  if (named(path)) {
    return -EEXIST;
  }
  names[path] = std::make_shared<File>();
  return hold_open(names[path], info);
}

int open_file(const char* path, fuse_file_info* info) {
  const std::shared_ptr<File> file = named(path);
  if (!file) {
    return -ENOENT;
  }
  if ((info->flags & O_TRUNC) != 0) {
    file->bytes.clear();
  }
  return hold_open(file, info);
}

int release(const char*, fuse_file_info* info) {
  open_files.erase(info->fh);
  return 0;
}

int read_file(const char* path, char* into, size_t size, off_t offset, fuse_file_info* info) {
  const std::shared_ptr<File> file = opened(path, info);
  if (!file) {
    return -EBADF;
  }
  const std::size_t at = std::min(file->bytes.size(), static_cast<std::size_t>(offset));
  const std::size_t count = std::min(size, file->bytes.size() - at);
  std::memcpy(into, file->bytes.data() + at, count);
  return static_cast<int>(count);
}

int write_file(const char* path, const char* from, size_t size, off_t offset,
               fuse_file_info* info) {
  const std::shared_ptr<File> file = opened(path, info);
  if (!file) {
    return -EBADF;
  }
  const std::size_t at = static_cast<std::size_t>(offset);
  if (file->bytes.size() < at + size) {
    file->bytes.resize(at + size);
  }
  std::memcpy(file->bytes.data() + at, from, size);
  return static_cast<int>(size);
}

int truncate_file(const char* path, off_t size, fuse_file_info* info) {
  const std::shared_ptr<File> file = opened(path, info);
  if (!file) {
    return -ENOENT;
  }
  file->bytes.resize(static_cast<std::size_t>(size));
  return 0;
}

int remove_name(const char* path) {
  return names.erase(path) == 1 ? 0 : -ENOENT;
}

int rename_file(const char* from, const char* to, unsigned int flags) {
  const std::shared_ptr<File> file = named(from);
  if (!file) {
    return -ENOENT;
  }
  if (flags != 0 && named(to)) {
    return -EEXIST;
  }
  names.erase(from);
  names[to] = file;
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  fuse_operations operations = {};
  operations.init = start;
  operations.getattr = get_attributes;
  operations.readdir = read_directory;
  operations.create = create;
  operations.open = open_file;
  operations.release = release;
  operations.read = read_file;
  operations.write = write_file;
  operations.truncate = truncate_file;
  operations.unlink = remove_name;
  operations.rename = rename_file;
  // One thread: the maps need no lock.
  std::string single = "-s";
  std::vector<char*> args(argv, argv + argc);
  args.push_back(single.data());
  return fuse_main(static_cast<int>(args.size()), args.data(), &operations, nullptr);
}
