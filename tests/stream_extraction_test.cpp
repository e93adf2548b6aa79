// krob extract reading an archive from a pipe: files appear as their bytes
// arrive, the tree is the one a file archive gives, and memory stays small
// whatever the archive's size. krob list and test read no further than they
// need.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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
using krob::DirectoryAt;
using krob::header_bytes;
using krob::record_bytes;
using testing_support::Sandbox;
using testing_support::snapshot;

// A generous bound on waiting for something the child does; reached only
// when the child does not do it.
constexpr auto kPatience = std::chrono::seconds(60);

// What is fed to the child's standard input.
struct Feed {
  std::function<bool(std::string& piece)> next;  // the next piece; false at the end
  std::uint64_t pause_after = UINT64_MAX;        // stop once this much is written...
  // ...until this holds (or the child ends), asked with the child's process
  // id and the pipe's reading end.
  std::function<bool(int pid, int reader)> until;
};

struct FedRun {
  int exit_status = -1;
  std::string out;
  std::string err;
  std::string left;         // what the child left unread
  bool waited_for = false;  // `until` held while the pause lasted
  long max_rss_kib = 0;     // the child's peak resident memory
};

Feed feed_of(const std::string& bytes) {
  auto done = std::make_shared<bool>(false);
  Feed feed;
  feed.next = [done, bytes](std::string& piece) {
    if (*done) {
      return false;
    }
    piece = bytes;
    *done = true;
    return true;
  };
  return feed;
}

bool ended(int pid, FedRun& run, bool& reaped) {
  if (reaped) {
    return true;
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) {
    return false;
  }
  reaped = true;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return true;
}

// Runs `argv` in `dir` with a pipe as standard input, written piece by piece
// while the child reads it; the child's output goes to files beside it.
FedRun run_fed(const fs::path& dir, const std::vector<std::string>& argv, Feed feed) {
  FedRun run;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipe";
    return run;
  }
  const fs::path out = dir / "child.out";
  const fs::path err = dir / "child.err";
  const int pid = fork();
  if (pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (dup2(ends[0], 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  bool reaped = false;
  std::uint64_t written = 0;
  bool paused = false;
  std::string piece;
  bool feeding = true;
  while (feeding && feed.next(piece)) {
    for (std::size_t at = 0; feeding && at < piece.size();) {
      std::size_t size = piece.size() - at;
      if (!paused && written < feed.pause_after) {
        size = std::min<std::uint64_t>(size, feed.pause_after - written);
      }
      const ssize_t count = write(ends[1], piece.data() + at, size);
      if (count > 0) {
        at += static_cast<std::size_t>(count);
        written += static_cast<std::uint64_t>(count);
      } else if (ended(pid, run, reaped)) {
        feeding = false;  // the child is gone and the pipe is full
      } else {
        pollfd writable{ends[1], POLLOUT, 0};
        poll(&writable, 1, 100);
      }
      if (!paused && written == feed.pause_after) {
        paused = true;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!(run.waited_for = feed.until(pid, ends[0])) && !ended(pid, run, reaped) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
  }
  close(ends[1]);
  if (!reaped) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  char bytes[4096];
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  for (ssize_t got; (got = read(ends[0], bytes, sizeof bytes)) > 0;) {
    run.left.append(bytes, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  run.out = testing_support::read_file(out);
  run.err = testing_support::read_file(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

// The tree `krob extract` writes from `archive` laid as a file.
testing_support::Tree file_extraction(const std::string& archive) {
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "a.krob", archive);
  testing_support::run_process({KROB_BINARY, "extract", "-C", "out", "a.krob"}, sandbox.root);
  return snapshot(sandbox.root / "out");
}

std::string filled(std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(seed + i * 7 + i / 997);
  }
  return data;
}

// The first file is there, whole, while the rest of the archive has not
// been written yet; the tree ends as a file archive's does.
TEST(StreamExtractionTest, FilesAppearBeforeTheInputEnds) {
  Sandbox sandbox;
  const std::vector<krob::Entry> entries = {{"\\first.bin", filled(300000, 'a')},
                                            {"\\deep\\second.bin", filled(200000, 'b')},
                                            {"\\third.txt", "the end"}};
  const std::string archive = build_archive(entries, DirectoryAt::start);
  const std::size_t first_end = archive.find(entries[1].data);
  ASSERT_NE(first_end, std::string::npos);
  Feed feed = feed_of(archive);
  feed.pause_after = first_end + 1000;  // into the second file's data
  std::string seen;
  feed.until = [&](int, int) {
    if (!fs::exists(sandbox.root / "out/first.bin")) {
      return false;
    }
    seen = testing_support::read_file(sandbox.root / "out/first.bin");
    return true;
  };
  const FedRun run = run_fed(sandbox.root, {KROB_BINARY, "extract", "-C", "out", "-"}, feed);
  EXPECT_TRUE(run.waited_for) << "first.bin did not appear before the input ended";
  EXPECT_EQ(seen, entries[0].data);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(snapshot(sandbox.root / "out"), file_extraction(archive));
}

std::string with_directory_first(const std::vector<std::string>& records, const std::string& data,
                                 std::size_t count) {
  std::string archive = header_bytes(krob::kFirstWord, static_cast<std::uint32_t>(count), 12);
  for (const std::string& record : records) {
    archive += record;
  }
  return archive + data;
}

// Layouts other than create's go through the copy where they must, and give
// what a file archive gives: the same tree and exit status, and nothing read
// past the data the selected records need.
TEST(StreamExtractionTest, OtherLayoutsGiveTheFileArchivesTree) {
  const std::uint32_t data_at = 12 + 4 * 72;
  const std::string data = "AAAABBBBBBCCCCCCCCDD";  // A at 0, B at 4, C at 10, D at 18
  const auto at = [&](std::uint32_t offset) { return data_at + offset; };
  const std::string junk(5000, 'j');
  struct Case {
    const char* title;
    std::string archive;
    std::vector<std::string> options;
    bool whole = true;  // junk follows it in the pipe, to be left unread
  } cases[] = {
      {"data in reverse entry order",
       with_directory_first({record_bytes("\\d", at(18), 2), record_bytes("\\c", at(10), 8),
                             record_bytes("\\b", at(4), 6), record_bytes("\\a", at(0), 4)},
                            data, 4),
       {},
       true},
      {"shared and overlapping data",
       with_directory_first({record_bytes("\\a", at(0), 4), record_bytes("\\x\\same", at(0), 4),
                             record_bytes("\\over", at(2), 8), record_bytes("\\c", at(10), 10)},
                            data, 4),
       {},
       true},
      {"an entry read back makes later ones come from the copy",
       with_directory_first({record_bytes("\\c", at(10), 8), record_bytes("\\c2", at(10), 8),
                             record_bytes("\\a", at(0), 4), record_bytes("\\d", at(18), 2)},
                            data, 4),
       {},
       true},
      {"directory at the end", build_archive({{"\\a", "alpha"}, {"\\m\\b", "beta"}}), {}, true},
      {"data between header and directory",
       header_bytes(krob::kFirstWord, 2, 12 + 6) + "xyzuvw" + record_bytes("\\a", 12, 3) +
           record_bytes("\\b", 12 + 6 + 144, 4) + "tail",
       {},
       true},
      {"cut short in the second file",
       build_archive({{"\\a", "alpha"}, {"\\b", "bravo"}, {"\\c", "x"}}, DirectoryAt::start)
           .substr(0, 12 + 3 * 72 + 7),
       {},
       false},
      {"an excluded entry's data passes by",
       build_archive({{"\\a", "alpha"}, {"\\skip", "bravo"}, {"\\c", "charlie"}},
                     DirectoryAt::start),
       {"--exclude", "skip"},
       true},
      {"a refused name's data passes by",
       build_archive({{"\\a", "alpha"}, {"\\..\\up", "bravo"}, {"\\c", "charlie"}},
                     DirectoryAt::start),
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Sandbox piped;
    std::vector<std::string> argv = {KROB_BINARY, "extract", "-C", "out"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("-");
    const FedRun run = run_fed(piped.root, argv, feed_of(c.whole ? c.archive + junk : c.archive));
    Sandbox filed;
    testing_support::write_file(filed.root / "a.krob", c.archive);
    argv.back() = "a.krob";
    const testing_support::ProcessResult from_file = testing_support::run_process(argv, filed.root);
    EXPECT_EQ(run.exit_status, from_file.exit_status) << run.err << from_file.err;
    EXPECT_EQ(snapshot(piped.root / "out"), snapshot(filed.root / "out"));
    EXPECT_EQ(run.left, c.whole ? junk : "");
  }
}

// Nothing past the farthest data a selected record needs is read, and list
// reads only as far as the directory; test leaves the data of the records it
// does not check.
TEST(StreamExtractionTest, ReadingStopsWhereTheCommandHasWhatItNeeds) {
  Sandbox sandbox;
  const std::string archive = build_archive(
      {{"\\a", "alpha"}, {"\\b", "bravo"}, {"\\last", std::string(3000, 'z')}}, DirectoryAt::start);
  const std::size_t directory_end = 12 + 3 * 72;
  const std::string junk = "junk";
  const FedRun listed = run_fed(sandbox.root, {KROB_BINARY, "list", "-"}, feed_of(archive + junk));
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.left, archive.substr(directory_end) + junk);
  const FedRun tested = run_fed(sandbox.root, {KROB_BINARY, "test", "--exclude", "last", "-"},
                                feed_of(archive + junk));
  EXPECT_EQ(tested.exit_status, 0) << tested.err;
  EXPECT_EQ(tested.left, std::string(3000, 'z') + junk);
  const FedRun extracted = run_fed(sandbox.root, {KROB_BINARY, "extract", "-C", "out", "-", "a"},
                                   feed_of(archive + junk));
  EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
  EXPECT_EQ(extracted.left, "bravo" + std::string(3000, 'z') + junk);
  EXPECT_EQ(testing_support::read_file(sandbox.root / "out/a"), "alpha");
}

// Progress counts the bytes of a file as they are written, from a file
// archive and from a pipe alike: there are lines while the only file is not
// done yet.
TEST(StreamExtractionTest, ProgressMovesWithinALargeFile) {
  Sandbox sandbox;
  const std::string archive =
      build_archive({{"\\big", filled(40u << 20, 'p')}}, DirectoryAt::start);
  testing_support::write_file(sandbox.root / "a.krob", archive);
  const testing_support::ProcessResult from_file = testing_support::run_process(
      {KROB_BINARY, "extract", "--progress", "-C", "file", "a.krob"}, sandbox.root);
  EXPECT_EQ(from_file.exit_status, 0) << from_file.err;
  EXPECT_NE(from_file.err.find("krob: 0/1 entries, 16.0 MiB of 40.0 MiB\n"), std::string::npos)
      << from_file.err;
  const FedRun piped = run_fed(
      sandbox.root, {KROB_BINARY, "extract", "--progress", "-C", "pipe", "-"}, feed_of(archive));
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_NE(piped.err.find("krob: 0/1 entries, "), std::string::npos) << piped.err;
  EXPECT_EQ(testing_support::read_file(sandbox.root / "pipe/big"), archive.substr(12 + 72));
}

// Peak memory stays far below the archive's size: 96 MiB of data through a
// pipe. The child's high-water mark is read once it has taken all but the
// last piece, while it waits for that.
TEST(StreamExtractionTest, PeakMemoryStaysSmall) {
  if (testing_support::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory says nothing of the program's own";
  }
  Sandbox sandbox;
  constexpr std::uint32_t kFiles = 3;
  constexpr std::uint32_t kFileSize = 32u << 20;
  constexpr std::size_t kPiece = 1u << 20;
  std::string head = header_bytes(krob::kFirstWord, kFiles, 12);
  const std::uint32_t data_at = 12 + kFiles * 72;
  for (std::uint32_t i = 0; i < kFiles; ++i) {
    head += record_bytes("\\f" + std::to_string(i), data_at + i * kFileSize, kFileSize);
  }
  const std::string piece = filled(kPiece, 'm');
  std::uint64_t fed = 0;
  Feed feed;
  feed.next = [&](std::string& next) {
    if (fed == 0) {
      next = head;
    } else if (fed > std::uint64_t{kFiles} * kFileSize / kPiece) {
      return false;
    } else {
      next = piece;
    }
    ++fed;
    return true;
  };
  feed.pause_after = head.size() + std::uint64_t{kFiles} * kFileSize - kPiece;
  long peak_kib = -1;
  feed.until = [&](int pid, int reader) {
    int pending = 0;
    if (ioctl(reader, FIONREAD, &pending) != 0 || pending != 0) {
      return false;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) {
        peak_kib = std::stol(line.substr(6));
      }
    }
    return peak_kib >= 0;
  };
  const FedRun run = run_fed(sandbox.root, {KROB_BINARY, "extract", "-q", "-C", "out", "-"}, feed);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  ASSERT_TRUE(run.waited_for) << "the child's peak memory could not be read";
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, 16 * 1024);
  for (std::uint32_t i = 0; i < kFiles; ++i) {
    const fs::path file = sandbox.root / "out" / ("f" + std::to_string(i));
    ASSERT_EQ(fs::file_size(file), kFileSize);
    std::ifstream in(file, std::ios::binary);
    std::string got(kPiece, '\0');
    for (std::uint32_t done = 0; done < kFileSize; done += kPiece) {
      in.read(got.data(), kPiece);
      ASSERT_EQ(got, piece) << file << " at " << done;
    }
  }
}

}  // namespace
