// `krob add`, `krob remove` and `krob compact` as a user runs them, and the
// library call under them: what the archive lists and extracts to after each,
// that no byte the old directory names is written over, and that a stop at
// any step leaves the old archive or the new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "krob/krob.h"
#include "krob_writer.h"
#include "support/krob_binary.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessLimits;
using testing_support::read_file;
using testing_support::run_krob;
using testing_support::Sandbox;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::write_file;

// What `krob extract` writes from `archive` into a fresh directory.
Tree extracted(const fs::path& dir, const std::string& archive) {
  fs::remove_all(dir / "x");
  const auto result = run_krob(dir, {"extract", "-q", "-C", "x", archive});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return fs::exists(dir / "x") ? snapshot(dir / "x") : Tree();
}

std::string listing(const fs::path& dir, const std::string& archive) {
  const auto result = run_krob(dir, {"list", "--json", archive});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.out;
}

// The listing without positions: what compaction keeps.
std::string names_and_lengths(const fs::path& dir, const std::string& archive) {
  const auto result = run_krob(dir, {"list", "-1", archive});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return result.out;
}

// A tree of small files and one of several pages, and the archive made of it.
struct Fixture {
  Sandbox box;
  fs::path dir = box.root;
  Fixture() {
    write_file(dir / "t/a.txt", "alpha");
    write_file(dir / "t/maps/one.map", "map one");
    write_file(dir / "t/maps/two.map", "map two");
    write_file(dir / "t/big.bin", std::string(70000, 'b'));
    EXPECT_EQ(run_krob(dir, {"create", "a.krob", "t"}).exit_status, 0);
    write_file(dir / "n/a.txt", "new alpha");
    write_file(dir / "n/extra/e.txt", "extra");
  }
};

// Bytes [0, 4) and [12, size) of the old archive stand unchanged in the new.
void expect_old_bytes_kept(const std::string& before, const std::string& after) {
  ASSERT_GE(after.size(), before.size());
  EXPECT_EQ(after.substr(0, 4), before.substr(0, 4));
  EXPECT_TRUE(after.compare(12, before.size() - 12, before, 12) == 0);
}

TEST(Update, AddReplacesSamePathKeepsOrderAndAppendsOnly) {
  Fixture f;
  const std::string before = read_file(f.dir / "a.krob");
  const auto added = run_krob(f.dir, {"add", "-C", "n", "a.krob", "a.txt", "extra"});
  EXPECT_EQ(added.exit_status, 0) << added.err;
  EXPECT_EQ(added.err, "");
  expect_old_bytes_kept(before, read_file(f.dir / "a.krob"));
  // \a.txt leaves; the others keep their order; the new records come last.
  EXPECT_EQ(run_krob(f.dir, {"list", "-1", "a.krob"}).out,
            "big.bin\nmaps/one.map\nmaps/two.map\na.txt\nextra/e.txt\n");
  Tree expected = snapshot(f.dir / "t");
  expected["a.txt"] = "new alpha";
  expected["extra"] = testing_support::kDirectory;
  expected["extra/e.txt"] = "extra";
  EXPECT_EQ(extracted(f.dir, "a.krob"), expected);
  EXPECT_EQ(run_krob(f.dir, {"test", "a.krob"}).exit_status, 0);
}

TEST(Update, NoReplaceRefusesAndChangesNothing) {
  Fixture f;
  const std::string before = read_file(f.dir / "a.krob");
  const auto result = run_krob(f.dir, {"add", "--no-replace", "-C", "n", "a.krob", "a.txt"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("\\a.txt: already in the archive"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(f.dir / "a.krob"), before);
}

TEST(Update, RemoveDropsMatchesMovesNoDataAndFlagsUnmatchedPatterns) {
  Fixture f;
  const std::string before = read_file(f.dir / "a.krob");
  const auto result = run_krob(f.dir, {"remove", "a.krob", "maps/*.map", "nothing*"});
  EXPECT_EQ(result.exit_status, 1);
  // As extract says it, with the form that would reach below the top level.
  EXPECT_NE(result.err.find("krob: a.krob: nothing*: no record matches this pattern, which is "
                            "matched from the top level; **/nothing* matches it at any depth\n"),
            std::string::npos)
      << result.err;
  expect_old_bytes_kept(before, read_file(f.dir / "a.krob"));
  EXPECT_EQ(run_krob(f.dir, {"list", "-1", "a.krob"}).out, "a.txt\nbig.bin\n");
  Tree expected = snapshot(f.dir / "t");
  expected.erase("maps");
  expected.erase("maps/one.map");
  expected.erase("maps/two.map");
  EXPECT_EQ(extracted(f.dir, "a.krob"), expected);
  // Only matching patterns: status 0.
  EXPECT_EQ(run_krob(f.dir, {"remove", "a.krob", "a.txt"}).exit_status, 0);
  EXPECT_EQ(run_krob(f.dir, {"list", "-1", "a.krob"}).out, "big.bin\n");
}

// Sets an environment variable for the children started while it lives.
struct ScopedVariable {
  const char* name;
  ScopedVariable(const char* n, const char* value) : name(n) { setenv(name, value, 1); }
  ~ScopedVariable() { unsetenv(name); }
};

TEST(Update, StopAfterEachStepLeavesTheOldOrTheNewArchive) {
  struct Case {
    const char* step;
    bool new_archive;
  };
  for (const Case c : {Case{"appended", false}, Case{"synced", false}, Case{"flipped", true},
                       Case{"done", true}}) {
    SCOPED_TRACE(c.step);
    Fixture f;
    const std::string old_listing = listing(f.dir, "a.krob");
    const std::string old_names = names_and_lengths(f.dir, "a.krob");
    const std::uintmax_t old_size = fs::file_size(f.dir / "a.krob");
    const Tree old_tree = extracted(f.dir, "a.krob");
    fs::copy_file(f.dir / "a.krob", f.dir / "b.krob");
    ASSERT_EQ(run_krob(f.dir, {"add", "-C", "n", "b.krob", "a.txt", "extra"}).exit_status, 0);
    const std::string new_listing = listing(f.dir, "b.krob");
    const Tree new_tree = extracted(f.dir, "b.krob");
    {
      const ScopedVariable stop("KROB_UPDATE_STOP_AFTER", c.step);
      EXPECT_EQ(run_krob(f.dir, {"add", "-C", "n", "a.krob", "a.txt", "extra"}).exit_status, 86);
    }
    const auto test = run_krob(f.dir, {"test", "a.krob"});
    EXPECT_EQ(test.exit_status, 0) << test.err;
    EXPECT_EQ(listing(f.dir, "a.krob"), c.new_archive ? new_listing : old_listing);
    EXPECT_EQ(extracted(f.dir, "a.krob"), c.new_archive ? new_tree : old_tree);
    if (!c.new_archive) {
      // What the stopped update appended is named by nothing, and compact
      // takes it out without changing what the archive holds.
      EXPECT_GT(fs::file_size(f.dir / "a.krob"), old_size);
      EXPECT_NE(test.out.find("no record names"), std::string::npos) << test.out;
      ASSERT_EQ(run_krob(f.dir, {"compact", "a.krob"}).exit_status, 0);
      EXPECT_EQ(names_and_lengths(f.dir, "a.krob"), old_names);
      EXPECT_EQ(extracted(f.dir, "a.krob"), old_tree);
      EXPECT_EQ(run_krob(f.dir, {"test", "a.krob"}).out.find("no record names"), std::string::npos);
    }
  }
}

TEST(Update, FailureBeforeTheFlipCutsTheFileBack) {
  Fixture f;
  const std::string before = read_file(f.dir / "a.krob");
  {
    const ScopedVariable fail("KROB_UPDATE_FAIL_AFTER", "synced");
    const auto result = run_krob(f.dir, {"add", "-C", "n", "a.krob", "a.txt"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_NE(result.err.find("not changed"), std::string::npos) << result.err;
  }
  EXPECT_EQ(read_file(f.dir / "a.krob"), before);
  // A write the file-size limit stops part of the way.
  write_file(f.dir / "n/huge.bin", std::string(200000, 'h'));
  ProcessLimits limits;
  limits.file_size_bytes = static_cast<long long>(before.size()) + 100000;
  const auto result = run_krob(f.dir, {"add", "-C", "n", "a.krob", "huge.bin"}, limits);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("cannot write: File too large"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(f.dir / "a.krob"), before);
}

TEST(Update, SigkillAtRandomMomentsLeavesTheOldOrTheNewArchive) {
  Fixture f;
  for (int i = 0; i < 12; ++i) {
    write_file(f.dir / "n/large" / std::to_string(i),
               std::string(300000, static_cast<char>('a' + i)));
  }
  fs::copy_file(f.dir / "a.krob", f.dir / "base.krob");
  const std::string old_listing = listing(f.dir, "a.krob");
  const Tree old_tree = extracted(f.dir, "a.krob");
  ASSERT_EQ(run_krob(f.dir, {"add", "-C", "n", "a.krob", "large", "a.txt"}).exit_status, 0);
  const std::string new_listing = listing(f.dir, "a.krob");
  const Tree new_tree = extracted(f.dir, "a.krob");
  std::mt19937 random(24);
  int old_seen = 0;
  int new_seen = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    fs::copy_file(f.dir / "base.krob", f.dir / "a.krob", fs::copy_options::overwrite_existing);
    const auto child = testing_support::start_process(
        {KROB_BINARY, "add", "-C", "n", "a.krob", "large", "a.txt"}, f.dir);
    usleep(std::uniform_int_distribution<useconds_t>(0, 30000)(random));
    kill(child.pid, SIGKILL);
    testing_support::finish_process(child);
    EXPECT_EQ(run_krob(f.dir, {"test", "a.krob"}).exit_status, 0);
    const std::string now = listing(f.dir, "a.krob");
    ASSERT_TRUE(now == old_listing || now == new_listing) << now;
    EXPECT_EQ(extracted(f.dir, "a.krob"), now == old_listing ? old_tree : new_tree);
    (now == old_listing ? old_seen : new_seen) += 1;
  }
  RecordProperty("old_seen", old_seen);
  RecordProperty("new_seen", new_seen);
}

TEST(Update, SecondUpdaterWaitsOrFailsAtOnceWithNoWait) {
  Fixture f;
  const std::string before = read_file(f.dir / "a.krob");
  // Close-on-exec: a child that kept the opening would keep the lock.
  const int fd = open((f.dir / "a.krob").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &whole), 0);
  const auto refused = run_krob(f.dir, {"remove", "--no-wait", "a.krob", "a.txt"});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_NE(refused.err.find("another krob is changing it"), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(f.dir / "a.krob"), before);
  // Without --no-wait it goes on once the lock is let go.
  const auto waiting =
      testing_support::start_process({KROB_BINARY, "remove", "a.krob", "a.txt"}, f.dir);
  close(fd);
  EXPECT_EQ(testing_support::finish_process(waiting).exit_status, 0);
  EXPECT_EQ(run_krob(f.dir, {"list", "-1", "a.krob"}).out, "big.bin\nmaps/one.map\nmaps/two.map\n");
}

TEST(Update, AppendPastTwoGibIsRefusedBeforeAnythingIsWritten) {
  Sandbox box;
  // A record whose data (past the end of this cut-short copy) ends just
  // below 2^31: whatever is added would start there or later.
  std::string archive = krob::header_bytes(krob::kFirstWord, 2, 12);
  archive += krob::record_bytes("\\small", 156, 3);
  archive += krob::record_bytes("\\far", 0x7ffffff0u, 0x10);
  archive += "abc";
  write_file(box.root / "far.krob", archive);
  write_file(box.root / "n.txt", "new");
  const auto result = run_krob(box.root, {"add", "far.krob", "n.txt"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("byte 2147483648"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("krob compact"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(box.root / "far.krob"), archive);
}

// add goes on past what a record cannot hold, as create does: a file of
// 4 GiB or more (sparse here) is named and left out, the rest added, and
// the count is of files, those below a directory left out included.
TEST(Update, AddLeavesOutWhatARecordCannotHoldAndAddsTheRest) {
  Fixture f;
  write_file(f.dir / "n/big", "");
  fs::resize_file(f.dir / "n/big", std::uint64_t{1} << 32);
  const auto result = run_krob(f.dir, {"add", "-C", "n", "a.krob", "big", "extra"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "krob: n/big: cannot store: 4294967296 bytes; an archive stores files shorter than 4 "
            "GiB (4294967296 bytes)\n")
      << result.err;
  Tree expected = snapshot(f.dir / "t");
  expected["extra"] = testing_support::kDirectory;
  expected["extra/e.txt"] = "extra";
  EXPECT_EQ(extracted(f.dir, "a.krob"), expected);

  const std::string deep = std::string(60, 'd');
  write_file(f.dir / "m" / deep / "one", "1");
  write_file(f.dir / "m" / deep / "two", "2");
  write_file(f.dir / "m/kept", "k");
  const std::string tree = (f.dir / "m").string();
  krob::Change change;
  change.kind = krob::ChangeKind::add_path;
  change.name = "\\m";
  change.path = tree;
  const std::string archive = (f.dir / "a.krob").string();
  const krob::UpdateReport report = krob::update_archive(archive.c_str(), &change, 1, {});
  ASSERT_TRUE(report.result.ok()) << report.result.error;
  EXPECT_EQ(report.added, 1u);
  EXPECT_EQ(report.left_out, 2u);
}

TEST(Compact, DropsUnnamedBytesKeepsRecordsModeAndSharedDataOnce) {
  Sandbox box;
  // Two records sharing one range of data, garbage between and behind.
  const std::string shared(5000, 's');
  std::string archive = krob::header_bytes(0x12345678u, 3, 12);
  archive += krob::record_bytes("\\one", 300, 5000);
  archive += krob::record_bytes("\\two", 300, 5000);
  archive += krob::record_bytes("\\empty", 0, 0);
  archive += std::string(300 - archive.size(), 'g') + shared + std::string(9000, 'g');
  write_file(box.root / "c.krob", archive);
  chmod((box.root / "c.krob").c_str(), 0640);
  const std::string names = names_and_lengths(box.root, "c.krob");
  const Tree tree = extracted(box.root, "c.krob");
  EXPECT_NE(run_krob(box.root, {"test", "c.krob"}).out.find("9072 bytes no record names"),
            std::string::npos);
  const auto result = run_krob(box.root, {"compact", "c.krob"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string after = read_file(box.root / "c.krob");
  EXPECT_EQ(after.size(), 12 + 3 * 72 + 5000u);
  EXPECT_EQ(after.substr(0, 4), archive.substr(0, 4));
  EXPECT_EQ(names_and_lengths(box.root, "c.krob"), names);
  EXPECT_EQ(extracted(box.root, "c.krob"), tree);
  struct stat st = {};
  ASSERT_EQ(stat((box.root / "c.krob").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(LibraryUpdate, ChangesApplyAsOneStep) {
  Sandbox box;
  write_file(box.root / "l.krob", krob::build_archive({{"\\keep", "k"}, {"\\drop\\x", "d"}}));
  const std::string path = (box.root / "l.krob").string();
  const unsigned char data[] = {'n', 'e', 'w'};
  krob::Change changes[3];
  changes[0].kind = krob::ChangeKind::remove;
  changes[0].name = "drop";
  changes[1].kind = krob::ChangeKind::add_bytes;
  changes[1].name = "\\added";
  changes[1].bytes = data;
  changes[1].size = sizeof data;
  changes[2].kind = krob::ChangeKind::add_bytes;
  changes[2].name = "keep";  // the same path as \keep: replaces it
  changes[2].bytes = data;
  changes[2].size = 1;
  const krob::UpdateReport report = krob::update_archive(path.c_str(), changes, 3, {});
  ASSERT_TRUE(report.result.ok()) << report.result.error;
  EXPECT_EQ(report.added, 2u);
  EXPECT_EQ(report.removed, 2u);
  EXPECT_EQ(report.records, 2u);
  krob::Archive archive;
  ASSERT_TRUE(krob::open_archive(path.c_str(), archive).ok());
  ASSERT_EQ(krob::record_count(archive), 2u);
  krob::Record record;
  unsigned char got[8];
  ASSERT_TRUE(krob::record_at(archive, 0, record).ok());
  EXPECT_EQ(record.name_view(), "\\added");
  ASSERT_TRUE(krob::read_data(archive, record, got, sizeof got).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), record.length), "new");
  ASSERT_TRUE(krob::record_at(archive, 1, record).ok());
  EXPECT_EQ(record.name_view(), "keep");
  EXPECT_EQ(record.length, 1u);
  // The data of the two records gone and the old directory.
  EXPECT_EQ(krob::unnamed_bytes(archive), 1u + 1 + 2 * 72);
  // Errors come back as results, the archive untouched.
  EXPECT_EQ(krob::update_archive("/nonexistent/x.krob", changes, 1, {}).result.status,
            krob::Status::cannot_open);
  changes[1].name =
      std::string_view("\\a-name-of-more-than-sixty-four-bytes-is-refused-by-the-update-call");
  EXPECT_EQ(krob::update_archive(path.c_str(), changes + 1, 1, {}).result.status,
            krob::Status::out_of_range);
}

}  // namespace
