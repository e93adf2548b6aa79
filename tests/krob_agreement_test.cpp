// krob test against rozuvi itself: over random archives and the fuzzer's seed
// corpus, each archive is checked by `krob test --force t.krob` (record by
// record, whether or not it looks like an archive) and extracted by
// `rozuvi t.krob` into the root it takes from that name, t/, made empty
// beforehand. Record by record:
//   - every record rozuvi fails is one krob test fails or warns about;
//   - every record krob test fails is one rozuvi fails: on Linux a name that
//     only Windows refuses is a warning (it fails with --portable alone).
// rozuvi names a failed record only by its output path (control bytes
// escaped); where several
// records share a path, the counts for that path are compared instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "format/printable_name.h"
#include "krob_writer.h"
#include "support/process.h"
#include "support/random_names.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ProcessResult;
using testing_support::Sandbox;

struct Verdict {
  bool linux_fail = false;  // krob test fails it for a reason that holds on Linux
  bool flagged = false;     // krob test fails or warns about it
};

std::uint32_t le32(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= std::uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  }
  return value;
}

// The stored names of a readable directory, in order; none when there is none.
std::vector<std::string> stored_names(const std::string& archive) {
  std::vector<std::string> names;
  if (archive.size() < 12) {
    return names;
  }
  const std::uint64_t count = le32(archive, 4);
  const std::uint64_t position = le32(archive, 8);
  if (count >= 0x80000000u || position >= 0x80000000u || position + count * 72 > archive.size()) {
    return names;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string field = archive.substr(position + i * 72, 64);
    names.push_back(field.substr(0, field.find('\0')));
  }
  return names;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

void check_agreement(const std::string& title, const std::string& archive) {
  SCOPED_TRACE(title);
  const std::vector<std::string> names = stored_names(archive);
  Sandbox sandbox;
  testing_support::write_file(sandbox.root / "t.krob", archive);
  fs::create_directory(sandbox.root / "t");
  const ProcessResult test =
      testing_support::run_process({KROB_BINARY, "test", "--force", "t.krob"}, sandbox.root);
  const ProcessResult run = testing_support::run_process({ROZUVI_BINARY, "t.krob"}, sandbox.root);
  ASSERT_TRUE(test.exit_status == 0 || test.exit_status == 1 || test.exit_status == 2) << test.err;
  if (test.exit_status == 2) {
    EXPECT_EQ(run.exit_status, 1) << "krob test found no directory; rozuvi said:\n" << run.out;
    EXPECT_TRUE(names.empty());
    return;
  }

  std::vector<Verdict> verdicts(names.size());
  for (const std::string& line : lines_of(test.err)) {
    if (line.starts_with("krob: t.krob: warning: the data of ")) {
      continue;  // records that share data: a warning about the archive, not a record
    }
    const std::size_t at = line.rfind(": record ");
    ASSERT_NE(at, std::string::npos) << line;
    const std::size_t index = std::stoul(line.substr(at + 9));
    ASSERT_LT(index, verdicts.size()) << line;
    const std::string reason = line.substr(line.find(": ", at + 9) + 2);
    verdicts[index].flagged = true;
    if (!reason.starts_with("warning: ")) {
      verdicts[index].linux_fail = true;
    }
  }
  EXPECT_EQ(run.exit_status, 0) << run.out;

  // Failures rozuvi printed, by output path, and the records behind each path.
  std::map<std::string, int> failed_at;
  for (const std::string& line : lines_of(run.out)) {
    if (line.starts_with("Failed to doride ")) {
      ++failed_at[line.substr(17)];
    }
  }
  std::map<std::string, std::vector<std::size_t>> records_at;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string path = "t" + names[i];
    std::replace(path.begin(), path.end(), '\\', '/');
    records_at[rozuvi::printable_name(path)].push_back(i);  // as rozuvi prints it
  }
  for (const auto& [path, records] : records_at) {
    const int failed = failed_at.count(path) ? failed_at[path] : 0;
    int linux_fails = 0;
    int flagged = 0;
    for (const std::size_t i : records) {
      linux_fails += verdicts[i].linux_fail;
      flagged += verdicts[i].flagged;
    }
    EXPECT_LE(linux_fails, failed)
        << "krob test fails more records at " << path << " than rozuvi does\n"
        << test.err << run.out;
    EXPECT_LE(failed, flagged) << "rozuvi fails records at " << path
                               << " that krob test lets pass\n"
                               << test.err << run.out;
    failed_at.erase(path);
  }
  EXPECT_TRUE(failed_at.empty()) << "rozuvi failed a path no record names:\n" << run.out;
}

// Names from levels that meet every rule: plain, case twins, dot and
// dot-dot, dots and blanks, device names, colons, empty levels.
std::string random_name(std::mt19937& random) {
  static const std::vector<std::string> levels = {
      "a", "b", "A", "x.txt", ".", "..", "...", ".. ", "con", "Nul.txt", "c:d", "", " "};
  return testing_support::random_stored_name(random, levels, 63);
}

TEST(KrobAgreementTest, RandomArchives) {
  std::mt19937 random(20261212);
  for (int round = 0; round < 200; ++round) {
    std::vector<krob::Entry> entries;
    const int count = std::uniform_int_distribution<int>(1, 8)(random);
    for (int i = 0; i < count; ++i) {
      entries.push_back({random_name(random), std::string(i % 3, 'd')});
    }
    std::string archive = krob::build_archive(entries);
    // Now and then a record whose data runs past the end of the file.
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
      const std::size_t record = krob::record_offset(archive, 0);
      krob::put_le32(archive, record + 68, 1000);
    }
    check_agreement("round " + std::to_string(round), archive);
  }
}

TEST(KrobAgreementTest, FuzzSeedCorpus) {
  Sandbox seeds;
  const ProcessResult made =
      testing_support::run_process({MAKE_SEED_CORPUS_BINARY, seeds.root.string()}, seeds.root);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  int seen = 0;
  for (const auto& seed : fs::directory_iterator(seeds.root)) {
    check_agreement(seed.path().filename().string(), testing_support::read_file(seed.path()));
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
