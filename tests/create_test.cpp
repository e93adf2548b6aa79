// `krob create` as a user runs it: trees laid out in a sandbox, the archive
// it makes extracted again with rozuvi and with krob extract, and every
// message, status and file left behind checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/krob_binary.h"
#include "support/process.h"
#include "support/rozuvi_binary.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessLimits;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_krob;
using testing_support::Sandbox;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::write_file;

Tree tree_at(const fs::path& dir) {
  return fs::exists(dir) ? snapshot(dir) : Tree();
}

// What rozuvi gives back from `archive` (relative to `dir`), by relative
// path, having checked that `krob extract` gives the same back on one worker
// and on the default count.
Tree extracted(const fs::path& dir, const std::string& archive) {
  fs::remove_all(dir / "out");
  const auto result = testing_support::run_rozuvi(dir, {archive, "out"});
  EXPECT_EQ(result.exit_status, 0) << result.out;
  const Tree tree = tree_at(dir / "out");
  for (const std::vector<std::string>& jobs : {std::vector<std::string>{"-j", "1"}, {}}) {
    SCOPED_TRACE(jobs.empty() ? "krob extract" : "krob extract -j 1");
    std::vector<std::string> args = {"extract", "-C", "krob-out", archive};
    args.insert(args.begin() + 1, jobs.begin(), jobs.end());
    const auto krob = run_krob(dir, args);
    EXPECT_EQ(krob.exit_status, 0) << krob.err;
    EXPECT_EQ(krob.err, "");
    EXPECT_EQ(tree_at(dir / "krob-out"), tree);
    fs::remove_all(dir / "krob-out");
  }
  return tree;
}

// The names directly in `dir`.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) {
    names.insert(item.path().filename().string());
  }
  return names;
}

void make_sparse(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

// A random tree: empty files, names of exactly 64 stored bytes, a chain of
// levels as deep as a stored name allows, and a few large sparse files with
// bytes here and there.
void make_random_tree(const fs::path& src, std::mt19937& rng, int file_count, int large_count) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABC0123456789 ._-+~\xc3\xa9";
  const auto name = [&](std::size_t length) {
    std::string text;
    while (text.size() < length) {
      text += alphabet[rng() % alphabet.size()];
    }
    while (text.back() == ' ' || text.back() == '.' || text.back() == '\xc3') {
      text.back() = 'z';  // no trailing blank or dot, no cut UTF-8 sequence
    }
    return text;
  };
  for (int i = 0; i < file_count; ++i) {
    const fs::path dir =
        src / ("d" + std::to_string(rng() % 7)) / ("s" + std::to_string(rng() % 3));
    const std::size_t size = rng() % 4 == 0 ? 0 : rng() % 9000;
    std::string data(size, '\0');
    for (char& c : data) {
      c = static_cast<char>(rng());
    }
    write_file(dir / (std::to_string(i) + name(1 + rng() % 12)), data);
  }
  write_file(src / name(63), "sixty-four bytes stored");  // "\" and 63 bytes
  fs::path deep = src;
  std::size_t stored = 0;
  while (stored + 4 <= 64) {
    deep /= name(1);
    stored += 2;
  }
  write_file(deep / "f", "deepest");
  for (int i = 0; i < large_count; ++i) {
    const fs::path large = src / ("large" + std::to_string(i));
    const std::uint64_t size = (std::uint64_t{24} << 20) + rng() % 100000;
    make_sparse(large, size);
    std::FILE* file = std::fopen(large.c_str(), "r+b");
    for (const std::uint64_t at : {std::uint64_t{0}, size / 3, size - 7}) {
      std::fseek(file, static_cast<long>(at), SEEK_SET);
      std::fwrite("bytes!!", 1, 7, file);
    }
    std::fclose(file);
  }
}

// Create then extract gives the tree back byte for byte, and creating again
// gives the same archive, aligned or not.
TEST(CreateTest, RoundTripGivesTheTreeBackAndTheSameBytesTwice) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sandbox sandbox;
    std::mt19937 rng(seed);
    make_random_tree(sandbox.root / "src", rng, seed == 3 ? 3000 : 200, seed == 1 ? 2 : 0);
    const Tree tree = snapshot(sandbox.root / "src");
    for (const bool no_align : {false, true}) {
      std::vector<std::string> args = {"create", "a.krob", "src"};
      if (no_align) {
        args.insert(args.begin() + 1, "--no-align");
      }
      const auto first = run_krob(sandbox.root, args);
      ASSERT_EQ(first.exit_status, 0) << first.err;
      EXPECT_EQ(first.err, "");
      EXPECT_EQ(extracted(sandbox.root, "a.krob"), tree);
      args[args.size() - 2] = "b.krob";
      ASSERT_EQ(run_krob(sandbox.root, args).exit_status, 0);
      EXPECT_EQ(read_file(sandbox.root / "a.krob"), read_file(sandbox.root / "b.krob"));
    }
  }
}

TEST(CreateTest, LastLineGivesTheCountAndTheSize) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/a", "alpha");
  write_file(sandbox.root / "src/sub/b", std::string(70000, 'b'));
  const auto result = run_krob(sandbox.root, {"create", "a.krob", "src"});
  EXPECT_EQ(result.exit_status, 0);
  // The directory of two records at 12, \a at 156, \sub\b at 4096.
  EXPECT_EQ(result.out, "a.krob: 2 files, 70005 bytes of data, 74096 bytes in all\n");
  EXPECT_EQ(fs::file_size(sandbox.root / "a.krob"), 74096u);
}

// On a terminal a progress line is drawn on standard error and cleared at
// the end; elsewhere (every other test) standard error gets none.
TEST(PosixCreateTest, ProgressLineOnlyOnATerminal) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/a", std::string(3 << 20, 'a'));
  write_file(sandbox.root / "src/b", "b");
  // script(1) runs the command with a terminal for its output and copies
  // what the terminal received to its own standard output.
  const auto result = testing_support::run_process(
      {"/usr/bin/script", "-q", "-c", std::string(KROB_BINARY) + " create a.krob src", "/dev/null"},
      sandbox.root);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out,
            "\rkrob: 1/2 files, 3.0 MiB of 3.0 MiB\033[K"          // drawn at once
            "\rkrob: 2/2 files, 3.0 MiB of 3.0 MiB\033[K\r\033[K"  // and at the end
            "a.krob: 2 files, 3145729 bytes of data, 3149825 bytes in all\r\n");
}

std::uint32_t le32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

// Files of 64 KiB or more start on a 4 KiB boundary unless --no-align is
// given; smaller ones follow the previous file directly.
TEST(CreateTest, AlignsLargeFilesUnlessNoAlign) {
  for (const bool no_align : {false, true}) {
    SCOPED_TRACE(no_align ? "not aligned" : "aligned");
    Sandbox sandbox;
    write_file(sandbox.root / "src/a.bin", std::string(70000, 'L'));
    write_file(sandbox.root / "src/b.txt", "small");
    write_file(sandbox.root / "src/c.bin", std::string(64 * 1024, 'E'));
    std::vector<std::string> args{"create", "a.krob", "src"};
    if (no_align) {
      args.insert(args.begin() + 1, "--no-align");
    }
    ASSERT_EQ(run_krob(sandbox.root, args).exit_status, 0);
    const std::string archive = read_file(sandbox.root / "a.krob");
    const std::uint32_t directory = le32_at(archive, 8);
    EXPECT_EQ(directory, 12u) << "the directory comes first";
    std::vector<std::uint32_t> positions;
    for (std::size_t i = 0; i < 3; ++i) {
      positions.push_back(le32_at(archive, directory + i * 72 + 64));
    }
    const std::uint32_t a_end = positions[0] + 70000;
    if (no_align) {
      EXPECT_EQ(positions, (std::vector<std::uint32_t>{12 + 3 * 72, a_end, a_end + 5}));
    } else {
      EXPECT_EQ(positions,
                (std::vector<std::uint32_t>{4096, a_end, (a_end + 5 + 4095) / 4096 * 4096}));
    }
  }
}

void make_socket(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

struct CreateCase {
  std::string title;
  std::function<void(const fs::path& root)> lay;  // besides src/keep.txt
  std::vector<std::string> args;
  std::string err;
  int status;
  Tree stored;  // what the archive gives back; none is made when it is empty
};

const Tree kKept = {{"keep.txt", "kept"}};

Tree kept_and(const Tree& more) {
  Tree tree = kKept;
  tree.insert(more.begin(), more.end());
  return tree;
}

const std::string kDefault = "(default)";

TEST(CreateTest, NoticesAndRefusals) {
  const std::string name64(64, 'n');
  const std::string name63(63, 'n');
  const std::vector<CreateCase> cases = {
      {"empty directory",
       [](const fs::path& r) { fs::create_directories(r / "src/empty"); },
       {},
       "krob: src/empty: not stored: an empty directory\n",
       0,
       kKept},
      {"symbolic link",
       [](const fs::path& r) { fs::create_symlink("keep.txt", r / "src/link"); },
       {},
       "krob: src/link: not stored: a symbolic link (--follow-links stores what it points to)\n",
       0,
       kKept},
      {"link followed",
       [](const fs::path& r) { fs::create_symlink("keep.txt", r / "src/link"); },
       {"--follow-links"},
       "",
       0,
       kept_and({{"link", "kept"}})},
      {"link to a directory followed: each directory is stored once",
       [](const fs::path& r) {
         write_file(r / "src/dir/f", "f");
         fs::create_symlink("dir", r / "src/via");
       },
       {"--follow-links"},
       "krob: src/via: not stored again: the same directory as src/dir\n",
       0,
       kept_and({{"dir", "<dir>"}, {"dir/f", "f"}})},
      {"link to a directory followed, the link's name first: the directory itself is stored",
       [](const fs::path& r) {
         write_file(r / "src/docs/f", "f");
         fs::create_symlink("docs", r / "src/docdir-link");
       },
       {"--follow-links"},
       "krob: src/docdir-link: not stored again: the same directory as src/docs\n",
       0,
       kept_and({{"docs", "<dir>"}, {"docs/f", "f"}})},
      {"a directory only links lead to: the first link of the walk",
       [](const fs::path& r) {
         write_file(r / "other/f", "f");
         fs::create_directories(r / "src/a");
         fs::create_symlink("../../other", r / "src/a/in");
         fs::create_symlink("../other", r / "src/b");
       },
       {"--follow-links"},
       "krob: src/b: not stored again: the same directory as src/a/in\n",
       0,
       kept_and({{"a", "<dir>"}, {"a/in", "<dir>"}, {"a/in/f", "f"}})},
      {"link back up, followed",
       [](const fs::path& r) {
         fs::create_directories(r / "src/dir");
         fs::create_symlink("..", r / "src/dir/up");
       },
       {"--follow-links"},
       "krob: src/dir/up: not stored: a link to a directory it lies in\n",
       0,
       kKept},
      {"dangling link followed",
       [](const fs::path& r) { fs::create_symlink("gone", r / "src/link"); },
       {"--follow-links"},
       "krob: src/link: cannot read: No such file or directory\nkrob: a.krob: 1 file left out\n",
       1,
       kKept},
      {"FIFO",
       [](const fs::path& r) { ASSERT_EQ(mkfifo((r / "src/pipe").c_str(), 0644), 0); },
       {},
       "krob: src/pipe: not stored: a FIFO\n",
       0,
       kKept},
      {"socket",
       [](const fs::path& r) { make_socket(r / "src/sock"); },
       {},
       "krob: src/sock: not stored: a socket\n",
       0,
       kKept},
      {"device, through a followed link",
       [](const fs::path& r) { fs::create_symlink("/dev/null", r / "src/null"); },
       {"--follow-links"},
       "krob: src/null: not stored: a device\n",
       0,
       kKept},
      {"backslash in a name",
       [](const fs::path& r) { write_file(r / "src/a\\b", "x"); },
       {},
       "krob: src/a\\b: cannot store: the name holds a backslash, which extraction takes as a "
       "separator\nkrob: a.krob: 1 file left out\n",
       1,
       kKept},
      {"stored name of 65 bytes",
       [name64](const fs::path& r) { write_file(r / "src" / name64, "x"); },
       {},
       "krob: src/" + name64 + ": cannot store: stored name longer than 64 bytes: \\" + name64 +
           "\nkrob: a.krob: 1 file left out\n",
       1,
       kKept},
      {"stored name of 65 bytes, --strict",
       [name64](const fs::path& r) { write_file(r / "src" / name64, "x"); },
       {"--strict"},
       "krob: src/" + name64 + ": cannot store: stored name longer than 64 bytes: \\" + name64 +
           "\nkrob: a.krob: not written\n",
       1,
       {}},
      {"directory whose files' names would be too long: all its files counted",
       [name63](const fs::path& r) {
         write_file(r / "src" / name63 / "f", "x");
         write_file(r / "src" / name63 / "sub/g", "x");
         write_file(r / "src" / name63 / "sub/h", "x");
         fs::create_directories(r / "src" / name63 / "empty");
       },
       {},
       "krob: src/" + name63 + ": cannot store: stored name longer than 64 bytes: \\" + name63 +
           "\\...\nkrob: a.krob: 3 files left out\n",
       1,
       kKept},
      {"directory with a backslash in its name: all its files counted",
       [](const fs::path& r) {
         write_file(r / "src/a\\b/f", "x");
         write_file(r / "src/a\\b/sub/g", "x");
       },
       {},
       "krob: src/a\\b: cannot store: the name holds a backslash, which extraction takes as a "
       "separator\nkrob: a.krob: 2 files left out\n",
       1,
       kKept},
      {"names Windows would refuse",
       [](const fs::path& r) {
         write_file(r / "src/CON.txt", "c");
         write_file(r / "src/a:b", "a");
         write_file(r / "src/...", "d");
       },
       {},
       "krob: src/...: warning: Windows takes this name as the parent directory: ...\n"
       "krob: src/CON.txt: warning: Windows takes this name as a device: CON.txt\n"
       "krob: src/a:b: warning: Windows refuses ':' in a name: a:b\n",
       0,
       kept_and({{"CON.txt", "c"}, {"a:b", "a"}, {"...", "d"}})},
      {"the same name from two files given",
       [](const fs::path& r) { write_file(r / "src2/keep.txt", "again"); },
       {"create", "a.krob", "src/keep.txt", "src2/keep.txt"},
       "krob: src2/keep.txt: cannot store: the same stored name as src/keep.txt\n"
       "krob: a.krob: 1 file left out\n",
       1,
       kKept},
      {"a file's name is a level of another's",
       [](const fs::path& r) { write_file(r / "src2/keep.txt/x", "x"); },
       {"create", "a.krob", "src/keep.txt", "src2/keep.txt"},
       "krob: src/keep.txt: cannot store: its stored name is a directory level of "
       "src2/keep.txt/x\nkrob: a.krob: 1 file left out\n",
       1,
       {{"keep.txt", "<dir>"}, {"keep.txt/x", "x"}}},
      {"two directories, each under its name",
       [](const fs::path& r) { write_file(r / "src2/more/b", "b"); },
       {kDefault, "src2"},
       "",
       0,
       {{"src", "<dir>"},
        {"src/keep.txt", "kept"},
        {"src2", "<dir>"},
        {"src2/more", "<dir>"},
        {"src2/more/b", "b"}}},
      {"-C BASE: each PATH under its path relative to BASE",
       [](const fs::path& r) { write_file(r / "src/more/b", "b"); },
       {"create", "a.krob", "-C", "src", "./more/", "keep.txt"},
       "",
       0,
       kept_and({{"more", "<dir>"}, {"more/b", "b"}})},
      {"-C BASE: a PATH outside BASE",
       [](const fs::path&) {},
       {"create", "a.krob", "-C", "src", "../src"},
       "krob: ../src: cannot store: not a path below the directory given with -C\n",
       2,
       {}},
      {"--exclude: without a separator at any depth, with one from the top",
       [](const fs::path& r) {
         write_file(r / "src/a.o", "o");
         write_file(r / "src/sub/b.o", "o");
         write_file(r / "src/sub/c.txt", "c");
         write_file(r / "src/build/d.txt", "d");
         write_file(r / "src/other/build", "a file named like the directory");
         write_file(r / "src/x/node_modules/m.js", "m");
         write_file(r / "src/x/keep.js", "k");
         write_file(r / "src/top.txt", "t");
         write_file(r / "src/sub/top.txt", "t2");
         write_file(r / "src/sub/d.o/e", "under a directory a wildcard does not leave out");
       },
       {"--exclude", "*.o", "--exclude", "build", "--exclude", "node_modules", "--exclude",
        "./top.txt"},
       "",
       0,
       kept_and({{"sub", "<dir>"},
                 {"sub/c.txt", "c"},
                 {"sub/top.txt", "t2"},
                 {"sub/d.o", "<dir>"},
                 {"sub/d.o/e", "under a directory a wildcard does not leave out"},
                 {"x", "<dir>"},
                 {"x/keep.js", "k"}})},
      {"temporary files of an interrupted run",
       [](const fs::path& r) {
         write_file(r / "src/.krob-0123456789abcdef", "partial archive");
         write_file(r / "src/.rozuvi-fedcba9876543210", "partial file");
         write_file(r / "src/.krob-0123456789ABCDEF", "not ours: upper case");
       },
       {},
       "krob: src/.krob-0123456789abcdef: not stored: a temporary file left by an interrupted "
       "run\n"
       "krob: src/.rozuvi-fedcba9876543210: not stored: a temporary file left by an interrupted "
       "run\n",
       0,
       kept_and({{".krob-0123456789ABCDEF", "not ours: upper case"}})},
      {"missing directory",
       [](const fs::path&) {},
       {"create", "a.krob", "nothing"},
       "krob: nothing: cannot read: No such file or directory\n",
       2,
       {}},
      {"a single file, under its base name",
       [](const fs::path&) {},
       {"create", "a.krob", "src/keep.txt"},
       "",
       0,
       kKept},
      {"archive name taken by a link, refused",
       [](const fs::path& r) {
         write_file(r / "old.krob", "old");
         fs::create_symlink("old.krob", r / "a.krob");
       },
       {"create", "a.krob", "src"},
       "krob: a.krob: cannot replace: a symbolic link (give the path of the file it leads to)\n",
       2,
       {}},
      {"archive name taken by a directory",
       [](const fs::path&) {},
       {"create", "src", "src"},
       "krob: src: cannot replace: not a regular file\n",
       2,
       {}},
      {"archive in a missing directory",
       [](const fs::path&) {},
       {"create", "no/a.krob", "src"},
       "krob: no/a.krob: cannot create: No such file or directory\nkrob: no/a.krob: not written\n",
       2,
       {}},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.title);
    Sandbox sandbox;
    write_file(sandbox.root / "src/keep.txt", "kept");
    c.lay(sandbox.root);
    const std::set<std::string> before = listing(sandbox.root);
    std::vector<std::string> args = {"create"};
    if (c.args.empty() || c.args[0].rfind("--", 0) == 0) {
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"a.krob", "src"});
    } else if (c.args[0] == kDefault) {
      args.insert(args.end(), {"a.krob", "src"});
      args.insert(args.end(), c.args.begin() + 1, c.args.end());
    } else {
      args = c.args;
    }
    const auto result = run_krob(sandbox.root, args);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_status, c.status);
    if (c.stored.empty()) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(listing(sandbox.root), before) << "something was written";
      continue;
    }
    EXPECT_EQ(extracted(sandbox.root, "a.krob"), c.stored);
  }
}

TEST(CreateTest, UsageErrorsEndWithStatus2) {
  Sandbox sandbox;
  fs::create_directories(sandbox.root / "src");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"create"},
                                             {"create", "a.krob"},
                                             {"create", "--bogus", "a.krob", "src"},
                                             {"unknown"}}) {
    const auto result = run_krob(sandbox.root, args);
    EXPECT_EQ(result.exit_status, 2) << result.err;
    EXPECT_NE(result.err, "");
  }
  EXPECT_EQ(listing(sandbox.root), std::set<std::string>{"src"});
  EXPECT_EQ(run_krob(sandbox.root, {"create", "--help"}).exit_status, 0);
}

// The archive lying in the tree it packs is never packed into itself: not
// while it is written, and not the old one it replaces, under any name.
TEST(CreateTest, ArchiveInsideItsSourceTree) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/keep.txt", "kept");
  write_file(sandbox.root / "src/sub/b", "b");
  const auto first = run_krob(sandbox.root, {"create", "src/self.krob", "src"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string bytes = read_file(sandbox.root / "src/self.krob");

  fs::create_hard_link(sandbox.root / "src/self.krob", sandbox.root / "src/sub/hard");
  const auto second = run_krob(sandbox.root, {"create", "src/self.krob", "src"});
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.err,
            "krob: src/self.krob: not stored: the archive being written\n"
            "krob: src/sub/hard: not stored: the archive being written\n");
  EXPECT_EQ(read_file(sandbox.root / "src/self.krob"), bytes);
  EXPECT_EQ(extracted(sandbox.root, "src/self.krob"),
            (Tree{{"keep.txt", "kept"}, {"sub", "<dir>"}, {"sub/b", "b"}}));
}

// Runs a shell command line in `dir`, with $KROB set to the program.
ProcessResult run_shell(const fs::path& dir, const std::string& command) {
  return testing_support::run_process(
      {"/bin/sh", "-c", "KROB='" + std::string(KROB_BINARY) + "'; " + command}, dir);
}

const std::string kPastTwoGiB =
    ": does not fit: its data would start at byte 2147483948; an archive reaches data that "
    "starts below 2 GiB (2147483648)\n";
const std::string kFourGiB =
    ": cannot store: 4294967296 bytes; an archive stores files shorter than 4 GiB (4294967296 "
    "bytes)\n";

// Sparse files of 1 GiB: the data of the third and of all behind it would
// start past 2 GiB.
void lay_past_two_gib(const fs::path& src) {
  for (int i = 0; i < 3; ++i) {
    make_sparse(src / ("f" + std::to_string(i)), std::uint64_t{1} << 30);
  }
  write_file(src / "f3", "small");
}

// With --strict, sizes alone show that the tree cannot fit: the run fails
// before it writes anything (under a 1 MiB file-size limit, any data written
// would fail the write instead), names every file that does not fit, and the
// archive that was there stays.
TEST(CreateTest, StrictTreeOverTheFormatsLimitFailsBeforeWriting) {
  struct Case {
    std::function<void(const fs::path& src)> lay;
    std::string err;
  };
  const std::vector<Case> cases = {
      {lay_past_two_gib, "krob: src/f2" + kPastTwoGiB + "krob: src/f3" + kPastTwoGiB},
      {[](const fs::path& src) {
         make_sparse(src / "big", std::uint64_t{1} << 32);
         write_file(src / "small", "small");
       },
       "krob: src/big" + kFourGiB},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    c.lay(sandbox.root / "src");
    write_file(sandbox.root / "a.krob", "old");
    ProcessLimits limits;
    limits.file_size_bytes = 1 << 20;
    const auto result =
        run_krob(sandbox.root, {"create", "--strict", "--no-align", "a.krob", "src"}, limits);
    EXPECT_EQ(result.err, c.err + "krob: a.krob: not written\n");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(read_file(sandbox.root / "a.krob"), "old");
    EXPECT_EQ(listing(sandbox.root), (std::set<std::string>{"a.krob", "src"}));
  }
}

// Without --strict, a file of 4 GiB or more is left out as a long name is,
// and the rest is written.
TEST(CreateTest, FileOfFourGiBIsLeftOutAndTheRestWritten) {
  Sandbox sandbox;
  make_sparse(sandbox.root / "src/big", std::uint64_t{1} << 32);
  write_file(sandbox.root / "src/keep.txt", "kept");
  const auto result = run_krob(sandbox.root, {"create", "a.krob", "src"});
  EXPECT_EQ(result.err, "krob: src/big" + kFourGiB + "krob: a.krob: 1 file left out\n");
  EXPECT_EQ(result.out, "a.krob: 1 file, 4 bytes of data, 88 bytes in all\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(extracted(sandbox.root, "a.krob"), kKept);
}

// Without --strict, the archive is filled in the layout's order up to 2 GiB
// and each file behind is named and left out. The 2 GiB go down a pipe and
// are dropped; only the front (header and directory) is kept to check.
TEST(PosixCreateTest, DataPastTwoGiBIsLeftOutAndTheRestWritten) {
  Sandbox sandbox;
  lay_past_two_gib(sandbox.root / "src");
  const auto result = run_shell(sandbox.root,
                                "{ \"$KROB\" create --no-align - src; echo $? >status; } | "
                                "{ head -c 156 >front; cat >/dev/null; }");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "krob: src/f2" + kPastTwoGiB + "krob: src/f3" + kPastTwoGiB +
                            "-: 2 files, 2147483648 bytes of data, 2147483804 bytes in all\n"
                            "krob: -: 2 files left out\n");
  EXPECT_EQ(read_file(sandbox.root / "status"), "1\n");
  const std::string front = read_file(sandbox.root / "front");
  ASSERT_EQ(front.size(), 156u);
  EXPECT_EQ(le32_at(front, 4), 2u) << "records";
  EXPECT_EQ(front.substr(12, 3), std::string("\\f0", 3));
  EXPECT_EQ(le32_at(front, 12 + 64), 156u);
  EXPECT_EQ(front.substr(12 + 72, 3), std::string("\\f1", 3));
  EXPECT_EQ(le32_at(front, 12 + 72 + 64), 156u + (1u << 30));
}

// A write that fails half way (here at a file-size limit) leaves the old
// archive as it was and no temporary file.
TEST(PosixCreateTest, FailedWriteKeepsTheOldArchive) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/big", std::string(1 << 20, 'b'));
  write_file(sandbox.root / "a.krob", "old");
  ProcessLimits limits;
  limits.file_size_bytes = 100 * 1024;
  const auto result = run_krob(sandbox.root, {"create", "a.krob", "src"}, limits);
  EXPECT_EQ(result.err, "krob: a.krob: cannot write: File too large\nkrob: a.krob: not written\n");
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(read_file(sandbox.root / "a.krob"), "old");
  EXPECT_EQ(listing(sandbox.root), (std::set<std::string>{"a.krob", "src"}));
}

// Files and directories it cannot read are each reported with the system's
// reason and left out; the rest is written. Root reads anything, so as root
// krob runs as nobody here.
TEST(PosixCreateTest, UnreadableFilesAreReportedWithTheReason) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/keep.txt", "kept");
  write_file(sandbox.root / "src/secret", "s");
  write_file(sandbox.root / "src/locked/inside", "i");
  fs::permissions(sandbox.root, fs::perms::all);
  fs::permissions(sandbox.root / "src", fs::perms::all);
  fs::permissions(sandbox.root / "src/keep.txt", fs::perms::all);
  fs::permissions(sandbox.root / "src/secret", fs::perms::none);
  fs::permissions(sandbox.root / "src/locked", fs::perms::none);
  std::vector<std::string> argv = {KROB_BINARY, "create", "a.krob", "src"};
  if (geteuid() == 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const auto result = testing_support::run_process(argv, sandbox.root);
  EXPECT_EQ(result.err,
            "krob: src/locked: cannot read: Permission denied\n"
            "krob: src/secret: cannot read: Permission denied\n"
            "krob: a.krob: 2 files left out\n");
  EXPECT_EQ(result.out, "a.krob: 1 file, 4 bytes of data, 88 bytes in all\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(extracted(sandbox.root, "a.krob"), kKept);
}

// A replaced archive of the user's own keeps its rwx bits, never a
// set-user-ID bit; another user's (as root; a hard link to anything, say)
// gives way to an archive of the user's own with a new file's bits, so
// that what root packs is never handed to that user.
TEST(PosixCreateTest, ReplacedArchiveKeepsOnlyTheUsersOwnMode) {
  const bool root = geteuid() == 0;
  const mode_t mask = umask(077);
  const struct {
    const char* title;
    bool foreign;
    mode_t before;
    mode_t after;
  } cases[] = {
      {"own file", false, 0640, 0640},
      {"own set-user-ID file", false, 04755, 0755},
      {"another user's file", true, 0666, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.foreign && !root) {
      continue;  // only root can give a file to another user
    }
    Sandbox sandbox;
    write_file(sandbox.root / "src/keep.txt", "kept");
    write_file(sandbox.root / "a.krob", "old");
    if (c.foreign) {
      ASSERT_EQ(chown((sandbox.root / "a.krob").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod((sandbox.root / "a.krob").c_str(), c.before), 0);
    ASSERT_EQ(run_krob(sandbox.root, {"create", "a.krob", "src"}).exit_status, 0);
    struct stat st;
    ASSERT_EQ(stat((sandbox.root / "a.krob").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(extracted(sandbox.root, "a.krob"), kKept);
  }
  umask(mask);
}

// ARCHIVE given as a symbolic link to a file in the tree is refused: neither
// the link nor the file it leads to changes, and nothing is packed around it.
TEST(CreateTest, ArchiveGivenAsALinkIntoTheTreeIsRefused) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/keep.txt", "kept");
  write_file(sandbox.root / "src/inner.krob", "inner");
  fs::create_symlink("src/inner.krob", sandbox.root / "a.krob");
  const auto result = run_krob(sandbox.root, {"create", "a.krob", "src"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err,
            "krob: a.krob: cannot replace: a symbolic link (give the path of the file it leads "
            "to)\n");
  EXPECT_TRUE(fs::is_symlink(sandbox.root / "a.krob"));
  EXPECT_EQ(read_file(sandbox.root / "src/inner.krob"), "inner");
  EXPECT_EQ(listing(sandbox.root / "src"), (std::set<std::string>{"inner.krob", "keep.txt"}));
}

// With --follow-links each directory is walked once: a chain of levels where
// each holds two links to the next is walked once per level, not 2^30 times
// (before, this run did not end).
TEST(CreateTest, FollowedLinksToTheSameDirectoryAreWalkedOnce) {
  Sandbox sandbox;
  constexpr int kDepth = 30;
  for (int level = 0; level < kDepth; ++level) {
    const fs::path dir = sandbox.root / ("d" + std::to_string(level));
    write_file(dir / "f", std::to_string(level));
    if (level + 1 < kDepth) {
      fs::create_symlink("../d" + std::to_string(level + 1), dir / "a");
      fs::create_symlink("../d" + std::to_string(level + 1), dir / "b");
    }
  }
  const auto result = run_krob(sandbox.root, {"create", "--follow-links", "a.krob", "d0"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::string err;
  Tree stored = {{"f", "0"}};
  std::string level_dir = "d0";
  std::string stored_dir;
  for (int level = 1; level < kDepth; ++level) {
    err +=
        "krob: " + level_dir + "/b: not stored again: the same directory as " + level_dir + "/a\n";
    level_dir += "/a";
    stored_dir += stored_dir.empty() ? "a" : "/a";
    stored[stored_dir] = "<dir>";
    stored[stored_dir + "/f"] = std::to_string(level);
  }
  // The notes come out as the walk returns from the deepest level.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < err.size();) {
    const std::size_t end = err.find('\n', start) + 1;
    lines.insert(lines.begin(), err.substr(start, end - start));
    start = end;
  }
  std::string reversed;
  for (const std::string& line : lines) {
    reversed += line;
  }
  EXPECT_EQ(result.err, reversed);
  EXPECT_EQ(extracted(sandbox.root, "a.krob"), stored);
}

// The files of /proc show size 0 but have bytes: they are left out with a
// word, whether reached through a followed link or given by name.
TEST(PosixCreateTest, ProcFilesAreLeftOutNotStoredEmpty) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/keep.txt", "kept");
  fs::create_symlink("/proc/self/status", sandbox.root / "src/status");
  const auto linked = run_krob(sandbox.root, {"create", "--follow-links", "a.krob", "src"});
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_EQ(linked.err,
            "krob: src/status: cannot store: its size says 0 bytes but it has more (a file of a "
            "system such as /proc)\nkrob: a.krob: 1 file left out\n");
  EXPECT_EQ(extracted(sandbox.root, "a.krob"), kKept);

  const auto named = run_krob(sandbox.root, {"create", "b.krob", "src/keep.txt", "/proc/version"});
  EXPECT_EQ(named.exit_status, 1);
  EXPECT_EQ(named.err,
            "krob: /proc/version: cannot store: its size says 0 bytes but it has more (a file of "
            "a system such as /proc)\nkrob: b.krob: 1 file left out\n");
  EXPECT_EQ(extracted(sandbox.root, "b.krob"), kKept);
}

// "-" as ARCHIVE: create writes the archive to standard output (the same
// bytes as to a file, the summary on standard error), and list, test, cat and
// extract read one from standard input, through a pipe or from a file.
TEST(PosixCreateTest, RoundTripsThroughStandardStreams) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/keep.txt", "kept");
  write_file(sandbox.root / "src/sub/big", std::string(70000, 'b'));
  ASSERT_EQ(run_krob(sandbox.root, {"create", "a.krob", "src"}).exit_status, 0);
  const Tree tree = snapshot(sandbox.root / "src");

  const auto piped = run_shell(sandbox.root, "$KROB create - src | cat > piped.krob");
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, "-: 2 files, 70004 bytes of data, 74096 bytes in all\n");
  EXPECT_EQ(read_file(sandbox.root / "piped.krob"), read_file(sandbox.root / "a.krob"));

  const auto extracted_from_pipe =
      run_shell(sandbox.root, "$KROB create - src 2>/dev/null | $KROB extract -C x -");
  EXPECT_EQ(extracted_from_pipe.exit_status, 0) << extracted_from_pipe.err;
  EXPECT_EQ(extracted_from_pipe.out, "-: 2 extracted, 0 skipped, 0 failed\n");
  EXPECT_EQ(tree_at(sandbox.root / "x"), tree);

  struct Case {
    std::string command;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"cat a.krob | $KROB cat - sub/big | wc -c", "70000\n"},
      {"$KROB cat - keep.txt < a.krob", "kept"},
      {"cat a.krob | $KROB test -", "-: 2 records, 0 failed, 0 warnings\n"},
      {"$KROB create - src 2>/dev/null | $KROB list -",
       "    4   156  \\keep.txt\n70000  4096  \\sub\\big\n2 records, 70004 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto result = run_shell(sandbox.root, c.command);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
  }
}

// An archive is never written to a terminal.
TEST(PosixCreateTest, ArchiveIsNotWrittenToATerminal) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/keep.txt", "kept");
  const auto result =
      testing_support::run_process({"/usr/bin/script", "-q", "-e", "-c",
                                    std::string(KROB_BINARY) + " create - src", "/dev/null"},
                                   sandbox.root);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "krob: -: an archive is not written to a terminal\r\n");
}

// The directory comes first, so a download cut short in the data still
// lists every file, and each file whose data arrived whole is extracted.
TEST(CreateTest, CutShortArchiveStillGivesItsCompleteFiles) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/a.txt", "alpha");
  write_file(sandbox.root / "src/b.bin", std::string(70000, 'b'));
  write_file(sandbox.root / "src/c.txt", "charlie");
  ASSERT_EQ(run_krob(sandbox.root, {"create", "a.krob", "src"}).exit_status, 0);
  const std::string whole = read_file(sandbox.root / "a.krob");
  write_file(sandbox.root / "cut.krob", whole.substr(0, 4096 + 1000));  // into b.bin's data
  const auto result = run_krob(sandbox.root, {"extract", "-C", "out", "cut.krob"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("b.bin"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("c.txt"), std::string::npos) << result.err;
  EXPECT_EQ(tree_at(sandbox.root / "out"), (Tree{{"a.txt", "alpha"}}));
  const auto listed = run_krob(sandbox.root, {"list", "cut.krob"});
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_NE(listed.out.find("3 records"), std::string::npos) << listed.out;
}

// A create killed just before its archive gets a name leaves nothing in the
// tree, and the next create packs the tree alone. strace delivers the kill
// as the run links or renames its archive into place; where a named
// temporary had to be used, the next create still does not pack it.
TEST(PosixCreateTest, KilledCreateLeavesNothingTheNextOnePacks) {
  Sandbox sandbox;
  write_file(sandbox.root / "src/keep.txt", "kept");
  write_file(sandbox.root / "src/sub/big", std::string(70000, 'b'));
  const Tree tree = snapshot(sandbox.root / "src");
  const auto killed = testing_support::run_process(
      {"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=linkat,rename,renameat,renameat2",
       "-e", "inject=linkat,rename,renameat,renameat2:signal=KILL", KROB_BINARY, "create",
       "src/a.krob", "src"},
      sandbox.root);
  if (killed.exit_status != 128 + SIGKILL && killed.signal != SIGKILL) {
    GTEST_SKIP() << "strace cannot trace here: " << killed.err;
  }
  for (const std::string& name : listing(sandbox.root / "src")) {
    EXPECT_TRUE(name == "keep.txt" || name == "sub" || name.rfind(".krob-", 0) == 0) << name;
  }
  const auto next = run_krob(sandbox.root, {"create", "src/a.krob", "src"});
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_EQ(extracted(sandbox.root, "src/a.krob"), tree);
}

// Root packs a tree whose owner, meanwhile, keeps swapping a listed file
// with a link to a root-only file of the same size: the secret never gets
// into the archive, and the file is either stored as it was or left out.
TEST(PosixCreateTest, FileSwappedForALinkByARacerIsNeverCopied) {
  Sandbox sandbox;
  write_file(sandbox.root / "secret", "TOP SECRET");
  ASSERT_EQ(chmod((sandbox.root / "secret").c_str(), 0600), 0);
  write_file(sandbox.root / "src/keep.txt", "kept");
  write_file(sandbox.root / "src/f", "plain data");
  fs::create_directories(sandbox.root / "side");
  fs::create_symlink(sandbox.root / "secret", sandbox.root / "side/f");
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    const std::string a = (sandbox.root / "src/f").string();
    const std::string b = (sandbox.root / "side/f").string();
    while (!stop) {
      renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  });
  for (int run = 0; run < 40; ++run) {
    const auto result = run_krob(sandbox.root, {"create", "a.krob", "src"});
    const std::string archive = read_file(sandbox.root / "a.krob");
    EXPECT_EQ(archive.find("TOP SECRET"), std::string::npos) << "run " << run;
    if (archive.find("plain data") == std::string::npos) {
      EXPECT_NE(result.err.find("krob: src/f: "), std::string::npos) << "left out without a word";
    }
  }
  stop = true;
  racer.join();
}

}  // namespace
