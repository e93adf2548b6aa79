// Windows: best effort. Directories are reached by their paths, a link is
// taken for what it leads to, and the archive is written under a named
// temporary that MoveFileEx puts in place.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "os/file_io.h"
#include "os/source_files.h"
#include "os/temporary_names.h"
#include "os/windows_errors.h"

namespace rozuvi {

namespace {

namespace fs = std::filesystem;

// The number of temporary names tried by create_archive_output and create_scratch_file before
// giving up with EEXIST.
constexpr int kNameAttempts = 100;

// Block and character devices both count as device. Every other type, including the none and
// not_found types a failed status gives, counts as other.
SourceKind kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::regular:
      return SourceKind::regular;
    case fs::file_type::directory:
      return SourceKind::directory;
    case fs::file_type::symlink:
      return SourceKind::link;
    case fs::file_type::fifo:
      return SourceKind::fifo;
    case fs::file_type::block:
    case fs::file_type::character:
      return SourceKind::device;
    case fs::file_type::socket:
      return SourceKind::socket;
    default:
      return SourceKind::other;
  }
}

// An empty error_code is success; otherwise its value is passed on as it is.
Outcome outcome_of(const std::error_code& error) {
  return error ? failure_of(Fault::system, error.value()) : Outcome{};
}

// A failure that left its errno, or `otherwise` when it left none.
Outcome failed_call(int otherwise) {
  return failure_of(Fault::system, errno != 0 ? errno : otherwise);
}

// Only checks that the path is a directory; nothing is opened, so dir.handle is left as it was and
// later calls reach the directory through dir.path.
Outcome open_directory(const std::string& path, SourceDirectory& dir, FileIdentity& identity) {
  dir.path = path;
  std::error_code error;
  if (!fs::is_directory(path, error)) {
    // A path that exists but is not a directory gives ENOTDIR.
    return error ? outcome_of(error) : failure_of(Fault::system, ENOTDIR);
  }
  // No descriptor to know it by: its path stands for its identity.
  identity = {0, std::hash<std::string>{}(fs::canonical(path, error).string())};
  return {};
}

std::string temporary_path(const std::string& directory) {
  return directory + "\\" + temporary_name(kKrobTemporaryPrefix);
}

}  // namespace

// Moves the value without closing anything, and the destructor closes nothing either;
// open_directory gives directories no descriptor here.
Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  fd = other.fd;
  other.fd = -1;
  return *this;
}

Descriptor::~Descriptor() = default;

// FollowLinks is not used; the path is kept exactly as it was given.
Outcome open_source_directory(const std::string& path, FollowLinks, SourceDirectory& dir,
                              FileIdentity& identity) {
  return open_directory(path, dir, identity);
}

Outcome open_source_directory_at(const SourceDirectory& parent, const std::string& name,
                                 FollowLinks, SourceDirectory& dir, FileIdentity& identity) {
  // The child's path is the parent's joined with a backslash, so paths grow with the depth of the
  // tree.
  return open_directory(parent.path + "\\" + name, dir, identity);
}

Outcome list_source_directory(const SourceDirectory& dir, std::vector<SourceEntry>& entries) {
  entries.clear();
  std::error_code error;
  // The loop stops at the first error from opening or advancing and returns it; entries listed
  // before that stay in `entries`.
  for (fs::directory_iterator it(dir.path, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    // symlink_status lists a link as a link. When an entry's type cannot be read, type_error is
    // dropped and the entry counts as other.
    entries.push_back(
        {it->path().filename().string(), kind_of(it->symlink_status(type_error).type())});
  }
  return outcome_of(error);
}

Outcome followed_kind_at(const SourceDirectory& parent, const std::string& name, SourceKind& kind) {
  std::error_code error;
  // fs::status follows a link to what it leads to.
  kind = kind_of(fs::status(parent.path + "\\" + name, error).type());
  return outcome_of(error);
}

Outcome open_source_file_at(const SourceDirectory& parent, const std::string& name,
                            FollowLinks follow, FileHandle& file) {
  // The follow choice is handed on, but open_source_file does not use it.
  return open_source_file(parent.path + "\\" + name, follow, file);
}

Outcome open_source_file(const std::string& path, FollowLinks, FileHandle& file) {
  return open_for_reading(path.c_str(), file);
}

Outcome examine_archive(const std::string& path, ArchiveReplaced& replaced) {
  replaced = ArchiveReplaced();
  std::error_code error;
  // symlink_status looks at a link at `path` itself, not at what it leads to.
  const fs::file_status status = fs::symlink_status(path, error);
  // Any failure to look, like nothing standing there, is reported as no archive and success.
  if (error || !fs::exists(status)) {
    return {};
  }
  replaced.exists = true;
  replaced.kind = kind_of(status.type());
  FileHandle file;
  std::uint64_t size = 0;
  // The identity is kept only when the file opens and reads as a regular file; in every other case
  // it stays default.
  if (open_for_reading(path.c_str(), file).ok() &&
      !regular_file(file.get(), size, replaced.identity).ok()) {
    replaced.identity = FileIdentity();
  }
  return {};
}

// `replaced` is not used, so no mode, owner or group passes to the new file.
Outcome create_archive_output(const std::string& archive_path, const ArchiveReplaced&,
                              ArchiveOutput& output) {
  const std::size_t slash = archive_path.find_last_of("\\/");
  // For example, "out\a.krob" gives "out", and a bare "a.krob" gives ".".
  output.directory = slash == std::string::npos ? "." : archive_path.substr(0, slash);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    output.temporary = temporary_path(output.directory);
    // errno is cleared so that failed_call falls back to EIO when create_new_file leaves none.
    errno = 0;
    switch (create_new_file(output.temporary.c_str(), output.file)) {
      case NewFile::created:
        return {};
      case NewFile::exists:
        // A taken name moves on to the next attempt; once every attempt is taken, EEXIST is
        // returned.
        break;
      case NewFile::failed:
        output.temporary.clear();
        return failed_call(EIO);
    }
  }
  output.temporary.clear();
  return failure_of(Fault::system, EEXIST);
}

Outcome publish_archive_output(ArchiveOutput& output, const std::string& archive_path) {
  int error = 0;
  // release hands the stream to fclose, so it is closed and `file` is empty whatever the result.
  if (std::fclose(output.file.release()) != 0) {
    error = errno != 0 ? errno : EIO;
  } else if (!MoveFileExA(output.temporary.c_str(), archive_path.c_str(),
                          MOVEFILE_REPLACE_EXISTING)) {
    error = errno_of(GetLastError());
  }
  if (error != 0) {
    // On any failure the temporary is removed, so nothing is left under its name.
    remove_file(output.temporary.c_str());
  }
  output.temporary.clear();
  return Outcome{error};  // 0 when it took the name
}

void discard_archive_output(ArchiveOutput& output) {
  output.file.reset();
  if (!output.temporary.empty()) {
    remove_file(output.temporary.c_str());
    output.temporary.clear();
  }
}

Outcome standard_input_if_regular(FileHandle& file) {
  // Pipes and consoles leave `file` empty and still succeed.
  if (GetFileType(GetStdHandle(STD_INPUT_HANDLE)) != FILE_TYPE_DISK) {
    return {};
  }
  // A duplicate is used so that closing the new stream leaves standard input open.
  const int fd = _dup(_fileno(stdin));
  if (fd < 0) {
    return failed_call(EBADF);
  }
  file.reset(_fdopen(fd, "rb"));
  if (!file) {
    const Outcome failed = failed_call(EIO);
    _close(fd);
    return failed;
  }
  return {};
}

std::string temporary_directory() {
  char path[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof path, path);
  // GetTempPathA returns the length it needs when the buffer is too small; a length of 0 or one
  // over MAX_PATH falls back to ".".
  if (length == 0 || length > MAX_PATH) {
    return ".";
  }
  // Without the separator it ends in, so that it joins as any directory.
  return std::string(path, length > 3 && path[length - 1] == '\\' ? length - 1 : length);
}

Outcome create_scratch_file(const std::string& directory, FileHandle& file) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // Removed by the system when the last handle to it is closed.
    const int fd = _open(temporary_path(directory).c_str(),
                         _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    // A name already taken moves on to the next attempt; after kNameAttempts, EEXIST is returned.
    if (fd < 0 && errno == EEXIST) {
      continue;
    }
    if (fd < 0) {
      return failed_call(EIO);
    }
    file.reset(_fdopen(fd, "w+b"));
    if (!file) {
      const Outcome failed = failed_call(EIO);
      _close(fd);
      return failed;
    }
    return {};
  }
  return failure_of(Fault::system, EEXIST);
}

Outcome read_standard_input(void* into, std::size_t size, std::size_t& got) {
  got = 0;
  // Binary mode keeps CRLF pairs and Ctrl-Z bytes from being translated.
  _setmode(_fileno(stdin), _O_BINARY);
  // _read takes an unsigned count, so a request is capped at 2^30 bytes; a count of 0 means end of
  // input.
  const unsigned asked = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30));
  const int count = _read(_fileno(stdin), into, asked);
  if (count < 0) {
    return failed_call(EIO);
  }
  got = static_cast<std::size_t>(count);
  return {};
}

}  // namespace rozuvi
