// The program as a user runs it: each case lays an archive in a fresh working
// directory, runs the built binary there, and checks the exact bytes printed,
// the exit status and the whole tree left behind in the sandbox, the archive
// itself included, so that anything written outside the output root or any
// change to the archive shows up as a difference.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "krob_writer.h"
#include "support/process.h"
#include "support/rozuvi_binary.h"
#include "support/sandbox.h"

namespace {

using krob::build_archive;
using krob::DirectoryAt;
using krob::header_bytes;
using krob::record_bytes;
using testing_support::as_printed;
using testing_support::kDirectory;
using testing_support::ProcessLimits;
using testing_support::ProcessResult;
using testing_support::run_rozuvi;
using testing_support::Sandbox;
using testing_support::Tree;

const std::string kUsage =
    "Rozuvi needs arguments. \n"
    "Arg 1: Name of file to decompress. \n"
    "Opt Arg 2: Directory to decompress to. \n";
const std::string kNoDirectory = "Can't find Internal krob directory.\n Aborting Rozuvi. \n";

// Files by path, with every parent directory they imply added.
Tree files(const Tree& items) {
  Tree tree;
  for (const auto& [path, contents] : items) {
    tree[path] = contents;
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      tree[path.substr(0, slash)] = kDirectory;
    }
  }
  return tree;
}

const std::string kLevels = build_archive({
    {"\\maps\\a.lvl", "alpha"},
    {"\\maps\\deep\\b.lvl", "bravo"},
    {"\\readme.txt", "hello"},
});

Tree levels_under(const std::string& root) {
  return files({{root + "/maps/a.lvl", "alpha"},
                {root + "/maps/deep/b.lvl", "bravo"},
                {root + "/readme.txt", "hello"}});
}

struct RunCase {
  std::string title;
  std::string archive;  // bytes of the archive file laid in the working directory
  std::vector<std::string> args;
  std::string out;  // exactly what standard output must receive
  int status;
  Tree tree;  // what the working directory must hold besides the archive
  std::string archive_name = "levels.krob";
};

// Header, records and data in one string: `directory` records at offset 12,
// data laid behind them.
std::string raw_archive(std::uint32_t count, std::uint32_t position,
                        const std::vector<std::string>& parts, std::uint32_t first_word = 0) {
  std::string bytes = header_bytes(first_word, count, position);
  for (const std::string& part : parts) {
    bytes += part;
  }
  return bytes;
}

void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.title;
}

std::vector<RunCase> run_cases() {
  const std::string cut_tail =
      build_archive({{"\\a", "alpha"}, {"\\b", "bravo"}, {"\\c", "hello"}}, DirectoryAt::start);
  return {
      {"NoArgumentPrintsUsage", kLevels, {}, kUsage, 1, {}},
      {"MissingArchive",
       kLevels,
       {"nope.krob"},
       "Unable to open file nope.krob \n Aborting rozuvi. \n",
       1,
       {}},
      {"ArchiveNamePrintsControlBytesEscaped",
       kLevels,
       {"no\x1b[2J\tpe.krob"},
       "Unable to open file no\\033[2J\\011pe.krob \n Aborting rozuvi. \n",
       1,
       {}},
      {"ArchiveIsADirectory",
       kLevels,
       {"."},
       "Unable to open file . \n Aborting rozuvi. \n",
       1,
       {}},
      {"RootFromArchiveName",
       kLevels,
       {"levels.krob"},
       "Rozuvibed 3 files.\n",
       0,
       levels_under("levels")},
      {"SecondOfTwoArgumentsIsTheRoot",
       kLevels,
       {"levels.krob", "out"},
       "Rozuvibed 3 files.\n",
       0,
       levels_under("out")},
      {"ThreeArgumentsIgnoreTheSecond",
       kLevels,
       {"levels.krob", "out", "more"},
       "Rozuvibed 3 files.\n",
       0,
       levels_under("levels")},
      {"DirectoryBeforeData",
       build_archive({{"\\maps\\a.lvl", "alpha"},
                      {"\\maps\\deep\\b.lvl", "bravo"},
                      {"\\readme.txt", "hello"}},
                     DirectoryAt::start),
       {"levels.krob"},
       "Rozuvibed 3 files.\n",
       0,
       levels_under("levels")},
      {"BackslashesInRootSeparateLevels",
       kLevels,
       {"levels.krob", "out\\sub"},
       "Rozuvibed 3 files.\n",
       0,
       levels_under("out/sub")},
      {"RootAndNameJoinedWithNothingBetween",
       build_archive({{"a.lvl", "alpha"}}),
       {"levels.krob"},
       "Rozuvibed 1 files.\n",
       0,
       files({{"levelsa.lvl", "alpha"}})},
      {"RootWithTrailingSeparator",
       build_archive({{"a.lvl", "alpha"}}),
       {"levels.krob", "out/"},
       "Rozuvibed 1 files.\n",
       0,
       files({{"out/a.lvl", "alpha"}})},
      {"ForwardSlashInNameSeparatesLevels",
       build_archive({{"\\x/y.txt", "why"}}),
       {"levels.krob"},
       "Rozuvibed 1 files.\n",
       0,
       files({{"levels/x/y.txt", "why"}})},
      {"NameEndingInDotKeepsTheRestOfIt",
       build_archive({{"\\a", "1"}}),
       {"levels."},
       "Rozuvibed 1 files.\n",
       0,
       files({{"levels/a", "1"}}),
       "levels."},
      {"DotOnlyInDirectoryPartKeepsWholeName",
       build_archive({{"_x", "1"}}),
       {"./levels"},
       "Rozuvibed 1 files.\n",
       0,
       files({{"levels_x", "1"}}),
       "levels"},
      {"EmptyArchive", raw_archive(0, 12, {}), {"levels.krob"}, "Rozuvibed 0 files.\n", 0, {}},
      {"EmptyArchiveWithDirectoryPastTheEnd",
       raw_archive(0, 5000, {}),
       {"levels.krob"},
       "Rozuvibed 0 files.\n",
       0,
       {}},
      {"NoFullHeader", std::string("KROB\1\0\0", 7), {"levels.krob"}, kNoDirectory, 1, {}},
      {"EmptyFile", "", {"levels.krob"}, kNoDirectory, 1, {}},
      {"NegativeEntryCount",
       raw_archive(0x80000000u, 12, {}),
       {"levels.krob"},
       kNoDirectory,
       1,
       {}},
      {"NegativeDirectoryPosition",
       raw_archive(0, 0x80000000u, {}),
       {"levels.krob"},
       kNoDirectory,
       1,
       {}},
      {"HugeCountInTinyFile",
       raw_archive(0x7fffffffu, 12, {record_bytes("\\a", 0, 1)}),
       {"levels.krob"},
       kNoDirectory,
       1,
       {}},
      {"DirectoryEndingPastTheEnd",
       raw_archive(2, 12, {record_bytes("\\a", 0, 1)}),
       {"levels.krob"},
       kNoDirectory,
       1,
       {}},
      {"ZeroLengthEntryIsAnEmptyFile",
       build_archive({{"\\empty", ""}}),
       {"levels.krob"},
       "Rozuvibed 1 files.\n",
       0,
       files({{"levels/empty", ""}})},
      {"DataCutShortIsReportedNotPadded",
       cut_tail.substr(0, cut_tail.size() - 2),
       {"levels.krob"},
       "Failed to doride levels/c\nRozuvibed 2 files.\nFailed to rozuvi 1 files.\n",
       0,
       files({{"levels/a", "alpha"}, {"levels/b", "bravo"}})},
      {"NegativeDataPosition",
       raw_archive(2, 12, {record_bytes("\\bad", 0x80000000u, 1), record_bytes("\\ok", 0, 4)}),
       {"levels.krob"},
       "Failed to doride levels/bad\nRozuvibed 1 files.\nFailed to rozuvi 1 files.\n",
       0,
       files({{"levels/ok", std::string("\0\0\0\0", 4)}})},
      {"ParentLevelsAreRefused",
       build_archive({{"\\..\\evil", "x"}, {"\\ok", "y"}, {"\\maps/../../evil2", "z"}}),
       {"levels.krob"},
       "Failed to doride levels/../evil\nFailed to doride levels/maps/../../evil2\n"
       "Rozuvibed 1 files.\nFailed to rozuvi 2 files.\n",
       0,
       files({{"levels/ok", "y"}})},
      // A name that would print a summary line of its own, and one that would
      // set a terminal's title (ESC ] ... BEL); a name that is extracted is
      // written as it is stored. Only bytes below 0x20 and 0x7F are escaped.
      {"NamesPrintControlBytesEscaped",
       raw_archive(
           4, 12,
           {record_bytes("\\a\\..\\b\nRozuvibed 999 files.", 0, 1),
            record_bytes("\\\x1b]0;owned\x07", 0x80000000u, 1),
            record_bytes("\\del\x7f caf\xc3\xa9\\..", 0, 1), record_bytes("\\esc\x1b[1m", 0, 4)}),
       {"levels.krob"},
       "Failed to doride levels/a/../b\\012Rozuvibed 999 files.\n"
       "Failed to doride levels/\\033]0;owned\\007\n"
       "Failed to doride levels/del\\177 caf\xc3\xa9/..\n"
       "Rozuvibed 1 files.\nFailed to rozuvi 3 files.\n",
       0,
       files({{"levels/esc\x1b[1m", std::string(4, '\0')}})},
      {"OutputPathNamingTheArchiveIsRefused",
       build_archive({{"", "x"}}),
       {"pack"},
       "Failed to doride pack\nRozuvibed 0 files.\nFailed to rozuvi 1 files.\n",
       0,
       {},
       "pack"},
      {"LaterRecordReplacesEarlier",
       build_archive({{"\\a", "one"}, {"\\a", "two"}}),
       {"levels.krob"},
       "Rozuvibed 2 files.\n",
       0,
       files({{"levels/a", "two"}})},
      {"EmptyNameOnExistingDirectoryFails",
       build_archive({{"\\x", "1"}, {"", "2"}}),
       {"levels.krob", "out"},
       "Failed to doride out\nRozuvibed 1 files.\nFailed to rozuvi 1 files.\n",
       0,
       files({{"out/x", "1"}})},
      {"EmptyNameWritesTheRootItself",
       build_archive({{"", "data"}}),
       {"levels.krob", "out"},
       "Rozuvibed 1 files.\n",
       0,
       files({{"out", "data"}})},
      // Root "." joined to ".\esc" would make "..\esc": one level above the root.
      {"NameCompletingTheRootToParentIsRefused",
       build_archive({{".\\esc", "x"}, {"\\ok", "y"}}),
       {"levels.krob", "."},
       "Failed to doride ../esc\nRozuvibed 1 files.\nFailed to rozuvi 1 files.\n",
       0,
       files({{"ok", "y"}})},
      {"OverlongPathIsAnOrdinaryFailure",
       build_archive({{"a", "x"}}),
       {"levels.krob", std::string(5000, 'r') + "/"},
       "Failed to doride " + std::string(5000, 'r') +
           "/a\nRozuvibed 0 files.\nFailed to rozuvi 1 files.\n",
       0,
       {}},
      {"NameWithoutNulIsAll64Bytes",
       build_archive({{"\\" + std::string(63, 'n'), "full"}}),
       {"levels.krob"},
       "Rozuvibed 1 files.\n",
       0,
       files({{"levels/" + std::string(63, 'n'), "full"}})},
      // Records in directory order whatever their data order, two records on
      // the same bytes, and a first header word that means nothing.
      {"DirectoryOrderSharedDataAnyFirstWord",
       raw_archive(
           3, 12,
           {record_bytes("\\same", 12 + 3 * 72 + 3, 3), record_bytes("\\same", 12 + 3 * 72, 3),
            record_bytes("\\copy", 12 + 3 * 72, 3), "AAABBB"},
           0xffffffffu),
       {"levels.krob"},
       "Rozuvibed 3 files.\n",
       0,
       files({{"levels/same", "AAA"}, {"levels/copy", "AAA"}})},
      // ':' is an ordinary character on Linux; on Windows it names a drive
      // (C:x under an empty root) or an alternate data stream (a:stream).
      // Windows drops trailing dots and blanks from a component, so there
      // ".. " and "..." could climb; on Linux they are plain names.
      {"DotsAndBlanksComponents",
       build_archive({{"\\.. \\x", "1"}, {"\\...\\y", "2"}, {"\\ok", "3"}}),
       {"levels.krob"},
       "Rozuvibed 3 files.\n",
       0,
       files({{"levels/.. /x", "1"}, {"levels/.../y", "2"}, {"levels/ok", "3"}})},
      {"ColonInName",
       build_archive({{"C:drive", "1"}, {"a:stream", "2"}, {"ok", "3"}}),
       {"levels.krob", ""},
       "Rozuvibed 3 files.\n",
       0,
       files({{"C:drive", "1"}, {"a:stream", "2"}, {"ok", "3"}})},
      // Windows opens a device for a reserved name in any level, with any
      // extension and any trailing dots and blanks; on Linux they are plain.
      {"DeviceNames",
       build_archive({{"\\NUL", "1"},
                      {"\\con", "2"},
                      {"\\aux.txt", "3"},
                      {"\\sub\\COM1", "4"},
                      {"\\LPT9 .", "5"},
                      {"\\nul\\x", "6"},
                      {"\\CONOUT$", "7"},
                      {"\\COM10", "8"},
                      {"\\ok", "9"}}),
       {"levels.krob"},
       "Rozuvibed 9 files.\n",
       0,
       files({{"levels/NUL", "1"},
              {"levels/con", "2"},
              {"levels/aux.txt", "3"},
              {"levels/sub/COM1", "4"},
              {"levels/LPT9 .", "5"},
              {"levels/nul/x", "6"},
              {"levels/CONOUT$", "7"},
              {"levels/COM10", "8"},
              {"levels/ok", "9"}})},
      // The root "N" and the name "UL" make the device NUL.
      {"DeviceNameCompletedByTheRoot",
       build_archive({{"UL", "1"}, {"ULL", "2"}}),
       {"levels.krob", "N"},
       "Rozuvibed 2 files.\n",
       0,
       files({{"NUL", "1"}, {"NULL", "2"}})},
  };
}

// What a Windows build does where it differs from the Linux one, by case
// title, exactly as it prints it. Every other case holds for both, its paths
// printed with backslashes and its lines ended with \r\n (as_printed).
// Windows hands paths to the file system as they were given and creates
// missing levels at backslashes only, so a '/' separates no levels for that
// walk and is printed as it is; it refuses ':' and device names in stored
// names, and its file systems take no control bytes in names; and its path
// handling drops a trailing '.', so a file named "levels." cannot be opened.
struct WindowsRun {
  std::string out;
  int status;
  Tree tree;
};

const std::map<std::string, WindowsRun>& windows_differences() {
  static const std::map<std::string, WindowsRun> differences{
      {"RootWithTrailingSeparator",
       {"Failed to doride out/a.lvl\r\nRozuvibed 0 files.\r\nFailed to rozuvi 1 files.\r\n",
        0,
        {}}},
      {"ForwardSlashInNameSeparatesLevels",
       {"Failed to doride levels\\x/y.txt\r\nRozuvibed 0 files.\r\nFailed to rozuvi 1 files.\r\n",
        0,
        {{"levels", kDirectory}}}},
      {"NameEndingInDotKeepsTheRestOfIt",
       {"Unable to open file levels. \r\n Aborting rozuvi. \r\n", 1, {}}},
      {"ParentLevelsAreRefused",
       {"Failed to doride levels\\..\\evil\r\nFailed to doride levels\\maps/../../evil2\r\n"
        "Rozuvibed 1 files.\r\nFailed to rozuvi 2 files.\r\n",
        0, files({{"levels/ok", "y"}})}},
      {"OverlongPathIsAnOrdinaryFailure",
       {"Failed to doride " + std::string(5000, 'r') +
            "/a\r\nRozuvibed 0 files.\r\nFailed to rozuvi 1 files.\r\n",
        0,
        {}}},
      {"DotsAndBlanksComponents",
       {"Failed to doride levels\\.. \\x\r\nFailed to doride levels\\...\\y\r\n"
        "Rozuvibed 1 files.\r\nFailed to rozuvi 2 files.\r\n",
        0, files({{"levels/ok", "3"}})}},
      {"ColonInName",
       {"Failed to doride C:drive\r\nFailed to doride a:stream\r\nRozuvibed 1 files.\r\n"
        "Failed to rozuvi 2 files.\r\n",
        0, files({{"ok", "3"}})}},
      {"NamesPrintControlBytesEscaped",
       {"Failed to doride levels\\a\\..\\b\\012Rozuvibed 999 files.\r\n"
        "Failed to doride levels\\\\033]0;owned\\007\r\n"
        "Failed to doride levels\\del\\177 caf\xc3\xa9\\..\r\n"
        "Failed to doride levels\\esc\\033[1m\r\n"
        "Rozuvibed 0 files.\r\nFailed to rozuvi 4 files.\r\n",
        0, files({{"levels", kDirectory}})}},
      {"DeviceNames",
       {"Failed to doride levels\\NUL\r\nFailed to doride levels\\con\r\n"
        "Failed to doride levels\\aux.txt\r\nFailed to doride levels\\sub\\COM1\r\n"
        "Failed to doride levels\\LPT9 .\r\nFailed to doride levels\\nul\\x\r\n"
        "Failed to doride levels\\CONOUT$\r\nRozuvibed 2 files.\r\nFailed to rozuvi 7 files.\r\n",
        0, files({{"levels/COM10", "8"}, {"levels/ok", "9"}})}},
      {"DeviceNameCompletedByTheRoot",
       {"Failed to doride NUL\r\nRozuvibed 1 files.\r\nFailed to rozuvi 1 files.\r\n", 0,
        files({{"NULL", "2"}})}},
  };
  return differences;
}

class RunCaseTest : public testing::TestWithParam<RunCase> {};

Tree with_prefix(const std::string& prefix, const Tree& tree) {
  Tree out;
  for (const auto& [path, contents] : tree) {
    out[prefix + path] = contents;
  }
  return out;
}

TEST_P(RunCaseTest, PrintsStatusAndTree) {
  const RunCase& c = GetParam();
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  testing_support::write_file(work / c.archive_name, c.archive);
  testing_support::write_file(sandbox.root / "outside" / "sentinel", "sentinel");

  const ProcessResult result = run_rozuvi(work, c.args);

  WindowsRun want{as_printed(c.out), c.status, c.tree};
  if (testing_support::under_wine() && windows_differences().contains(c.title)) {
    want = windows_differences().at(c.title);
  }
  // The sandbox holds work/ (the working directory) and outside/sentinel beside it.
  EXPECT_EQ(result.out, want.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, want.status);
  Tree expected = with_prefix("work/", want.tree);
  expected["work"] = kDirectory;
  expected["work/" + c.archive_name] = c.archive;
  expected["outside"] = kDirectory;
  expected["outside/sentinel"] = "sentinel";
  EXPECT_EQ(testing_support::snapshot(sandbox.root), expected);
}

INSTANTIATE_TEST_SUITE_P(Run, RunCaseTest, testing::ValuesIn(run_cases()),
                         [](const auto& info) { return info.param.title; });

// An archive whose first two names are the absolute path of the sandbox's
// outside/escaped, with backslashes and with slashes, and whose third is
// "rel": what lands outside the working directory if a root lets them through.
struct AbsoluteNames {
  std::string absolute;
  std::string backslashed;
  std::string archive;
};

AbsoluteNames absolute_names(const Sandbox& sandbox) {
  AbsoluteNames names;
  names.absolute = (sandbox.root / "outside" / "escaped").string();
  names.backslashed = names.absolute;
  std::replace(names.backslashed.begin(), names.backslashed.end(), '/', '\\');
  names.archive = build_archive({{names.backslashed, "x"}, {names.absolute, "x"}, {"rel", "y"}});
  return names;
}

// Under an empty root a name with a leading separator would be an absolute
// path; here it would land in the sandbox's outside/ directory.
TEST(RunTest, EmptyRootRefusesAbsoluteNames) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"levels.krob", ""}, std::vector<std::string>{".krob"}}) {
    Sandbox sandbox;
    const auto work = sandbox.root / "work";
    const auto [absolute, backslashed, archive] = absolute_names(sandbox);
    testing_support::write_file(work / args[0], archive);

    const ProcessResult result = run_rozuvi(work, args);

    // Windows prints each name as stored; Linux turns the backslashes into '/'.
    const std::string& first = testing_support::under_wine() ? backslashed : absolute;
    EXPECT_EQ(result.out, testing_support::with_line_ends(
                              "Failed to doride " + first + "\nFailed to doride " + absolute +
                              "\nRozuvibed 1 files.\nFailed to rozuvi 2 files.\n"));
    EXPECT_EQ(testing_support::snapshot(sandbox.root),
              (Tree{{"work", kDirectory}, {"work/" + args[0], archive}, {"work/rel", "y"}}));
  }
}

// A named pipe that nobody writes to must not hang the run.
TEST(RunTest, FifoAsArchiveIsRefusedWithoutWaiting) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  std::filesystem::create_directories(work);
  ASSERT_EQ(mkfifo((work / "levels.krob").c_str(), 0600), 0);

  const ProcessResult result = run_rozuvi(work, {"levels.krob"});

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, as_printed("Unable to open file levels.krob \n Aborting rozuvi. \n"));
}

// An absolute root whose last levels are missing. On Windows it is a drive
// path (Wine's Z: is the Linux root): the walk asks for "Z:" itself first,
// which fails in silence, and then creates the missing levels.
TEST(RunTest, AbsoluteRootWithMissingLevels) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  testing_support::write_file(work / "levels.krob", kLevels);
  std::string root = (sandbox.root / "new" / "root").string();
  if (testing_support::under_wine()) {
    std::replace(root.begin(), root.end(), '/', '\\');
    root = "Z:" + root;
  }

  const ProcessResult result = run_rozuvi(work, {"levels.krob", root});

  EXPECT_EQ(result.out, as_printed("Rozuvibed 3 files.\n"));
  EXPECT_EQ(testing_support::snapshot(sandbox.root / "new"), levels_under("root"));
}

// A root that is a bare drive: on Windows X:\name is the top of drive X, so a
// leading separator must be refused as under an empty root (Wine's Z: is the
// Linux root). On Linux "Z:" is an ordinary relative name.
TEST(RunTest, BareDriveRootRefusesAbsoluteNamesOnWindows) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  const auto [absolute, backslashed, archive] = absolute_names(sandbox);
  testing_support::write_file(work / "levels.krob", archive);

  const ProcessResult result = run_rozuvi(work, {"levels.krob", "Z:"});

  Tree expected{{"work", kDirectory}, {"work/levels.krob", archive}};
  if (testing_support::under_wine()) {
    EXPECT_EQ(result.out, "Failed to doride Z:" + backslashed + "\r\nFailed to doride Z:" +
                              absolute + "\r\nRozuvibed 1 files.\r\nFailed to rozuvi 2 files.\r\n");
    expected["work/rel"] = "y";
  } else {
    EXPECT_EQ(result.out, "Rozuvibed 3 files.\n");
    for (const auto& [path, contents] : files({{"Z:" + absolute, "x"}, {"Z:rel", "y"}})) {
      expected["work/" + path] = contents;
    }
  }
  EXPECT_EQ(testing_support::snapshot(sandbox.root), expected);
}

TEST(RunTest, SecondRunReplacesEveryFile) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  testing_support::write_file(work / "levels.krob", kLevels);
  testing_support::write_file(work / "levels/maps/a.lvl", "stale contents, longer than alpha");
  testing_support::write_file(work / "levels/readme.txt", "");

  ASSERT_EQ(run_rozuvi(work, {"levels.krob"}).out, as_printed("Rozuvibed 3 files.\n"));
  const ProcessResult again = run_rozuvi(work, {"levels.krob"});

  EXPECT_EQ(again.out, as_printed("Rozuvibed 3 files.\n"));
  Tree expected = levels_under("levels");
  expected["levels.krob"] = kLevels;
  EXPECT_EQ(testing_support::snapshot(work), expected);
}

TEST(RunTest, EntryWithMissingDataLeavesExistingFileAlone) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  const std::string archive = raw_archive(1, 12, {record_bytes("\\kept", 84, 100)});
  testing_support::write_file(work / "levels.krob", archive);
  testing_support::write_file(work / "levels/kept", "previous");

  const ProcessResult result = run_rozuvi(work, {"levels.krob"});

  EXPECT_EQ(result.out, as_printed("Failed to doride levels/kept\nRozuvibed 0 files.\n"
                                   "Failed to rozuvi 1 files.\n"));
  EXPECT_EQ(testing_support::read_file(work / "levels/kept"), "previous");
}

// The archive reached under another name inside the output root: by a hard
// link and by a symbolic link. Neither may be truncated.
TEST(RunTest, ArchiveUnderAnotherNameIsRefused) {
  for (const bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    Sandbox sandbox;
    const auto work = sandbox.root / "work";
    const std::string archive = build_archive({{"\\alias", "x"}, {"\\other", "y"}});
    testing_support::write_file(work / "levels.krob", archive);
    std::filesystem::create_directories(work / "out");
    if (hard) {
      std::filesystem::create_hard_link(work / "levels.krob", work / "out/alias");
    } else {
      std::filesystem::create_symlink("../levels.krob", work / "out/alias");
    }

    const ProcessResult result = run_rozuvi(work, {"levels.krob", "out"});

    EXPECT_EQ(result.out, as_printed("Failed to doride out/alias\nRozuvibed 1 files.\n"
                                     "Failed to rozuvi 1 files.\n"));
    EXPECT_EQ(testing_support::read_file(work / "levels.krob"), archive);
    EXPECT_EQ(testing_support::read_file(work / "out/other"), "y");
  }
}

// Started with standard descriptors closed, the archive and the output files
// could take their numbers, and a message meant for standard output could
// land in a file. Here every record names the archive itself, so each is
// refused with the archive open for writing: the archive must stay as it was.
// Not under Wine: there the closed descriptors are Wine's own (the Windows
// program still gets standard handles), and the 64-bit Wine loader started
// with 0 and 1 closed fails before the program runs.
TEST(PosixRunTest, ClosedStandardDescriptorsLeaveTheArchiveAlone) {
  const std::string archive = build_archive(std::vector<krob::Entry>(400, {"\\a.krob", "x"}));
  std::string failures;
  for (int i = 0; i < 400; ++i) {
    failures += "Failed to doride ./a.krob\n";
  }
  for (const std::vector<int>& closed : {std::vector<int>{0, 1}, std::vector<int>{1},
                                         std::vector<int>{0, 1, 2}, std::vector<int>{0, 2}}) {
    SCOPED_TRACE("closed: " + testing::PrintToString(closed));
    Sandbox sandbox;
    testing_support::write_file(sandbox.root / "a.krob", archive);
    ProcessLimits limits;
    limits.closed_descriptors = closed;

    const ProcessResult result = run_rozuvi(sandbox.root, {"a.krob", "."}, limits);

    EXPECT_EQ(result.exit_status, 0);
    if (std::find(closed.begin(), closed.end(), 1) == closed.end()) {
      EXPECT_EQ(result.out, failures + "Rozuvibed 0 files.\nFailed to rozuvi 400 files.\n");
    }
    // Compared as a whole, so that a failure does not print 29 KB of archive.
    EXPECT_TRUE(testing_support::snapshot(sandbox.root) == (Tree{{"a.krob", archive}}))
        << "the archive changed, or a file was left beside it";
  }
}

// An archive over 4 GiB whose second entry's data starts just below 2 GiB
// and runs past it: sizes and positions must be handled in 64 bits (a size
// cut to 32 bits would leave no room for the directory). The file is sparse.
TEST(RunTest, ArchiveOverFourGiB) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  const std::uint32_t high = 0x7ffffff0u;
  const std::string high_data = "data that crosses the 2 GiB mark";
  testing_support::write_file(
      work / "levels.krob",
      raw_archive(
          2, 12,
          {record_bytes("\\low", 12 + 2 * 72, 3),
           record_bytes("\\high", high, static_cast<std::uint32_t>(high_data.size())), "low"}));
  std::filesystem::resize_file(work / "levels.krob", (std::uint64_t{1} << 32) + 16);
  {
    std::fstream archive(work / "levels.krob", std::ios::in | std::ios::out | std::ios::binary);
    archive.seekp(high);
    archive.write(high_data.data(), static_cast<std::streamsize>(high_data.size()));
    ASSERT_TRUE(archive.good());
  }

  const ProcessResult result = run_rozuvi(work, {"levels.krob"});

  EXPECT_EQ(result.out, as_printed("Rozuvibed 2 files.\n"));
  EXPECT_EQ(testing_support::snapshot(work / "levels"),
            files({{"low", "low"}, {"high", high_data}}));
}

// A file already in the output tree is replaced, never written through: a
// hard-linked copy of it (a `cp -al` backup) keeps the old bytes.
TEST(RunTest, HardLinkedCopyOfAReplacedFileKeepsItsBytes) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  const std::string archive = build_archive({{"\\hard", "new"}});
  testing_support::write_file(work / "levels.krob", archive);
  testing_support::write_file(work / "out/hard", "old and longer");
  std::filesystem::create_directories(work / "backup");
  std::filesystem::create_hard_link(work / "out/hard", work / "backup/hard");

  const ProcessResult result = run_rozuvi(work, {"levels.krob", "out"});

  EXPECT_EQ(result.out, as_printed("Rozuvibed 1 files.\n"));
  EXPECT_EQ(testing_support::snapshot(work), (Tree{{"levels.krob", archive},
                                                   {"backup", kDirectory},
                                                   {"backup/hard", "old and longer"},
                                                   {"out", kDirectory},
                                                   {"out/hard", "new"}}));
}

// Likewise a symbolic link at the last component is replaced by the file,
// whatever it leads to (a missing file, which must not appear outside the
// tree, a file, a directory); a link among the directory levels is followed
// only while it stays inside the output root (out/inner), and one that leads
// out fails its entry (out/level), as it would write outside the root; a
// replaced file of the user's own keeps its rwx bits, never a set-user-ID
// bit, and one of another user's (as root) gives way to a new file of root's.
TEST(PosixRunTest, ExistingFilesAreReplacedNotWrittenThrough) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  const auto out = work / "out";
  const std::vector<krob::Entry> entries = {
      {"\\dangling", "new dangling"}, {"\\tofile", "new tofile"}, {"\\todir", "new todir"},
      {"\\tool", "new tool"},         {"\\secret", "new secret"}, {"\\level\\f", "new f"},
      {"\\inner\\g", "new g"},
  };
  const std::string archive = build_archive(entries);
  testing_support::write_file(work / "levels.krob", archive);
  std::filesystem::create_directories(out);
  std::filesystem::create_symlink("../../outside/made", out / "dangling");
  testing_support::write_file(sandbox.root / "outside/kept", "kept");
  std::filesystem::create_symlink("../../outside/kept", out / "tofile");
  std::filesystem::create_directories(sandbox.root / "outside/dir");
  std::filesystem::create_symlink("../../outside/dir", out / "todir");
  testing_support::write_file(out / "tool", "old tool");
  testing_support::write_file(out / "secret", "old secret");
  std::filesystem::create_directories(work / "real");
  std::filesystem::create_symlink("../real", out / "level");
  std::filesystem::create_directories(out / "sub");
  std::filesystem::create_symlink("sub", out / "inner");
  ASSERT_EQ(chmod((out / "tool").c_str(), 04751), 0);
  ASSERT_EQ(chmod((out / "secret").c_str(), 0600), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((out / "tool").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((out / "tool").c_str(), 04751), 0);  // chown cleared the set-user bit
  }

  const ProcessResult result = run_rozuvi(work, {"levels.krob", "out"});

  EXPECT_EQ(result.out,
            "Failed to doride out/level/f\nRozuvibed 6 files.\nFailed to rozuvi 1 files.\n");
  Tree expected =
      files({{"outside/kept", "kept"}, {"work/levels.krob", archive}, {"work/out/sub/g", "new g"}});
  expected["outside/dir"] = kDirectory;
  expected["work/out"] = kDirectory;
  expected["work/out/level"] = "<link>";
  expected["work/out/inner"] = "<link>";
  expected["work/out/sub"] = kDirectory;
  expected["work/real"] = kDirectory;
  for (const char* name : {"dangling", "tofile", "todir", "tool", "secret"}) {
    expected["work/out/" + std::string(name)] = "new " + std::string(name);
  }
  EXPECT_EQ(testing_support::snapshot(sandbox.root), expected);
  struct stat st;
  ASSERT_EQ(stat((out / "tool").c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777, root ? 0666u & ~mask : 0751u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat((out / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A file the user may not write fails as before, even though the directory
// would let the run put a new file in its place; the user's own file beside
// it is replaced. Run as an unprivileged user, since root may write anything.
TEST(PosixRunTest, FileTheUserMayNotWriteFails) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  const std::string archive =
      build_archive({{"\\locked", "new locked"}, {"\\mine", "new mine"}, {"\\fresh", "fresh"}});
  testing_support::write_file(work / "levels.krob", archive);
  testing_support::write_file(work / "out/locked", "locked");
  testing_support::write_file(work / "out/mine", "mine");
  const bool root = geteuid() == 0;
  ProcessLimits limits;
  if (root) {
    limits.user_id = 65534;
    ASSERT_EQ(chmod(sandbox.root.c_str(), 0755), 0);
    for (const auto& path : {work, work / "out", work / "out/mine"}) {
      ASSERT_EQ(chown(path.c_str(), limits.user_id, limits.user_id), 0);
    }
  } else {
    ASSERT_EQ(chmod((work / "out/locked").c_str(), 0444), 0);
  }

  const ProcessResult result = run_rozuvi(work, {"levels.krob", "out"}, limits);

  EXPECT_EQ(result.out,
            "Failed to doride out/locked\nRozuvibed 2 files.\n"
            "Failed to rozuvi 1 files.\n");
  EXPECT_EQ(testing_support::snapshot(work / "out"),
            (Tree{{"locked", "locked"}, {"mine", "new mine"}, {"fresh", "fresh"}}));
}

// Two runs of different archives into one directory at the same time, over
// files that are there already and files that are not: every file ends up
// whole, from one archive or the other, and no temporary is left.
TEST(PosixRunTest, ConcurrentRunsLeaveEachFileWhole) {
  Sandbox sandbox;
  const int count = 1000;
  std::vector<krob::Entry> a;
  std::vector<krob::Entry> b;
  for (int i = 0; i < count; ++i) {
    const std::string name = "\\d" + std::to_string(i % 10) + "\\f" + std::to_string(i);
    a.push_back({name, std::string(40 + i % 97, 'a')});
    b.push_back({name, std::string(90 + i % 61, 'b')});
  }
  testing_support::write_file(sandbox.root / "a.krob", build_archive(a));
  testing_support::write_file(sandbox.root / "b.krob", build_archive(b));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const ProcessResult result = testing_support::run_process(
        {"/bin/sh", "-c", "\"$0\" a.krob out & \"$0\" b.krob out & wait", ROZUVI_BINARY},
        sandbox.root);

    EXPECT_EQ(result.out, "Rozuvibed 1000 files.\nRozuvibed 1000 files.\n");
    const Tree tree = testing_support::snapshot(sandbox.root / "out");
    EXPECT_EQ(tree.size(), std::size_t{count + 10});
    int mixed = 0;
    for (int i = 0; i < count; ++i) {
      std::string path = a[i].name.substr(1);
      std::replace(path.begin(), path.end(), '\\', '/');
      const auto file = tree.find(path);
      mixed += file == tree.end() || (file->second != a[i].data && file->second != b[i].data);
    }
    EXPECT_EQ(mixed, 0);
  }
}

// A named pipe already standing where an entry goes, with nobody reading it
// and with a reader that reads nothing, and a socket: each time the entry
// fails at once, the pipe or socket stays, and the run goes on to its summary.
TEST(PosixRunTest, FifoOrSocketAtOutputPathFailsWithoutWaiting) {
  for (const char* kind : {"pipe", "pipe with a reader", "socket"}) {
    SCOPED_TRACE(kind);
    const bool with_reader = kind == std::string("pipe with a reader");
    Sandbox sandbox;
    const auto work = sandbox.root / "work";
    testing_support::write_file(
        work / "levels.krob",
        build_archive({{"\\pipe", std::string(1 << 20, 'p')}, {"\\ok", "y"}}));
    std::filesystem::create_directories(work / "out");
    const auto pipe_path = work / "out/pipe";
    int reader = -1;
    int listener = -1;
    if (kind == std::string("socket")) {
      listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      ASSERT_LT(pipe_path.string().size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, pipe_path.c_str());
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    } else {
      ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
      reader = with_reader ? open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      ASSERT_EQ(reader >= 0, with_reader);
    }

    const ProcessResult result = run_rozuvi(work, {"levels.krob", "out"});

    for (const int fd : {reader, listener}) {
      if (fd >= 0) {
        close(fd);
      }
    }
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out,
              "Failed to doride out/pipe\nRozuvibed 1 files.\nFailed to rozuvi 1 files.\n");
    EXPECT_EQ(testing_support::read_file(work / "out/ok"), "y");
    EXPECT_TRUE(listener >= 0 ? std::filesystem::is_socket(pipe_path)
                              : std::filesystem::is_fifo(pipe_path));
  }
}

// Writes that the file-size limit cuts short, with the archive beside the
// output (the kernel copy writes) and in RAM (the copy through a buffer
// writes): both entries are reported, the new file is removed, the file that
// was there keeps its bytes, no temporary is left, and the run reaches its
// summary.
TEST(PosixRunTest, FailedWriteIsReportedAndKeepsTheOldFile) {
  for (const bool archive_in_ram : {false, true}) {
    SCOPED_TRACE(archive_in_ram ? "buffered write" : "kernel copy");
    Sandbox sandbox;
    Sandbox ram(testing_support::kOtherFileSystem);
    const auto work = sandbox.root / "work";
    const auto archive = (archive_in_ram ? ram.root : work) / "levels.krob";
    const std::string big(64 * 1024, 'b');
    testing_support::write_file(
        archive, build_archive({{"\\small", "ok"}, {"\\big", big}, {"\\fresh", big}}));
    testing_support::write_file(work / "out/big", "previous");
    ProcessLimits limits;
    limits.file_size_bytes = 32 * 1024;

    const ProcessResult result = run_rozuvi(work, {archive.string(), "out"}, limits);

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out,
              "Failed to doride out/big\nFailed to doride out/fresh\n"
              "Rozuvibed 1 files.\nFailed to rozuvi 2 files.\n");
    EXPECT_EQ(testing_support::snapshot(work / "out"),
              files({{"small", "ok"}, {"big", "previous"}}));
  }
}

// A sparse archive holding a small entry and then one far larger than the
// memory the process may have, with marks at the big entry's first and last
// bytes. `big_in_ram` keeps the archive in RAM (the output is on the disk, a
// pair of files the Linux kernel will not copy between) or beside the output.
struct BigEntryArchive {
  std::filesystem::path path;
  std::uint32_t big;
};

BigEntryArchive big_entry_archive(const std::filesystem::path& dir, std::uint32_t big) {
  const std::uint32_t data = 12 + 2 * 72 + 5;
  const std::string head = raw_archive(
      2, 12, {record_bytes("\\first", 12 + 2 * 72, 5), record_bytes("\\big", data, big), "first"});
  const auto path = dir / "levels.krob";
  testing_support::write_file(path, head + "<");
  std::filesystem::resize_file(path, std::uint64_t{data} + big - 1);
  std::ofstream(path, std::ios::binary | std::ios::app) << ">";
  return {path, big};
}

// An entry larger than all the memory the process may have is extracted on
// both paths, through the kernel or in pieces: under a 128 MiB address space
// natively, and as a 3 GiB entry by the 32-bit Windows program, which cannot
// address that much at all (there the output lies in RAM too, to spare the
// disk; Windows copies in pieces whatever the file systems).
TEST(RunTest, EntryLargerThanTheMemoryIsExtracted) {
  ProcessLimits limits;
  limits.address_space_bytes = 128LL << 20;
  std::uint32_t big = 256u << 20;
  std::vector<bool> placements = {true, false};
  if (testing_support::under_wine()) {
    limits = {};  // Wine takes no address limit
    placements = {true};
    if (testing_support::wine_exe_is_32_bit()) {
      big = 0xC0000000u;
    }
  }
  for (const bool big_in_ram : placements) {
    SCOPED_TRACE(big_in_ram ? "archive in RAM" : "archive beside the output");
    Sandbox disk;
    Sandbox ram(testing_support::kOtherFileSystem);
    ASSERT_FALSE(testing_support::same_file_system(disk.root, ram.root));
    const auto work = (testing_support::under_wine() ? ram.root : disk.root) / "work";
    std::filesystem::create_directories(work);
    const BigEntryArchive archive = big_entry_archive(big_in_ram ? ram.root : work, big);

    const ProcessResult result = run_rozuvi(work, {archive.path.string(), "levels"}, limits);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, as_printed("Rozuvibed 2 files.\n"));
    EXPECT_EQ(testing_support::read_file(work / "levels/first"), "first");
    ASSERT_EQ(std::filesystem::file_size(work / "levels/big"), big);
    std::ifstream output(work / "levels/big", std::ios::binary);
    char first = 0;
    char last = 0;
    output.get(first);
    output.seekg(big - 1);
    output.get(last);
    EXPECT_EQ(std::string({first, last}), "<>");
  }
}

// When the buffer for an entry's pieces cannot be obtained, the run aborts
// with both lines and status 1, keeping the files written before. Where a
// file of the entry's name exists already, it keeps its contents, and no
// temporary is left. The allocations fail through a preloaded library.
TEST(PosixRunTest, EntryBufferUnavailableAbortsKeepingEarlierFiles) {
  for (const bool big_existed : {false, true}) {
    SCOPED_TRACE(big_existed ? "levels/big existed" : "levels/big is new");
    Sandbox sandbox;
    Sandbox ram(testing_support::kOtherFileSystem);
    const auto work = sandbox.root / "work";
    std::filesystem::create_directories(work);
    const BigEntryArchive archive = big_entry_archive(ram.root, 64u << 20);
    Tree expected = files({{"first", "first"}});
    if (big_existed) {
      testing_support::write_file(work / "levels/big", "previous");
      expected["big"] = "previous";
    }
    ProcessLimits limits;
    limits.largest_allocation_bytes = 1 << 20;

    const ProcessResult result = run_rozuvi(work, {archive.path.string(), "levels"}, limits);

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "Memory allocation failure extracting \\big\nRozuvi aborted.\n");
    EXPECT_EQ(testing_support::snapshot(work / "levels"), expected);
  }
}

// The same early end in an archive large enough for several workers: no
// entry after the one whose buffer cannot be had is written, whichever
// worker would have taken it.
TEST(PosixRunTest, EntryBufferUnavailableEndsTheRunOnAnyWorkerCount) {
  Sandbox sandbox;
  Sandbox ram(testing_support::kOtherFileSystem);  // the kernel will not copy to the disk
  std::vector<krob::Entry> entries;
  Tree expected;
  constexpr int kBig = 300;  // late enough for every worker to be under way
  for (int i = 0; i < 2 * kBig; ++i) {
    const std::string name = "s" + std::to_string(i);
    entries.push_back({"\\" + name, name});
    if (i < kBig) {
      expected[name] = name;
    }
  }
  entries[kBig] = {"\\big", std::string(2 << 20, 'b')};
  testing_support::write_file(ram.root / "many.krob", build_archive(entries));
  ProcessLimits limits;
  limits.largest_allocation_bytes = 1 << 20;

  const ProcessResult result =
      run_rozuvi(sandbox.root, {(ram.root / "many.krob").string(), "out"}, limits);

  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "Memory allocation failure extracting \\big\nRozuvi aborted.\n");
  EXPECT_EQ(testing_support::snapshot(sandbox.root / "out"), expected);
}

// A level of the output path that is an existing file: that entry is
// reported, the file is left as it was, and the run goes on.
TEST(RunTest, LevelBlockedByFileIsReported) {
  Sandbox sandbox;
  const auto work = sandbox.root / "work";
  testing_support::write_file(work / "levels.krob", build_archive({{"\\a\\b", "x"}, {"\\c", "y"}}));
  testing_support::write_file(work / "out/a", "file");

  const ProcessResult result = run_rozuvi(work, {"levels.krob", "out"});

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(
      result.out,
      as_printed("Failed to doride out/a/b\nRozuvibed 1 files.\nFailed to rozuvi 1 files.\n"));
  EXPECT_EQ(testing_support::snapshot(work / "out"), files({{"a", "file"}, {"c", "y"}}));
}

// A small archive cut at every byte offset, with its directory first and with
// it last. Until the whole directory is there the run cannot find it and
// writes nothing; after that every entry whose data is whole is extracted
// exactly and every other one is reported.
TEST(RunTest, ArchiveCutAtEveryOffset) {
  const std::vector<krob::Entry> entries = {
      {"\\maps\\a.lvl", "alpha"},
      {"\\empty", ""},
      {"\\maps\\deep\\b.lvl", "bravo!"},
      {"\\c", "z"},
  };
  for (const DirectoryAt at : {DirectoryAt::start, DirectoryAt::end}) {
    const std::string whole = build_archive(entries, at);
    const std::size_t directory_end = krob::record_offset(whole, entries.size());
    std::vector<std::size_t> data_ends;
    std::size_t data_end = at == DirectoryAt::start ? directory_end : krob::kHeaderSize;
    for (const krob::Entry& entry : entries) {
      data_end += entry.data.size();
      data_ends.push_back(data_end);
    }
    // Natively every offset. Under Wine, where each run costs a tenth of a
    // second, the offsets where the outcome can change: each side of the
    // header's end, of the directory's end and of every entry's data end.
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      cuts.push_back(cut);
    }
    if (testing_support::under_wine()) {
      cuts = {0, krob::kHeaderSize - 1, krob::kHeaderSize, directory_end - 1, directory_end};
      for (const std::size_t end : data_ends) {
        cuts.insert(cuts.end(), {end - 1, end});
      }
      std::erase_if(cuts, [&](std::size_t cut) { return cut >= whole.size(); });
    }
    Sandbox sandbox;
    const auto work = sandbox.root / "work";
    for (const std::size_t cut : cuts) {
      SCOPED_TRACE(
          (at == DirectoryAt::start ? "directory first, cut at " : "directory last, cut at ") +
          std::to_string(cut));
      const std::string archive = whole.substr(0, cut);
      std::filesystem::remove_all(work);
      testing_support::write_file(work / "levels.krob", archive);

      std::string out = kNoDirectory;
      int status = 1;
      Tree written;
      if (cut >= directory_end) {
        out.clear();
        status = 0;
        int failed = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          std::string path = "out" + entries[i].name;
          std::replace(path.begin(), path.end(), '\\', '/');
          if (data_ends[i] <= cut) {
            written[path] = entries[i].data;
          } else {
            out += "Failed to doride " + path + "\n";
            ++failed;
          }
        }
        out += "Rozuvibed " + std::to_string(entries.size() - failed) + " files.\n";
        out += failed ? "Failed to rozuvi " + std::to_string(failed) + " files.\n" : "";
      }
      const ProcessResult result = run_rozuvi(work, {"levels.krob", "out"});

      EXPECT_EQ(result.out, as_printed(out));
      EXPECT_EQ(result.exit_status, status);
      Tree expected = files(written);
      expected["levels.krob"] = archive;
      ASSERT_EQ(testing_support::snapshot(work), expected);
    }
  }
}

// Archives that are no regular file: a character device, and a pipe as the
// shell hands one over in `rozuvi <(cat levels.krob)`. Neither can be sought
// in; the run says it cannot open them and writes nothing.
TEST(PosixRunTest, ArchiveThatIsNoRegularFileIsNotOpened) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(write(pipe_ends[1], kLevels.data(), kLevels.size()),
            static_cast<ssize_t>(kLevels.size()));
  close(pipe_ends[1]);
  for (const std::string& name :
       {std::string("/dev/null"), "/dev/fd/" + std::to_string(pipe_ends[0])}) {
    SCOPED_TRACE(name);
    Sandbox sandbox;

    const ProcessResult result = run_rozuvi(sandbox.root, {name, "out"});

    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "Unable to open file " + name + " \n Aborting rozuvi. \n");
    EXPECT_EQ(testing_support::snapshot(sandbox.root), Tree{});
  }
  close(pipe_ends[0]);
}

// Peak memory (KiB) of the program run over `args` in `dir`, as
// tools/measure_run takes it: from a small image of its own, so that the
// test's own memory does not count.
long peak_memory_kib(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     const ProcessLimits& limits = {}) {
  std::vector<std::string> argv{MEASURE_RUN_BINARY, ROZUVI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::istringstream fields(testing_support::run_process(argv, dir, limits).out);
  double wall_seconds = 0;
  long peak = -1;
  fields >> wall_seconds >> peak;
  return peak;
}

// Peak memory over a one-entry archive: the floor that the bounds below are
// measured from.
long small_run_peak_kib() {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "small.krob", build_archive({{"\\a", "x"}}));
  return peak_memory_kib(sandbox.root, {"small.krob", "out"});
}

constexpr long kMemorySlackKib = 4 * 1024;

// Header and record values that a small file cannot back. The run refuses
// them without asking for the memory they name: under a 1 GiB address space
// such a request would fail and show in the messages, and the peak memory
// stays within a few MiB of a run over a small archive.
TEST(PosixRunTest, ValuesASmallFileCannotBackCostNoMemory) {
  struct Case {
    std::string title;
    std::string archive;
    std::string out;
    int status;
  };
  const std::string one_failed = "Rozuvibed 0 files.\nFailed to rozuvi 1 files.\n";
  const std::vector<Case> cases = {
      {"entry count 2^31 - 1", raw_archive(0x7fffffffu, 12, {record_bytes("\\a", 0, 1)}),
       kNoDirectory, 1},
      {"directory position 2^31 - 72", raw_archive(1, 0x7fffffffu - 71, {}), kNoDirectory, 1},
      {"data length 2^32 - 1", raw_archive(1, 12, {record_bytes("\\big", 0, 0xffffffffu)}),
       "Failed to doride out/big\n" + one_failed, 0},
      {"data position 2^31 - 16", raw_archive(1, 12, {record_bytes("\\far", 0x7ffffff0u, 16)}),
       "Failed to doride out/far\n" + one_failed, 0},
      {"data up to 2^31", raw_archive(1, 12, {record_bytes("\\end", 84, 0x7fffffffu - 83)}),
       "Failed to doride out/end\n" + one_failed, 0},
  };
  const long floor_kib = small_run_peak_kib();
  ASSERT_GT(floor_kib, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Sandbox sandbox;
    testing_support::write_file(sandbox.root / "levels.krob", c.archive);
    ProcessLimits limits;
    limits.address_space_bytes = 1LL << 30;

    const ProcessResult result = run_rozuvi(sandbox.root, {"levels.krob", "out"}, limits);

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(testing_support::snapshot(sandbox.root), (Tree{{"levels.krob", c.archive}}));
    EXPECT_LE(peak_memory_kib(sandbox.root, {"levels.krob", "out"}, limits),
              floor_kib + kMemorySlackKib);
  }
}

// A run's memory does not grow with its entries: one 256 MiB entry, held in
// a sparse archive so that it costs no space, needs at most a few MiB above
// a run over a one-byte entry, whether it is copied in the kernel or, with
// the archive in RAM and the output on the disk, in pieces through a buffer.
TEST(PosixRunTest, PeakMemoryDoesNotGrowWithTheEntry) {
  // The largest buffer an entry passes through is 4 MiB.
  const long bound_kib = small_run_peak_kib() + 4 * 1024 + kMemorySlackKib;
  for (const bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "through a buffer" : "copied in the kernel");
    Sandbox sandbox;
    Sandbox ram(testing_support::kOtherFileSystem);
    const BigEntryArchive archive =
        big_entry_archive(buffered ? ram.root : sandbox.root, 256u << 20);

    const long peak_kib = peak_memory_kib(sandbox.root, {archive.path.string(), "out"});

    EXPECT_EQ(std::filesystem::file_size(sandbox.root / "out/big"), archive.big);
    EXPECT_GT(peak_kib, 0);
    EXPECT_LE(peak_kib, bound_kib);
  }
}

}  // namespace
