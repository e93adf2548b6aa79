// Keeping the run's messages out of its files when the program is started
// with standard descriptors closed: the process set-up gives every closed one
// to /dev/null, and no message is printed while an output file is open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "krob_writer.h"
#include "os/platform.h"
#include "rozuvi/extraction_run.h"
#include "support/sandbox.h"

namespace {

using testing_support::Sandbox;

// In a child started with descriptors 0 and 1 closed: after the set-up, all
// three standard descriptors are open on /dev/null (2 was open already, on
// the test's own error stream, and stays as it was).
TEST(StandardStreamsTest, SetUpOpensClosedDescriptorsOnDevNull) {
  struct stat null_device;
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct stat error_before;
    fstat(2, &error_before);
    close(0);
    close(1);
    rozuvi::prepare_process();
    struct stat st[3];
    for (int fd = 0; fd <= 2; ++fd) {
      if (fstat(fd, &st[fd]) != 0) {
        _exit(10 + fd);
      }
    }
    const bool on_null = st[0].st_rdev == null_device.st_rdev && S_ISCHR(st[0].st_mode) &&
                         st[1].st_rdev == null_device.st_rdev && S_ISCHR(st[1].st_mode);
    const bool error_kept =
        st[2].st_dev == error_before.st_dev && st[2].st_ino == error_before.st_ino;
    _exit(on_null && error_kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + n: descriptor n is closed; 1: not /dev/null";
}

// Messages go to a stream that, at every write, counts this process's
// descriptors on files inside the sandbox. The archive stream is one of them;
// an output file open at the same time would be a second.
struct Watch {
  std::filesystem::path root;
  std::string printed;
  int most_open = 0;
};

int sandbox_descriptors(const std::filesystem::path& root) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    count += !error && target.starts_with(root.string() + "/");
  }
  return count;
}

ssize_t watch_write(void* cookie, const char* bytes, std::size_t size) {
  auto& watch = *static_cast<Watch*>(cookie);
  watch.most_open = std::max(watch.most_open, sandbox_descriptors(watch.root));
  watch.printed.append(bytes, size);
  return static_cast<ssize_t>(size);
}

// Records that are refused with their output file open (the archive itself,
// reached under its own name) and records that fail or succeed otherwise.
TEST(StandardStreamsTest, NoMessageIsPrintedWhileAnOutputFileIsOpen) {
  Sandbox sandbox;
  const std::string root = sandbox.root.string() + "/";
  const std::string archive_name = root + "a.krob";
  const std::string archive =
      krob::build_archive({{"a.krob", "x"}, {"ok", "y"}, {"..", "z"}, {"a.krob", "x"}});
  testing_support::write_file(archive_name, archive);
  Watch watch;
  watch.root = sandbox.root;
  std::FILE* out = fopencookie(&watch, "w", {nullptr, watch_write, nullptr, nullptr});
  ASSERT_NE(out, nullptr);
  std::setvbuf(out, nullptr, _IONBF, 0);  // every message reaches watch_write at once
  const char* const args[] = {archive_name.c_str(), root.c_str()};

  const int status = rozuvi::run_extraction(args, out);

  std::fclose(out);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(watch.printed, "Failed to doride " + archive_name + "\nFailed to doride " + root +
                               "..\nFailed to doride " + archive_name +
                               "\nRozuvibed 1 files.\nFailed to rozuvi 3 files.\n");
  EXPECT_EQ(watch.most_open, 1) << "a message was printed while an output file was open";
  EXPECT_EQ(testing_support::read_file(archive_name), archive);
}

}  // namespace
