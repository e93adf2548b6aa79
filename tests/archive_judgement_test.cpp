// Whether krob takes a file for a krob archive, over real files that the test
// makes itself, both sides. Accepted: every archive krob create writes, cut
// short anywhere after its directory, and archives whose records share data
// or lie past the end of the file (a download cut short is damage, not a
// foreign file). Refused: tar, zip, gzip, ELF, PNG, zeros and random bytes,
// either by opening (no directory can be found) or by the judgement; the
// table says which. Each sample is also listed by krob, which must print
// nothing and exit with status 2 for a refused one.
#include <gtest/gtest.h>
#include <krob/krob.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "krob_writer.h"
#include "support/krob_binary.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessResult;
using testing_support::run_krob;
using testing_support::run_process;
using testing_support::Sandbox;
using testing_support::write_file;

enum class Expect {
  accepted,
  no_directory,  // refused by opening
  judged,        // refused by the judgement, with `verdict`
  refused,       // refused, by opening or by the judgement: which depends on the build
};

struct Sample {
  std::string what;
  std::string bytes;
  Expect expect;
  krob::Verdict verdict = krob::Verdict::archive;
};

// Runs the shell command `command` in `dir` and gives the file `made` it
// wrote there; fails the test when the command does not succeed.
std::string made_by(const fs::path& dir, const std::string& command, const std::string& made) {
  const ProcessResult run = run_process({"/bin/sh", "-c", command}, dir);
  EXPECT_EQ(run.exit_status, 0) << command << ": " << run.err;
  return testing_support::read_file(dir / made);
}

// A quoted argument for the shell.
std::string quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

std::string random_bytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random() & 0xff);
  }
  return bytes;
}

// A tree to pack: a package with a small and a large file (aligned by
// krob create), and a file of its own.
void lay_tree(const fs::path& root) {
  fs::create_directories(root / "dir/pkg");
  write_file(root / "dir/pkg/readme.txt", "hello\n");
  write_file(root / "dir/pkg/module.py", std::string(70000, 'm'));
  write_file(root / "dir/notes.txt", std::string(3000, 'n'));
  // gzip stores the time of what it packs unless told not to.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(root / "dir/pkg/readme.txt", when);
}

const char* const kMakeZip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    info = zipfile.ZipInfo('readme.txt', date_time=tuple(int(x) for x in sys.argv[2].split(',')))
    z.writestr(info, 'x' * 3000)
)";

const char* const kMakePng = R"(
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
pixels = b'\x00\xff\x00\x00' * 1
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(pixels)) + chunk(b'IEND', b'')
open(sys.argv[1], 'wb').write(png)
)";

std::vector<Sample> samples(const fs::path& work) {
  lay_tree(work);
  std::vector<Sample> all;
  const auto accept = [&](std::string what, std::string bytes) {
    all.push_back({std::move(what), std::move(bytes), Expect::accepted});
  };

  // krob create's own archives, whole and cut short after the directory:
  // header, 3 records (to 228), notes.txt, module.py aligned to 4096,
  // readme.txt.
  const std::string created = made_by(work, quoted(KROB_BINARY) + " create c.krob dir", "c.krob");
  EXPECT_EQ(created.size(), 4096u + 70000 + 6);
  for (const std::size_t size :
       {std::size_t{228}, std::size_t{229}, std::size_t{228 + 3000}, std::size_t{5000},
        std::size_t{4096 + 35000}, created.size() - 1, created.size()}) {
    accept("krob create, " + std::to_string(size) + " bytes", created.substr(0, size));
  }
  fs::create_directory(work / "empty");
  accept("krob create of nothing",
         made_by(work, quoted(KROB_BINARY) + " create e.krob empty", "e.krob"));

  // Records that share data, as stored duplicates do: three name the first
  // 100 bytes, one a part of them, one its own data.
  using krob::record_bytes;
  const std::string shared = krob::header_bytes(krob::kFirstWord, 5, 12) +
                             record_bytes("\\a", 372, 100) + record_bytes("\\copy1", 372, 100) +
                             record_bytes("\\copy2", 372, 100) + record_bytes("\\part", 400, 10) +
                             record_bytes("\\own", 472, 50) + std::string(100, 'a') +
                             std::string(50, 'o');
  for (const std::size_t size : {std::size_t{372}, std::size_t{373}, std::size_t{450},
                                 std::size_t{472}, std::size_t{500}, shared.size()}) {
    accept("shared data, " + std::to_string(size) + " bytes", shared.substr(0, size));
  }
  // Random records whose data all lie past the end of the file.
  std::mt19937 random(21);
  std::string past = krob::header_bytes(0, 40, 12);
  const std::uint32_t end = 12 + 40 * 72;
  for (int i = 0; i < 40; ++i) {
    past += record_bytes("\\r" + std::to_string(i),
                         std::uniform_int_distribution<std::uint32_t>(end, 0x7fffffff)(random),
                         std::uniform_int_distribution<std::uint32_t>(1, 0xffffffff)(random));
  }
  accept("random records all past the end", past);

  const auto refuse = [&](std::string what, std::string bytes, Expect expect,
                          krob::Verdict verdict = krob::Verdict::archive) {
    all.push_back({std::move(what), std::move(bytes), expect, verdict});
  };
  using krob::Verdict;
  // tar: a header block of 512 bytes whose first 100 are the first name. A
  // "./" or short directory name leaves the count and position zero: a
  // directory inside the header. A longer name gives a count no file holds.
  refuse("tar of ., first entry ./", made_by(work, "tar cf dot.tar -C dir .", "dot.tar"),
         Expect::judged, Verdict::directory_in_header);
  refuse("tar of a package directory", made_by(work, "tar cf pkg.tar -C dir pkg", "pkg.tar"),
         Expect::judged, Verdict::directory_in_header);
  refuse("tar, first entry a file",
         made_by(work, "tar cf file.tar -C dir/pkg module.py readme.txt", "file.tar"),
         Expect::no_directory);
  refuse("bsdtar of .", made_by(work, "bsdtar cf b.tar -C dir .", "b.tar"), Expect::judged,
         Verdict::directory_in_header);
  // zip: the count is the version needed (20), the position the method and
  // the time; a time of 0 (1980) puts the directory at 0.
  refuse("zip (python3), dated 1980",
         made_by(work, "python3 -c " + quoted(kMakeZip) + " z80.zip 1980,1,1,0,0,0", "z80.zip"),
         Expect::judged, Verdict::directory_in_header);
  refuse("zip (python3), dated 2024",
         made_by(work, "python3 -c " + quoted(kMakeZip) + " z24.zip 2024,5,1,12,0,0", "z24.zip"),
         Expect::no_directory);
  if (run_process({"/bin/sh", "-c", "command -v zip"}, work).exit_status == 0) {
    refuse("zip (zip -X)",
           made_by(work,
                   "touch -d '2024-05-01 12:00:00' dir/pkg/module.py && cd dir/pkg && "
                   "zip -q -X ../../i.zip module.py",
                   "i.zip"),
           Expect::no_directory);
  }
  // gzip: the count is the time stored (no directory fits); with -n it is 0,
  // and the position, made of the flags and the first compressed bytes, lies
  // past the end of the file.
  refuse("gzip", made_by(work, "gzip -c dir/pkg/readme.txt >t.gz", "t.gz"), Expect::no_directory);
  refuse("gzip -n", made_by(work, "gzip -n -c dir/pkg/readme.txt >n.gz", "n.gz"), Expect::judged,
         Verdict::directory_past_end);
  // ELF: a count of 65794 records from the identification bytes, the
  // directory at 0: refused by opening when the file is shorter than those
  // records, by the judgement when it is longer, as a large test binary may be.
  refuse("ELF /bin/true", testing_support::read_file("/bin/true"), Expect::no_directory);
  refuse("ELF, this test program", testing_support::read_file("/proc/self/exe"), Expect::refused);
  refuse("PNG", made_by(work, "python3 -c " + quoted(kMakePng) + " p.png", "p.png"),
         Expect::no_directory);
  refuse("8 KiB of zeros", std::string(8192, '\0'), Expect::judged, Verdict::directory_in_header);
  refuse("random bytes", random_bytes(4096, 7), Expect::no_directory);
  return all;
}

const char* expect_text(Expect expect) {
  switch (expect) {
    case Expect::accepted:
      return "accepted";
    case Expect::no_directory:
      return "refused by opening";
    case Expect::judged:
      return "refused by the judgement";
    case Expect::refused:
      return "refused";
  }
  return "";
}

TEST(ArchiveJudgementTest, AcceptsWhatWritersMakeAndRefusesForeignFiles) {
  Sandbox sandbox;
  const std::vector<Sample> all = samples(sandbox.root);
  const fs::path path = sandbox.root / "sample";
  for (const Sample& sample : all) {
    SCOPED_TRACE(sample.what + ": " + expect_text(sample.expect));
    write_file(path, sample.bytes);
    krob::Archive archive;
    const krob::Result opened = krob::open_archive(path.c_str(), archive);
    Expect found = Expect::no_directory;
    krob::Judgement judgement;
    if (opened.ok()) {
      judgement = krob::judge_archive(archive);
      EXPECT_TRUE(judgement.result.ok());
      found = judgement.verdict == krob::Verdict::archive ? Expect::accepted : Expect::judged;
    } else {
      EXPECT_EQ(opened.status, krob::Status::no_directory);
    }
    if (sample.expect == Expect::refused) {
      EXPECT_NE(found, Expect::accepted);
    } else {
      EXPECT_EQ(expect_text(found), std::string(expect_text(sample.expect)));
    }
    if (sample.expect == Expect::judged) {
      EXPECT_EQ(judgement.verdict, sample.verdict);
    }
    const ProcessResult list = run_krob(sandbox.root, {"list", "sample"});
    if (sample.expect == Expect::accepted) {
      EXPECT_EQ(list.exit_status, 0) << list.err;
    } else {
      EXPECT_EQ(list.exit_status, 2);
      EXPECT_EQ(list.out, "");
      EXPECT_NE(list.err.find(found == Expect::judged ? "does not look like a krob archive"
                                                      : "no directory"),
                std::string::npos)
          << list.err;
    }
  }
}

}  // namespace
