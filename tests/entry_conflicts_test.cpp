// Which entries of a run may meet: grouping by output path, and the fall back
// to one worker when the output tree holds something that lets two names
// reach one file.
#include "extract/entry_conflicts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/sandbox.h"

namespace {

using rozuvi::ChainPlan;
using rozuvi::EntryChains;
using testing_support::Sandbox;
using testing_support::write_file;
namespace fs = std::filesystem;

using Groups = std::vector<std::vector<std::uint32_t>>;

struct Planned {
  ChainPlan plan;
  Groups groups;  // each group's entries in the order its chain runs them
};

// Plans entries whose output paths are `root` followed by each name; a name
// that starts with '!' stands for an entry refused before anything is opened.
Planned plan(const std::string& root, const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const std::string& name : names) {
    paths.push_back(root + (name.starts_with('!') ? name.substr(1) : name));
  }
  EntryChains chains;
  const auto output_path = [&](std::uint32_t entry) -> const std::string* {
    return names[entry].starts_with('!') ? nullptr : &paths[entry];
  };
  Planned planned;
  planned.plan = rozuvi::plan_entry_chains(static_cast<std::uint32_t>(names.size()), root,
                                           output_path, chains);
  std::uint32_t before = 0;
  for (std::size_t group = 0; group < chains.heads.size(); ++group) {
    EXPECT_EQ(chains.entries_before[group], before);
    planned.groups.emplace_back();
    for (std::uint32_t e = chains.heads[group]; e != rozuvi::kNoEntry; e = chains.next[e]) {
      planned.groups.back().push_back(e);
      ++before;
    }
  }
  return planned;
}

struct GroupCase {
  const char* what;
  std::string root;  // under the sandbox
  std::vector<std::string> names;
  Groups groups;
};

TEST(EntryConflictsTest, GroupsEntriesWhosePathsMeet) {
  const std::vector<GroupCase> cases = {
      {"one directory's files run on one worker, other directories' apart",
       "out/",
       {"a/x", "b/x", "a/y", "x", "a/b/x"},
       {{0, 2}, {1}, {3}, {4}}},
      {"the same name keeps its order", "out/", {"d/a", "e/b", "d/a", "d/a"}, {{0, 2, 3}, {1}}},
      {"a file and a path below it meet, whichever comes first",
       "out/",
       {"a/b/c", "p/q", "a", "a/b/d", "a/z"},
       {{0, 2, 3, 4}, {1}}},
      {"empty and \".\" components are left out",
       "out/",
       {"a/./b", "a//b", "./a/b/", "b"},
       {{0, 1, 2}, {3}}},
      {"an empty name is the root itself, a level of every path",
       "out/",
       {"a", "b", "", "c/d"},
       {{0, 1, 2, 3}}},
      {"without a trailing separator the root's last component is compared too",
       "out",
       {"x/1", "/x", "", "y/1"},
       {{0}, {1, 2}, {3}}},
      {"refused entries meet nothing", "out/", {"a", "!a", "a", "!"}, {{0, 2}, {1}, {3}}},
      {"a prefix that is no whole component is no level",
       "out/",
       {"ab/c", "a", "a/b"},
       {{0}, {1, 2}}},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    const Planned planned = plan(sandbox.root.string() + "/" + c.root, c.names);
    EXPECT_EQ(planned.plan, ChainPlan::planned);
    EXPECT_EQ(planned.groups, c.groups);
  }
}

// What may make two names one file sends the run to one worker; what cannot
// does not.
TEST(EntryConflictsTest, FallsBackWhereNamesMayReachOneFile) {
  struct TreeCase {
    const char* what;
    void (*lay)(const fs::path& sandbox);
    std::vector<std::string> names;
    ChainPlan plan;
  };
  const std::vector<TreeCase> cases = {
      {"no output tree yet", [](const fs::path&) {}, {"a/b", "c"}, ChainPlan::planned},
      {"plain existing files and levels",
       [](const fs::path& s) {
         write_file(s / "out/a/b", "old");
         write_file(s / "out/c", "old");
       },
       {"a/b", "a/new/x", "c"},
       ChainPlan::planned},
      {"a link to a directory at a level",
       [](const fs::path& s) {
         fs::create_directories(s / "out/d");
         fs::create_directory_symlink("d", s / "out/l");
       },
       {"l/x", "d/x"},
       ChainPlan::one_worker},
      {"a link to a directory outside at a deeper level",
       [](const fs::path& s) {
         fs::create_directories(s / "out/a");
         fs::create_directories(s / "elsewhere");
         fs::create_directory_symlink("../../elsewhere", s / "out/a/l");
       },
       {"a/l/x", "b"},
       ChainPlan::one_worker},
      {"a link to a file at an output path",
       [](const fs::path& s) {
         write_file(s / "out/g", "old");
         fs::create_symlink("g", s / "out/f");
       },
       {"f", "g"},
       ChainPlan::one_worker},
      {"a dangling link at an output path",
       [](const fs::path& s) {
         fs::create_directories(s / "out");
         fs::create_symlink("g", s / "out/f");
       },
       {"f", "g"},
       ChainPlan::one_worker},
      {"a file with a second name",
       [](const fs::path& s) {
         write_file(s / "out/a", "old");
         fs::create_hard_link(s / "out/a", s / "out/b");
       },
       {"a", "b"},
       ChainPlan::one_worker},
      {"a pipe at an output path",
       [](const fs::path& s) {
         fs::create_directories(s / "out");
         ASSERT_EQ(mkfifo((s / "out/p").c_str(), 0600), 0);
       },
       {"p"},
       ChainPlan::one_worker},
      {"a link the archive does not name",
       [](const fs::path& s) {
         fs::create_directories(s / "out/d");
         fs::create_directory_symlink("d", s / "out/l");
       },
       {"d/x", "y"},
       ChainPlan::planned},
      {"a link below a level that a file blocks is never reached",
       [](const fs::path& s) { write_file(s / "out/a", "file"); },
       {"a/l/x", "a"},
       ChainPlan::planned},
      {"a refused entry's name is not looked at",
       [](const fs::path& s) {
         fs::create_directories(s / "out/d");
         fs::create_directory_symlink("d", s / "out/l");
       },
       {"!l/x", "d/x"},
       ChainPlan::planned},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    c.lay(sandbox.root);
    EXPECT_EQ(plan((sandbox.root / "out/").string(), c.names).plan, c.plan);
  }
}

// Links above the base lead every entry the same way: they change nothing.
TEST(EntryConflictsTest, LinkOnTheWayToTheRootIsCommonToAll) {
  Sandbox sandbox;
  fs::create_directories(sandbox.root / "real/out");
  fs::create_directory_symlink("real", sandbox.root / "via");
  fs::create_directory_symlink("real/out", sandbox.root / "out-link");
  EXPECT_EQ(plan((sandbox.root / "via/out/").string(), {"a", "b/c"}).plan, ChainPlan::planned);
  EXPECT_EQ(plan((sandbox.root / "out-link/").string(), {"a", "b/c"}).plan, ChainPlan::planned);
  // Without a trailing separator the link is a level of the names.
  EXPECT_EQ(plan((sandbox.root / "out-link").string(), {"/a", "/b"}).plan, ChainPlan::one_worker);
}

// Keys in windows form, which a run reaches only in a directory that folds
// names as Windows does: every entry below a level spelled two ways meets the
// others, as the first entry to make the level gives it its spelling. Each
// case gives the keys as folded and as the archive spells them.
TEST(EntryConflictsTest, WindowsFormJoinsLevelsSpelledTwoWays) {
  struct KeyCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> keys;  // folded, spelled
    Groups groups;
  };
  const std::vector<KeyCase> cases = {
      {"a level spelled one way keeps its directories apart",
       {{"a/b/x", "a/b/x"}, {"a/c/y", "a/c/y"}},
       {{0}, {1}}},
      {"a level spelled two ways joins everything below it",
       {{"a/b/x", "A/b/x"}, {"d/z", "d/z"}, {"a/c/y", "a/c/y"}, {"a/c/w", "a/c/w"}},
       {{0, 2, 3}, {1}}},
      {"a deeper level spelled two ways joins only what is below it",
       {{"a/b/x", "a/B/x"}, {"a/b/c/y", "a/b/c/y"}, {"a/d/z", "a/d/z"}},
       {{0, 1}, {2}}},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    rozuvi::EntryKeys keys;
    keys.form = rozuvi::KeyForm::windows;
    keys.separator = '/';
    for (std::uint32_t entry = 0; entry < c.keys.size(); ++entry) {
      keys.keys.push_back(c.keys[entry].first);
      keys.spelled.push_back(c.keys[entry].second);
      keys.order.push_back(entry);
    }
    rozuvi::order_entry_keys(keys);
    std::vector<std::uint32_t> groups;
    rozuvi::join_entries_that_meet(keys, groups);
    EntryChains chains;
    rozuvi::chain_groups(groups, chains);
    Groups found;
    for (const std::uint32_t head : chains.heads) {
      found.emplace_back();
      for (std::uint32_t e = head; e != rozuvi::kNoEntry; e = chains.next[e]) {
        found.back().push_back(e);
      }
    }
    EXPECT_EQ(found, c.groups);
  }
}

// Names in windows form fold to one key in either case; a name whose lookup
// Windows does not make as a plain comparison of folded letters cannot be
// followed, and the run goes to one worker.
TEST(EntryConflictsTest, WindowsFormKeysFoldCaseOrRefuse) {
  struct NameCase {
    const char* what;
    std::vector<std::string> names;
    bool followed;
    std::vector<std::string> keys;
  };
  const std::vector<NameCase> cases = {
      {"letters in either case",
       {"Read.ME", "READ.me", "other"},
       true,
       {"read.me", "read.me", "other"}},
      {"a short name's tilde", {"plain", "LONGNA~1"}, false, {}},
      {"a byte beyond ASCII", {"caf\xc3\xa9"}, false, {}},
      {"a trailing dot", {"name."}, false, {}},
      {"a trailing blank", {"name "}, false, {}},
      {"a stream", {"file:stream"}, false, {}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto output_path = [&](std::uint32_t entry) { return &c.names[entry]; };
    rozuvi::EntryKeys keys;
    keys.form = rozuvi::KeyForm::windows;
    ASSERT_EQ(
        rozuvi::make_entry_keys(static_cast<std::uint32_t>(c.names.size()), 0, output_path, keys),
        c.followed);
    if (c.followed) {
      EXPECT_EQ(keys.keys, c.keys);
      EXPECT_EQ(keys.spelled, c.names);
    }
  }
}

}  // namespace
