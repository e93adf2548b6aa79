// krob as a user runs it: each case lays an archive in a fresh directory,
// runs the built program there and checks the exact bytes on standard output
// and standard error, the exit status, and that the directory holds nothing
// but the archive afterwards, unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "krob_writer.h"
#include "support/krob_binary.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using krob::build_archive;
using krob::DirectoryAt;
using krob::header_bytes;
using krob::record_bytes;
using testing_support::ProcessResult;
using testing_support::Sandbox;

// One row of the table that KrobCaseTest runs: the archive bytes to lay down, the words given
// after the program's path, and the exact standard output, standard error and exit status
// expected. Output is compared byte for byte, so every trailing newline and every blank in a
// column is part of the expectation.
struct KrobCase {
  // Also the gtest name of the instantiated test, through the name generator given to
  // INSTANTIATE_TEST_SUITE_P, so it must stay unique and made only of letters, digits and
  // underscores.
  std::string title;
  std::string archive;  // laid as a.krob
  // Arguments only: the test puts KROB_BINARY in front itself, so an empty vector runs the program
  // with no words at all, as NoCommand does.
  std::vector<std::string> args;
  std::string out;
  std::string err;
  // The rows use 0 when all went well, 1 when a record, a name or a pattern failed, and 2 when the
  // archive or the command line was refused.
  int status;
};

// gtest finds this overload by argument-dependent lookup and uses it to print a parameter in
// failure messages. Printing only the title keeps the raw archive bytes, many of which are control
// characters, out of the log.
void PrintTo(const KrobCase& c, std::ostream* os) {
  *os << c.title;
}

// Data at 12 and 17, the directory at 28.
const std::string kTwo =
    build_archive({{"\\maps\\a.lvl", "alpha"}, {"\\readme.txt", "hello world"}});

// Records laid by hand behind the header: `records` at offset 12, then `data`.
std::string by_hand(const std::vector<std::string>& records, const std::string& data = "") {
  // The directory position is 12, right behind the header, so the records follow at once and the
  // data starts at 12 + 72 * n. For three records that is 228, where kDataMisplaced puts its lone
  // "c" byte.
  std::string bytes = header_bytes(0, static_cast<std::uint32_t>(records.size()), 12);
  // Records go in the order given. That order fixes the record indices krob test prints, and which
  // of two records with one name counts as the later one.
  for (const std::string& record : records) {
    bytes += record;
  }
  // Nothing checks that the positions in the records point into `data`, and several rows depend on
  // them pointing past the end or over the directory. kSharedData, for one, is 12 + 4 * 72 = 300
  // bytes before "dataX", 305 in all, and its records cover those five bytes with 4 + 4 + 2 + 1 =
  // 11 bytes.
  return bytes + data;
}

// Most names hold a control byte: junk whose directory happens to load.
const std::string kControlNames =
    build_archive({{"\\a\x01", "1"}, {"\\b\x02", "2"}, {"\\ok", "3"}});

// Most records' data lie where no writer puts it: over the directory.
const std::string kDataMisplaced = by_hand(
    {record_bytes("\\a", 200, 100), record_bytes("\\b", 20, 3), record_bytes("\\c", 228, 1)}, "c");

// A file of zeros: no records, and a directory inside the header.
const std::string kZeros(8192, '\0');

// Data at 300: three records share "data", the last has the "X" of its own.
const std::string kSharedData = by_hand({record_bytes("\\a", 300, 4), record_bytes("\\b", 300, 4),
                                         record_bytes("\\c", 302, 2), record_bytes("\\d", 304, 1)},
                                        "dataX");

// Names that would steer a terminal or reorder a line: a raw C1 control
// (0x9B, an 8-bit CSI), the same as UTF-8, and a right-to-left override;
// beside them UTF-8 names whose bytes 0x80..0x9F are no controls. Data at 12
// to 18, one byte each.
const std::string kSteeringNames = build_archive({{"\\a\x9b"
                                                   "2J",
                                                   "1"},
                                                  {"\\b\xc2\x9b"
                                                   "2J",
                                                   "2"},
                                                  {"\\evil\xe2\x80\xae"
                                                   "fdp.exe",
                                                   "3"},
                                                  {"\\caf\xc3\xa9", "4"},
                                                  {"\\\xd0\x9f\xe2\x82\xac", "5"},
                                                  {"\\plain", "6"},
                                                  {"\\x", "7"}});

// Names that only an operand after "--" can give: one beginning with a
// dash and "--" itself. Data at 12 to 16.
const std::string kDashNames =
    build_archive({{"\\a.txt", "A"}, {"\\-dash.txt", "D"}, {"\\--", "M"}, {"\\-C", "C"}});

// The same file name at the top and one level down, and beside them a name
// holding it. Data at 12 to 14.
const std::string kDepths =
    build_archive({{"\\a.lvl", "1"}, {"\\maps\\a.lvl", "2"}, {"\\maps\\b.lvl", "3"}});

// Shared by two rows, both ending with status 2. In ListWithoutDirectory the header promises three
// records but holds none: 12 + 3 * 72 = 228 bytes are needed and 12 are present. In
// TestWithoutDirectory the four-byte file is shorter than the 12-byte header.
const std::string kNoDirectory =
    "krob: a.krob: no directory: the header is cut short, its count or position is negative, "
    "or the records run past the end of the file\n";

// Called when the suite is instantiated during static initialisation, so it reads kTwo and the
// other constants; they are defined earlier in this file and are built first, which would not hold
// if they moved below INSTANTIATE_TEST_SUITE_P. In `repeated`, "old" lies at 228 and "new" at 231,
// each "\x\a" record takes one of them, and "b" takes all six bytes.
std::vector<KrobCase> krob_cases() {
  // Data at 12 + 3 * 72 = 228.
  const std::string repeated = by_hand(
      {record_bytes("\\x\\a", 228, 3), record_bytes("\\x\\a", 231, 3), record_bytes("b", 228, 6)},
      "oldnew");
  // Each row is aggregate-initialised in field order: title, archive, args, out, err, status. In
  // ListColumns, kTwo's lengths 5 and 11 are right-aligned to the widest, the positions 12 and 17
  // follow, and the footer sums the lengths to 16 bytes. In TestFailsEachNameRuleAndMissingData
  // the file is 12 + 9 * 72 = 660 bytes, the size its messages quote.
  return {
      {"ListColumns",
       kTwo,
       {"list", "a.krob"},
       " 5  12  \\maps\\a.lvl\n11  17  \\readme.txt\n2 records, 16 bytes\n",
       "",
       0},
      {"ListKeepsRecordsWhoseDataIsNotInTheFile",
       by_hand({record_bytes("\\far", 4000000000u, 7), record_bytes("\\e\x1b[m", 0, 0)}),
       {"list", "a.krob"},
       "7  4000000000  \\far\n0           0  \\e\\033[m\n2 records, 7 bytes\n",
       "",
       0},
      {"ListEmptyArchive",
       header_bytes(0, 0, 12),
       {"list", "a.krob"},
       "0 records, 0 bytes\n",
       "",
       0},
      {"ListJsonEscapesAndKeepsEveryName",
       by_hand({record_bytes("\\a\"b\\\n\t\x01\x7f", 12, 0), record_bytes("caf\xc3\xa9", 1001, 2),
                record_bytes("bad\xff", 1002, 3), record_bytes("\xed\xa0\x80", 1003, 4),
                record_bytes("\xc0\xaf", 1004, 5), record_bytes("\xf0\x9f\x98\x80", 1005, 6)}),
       {"list", "--json", "a.krob"},
       "{\"index\": 0, \"name\": \"\\\\a\\\"b\\\\\\n\\t\\u0001\\u007f\", \"name_hex\": "
       "\"5c6122625c0a09017f\", \"position\": 12, \"length\": 0}\n"
       "{\"index\": 1, \"name\": \"caf\xc3\xa9\", \"name_hex\": \"636166c3a9\", \"position\": "
       "1001, \"length\": 2}\n"
       "{\"index\": 2, \"name\": null, \"name_hex\": \"626164ff\", \"position\": 1002, "
       "\"length\": 3}\n"
       "{\"index\": 3, \"name\": null, \"name_hex\": \"eda080\", \"position\": 1003, \"length\": "
       "4}\n"
       "{\"index\": 4, \"name\": null, \"name_hex\": \"c0af\", \"position\": 1004, \"length\": "
       "5}\n"
       "{\"index\": 5, \"name\": \"\xf0\x9f\x98\x80\", \"name_hex\": \"f09f9880\", \"position\": "
       "1005, "
       "\"length\": 6}\n",
       "",
       0},
      {"ListEscapesC1AndBidiControls",
       kSteeringNames,
       {"list", "a.krob"},
       "1  12  \\a\\2332J\n"
       "1  13  \\b\\302\\2332J\n"
       "1  14  \\evil\\342\\200\\256fdp.exe\n"
       "1  15  \\caf\xc3\xa9\n"
       "1  16  \\\xd0\x9f\xe2\x82\xac\n"
       "1  17  \\plain\n"
       "1  18  \\x\n"
       "7 records, 7 bytes\n",
       "",
       0},
      {"ListNamesOnlyEscapesC1AndBidiControls",
       kSteeringNames,
       {"list", "-1", "a.krob"},
       "a\\2332J\n"
       "b\\302\\2332J\n"
       "evil\\342\\200\\256fdp.exe\n"
       "caf\xc3\xa9\n"
       "\xd0\x9f\xe2\x82\xac\n"
       "plain\n"
       "x\n",
       "",
       0},
      // JSON keeps the bytes in name_hex; the name, where it is UTF-8, carries
      // the controls as \u escapes.
      {"ListJsonEscapesC1AndBidiControls",
       kSteeringNames,
       {"list", "--json", "--exclude", "plain", "--exclude", "x", "a.krob"},
       "{\"index\": 0, \"name\": null, \"name_hex\": \"5c619b324a\", \"position\": 12, "
       "\"length\": 1}\n"
       "{\"index\": 1, \"name\": \"\\\\b\\u009b2J\", \"name_hex\": \"5c62c29b324a\", "
       "\"position\": 13, \"length\": 1}\n"
       "{\"index\": 2, \"name\": \"\\\\evil\\u202efdp.exe\", \"name_hex\": "
       "\"5c6576696ce280ae6664702e657865\", \"position\": 14, \"length\": 1}\n"
       "{\"index\": 3, \"name\": \"\\\\caf\xc3\xa9\", \"name_hex\": \"5c636166c3a9\", "
       "\"position\": 15, \"length\": 1}\n"
       "{\"index\": 4, \"name\": \"\\\\\xd0\x9f\xe2\x82\xac\", \"name_hex\": "
       "\"5cd09fe282ac\", \"position\": 16, \"length\": 1}\n",
       "",
       0},
      {"TestNamesARecordEscaped",
       build_archive({{"evil\xe2\x80\xae"
                       "fdp.exe",
                       "1"}}),
       {"test", "a.krob"},
       "a.krob: 1 record, 0 failed, 1 warning\n",
       "krob: a.krob: evil\\342\\200\\256fdp.exe: record 0: warning: does not begin with a "
       "separator, so it is joined to the output directory's name with nothing between\n",
       0},
      {"CatNamesAMissingRecordEscaped",
       kSteeringNames,
       {"cat", "a.krob", "\xe2\x80\xae\x9b"},
       "",
       "krob: a.krob: \\342\\200\\256\\233: no record has this name\n",
       1},
      {"ListWithoutDirectory", header_bytes(0, 3, 12), {"list", "a.krob"}, "", kNoDirectory, 2},
      {"ListMissingArchive",
       kTwo,
       {"list", "none.krob"},
       "",
       "krob: none.krob: cannot open it: No such file or directory\n",
       2},
      {"ListDirectory", kTwo, {"list", "."}, "", "krob: .: cannot open it: Is a directory\n", 2},
      {"ListNamesOnly",
       build_archive({{"\\maps\\a b.lvl", "1"}, {"\\\\two\nlines", "2"}, {"top", "3"}}),
       {"l", "-1", "a.krob"},
       "maps/a b.lvl\ntwo\\012lines\ntop\n",
       "",
       0},
      {"ListNamesNulSeparatedAsTheyAre",
       build_archive({{"\\maps\\a b.lvl", "1"}, {"\\\\two\nlines", "2"}}),
       {"list", "-0", "a.krob"},
       std::string("maps/a b.lvl\0two\nlines\0", 23),
       "",
       0},
      {"ListExcludes",
       kTwo,
       {"list", "--exclude", "maps", "a.krob", "--exclude=nothing"},
       "11  17  \\readme.txt\n1 record, 11 bytes\n",
       "",
       0},
      {"ListNamesAndJsonTogether",
       kTwo,
       {"list", "-1", "--json", "a.krob"},
       "",
       "--json excludes -1\nRun with --help for more information.\n",
       2},
      {"ListJudgesControlNamesBeforePrinting",
       kControlNames,
       {"list", "-1", "a.krob"},
       "",
       "krob: a.krob: does not look like a krob archive: the names of 2 of 3 records hold control "
       "characters (bytes below 0x20); --force lists it anyway\n",
       2},
      {"ListForceListsWhatIsNotAnArchive",
       kControlNames,
       {"list", "-1", "--force", "a.krob"},
       "a\\001\nb\\002\nok\n",
       "",
       0},
      {"ListRefusesZeros",
       kZeros,
       {"list", "a.krob"},
       "",
       "krob: a.krob: does not look like a krob archive: its directory would start inside the "
       "12-byte header; --force lists it anyway\n",
       2},
      {"ListForceTakesZerosForAnEmptyArchive",
       kZeros,
       {"list", "--force", "a.krob"},
       "0 records, 0 bytes\n",
       "",
       0},
      {"ListRecordsAllPastTheEnd",
       by_hand({record_bytes("\\a", 5000, 10), record_bytes("\\b", 5000, 3)}),
       {"list", "a.krob"},
       "10  5000  \\a\n 3  5000  \\b\n2 records, 13 bytes\n",
       "",
       0},
      {"TestJudgesDataOverTheDirectory",
       kDataMisplaced,
       {"t", "a.krob"},
       "",
       "krob: a.krob: does not look like a krob archive: the data of 2 of 3 records start at a "
       "negative position or lie over the header or the directory; --force tests it anyway\n",
       2},
      {"TestForceChecksWhatIsNotAnArchive",
       kDataMisplaced,
       {"test", "--force", "a.krob"},
       "a.krob: 3 records, 1 failed, 0 warnings\n",
       "krob: a.krob: \\a: record 0: its data (position 200, length 100) does not lie in the file "
       "(229 bytes)\n",
       1},
      {"TestRefusesNoRecordsAndADirectoryPastTheEnd",
       header_bytes(0, 0, 4000) + "tail",
       {"test", "a.krob"},
       "",
       "krob: a.krob: does not look like a krob archive: it has no records, and its directory "
       "would start past the end of the file; --force tests it anyway\n",
       2},
      {"TestWarnsOnceAboutSharedData",
       kSharedData,
       {"test", "a.krob"},
       "a.krob: 4 records, 0 failed, 1 warning\n",
       "krob: a.krob: warning: the data of 3 of 4 records overlap other records' data: "
       "extraction would write 11 bytes from an archive of 305 bytes\n",
       0},
      {"CatRefusesWhatIsNotAnArchive",
       kControlNames,
       {"cat", "a.krob", "ok"},
       "",
       "krob: a.krob: does not look like a krob archive: the names of 2 of 3 records hold control "
       "characters (bytes below 0x20); --force reads it anyway\n",
       2},
      {"CatForceReadsWhatIsNotAnArchive",
       kControlNames,
       {"cat", "--force", "a.krob", "ok"},
       "3",
       "",
       0},
      {"TestCleanArchive",
       kTwo,
       {"test", "a.krob"},
       "a.krob: 2 records, 0 failed, 0 warnings\n",
       "",
       0},
      {"TestExcludes",
       build_archive({{"\\x\\..\\y", "1"}, {"\\ok", "2"}}),
       {"test", "--exclude", "x/**", "a.krob"},
       "a.krob: 1 record, 0 failed, 0 warnings\n",
       "",
       0},
      {"TestFailsEachNameRuleAndMissingData",
       by_hand({record_bytes("\\x\\..\\y", 12, 0), record_bytes("", 12, 0),
                record_bytes("\\dir\\", 12, 0), record_bytes("\\d\\.", 12, 0),
                record_bytes("\\c:d", 12, 0), record_bytes("\\Aux.txt\\e", 12, 0),
                record_bytes("\\.. \\f", 12, 0), record_bytes("\\far", 0x80000000u, 1),
                record_bytes("\\long", 12, 1000)}),
       {"test", "--portable", "a.krob"},
       "a.krob: 9 records, 9 failed, 0 warnings\n",
       "krob: a.krob: \\x\\..\\y: record 0: a \"..\" level leads out of the output directory\n"
       "krob: a.krob: : record 1: the name is empty, so the output path is the output directory "
       "itself\n"
       "krob: a.krob: \\dir\\: record 2: the name ends in a separator or a \".\" level, so it "
       "names a directory\n"
       "krob: a.krob: \\d\\.: record 3: the name ends in a separator or a \".\" level, so it "
       "names a directory\n"
       "krob: a.krob: \\c:d: record 4: a ':' names a drive or a data stream (Windows only)\n"
       "krob: a.krob: \\Aux.txt\\e: record 5: a level is a reserved device name (Windows only)\n"
       "krob: a.krob: \\.. \\f: record 6: a level of only dots and blanks is trimmed to another "
       "name (Windows only)\n"
       "krob: a.krob: \\far: record 7: its data (position 2147483648, length 1) does not lie in "
       "the file (660 bytes)\n"
       "krob: a.krob: \\long: record 8: its data (position 12, length 1000) does not lie in the "
       "file (660 bytes)\n",
       1},
      {"TestWarnsAboutClashesWithoutFailing",
       build_archive({{"\\m\\a", "1"},
                      {"\\m\\a", "2"},
                      {"\\m", "3"},
                      {"\\M\\A", "4"},
                      {"\\m\\a\\b", "5"},
                      {"plain", "6"}}),
       {"test", "a.krob"},
       "a.krob: 6 records, 0 failed, 6 warnings\n",
       "krob: a.krob: \\m\\a: record 1: warning: repeats the name of record 0; extraction leaves "
       "this one\n"
       "krob: a.krob: \\m: record 2: warning: is a directory level of the name of record 0; one "
       "of the two fails on extraction\n"
       "krob: a.krob: \\M\\A: record 3: warning: differs from the name of record 0 only in case, "
       "which is one file on Windows\n"
       "krob: a.krob: \\m\\a\\b: record 4: warning: has a directory level that record 2 writes "
       "as a file; one of the two fails on extraction\n"
       "krob: a.krob: \\m\\a\\b: record 4: warning: has a directory level that record 1 writes "
       "as a file; one of the two fails on extraction\n"
       "krob: a.krob: plain: record 5: warning: does not begin with a separator, so it is joined "
       "to the output directory's name with nothing between\n",
       0},
      {"TestWithoutDirectory", "KROB", {"test", "a.krob"}, "", kNoDirectory, 2},
      {"ExtractByItsAlias",
       kTwo,
       {"x", "-C", "out", "--exclude", "**", "a.krob"},
       "a.krob: 0 extracted, 0 skipped, 0 failed\n",
       "",
       0},
      {"CatInTheOrderGiven",
       kTwo,
       {"cat", "a.krob", "readme.txt", "\\maps\\a.lvl", "/maps/a.lvl"},
       "hello worldalphaalpha",
       "",
       0},
      {"CatTakesTheLastRecordOfAName",
       repeated,
       {"cat", "a.krob", "x/a", "\\x\\a", "b"},
       "newnewoldnew",
       "",
       0},
      {"CatReportsMissingNamesAndGoesOn",
       kTwo,
       {"cat", "a.krob", "nope", "readme.txt", "maps\\a.lvl", "maps"},
       "hello worldalpha",
       "krob: a.krob: nope: no record has this name\n"
       "krob: a.krob: maps: no record has this name\n",
       1},
      // What extraction leaves: m/a is replaced by record 2, whose name
      // differs in its form only; m/a/b and ..\\x are not written at all.
      {"CatPrintsWhatExtractionLeaves",
       by_hand({record_bytes("\\m\\a", 300, 3), record_bytes("\\m\\a\\b", 303, 3),
                record_bytes("m//./a", 303, 3), record_bytes("..\\x", 300, 3)},
               "oldnew"),
       {"cat", "a.krob", "m/a", "/m/a/b", "../x"},
       "new",
       "krob: a.krob: \\m\\a\\b: extraction does not write it: its name is refused or its "
       "path clashes with another record's (krob test says which)\n"
       "krob: a.krob: ..\\x: extraction does not write it: its name is refused or its path "
       "clashes with another record's (krob test says which)\n",
       1},
      {"CatTakesEitherSeparator",
       kTwo,
       {"cat", "a.krob", "maps\\a.lvl", "./maps/a.lvl", "\\maps/a.lvl"},
       "alphaalphaalpha",
       "",
       0},
      {"CatPassesOverExcluded",
       kTwo,
       {"cat", "--exclude", "*.txt", "a.krob", "readme.txt", "maps/a.lvl"},
       "alpha",
       "",
       0},
      {"CatDataNotInTheFile",
       by_hand({record_bytes("\\far", 84, 1000)}),
       {"cat", "a.krob", "far"},
       "",
       "krob: a.krob: \\far: its data does not lie in the file\n",
       1},
      {"NoCommand",
       kTwo,
       {},
       "",
       "A subcommand is required\nRun with --help for more information.\n",
       2},
      {"UnknownCommandNamedWithTheNearest",
       kTwo,
       {"unpack", "a.krob"},
       "",
       "krob: 'unpack' is not a krob command; did you mean 'extract'?\n"
       "Run with --help for more information.\n",
       2},
      {"OtherToolsWordForRemoveNamedSo",
       kTwo,
       {"rm", "a.krob", "readme.txt"},
       "",
       "krob: 'rm' is not a krob command; did you mean 'remove'?\n"
       "Run with --help for more information.\n",
       2},
      {"MistypedCommand",
       kTwo,
       {"lsit", "a.krob"},
       "",
       "krob: 'lsit' is not a krob command; did you mean 'list'?\n"
       "Run with --help for more information.\n",
       2},
      {"UnknownOption",
       kTwo,
       {"list", "--long", "a.krob"},
       "",
       "The following argument was not expected: --long\nRun with --help for more "
       "information.\n",
       2},
      {"ParserErrorsQuoteArgumentsEscaped",
       kTwo,
       {"list", "a.krob", "--\x1b[2J\xe2\x80\xae\x9b"},
       "",
       "The following argument was not expected: --\\033[2J\\342\\200\\256\\233\nRun with "
       "--help for more information.\n",
       2},
      {"CatWithoutNames",
       kTwo,
       {"cat", "a.krob"},
       "",
       "NAME is required\nRun with --help for more information.\n",
       2},
      {"ListExcludesAtAnyDepthWithoutASeparator",
       kDepths,
       {"list", "-1", "--exclude", "a.lvl", "a.krob"},
       "maps/b.lvl\n",
       "",
       0},
      {"ListExcludesFromTheTopWithASeparator",
       kDepths,
       {"list", "-1", "--exclude", "./a.lvl", "--exclude", "/maps/b*", "a.krob"},
       "maps/a.lvl\n",
       "",
       0},
      {"TestExcludesAtAnyDepth",
       kDepths,
       {"test", "--exclude", "*.lvl", "a.krob"},
       "a.krob: 0 records, 0 failed, 0 warnings\n",
       "",
       0},
      {"CatPassesOverExcludedAtAnyDepth",
       kDepths,
       {"cat", "--exclude", "a.lvl", "a.krob", "maps/a.lvl", "maps/b.lvl"},
       "3",
       "",
       0},
      {"ExtractPatternWithoutASeparatorSuggestsAnyDepth",
       kDepths,
       {"x", "-C", "out", "a.krob", "b.lvl", "maps/c*", "*.gz"},
       "a.krob: 0 extracted, 0 skipped, 0 failed\n",
       "krob: a.krob: b.lvl: no record matches this pattern, which is matched from the top "
       "level; **/b.lvl matches it at any depth\n"
       "krob: a.krob: maps/c*: no record matches this pattern\n"
       "krob: a.krob: *.gz: no record matches this pattern, which is matched from the top "
       "level; **/*.gz matches it at any depth\n",
       1},
      {"ExtractFromStandardInputNeedsADirectory",
       kTwo,
       {"extract", "-"},
       "",
       "krob: -: standard input has no name to take a directory from: give one with -C DIR (-C . "
       "for the current directory)\n",
       2},
      {"CatOperandsAfterAMarkerAnywhere",
       kDashNames,
       {"cat", "a.krob", "a.txt", "--", "-dash.txt", "-C"},
       "ADC",
       "",
       0},
      {"CatMarkerAfterAMarkerIsAName",
       kDashNames,
       {"cat", "a.krob", "a.txt", "--", "--", "a.txt"},
       "AMA",
       "",
       0},
      {"ExtractPatternsAfterAMarker",
       kDashNames,
       {"x", "a.krob", "--exclude", "**", "-C", "out", "a.txt", "--", "-C", "--"},
       "a.krob: 0 extracted, 0 skipped, 0 failed\n",
       "",
       0},
      {"ListOperandAfterAMarkerIsStillOneTooMany",
       kTwo,
       {"list", "a.krob", "--", "-1"},
       "",
       "The following argument was not expected: -1\nRun with --help for more information.\n",
       2},
      {"TarListNames", kTwo, {"tf", "a.krob"}, "maps/a.lvl\nreadme.txt\n", "", 0},
      {"TarListVerbose",
       kTwo,
       {"-tvf", "a.krob"},
       " 5  12  \\maps\\a.lvl\n11  17  \\readme.txt\n2 records, 16 bytes\n",
       "",
       0},
      {"SevenZipAddNamed",
       kTwo,
       {"a", "a.krob", "file"},
       "",
       "krob: 'a' is not a krob command; 7z's 'a' is krob add\nRun with --help for more "
       "information.\n",
       2},
      {"SevenZipUpdateNamed",
       kTwo,
       {"u", "a.krob", "file"},
       "",
       "krob: 'u' is not a krob command; 7z's 'u' is krob add, which replaces files of the same "
       "name\nRun with --help for more information.\n",
       2},
      {"SevenZipDeleteNamed",
       kTwo,
       {"d", "a.krob", "file"},
       "",
       "krob: 'd' is not a krob command; 7z's 'd' is krob remove\nRun with --help for more "
       "information.\n",
       2},
      {"TarStyleWordNamedWithItsCommand",
       kTwo,
       {"-czf", "a.krob"},
       "",
       "krob: '-czf' is not a krob command; did you mean 'create'?\nRun with --help for more "
       "information.\n",
       2},
      {"TarStyleWordWithoutTheArchiveLetter",
       kTwo,
       {"xv", "a.krob"},
       "",
       "krob: 'xv' is not a krob command; did you mean 'extract'?\nRun with --help for more "
       "information.\n",
       2},
      {"TestWarnsAboutNamesOnlyWindowsRefuses",
       build_archive({{"\\CON.txt", "1"}, {"\\a:b", "2"}, {"\\ok", "3"}}),
       {"test", "a.krob"},
       "a.krob: 3 records, 0 failed, 2 warnings\n",
       "krob: a.krob: \\CON.txt: record 0: warning: a level is a reserved device name (Windows "
       "only); --portable fails it\n"
       "krob: a.krob: \\a:b: record 1: warning: a ':' names a drive or a data stream (Windows "
       "only); --portable fails it\n",
       0},
      {"TestPortableFailsNamesOnlyWindowsRefuses",
       build_archive({{"\\CON.txt", "1"}, {"\\a:b", "2"}, {"\\ok", "3"}}),
       {"test", "--portable", "a.krob"},
       "a.krob: 3 records, 2 failed, 0 warnings\n",
       "krob: a.krob: \\CON.txt: record 0: a level is a reserved device name (Windows only)\n"
       "krob: a.krob: \\a:b: record 1: a ':' names a drive or a data stream (Windows only)\n",
       1},
      {"Version", kTwo, {"--version"}, "krob " KROB_VERSION "\n", "", 0},
  };
}

// Holds no state of its own; each row gets a fresh Sandbox inside the test body.
class KrobCaseTest : public testing::TestWithParam<KrobCase> {};

// Every row shares this one body, so a row can differ only in bytes, words and expectations; no
// row can lay down more files or choose another working directory.
TEST_P(KrobCaseTest, PrintsExactlyAndWritesNothing) {
  const KrobCase& c = GetParam();
  Sandbox sandbox;
  // The archive is always named a.krob, which is why rows pass "a.krob" and why the expected
  // messages read "krob: a.krob: ...".
  testing_support::write_file(sandbox.root / "a.krob", c.archive);
  std::vector<std::string> argv{KROB_BINARY};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // The sandbox root is the working directory, so relative operands such as a.krob and "-C out"
  // resolve inside it.
  const ProcessResult result = testing_support::run_process(argv, sandbox.root);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.exit_status, c.status);
  // Checked last and for every row: the sandbox must hold only a.krob, with its bytes unchanged.
  // So an extract that is refused or fully excluded must not even make its -C directory, and no
  // command may change the archive.
  EXPECT_EQ(testing_support::snapshot(sandbox.root),
            (testing_support::Tree{{"a.krob", c.archive}}));
}

// gtest rejects a generated name that is empty, repeated, or holds characters other than letters,
// digits and underscores, so each new row needs a fresh CamelCase title.
INSTANTIATE_TEST_SUITE_P(Krob, KrobCaseTest, testing::ValuesIn(krob_cases()),
                         [](const auto& info) { return info.param.title; });

// Help for the program and for each command goes to standard output, names
// every command and option, and exits 0.
TEST(KrobTest, HelpForEachCommand) {
  // One sandbox serves all runs, since help reads no archive.
  Sandbox sandbox;
  const struct {
    std::vector<std::string> args;
    // Words that must each appear somewhere in the help. The search is for substrings, so a short
    // one such as "-1" would also pass if it turned up only inside a longer word.
    std::vector<std::string> mentions;
  } cases[] = {
      {{"--help"}, {"create", "list", "test", "cat", "extract", "--version"}},
      {{"list", "--help"}, {"--json", "-1", "-0", "--exclude", "ARCHIVE"}},
      {{"test", "--help"}, {"--portable", "--exclude", "ARCHIVE"}},
      {{"cat", "--help"}, {"--exclude", "ARCHIVE", "NAME"}},
      {{"x", "--help"},
       {"-C", "--jobs", "--keep-existing", "--skip-existing", "--progress", "--no-progress",
        "--verbose", "--quiet", "--force", "--exclude", "ARCHIVE", "PATTERN"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KROB_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Status 0 and an empty standard error are required for each help, so help must go to standard
    // output.
    const ProcessResult result = testing_support::run_process(argv, sandbox.root);
    EXPECT_EQ(result.exit_status, 0) << c.args[0];
    EXPECT_EQ(result.err, "");
    for (const std::string& word : c.mentions) {
      EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
    // The positional that keeps "--" working has no place in the usage line.
    EXPECT_EQ(result.out.find("[]"), std::string::npos) << result.out;
  }
}

// Standard output opened for appending (a shell's >>), where the kernel will
// not copy into the file: the data still arrives behind what was there.
TEST(KrobTest, CatAppendsToAFileOpenedForAppending) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "a.krob", kTwo);
  testing_support::write_file(sandbox.root / "log", "start ");
  // The redirection is left to /bin/sh, so standard output is a descriptor opened for appending,
  // as a user's shell gives it. The log's "start " must stay in front, followed by the two
  // records' data in the order named, with nothing between them.
  const ProcessResult result = testing_support::run_process(
      {"/bin/sh", "-c", std::string(KROB_BINARY) + " cat a.krob readme.txt maps/a.lvl >>log"},
      sandbox.root);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(testing_support::read_file(sandbox.root / "log"), "start hello worldalpha");
}

// A full disk behind standard output is reported, with status 1; cat, which
// writes past stdio, reports it per record.
TEST(KrobTest, FullStandardOutputIsReported) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "a.krob", kTwo);
  // Each args string begins with a blank because it is glued straight onto the binary's path to
  // form the shell command.
  const struct {
    const char* args;
    std::string err;
  } cases[] = {
      {" list a.krob", "krob: a.krob: writing to standard output failed\n"},
      {" test a.krob", "krob: a.krob: writing to standard output failed\n"},
      {" cat a.krob readme.txt",
       "krob: a.krob: \\readme.txt: copying its data to standard output failed\n"},
  };
  for (const auto& c : cases) {
    // /dev/full opens fine but fails every write, so each command can only fail when it writes.
    // cat's message names the record whose copy failed; list and test name only the archive.
    const ProcessResult result = testing_support::run_process(
        {"/bin/sh", "-c", std::string(KROB_BINARY) + c.args + " >/dev/full"}, sandbox.root);
    EXPECT_EQ(result.exit_status, 1) << c.args;
    EXPECT_EQ(result.err, c.err);
  }
}

// A reader that goes away (`| head -c 1`) ends the command quietly with the
// status a shell shows for SIGPIPE, where the output fills the pipe first.
TEST(KrobTest, ClosedPipeEndsQuietly) {
  Sandbox sandbox;
  std::vector<krob::Entry> entries;
  // Twenty thousand records, the first holding 1 << 20 bytes of 'x' and the rest empty, so most
  // commands have far more to write than a pipe holds and are still writing when head exits after
  // one byte.
  for (int i = 0; i < 20000; ++i) {
    entries.push_back({"\\f" + std::to_string(i), i == 0 ? std::string(1 << 20, 'x') : ""});
  }
  testing_support::write_file(sandbox.root / "a.krob", build_archive(entries));
  // A trailing '#' marks a command whose words already name the archive; the '#' is dropped
  // instead of " a.krob" being appended.
  for (const char* args :
       {"list", "list --json", "list -0", "cat a.krob f0 f0 #", "test", "extract -v -C out"}) {
    std::string command = std::string(KROB_BINARY) + " " + args;
    if (command.back() == '#') {
      command.pop_back();
    } else {
      command += " a.krob";
    }
    // bash, not sh, for PIPESTATUS, whose first element is krob's status rather than head's. echo
    // makes that status the only standard output of the run, since krob's output goes to head and
    // head's goes to /dev/null.
    const ProcessResult result = testing_support::run_process(
        {"/bin/bash", "-c", command + " | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}"},
        sandbox.root);
    EXPECT_EQ(result.err, "") << args;
    // 141 is what bash reports for a process ended by SIGPIPE, 128 + 13. test is the one command
    // expected to exit 0: with these records its output is written in full before the pipe closes.
    EXPECT_EQ(result.out, std::string(args) == "test" ? "0\n" : "141\n") << args;
  }
}

// The system's reason for an archive that cannot be opened: a file the user
// may not read, as an unprivileged user.
TEST(KrobTest, OpenFailureNamesTheReason) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "a.krob", kTwo);
  // Mode 0 takes away every permission, so an ordinary owner can no longer open the file. Root is
  // not stopped by permissions, hence the branch below.
  ASSERT_EQ(chmod((sandbox.root / "a.krob").c_str(), 0), 0);
  testing_support::ProcessLimits limits;
  // As root, the run is moved to another user id and the sandbox is opened for everyone to search
  // and read. That user then reaches a.krob, and the open fails on the file's own mode rather than
  // on the directory.
  if (geteuid() == 0) {
    limits.user_id = 65534;
    ASSERT_EQ(chmod(sandbox.root.c_str(), 0755), 0);
  }
  const ProcessResult result = testing_support::run_krob(sandbox.root, {"list", "a.krob"}, limits);
  // The text after "cannot open it: " is the system's message for the failed open.
  EXPECT_EQ(result.err, "krob: a.krob: cannot open it: Permission denied\n");
  EXPECT_EQ(result.exit_status, 2);
}

// A file that is not a regular one, given as the archive: every command that
// reads one answers as list does, and makes nothing.
TEST(KrobTest, ArchiveThatIsNoRegularFile) {
  Sandbox sandbox;
  // Nothing ever writes to this FIFO, so each command must turn it away without waiting to read
  // from it.
  ASSERT_EQ(mkfifo((sandbox.root / "p.krob").c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(sandbox.root / "d.krob"));
  const struct {
    const char* archive;
    const char* reason;
  } files[] = {
      {"p.krob",
       "not a regular file (a pipe, socket or device), which cannot be read at any position"},
      {"d.krob", "Is a directory"},
  };
  // Both kinds of file go through every command that takes an archive. Each run must print nothing
  // on standard output, give the same one-line message and exit 2.
  for (const auto& file : files) {
    const std::vector<std::vector<std::string>> commands = {
        {"list", file.archive},
        {"test", file.archive},
        {"cat", file.archive, "x"},
        {"extract", "-C", "out", file.archive},
    };
    for (const auto& args : commands) {
      const ProcessResult result = testing_support::run_krob(sandbox.root, args);
      EXPECT_EQ(result.out, "") << args[0] << " " << file.archive;
      EXPECT_EQ(result.err,
                "krob: " + std::string(file.archive) + ": cannot open it: " + file.reason + "\n")
          << args[0] << " " << file.archive;
      EXPECT_EQ(result.exit_status, 2) << args[0] << " " << file.archive;
    }
  }
  // Checked once, after all eight runs: the extract runs, refused at the open, never made their -C
  // directory.
  EXPECT_FALSE(std::filesystem::exists(sandbox.root / "out"));
}

// Memory that runs out where the programs do not test for it (here a copy of
// an argument) ends the run with a word on standard error, not an abort.
TEST(KrobTest, MemoryRunningOutWhereNotTestedEndsTheRun) {
  if (testing_support::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer answers a failed operator new with null, not bad_alloc";
  }
  Sandbox sandbox;
  const std::string long_name(100000, 'a');  // below the system's limit for one argument
  testing_support::ProcessLimits limits;
  // The limit, 1 << 16 = 65536 bytes, is below the 100000-byte name, so a copy of the argument is
  // too large for it.
  limits.largest_allocation_bytes = 1 << 16;
  const struct {
    std::vector<std::string> argv;
    const char* err;
  } runs[] = {
      {{ROZUVI_BINARY, long_name + ".krob"}, "rozuvi: out of memory\n"},
      {{KROB_BINARY, "list", long_name + ".krob"}, "krob: out of memory\n"},
  };
  // Both programs are held to the same outcome: no standard output, a one-line "out of memory"
  // message under the program's own name, and status 2.
  for (const auto& run : runs) {
    const ProcessResult result = testing_support::run_process(run.argv, sandbox.root, limits);
    EXPECT_EQ(result.out, "") << run.err;
    EXPECT_EQ(result.err, run.err);
    EXPECT_EQ(result.exit_status, 2) << run.err;
  }
}

// A header read while an update rewrites its count and position may see a
// mix of old and new: the header is read again after the directory, and a
// load from a header that changed is made again. Each program, told by a
// preloaded library that its first read of the header saw such a mix, prints
// what it prints for the file as it is.
TEST(KrobTest, HeaderThatChangedWhileReadIsReadAgain) {
  if (testing_support::kAddressSanitizer) {
    GTEST_SKIP() << "a preloaded library cannot come before AddressSanitizer's runtime";
  }
  Sandbox sandbox;
  // "alpha" and "beta" fill bytes 12 to 20, so the directory starts at 21 and the file is 21 + 2 *
  // 72 = 165 bytes.
  const std::string archive = build_archive({{"\\a", "alpha"}, {"\\b", "beta"}});  // records at 21
  testing_support::write_file(sandbox.root / "a.krob", archive);
  const std::vector<std::vector<std::string>> commands = {
      {KROB_BINARY, "list", "a.krob"},
      {ROZUVI_BINARY, "a.krob", "out"},
  };
  // Each mix is "count,position" for the header the first read is told it saw. "3,21" needs 21 + 3
  // * 72 = 237 bytes against the file's 165, and "2,12" puts the directory over "alpha".
  const char* mixes[] = {
      "1,21",  // the old count: one record fewer
      "3,21",  // a count whose records run past the end
      "2,12",  // a position in the data
  };
  for (const auto& argv : commands) {
    // The run without the library is the reference that each mixed run must reproduce exactly, and
    // it must itself succeed.
    const ProcessResult plain = testing_support::run_process(argv, sandbox.root);
    ASSERT_EQ(plain.exit_status, 0) << argv[1];
    for (const char* mix : mixes) {
      // out is removed before each run so rozuvi always extracts into a fresh directory; krob list
      // makes none, so for it this removes nothing.
      std::filesystem::remove_all(sandbox.root / "out");
      // The variables are set in this process only around the one run and cleared straight after,
      // so the reference runs and every later test go without the library.
      setenv("LD_PRELOAD", HEADER_CHANGE_LIBRARY, 1);
      setenv("ROZUVI_TEST_FIRST_HEADER", mix, 1);
      const ProcessResult mixed = testing_support::run_process(argv, sandbox.root);
      unsetenv("LD_PRELOAD");
      unsetenv("ROZUVI_TEST_FIRST_HEADER");
      EXPECT_EQ(mixed.out, plain.out) << argv[1] << " " << mix;
      EXPECT_EQ(mixed.err, plain.err) << argv[1] << " " << mix;
      EXPECT_EQ(mixed.exit_status, 0) << argv[1] << " " << mix;
    }
  }
  // out holds what the last rozuvi run, the one with the "2,12" mix, extracted.
  EXPECT_EQ(testing_support::read_file(sandbox.root / "out/a"), "alpha");
  EXPECT_EQ(testing_support::read_file(sandbox.root / "out/b"), "beta");
}

// Runs `argv` with `input` as its standard input; the test's own is put back.
ProcessResult run_reading(const Sandbox& sandbox, const std::vector<std::string>& argv, int input) {
  // The whole test process shares one standard input. It is moved aside with dup, replaced with
  // dup2 for the run, and put back afterwards; `input` stays open and belongs to the caller.
  const int saved = dup(STDIN_FILENO);
  dup2(input, STDIN_FILENO);
  ProcessResult result = testing_support::run_process(argv, sandbox.root);
  dup2(saved, STDIN_FILENO);
  close(saved);
  return result;
}

struct PipedRun {
  ProcessResult result;
  std::string left;  // what krob left unread in the pipe
};

// Runs `argv` reading a pipe that holds `bytes` and then ends.
PipedRun run_piped(const Sandbox& sandbox, const std::vector<std::string>& argv,
                   const std::string& bytes) {
  // The pipe is filled before anything reads it, so `bytes` must fit in the pipe's buffer or the
  // write would block. The largest input here is 172 + 30000 bytes.
  int ends[2];
  PipedRun run;
  if (pipe(ends) != 0 ||
      write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ADD_FAILURE() << "cannot fill a pipe";
    return run;
  }
  // Closing the write end before the run lets krob see end of file after the last byte, and lets
  // the drain below stop once the pipe is empty.
  close(ends[1]);
  run.result = run_reading(sandbox, argv, ends[0]);
  char piece[4096];
  // Whatever krob did not consume is still in the pipe after it exits; read returns 0 once that is
  // gone, because no writer remains.
  for (ssize_t got; (got = read(ends[0], piece, sizeof piece)) > 0;) {
    run.left.append(piece, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  return run;
}

// "-" reads standard input only as far as the archive reaches, and refuses
// at once a header no archive has ("y\ny\n..." from `yes`): what follows
// stays unread. The library and the internal reading code alike.
TEST(KrobTest, StandardInputIsReadOnlyAsFarAsTheArchiveReaches) {
  Sandbox sandbox;
  const std::string junk(30000, 'j');
  // kTwo is 28 bytes of header and data plus 2 * 72 bytes of records, 172 in all, with the
  // directory last. The 30000 bytes of junk behind it must come back untouched.
  const PipedRun listed = run_piped(sandbox, {KROB_BINARY, "list", "-"}, kTwo + junk);
  EXPECT_EQ(listed.result.out,
            " 5  12  \\maps\\a.lvl\n11  17  \\readme.txt\n2 records, 16 bytes\n");
  EXPECT_EQ(listed.result.exit_status, 0) << listed.result.err;
  EXPECT_EQ(listed.left, junk);
  // Extracting from "-" must likewise take only those 172 bytes while still writing readme.txt
  // under out.
  const PipedRun extracted =
      run_piped(sandbox, {KROB_BINARY, "extract", "-C", "out", "-"}, kTwo + junk);
  EXPECT_EQ(extracted.result.exit_status, 0) << extracted.result.err;
  EXPECT_EQ(testing_support::read_file(sandbox.root / "out/readme.txt"), "hello world");
  EXPECT_EQ(extracted.left, junk);

  // 15000 copies of "y\n", as `yes` would print. Only its first 12 bytes may be taken by any of
  // the three commands before they refuse.
  std::string yes;
  while (yes.size() < 30000) {
    yes += "y\n";
  }
  // extract writes under -C, as standard input has no name to take a directory from.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"list"}, {"test"}, {"extract", "-C", "out"}}) {
    std::vector<std::string> argv{KROB_BINARY};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.push_back("-");
    const PipedRun refused = run_piped(sandbox, argv, yes);
    EXPECT_EQ(refused.result.err,
              "krob: -: standard input is not a krob archive: its record count needs a "
              "directory larger than 4 GiB\n")
        << command[0];
    EXPECT_EQ(refused.result.exit_status, 2) << command[0];
    // Exactly the 12 header bytes are consumed: the record count alone decides the refusal, before
    // any directory is read.
    EXPECT_EQ(refused.left.size(), yes.size() - 12) << command[0];
  }
}

// A terminal on standard input is refused before anything is read from it,
// and a copy that cannot be made names the directory it was to go in.
TEST(KrobTest, StandardInputThatCannotBeCopied) {
  Sandbox sandbox;
  {
    testing_support::PseudoTerminal pty;
    ASSERT_EQ(testing_support::open_pseudo_terminal(pty), 0);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"list"}, {"extract", "-C", "out"}}) {
      // An end of file waits on the terminal, so that a read would not block.
      ASSERT_EQ(write(pty.controller, "\x04", 1), 1);
      std::vector<std::string> argv{KROB_BINARY};
      argv.insert(argv.end(), command.begin(), command.end());
      argv.push_back("-");
      // The terminal side of the pseudo terminal becomes krob's standard input, so "-" names a
      // terminal.
      const ProcessResult refused = run_reading(sandbox, argv, pty.terminal);
      EXPECT_EQ(refused.err,
                "krob: -: refusing to read an archive from a terminal: name the archive, or "
                "redirect standard input from a file or a pipe\n")
          << command[0];
      EXPECT_EQ(refused.exit_status, 2) << command[0];
    }
  }

  // A directory that does not exist, given as TMPDIR to krob alone through /usr/bin/env. Spooling
  // the piped archive must then fail, and the message names that directory with the system's
  // reason.
  const std::string missing = (sandbox.root / "missing").string();
  const PipedRun failed =
      run_piped(sandbox, {"/usr/bin/env", "TMPDIR=" + missing, KROB_BINARY, "list", "-"}, kTwo);
  EXPECT_EQ(failed.result.err,
            "krob: -: cannot spool standard input in " + missing + ": No such file or directory\n");
  EXPECT_EQ(failed.result.exit_status, 2);
}

// Bash completion of commands, their options and names: names one level at a
// time, quoted for the shell, from a word typed with quotes or escapes, after
// the command's alias.
TEST(KrobTest, CompletionQuotesNamesOneLevelAtATime) {
  Sandbox sandbox;
  // The names hold a blank at two levels and a directory two deep, so replies need quoting for the
  // shell and stop at one level.
  testing_support::write_file(
      sandbox.root / "a.krob",
      build_archive({{"\\my maps\\a b.lvl", "1"}, {"\\my maps\\deep\\c", "2"}, {"\\top", "3"}}));
  // An empty directory named mnt, the sandbox's only entry besides a.krob. Path completion for a
  // mount point or for a file to add therefore has exactly one answer beginning with "m".
  std::filesystem::create_directory(sandbox.root / "mnt");
  // The script is found from this source file's path, two levels up and then into tools/, so it
  // depends on __FILE__ holding the source's path within the project.
  const std::string script =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "tools/krob.bash-completion";
  const struct {
    const char* words;
    std::string replies;
  } cases[] = {
      {"krob cat a.krob ''", "[my\\ maps/][top]"},
      {"krob x a.krob my\\ maps/", "[my\\ maps/a\\ b.lvl][my\\ maps/deep/]"},
      {"krob extract -C out --exclude x a.krob \"'my maps/d\"", "[my\\ maps/deep/]"},
      {"krob cat a.krob t", "[top]"},
      {"krob list --fo", "[--force]"},
      {"krob mount --fo", "[--foreground][--force]"},
      {"krob mount -o ro a.krob m", "[mnt]"},
      {"krob test --p", "[--portable]"},
      {"krob xvf a.krob t", "[top]"},
      {"krob tvf --j", "[--json]"},
      {"krob re", "[remove]"},
      {"krob co", "[compact]"},
      {"krob add --no-", "[--no-replace][--no-align][--no-wait]"},
      {"krob add a.krob m", "[mnt]"},
      {"krob remove --no-wait a.krob my\\ maps/", "[my\\ maps/a\\ b.lvl][my\\ maps/deep/]"},
      {"krob compact --no-", "[--no-align][--no-wait]"},
  };
  for (const auto& c : cases) {
    // The binary's directory goes first on PATH, so a krob looked up there is the built one. bash
    // splits `words` into COMP_WORDS with its usual quoting, COMP_CWORD points at the last word,
    // and _krob fills COMPREPLY. printf wraps each reply in brackets, so blanks inside a reply can
    // be seen.
    const ProcessResult result = testing_support::run_process(
        {"/bin/bash", "-c",
         "PATH=" + std::filesystem::path(KROB_BINARY).parent_path().string() + ":$PATH; . " +
             script + "; COMP_WORDS=(" + c.words +
             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _krob; printf '[%s]' \"${COMPREPLY[@]}\""},
        sandbox.root);
    // The replies must match in content and in order; standard error is printed only to explain a
    // mismatch.
    EXPECT_EQ(result.out, c.replies) << c.words << "\n" << result.err;
  }
}

}  // namespace
