// krob mount as a user runs it: the mounted tree against what krob extract
// writes, reads against krob cat, writes refused, unmounting, and memory
// that does not grow with reading. Every test needs FUSE (/dev/fuse, and
// fusermount3 or root to mount); where it is missing the test says why and
// is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "krob_writer.h"
#if KROB_MOUNT_BUILT
#include "mount/kernel_channel.h"
#endif
#include "support/process.h"
#include "support/random_names.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessResult;
using testing_support::run_process;
using testing_support::Sandbox;

// Where fusermount3 is, or empty.
std::string fusermount() {
  for (const char* path :
       {"/usr/bin/fusermount3", "/bin/fusermount3", "/usr/local/bin/fusermount3"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return "";
}

// Why mounting cannot be tried here, or empty when it can.
std::string why_no_fuse() {
  if (!KROB_MOUNT_BUILT) {
    return "krob was built without libfuse3";
  }
  const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  }
  close(device);
  if (fusermount().empty()) {
    return "no fusermount3 to unmount with";
  }
  return "";
}

#define SKIP_WITHOUT_FUSE()                    \
  do {                                         \
    const std::string why = why_no_fuse();     \
    if (!why.empty()) {                        \
      GTEST_SKIP() << "cannot mount: " << why; \
    }                                          \
  } while (false)

bool is_mounted(const fs::path& dir) {
  struct stat here;
  struct stat up;
  return stat(dir.c_str(), &here) == 0 && stat((dir / "..").c_str(), &up) == 0 &&
         here.st_dev != up.st_dev;
}

void unmount(const fs::path& dir) {
  if (is_mounted(dir)) {
    const ProcessResult ended = run_process({fusermount(), "-u", dir.string()}, dir.parent_path());
    EXPECT_EQ(ended.exit_status, 0) << ended.err;
  }
}

// A mount in the background, as `krob mount` makes it by default; unmounted
// when it goes out of scope.
struct BackgroundMount {
  fs::path dir;
  ProcessResult run;
  BackgroundMount(const fs::path& archive, const fs::path& at,
                  const std::vector<std::string>& options = {})
      : dir(at) {
    fs::create_directories(dir);
    std::vector<std::string> argv = {KROB_BINARY, "mount"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(archive.string());
    argv.push_back(dir.string());
    run = run_process(argv, dir.parent_path());
  }
  ~BackgroundMount() { unmount(dir); }
  BackgroundMount(const BackgroundMount&) = delete;
  BackgroundMount& operator=(const BackgroundMount&) = delete;
};

// `krob mount -f` as a child of the test, so that its memory and exit status
// can be seen. `err` collects what it printed.
struct ForegroundMount {
  fs::path dir;
  fs::path err;
  pid_t pid = -1;
  ForegroundMount(const fs::path& archive, const fs::path& at,
                  const std::vector<std::string>& options = {})
      : dir(at), err(at.string() + ".err") {
    fs::create_directories(dir);
    std::vector<std::string> arguments = {KROB_BINARY, "mount", "-f"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(archive.string());
    arguments.push_back(dir.string());
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      const int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 2);
      execv(KROB_BINARY, argv.data());
      _exit(127);
    }
  }
  // True once the file system is there, within ten seconds.
  bool ready() const {
    for (int i = 0; i < 1000 && !is_mounted(dir); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return is_mounted(dir);
  }
  // Unmounts and gives the exit status of the program, -1 when it did not exit.
  int end() {
    unmount(dir);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~ForegroundMount() {
    if (pid > 0) {
      unmount(dir);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  ForegroundMount(const ForegroundMount&) = delete;
  ForegroundMount& operator=(const ForegroundMount&) = delete;
};

// The tree krob extract writes into an empty directory, and the mounted one.
void expect_mount_equals_extract(const std::string& what, const std::string& archive_bytes) {
  Sandbox sandbox;
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive, archive_bytes);
  fs::create_directory(sandbox.root / "out");
  run_process({KROB_BINARY, "extract", "-C", "out", "t.krob"}, sandbox.root);
  const testing_support::Tree extracted = testing_support::snapshot(sandbox.root / "out");
  BackgroundMount mounted(archive, sandbox.root / "m");
  ASSERT_EQ(mounted.run.exit_status, 0) << what << ": " << mounted.run.err;
  EXPECT_EQ(testing_support::snapshot(mounted.dir), extracted) << what;
}

// Names from levels that meet every rule: duplicates and case twins, dot and
// dot-dot, empty levels, both separators, a trailing separator.
std::string random_name(std::mt19937& random) {
  static const std::vector<std::string> levels = {"a",   "b",   "A",   "x.txt", ".", "..",
                                                  "...", "con", "c:d", "",      " "};
  return testing_support::random_stored_name(random, levels, 64);
}

TEST(MountTest, HostileNamesAsExtractWritesThem) {
  SKIP_WITHOUT_FUSE();
  const struct {
    const char* what;
    std::vector<krob::Entry> entries;
  } cases[] = {
      {"duplicates",
       {{"\\a", "old"}, {"\\b", "b"}, {"a", "new"}, {"\\d\\x", "1"}, {"d//./x", "2"}}},
      {"file, then a level below it", {{"\\m", "file"}, {"\\m\\a", "below"}}},
      {"a level, then a file on it", {{"\\m\\a", "below"}, {"\\m", "file"}}},
      {"parent levels and empty names", {{"\\..\\x", "out"}, {"", "e"}, {"\\", "s"}, {"ok", "k"}}},
      {"names of directories", {{"\\d\\", "d"}, {"d/.", "d"}, {".", "dot"}, {"\\e\\f", "f"}}},
      {"64 bytes", {{std::string(64, 'n'), "long"}, {"\\" + std::string(63, 'm'), "m"}}},
  };
  for (const auto& c : cases) {
    expect_mount_equals_extract(c.what, krob::build_archive(c.entries));
  }
  // Data past the end of the file: extraction refuses the later record, and
  // the earlier one with the name stays.
  std::string outside = krob::build_archive({{"\\a", "kept"}, {"\\a", "gone"}});
  krob::put_le32(outside, krob::record_offset(outside, 1) + 68, 5000);
  expect_mount_equals_extract("data outside", outside);
}

// Directories too large for one reply of the kernel's listing buffer, so
// that a listing resumes part way: no name lost or given twice.
TEST(MountTest, LargeDirectoriesListedWhole) {
  SKIP_WITHOUT_FUSE();
  std::vector<krob::Entry> entries;
  for (int i = 0; i < 1500; ++i) {
    entries.push_back({"\\big\\" + std::string(40, 'n') + std::to_string(i), std::to_string(i)});
    entries.push_back({"\\f" + std::to_string(i), ""});
  }
  entries.push_back({"\\big\\sub\\last", "x"});
  expect_mount_equals_extract("large directories", krob::build_archive(entries));
}

TEST(MountTest, RandomArchivesAsExtractWritesThem) {
  SKIP_WITHOUT_FUSE();
  std::mt19937 random(20261213);
  for (int round = 0; round < 60; ++round) {
    std::vector<krob::Entry> entries;
    const int count = std::uniform_int_distribution<int>(1, 10)(random);
    for (int i = 0; i < count; ++i) {
      entries.push_back({random_name(random), std::string(i % 4, static_cast<char>('a' + i))});
    }
    expect_mount_equals_extract("round " + std::to_string(round), krob::build_archive(entries));
  }
}

TEST(MountTest, SeedCorpusAsExtractWritesIt) {
  SKIP_WITHOUT_FUSE();
  Sandbox seeds;
  const ProcessResult made =
      run_process({MAKE_SEED_CORPUS_BINARY, seeds.root.string()}, seeds.root);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  int seen = 0;
  for (const auto& seed : fs::directory_iterator(seeds.root)) {
    const std::string bytes = testing_support::read_file(seed.path());
    Sandbox sandbox;
    testing_support::write_file(sandbox.root / "t.krob", bytes);
    const ProcessResult listed = run_process({KROB_BINARY, "list", "t.krob"}, sandbox.root);
    if (listed.exit_status == 2) {
      continue;  // no directory: nothing to mount, nothing to extract
    }
    expect_mount_equals_extract(seed.path().filename().string(), bytes);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

// Random byte ranges of the mounted files against krob cat of the same name,
// and what the files look like: modes, owner, the archive's own times.
TEST(MountTest, ReadsRangesAsCatPrintsThem) {
  SKIP_WITHOUT_FUSE();
  Sandbox sandbox;
  std::mt19937 random(7);
  std::vector<krob::Entry> entries;
  for (const std::size_t size : {0u, 1u, 4095u, 4096u, 70000u, 3000000u}) {
    std::string data(size, '\0');
    for (char& c : data) {
      c = static_cast<char>(random());
    }
    entries.push_back({"\\d\\f" + std::to_string(size), data});
  }
  entries.push_back({"\\d\\f1", "the last of the name"});
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive, krob::build_archive(entries));
  ASSERT_EQ(chmod(archive.c_str(), 0644), 0);  // whatever the umask
  BackgroundMount mounted(archive, sandbox.root / "m");
  ASSERT_EQ(mounted.run.exit_status, 0) << mounted.run.err;

  struct stat archive_stat;
  ASSERT_EQ(stat(archive.c_str(), &archive_stat), 0);
  for (const auto& entry : fs::directory_iterator(mounted.dir / "d")) {
    const std::string name = "d/" + entry.path().filename().string();
    const ProcessResult cat = run_process({KROB_BINARY, "cat", "t.krob", name}, sandbox.root);
    ASSERT_EQ(cat.exit_status, 0) << cat.err;
    struct stat st;
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444u) << name;
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_size, static_cast<off_t>(cat.out.size())) << name;
    EXPECT_EQ(st.st_mtim.tv_sec, archive_stat.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, archive_stat.st_mtim.tv_nsec);
    const int fd = open(entry.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << name;
    for (int i = 0; i < 40; ++i) {
      const std::size_t offset =
          std::uniform_int_distribution<std::size_t>(0, cat.out.size() + 10)(random);
      const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 300000)(random);
      std::string got(length, '\0');
      const ssize_t count = pread(fd, got.data(), length, static_cast<off_t>(offset));
      ASSERT_GE(count, 0) << name;
      got.resize(static_cast<std::size_t>(count));
      EXPECT_EQ(got, offset < cat.out.size() ? cat.out.substr(offset, length) : "")
          << name << " at " << offset << " for " << length;
    }
    // Mapped shared, as editors and search tools map what they read, large
    // files (read with direct I/O) included.
    if (!cat.out.empty()) {
      void* mapped = mmap(nullptr, cat.out.size(), PROT_READ, MAP_SHARED, fd, 0);
      ASSERT_NE(mapped, MAP_FAILED) << name << ": " << std::strerror(errno);
      EXPECT_EQ(std::string(static_cast<const char*>(mapped), cat.out.size()), cat.out) << name;
      munmap(mapped, cat.out.size());
    }
    close(fd);
  }
  struct stat dir_stat;
  ASSERT_EQ(stat((mounted.dir / "d").c_str(), &dir_stat), 0);
  EXPECT_EQ(dir_stat.st_mode, S_IFDIR | 0555u);
  // A name longer than a level may be is refused as such, not as absent.
  struct stat long_stat;
  EXPECT_EQ(stat((mounted.dir / std::string(300, 'x')).c_str(), &long_stat), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// The small files of a directory, read one after the other, come mostly from
// what the mount stored in the kernel's cache ahead of the reader, whether
// they lie together in the archive (d) or between larger files (e); two
// readers going through a directory at once, one of them from its middle,
// both get every file whole (a store that waited on a read only the serving
// thread could answer would hang them).
TEST(MountTest, FilesReadInTurnAreStoredAhead) {
  SKIP_WITHOUT_FUSE();
  Sandbox sandbox;
  std::mt19937 random(11);
  constexpr int kFiles = 300;
  const auto random_data = [&](std::size_t size) {
    std::string data(size, '\0');
    for (char& c : data) {
      c = static_cast<char>(random());
    }
    return data;
  };
  std::vector<krob::Entry> entries;
  std::map<std::string, std::string> expected;  // by path in the mount
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(1000 + i);
    entries.push_back(
        {"\\d\\" + name, random_data(std::uniform_int_distribution<std::size_t>(1, 6000)(random))});
    expected["d/" + name] = entries.back().data;
  }
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(1000 + i);
    entries.push_back(
        {"\\e\\" + name, random_data(std::uniform_int_distribution<std::size_t>(1, 6000)(random))});
    expected["e/" + name] = entries.back().data;
    entries.push_back({"\\big\\" + name, std::string(200000, 'b')});
  }
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive, krob::build_archive(entries));
  ForegroundMount mounted(archive, sandbox.root / "m", {"-o", "debug"});
  ASSERT_TRUE(mounted.ready()) << testing_support::read_file(mounted.err);
  const auto reads_asked = [&] {
    const std::string log = testing_support::read_file(mounted.err);
    std::size_t reads = 0;
    for (std::size_t at = log.find("opcode: READ "); at != std::string::npos;
         at = log.find("opcode: READ ", at + 1)) {
      ++reads;
    }
    return reads;
  };
  std::map<std::string, std::vector<std::string>> names;  // each directory's, in the mount's order
  // A reader that takes a moment over each file, as a tool that works on
  // what it reads does: the stores then have the time to get ahead of it
  // however busy the processors are.
  const auto read_from = [&](const std::string& dir, std::size_t first,
                             std::vector<std::string>& wrong) {
    for (std::size_t i = first; i < names[dir].size(); ++i) {
      const std::string path = dir + "/" + names[dir][i];
      if (testing_support::read_file(mounted.dir / path) != expected[path]) {
        wrong.push_back(path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (const std::string dir : {"d", "e"}) {
    for (const auto& entry : fs::directory_iterator(mounted.dir / dir)) {
      names[dir].push_back(entry.path().filename().string());
    }
    ASSERT_EQ(names[dir].size(), static_cast<std::size_t>(kFiles)) << dir;
    const std::size_t reads_before = reads_asked();
    std::vector<std::string> wrong;
    read_from(dir, 0, wrong);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " files differ, the first " << wrong.front();
    EXPECT_LT(reads_asked() - reads_before, static_cast<std::size_t>(kFiles / 2))
        << "reads asked of the mount for " << dir;
  }

  if (access("/proc/sys/vm/drop_caches", W_OK) != 0) {
    GTEST_SKIP() << "readers together need the kernel's cache emptied (root)";
  }
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
  std::vector<std::string> wrong_first;
  std::vector<std::string> wrong_second;
  std::thread first([&] { read_from("d", 0, wrong_first); });
  std::thread second([&] { read_from("d", kFiles / 2, wrong_second); });
  first.join();
  second.join();
  EXPECT_TRUE(wrong_first.empty()) << wrong_first.size() << " files differ";
  EXPECT_TRUE(wrong_second.empty()) << wrong_second.size() << " files differ";
  EXPECT_EQ(mounted.end(), 0) << testing_support::read_file(mounted.err);
}

// A foreground mount stopped by SIGINT, SIGTERM or SIGHUP unmounts, and then
// ends as that signal would, as krob's other commands do.
TEST(MountTest, SignalUnmountsAndEndsTheProgram) {
  SKIP_WITHOUT_FUSE();
  Sandbox sandbox;
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive, krob::build_archive({{"\\a", "alpha"}}));
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ForegroundMount mounted(archive, sandbox.root / "m");
    ASSERT_TRUE(mounted.ready()) << testing_support::read_file(mounted.err);
    EXPECT_EQ(testing_support::read_file(mounted.dir / "a"), "alpha");
    ASSERT_EQ(kill(mounted.pid, signal_number), 0);
    int status = 0;
    ASSERT_EQ(waitpid(mounted.pid, &status, 0), mounted.pid);
    mounted.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
        << strsignal(signal_number) << ": status " << status << " "
        << testing_support::read_file(mounted.err);
    EXPECT_FALSE(is_mounted(mounted.dir)) << strsignal(signal_number);
  }
}

TEST(MountTest, OptionsArePassedOn) {
  SKIP_WITHOUT_FUSE();
  Sandbox sandbox;
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive, krob::build_archive({{"\\a", "alpha"}}));
  BackgroundMount mounted(archive, sandbox.root / "m", {"-o", "uid=1234,gid=5678"});
  ASSERT_EQ(mounted.run.exit_status, 0) << mounted.run.err;
  struct stat st;
  ASSERT_EQ(stat((mounted.dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

// Files and directories show the archive's owner and group, and its read
// permission alone: a file its read bits, a directory those and the search
// bit beside each.
TEST(MountTest, PermissionAndOwnerAreTheArchives) {
  SKIP_WITHOUT_FUSE();
  const struct {
    mode_t archive;
    mode_t file;
    mode_t directory;
  } cases[] = {
      {0644, 0444, 0555}, {0600, 0400, 0500}, {0640, 0440, 0550},
      {0751, 0440, 0550}, {0604, 0404, 0505}, {0200, 0000, 0000},
  };
  Sandbox sandbox;
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive, krob::build_archive({{"\\d\\f", "alpha"}}));
  // Another owner than the one who mounts, where this process may give it.
  const bool as_root = geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(chown(archive.c_str(), 4321, 8765), 0);
  }
  struct stat archive_stat;
  ASSERT_EQ(stat(archive.c_str(), &archive_stat), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "archive 0" << c.archive);
    ASSERT_EQ(chmod(archive.c_str(), c.archive), 0);
    // The mounting user must read the archive to mount it.
    if (!as_root && (c.archive & 0400) == 0) {
      continue;
    }
    BackgroundMount mounted(archive, sandbox.root / "m");
    ASSERT_EQ(mounted.run.exit_status, 0) << mounted.run.err;
    for (const fs::path& path : {mounted.dir, mounted.dir / "d", mounted.dir / "d" / "f"}) {
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      const bool file = path.filename() == "f";
      EXPECT_EQ(st.st_mode, file ? (S_IFREG | c.file) : (S_IFDIR | c.directory))
          << path << std::oct << ": 0" << st.st_mode;
      EXPECT_EQ(st.st_uid, archive_stat.st_uid) << path;
      EXPECT_EQ(st.st_gid, archive_stat.st_gid) << path;
    }
  }
}

// Other users, let in by allow_other, may read what the archive lets them
// read and nothing more: the kernel checks the permission shown.
TEST(MountTest, AllowOtherKeepsAPrivateArchivePrivate) {
  SKIP_WITHOUT_FUSE();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to mount with allow_other and read as another user";
  }
  Sandbox sandbox;
  ASSERT_EQ(chmod(sandbox.root.c_str(), 0755), 0);  // for the other user to reach the mount
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive, krob::build_archive({{"\\d\\f", "alpha"}}));
  testing_support::ProcessLimits nobody;
  nobody.user_id = 65534;
  for (const mode_t mode : {0600, 0644}) {
    SCOPED_TRACE(testing::Message() << std::oct << "archive 0" << mode);
    ASSERT_EQ(chmod(archive.c_str(), mode), 0);
    BackgroundMount mounted(archive, sandbox.root / "m", {"-o", "allow_other"});
    ASSERT_EQ(mounted.run.exit_status, 0) << mounted.run.err;
    const ProcessResult cat =
        run_process({"/bin/cat", (mounted.dir / "d" / "f").string()}, sandbox.root, nobody);
    if (mode == 0600) {
      EXPECT_NE(cat.exit_status, 0);
      EXPECT_EQ(cat.out, "");
      EXPECT_NE(cat.err.find("Permission denied"), std::string::npos) << cat.err;
    } else {
      EXPECT_EQ(cat.exit_status, 0) << cat.err;
      EXPECT_EQ(cat.out, "alpha");
    }
  }
}

// A file that does not look like an archive (zeros: a directory inside the
// header) is not mounted, with status 2, unless --force; a tar of a package
// is refused likewise. Archives cut short stay mountable (see
// ArchiveCutShortFailsReads).
TEST(MountTest, JudgesWhetherItIsAnArchive) {
  SKIP_WITHOUT_FUSE();
  Sandbox sandbox;
  const fs::path zeros = sandbox.root / "zeros";
  testing_support::write_file(zeros, std::string(8192, '\0'));
  {
    BackgroundMount refused(zeros, sandbox.root / "m");
    EXPECT_EQ(refused.run.exit_status, 2);
    EXPECT_EQ(refused.run.err,
              "krob: " + zeros.string() +
                  ": does not look like a krob archive: its directory would start inside the "
                  "12-byte header; --force mounts it anyway\n");
    EXPECT_FALSE(is_mounted(refused.dir));
  }
  {
    BackgroundMount forced(zeros, sandbox.root / "m", {"--force"});
    ASSERT_EQ(forced.run.exit_status, 0) << forced.run.err;
    EXPECT_TRUE(is_mounted(forced.dir));
    EXPECT_TRUE(fs::is_empty(forced.dir));
  }
  fs::create_directories(sandbox.root / "pkg/mod");
  testing_support::write_file(sandbox.root / "pkg/mod/__init__.py", "x = 1\n");
  const ProcessResult tar = run_process({"/bin/sh", "-c", "tar cf pkg.tar pkg"}, sandbox.root);
  ASSERT_EQ(tar.exit_status, 0) << tar.err;
  BackgroundMount tarred(sandbox.root / "pkg.tar", sandbox.root / "t");
  EXPECT_EQ(tarred.run.exit_status, 2);
  EXPECT_FALSE(is_mounted(tarred.dir));
}

// Every way of changing the tree fails with EROFS; the archive, deleted while
// mounted, is still served; unmounting ends the program with status 0.
TEST(MountTest, WritesRefusedAndUnmount) {
  SKIP_WITHOUT_FUSE();
  Sandbox sandbox;
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive, krob::build_archive({{"\\d\\a", "alpha"}}));
  ForegroundMount mounted(archive, sandbox.root / "m");
  ASSERT_TRUE(mounted.ready()) << testing_support::read_file(mounted.err);
  const std::string a = (mounted.dir / "d" / "a").string();
  const std::string d = (mounted.dir / "d").string();
  const std::string fresh = (mounted.dir / "new").string();
  // Each call gives -1 and errno, or 0 when it did something.
  const auto failure = [](int result) { return result == -1 ? errno : 0; };
  const auto opened = [&](const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags, 0644);
    const int error = failure(fd);
    if (fd >= 0) {
      close(fd);
    }
    return error;
  };
  const struct {
    const char* what;
    std::function<int()> call;
  } writes[] = {
      {"open for writing", [&] { return opened(a, O_WRONLY); }},
      {"open for reading and writing", [&] { return opened(a, O_RDWR); }},
      {"create", [&] { return opened(fresh, O_WRONLY | O_CREAT); }},
      {"truncate", [&] { return failure(truncate(a.c_str(), 0)); }},
      {"unlink", [&] { return failure(unlink(a.c_str())); }},
      {"rename", [&] { return failure(rename(a.c_str(), fresh.c_str())); }},
      {"mkdir", [&] { return failure(mkdir(fresh.c_str(), 0755)); }},
      {"rmdir", [&] { return failure(rmdir(d.c_str())); }},
      {"chmod", [&] { return failure(chmod(a.c_str(), 0666)); }},
      {"symlink", [&] { return failure(symlink("a", fresh.c_str())); }},
  };
  for (const auto& w : writes) {
    EXPECT_EQ(w.call(), EROFS) << w.what;
  }

  fs::remove(archive);
  EXPECT_EQ(testing_support::read_file(a), "alpha");
  EXPECT_EQ(mounted.end(), 0) << testing_support::read_file(mounted.err);
  EXPECT_FALSE(is_mounted(mounted.dir));
}

// An archive cut short while mounted (its owner may truncate it) shows no
// file cut short: a read of bytes that are no longer there fails with EIO,
// for a small file and for one read with direct I/O alike.
TEST(MountTest, ArchiveCutShortFailsReads) {
  SKIP_WITHOUT_FUSE();
  Sandbox sandbox;
  const std::string large(3 * 1024 * 1024, 'L');
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive,
                              krob::build_archive({{"\\large", large}, {"\\small", "small"}}));
  ForegroundMount mounted(archive, sandbox.root / "m");
  ASSERT_TRUE(mounted.ready()) << testing_support::read_file(mounted.err);
  {  // while the archive is whole, a read far past a file's end finds no bytes
    char byte = 0;
    const int fd = open((mounted.dir / "large").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(pread(fd, &byte, 1, 64 * 1024 * 1024), 0) << std::strerror(errno);
    close(fd);
  }
  ASSERT_EQ(truncate(archive.c_str(), 1024 * 1024), 0) << std::strerror(errno);
  for (const char* name : {"large", "small"}) {
    const int fd = open((mounted.dir / name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    std::vector<char> buffer(large.size());
    std::size_t total = 0;
    ssize_t got = 0;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
      total += static_cast<std::size_t>(got);
    }
    const int error = got < 0 ? errno : 0;
    close(fd);
    EXPECT_EQ(error, EIO) << name << ": " << total << " bytes read, then the end";
  }
  EXPECT_EQ(mounted.end(), 0) << testing_support::read_file(mounted.err);
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

// Reads every file ten times, each time past the kernel's caches: the
// program's memory does not grow with the passes.
TEST(MountTest, MemoryDoesNotGrowWithReading) {
  SKIP_WITHOUT_FUSE();
  if (testing_support::kAddressSanitizer) {
    GTEST_SKIP() << "resident memory means nothing under AddressSanitizer; LeakSanitizer checks "
                    "the mount's exit in WritesRefusedAndUnmount";
  }
  Sandbox sandbox;
  std::vector<krob::Entry> entries;
  for (int i = 0; i < 2000; ++i) {
    entries.push_back({"\\d" + std::to_string(i % 20) + "\\f" + std::to_string(i),
                       std::string(static_cast<std::size_t>(i * 7 % 9000), 'x')});
  }
  const fs::path archive = sandbox.root / "t.krob";
  testing_support::write_file(archive, krob::build_archive(entries));
  ForegroundMount mounted(archive, sandbox.root / "m");
  ASSERT_TRUE(mounted.ready()) << testing_support::read_file(mounted.err);
  const bool drop_caches = access("/proc/sys/vm/drop_caches", W_OK) == 0;
  // One pass: every file read through the program, then the kernel's
  // caches dropped, so that the next pass reaches the program again and the
  // program has been told to forget what it was asked for.
  const auto read_all = [&] {
    std::vector<char> buffer(16384);
    for (int i = 0; i < 2000; ++i) {
      const fs::path path =
          mounted.dir / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i));
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << path;
      while (read(fd, buffer.data(), buffer.size()) > 0) {
      }
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
    if (drop_caches) {  // names and attributes too
      std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the forgets are served
  };
  // The second pass grows memory once, by about 100 KiB: libfuse's tables
  // of names, emptied by the forgets, are made again. From there on every
  // pass leaves memory as it found it.
  read_all();
  read_all();
  const long after_two = resident_kib(mounted.pid);
  for (int pass = 0; pass < 8; ++pass) {
    read_all();
  }
  const long after_ten = resident_kib(mounted.pid);
  ASSERT_GT(after_two, 0);
  // Sixteen pages of slack for the allocator; a leak of even 16 bytes a read
  // would be 250 KiB.
  EXPECT_LE(after_ten, after_two + 64)
      << "KiB after two passes " << after_two << ", after ten " << after_ten;
  EXPECT_EQ(mounted.end(), 0);
}

// Standard input is copied where $TMPDIR is, even on a file system that
// makes no file without a name (NFS, CIFS, vfat; here one in memory through
// FUSE): into a private named file, removed at once.
TEST(MountTest, StandardInputIsCopiedWhereNoFileCanBeNameless) {
#ifndef MEMORY_FS_BINARY
  GTEST_SKIP() << "built without libfuse3: no file system without O_TMPFILE to try";
#else
  SKIP_WITHOUT_FUSE();
  Sandbox sandbox;
  const fs::path spool = sandbox.root / "spool";
  fs::create_directories(spool);
  const ProcessResult mounted = run_process({MEMORY_FS_BINARY, spool.string()}, sandbox.root);
  if (mounted.exit_status != 0 || !is_mounted(spool)) {
    GTEST_SKIP() << "cannot mount a file system in memory: " << mounted.err;
  }
  const int nameless = open(spool.c_str(), O_TMPFILE | O_RDWR, 0600);
  const int error = errno;
  if (nameless >= 0) {
    close(nameless);
    unmount(spool);
    GTEST_SKIP() << "this kernel makes O_TMPFILE files through FUSE";
  }
  EXPECT_EQ(error, EOPNOTSUPP);
  testing_support::write_file(sandbox.root / "a.krob",
                              krob::build_archive({{"\\a", "alpha"}, {"\\d\\b", "beta"}}));
  const std::string run = "cat a.krob | TMPDIR=spool " + std::string(KROB_BINARY) + " list - && " +
                          "cat a.krob | TMPDIR=spool " + std::string(KROB_BINARY) +
                          " extract -C out -";
  const ProcessResult listed = run_process({"/bin/bash", "-c", run}, sandbox.root);
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(listed.out,
            "5  12  \\a\n4  17  \\d\\b\n2 records, 9 bytes\n-: 2 extracted, 0 skipped, 0 failed\n");
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(testing_support::read_file(sandbox.root / "out/d/b"), "beta");
  EXPECT_TRUE(fs::is_empty(spool));  // nothing left behind, hidden or not
  unmount(spool);
#endif
}

#if KROB_MOUNT_BUILT
// The INIT reply is rewritten only with the libfuse whose reply the channel
// knows; with any other at run time the mount falls back to what libfuse
// does itself (no shared mappings of direct-I/O files: no direct I/O).
TEST(MountTest, InitReplyRewrittenOnlyWithTheLibfuseItKnows) {
  const struct {
    int major;
    int minor;
    bool rewritten;
  } cases[] = {{3, 14, true}, {3, 13, false}, {3, 15, false}, {3, 16, false}, {4, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(krob_mount::init_reply_rewritten_with(c.major * 100 + c.minor), c.rewritten)
        << c.major << "." << c.minor;
  }
}
#endif

}  // namespace
