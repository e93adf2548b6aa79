// The Windows builds of krob and rozuvi under Wine, against the Linux build:
// what they print and the trees they write, Windows paths, and extraction on
// several workers against one. Run once for each Windows build, whose
// rozuvi.exe ROZUVI_WINE_EXE names; krob.exe and the helpers lie beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "krob_writer.h"
#include "support/process.h"
#include "support/rozuvi_binary.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::Sandbox;
using testing_support::snapshot;
using testing_support::write_file;

const fs::path kExamples = fs::path(ROZUVI_SOURCE_DIR) / "examples";

// Runs PROGRAM (krob.exe, rozuvi.exe, ...) of the Windows build under test.
ProcessResult run_windows(const fs::path& dir, const char* program, std::vector<std::string> args) {
  setenv("WINEPREFIX", ROZUVI_WINE_PREFIX, 1);
  setenv("WINEDEBUG", "-all", 1);
  const fs::path exe = fs::path(testing_support::wine_exe()).parent_path() / program;
  args.insert(args.begin(), {ROZUVI_WINE, exe.string()});
  return testing_support::run_process(args, dir);
}

ProcessResult run_linux_krob(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), KROB_BINARY);
  return testing_support::run_process(args, dir);
}

// Text as the Linux build prints it: each CR LF as LF.
std::string without_crs(const std::string& text) {
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      lines += text[i];
    }
  }
  return lines;
}

// What the program printed to standard error, as without_crs gives it, with
// the lines Wine itself adds ("wine: configuration ... has been updated.")
// left out.
std::string program_err(const ProcessResult& run) {
  std::string kept;
  const std::string text = without_crs(run.err);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    if (text.compare(start, 6, "wine: ") != 0) {
      kept.append(text, start, end - start);
    }
    start = end;
  }
  return kept;
}

class WindowsProgramsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::under_wine()) {
      GTEST_SKIP() << "no Windows build to run (ROZUVI_WINE_EXE is not set)";
    }
    fs::copy_file(kExamples / "sample.krob", sandbox.root / "sample.krob");
  }
  Sandbox sandbox;
};

struct SameOutputCase {
  std::vector<std::string> args;
  bool binary;  // standard output carries data: it must match byte for byte
};

TEST_F(WindowsProgramsTest, ReadingCommandsPrintWhatLinuxPrints) {
  write_file(sandbox.root / "bytes.krob",
             krob::build_archive({{"maps\\a.lvl", std::string("one\ntwo\r\nthree\x1a\n", 17)},
                                  {"b.bin", std::string("\0\xff\n\r", 4)}}));
  const std::vector<SameOutputCase> cases = {
      {{"list", "sample.krob"}, false},
      {{"list", "--json", "sample.krob"}, false},
      {{"test", "sample.krob"}, false},
      {{"cat", "sample.krob", "readme.txt", "maps/level1.map", "sounds\\beep.raw"}, true},
      {{"cat", "bytes.krob", "maps\\a.lvl", "b.bin", "/b.bin"}, true},
      {{"cat", "bytes.krob", "missing"}, true},
      {{"list", "missing.krob"}, false},
  };
  for (const SameOutputCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult linux_run = run_linux_krob(sandbox.root, c.args);
    const ProcessResult windows_run = run_windows(sandbox.root, "krob.exe", c.args);
    EXPECT_EQ(windows_run.exit_status, linux_run.exit_status);
    EXPECT_EQ(c.binary ? windows_run.out : without_crs(windows_run.out), linux_run.out);
    EXPECT_EQ(program_err(windows_run), linux_run.err);
  }
}

// A name that only Windows refuses fails krob test there, where extraction
// would refuse it; on Linux it is a warning unless --portable, which gives
// both platforms the same verdict.
TEST_F(WindowsProgramsTest, TestFailsNamesWindowsRefusesThere) {
  write_file(sandbox.root / "names.krob",
             krob::build_archive({{"\\CON.txt", "1"}, {"\\a:b", "2"}, {"\\ok", "3"}}));
  const std::string failures =
      "krob: names.krob: \\CON.txt: record 0: a level is a reserved device name (Windows only)\n"
      "krob: names.krob: \\a:b: record 1: a ':' names a drive or a data stream (Windows only)\n";
  const ProcessResult windows_run = run_windows(sandbox.root, "krob.exe", {"test", "names.krob"});
  EXPECT_EQ(windows_run.exit_status, 1);
  EXPECT_EQ(without_crs(windows_run.out), "names.krob: 3 records, 2 failed, 0 warnings\n");
  EXPECT_EQ(program_err(windows_run), failures);
  const ProcessResult linux_run = run_linux_krob(sandbox.root, {"test", "names.krob"});
  EXPECT_EQ(linux_run.exit_status, 0) << linux_run.err;
  const ProcessResult portable = run_linux_krob(sandbox.root, {"test", "--portable", "names.krob"});
  EXPECT_EQ(portable.exit_status, windows_run.exit_status);
  EXPECT_EQ(portable.out, without_crs(windows_run.out));
  EXPECT_EQ(portable.err, program_err(windows_run));
}

// A byte 0x80..0x9F on its own is a character of the code page on Windows
// and is printed as stored; C1 and bidirectional controls in UTF-8 are
// escaped there too.
TEST_F(WindowsProgramsTest, RawC1BytesPrintAsTheyAre) {
  write_file(
      sandbox.root / "c1.krob",
      krob::build_archive({{"\\a\x9b", "1"}, {"\\b\xc2\x9b", "2"}, {"\\c\xe2\x80\xae", "3"}}));
  const ProcessResult run = run_windows(sandbox.root, "krob.exe", {"list", "c1.krob"});
  EXPECT_EQ(run.exit_status, 0) << program_err(run);
  EXPECT_EQ(without_crs(run.out),
            "1  12  \\a\x9b\n"
            "1  13  \\b\\302\\233\n"
            "1  14  \\c\\342\\200\\256\n"
            "3 records, 3 bytes\n");
}

TEST_F(WindowsProgramsTest, ExtractWritesTheTreeLinuxWrites) {
  const ProcessResult linux_run =
      run_linux_krob(sandbox.root, {"extract", "-C", "linux", "sample.krob"});
  const ProcessResult windows_run =
      run_windows(sandbox.root, "krob.exe", {"extract", "-C", "windows", "sample.krob"});
  EXPECT_EQ(windows_run.exit_status, 0) << windows_run.err;
  EXPECT_EQ(without_crs(windows_run.out), linux_run.out);
  EXPECT_EQ(snapshot(sandbox.root / "windows"), snapshot(kExamples / "sample"));
}

TEST_F(WindowsProgramsTest, CreateWritesTheBytesLinuxWrites) {
  fs::copy(kExamples / "sample", sandbox.root / "sample", fs::copy_options::recursive);
  fs::create_directory(sandbox.root / "linux");
  fs::create_directory(sandbox.root / "windows");
  const ProcessResult linux_run =
      run_linux_krob(sandbox.root / "linux", {"create", "made.krob", "../sample"});
  const ProcessResult windows_run =
      run_windows(sandbox.root / "windows", "krob.exe", {"create", "made.krob", "..\\sample"});
  ASSERT_EQ(windows_run.exit_status, 0) << windows_run.err;
  EXPECT_EQ(without_crs(windows_run.out), linux_run.out);
  EXPECT_EQ(read_file(sandbox.root / "windows" / "made.krob"),
            read_file(sandbox.root / "linux" / "made.krob"));
  EXPECT_EQ(read_file(sandbox.root / "windows" / "made.krob"),
            read_file(kExamples / "sample.krob"));
}

// Drive paths as a Windows user gives them, with both separators in stored
// names and patterns.
TEST_F(WindowsProgramsTest, TakesWindowsPaths) {
  const std::string top = "rozuvi-test-" + std::to_string(getpid());
  const fs::path drive_c = fs::path(ROZUVI_WINE_PREFIX) / "drive_c";
  const ProcessResult krob_run = run_windows(
      sandbox.root, "krob.exe", {"extract", "-C", "C:\\" + top + "\\krob", "sample.krob"});
  const ProcessResult rozuvi_run =
      run_windows(sandbox.root, "rozuvi.exe", {"sample.krob", "C:\\" + top + "\\rozuvi"});
  const auto krob_tree = snapshot(drive_c / top / "krob");
  const auto rozuvi_tree = snapshot(drive_c / top / "rozuvi");
  fs::remove_all(drive_c / top);
  EXPECT_EQ(krob_run.exit_status, 0) << krob_run.err;
  EXPECT_EQ(krob_tree, snapshot(kExamples / "sample"));
  EXPECT_EQ(rozuvi_run.exit_status, 0) << rozuvi_run.err;
  EXPECT_EQ(rozuvi_tree, snapshot(kExamples / "sample"));

  write_file(
      sandbox.root / "mixed.krob",
      krob::build_archive(
          {{"maps\\a.lvl", "a"}, {"maps/b.lvl", "b"}, {"/c.txt", "c"}, {"maps/deep\\d.lvl", "d"}}));
  const std::vector<std::string> extract_some = {"extract",    "-C",          "out",  "mixed.krob",
                                                 "maps/a.lvl", "maps\\b.lvl", "c.txt"};
  const ProcessResult some_run = run_windows(sandbox.root, "krob.exe", extract_some);
  EXPECT_EQ(some_run.exit_status, 0) << some_run.err;
  const testing_support::Tree some = {
      {"c.txt", "c"}, {"maps", "<dir>"}, {"maps/a.lvl", "a"}, {"maps/b.lvl", "b"}};
  EXPECT_EQ(snapshot(sandbox.root / "out"), some);

  const ProcessResult linux_run =
      run_linux_krob(sandbox.root, {"extract", "-C", "linux", "mixed.krob"});
  const ProcessResult all_run =
      run_windows(sandbox.root, "krob.exe", {"extract", "-C", "windows", "mixed.krob"});
  EXPECT_EQ(all_run.exit_status, linux_run.exit_status) << all_run.err;
  EXPECT_EQ(snapshot(sandbox.root / "windows"), snapshot(sandbox.root / "linux"));
}

// The planning of a run on several workers, as it comes out on Windows: names
// that differ only in case meet; what it cannot follow gives one worker.
TEST_F(WindowsProgramsTest, PlanningFoldsNamesAsWindowsDoes) {
  fs::create_directories(sandbox.root / "out" / "Dir");
  write_file(sandbox.root / "out" / "file", "x");
  write_file(sandbox.root / "out" / "linked", "x");
  fs::create_hard_link(sandbox.root / "out" / "linked", sandbox.root / "out" / "second");
  fs::create_symlink("file", sandbox.root / "out" / "link");
  struct PlanCase {
    std::vector<std::string> names;
    std::string groups;  // as plan_probe prints them
  };
  const std::vector<PlanCase> cases = {
      // One directory's entries run on one worker.
      {{"a\\x", "A\\X", "maps\\a", "maps\\b", "b\\c", "c"}, "0 1\n2 3\n4\n5\n"},
      {{"level", "LEVEL\\x", "Level\\y"}, "0 1 2\n"},
      // A level spelled two ways: the first to make it names it.
      {{"Dir\\x", "e\\x", "dir\\y", "DIR\\z"}, "0 2 3\n1\n"},
      {{"dir\\x", "dir\\y", "file", "x"}, "0 1\n2 3\n"},
      {{"dir\\x", "DIR\\y", "file", "FILE.", "x"}, "one worker\n"},
      // Levels are made at '\' only, so such a name depends on other entries.
      {{"b/c", "x"}, "one worker\n"},
      {{"caf\xc3\xa9", "x"}, "one worker\n"},
      {{"PROGRA~1\\x", "x"}, "one worker\n"},
      {{"a \\x", "x"}, "one worker\n"},
      {{"second", "x"}, "one worker\n"},
      // Wine shows a symbolic link as what it leads to (Windows would show a
      // reparse point): here the same file under two names.
      {{"link", "file"}, "one worker\n"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    std::vector<std::string> args = {"out\\"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    const ProcessResult run = run_windows(sandbox.root, "plan_probe.exe", args);
    EXPECT_EQ(without_crs(run.out), c.groups) << run.err;
  }
}

// Names from a few components in either case (joined by '\': a '/' means
// one worker), so that entries meet often: the same file, a file where
// another needs a directory, and levels shared and spelled two ways.
std::vector<krob::Entry> colliding_entries(unsigned seed, int count) {
  std::mt19937 random(seed);
  const char* levels[] = {"a", "A", "b", "B", "dir", "Dir"};
  const char* files[] = {"x.txt", "X.TXT", "y", "Y", "z", "b"};
  std::vector<krob::Entry> entries;
  for (int i = 0; i < count; ++i) {
    std::string name;
    const unsigned depth = random() % 3;
    for (unsigned level = 0; level < depth; ++level) {
      name += levels[random() % 6];
      name += '\\';
    }
    name += files[random() % 6];
    entries.push_back({name, "entry " + std::to_string(i) + std::string(random() % 4000, 'x')});
  }
  return entries;
}

TEST_F(WindowsProgramsTest, SeveralWorkersGiveTheTreeAndOutputOfOne) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<krob::Entry> entries = colliding_entries(seed, 300);
    write_file(sandbox.root / "set.krob", krob::build_archive(entries));
    std::vector<std::string> probe = {"out\\"};
    for (const krob::Entry& entry : entries) {
      probe.push_back(entry.name);
    }
    // The run really is planned for several workers.
    const ProcessResult plan = run_windows(sandbox.root, "plan_probe.exe", probe);
    ASSERT_NE(without_crs(plan.out), "one worker\n");
    ASSERT_GT(std::count(plan.out.begin(), plan.out.end(), '\n'), 1);

    struct Run {
      const char* program;
      std::vector<std::string> one;
      std::vector<std::string> several;
    };
    const std::vector<Run> runs = {
        {"krob.exe",
         {"extract", "-j", "1", "-C", "out", "..\\set.krob"},
         {"extract", "-j", "4", "-C", "out", "..\\set.krob"}},
        {"extract_with_workers.exe", {"1", "..\\set.krob", "out"}, {"4", "..\\set.krob", "out"}},
    };
    for (const Run& run : runs) {
      SCOPED_TRACE(run.program);
      fs::create_directory(sandbox.root / "one");
      fs::create_directory(sandbox.root / "several");
      const ProcessResult one = run_windows(sandbox.root / "one", run.program, run.one);
      const ProcessResult several = run_windows(sandbox.root / "several", run.program, run.several);
      EXPECT_EQ(several.exit_status, one.exit_status);
      EXPECT_EQ(several.out, one.out);
      EXPECT_EQ(program_err(several), program_err(one));
      EXPECT_EQ(snapshot(sandbox.root / "several"), snapshot(sandbox.root / "one"));
      EXPECT_GT(snapshot(sandbox.root / "one").size(), 10u);
      fs::remove_all(sandbox.root / "one");
      fs::remove_all(sandbox.root / "several");
    }
  }
}

// krob.exe add, remove and compact write the bytes krob writes on Linux,
// step after step, and the native krob extracts the tree each should give.
TEST_F(WindowsProgramsTest, UpdatesWriteTheBytesLinuxWrites) {
  const fs::path& dir = sandbox.root;
  write_file(dir / "t/a.txt", "alpha");
  write_file(dir / "t/maps/one.map", "map one");
  write_file(dir / "t/maps/two.map", "map two");
  write_file(dir / "t/big.bin", std::string(70000, 'b'));
  write_file(dir / "n/a.txt", "new alpha");
  write_file(dir / "n/extra/e.txt", "extra");
  // The same archive name on both sides, so that the messages match.
  ASSERT_EQ(run_linux_krob(dir, {"create", "a.krob", "t"}).exit_status, 0);
  fs::create_directory(dir / "linux");
  fs::create_directory(dir / "windows");
  fs::copy_file(dir / "a.krob", dir / "linux/a.krob");
  fs::copy_file(dir / "a.krob", dir / "windows/a.krob");
  struct Step {
    std::vector<std::string> args;  // after the command, before and after the archive
    std::vector<std::string> operands;
    std::vector<std::string> gone;  // from the tree, against the one before
    testing_support::Tree added;
  };
  const std::vector<Step> steps = {
      {{"add", "-C", "../n"},
       {"a.txt", "extra"},
       {},
       {{"a.txt", "new alpha"}, {"extra", testing_support::kDirectory}, {"extra/e.txt", "extra"}}},
      {{"remove"}, {"maps/*.map"}, {"maps", "maps/one.map", "maps/two.map"}, {}},
      {{"compact"}, {}, {}, {}},
  };
  testing_support::Tree expected = snapshot(dir / "t");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args[0]);
    std::vector<std::string> command = step.args;
    command.push_back("a.krob");
    command.insert(command.end(), step.operands.begin(), step.operands.end());
    const ProcessResult linux_run = run_linux_krob(dir / "linux", command);
    const ProcessResult windows_run = run_windows(dir / "windows", "krob.exe", command);
    ASSERT_EQ(linux_run.exit_status, 0) << linux_run.err;
    EXPECT_EQ(windows_run.exit_status, 0) << program_err(windows_run);
    EXPECT_EQ(without_crs(windows_run.out), linux_run.out);
    EXPECT_EQ(program_err(windows_run), linux_run.err);
    EXPECT_EQ(read_file(dir / "windows/a.krob"), read_file(dir / "linux/a.krob"));
    for (const std::string& name : step.gone) {
      expected.erase(name);
    }
    for (const auto& [name, content] : step.added) {
      expected[name] = content;
    }
    fs::remove_all(dir / "x");
    const ProcessResult extracted =
        run_linux_krob(dir, {"extract", "-q", "-C", "x", "windows/a.krob"});
    EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
    EXPECT_EQ(snapshot(dir / "x"), expected);
  }
  // Compacted: nothing left unnamed.
  const ProcessResult tested = run_windows(dir / "windows", "krob.exe", {"test", "a.krob"});
  EXPECT_EQ(tested.exit_status, 0) << program_err(tested);
  EXPECT_EQ(without_crs(tested.out), run_linux_krob(dir / "linux", {"test", "a.krob"}).out);
}

// While another process holds the update lock, krob.exe fails at once with
// --no-wait and changes nothing, and readers go on reading; once the lock is
// let go the update goes through.
TEST_F(WindowsProgramsTest, SecondUpdaterFailsAtOnceWithNoWaitWhileTheLockIsHeld) {
  const fs::path& dir = sandbox.root;
  const std::string before = read_file(dir / "sample.krob");
  const ProcessResult refused =
      run_windows(dir, "hold_lock.exe",
                  {"sample.krob", "krob.exe", "remove", "--no-wait", "sample.krob", "readme.txt"});
  EXPECT_EQ(refused.exit_status, 2) << program_err(refused);
  EXPECT_NE(program_err(refused).find("another krob is changing it"), std::string::npos)
      << program_err(refused);
  EXPECT_EQ(read_file(dir / "sample.krob"), before);
  const ProcessResult listed =
      run_windows(dir, "hold_lock.exe", {"sample.krob", "krob.exe", "list", "sample.krob"});
  EXPECT_EQ(listed.exit_status, 0) << program_err(listed);
  EXPECT_EQ(without_crs(listed.out), run_linux_krob(dir, {"list", "sample.krob"}).out);

  const ProcessResult removed =
      run_windows(dir, "krob.exe", {"remove", "--no-wait", "sample.krob", "readme.txt"});
  EXPECT_EQ(removed.exit_status, 0) << program_err(removed);
  const ProcessResult extracted = run_linux_krob(dir, {"extract", "-q", "-C", "x", "sample.krob"});
  EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
  testing_support::Tree expected = snapshot(kExamples / "sample");
  expected.erase("readme.txt");
  EXPECT_EQ(snapshot(dir / "x"), expected);
}

}  // namespace
