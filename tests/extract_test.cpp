// `krob extract` as a user runs it: each case lays an archive (and perhaps
// files it meets) in a fresh directory, runs the built program there and
// checks the exact bytes on standard output and standard error, the exit
// status, and the whole directory afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "krob_writer.h"
#include "support/krob_binary.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using krob::build_archive;
using krob::header_bytes;
using krob::record_bytes;
using testing_support::kDirectory;
using testing_support::ProcessLimits;
using testing_support::ProcessResult;
using testing_support::run_krob;
using testing_support::Sandbox;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::write_file;

// One case of the parameterized suite, checked by PrintsExactlyAndWritesTheTree: the archive is
// written as a.krob, lay runs after it, args follow "extract", out, err and status must match
// exactly, and after must equal the whole directory once a.krob is added back.
struct ExtractCase {
  std::string title;
  std::string archive;                       // laid as a.krob
  std::function<void(const fs::path&)> lay;  // what is there before the run, if anything
  std::vector<std::string> args;             // after "extract"
  std::string out;
  std::string err;
  int status;
  Tree after;  // the directory afterwards, a.krob left out
};

// Names with one leading separator, none and two: all go to DIR/NAME.
const std::string kLevels = build_archive({{"\\maps\\a.lvl", "alpha"},
                                           {"maps\\b.lvl", "bravo"},
                                           {"\\\\docs\\readme.txt", "readme"},
                                           {"\\top.txt", "top"}});

// What kLevels gives below its output directory. Each level appears as its own kDirectory entry
// next to the files, because the tree that snapshot returns is compared as a whole.
const Tree kLevelsTree = {{"maps", kDirectory},          {"maps/a.lvl", "alpha"},
                          {"maps/b.lvl", "bravo"},       {"docs", kDirectory},
                          {"docs/readme.txt", "readme"}, {"top.txt", "top"}};

// The tree under `dir`, or `tree` with every path behind "DIR/".
Tree under(const std::string& dir, const Tree& tree) {
  // Builds a fresh tree: the levels of dir, dir itself, then each of tree's paths moved below dir.
  Tree moved;
  // Adds every proper prefix of dir that ends before a '/'. The search starts at i + 1, so it
  // begins at position 1. For "out/deep" it finds 3 and adds "out", then finds nothing and stops.
  // A dir without '/' adds nothing here.
  for (std::size_t i = 0; (i = dir.find('/', i + 1)) != std::string::npos;) {
    moved[dir.substr(0, i)] = kDirectory;
  }
  // dir itself is a directory even when tree is empty. This is how
  // DirectoryEndingInASeparator-style expectations and an empty extraction can still show the made
  // directory.
  moved[dir] = kDirectory;
  // Every path goes behind "DIR/", so "maps/a.lvl" under "out/deep" becomes "out/deep/maps/a.lvl".
  for (const auto& [name, contents] : tree) {
    moved[dir + "/" + name] = contents;
  }
  return moved;
}

// tree is taken by value and returned changed. Where a name is in both trees, more's contents win.
Tree with(Tree tree, const Tree& more) {
  for (const auto& [name, contents] : more) {
    tree[name] = contents;
  }
  return tree;
}

// The lay for cases whose sandbox holds only a.krob before the run.
const auto kNothing = [](const fs::path&) {};

// The last line a run prints on standard output, as the expected strings give it. The archive name
// is fixed to a.krob, so a case with another archive spells its line out in full.
std::string summary(int extracted, int skipped, int failed) {
  return "a.krob: " + std::to_string(extracted) + " extracted, " + std::to_string(skipped) +
         " skipped, " + std::to_string(failed) + " failed\n";
}

// Directory first, then the data, cut short in the middle of the third
// entry's data: the salvage case.
std::string cut_short() {
  // The directory comes first, so cutting bytes off the end removes data and leaves every record
  // readable.
  const std::string whole = build_archive(
      {{"\\a", "first"}, {"\\b", "second"}, {"\\c", "third"}, {"\\d", "fourth"}, {"\\e", "fifth"}},
      krob::DirectoryAt::start);
  // Takes 13 bytes off the end: the 11 of "fourthfifth" plus 2 more. With the data in entry order,
  // "third" keeps only "thi". That is why CutShortArchiveExtractsEveryCompleteFile expects a and b
  // written and c, d and e failed.
  return whole.substr(0, whole.size() - std::string("fourthfifth").size() - 2);
}

// Most names hold a control byte.
const std::string kControlNames =
    build_archive({{"\\a\x01", "1"}, {"\\b\x1f", "2"}, {"\\ok", "3"}});

// Each case runs in its own Sandbox, so no case sees another's files.
std::vector<ExtractCase> extract_cases() {
  // Leaves "old" at the path where maps/a.lvl goes under -C out. The existing-file cases use it to
  // meet a file already there.
  const auto old_a = [](const fs::path& r) { write_file(r / "out/maps/a.lvl", "old"); };
  // The tree old_a leaves behind. The cases that keep or skip that file expect it unchanged.
  const Tree out_with_old_a = under("out", {{"maps", kDirectory}, {"maps/a.lvl", "old"}});
  return {
      {"EveryRecordUnderTheArchivesNameByDefault",
       kLevels,
       kNothing,
       {"a.krob"},
       summary(4, 0, 0),
       "",
       0,
       under("a", kLevelsTree)},
      {"EveryRecordIntoTheCurrentDirectoryWhenAsked",
       kLevels,
       kNothing,
       {"-C", ".", "a.krob"},
       summary(4, 0, 0),
       "",
       0,
       kLevelsTree},
      {"DirectoryBesideAnArchiveElsewhere",
       kLevels,
       [](const fs::path& r) { write_file(r / "dl/levels.krob", kLevels); },
       {"dl/levels.krob", "top.txt"},
       "dl/levels.krob: 1 extracted, 0 skipped, 0 failed\n",
       "",
       0,
       {{"dl", kDirectory},
        {"dl/levels.krob", kLevels},
        {"dl/levels", kDirectory},
        {"dl/levels/top.txt", "top"}}},
      {"NameWithoutAnExtensionNeedsADirectory",
       kLevels,
       [](const fs::path& r) { write_file(r / "levels", kLevels); },
       {"levels"},
       "",
       "krob: levels: its name has no extension to leave out for a directory: give one with -C "
       "DIR (-C . for the current directory)\n",
       2,
       {{"levels", kLevels}}},
      {"DirectoryMadeWhenMissing",
       kLevels,
       kNothing,
       {"-C", "out/deep", "a.krob"},
       summary(4, 0, 0),
       "",
       0,
       under("out/deep", kLevelsTree)},
      {"DirectoryEndingInASeparator",
       build_archive({{"\\..\\x", "x"}}),
       kNothing,
       {"-C", "out/", "a.krob"},
       summary(0, 0, 1),
       "krob: a.krob: out/../x: refused: a \"..\" level leads out of the output directory\n",
       1,
       {{"out", testing_support::kDirectory}}},  // DIR is made before any entry runs
      {"SameNameWithAndWithoutLeadingSeparatorIsOneFile",
       build_archive({{"\\maps\\a.lvl", "first"}, {"maps/a.lvl", "second"}}),
       kNothing,
       {"-C", ".", "a.krob"},
       summary(2, 0, 0),
       "",
       0,
       {{"maps", kDirectory}, {"maps/a.lvl", "second"}}},
      {"PatternWithinALevel",
       kLevels,
       kNothing,
       {"-C", "out", "a.krob", "maps/*.lvl"},
       summary(2, 0, 0),
       "",
       0,
       under("out", {{"maps", kDirectory}, {"maps/a.lvl", "alpha"}, {"maps/b.lvl", "bravo"}})},
      {"StarDoesNotCrossLevels",
       kLevels,
       kNothing,
       {"-C", "out", "a.krob", "*.txt"},
       summary(1, 0, 0),
       "",
       0,
       under("out", {{"top.txt", "top"}})},
      {"DoubleStarCrossesLevelsAndEachPatternAdds",
       kLevels,
       kNothing,
       {"-C", "out", "a.krob", "**/*.txt", "maps\\?.lvl"},
       summary(4, 0, 0),
       "",
       0,
       under("out", kLevelsTree)},
      {"PatternMatchingNothingIsReported",
       kLevels,
       kNothing,
       {"-C", "out", "a.krob", "nope*", "**/a.lvl", "map"},
       summary(1, 0, 0),
       "krob: a.krob: nope*: no record matches this pattern, which is matched from the top "
       "level; **/nope* matches it at any depth\n"
       "krob: a.krob: map: no record matches this pattern, which is matched from the top level; "
       "**/map matches it at any depth\n",
       1,
       under("out", {{"maps", kDirectory}, {"maps/a.lvl", "alpha"}})},
      {"DirectoryLevelsByName",
       kLevels,
       kNothing,
       {"-C", "out", "a.krob", "maps", "./docs/"},
       summary(3, 0, 0),
       "",
       0,
       under("out", {{"maps", kDirectory},
                     {"maps/a.lvl", "alpha"},
                     {"maps/b.lvl", "bravo"},
                     {"docs", kDirectory},
                     {"docs/readme.txt", "readme"}})},
      {"ExcludeLeavesOutWhatItMatches",
       kLevels,
       kNothing,
       {"-C", "out", "--exclude", "**/b.lvl", "a.krob", "--exclude", "docs", "**"},
       summary(2, 0, 0),
       "",
       0,
       under("out", {{"maps", kDirectory}, {"maps/a.lvl", "alpha"}, {"top.txt", "top"}})},
      {"VerboseNamesEachFileWritten",
       kLevels,
       kNothing,
       {"-v", "-C", "out", "a.krob", "maps/*", "top.txt"},
       "out/maps/a.lvl\nout/maps/b.lvl\nout/top.txt\n" + summary(3, 0, 0),
       "",
       0,
       under("out", {{"maps", kDirectory},
                     {"maps/a.lvl", "alpha"},
                     {"maps/b.lvl", "bravo"},
                     {"top.txt", "top"}})},
      {"VerboseAndFailuresEscapeC1AndBidiControls",
       build_archive({{"\\evil\xe2\x80\xae"
                       "fdp.exe",
                       "1"},
                      {"\\..\\\xc2\x9b"
                       "2J",
                       "2"}}),
       kNothing,
       {"-v", "-C", "out", "a.krob"},
       "out/evil\\342\\200\\256fdp.exe\n" + summary(1, 0, 1),
       "krob: a.krob: out/../\\302\\2332J: refused: a \"..\" level leads out of the output "
       "directory\n",
       1,
       under("out", {{"evil\xe2\x80\xae"
                      "fdp.exe",
                      "1"}})},
      {"QuietPrintsOnlyProblems",
       build_archive({{"\\..\\x", "x"}, {"\\y", "y"}}),
       kNothing,
       {"-C", ".", "-q", "a.krob"},
       "",
       "krob: a.krob: ./../x: refused: a \"..\" level leads out of the output directory\n",
       1,
       {{"y", "y"}}},
      {"VerboseAndQuietTogether",
       kLevels,
       kNothing,
       {"-v", "-q", "a.krob"},
       "",
       "--verbose excludes --quiet\nRun with --help for more information.\n",
       2,
       {}},
      {"ControlNamesAreNotAnArchive",
       kControlNames,
       kNothing,
       {"a.krob"},
       "",
       "krob: a.krob: does not look like a krob archive: the names of 2 of 3 records hold "
       "control characters (bytes below 0x20); --force extracts it anyway\n",
       2,
       {}},
      {"ForceExtractsWhatIsNotAnArchive",
       kControlNames,
       kNothing,
       {"-C", ".", "--force", "a.krob"},
       summary(3, 0, 0),
       "",
       0,
       {{"a\x01", "1"}, {"b\x1f", "2"}, {"ok", "3"}}},
      {"DataOverTheDirectoryIsNotAnArchive",
       header_bytes(0, 3, 12) + record_bytes("\\a", 100, 500) + record_bytes("\\b", 20, 3) +
           record_bytes("\\c", 228, 1) + "c",
       kNothing,
       {"a.krob"},
       "",
       "krob: a.krob: does not look like a krob archive: the data of 2 of 3 records start at a "
       "negative position or lie over the header or the directory; --force extracts it anyway\n",
       2,
       {}},
      {"ZerosAreNotAnArchive",
       std::string(8192, '\0'),
       kNothing,
       {"-C", "out", "a.krob"},
       "",
       "krob: a.krob: does not look like a krob archive: its directory would start inside the "
       "12-byte header; --force extracts it anyway\n",
       2,
       {}},
      {"DirectoryBelowAFileIsReportedOnce",
       kLevels,
       kNothing,
       {"-C", "a.krob/out", "a.krob"},
       "",
       "krob: a.krob: a.krob/out: cannot extract into this directory: Not a directory\n",
       2,
       {}},
      {"CutShortBehindTheFirstFileWithSharedData",
       // \a's data, then what \b, \c and \d share, which did not arrive.
       header_bytes(0, 4, 12) + record_bytes("\\a", 300, 5) + record_bytes("\\b", 305, 9) +
           record_bytes("\\c", 305, 9) + record_bytes("\\d", 307, 4) + "alpha",
       kNothing,
       {"-C", ".", "a.krob"},
       summary(1, 0, 3),
       "krob: a.krob: ./b: its data does not lie in the archive\n"
       "krob: a.krob: ./c: its data does not lie in the archive\n"
       "krob: a.krob: ./d: its data does not lie in the archive\n",
       1,
       {{"a", "alpha"}}},
      {"CutShortArchiveExtractsEveryCompleteFile",
       cut_short(),
       kNothing,
       {"-C", ".", "a.krob"},
       summary(2, 0, 3),
       "krob: a.krob: ./c: its data does not lie in the archive\n"
       "krob: a.krob: ./d: its data does not lie in the archive\n"
       "krob: a.krob: ./e: its data does not lie in the archive\n",
       1,
       {{"a", "first"}, {"b", "second"}}},
      {"ExistingFileReplacedByDefault",
       kLevels,
       old_a,
       {"-C", "out", "a.krob", "maps/a.lvl"},
       summary(1, 0, 0),
       "",
       0,
       under("out", {{"maps", kDirectory}, {"maps/a.lvl", "alpha"}})},
      {"KeepExistingFailsThatEntryOnly",
       kLevels,
       old_a,
       {"--keep-existing", "-C", "out", "a.krob", "maps/*"},
       summary(1, 0, 1),
       "krob: a.krob: out/maps/a.lvl: File exists\n",
       1,
       with(out_with_old_a, {{"out/maps/b.lvl", "bravo"}})},
      {"SkipExistingCountsItSkipped",
       kLevels,
       old_a,
       {"--skip-existing", "-C", "out", "a.krob", "maps/*"},
       summary(1, 1, 0),
       "",
       0,
       with(out_with_old_a, {{"out/maps/b.lvl", "bravo"}})},
      {"SkipExistingLeavesADirectory",
       build_archive({{"\\maps", "file"}}),
       old_a,
       {"--skip-existing", "-C", "out", "a.krob"},
       summary(0, 1, 0),
       "",
       0,
       out_with_old_a},
      {"RefusedNamesWriteNothing",
       build_archive({{"\\a\\..\\..\\x", "1"},
                      {"..", "2"},
                      {"\\", "3"},
                      {"\\dir\\", "4"},
                      {"\\d\\.", "5"},
                      {"\\ok", "6"}}),
       kNothing,
       {"-C", "out", "a.krob"},
       summary(1, 0, 5),
       "krob: a.krob: out/a/../../x: refused: a \"..\" level leads out of the output directory\n"
       "krob: a.krob: out/..: refused: a \"..\" level leads out of the output directory\n"
       "krob: a.krob: out/: refused: the name is empty, so the output path is the output "
       "directory itself\n"
       "krob: a.krob: out/dir/: refused: the name ends in a separator or a \".\" level, so it "
       "names a directory\n"
       "krob: a.krob: out/d/.: refused: the name ends in a separator or a \".\" level, so it "
       "names a directory\n",
       1,
       under("out", {{"ok", "6"}})},
      {"DataNotInTheArchive",
       header_bytes(0, 2, 12) + record_bytes("\\far", 4000000000u, 7) +
           record_bytes("\\long", 12, 1000),
       kNothing,
       {"-C", ".", "--force", "a.krob"},
       summary(0, 0, 2),
       "krob: a.krob: ./far: its data does not lie in the archive\n"
       "krob: a.krob: ./long: its data does not lie in the archive\n",
       1,
       {}},
      {"TheArchiveIsNeverReplaced",
       build_archive({{"\\a.krob", "not the archive"}, {"\\b", "b"}}),
       kNothing,
       {"-C", ".", "a.krob"},
       summary(1, 0, 1),
       "krob: a.krob: ./a.krob: it is the archive being extracted, which is never replaced\n",
       1,
       {{"b", "b"}}},
      {"LevelThatIsAFile",
       kLevels,
       [](const fs::path& r) { write_file(r / "out/maps", "a file"); },
       {"-C", "out", "a.krob", "maps/**"},
       summary(0, 0, 2),
       "krob: a.krob: out/maps/a.lvl: Not a directory\n"
       "krob: a.krob: out/maps/b.lvl: Not a directory\n",
       1,
       under("out", {{"maps", "a file"}})},
      {"NamesPrintedEscaped",
       build_archive({{"\\..\\e\x1b[m", "x"}, {"\\ok", "ok"}}),
       kNothing,
       {"-C", ".", "a.krob"},
       summary(1, 0, 1),
       "krob: a.krob: ./../e\\033[m: refused: a \"..\" level leads out of the output "
       "directory\n",
       1,
       {{"ok", "ok"}}},
      {"ProgressShowsEntriesAndBytes",
       build_archive({{"\\..\\x", "x"}, {"\\y", std::string(3 << 20, 'y')}}),
       kNothing,
       {"-C", ".", "--progress", "a.krob"},
       summary(1, 0, 1),
       "krob: a.krob: ./../x: refused: a \"..\" level leads out of the output directory\n"
       "krob: 1/2 entries, 0.0 MiB of 3.0 MiB\n"
       "krob: 2/2 entries, 3.0 MiB of 3.0 MiB\n",
       1,
       {{"y", std::string(3 << 20, 'y')}}},
      {"MissingArchive",
       kLevels,
       kNothing,
       {"none.krob"},
       "",
       "krob: none.krob: cannot open it: No such file or directory\n",
       2,
       {}},
      {"NoDirectory",
       header_bytes(0, 3, 12),
       kNothing,
       {"a.krob"},
       "",
       "krob: a.krob: no directory: the header is cut short, its count or position is "
       "negative, or the records run past the end of the file\n",
       2,
       {}},
      {"NoWorkers",
       kLevels,
       kNothing,
       {"-j", "0", "a.krob"},
       "",
       "--jobs: Value 0 not in range 1 to 256\nRun with --help for more information.\n",
       2,
       {}},
      {"KeepAndSkipTogether",
       kLevels,
       kNothing,
       {"--keep-existing", "--skip-existing", "a.krob"},
       "",
       "--keep-existing excludes --skip-existing\nRun with --help for more information.\n",
       2,
       {}},
  };
}

// gtest prints a parameter with this in failure messages. Printing only the title names the case
// instead of dumping archive bytes, which may hold control bytes or megabytes of data.
void PrintTo(const ExtractCase& c, std::ostream* os) {
  *os << c.title;
}

// Has no members. It only gives TEST_P the ExtractCase parameter type.
class ExtractCaseTest : public testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractCaseTest, PrintsExactlyAndWritesTheTree) {
  const ExtractCase& c = GetParam();
  Sandbox sandbox;
  // The archive is laid before lay runs, so a case may add files beside it or more archives, as
  // DirectoryBesideAnArchiveElsewhere does.
  write_file(sandbox.root / "a.krob", c.archive);
  c.lay(sandbox.root);
  // Cases list only what follows the subcommand.
  std::vector<std::string> args{"extract"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  // Runs in the sandbox root, so the relative paths in args and the default output directory
  // beside a.krob resolve there.
  const ProcessResult result = run_krob(sandbox.root, args);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.exit_status, c.status);
  // c.after leaves out a.krob, and with adds it back with its original bytes. A run that changed
  // or removed the archive therefore fails here, which TheArchiveIsNeverReplaced relies on.
  EXPECT_EQ(snapshot(sandbox.root), with(c.after, {{"a.krob", c.archive}}));
}

// The third argument names each instance by its title. gtest requires such names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Extract, ExtractCaseTest, testing::ValuesIn(extract_cases()),
                         [](const auto& info) { return info.param.title; });

// tar's spellings with the archive right after them extract as `krob
// extract` does, with v naming each file.
TEST(ExtractTest, TarSpellings) {
  // args are the whole command line, with no "extract" added. dir is where top.txt is expected:
  // "a", from a.krob with its extension left out, or "out" when -C gives it.
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string dir;
  } cases[] = {
      {{"xf", "a.krob", "top.txt"}, summary(1, 0, 0), "a"},
      {{"-xf", "a.krob", "top.txt"}, summary(1, 0, 0), "a"},
      {{"xvf", "a.krob", "top.txt"}, "a/top.txt\n" + summary(1, 0, 0), "a"},
      {{"-xvf", "a.krob", "-C", "out", "top.txt"}, "out/top.txt\n" + summary(1, 0, 0), "out"},
  };
  // Each spelling gets a fresh sandbox, so one run's output cannot satisfy another's check.
  for (const auto& c : cases) {
    Sandbox sandbox;
    write_file(sandbox.root / "a.krob", kLevels);
    const ProcessResult result = run_krob(sandbox.root, c.args);
    // There is no SCOPED_TRACE here, so each check names the spelling by its first argument.
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
    EXPECT_EQ(result.exit_status, 0) << c.args[0];
    // Only top.txt is named, so only it and its directory may appear beside the archive.
    EXPECT_EQ(snapshot(sandbox.root),
              with(under(c.dir, {{"top.txt", "top"}}), {{"a.krob", kLevels}}))
        << c.args[0];
  }
}

// The reason the system gives reaches the message: a directory the user may
// not write, as an unprivileged user (root may write anything). The entry
// whose directory is writable is extracted.
TEST(PosixExtractTest, ReasonFromTheSystem) {
  Sandbox sandbox;
  // The work happens one level below the sandbox root, so the root's own mode can be opened up for
  // another user without touching what the run writes.
  const fs::path work = sandbox.root / "work";
  write_file(work / "a.krob", build_archive({{"\\locked\\f", "f"}, {"\\open\\g", "g"}}));
  fs::create_directories(work / "out/locked");
  fs::create_directories(work / "out/open");
  ProcessLimits limits;
  // Run as root, the test would never see a refusal. It runs the program as user 65534 instead,
  // which must be able to pass through the root and write where the open entry goes.
  if (geteuid() == 0) {
    limits.user_id = 65534;
    ASSERT_EQ(chmod(sandbox.root.c_str(), 0755), 0);
    // out/locked is left to its old owner, so for the other user it is not writable even with
    // owner write bits.
    for (const fs::path& path : {work, work / "out", work / "out/open"}) {
      ASSERT_EQ(chown(path.c_str(), limits.user_id, limits.user_id), 0);
    }
  }
  // 0555 removes every write bit. For the unprivileged user, creating locked/f fails with EACCES
  // while open/g is written.
  ASSERT_EQ(chmod((work / "out/locked").c_str(), 0555), 0);
  const ProcessResult result = run_krob(work, {"extract", "-C", "out", "a.krob"}, limits);
  EXPECT_EQ(result.err, "krob: a.krob: out/locked/f: Permission denied\n");
  EXPECT_EQ(result.out, summary(1, 0, 1));
  EXPECT_EQ(result.exit_status, 1);
  // Only the output directory is compared. locked stays an empty directory.
  EXPECT_EQ(snapshot(work / "out"),
            (Tree{{"locked", kDirectory}, {"open", kDirectory}, {"open/g", "g"}}));
}

// On a terminal the progress line is on without --progress, and off with
// --no-progress, --progress=false or -q; elsewhere (every case above but one)
// standard error gets none.
TEST(PosixExtractTest, ProgressLineByDefaultOnATerminal) {
  Sandbox sandbox;
  write_file(sandbox.root / "a.krob", build_archive({{"\\y", std::string(3 << 20, 'y')}}));
  // The progress line as the terminal receives it: a carriage return, the text, then the ANSI
  // erase-to-end-of-line sequence. A second carriage return and erase clear it once the run is
  // done.
  const std::string line = "\rkrob: 1/1 entries, 3.0 MiB of 3.0 MiB\033[K\r\033[K";
  // The terminal turns the newline into carriage return and newline, and script copies that as it
  // was received.
  const std::string done = "a.krob: 1 extracted, 0 skipped, 0 failed\r\n";
  // options is spliced into one shell command, so "-q --progress" passes two flags. -q drops the
  // summary and --progress brings back only the line.
  const struct {
    const char* options;
    std::string out;
  } cases[] = {
      {"", line + done}, {"--no-progress", done}, {"--progress=false", done},
      {"-q", ""},        {"-q --progress", line},
  };
  // All cases share one sandbox. Each run writes a/y again, which works because an existing file
  // is replaced by default.
  for (const auto& c : cases) {
    // script(1) runs the command with a terminal for its output and copies
    // what the terminal received to its own standard output.
    const ProcessResult result = testing_support::run_process(
        {"/usr/bin/script", "-q", "-c",
         std::string(KROB_BINARY) + " extract " + c.options + " a.krob", "/dev/null"},
        sandbox.root);
    // ASSERT stops at the first failed run and shows what script wrote to standard error.
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, c.out) << c.options;
  }
}

// A write that fails part of the way (over the file-size limit) is reported
// with the system's reason; the new file is removed and a file that was
// there keeps its contents.
TEST(PosixExtractTest, FailedWriteKeepsWhatWasThere) {
  Sandbox sandbox;
  const std::string big(200000, 'b');
  write_file(sandbox.root / "a.krob",
             build_archive({{"\\new", big}, {"\\old", big}, {"\\small", "small"}}));
  write_file(sandbox.root / "out/old", "old");
  ProcessLimits limits;
  // The limit is 100000 bytes and big is 200000, so new and old each fail part of the way, while
  // small, at 5 bytes, fits.
  limits.file_size_bytes = 100000;
  const ProcessResult result = run_krob(sandbox.root, {"extract", "-C", "out", "a.krob"}, limits);
  EXPECT_EQ(result.err,
            "krob: a.krob: out/new: File too large\nkrob: a.krob: out/old: File too large\n");
  EXPECT_EQ(result.out, summary(1, 0, 2));
  EXPECT_EQ(result.exit_status, 1);
  // new leaves no file behind, and old still holds "old" rather than the 100000 bytes written
  // before the failure.
  EXPECT_EQ(snapshot(sandbox.root / "out"), (Tree{{"old", "old"}, {"small", "small"}}));
}

// Several workers give what one gives: the same files, and the same
// messages in entry order, here with names that repeat, levels that are
// files, refused names and existing files among many entries.
TEST(ExtractTest, WorkersGiveTheSequentialResult) {
  std::vector<krob::Entry> entries;
  // 400 entries spread over seven directories d0 to d6, each named f followed by i % 150.
  for (int i = 0; i < 400; ++i) {
    const std::string dir = "\\d" + std::to_string(i % 7);
    std::string name = dir + "\\f" + std::to_string(i % 150);
    // Every 37th entry, from i = 0 on, is a ".." name and is refused. Such an entry never becomes
    // the "below" name, since i = 0 is caught here first.
    if (i % 37 == 0) {
      name = "\\..\\x" + std::to_string(i);
    } else if (i % 53 == 0) {
      // For i = 106 the name is d1/f1/below. Entry 1 has already written d1/f1 as a file, so this
      // one fails with "Not a directory", as checked at the end.
      name = dir + "\\f1\\below";  // f1 is a file there
    }
    // Data sizes run 0 to 12 bytes, so every 13th entry is empty. The letter changes with i, so a
    // swap between entries shows in the tree.
    entries.push_back({name, std::string(static_cast<std::size_t>(i % 13), 'a' + i % 26)});
  }
  const std::string archive = build_archive(entries);
  std::vector<std::string> printed;
  std::vector<Tree> trees;
  // The same archive with one worker and with four. The one-worker run gives the result the other
  // must match.
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    Sandbox sandbox;
    write_file(sandbox.root / "a.krob", archive);
    // Entry 10 is d3/f10, since 10 % 7 is 3. With --keep-existing it fails on this file.
    write_file(sandbox.root / "out/d3/f10", "there before");
    const ProcessResult result = run_krob(
        sandbox.root, {"extract", "-v", "--keep-existing", "-j", jobs, "-C", "out", "a.krob"});
    // Status 1 because refused and failed entries are present.
    EXPECT_EQ(result.exit_status, 1);
    // Both streams go into one string per run, so any difference in either stream is caught.
    printed.push_back(result.out + result.err);
    trees.push_back(snapshot(sandbox.root / "out"));
  }
  EXPECT_EQ(printed[1], printed[0]);
  EXPECT_EQ(trees[1], trees[0]);
  EXPECT_NE(printed[0].find("out/d3/f10: File exists"), std::string::npos) << printed[0];
  EXPECT_NE(printed[0].find("out/d1/f1/below: Not a directory"), std::string::npos);
  // Entries 6 and 7 are d6/f6 and d0/f7. Their verbose lines must be adjacent and whole, in entry
  // order, even with four workers.
  EXPECT_NE(printed[0].find("\nout/d6/f6\nout/d0/f7\n"), std::string::npos);
}

}  // namespace
