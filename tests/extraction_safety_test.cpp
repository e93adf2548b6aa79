// What no archive, other user, stop or other run may make either program do:
// write outside the output directory, show a file cut short under its name,
// remove a file it did not make, or differ on several workers from one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "krob_writer.h"
#include "support/krob_binary.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using krob::build_archive;
using testing_support::kDirectory;
using testing_support::ProcessLimits;
using testing_support::ProcessResult;
using testing_support::run_krob;
using testing_support::Sandbox;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::write_file;

// `count` files below \d, each `size` bytes of `fill`; with `directories`,
// spread over \d0, \d1 ... in turn.
std::string many_files(int count, std::size_t size, char fill, int directories = 0) {
  std::vector<krob::Entry> entries;
  for (int i = 0; i < count; ++i) {
    const std::string level = directories == 0 ? "\\d" : "\\d" + std::to_string(i % directories);
    entries.push_back({level + "\\f" + std::to_string(i), std::string(size, fill)});
  }
  return build_archive(entries);
}

struct Program {
  const char* title;
  std::vector<std::string> argv;  // run in the work directory, into out/
};

std::vector<Program> extractors() {
  return {
      {"rozuvi", {ROZUVI_BINARY, "a.krob", "out/"}},
      {"krob -j 1", {KROB_BINARY, "extract", "-j", "1", "-C", "out", "a.krob"}},
      {"krob -j 4", {KROB_BINARY, "extract", "-j", "4", "-C", "out", "a.krob"}},
  };
}

// Another user owns the output directory and, while the run goes on, moves
// the level the files go into away and puts a link to a directory of root's
// in its place, again and again. Not one file may land there.
TEST(PosixSafetyTest, LevelSwappedForALinkLetsNothingOut) {
  for (const Program& program : extractors()) {
    SCOPED_TRACE(program.title);
    Sandbox sandbox;
    const fs::path work = sandbox.root / "work";
    const fs::path secret = sandbox.root / "secret";
    write_file(secret / "f7", "root's own");
    write_file(work / "a.krob", many_files(3000, 64, 'x'));
    fs::create_directories(work / "out/d");
    const testing_support::RunningProcess running =
        testing_support::start_process(program.argv, work);
    int swaps = 0;
    while (!testing_support::process_ended(running)) {
      const fs::path moved = work / "out" / ("moved" + std::to_string(swaps));
      if (rename((work / "out/d").c_str(), moved.c_str()) == 0) {
        symlink(secret.c_str(), (work / "out/d").c_str());
        ++swaps;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        unlink((work / "out/d").c_str());  // the link; the run may make a new level
      }
      std::this_thread::yield();
    }
    testing_support::finish_process(running);
    EXPECT_EQ(snapshot(secret), (Tree{{"f7", "root's own"}})) << swaps << " swaps";
  }
}

// A link already in the tree is followed only while it stays inside DIR,
// also when levels below it are still to be made.
TEST(PosixSafetyTest, LinkInTheTreeIsFollowedOnlyInside) {
  Sandbox sandbox;
  const fs::path work = sandbox.root / "work";
  write_file(work / "a.krob", build_archive({{"\\up\\f", "out"},
                                             {"\\in\\g", "in"},
                                             {"\\abs\\h", "abs"},
                                             {"\\deep\\back\\new\\k", "made"}}));
  fs::create_directories(work / "out/real");
  fs::create_directories(work / "out/deep");
  fs::create_directories(sandbox.root / "elsewhere");
  fs::create_symlink("../../elsewhere", work / "out/up");
  fs::create_symlink("real", work / "out/in");
  fs::create_symlink(sandbox.root / "elsewhere", work / "out/abs");
  fs::create_symlink("../real", work / "out/deep/back");
  const ProcessResult krob = run_krob(work, {"extract", "-C", "out", "a.krob"});
  EXPECT_EQ(krob.err,
            "krob: a.krob: out/up/f: a symbolic link among its levels leads out of the output "
            "directory\n"
            "krob: a.krob: out/abs/h: a symbolic link among its levels leads out of the output "
            "directory\n");
  EXPECT_EQ(krob.out, "a.krob: 2 extracted, 0 skipped, 2 failed\n");
  EXPECT_EQ(krob.exit_status, 1);
  const ProcessResult rozuvi = testing_support::run_process({ROZUVI_BINARY, "a.krob", "out"}, work);
  EXPECT_EQ(rozuvi.out,
            "Failed to doride out/up/f\nFailed to doride out/abs/h\nRozuvibed 2 files.\n"
            "Failed to rozuvi 2 files.\n");
  EXPECT_TRUE(fs::is_empty(sandbox.root / "elsewhere"));
  EXPECT_EQ(testing_support::read_file(work / "out/real/g"), "in");
  EXPECT_EQ(testing_support::read_file(work / "out/real/new/k"), "made");
}

// A stop at any moment leaves under the name nothing, the old file or the
// whole new one, and no temporary; a catchable signal ends the run as that
// signal would.
TEST(PosixSafetyTest, StopLeavesNoFileCutShort) {
  const std::string data(96 << 20, 'n');
  const std::string archive = build_archive({{"\\big", data}});
  for (const Program& program : extractors()) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
      for (const bool existing : {false, true}) {
        SCOPED_TRACE(std::string(program.title) + " signal " + std::to_string(signal_number) +
                     (existing ? " over an old file" : ""));
        // The archive on another file system than the output, so the copy
        // goes through memory and takes long enough to be stopped.
        Sandbox shm(testing_support::kOtherFileSystem);
        Sandbox sandbox;
        const fs::path work = sandbox.root / "work";
        write_file(shm.root / "a.krob", archive);
        fs::create_directories(work / "out");
        fs::create_symlink(shm.root / "a.krob", work / "a.krob");
        if (existing) {
          write_file(work / "out/big", "old");
        }
        const testing_support::RunningProcess running =
            testing_support::start_process(program.argv, work);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(running.pid, signal_number);
        const ProcessResult result = testing_support::finish_process(running);
        EXPECT_TRUE(result.signal == signal_number || result.exit_status == 0);
        Tree tree = snapshot(work / "out");
        const bool whole = tree.count("big") != 0 && tree["big"] == data;
        const bool old = existing && tree.count("big") != 0 && tree["big"] == "old";
        const bool nothing = !existing && tree.empty();
        EXPECT_TRUE(whole || old || nothing)
            << tree.size() << " names, big of " << (tree.count("big") ? tree["big"].size() : 0);
        tree.erase("big");
        EXPECT_TRUE(tree.empty()) << tree.begin()->first;
      }
    }
  }
}

// Replacing files goes through a named temporary; a catchable signal at any
// moment, even as that name is given, leaves none behind. Stopped often
// among many small files, so that some stops land at that moment.
TEST(PosixSafetyTest, StopWhileReplacingLeavesNoTemporary) {
  Sandbox sandbox;
  const fs::path work = sandbox.root / "work";
  write_file(work / "a.krob", many_files(3000, 2000, 'r', 7));
  ASSERT_EQ(testing_support::run_process({ROZUVI_BINARY, "a.krob", "out/"}, work).exit_status, 0);
  for (int round = 0; round < 60; ++round) {
    const testing_support::RunningProcess running =
        testing_support::start_process({ROZUVI_BINARY, "a.krob", "out/"}, work);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 45));
    kill(running.pid, SIGTERM);
    testing_support::finish_process(running);
    for (const auto& [name, bytes] : snapshot(work / "out")) {
      ASSERT_TRUE(name.front() != '.' && name.find("/.") == std::string::npos)
          << name << " in round " << round;
    }
  }
}

// Directories a run makes are built under hidden names: a stop leaves every
// file under its own name whole. A catchable stop gives them their names
// first, so nothing hidden is left; SIGKILL may leave them hidden.
TEST(PosixSafetyTest, StopInNewDirectoriesLeavesOnlyWholeFilesUnderTheirNames) {
  Sandbox sandbox;
  const fs::path work = sandbox.root / "work";
  write_file(work / "a.krob", many_files(3000, 2000, 'r', 7));
  const std::string whole(2000, 'r');
  const std::vector<Program> programs = extractors();
  for (const int signal_number : {SIGTERM, SIGKILL}) {
    bool saw_files = false;
    for (int round = 0; round < 24; ++round) {
      const Program& program = programs[round % programs.size()];
      SCOPED_TRACE(std::string(program.title) + " signal " + std::to_string(signal_number) +
                   " round " + std::to_string(round));
      fs::remove_all(work / "out");
      fs::create_directory(work / "out");
      const testing_support::RunningProcess running =
          testing_support::start_process(program.argv, work);
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + round * 4));
      kill(running.pid, signal_number);
      testing_support::finish_process(running);
      for (const auto& [name, bytes] : snapshot(work / "out")) {
        const bool hidden = name.front() == '.' || name.find("/.") != std::string::npos;
        EXPECT_FALSE(hidden && signal_number != SIGKILL) << name;
        if (!hidden && bytes != kDirectory) {
          EXPECT_EQ(bytes, whole) << name;
          saw_files = true;
        }
      }
    }
    EXPECT_TRUE(saw_files);  // some stops came after files were written
  }
}

// A run whose entries fail (a file-size limit) while another run writes the
// same names removes none of the files that run made.
TEST(PosixSafetyTest, FailingRunRemovesNoFileOfAnotherRun) {
  Sandbox sandbox;
  const fs::path work = sandbox.root / "work";
  const int count = 1500;
  write_file(work / "a.krob", many_files(count, 8 << 10, 'a'));
  fs::create_directories(work / "out");
  ProcessLimits small_files;
  small_files.file_size_bytes = 4 << 10;
  for (int round = 0; round < 3; ++round) {
    const testing_support::RunningProcess failing =
        testing_support::start_process({ROZUVI_BINARY, "a.krob", "out/"}, work, small_files);
    const ProcessResult writing =
        testing_support::run_process({ROZUVI_BINARY, "a.krob", "out/"}, work);
    testing_support::finish_process(failing);
    ASSERT_EQ(writing.out, "Rozuvibed " + std::to_string(count) + " files.\n");
    const Tree tree = snapshot(work / "out/d");
    ASSERT_EQ(tree.size(), static_cast<std::size_t>(count)) << "round " << round;
    for (const auto& [name, bytes] : tree) {
      ASSERT_EQ(bytes.size(), std::size_t{8} << 10) << name;
    }
    fs::remove_all(work / "out/d");
  }
}

// Few descriptors: the workers are capped, so asking for many gives what
// one worker gives.
TEST(PosixSafetyTest, ManyWorkersWithFewDescriptorsGiveTheResultOfOne) {
  Sandbox sandbox;
  const fs::path work = sandbox.root / "work";
  write_file(work / "a.krob", many_files(3000, 16, 'z', 30));
  ProcessLimits few;
  few.descriptor_count = 10;
  const ProcessResult many = run_krob(work, {"extract", "-j", "16", "-C", "many", "a.krob"}, few);
  const ProcessResult one = run_krob(work, {"extract", "-j", "1", "-C", "one", "a.krob"}, few);
  EXPECT_EQ(many.err, one.err);
  EXPECT_EQ(many.out, "a.krob: 3000 extracted, 0 skipped, 0 failed\n");
  EXPECT_EQ(snapshot(work / "many"), snapshot(work / "one"));
}

// Sets the process's umask, which a child started meanwhile inherits, and
// puts the old one back.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(umask(mask)) {}
  ~ScopedUmask() { umask(old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  mode_t old;
};

// Extracted bytes carry the rights of the user who runs the extraction,
// nothing more, on every path (new file, replacement, one worker and
// several). Another user owns the output directory and has left there a hard
// link to a set-user-ID program of root's and a world-readable file of her
// own; root's own files there keep their rwx bits, never a set-user-ID bit.
TEST(PosixSafetyTest, ExtractedFilesCarryOnlyTheRightsOfTheUserRunning) {
  const bool root = geteuid() == 0;
  const uid_t other = 65534;
  struct Standing {
    const char* name;
    bool foreign;  // owned by the other user (root only)
    mode_t before;
    mode_t after;  // under umask 077
  };
  const std::vector<Standing> standing = {
      {"tool", false, 04755, 0755},    // a hard link to the set-user-ID program: rwx only
      {"hers", true, 0644, 0600},      // the other user's file
      {"mine", false, 04755, 0755},    // one's own file keeps rwx, loses the set-user-ID bit
      {"shared", false, 02775, 0775},  // and the set-group-ID bit
      {"private", false, 0640, 0640},  // one's own bits are kept as they are
      {"fresh", false, 0, 0600},       // nothing there before: a new file's mode
  };
  std::vector<krob::Entry> entries;
  for (const Standing& file : standing) {
    entries.push_back({std::string("\\") + file.name, std::string("new ") + file.name});
  }
  for (int i = 0; i < 30; ++i) {  // enough for rozuvi to run several workers
    entries.push_back({"\\d\\f" + std::to_string(i), "x"});
  }
  const std::string archive = build_archive(entries);
  const ScopedUmask mask(077);
  for (const Program& program : extractors()) {
    SCOPED_TRACE(program.title);
    Sandbox sandbox;
    const fs::path work = sandbox.root / "work";
    const fs::path out = work / "out";
    const fs::path program_file = sandbox.root / "bin/program";
    write_file(work / "a.krob", archive);
    write_file(program_file, "root's program");
    ASSERT_EQ(chmod(program_file.c_str(), 04755), 0);
    fs::create_directories(out);
    for (const Standing& file : standing) {
      if (file.before == 0 || (file.foreign && !root)) {
        continue;
      }
      if (std::string(file.name) == "tool") {
        fs::create_hard_link(program_file, out / file.name);
      } else {
        write_file(out / file.name, "old");
        if (file.foreign) {
          ASSERT_EQ(chown((out / file.name).c_str(), other, other), 0);
        }
        ASSERT_EQ(chmod((out / file.name).c_str(), file.before), 0);
      }
    }
    if (root) {
      ASSERT_EQ(chown(out.c_str(), other, other), 0);
    }

    const ProcessResult result = testing_support::run_process(program.argv, work);

    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    for (const Standing& file : standing) {
      SCOPED_TRACE(file.name);
      if (file.foreign && !root) {
        continue;
      }
      struct stat st;
      ASSERT_EQ(lstat((out / file.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, file.after);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(testing_support::read_file(out / file.name), std::string("new ") + file.name);
    }
    struct stat kept;
    ASSERT_EQ(stat(program_file.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & 07777, 04755u);
    EXPECT_EQ(testing_support::read_file(program_file), "root's program");
  }
}

// Keep and skip judge what was there before the run: a second record of a
// name replaces the first one's file, as without them.
TEST(SafetyTest, KeepAndSkipLetTheLastRecordOfANameWin) {
  for (const char* mode : {"--skip-existing", "--keep-existing"}) {
    SCOPED_TRACE(mode);
    Sandbox sandbox;
    write_file(
        sandbox.root / "a.krob",
        build_archive(
            {{"\\d\\n", "first"}, {"\\old", "new"}, {"d/n", "second"}, {"\\d\\.\\n", "third"}}));
    write_file(sandbox.root / "out/old", "old");
    const ProcessResult result = run_krob(sandbox.root, {"extract", mode, "-C", "out", "a.krob"});
    const bool skip = std::string(mode) == "--skip-existing";
    EXPECT_EQ(result.out, skip ? "a.krob: 3 extracted, 1 skipped, 0 failed\n"
                               : "a.krob: 3 extracted, 0 skipped, 1 failed\n");
    EXPECT_EQ(snapshot(sandbox.root / "out"),
              (Tree{{"d", kDirectory}, {"d/n", "third"}, {"old", "old"}}));
  }
}

// A DIR that cannot be made is one problem, said once, before any entry.
TEST(PosixSafetyTest, DirectoryThatCannotBeMadeIsReportedOnce) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "runs part of the test as another user, which needs root";
  }
  Sandbox sandbox;
  const fs::path work = sandbox.root / "work";
  write_file(work / "a.krob", many_files(50, 1, 'q'));
  fs::create_directories(work / "rootonly");
  ASSERT_EQ(chmod(sandbox.root.c_str(), 0755), 0);
  ASSERT_EQ(chmod(work.c_str(), 0755), 0);
  ASSERT_EQ(chmod((work / "rootonly").c_str(), 0755), 0);
  ProcessLimits nobody;
  nobody.user_id = 65534;
  const ProcessResult result = run_krob(work, {"extract", "-C", "rootonly/mod", "a.krob"}, nobody);
  EXPECT_EQ(result.err,
            "krob: a.krob: rootonly/mod: cannot extract into this directory: Permission denied\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exit_status, 2);
}

// An archive without an extension is its own output root: rozuvi fails every
// record that would go below it, and krob test says so for the same records.
TEST(SafetyTest, TestAgreesWithRozuviOnAnArchiveWithoutExtension) {
  Sandbox sandbox;
  write_file(sandbox.root / "levels", build_archive({{"\\maps\\a.lvl", "a"}, {"b.lvl", "b"}}));
  const ProcessResult rozuvi =
      testing_support::run_process({ROZUVI_BINARY, "levels"}, sandbox.root);
  EXPECT_EQ(rozuvi.out,
            "Failed to doride levels/maps/a.lvl\nRozuvibed 1 files.\nFailed to rozuvi 1 files.\n");
  const ProcessResult test = run_krob(sandbox.root, {"test", "levels"});
  EXPECT_EQ(test.out, "levels: 2 records, 1 failed, 1 warning\n");
  EXPECT_NE(test.err.find("\\maps\\a.lvl: record 0: the archive's name has no extension"),
            std::string::npos)
      << test.err;
  EXPECT_EQ(test.exit_status, 1);
}

// A file system of its own at `dir`, with room for `size` ("1m"), to fill:
// a tmpfs, which needs root; unmounted when it goes out of scope.
struct SmallFileSystem {
  fs::path dir;
  std::string why_not;  // empty once mounted
  SmallFileSystem(const fs::path& at, const char* size) : dir(at) {
    fs::create_directories(dir);
    const std::string options = std::string("size=") + size;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_not = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (why_not.empty()) {
      umount2(dir.c_str(), MNT_DETACH);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  std::uint64_t free_bytes() const {
    struct statvfs st;
    return statvfs(dir.c_str(), &st) == 0 ? std::uint64_t{st.f_bavail} * st.f_frsize : 0;
  }
};

#define SMALL_FILE_SYSTEM(name, at, size) \
  SmallFileSystem name(at, size);         \
  if (!name.why_not.empty()) {            \
    GTEST_SKIP() << name.why_not;         \
  }

// Many records naming the same 1 MiB: an archive of about 1.1 MB that
// would write 1100 MiB. krob extract refuses it before writing, with both
// figures, and krob test warns about it; --force writes until the disk is
// full, here a tmpfs of 1 MiB.
TEST(PosixSafetyTest, OverlapBombIsRefusedBeforeAnythingIsWritten) {
  Sandbox sandbox;
  const int count = 1100;
  const std::uint32_t mib = 1 << 20;
  const std::uint32_t data_at = 12 + count * 72;
  std::string bomb = krob::header_bytes(krob::kFirstWord, count, 12);
  for (int i = 0; i < count; ++i) {
    bomb += krob::record_bytes("\\b" + std::to_string(i), data_at, mib);
  }
  bomb += std::string(mib, 'B');
  write_file(sandbox.root / "bomb.krob", bomb);
  const std::string total = std::to_string(std::uint64_t{count} * mib);
  const std::string size = std::to_string(bomb.size());

  const ProcessResult test = run_krob(sandbox.root, {"test", "bomb.krob"});
  EXPECT_EQ(test.out, "bomb.krob: 1100 records, 0 failed, 1 warning\n");
  EXPECT_EQ(test.err,
            "krob: bomb.krob: warning: the data of 1100 of 1100 records overlap other "
            "records' data: extraction would write " +
                total + " bytes from an archive of " + size + " bytes\n");
  EXPECT_EQ(test.exit_status, 0);

  SMALL_FILE_SYSTEM(small, sandbox.root / "small", "1m");
  const ProcessResult refused = run_krob(sandbox.root, {"extract", "-C", "small/out", "bomb.krob"});
  EXPECT_EQ(refused.err, "krob: bomb.krob: extraction would write " + total +
                             " bytes, more than 100 times the archive's " + size +
                             " bytes, because its records share data; --force extracts it "
                             "anyway\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_TRUE(fs::is_empty(small.dir));

  const ProcessResult forced =
      run_krob(sandbox.root, {"extract", "--force", "-j", "1", "-C", "small/out", "bomb.krob"});
  EXPECT_NE(forced.err.find(": No space left on device\n"), std::string::npos) << forced.err;
  EXPECT_EQ(forced.exit_status, 1);
}

// The data of the selected records against the free space of DIR's file
// system, with real figures: what does not fit is refused before anything
// is written; the files it replaces count as free, and so does what
// --skip-existing leaves; --force tries all the same.
TEST(PosixSafetyTest, ExtractionMustFitTheFreeSpace) {
  const std::size_t kib = 1024;
  const auto files = [](int count, std::size_t size) {
    std::vector<krob::Entry> entries;
    for (int i = 0; i < count; ++i) {
      entries.push_back({"\\f" + std::to_string(i), std::string(size, static_cast<char>('a' + i))});
    }
    return build_archive(entries);
  };
  {
    SCOPED_TRACE("too large");
    Sandbox sandbox;
    write_file(sandbox.root / "a.krob", files(3, 400 * kib));
    SMALL_FILE_SYSTEM(small, sandbox.root / "small", "1m");
    const std::string free_bytes = std::to_string(small.free_bytes());
    const ProcessResult refused = run_krob(sandbox.root, {"extract", "-C", "small/out", "a.krob"});
    EXPECT_EQ(refused.err,
              "krob: a.krob: small/out: extraction would take 1228800 bytes (its 1228800 "
              "bytes of data in whole blocks, and the directories it makes), more than the " +
                  free_bytes +
                  " bytes free on this directory's file system (counting the files "
                  "it replaces); --force extracts it anyway\n");
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_TRUE(fs::is_empty(small.dir));
    const ProcessResult forced =
        run_krob(sandbox.root, {"extract", "--force", "-j", "1", "-C", "small/out", "a.krob"});
    EXPECT_EQ(forced.err, "krob: a.krob: small/out/f2: No space left on device\n");
    EXPECT_EQ(forced.exit_status, 1);
    // Patterns choose what is counted: two files fit.
    fs::remove_all(small.dir / "out");
    const ProcessResult two =
        run_krob(sandbox.root, {"extract", "-C", "small/out", "a.krob", "f0", "f2"});
    EXPECT_EQ(two.out, "a.krob: 2 extracted, 0 skipped, 0 failed\n");
    EXPECT_EQ(two.exit_status, 0);
  }
  {
    SCOPED_TRACE("replacing");
    Sandbox sandbox;
    write_file(sandbox.root / "a.krob", files(2, 300 * kib));
    SMALL_FILE_SYSTEM(small, sandbox.root / "small", "1m");
    write_file(small.dir / "f0", std::string(300 * kib, 'o'));
    write_file(small.dir / "f1", std::string(300 * kib, 'o'));
    ASSERT_LT(small.free_bytes(), 600 * kib);
    const ProcessResult replaced =
        run_krob(sandbox.root, {"extract", "-j", "1", "-C", "small", "a.krob"});
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(replaced.exit_status, 0);
    EXPECT_EQ(testing_support::read_file(small.dir / "f1"), std::string(300 * kib, 'b'));
  }
  {
    SCOPED_TRACE("skipping");
    Sandbox sandbox;
    write_file(sandbox.root / "a.krob", files(3, 200 * kib));
    SMALL_FILE_SYSTEM(small, sandbox.root / "small", "1m");
    write_file(small.dir / "f0", std::string(400 * kib, 'o'));
    write_file(small.dir / "f1", std::string(400 * kib, 'o'));
    ASSERT_LT(small.free_bytes(), 600 * kib);
    const ProcessResult skipped =
        run_krob(sandbox.root, {"extract", "--skip-existing", "-C", "small", "a.krob"});
    EXPECT_EQ(skipped.out, "a.krob: 1 extracted, 2 skipped, 0 failed\n");
    EXPECT_EQ(skipped.exit_status, 0);
  }
}

// Space is handed out in blocks and files take inodes: many files of one
// byte, or many empty files deep in directories of their own, from an
// archive far smaller than what they take, are refused likewise.
TEST(PosixSafetyTest, SmallFilesAndDirectoriesCountInBlocksAndInodes) {
  {
    SCOPED_TRACE("blocks");
    std::vector<krob::Entry> entries;
    for (int i = 0; i < 400; ++i) {
      entries.push_back({"\\f" + std::to_string(i), "x"});
    }
    Sandbox sandbox;
    write_file(sandbox.root / "a.krob", build_archive(entries));
    SMALL_FILE_SYSTEM(small, sandbox.root / "small", "1m");
    struct statvfs st;
    ASSERT_EQ(statvfs(small.dir.c_str(), &st), 0);
    const ProcessResult refused = run_krob(sandbox.root, {"extract", "-C", "small/out", "a.krob"});
    EXPECT_EQ(refused.err, "krob: a.krob: small/out: extraction would take " +
                               std::to_string(400 * st.f_frsize) +
                               " bytes (its 400 bytes of data in whole blocks, and the "
                               "directories it makes), more than the " +
                               std::to_string(small.free_bytes()) +
                               " bytes free on this directory's file system (counting the files "
                               "it replaces); --force extracts it anyway\n");
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_TRUE(fs::is_empty(small.dir));
  }
  {
    SCOPED_TRACE("inodes");
    std::vector<krob::Entry> entries;
    for (int i = 0; i < 300; ++i) {
      entries.push_back({"\\d" + std::to_string(i) + "\\a\\a\\a\\a\\a\\b", ""});
    }
    entries.push_back({"\\d0\\a\\c", ""});  // in levels made already
    Sandbox sandbox;
    write_file(sandbox.root / "a.krob", build_archive(entries));
    SMALL_FILE_SYSTEM(small, sandbox.root / "small", "64m,nr_inodes=500");
    struct statvfs st;
    ASSERT_EQ(statvfs(small.dir.c_str(), &st), 0);
    const ProcessResult refused = run_krob(sandbox.root, {"extract", "-C", "small", "a.krob"});
    EXPECT_EQ(refused.err,
              "krob: a.krob: small: extraction would make 2101 files and "
              "directories, more than the " +
                  std::to_string(st.f_favail) +
                  " this directory's file system can still hold; --force extracts "
                  "it anyway\n");
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_TRUE(fs::is_empty(small.dir));
  }
}

}  // namespace
