// The installed interface, krob/krob.h, as a third party calls it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <krob/krob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "krob_writer.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using krob::Status;
using testing_support::Sandbox;

std::string text_of(const unsigned char* bytes, std::size_t count) {
  return std::string(reinterpret_cast<const char*>(bytes), count);
}

TEST(LibraryApiTest, Version) {
  EXPECT_EQ(std::string(krob::version()), std::to_string(KROB_VERSION_MAJOR) + "." +
                                              std::to_string(KROB_VERSION_MINOR) + "." +
                                              std::to_string(KROB_VERSION_PATCH));
}

TEST(LibraryApiTest, OpensWalksReadsAndCopies) {
  Sandbox sandbox;
  const auto path = sandbox.root / "a.krob";
  const std::string long_name(64, 'n');
  std::string bytes =
      krob::build_archive({{"\\maps\\a.lvl", "alpha"}, {"\\far", "xyz"}, {long_name, "L"}});
  krob::put_le32(bytes, krob::record_offset(bytes, 1) + 68, 4000);  // \far runs past the end
  testing_support::write_file(path, bytes);

  krob::Archive archive;
  ASSERT_TRUE(krob::open_archive(path.c_str(), archive).ok());
  ASSERT_EQ(krob::record_count(archive), 3u);
  EXPECT_EQ(krob::archive_size(archive), bytes.size());
  EXPECT_GE(krob::archive_descriptor(archive), 0);
  krob::Record a;
  krob::Record far;
  krob::Record named;
  ASSERT_TRUE(krob::record_at(archive, 0, a).ok());
  ASSERT_TRUE(krob::record_at(archive, 1, far).ok());
  ASSERT_TRUE(krob::record_at(archive, 2, named).ok());
  EXPECT_EQ(a.name_view(), "\\maps\\a.lvl");
  EXPECT_EQ(a.position, 12u);
  EXPECT_EQ(a.length, 5u);
  EXPECT_EQ(far.index, 1u);
  EXPECT_EQ(named.name_view(), long_name);  // all 64 bytes, with no NUL stored
  EXPECT_EQ(std::string(named.name), long_name);

  const krob::RecordCheck a_check = krob::check_record(archive, a, "out");
  EXPECT_EQ(a_check.name_problems, 0u);
  EXPECT_TRUE(a_check.result.ok() && a_check.data_in_file && a_check.data_readable);
  const krob::RecordCheck far_check = krob::check_record(archive, far, "out");
  EXPECT_FALSE(far_check.data_in_file || far_check.data_readable);
  EXPECT_EQ(far_check.result.status, Status::data_outside);

  unsigned char into[5] = {};
  ASSERT_TRUE(krob::read_data(archive, a, into, sizeof into).ok());
  EXPECT_EQ(text_of(into, 5), "alpha");

  // Twice into one descriptor: the second copy follows the first.
  const auto out_path = sandbox.root / "out";
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(krob::copy_data(archive, a, fd).ok());
  EXPECT_TRUE(krob::copy_data(archive, a, fd).ok());
  EXPECT_EQ(krob::copy_data(archive, far, fd).status, Status::data_outside);
  close(fd);
  EXPECT_TRUE(krob::data_in_file(archive, a));
  EXPECT_FALSE(krob::data_in_file(archive, far));
  EXPECT_FALSE(krob::data_in_file(krob::Archive{}, a));
  EXPECT_EQ(testing_support::read_file(out_path), "alphaalpha");
}

// Standard input holds the archive for the call only; what was there before
// is put back.
krob::Result open_with_standard_input(int fd, krob::Archive& archive) {
  const int saved = dup(STDIN_FILENO);
  if (fd >= 0) {
    dup2(fd, STDIN_FILENO);
  } else {
    close(STDIN_FILENO);
  }
  const krob::Result result = krob::open_standard_input(archive);
  dup2(saved, STDIN_FILENO);
  close(saved);
  return result;
}

// Standard input as a file, through a pipe (copied first), and when it
// cannot be read at all.
TEST(LibraryApiTest, StandardInput) {
  Sandbox sandbox;
  const auto path = sandbox.root / "a.krob";
  const std::string bytes = krob::build_archive({{"\\a", "alpha"}, {"\\b", "beta"}});
  testing_support::write_file(path, bytes);
  testing_support::write_file(sandbox.root / "short.krob", "KROB");

  const auto read_b = [](const krob::Archive& archive) {
    krob::Record b;
    unsigned char into[4] = {};
    if (!krob::record_at(archive, 1, b).ok() || !krob::read_data(archive, b, into, 4).ok()) {
      return std::string("unread");
    }
    return text_of(into, 4);
  };
  {
    const int file = open(path.c_str(), O_RDONLY);
    krob::Archive archive;
    ASSERT_TRUE(open_with_standard_input(file, archive).ok());
    close(file);
    EXPECT_EQ(krob::archive_size(archive), bytes.size());
    EXPECT_EQ(read_b(archive), "beta");
  }
  {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(ends[1]);
    krob::Archive archive;
    ASSERT_TRUE(open_with_standard_input(ends[0], archive).ok());
    close(ends[0]);
    EXPECT_EQ(krob::archive_size(archive), bytes.size());
    EXPECT_EQ(read_b(archive), "beta");
  }
  const int short_file = open((sandbox.root / "short.krob").c_str(), O_RDONLY);
  krob::Archive archive;
  const krob::Result cut_short = open_with_standard_input(short_file, archive);
  close(short_file);
  EXPECT_EQ(cut_short.status, Status::no_directory);
  EXPECT_EQ(krob::record_count(archive), 0u);
  const krob::Result closed = open_with_standard_input(-1, archive);
  EXPECT_EQ(closed.status, Status::cannot_open);
  EXPECT_EQ(closed.error, EBADF);
}

// Opens standard input on a pipe that holds `bytes` and then ends; `left`
// is what the opening left unread in the pipe.
krob::Result open_piped(const std::string& bytes, krob::Archive& archive, std::string& left) {
  int ends[2];
  if (pipe(ends) != 0 ||
      write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ADD_FAILURE() << "cannot fill a pipe";
    return krob::Result{Status::read_failed, EIO};
  }
  close(ends[1]);
  const krob::Result result = open_with_standard_input(ends[0], archive);
  left.clear();
  char piece[4096];
  for (ssize_t got; (got = read(ends[0], piece, sizeof piece)) > 0;) {
    left.append(piece, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  return result;
}

// A copy of standard input stops where the archive ends: at the end of its
// directory, or of the farthest data a record names, whichever is later; a
// header no archive has is refused after its 12 bytes.
TEST(LibraryApiTest, StandardInputIsReadOnlyAsFarAsTheArchiveReaches) {
  const std::string junk(20000, 'j');
  const std::string at_end = krob::build_archive({{"\\a", "alpha"}, {"\\b", "beta"}});
  const std::string at_start =
      krob::build_archive({{"\\a", "alpha"}, {"\\b", "beta"}}, krob::DirectoryAt::start);
  // The second record names bytes far past the end, the first a negative
  // position: the copy goes on to the end of the input for the second alone.
  std::string far = at_start;
  krob::put_le32(far, krob::record_offset(far, 0) + 64, 0x80000000u);
  krob::put_le32(far, krob::record_offset(far, 1) + 64, 1u << 30);
  std::string negative = at_start;
  krob::put_le32(negative, krob::record_offset(negative, 1) + 64, 0xfffffff0u);
  krob::put_le32(negative, krob::record_offset(negative, 1) + 68, 0xffffffffu);
  std::string yes;
  for (int i = 0; i < 3; ++i) {
    yes += "y\ny\n";
  }
  using krob::header_bytes;
  const std::uint32_t most = 0xffffffffu / 72;  // a directory of 2^32 - 72 bytes
  const struct {
    const char* what;
    std::string bytes;
    Status status;
    std::size_t copied;  // of bytes + junk
  } cases[] = {
      {"directory last", at_end, Status::ok, at_end.size()},
      {"data last", at_start, Status::ok, at_start.size()},
      {"a record naming bytes past the end", far, Status::ok, far.size() + junk.size()},
      {"a negative position names nothing", negative, Status::ok, negative.size() - 4},
      {"yes", yes, Status::no_directory, 12},
      {"negative count", header_bytes(0, 0x80000000u, 12), Status::no_directory, 12},
      {"negative position", header_bytes(0, 1, 0xfffffff4u), Status::no_directory, 12},
      {"directory inside the header", header_bytes(0, 1, 11), Status::no_directory, 12},
      {"zeros", std::string(12, '\0'), Status::no_directory, 12},
      {"no records, directory at the header's end", header_bytes(0, 0, 12), Status::ok, 12},
      {"too many records", header_bytes(0, most + 1, 12), Status::no_directory, 12},
      {"as many records as can be", header_bytes(0, most, 12), Status::no_directory,
       12 + junk.size()},
  };
  for (const auto& c : cases) {
    const std::string input = c.bytes + junk;
    krob::Archive archive;
    std::string left;
    const krob::Result result = open_piped(input, archive, left);
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(input.size() - left.size(), c.copied) << c.what;
    if (result.ok()) {
      EXPECT_EQ(krob::archive_size(archive), c.copied) << c.what;
    } else {
      EXPECT_EQ(result.error, EINVAL) << c.what;
    }
  }
}

// A terminal is refused without a read, and a copy that cannot be made in
// $TMPDIR fails with the reason of the call that failed.
TEST(LibraryApiTest, StandardInputThatCannotBeCopied) {
  krob::Archive archive;
  {
    testing_support::PseudoTerminal pty;
    ASSERT_EQ(testing_support::open_pseudo_terminal(pty), 0);
    // An end of file waits on the terminal, so that a read would not block.
    ASSERT_EQ(write(pty.controller, "\x04", 1), 1);
    const krob::Result refused = open_with_standard_input(pty.terminal, archive);
    EXPECT_EQ(refused.status, Status::cannot_open);
    EXPECT_EQ(refused.error, EINVAL);
  }

  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "file", "");
  const char* const given = std::getenv("TMPDIR");
  const std::string saved = given != nullptr ? given : "";
  const struct {
    std::filesystem::path tmpdir;
    int error;
  } cases[] = {{sandbox.root / "missing", ENOENT}, {sandbox.root / "file", ENOTDIR}};
  for (const auto& c : cases) {
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    std::string left;
    const krob::Result result = open_piped(krob::build_archive({{"\\a", "a"}}), archive, left);
    EXPECT_EQ(result.status, Status::cannot_open) << c.tmpdir;
    EXPECT_EQ(result.error, c.error) << c.tmpdir;
  }
  if (given != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// Every way a call can fail, with the errno that comes with it. A closed
// archive is asked everything: nothing may crash and nothing is delivered.
TEST(LibraryApiTest, FailuresAndTheirErrno) {
  Sandbox sandbox;
  const auto path = sandbox.root / "a.krob";
  std::string bytes = krob::build_archive({{"\\a", "alpha"}, {"\\far", "xyz"}});
  krob::put_le32(bytes, krob::record_offset(bytes, 1) + 68, 4000);
  testing_support::write_file(path, bytes);
  testing_support::write_file(sandbox.root / "short.krob", "KROB\1\0\0\0");
  testing_support::write_file(sandbox.root / "locked.krob", bytes);
  chmod((sandbox.root / "locked.krob").c_str(), 0);
  mkfifo((sandbox.root / "fifo").c_str(), 0600);

  krob::Archive archive;
  ASSERT_TRUE(krob::open_archive(path.c_str(), archive).ok());
  krob::Record a;
  krob::Record far;
  ASSERT_TRUE(krob::record_at(archive, 0, a).ok());
  ASSERT_TRUE(krob::record_at(archive, 1, far).ok());
  krob::Archive closed;
  unsigned char into[8] = {};
  const int read_only = open(path.c_str(), O_RDONLY);
  krob::Tree no_tree;
  krob::Record record;

  const struct {
    const char* what;
    krob::Result result;
    Status status;
    int error;
  } cases[] = {
      {"no path", krob::open_archive(nullptr, closed), Status::cannot_open, EINVAL},
      {"missing file", krob::open_archive((sandbox.root / "none").c_str(), closed),
       Status::cannot_open, ENOENT},
      {"directory", krob::open_archive(sandbox.root.c_str(), closed), Status::cannot_open, EISDIR},
      {"fifo", krob::open_archive((sandbox.root / "fifo").c_str(), closed), Status::cannot_open,
       EINVAL},
      {"short header", krob::open_archive((sandbox.root / "short.krob").c_str(), closed),
       Status::no_directory, EINVAL},
      {"index out of range", krob::record_at(archive, 2, record), Status::out_of_range, EINVAL},
      {"closed: record", krob::record_at(closed, 0, record), Status::closed, EBADF},
      {"closed: read", krob::read_data(closed, a, into, sizeof into), Status::closed, EBADF},
      {"closed: range", krob::read_range(closed, a, 0, into, sizeof into).result, Status::closed,
       EBADF},
      {"closed: copy", krob::copy_data(closed, a, 1), Status::closed, EBADF},
      {"closed: check", krob::check_record(closed, a, "out").result, Status::closed, EBADF},
      {"closed: tree", krob::build_tree(closed, no_tree), Status::closed, EBADF},
      {"no tree: lookup", krob::find_file(archive, no_tree, "a", record), Status::not_found,
       ENOENT},
      {"capacity below the length", krob::read_data(archive, a, into, 4), Status::too_small,
       ERANGE},
      {"data outside: read", krob::read_data(archive, far, into, 8000), Status::data_outside,
       EINVAL},
      {"data outside: range", krob::read_range(archive, far, 0, into, 1).result,
       Status::data_outside, EINVAL},
      {"offset past the data", krob::read_range(archive, a, 6, into, 1).result,
       Status::out_of_range, EINVAL},
      {"write to a read-only descriptor", krob::copy_data(archive, a, read_only),
       Status::write_failed, EBADF},
      {"write to no descriptor", krob::copy_data(archive, a, -1), Status::write_failed, EBADF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.status, c.status) << c.what;
    EXPECT_EQ(c.result.error, c.error) << c.what;
  }
  close(read_only);
  EXPECT_EQ(text_of(into, 8), std::string(8, '\0'));  // no failure delivered a byte
  EXPECT_EQ(krob::record_count(closed), 0u);
  EXPECT_EQ(krob::archive_size(closed), 0u);
  EXPECT_EQ(krob::archive_descriptor(closed), -1);
  EXPECT_EQ(krob::tree_size(no_tree), 0u);
  krob::close_archive(archive);
  EXPECT_EQ(krob::record_at(archive, 0, record).status, Status::closed);

  if (geteuid() != 0) {  // root opens a file whatever its mode
    EXPECT_EQ(krob::open_archive((sandbox.root / "locked.krob").c_str(), closed).error, EACCES);
  }
}

// A Record is the caller's to fill: every call that takes one first checks
// that it is the archive's own (a name that fits, and the position and length
// of the record at its index), and uses nothing of one that is not.
TEST(LibraryApiTest, RefusesRecordsTheArchiveDoesNotHold) {
  Sandbox sandbox;
  const auto path = sandbox.root / "a.krob";
  testing_support::write_file(path, krob::build_archive({{"\\a", "alpha"}, {"\\b", "beta"}}));
  krob::Archive archive;
  ASSERT_TRUE(krob::open_archive(path.c_str(), archive).ok());
  krob::Record a;
  ASSERT_TRUE(krob::record_at(archive, 0, a).ok());

  const auto forged = [&a](auto change) {
    krob::Record record = a;
    change(record);
    return record;
  };
  const struct {
    const char* what;
    krob::Record record;
  } cases[] = {
      {"name longer than the field", forged([](krob::Record& r) { r.name_length = 4000; })},
      {"name one byte too long", forged([](krob::Record& r) { r.name_length = 65; })},
      {"no record at the index", forged([](krob::Record& r) { r.index = 2; })},
      {"another record's index", forged([](krob::Record& r) { r.index = 1; })},
      {"position moved to the header", forged([](krob::Record& r) { r.position = 0; })},
      {"length grown", forged([](krob::Record& r) { r.length += 1; })},
      {"length shrunk", forged([](krob::Record& r) { r.length -= 1; })},
  };
  const auto out_path = sandbox.root / "out";
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    unsigned char into[16] = {};
    const krob::RecordCheck check = krob::check_record(archive, c.record, "out");
    const krob::Result results[] = {
        check.result,
        krob::read_data(archive, c.record, into, sizeof into),
        krob::read_range(archive, c.record, 0, into, sizeof into).result,
        krob::copy_data(archive, c.record, fd),
    };
    for (const krob::Result& result : results) {
      EXPECT_EQ(result.status, Status::out_of_range) << c.what;
      EXPECT_EQ(result.error, EINVAL) << c.what;
    }
    EXPECT_FALSE(check.data_in_file || check.data_readable) << c.what;
    EXPECT_FALSE(krob::data_in_file(archive, c.record)) << c.what;
    EXPECT_EQ(text_of(into, sizeof into), std::string(sizeof into, '\0')) << c.what;
  }
  close(fd);
  EXPECT_EQ(testing_support::read_file(out_path), "");
  // A name too long for the field is refused before the archive is asked.
  krob::Record too_long = a;
  too_long.name_length = 4000;
  EXPECT_EQ(krob::check_record(krob::Archive{}, too_long, "out").result.status,
            Status::out_of_range);
  // The record as the archive gives it, and one whose name the caller spelled
  // otherwise, still pass.
  krob::Record renamed = a;
  renamed.name_length = 1;
  EXPECT_TRUE(krob::check_record(archive, a, "out").data_readable);
  EXPECT_TRUE(krob::check_record(archive, renamed, "out").data_readable);
}

TEST(LibraryApiTest, RangeReads) {
  Sandbox sandbox;
  const auto path = sandbox.root / "a.krob";
  testing_support::write_file(path, krob::build_archive({{"\\a", "0123456789"}, {"\\e", ""}}));
  krob::Archive archive;
  ASSERT_TRUE(krob::open_archive(path.c_str(), archive).ok());
  krob::Record a;
  krob::Record e;
  ASSERT_TRUE(krob::record_at(archive, 0, a).ok());
  ASSERT_TRUE(krob::record_at(archive, 1, e).ok());
  const struct {
    const krob::Record& record;
    std::uint64_t offset;
    std::size_t capacity;
    std::string expected;
  } cases[] = {
      {a, 0, 10, "0123456789"}, {a, 3, 4, "3456"}, {a, 7, 100, "789"},
      {a, 10, 5, ""},           {a, 0, 0, ""},     {e, 0, 5, ""},
  };
  for (const auto& c : cases) {
    unsigned char into[100] = {};
    const krob::Range range = krob::read_range(archive, c.record, c.offset, into, c.capacity);
    EXPECT_TRUE(range.result.ok()) << c.offset;
    EXPECT_EQ(text_of(into, range.count), c.expected) << c.offset << " " << c.capacity;
  }
}

// The tree extraction writes, and lookup by name in it. Extraction itself
// is compared with it in mount_test.cpp.
TEST(LibraryApiTest, TreeAndLookup) {
  Sandbox sandbox;
  const auto path = sandbox.root / "a.krob";
  std::string bytes = krob::build_archive({
      {"\\m\\a", "first"},    // 0: replaced by 3
      {"\\m\\b", "b"},        // 1
      {"\\..\\x", "out"},     // 2: refused
      {"m//./a", "second"},   // 3: wins m/a
      {"\\m\\a\\c", "c"},     // 4: m/a is a file
      {"\\m", "m"},           // 5: m is a directory
      {"", "empty"},          // 6: refused
      {"\\gone", "outside"},  // 7: data outside the file
      {"\\d\\", "dir"},       // 8: names a directory
  });
  krob::put_le32(bytes, krob::record_offset(bytes, 7) + 64, 1u << 30);
  testing_support::write_file(path, bytes);
  krob::Archive archive;
  ASSERT_TRUE(krob::open_archive(path.c_str(), archive).ok());
  krob::Tree tree;
  ASSERT_TRUE(krob::build_tree(archive, tree).ok());

  std::vector<std::string> listing;
  for (std::uint32_t i = 0; i < krob::tree_size(tree); ++i) {
    krob::TreeEntry entry;
    ASSERT_TRUE(krob::tree_entry(tree, i, entry).ok());
    listing.push_back(std::string(entry.path) + (entry.kind == krob::EntryKind::file
                                                     ? "=" + std::to_string(entry.record)
                                                     : "/"));
  }
  EXPECT_EQ(listing, (std::vector<std::string>{"/", "m/", "m/a=3", "m/b=1"}));
  krob::TreeEntry root;
  ASSERT_TRUE(krob::tree_entry(tree, 0, root).ok());
  krob::TreeEntry m;
  ASSERT_TRUE(krob::tree_entry(tree, root.first_child, m).ok());
  EXPECT_EQ(m.name, "m");
  krob::TreeEntry second;
  ASSERT_TRUE(krob::tree_entry(tree, m.first_child, second).ok());
  krob::TreeEntry third;
  ASSERT_TRUE(krob::tree_entry(tree, second.next_sibling, third).ok());
  EXPECT_EQ(third.name, "b");
  EXPECT_EQ(third.next_sibling, krob::kNoEntry);
  EXPECT_EQ(krob::tree_entry(tree, 4, third).status, Status::out_of_range);

  const struct {
    const char* name;
    Status status;
    std::uint32_t record;
  } lookups[] = {
      {"m/a", Status::ok, 3},         {"\\m\\a", Status::ok, 3},
      {"/m//./a/", Status::ok, 3},    {"m\\b", Status::ok, 1},
      {"m", Status::not_a_file, 0},   {"", Status::not_a_file, 0},
      {"x", Status::not_found, 0},    {"../x", Status::not_found, 0},
      {"gone", Status::not_found, 0}, {"m/a/c", Status::not_found, 0},
      {"d", Status::not_found, 0},
  };
  for (const auto& lookup : lookups) {
    krob::Record record;
    EXPECT_EQ(krob::find_file(archive, tree, lookup.name, record).status, lookup.status)
        << lookup.name;
    if (lookup.status == Status::ok) {
      EXPECT_EQ(record.index, lookup.record) << lookup.name;
    }
  }

  // One path or two by the same rule, written or not.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } paths[] = {
      {"\\m\\a", "m/a", true}, {"m//./a/", "\\m\\a", true}, {"\\..\\x", "../x", true},
      {"", "\\", true},        {"m/a", "m/b", false},       {"m/a", "M/a", false},
      {"m/a", "m/a/c", false},
  };
  for (const auto& p : paths) {
    EXPECT_EQ(krob::same_path(p.a, p.b), p.same) << p.a << " ~ " << p.b;
  }
}

// A name looked up among one directory's children: byte for byte, one level,
// the directory's own children alone; a file has none, and a parent that is
// no entry is out of range. Every child of a large directory is found, and
// is the entry its path names.
TEST(LibraryApiTest, FindChild) {
  Sandbox sandbox;
  const auto path = sandbox.root / "a.krob";
  std::vector<krob::Entry> entries = {
      {"\\m\\a", "a"}, {"\\m\\B", "B"}, {"\\m\\sub\\x", "x"}, {"\\top", "t"}};
  for (int i = 0; i < 300; ++i) {
    entries.push_back({"\\big\\f" + std::to_string(i), "f"});
  }
  testing_support::write_file(path, krob::build_archive(entries));
  krob::Archive archive;
  ASSERT_TRUE(krob::open_archive(path.c_str(), archive).ok());
  krob::Tree tree;
  ASSERT_TRUE(krob::build_tree(archive, tree).ok());
  const auto entry_at = [&](const char* name) {
    std::uint32_t index = krob::kNoEntry;
    EXPECT_TRUE(krob::find_entry(tree, name, index).ok()) << name;
    return index;
  };

  const struct {
    std::uint32_t parent;
    const char* name;
    Status status;
    int error;
    const char* found;  // the path of the child found
  } cases[] = {
      {entry_at(""), "m", Status::ok, 0, "m"},
      {entry_at(""), "top", Status::ok, 0, "top"},
      {entry_at("m"), "a", Status::ok, 0, "m/a"},
      {entry_at("m"), "sub", Status::ok, 0, "m/sub"},
      {entry_at("m/sub"), "x", Status::ok, 0, "m/sub/x"},
      {entry_at("m"), "b", Status::not_found, ENOENT, nullptr},   // stored as "B"
      {entry_at("m"), "A", Status::not_found, ENOENT, nullptr},   // stored as "a"
      {entry_at(""), "M", Status::not_found, ENOENT, nullptr},    // stored as "m"
      {entry_at("m"), "x", Status::not_found, ENOENT, nullptr},   // a grandchild
      {entry_at("m"), "m", Status::not_found, ENOENT, nullptr},   // itself, not its child
      {entry_at(""), "m/a", Status::not_found, ENOENT, nullptr},  // a path, not a name
      {entry_at(""), "m\\a", Status::not_found, ENOENT, nullptr},
      {entry_at(""), "", Status::not_found, ENOENT, nullptr},  // not the root itself
      {entry_at("m"), ".", Status::not_found, ENOENT, nullptr},
      {entry_at("m/sub"), "..", Status::not_found, ENOENT, nullptr},
      {entry_at("m/a"), "x", Status::not_found, ENOTDIR, nullptr},  // a file as parent
      {krob::tree_size(tree), "m", Status::out_of_range, EINVAL, nullptr},
      {krob::kNoEntry, "m", Status::out_of_range, EINVAL, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.parent) + " / " + c.name);
    std::uint32_t index = 0;
    const krob::Result result = krob::find_child(tree, c.parent, c.name, index);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(index, c.found != nullptr ? entry_at(c.found) : krob::kNoEntry);
  }

  const std::uint32_t big = entry_at("big");
  for (int i = 0; i < 300; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::uint32_t index = krob::kNoEntry;
    EXPECT_TRUE(krob::find_child(tree, big, name, index).ok()) << name;
    EXPECT_EQ(index, entry_at(("big/" + name).c_str())) << name;
  }

  // A tree never built has no entry to look in.
  krob::Tree unbuilt;
  std::uint32_t index = 0;
  EXPECT_EQ(krob::find_child(unbuilt, 0, "m", index).status, Status::out_of_range);
}

// The judgement of whether an opened file is a krob archive at all, by what
// no writer makes: both sides. (Real foreign files and archives that
// krob create wrote, cut short, are in archive_judgement_test.cpp.)
TEST(LibraryApiTest, JudgesWhetherItIsAnArchive) {
  Sandbox sandbox;
  using krob::header_bytes;
  using krob::record_bytes;
  using krob::Verdict;
  const std::string fine = krob::build_archive({{"\\a", "alpha"}, {"\\b", "beta"}, {"\\c", "c"}});
  // The directory comes first, then the data; cut inside the first file's
  // data, every record's data lies past the end, one after the other.
  const std::string laid = krob::build_archive(
      {{"\\a", std::string(300, 'a')}, {"\\b", "beta"}, {"\\c", "c"}}, krob::DirectoryAt::start);
  // Three records behind the header, their data from 228 on.
  const auto three = [](std::uint32_t a_at, std::uint32_t a_length, std::uint32_t b_at,
                        std::uint32_t b_length) {
    return header_bytes(0, 3, 12) + record_bytes("\\a", a_at, a_length) +
           record_bytes("\\b", b_at, b_length) + record_bytes("\\c", 228, 1) + "c";
  };
  const struct {
    const char* what;
    std::string bytes;
    Verdict verdict;
    std::uint32_t offending;
  } cases[] = {
      // Accepted.
      {"archive", fine, Verdict::archive, 0},
      {"no records, directory right behind the header", header_bytes(krob::kFirstWord, 0, 12),
       Verdict::archive, 0},
      {"no records, emptied in place: old bytes around the directory",
       header_bytes(0, 0, 40) + std::string(100, 'x'), Verdict::archive, 0},
      {"no records, directory at the very end", header_bytes(0, 0, 20) + "12345678",
       Verdict::archive, 0},
      {"cut short, data laid in order", laid.substr(0, 12 + 3 * 72 + 10), Verdict::archive, 0},
      {"every record's data past the end", three(5000, 3, 9000, 3).substr(0, 228), Verdict::archive,
       0},
      {"records share data, cut short", three(228, 1, 228, 1).substr(0, 228), Verdict::archive, 0},
      {"records share data with one another", three(228, 1, 228, 1), Verdict::archive, 0},
      {"empty data anywhere, the header included", three(0, 0, 20, 0), Verdict::archive, 0},
      {"half the names hold control bytes, not most",
       krob::build_archive({{"a\x01", "1"}, {"b", "2"}, {"c\n", "3"}, {"d", "4"}}),
       Verdict::archive, 0},
      {"one record of three over the directory", three(100, 500, 9000, 3), Verdict::archive, 0},
      // Refused.
      {"no records, directory inside the header", header_bytes(0, 0, 11) + "abc",
       Verdict::directory_in_header, 0},
      {"records, directory inside the header", header_bytes(0, 1, 4) + std::string(80, '\0'),
       Verdict::directory_in_header, 0},
      {"zeros", std::string(8192, '\0'), Verdict::directory_in_header, 0},
      {"no records, directory past the end", header_bytes(0, 0, 29) + std::string(16, 'x'),
       Verdict::directory_past_end, 0},
      // gzip -n: no records, and a "directory" that a large enough file holds.
      {"no records, begins as gzip",
       std::string("\x1f\x8b\x08\0", 4) + header_bytes(0, 0, 12).substr(4) + std::string(64, 'z'),
       Verdict::foreign_signature, 0},
      {"no records, begins as ELF",
       std::string("\x7f"
                   "ELF") +
           header_bytes(0, 0, 12).substr(4) + std::string(64, 'z'),
       Verdict::foreign_signature, 0},
      {"control names", krob::build_archive({{"a\x01", "1"}, {"b\x1f", "2"}, {"ok", "3"}}),
       Verdict::control_names, 2},
      {"data over the directory", three(100, 500, 20, 1), Verdict::data_misplaced, 2},
      {"data over the header", three(0, 1, 11, 2), Verdict::data_misplaced, 2},
      {"data at a negative position", three(0x80000000u, 1, 0xfffffff0u, 3),
       Verdict::data_misplaced, 2},
  };
  for (const auto& c : cases) {
    const auto path = sandbox.root / "a.krob";
    testing_support::write_file(path, c.bytes);
    krob::Archive archive;
    ASSERT_TRUE(krob::open_archive(path.c_str(), archive).ok()) << c.what;
    const krob::Judgement judgement = krob::judge_archive(archive);
    EXPECT_TRUE(judgement.result.ok()) << c.what;
    EXPECT_EQ(judgement.verdict, c.verdict) << c.what;
    EXPECT_EQ(judgement.offending, c.offending) << c.what;
    EXPECT_EQ(judgement.records, krob::record_count(archive)) << c.what;
  }
  const krob::Judgement closed = krob::judge_archive(krob::Archive{});
  EXPECT_EQ(closed.result.status, Status::closed);
  EXPECT_EQ(closed.result.error, EBADF);
  EXPECT_EQ(closed.records, 0u);
}

// Clashes of each kind between names noted in order, and the root taken
// from an archive's name that they are judged behind.
TEST(LibraryApiTest, ClashesAndTheDefaultRoot) {
  const auto clashes_of = [](krob::ClashNotes& notes, std::uint32_t index, const char* name) {
    krob::Record record;
    record.index = index;
    record.name_length = static_cast<std::uint32_t>(std::string(name).size());
    std::copy(name, name + record.name_length, record.name);
    const krob::RecordClashes found = krob::note_clashes(notes, record);
    std::string text = found.result.ok() ? "" : "failed ";
    for (std::uint32_t i = 0; i < found.count; ++i) {
      static const char* const kKinds[] = {"repeats", "level of", "file as level", "case"};
      text += std::string(i == 0 ? "" : ", ") + kKinds[static_cast<int>(found.clashes[i].kind)] +
              " " + std::to_string(found.clashes[i].other);
    }
    return text;
  };
  const char* const names[] = {
      "\\m\\a",     // 0
      "\\m\\a",     // 1: repeats 0
      "m\\a",       // 2: behind the root's own last level: no clash with 0
      "\\m",        // 3: a level of 0
      "\\m\\a\\b",  // 4: its levels m and m/a are files of 3 and 1
      "\\M\\A",     // 5: differs in case from 0, the first with that path
      "\\d\\",      // 6: names no file, makes d
      "/d",         // 7: a level of 6
      "\\x/./y",    // 8
      "\\x\\\\y",   // 9: empty and "." levels left out: repeats 8
  };
  const char* const expected[] = {
      "",       "repeats 0", "",           "level of 0", "file as level 3, file as level 1",
      "case 0", "",          "level of 6", "",           "repeats 8",
  };
  krob::ClashNotes notes;
  for (std::uint32_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(clashes_of(notes, i, names[i]), expected[i]) << names[i];
  }

  // Near the most one name can meet: a file at each of its 31 levels, each
  // of which met the files above it, and then the same name once more.
  krob::ClashNotes deep;
  std::string name = "a";
  std::string files_above;
  for (std::uint32_t level = 0; level <= 31; ++level) {
    EXPECT_EQ(clashes_of(deep, level, name.c_str()), files_above) << name;
    files_above += (level == 0 ? "" : ", ") + std::string("file as level ") + std::to_string(level);
    name += level < 31 ? "\\a" : "";
  }
  ASSERT_EQ(name.size(), 63u);
  EXPECT_EQ(clashes_of(deep, 32, name.c_str()),
            files_above.substr(0, files_above.rfind(", ")) + ", repeats 31");

  krob::Record too_long;
  too_long.name_length = 65;
  EXPECT_EQ(krob::note_clashes(deep, too_long).result.status, Status::out_of_range);

  // The rule itself is tested with the code behind it (output_path_test.cpp):
  // here, that the root is the archive name's own prefix.
  const std::string_view archive_name = "maps.v2/levels.krob";
  EXPECT_EQ(krob::default_root(archive_name), "maps.v2/levels");
  EXPECT_EQ(krob::default_root(archive_name).data(), archive_name.data());
  EXPECT_EQ(krob::default_root("maps.v2/levels"), "maps.v2/levels");
}

// Each name problem, for a name behind a root, and whether Windows alone
// refuses it.
TEST(LibraryApiTest, NameProblems) {
  using krob::NameProblem;
  const auto set = [](std::initializer_list<NameProblem> problems) {
    krob::NameProblems bits = 0;
    for (const NameProblem problem : problems) {
      bits |= 1u << static_cast<int>(problem);
    }
    return bits;
  };
  const struct {
    const char* root;
    const char* name;
    krob::NameProblems problems;
  } cases[] = {
      {"out", "\\maps\\a.lvl", 0},
      {"out", "a.lvl", 0},
      {"out", "\\a\\...b", 0},
      {"out", "", set({NameProblem::empty})},
      {"out", "\\a\\", set({NameProblem::names_directory})},
      {"out", "\\a/.", set({NameProblem::names_directory})},
      {"out", ".", 0},  // "out." is a file
      {"", ".", set({NameProblem::names_directory})},
      {"out", "\\a/../b", set({NameProblem::parent_level})},
      {".", ".\\x", set({NameProblem::parent_level})},  // joined: "..\x"
      {"", "\\a", set({NameProblem::absolute})},
      {"X:", "\\a", set({NameProblem::windows_absolute})},
      {"out", "\\c:d", set({NameProblem::colon})},
      {"out", "\\.. \\a", set({NameProblem::dots_and_blanks})},
      {"out", "\\a\\ .", set({NameProblem::dots_and_blanks})},
      {"out", "\\nul.txt\\a", set({NameProblem::device_name})},
      {"out", "con", 0},  // "outcon"
      {"", "con", set({NameProblem::device_name})},
      {"out", "\\..\\aux", set({NameProblem::parent_level, NameProblem::device_name})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(krob::name_problems(c.root, c.name), c.problems) << c.root << " + " << c.name;
  }
  EXPECT_FALSE(krob::name_problem_windows_only(NameProblem::parent_level));
  EXPECT_FALSE(krob::name_problem_windows_only(NameProblem::absolute));
  EXPECT_TRUE(krob::name_problem_windows_only(NameProblem::device_name));
  EXPECT_TRUE(krob::name_problem_windows_only(NameProblem::colon));
}

TEST(LibraryApiTest, PrintableName) {
  using krob::Printing;
  using namespace std::string_literals;
  struct Case {
    std::string name;
    Printing how;
    std::string printed;
  };
  // Steering bytes: raw CSI 0x9B, C1 CSI in UTF-8 (C2 9B), RIGHT-TO-LEFT OVERRIDE (E2 80 AE).
  const std::string steering = "\x9b\xc2\x9b\xe2\x80\xae";
  const std::string utf8 = "\\caf\xc3\xa9 \xe2\x82\xac \xd0\x9f";  // "\café € П"
  const Case cases[] = {
      {"", Printing::controls, ""},
      {"a\nb\x1b[2J\x7f\x1f"s + '\0', Printing::controls, "a\\012b\\033[2J\\177\\037\\000"},
      {steering, Printing::controls, steering},
      {utf8, Printing::controls, utf8},
      {"a\nb\x7f", Printing::text_raw_c1_kept, "a\\012b\\177"},
      {steering, Printing::text_raw_c1_escaped, "\\233\\302\\233\\342\\200\\256"},
      {steering, Printing::text_raw_c1_kept, "\x9b\\302\\233\\342\\200\\256"},
      // A terminal on POSIX may take a raw 0x9B as a control.
      {steering, Printing::text, "\\233\\302\\233\\342\\200\\256"},
      {utf8, Printing::text_raw_c1_escaped, utf8},
      {utf8, Printing::text, utf8},
      // The edges of the bidirectional ranges: U+2029 and U+202F, U+2065 and
      // U+206A stay; U+202A and U+2069 do not.
      {"\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xaf", Printing::text_raw_c1_kept,
       "\xe2\x80\xa9\\342\\200\\252\xe2\x80\xaf"},
      {"\xe2\x81\xa5\xe2\x81\xa9\xe2\x81\xaa", Printing::text_raw_c1_kept,
       "\xe2\x81\xa5\\342\\201\\251\xe2\x81\xaa"},
      // C1 in UTF-8 ends at U+009F (C2 9F); U+00A0 (C2 A0) stays.
      {"\xc2\x80\xc2\x9f\xc2\xa0", Printing::text_raw_c1_kept, "\\302\\200\\302\\237\xc2\xa0"},
      // Not UTF-8: a sequence cut short, an overlong form, a lone continuation
      // byte; each byte then stands alone, escaped only when it is 0x80..0x9F.
      {"\xe2\x80", Printing::text_raw_c1_escaped, "\xe2\\200"},
      {"\xe2\x80", Printing::text_raw_c1_kept, "\xe2\x80"},
      {"\xc1\x9b", Printing::text_raw_c1_escaped, "\xc1\\233"},
      {"\x85x", Printing::text_raw_c1_escaped, "\\205x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    const std::size_t length = c.printed.size();
    EXPECT_EQ(krob::printable_name(c.name, c.how, nullptr, 0), length);
    // One byte short of the NUL: nothing is written.
    std::string short_of(length, '#');
    EXPECT_EQ(krob::printable_name(c.name, c.how, short_of.data(), length), length);
    EXPECT_EQ(short_of, std::string(length, '#'));
    // Room for it and the NUL, and more: written, the NUL behind it, nothing past.
    std::string room(length + 3, '#');
    EXPECT_EQ(krob::printable_name(c.name, c.how, room.data(), length + 2), length);
    EXPECT_EQ(room.substr(0, length), c.printed);
    EXPECT_EQ(room[length], '\0');
    EXPECT_EQ(room.substr(length + 1), "##");
  }
  // The bound the header gives holds for the worst case: every byte escaped.
  const std::string controls(16, '\x01');
  std::string bound(4 * controls.size() + 1, '#');
  EXPECT_EQ(krob::printable_name(controls, Printing::text, bound.data(), bound.size()),
            bound.size() - 1);
  EXPECT_EQ(bound.back(), '\0');
}

}  // namespace
