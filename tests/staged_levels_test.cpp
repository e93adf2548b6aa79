// Directories a run makes are built under a hidden name and take their own
// once written: the tree and the reports are those of a run that made every
// level in place, nothing hidden is left, and a level whose name is taken
// meanwhile is written again the usual way.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdio>  // renameat2
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "extract/extraction_engine.h"
#include "krob_writer.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using rozuvi::EntryStatus;
using rozuvi::ExistingFiles;
using testing_support::kDirectory;
using testing_support::Sandbox;
using testing_support::snapshot;
using testing_support::Tree;
using testing_support::write_file;

struct RunSeen {
  std::vector<EntryStatus> reports;  // in the order given
  std::vector<std::string> levels_named;
};

// Extracts `archive` below `out` as krob extract does.
RunSeen extract(const fs::path& archive_path, const fs::path& out, unsigned workers,
                ExistingFiles existing,
                const std::function<void(const std::string&)>& before_naming = nullptr) {
  RunSeen run;
  rozuvi::ArchiveFile archive;
  EXPECT_TRUE(rozuvi::open_archive(archive_path.c_str(), archive).ok());
  rozuvi::EntryDirectory directory;
  EXPECT_TRUE(rozuvi::load_directory(archive, directory).ok());
  rozuvi::ExtractionJob job;
  job.archive = &archive;
  job.directory = &directory;
  job.root = out.string() + "/";
  job.policy.joining = rozuvi::NameJoining::below_directory;
  job.policy.existing = existing;
  job.policy.buffer_failure = rozuvi::BufferFailure::fails_entry;
  job.policy.workers = workers;
  std::uint32_t next = 0;
  job.report = [&](std::uint32_t entry, const rozuvi::ExtractionOutcome& outcome) {
    EXPECT_EQ(entry, next++);
    run.reports.push_back(outcome.status);
  };
  job.before_naming_level = [&](const std::string& levels) {
    run.levels_named.push_back(levels);
    if (before_naming) {
      before_naming(levels);
    }
  };
  EXPECT_TRUE(rozuvi::run_extraction_job(job));
  return run;
}

bool has_hidden_name(const Tree& tree) {
  for (const auto& [name, bytes] : tree) {
    if (name.front() == '.' || name.find("/.") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// New levels at several depths, one below an existing directory, doubled
// separators, a name given twice, and more files in one new directory than
// a staged level holds.
std::vector<krob::Entry> mixed_entries() {
  std::vector<krob::Entry> entries = {
      {"\\new\\a", "first a"},
      {"\\old\\new\\b", "b"},
      {"\\new\\sub\\c", "c"},
      {"x\\\\y\\z", "z"},
      {"\\new\\a", "second a"},
      {"\\top", "top"},
      {"\\new\\sub\\deep\\d", "d"},
      // One name apart in case: made in place, as a file system that
      // ignores case would take them for one.
      {"\\Mixed\\a", "A"},
      {"\\mixed\\b", "B"},
  };
  for (int i = 0; i < 1100; ++i) {
    entries.push_back({"\\many\\f" + std::to_string(i), std::to_string(i)});
  }
  return entries;
}

Tree expected_tree() {
  Tree tree = {{"new", kDirectory},
               {"new/a", "second a"},
               {"new/sub", kDirectory},
               {"new/sub/c", "c"},
               {"new/sub/deep", kDirectory},
               {"new/sub/deep/d", "d"},
               {"old", kDirectory},
               {"old/new", kDirectory},
               {"old/new/b", "b"},
               {"old/kept", "kept"},
               {"x", kDirectory},
               {"x/y", kDirectory},
               {"x/y/z", "z"},
               {"top", "top"},
               {"many", kDirectory},
               {"Mixed", kDirectory},
               {"Mixed/a", "A"},
               {"mixed", kDirectory},
               {"mixed/b", "B"}};
  for (int i = 0; i < 1100; ++i) {
    tree["many/f" + std::to_string(i)] = std::to_string(i);
  }
  return tree;
}

TEST(StagedLevelsTest, NewDirectoriesShowWholeWithNothingHiddenLeft) {
  Sandbox sandbox;
  write_file(sandbox.root / "a.krob", krob::build_archive(mixed_entries()));
  for (const unsigned workers : {1u, 2u, 4u}) {
    for (const ExistingFiles existing :
         {ExistingFiles::replace, ExistingFiles::keep, ExistingFiles::skip}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, policy " +
                   std::to_string(static_cast<int>(existing)));
      const fs::path out = sandbox.root / "out";
      fs::remove_all(out);
      write_file(out / "old/kept", "kept");
      const RunSeen run = extract(sandbox.root / "a.krob", out, workers, existing);
      const Tree tree = snapshot(out);
      EXPECT_FALSE(has_hidden_name(tree));
      EXPECT_EQ(tree, expected_tree());
      EXPECT_EQ(run.reports, std::vector<EntryStatus>(1109, EntryStatus::extracted));
#ifndef _WIN32
      // new, old/new, x and many (named once it holds as many entries as a
      // staged level may hold; the rest go into it the usual way); not
      // Mixed and mixed.
      EXPECT_EQ(run.levels_named.size(), 4u);
#endif
    }
  }
}

TEST(StagedLevelsTest, LevelWhoseNameIsTakenMeanwhileIsWrittenAgainInPlace) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows makes every directory in place";
#endif
  Sandbox sandbox;
  write_file(sandbox.root / "a.krob", krob::build_archive(mixed_entries()));
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    const fs::path out = sandbox.root / "out";
    fs::remove_all(out);
    write_file(out / "old/kept", "kept");
    // Another process makes new/ (with a file of its own) as the run is
    // about to give that name to its own new/.
    const RunSeen run = extract(sandbox.root / "a.krob", out, workers, ExistingFiles::replace,
                                [&](const std::string& levels) {
                                  if (levels == "new") {
                                    write_file(out / "new/theirs", "theirs");
                                  }
                                });
    Tree expected = expected_tree();
    expected["new/theirs"] = "theirs";
    const Tree tree = snapshot(out);
    EXPECT_FALSE(has_hidden_name(tree));
    EXPECT_EQ(tree, expected);
    EXPECT_EQ(run.reports, std::vector<EntryStatus>(1109, EntryStatus::extracted));
  }
}

// The name of the level's hidden directory is another user's to change
// where they may write: swapped for their own directory as the name is taken,
// it is that directory's files that would go with the level's.
TEST(StagedLevelsTest, LevelRemovedAfterAFailedNamingSparesWhatTookItsHiddenName) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows makes every directory in place";
#else
  Sandbox sandbox;
  write_file(sandbox.root / "a.krob", krob::build_archive(mixed_entries()));
  const fs::path out = sandbox.root / "out";
  write_file(out / "old/kept", "kept");
  write_file(out / "theirs/keep", "theirs");
  bool swapped = false;
  const RunSeen run = extract(
      sandbox.root / "a.krob", out, 1, ExistingFiles::replace, [&](const std::string& levels) {
        if (levels != "new") {
          return;
        }
        fs::create_directory(out / "new");
        for (const auto& item : fs::directory_iterator(out)) {
          const std::string name = item.path().filename().string();
          if (name.front() == '.') {
            swapped = renameat2(AT_FDCWD, item.path().c_str(), AT_FDCWD, (out / "theirs").c_str(),
                                RENAME_EXCHANGE) == 0;
          }
        }
      });
  ASSERT_TRUE(swapped);
  const Tree tree = snapshot(out);
  std::size_t theirs = 0;  // wherever it now is
  for (const auto& [name, bytes] : tree) {
    theirs += bytes == "theirs" ? 1 : 0;
  }
  EXPECT_EQ(theirs, 1u);
  // The level's entries are written again in place.
  for (const char* name : {"new/a", "new/sub/c", "new/sub/deep/d"}) {
    EXPECT_EQ(tree.count(name), 1u) << name;
    EXPECT_EQ(tree.count(name) ? tree.at(name) : "", expected_tree().at(name)) << name;
  }
  EXPECT_EQ(run.reports, std::vector<EntryStatus>(1109, EntryStatus::extracted));
#endif
}

// A level made under a hidden name ends with the mode a level made in place
// has: the set-group-ID bit of the directory above, and where that has a
// default ACL, the bits it gives rather than those the umask leaves.
TEST(StagedLevelsTest, NamedLevelHasTheModeOfOneMadeInPlace) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows makes every directory in place";
#else
  Sandbox sandbox;
  write_file(sandbox.root / "a.krob", krob::build_archive(mixed_entries()));
  const fs::path out = sandbox.root / "out";
  fs::create_directory(out);
  ASSERT_EQ(chmod(out.c_str(), 02755), 0);
  // Owner rwx, group rwx, other r-x: group bits a 022 umask would take off.
  const unsigned char acl[] = {2,    0, 0, 0,                           // version
                               1,    0, 7, 0, 0xff, 0xff, 0xff, 0xff,   // owner
                               4,    0, 7, 0, 0xff, 0xff, 0xff, 0xff,   // group
                               0x20, 0, 5, 0, 0xff, 0xff, 0xff, 0xff};  // other
  const bool has_acl = setxattr(out.c_str(), "system.posix_acl_default", acl, sizeof acl, 0) == 0;
  const RunSeen run = extract(sandbox.root / "a.krob", out, 2, ExistingFiles::replace);
  ASSERT_FALSE(run.levels_named.empty());
  fs::create_directory(out / "reference");  // as mkdir makes one
  struct stat reference;
  ASSERT_EQ(stat((out / "reference").c_str(), &reference), 0);
  ASSERT_NE(reference.st_mode & S_ISGID, 0u);
  for (const char* level : {"new", "new/sub", "x", "many", "Mixed"}) {
    struct stat st;
    ASSERT_EQ(stat((out / level).c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 07777, reference.st_mode & 07777) << level << (has_acl ? " (ACL)" : "");
  }
#endif
}

}  // namespace
