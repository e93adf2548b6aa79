// Creating archives through the installed interface, krob/krob.h, read back
// with its own reading calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <krob/krob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using krob::CreateStep;
using krob::Status;
using testing_support::Sandbox;
using testing_support::write_file;

using Records = std::vector<std::pair<std::string, std::string>>;  // name, data

// What the calls told, with the sandbox's path left out: "KIND PATH: TEXT".
struct Told {
  // The sandbox path with a trailing '/', cut from the front of each notice's path so the expected
  // texts read "in/b" and not a full temporary path.
  std::string root;
  std::vector<std::string> notices;
  std::size_t progress_calls = 0;
  std::size_t files_done = 0;
  std::size_t files = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes = 0;
  // Hook run from `progress` with the count of files done. Cases that change the tree during the
  // copy install it through `meanwhile`.
  std::function<void(std::size_t files_done)> on_progress;
};

// Word that opens each recorded notice. Any kind not listed gives "other", so an unexpected kind
// shows up as a mismatch against the expected texts.
const char* kind_word(krob::NoticeKind kind) {
  switch (kind) {
    case krob::NoticeKind::not_stored:
      return "not_stored";
    case krob::NoticeKind::warning:
      return "warning";
    case krob::NoticeKind::left_out:
      return "left_out";
    default:
      return "other";
  }
}

// Notice callback. The context is the `Told` passed as `options.context`.
void note(void* context, const krob::Notice& notice) {
  auto& told = *static_cast<Told*>(context);
  std::string path(notice.path);
  // `rfind` at position 0 is a prefix test. With root "/tmp/s/", "/tmp/s/in/b" becomes "in/b", and
  // a path outside the sandbox is kept whole.
  if (path.rfind(told.root, 0) == 0) {
    path.erase(0, told.root.size());
  }
  told.notices.push_back(std::string(kind_word(notice.kind)) + " " + path + ": " +
                         std::string(notice.text));
}

// Progress callback. It keeps only the latest values and counts the calls, so the test checks the
// totals the final call reports.
void progress(void* context, std::size_t files_done, std::size_t files, std::uint64_t bytes_done,
              std::uint64_t bytes) {
  auto& told = *static_cast<Told*>(context);
  ++told.progress_calls;
  told.files_done = files_done;
  told.files = files;
  told.bytes_done = bytes_done;
  told.bytes = bytes;
  if (told.on_progress) {
    told.on_progress(files_done);
  }
}

// Every record of the archive at `path`, read back. With `tight`, checks
// the layout too: each file right behind the one before, or with `align`
// a large one on a 4 KiB boundary (a file left out while copying leaves its
// zeros and its record's room in the directory).
Records read_back(const fs::path& path, bool align, bool tight = true) {
  krob::Archive archive;
  const krob::Result opened = krob::open_archive(path.c_str(), archive);
  EXPECT_TRUE(opened.ok()) << opened.error;
  Records records;
  // Reading starts by expecting the first data byte at 12 plus 72 per record: with 4 records that
  // is 12 + 288 = 300. Each non-empty file then moves `end` past itself.
  std::uint64_t end = 12 + std::uint64_t{krob::record_count(archive)} * 72;
  for (std::uint32_t i = 0; i < krob::record_count(archive); ++i) {
    krob::Record record;
    EXPECT_TRUE(krob::record_at(archive, i, record).ok());
    // The buffer is sized and zero-filled to the record's length, so `read_data` must fill exactly
    // that many bytes.
    std::string data(record.length, '\0');
    EXPECT_TRUE(
        krob::read_data(archive, record, reinterpret_cast<unsigned char*>(data.data()), data.size())
            .ok());
    // Empty files have no position to check and do not move `end`. So a file after "none" is still
    // expected right behind "big".
    if (tight && record.length > 0) {
      // The alignment threshold is 64 KiB (65536). Of the fixtures only `kBig`, at 70000 bytes,
      // reaches it and must start on a 4096-byte boundary.
      if (align && record.length >= 64 * 1024) {
        EXPECT_EQ(record.position % 4096, 0u) << record.name;
      } else {
        EXPECT_EQ(record.position, end) << record.name;  // right behind what comes before
      }
    }
    if (record.length > 0) {
      end = std::uint64_t{record.position} + record.length;
    }
    records.emplace_back(std::string(record.name_view()), std::move(data));
  }
  if (tight) {
    // The archive must end exactly where the last data ends, with no bytes after it.
    EXPECT_EQ(krob::archive_size(archive), end);
  }
  return records;
}

// Every path below `root`, sorted.
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> paths;
  // The walk includes directories and does not descend through symbolic links. Sorting lets
  // `std::includes` compare two listings afterwards.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// One parameterised case: how to build the tree, what to pass to `create_archive`, and the status,
// step, errno, records, notices and left-out count expected back.
struct CreateCase {
  const char* title;
  std::function<void(const fs::path& root)> make;            // the files, under the sandbox
  // Each pair is a path under the sandbox and the stored name it is given. An empty name puts the
  // contents directly under "\", as in "\a.txt".
  std::vector<std::pair<std::string, std::string>> sources;  // path below the sandbox, name
  std::vector<std::string> excludes = {};
  bool follow_links = false;
  bool strict = false;
  bool align = true;
  const char* archive = "out.krob";
  // Run before `create_archive` so it can set `Told::on_progress` and act on the tree while files
  // are being copied.
  std::function<void(const fs::path& root, Told& told)> meanwhile = {};  // set up during the copy
  // What comes of it.
  Status status = Status::ok;
  CreateStep step = CreateStep::none;
  int error = 0;
  Records records = {};  // read back when ok
  std::vector<std::string> notices = {};
  std::uint64_t left_out = 0;
};

// 70000 bytes, above the 64 KiB threshold at which `read_back` expects 4 KiB alignment.
const std::string kBig(70000, 'b');

// A tree of files and directories, links, a FIFO, names Windows refuses.
void make_tree(const fs::path& root) {
  // Four files, one of them empty, and one empty directory.
  write_file(root / "in/a.txt", "alpha");
  write_file(root / "in/maps/b.lvl", "beta");
  write_file(root / "in/maps/deep/big", kBig);
  write_file(root / "in/maps/deep/none", "");
  fs::create_directories(root / "in/empty");
}

// "link" points to the file "a" beside it. "outside" points to a directory above "in", so
// following it stores "\outside\e".
void make_links(const fs::path& root) {
  write_file(root / "in/a", "x");
  write_file(root / "elsewhere/e", "e");
  fs::create_symlink("a", root / "in/link");
  fs::create_symlink("../elsewhere", root / "in/outside");
}

std::vector<CreateCase> create_cases() {
  std::vector<CreateCase> cases;
  {
    CreateCase c{"TreeOfFilesAndDirectories", make_tree, {{"in", ""}}};
    c.records = {{"\\a.txt", "alpha"},
                 {"\\maps\\b.lvl", "beta"},
                 {"\\maps\\deep\\big", kBig},
                 {"\\maps\\deep\\none", ""}};
    // The empty directory is reported but gets no record.
    c.notices = {"not_stored in/empty: not stored: an empty directory"};
    cases.push_back(c);
    // The same tree again without alignment, so `kBig` too must sit right behind the file before
    // it.
    c.title = "WithoutAlignment";
    c.align = false;
    cases.push_back(c);
  }
  {
    CreateCase c{"FileAndDirectoryEachUnderItsName",
                 make_tree,
                 {{"in/maps/deep", "\\d"}, {"in/a.txt", "\\first"}}};
    // A directory source stores its files under its given name, and a file source is stored under
    // the name itself.
    c.records = {{"\\d\\big", kBig}, {"\\d\\none", ""}, {"\\first", "alpha"}};
    cases.push_back(c);
  }
  {
    CreateCase c{
        "ExcludesAtAnyDepthOrFromTheTop",
        [](const fs::path& root) {
          for (const char* name : {"in/main.o", "in/src/main.o", "in/src/main.c", "in/build/x.c",
                                   "in/src/build/y.c", "in/top.txt", "in/src/top.txt"}) {
            write_file(root / name, name);
          }
        },
        {{"in", ""}}};
    // "*.o" and "build" drop matches at every depth, while "./top.txt" drops only the one at the
    // top of the source. That leaves "src/main.c" and "src/top.txt".
    c.excludes = {"*.o", "build", "./top.txt"};
    // Each file's data is its own path as written by the loop above.
    c.records = {{"\\src\\main.c", "in/src/main.c"}, {"\\src\\top.txt", "in/src/top.txt"}};
    cases.push_back(c);
  }
  {
    CreateCase c{"LinksNotFollowed", make_links, {{"in", ""}}};
    c.records = {{"\\a", "x"}};
    c.notices = {
        "not_stored in/link: not stored: a symbolic link (--follow-links stores what it points to)",
        "not_stored in/outside: not stored: a symbolic link (--follow-links stores what it "
        "points to)"};
    cases.push_back(c);
    c.title = "LinksFollowed";
    c.follow_links = true;
    // Following links stores the target's data under the link's name, including a whole directory
    // outside "in".
    c.records = {{"\\a", "x"}, {"\\link", "x"}, {"\\outside\\e", "e"}};
    c.notices = {};
    cases.push_back(c);
  }
  {
    CreateCase c{"FifoNotStoredNamesWindowsRefusesStoredWithAWarning",
                 [](const fs::path& root) {
                   write_file(root / "in/con.txt", "c");
                   write_file(root / "in/a:b", "d");
                   ASSERT_EQ(mkfifo((root / "in/pipe").c_str(), 0600), 0);
                 },
                 {{"in", ""}}};
    // Names Windows would refuse are still stored, each with a warning. The FIFO gets no record.
    c.records = {{"\\a:b", "d"}, {"\\con.txt", "c"}};
    c.notices = {"warning in/a:b: warning: Windows refuses ':' in a name: a:b",
                 "warning in/con.txt: warning: Windows takes this name as a device: con.txt",
                 "not_stored in/pipe: not stored: a FIFO"};
    cases.push_back(c);
  }
  {
    CreateCase c{"TheArchiveInsideItsOwnTreeIsNotStored",
                 [](const fs::path& root) {
                   write_file(root / "in/a.txt", "alpha");
                   write_file(root / "in/self.krob", "the old archive");
                 },
                 {{"in", ""}}};
    // The archive's own path lies inside the walked tree. The file already there is reported
    // instead of being packed into itself.
    c.archive = "in/self.krob";
    c.records = {{"\\a.txt", "alpha"}};
    c.notices = {"not_stored in/self.krob: not stored: the archive being written"};
    cases.push_back(c);
  }
  {
    // A file that goes between the walk and the copy cannot be read: left
    // out of an archive written all the same, said once it is in place.
    CreateCase c{"FileGoneBeforeItsCopyIsLeftOut",
                 [](const fs::path& root) {
                   write_file(root / "in/a", "1");
                   write_file(root / "in/b", "2");
                   write_file(root / "in/c", "3");
                 },
                 {{"in", ""}}};
    // Once the first file is reported done, "b" is removed. It was listed, but its copy then finds
    // nothing.
    c.meanwhile = [](const fs::path& root, Told& told) {
      told.on_progress = [root](std::size_t done) {
        if (done == 1) {
          fs::remove(root / "in/b");
        }
      };
    };
    c.records = {{"\\a", "1"}, {"\\c", "3"}};
    c.notices = {"left_out in/b: cannot read: No such file or directory"};
    // One file listed but not copied. The test then expects `listed` to be records plus this
    // count.
    c.left_out = 1;
    cases.push_back(c);
    c.title = "FileGoneBeforeItsCopyStopsAStrictOne";
    // Under strict, the same removal stops the whole run while reading, with ENOENT. No archive
    // remains and nothing new is left in the sandbox.
    c.strict = true;
    c.status = Status::read_failed;
    c.step = CreateStep::reading;
    c.error = ENOENT;
    c.records = {};
    c.left_out = 0;
    cases.push_back(c);
  }
  {
    // What is copied is the file the walk listed: another user's swap of
    // it, or of a level above it, for a link, a FIFO or a file of the same
    // size elsewhere leaves it out, and its place reads nothing else.
    const struct {
      const char* title;
      void (*swap)(const fs::path& in);
      const char* notice;
    } swaps[] = {
        {"FileSwappedForALinkIsLeftOut",
         [](const fs::path& in) {
           fs::remove(in / "b");
           // A link to "secret" in place of "b". The expected notice carries ELOOP's text, so "S"
           // is never read into the archive.
           fs::create_symlink("../secret", in / "b");
         },
         "left_out in/b: cannot read: Too many levels of symbolic links"},
        {"FileSwappedForAFifoIsLeftOut",
         [](const fs::path& in) {
           fs::remove(in / "b");
           ASSERT_EQ(mkfifo((in / "b").c_str(), 0600), 0);
         },
         "left_out in/b: cannot store: it changed after it was listed"},
        {"LevelSwappedForALinkIsLeftOut",
         [](const fs::path& in) {
           // "d" becomes a link to "elsewhere", whose "x" is also one byte. Equal size alone does
           // not let it pass as the listed file.
           fs::rename(in / "d", in / "d.old");
           fs::create_symlink("../elsewhere", in / "d");
         },
         "left_out in/d/x: cannot store: it changed after it was listed"},
    };
    for (const auto& swap : swaps) {
      CreateCase c{swap.title,
                   [](const fs::path& root) {
                     write_file(root / "in/a", "1");
                     write_file(root / "in/b", "2");
                     write_file(root / "in/d/x", "3");
                     write_file(root / "secret", "S");
                     write_file(root / "elsewhere/x", "S");
                   },
                   {{"in", ""}}};
      // The function pointer is captured by value, since the table entry is not reached from
      // inside the hooks.
      c.meanwhile = [swap = swap.swap](const fs::path& root, Told& told) {
        told.on_progress = [root, swap](std::size_t done) {
          if (done == 1) {
            swap(root / "in");
          }
        };
      };
      // The level-swap entry is told apart by its function pointer: it loses "\d\x" and keeps
      // "\b", while the other two keep "\d\x" and lose "\b".
      c.records = swap.swap == swaps[2].swap ? Records{{"\\a", "1"}, {"\\b", "2"}}
                                             : Records{{"\\a", "1"}, {"\\d\\x", "3"}};
      c.notices = {swap.notice};
      c.left_out = 1;
      cases.push_back(c);
    }
  }
  {
    // The stored name is "\" plus 70 bytes, which is 71 and over the 64-byte limit.
    const std::string long_name(70, 'n');
    CreateCase c{"NameTooLongLeftOut",
                 [long_name](const fs::path& root) {
                   write_file(root / "in/a", "1");
                   write_file(root / "in" / long_name, "2");
                 },
                 {{"in", ""}}};
    c.records = {{"\\a", "1"}};
    c.notices = {"left_out in/" + long_name +
                 ": cannot store: stored name longer than 64 bytes: \\" + long_name};
    c.left_out = 1;
    cases.push_back(c);
    c.title = "NameTooLongRefusesAStrictOne";
    c.strict = true;
    // Strict turns the same name into a refusal during listing, with ECANCELED, before anything is
    // copied.
    c.status = Status::refused;
    c.step = CreateStep::listing;
    c.error = ECANCELED;
    c.records = {};
    cases.push_back(c);
  }
  {
    // Sparse: listed, never read.
    CreateCase c{"FileOf4GiBLeftOut",
                 [](const fs::path& root) {
                   write_file(root / "in/a", "1");
                   write_file(root / "in/huge", "");
                   // A sparse file of 2^32 = 4294967296 bytes. The notice shows that exactly 4 GiB
                   // is already too long.
                   fs::resize_file(root / "in/huge", std::uint64_t{1} << 32);
                 },
                 {{"in", ""}}};
    c.records = {{"\\a", "1"}};
    c.notices = {
        "left_out in/huge: cannot store: 4294967296 bytes; an archive stores files "
        "shorter than 4 GiB (4294967296 bytes)"};
    c.left_out = 1;
    cases.push_back(c);
  }
  {
    CreateCase c{"ArchiveNameIsASymbolicLink",
                 [](const fs::path& root) {
                   write_file(root / "in/a", "1");
                   write_file(root / "target.krob", "kept");
                   // "out.krob" is a link to a file holding "kept". Creation fails with ELOOP at
                   // the replacing step, and the link and its target stay.
                   fs::create_symlink("target.krob", root / "out.krob");
                 },
                 {{"in", ""}}};
    c.status = Status::cannot_open;
    c.step = CreateStep::replacing;
    c.error = ELOOP;
    cases.push_back(c);
    // Status and step carry over from the link case; only the errno becomes EINVAL when a
    // directory stands under the name.
    c.title = "ArchiveNameIsADirectory";
    c.make = [](const fs::path& root) {
      write_file(root / "in/a", "1");
      fs::create_directories(root / "out.krob");
    };
    c.error = EINVAL;
    cases.push_back(c);
    c.title = "ArchiveInAMissingDirectory";
    c.make = [](const fs::path& root) { write_file(root / "in/a", "1"); };
    // The parent directory does not exist, so the failure comes one step earlier, at creating,
    // with ENOENT.
    c.archive = "no/out.krob";
    c.step = CreateStep::creating;
    c.error = ENOENT;
    cases.push_back(c);
  }
  return cases;
}

class LibraryCreateTest : public testing::TestWithParam<CreateCase> {};

TEST_P(LibraryCreateTest, WritesWhatItSaysAndTellsWhy) {
  const CreateCase& c = GetParam();
  Sandbox sandbox;
  c.make(sandbox.root);
  const fs::path archive = sandbox.root / c.archive;
  // `symlink_status` counts a link or a directory under the archive name as existing without
  // following it.
  const bool existed = fs::exists(fs::symlink_status(archive));
  // Contents are saved only for a regular file, so they can be compared after a failed run.
  const std::string before = existed && fs::is_regular_file(fs::symlink_status(archive))
                                 ? testing_support::read_file(archive)
                                 : "";

  // Taken before the run, to prove afterwards that a failure added nothing to the sandbox.
  const std::vector<std::string> listed_before = listing(sandbox.root);

  std::vector<std::string> paths;
  // The path strings are kept in their own vector, since each `krob::Source` is built from
  // `paths[i]` and must not outlive it.
  for (const auto& [path, name] : c.sources) {
    paths.push_back((sandbox.root / path).string());
  }
  std::vector<krob::Source> sources;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    sources.push_back({paths[i], c.sources[i].second});
  }
  // Views into the case's own strings. Only the pointer and the count reach the options.
  const std::vector<std::string_view> excludes(c.excludes.begin(), c.excludes.end());
  Told told;
  told.root = sandbox.root.string() + "/";
  // Installed before the call, so the hook is in place for every progress report.
  if (c.meanwhile) {
    c.meanwhile(sandbox.root, told);
  }
  krob::CreateOptions options;
  options.align = c.align;
  options.follow_links = c.follow_links;
  options.strict = c.strict;
  options.excludes = excludes.data();
  options.exclude_count = excludes.size();
  options.notice = note;
  options.progress = progress;
  options.context = &told;
  const krob::CreateReport report =
      krob::create_archive(archive.c_str(), sources.data(), sources.size(), options);

  EXPECT_EQ(report.result.status, c.status);
  EXPECT_EQ(report.result.error, c.error);
  EXPECT_EQ(report.step, c.step);
  EXPECT_EQ(told.notices, c.notices);
  EXPECT_EQ(report.left_out, c.left_out);
  if (!report.result.ok()) {
    // Nothing is left behind, and what stood under the name is as it was.
    EXPECT_EQ(fs::exists(fs::symlink_status(archive)), existed);
    if (!before.empty()) {
      EXPECT_EQ(testing_support::read_file(archive), before);
    }
    const std::vector<std::string> listed_after = listing(sandbox.root);
    // Both listings are sorted. Every path after the failure must already have been there, so no
    // partial archive or other new file stays behind.
    EXPECT_TRUE(std::includes(listed_before.begin(), listed_before.end(), listed_after.begin(),
                              listed_after.end()));
    return;
  }
  // Layout is checked only when nothing changed during the copy, since a left-out file leaves its
  // zeros and its record's room.
  EXPECT_EQ(read_back(archive, c.align, !c.meanwhile), c.records);
  std::uint64_t data = 0;
  for (const auto& record : c.records) {
    data += record.second.size();
  }
  EXPECT_EQ(report.stored, c.records.size());
  EXPECT_EQ(report.data, data);
  EXPECT_EQ(report.size, fs::file_size(archive));
  // Files refused while listing (too long a name, 4 GiB) are not counted as listed. Files lost
  // during the copy are: FileGoneBeforeItsCopyIsLeftOut gives 2 + 1 = 3.
  EXPECT_EQ(report.listed, c.records.size() + (c.meanwhile ? c.left_out : 0));
  // Progress reaches every file listed, and the bytes of those copied.
  EXPECT_EQ(told.progress_calls, report.listed);
  EXPECT_EQ(told.files_done, report.listed);
  EXPECT_EQ(told.files, report.listed);
  // Bytes done count only what was copied, so a left-out file adds nothing.
  EXPECT_EQ(told.bytes_done, data);
}

// Each case is named by its title, which is why titles are single words without spaces.
INSTANTIATE_TEST_SUITE_P(Library, LibraryCreateTest, testing::ValuesIn(create_cases()),
                         [](const auto& info) { return std::string(info.param.title); });

// Straight through to a descriptor: the same archive, and the file the
// descriptor leads to is not packed into itself.
TEST(LibraryCreateTest, WritesToADescriptor) {
  Sandbox sandbox;
  write_file(sandbox.root / "in/a.txt", "alpha");
  write_file(sandbox.root / "in/maps/b.lvl", "beta");
  const fs::path archive = sandbox.root / "in/out.krob";
  // The descriptor is opened without O_CLOEXEC, so `F_GETFD` returns 0 only while it is still
  // open.
  const int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string in = (sandbox.root / "in").string();
  const krob::Source source{in, ""};
  Told told;
  told.root = sandbox.root.string() + "/";
  krob::CreateOptions options;
  options.notice = note;
  options.context = &told;
  // The archive lies inside the walked tree, yet the notice shows the file behind the descriptor
  // is recognised as the archive being written.
  const krob::CreateReport report = krob::create_archive_on(fd, &source, 1, options);
  EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
  close(fd);
  ASSERT_TRUE(report.result.ok()) << report.result.error;
  EXPECT_EQ(told.notices, std::vector<std::string>{
                              "not_stored in/out.krob: not stored: the archive being written"});
  EXPECT_EQ(read_back(archive, true), (Records{{"\\a.txt", "alpha"}, {"\\maps\\b.lvl", "beta"}}));

  // A descriptor that is not open: the files are listed, then it fails.
  told.notices.clear();
  // With no open descriptor, the file cannot be recognised as the archive, so "out.krob" is listed
  // with the other two before writing fails with EBADF.
  const krob::CreateReport closed = krob::create_archive_on(-1, &source, 1, options);
  EXPECT_EQ(closed.result.status, Status::cannot_open);
  EXPECT_EQ(closed.result.error, EBADF);
  EXPECT_EQ(closed.step, CreateStep::creating);
  EXPECT_EQ(closed.listed, 3u);  // out.krob is now a file like any other
}

TEST(LibraryCreateTest, RefusesNullArguments) {
  krob::CreateOptions options;
  // A null path and a null source array with count 1 are both refused with EINVAL, and no "x.krob"
  // appears in the working directory.
  const krob::CreateReport no_path = krob::create_archive(nullptr, nullptr, 0, options);
  EXPECT_EQ(no_path.result.status, Status::cannot_open);
  EXPECT_EQ(no_path.result.error, EINVAL);
  const krob::CreateReport no_sources = krob::create_archive("x.krob", nullptr, 1, options);
  EXPECT_EQ(no_sources.result.status, Status::cannot_open);
  EXPECT_EQ(no_sources.result.error, EINVAL);
  EXPECT_FALSE(fs::exists("x.krob"));
  // Patterns counted but not given: refused, not read from nowhere.
  const krob::Source source{".", "\\here"};
  // Two patterns counted with a null pointer. Both ways in, by path and by descriptor, must refuse
  // this.
  options.exclude_count = 2;
  // "/dev/null" gives a writable descriptor, so the refusal cannot come from a bad descriptor.
  const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_device, 0);
  for (const bool to_descriptor : {false, true}) {
    const krob::CreateReport no_excludes =
        to_descriptor ? krob::create_archive_on(null_device, &source, 1, options)
                      : krob::create_archive("x.krob", &source, 1, options);
    EXPECT_EQ(no_excludes.result.status, Status::cannot_open) << to_descriptor;
    EXPECT_EQ(no_excludes.result.error, EINVAL) << to_descriptor;
  }
  close(null_device);
  EXPECT_FALSE(fs::exists("x.krob"));
}

// A path or name is a view and may hold a NUL, which no file name and no
// stored name can: "a\0x" and "a\0y" would both be stored as "a", and "in\0x"
// would read the file "in". Such a source is refused before anything is made.
TEST(LibraryCreateTest, RefusesNulInPathsAndNames) {
  Sandbox sandbox;
  write_file(sandbox.root / "in", "one");
  write_file(sandbox.root / "two", "two");
  const std::string in = (sandbox.root / "in").string();
  const std::string two = (sandbox.root / "two").string();
  // The path as a view goes on past a NUL, so a call that stopped at the NUL would open the file
  // "in".
  const std::string in_and_more = in + std::string("\0x", 2);
  const struct {
    const char* title;
    std::vector<krob::Source> sources;
  } cases[] = {
      {"names that differ after a NUL",
       {{in, std::string_view("\\a\0x", 4)}, {two, std::string_view("\\a\0y", 4)}}},
      {"a path that goes on after a NUL", {{in_and_more, "\\a"}}},
  };
  for (const auto& c : cases) {
    const fs::path archive = sandbox.root / "out.krob";
    const krob::CreateReport report =
        krob::create_archive(archive.c_str(), c.sources.data(), c.sources.size(), {});
    EXPECT_EQ(report.result.status, Status::cannot_open) << c.title;
    EXPECT_EQ(report.result.error, EINVAL) << c.title;
    EXPECT_FALSE(fs::exists(archive)) << c.title;
    // Removed so that a leftover from one case cannot affect the next case's check.
    fs::remove(archive);
  }
}

// Files on another file system, where the kernel may refuse to copy into
// the archive's: byte for byte, across pieces of the copy's buffer.
TEST(LibraryCreateTest, CopiesThroughMemoryAcrossFileSystems) {
  Sandbox sandbox;
  if (!fs::is_directory(testing_support::kOtherFileSystem)) {
    GTEST_SKIP() << testing_support::kOtherFileSystem << " is not here";
  }
  Sandbox other(testing_support::kOtherFileSystem);
  if (testing_support::same_file_system(sandbox.root, other.root)) {
    GTEST_SKIP() << "the temporary directory and " << testing_support::kOtherFileSystem
                 << " are one file system";
  }
  // 3 MiB plus 17 bytes, so the copy ends on a partial piece. The pattern changes every 4096 bytes
  // as well: byte 0 is 0, and byte 4096 is 28673 mod 256 = 1.
  std::string large(3 * (1u << 20) + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>(i * 7 + i / 4096);
  }
  write_file(other.root / "large", large);
  write_file(other.root / "small", "s");
  const std::string path = other.root.string();
  const krob::Source source{path, "\\x"};
  const krob::CreateReport report =
      krob::create_archive((sandbox.root / "out.krob").c_str(), &source, 1, krob::CreateOptions{});
  ASSERT_TRUE(report.result.ok()) << report.result.error;
  // Both files come back byte for byte under the source's name "\x", in tight, aligned layout.
  EXPECT_EQ(read_back(sandbox.root / "out.krob", true),
            (Records{{"\\x\\large", large}, {"\\x\\small", "s"}}));
}

}  // namespace
