#include "extract/entry_conflicts.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "os/platform.h"

namespace rozuvi {

namespace {

// A separator that lookups take: the native one, and '/', which Windows
// takes beside '\' (on POSIX the native one is '/').
bool is_lookup_separator(char c) {
  return c == '/' || is_directory_separator(c);
}

// `name` as a directory that folds as Windows does looks it up: ASCII letters
// in lower case. False for a name whose lookup cannot be followed (see
// NameFolding::windows), that holds a ':' (a drive or a stream, which no
// stored name holds), or a '/': the run makes levels at '\' only, so whether
// such a name can be written depends on levels that other entries made.
bool fold_as_windows(std::string_view name, std::string& folded) {
  folded.clear();
  std::size_t component = 0;  // where the current component starts
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] == '/') {
      return false;
    }
    if (i == name.size() || is_directory_separator(name[i])) {
      const std::string_view last = name.substr(component, i - component);
      if (!last.empty() && last != "." && (last.back() == '.' || last.back() == ' ')) {
        return false;
      }
      if (i < name.size()) {
        folded += '\\';
      }
      component = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80 || c == '~' || c == ':') {
      return false;
    }
    folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return true;
}

// True when names in a directory that `info` describes compare as `form`
// compares them.
bool compares_as(const PathInfo& info, KeyForm form) {
  return form == KeyForm::bytes ? !info.may_fold_names
                                : info.may_fold_names && info.folding == NameFolding::windows;
}

char native_separator() {
  std::string separator = "\\";
  to_native_separators(separator);
  return separator[0];
}

// Orders keys so that a key comes right before every key it is a level of:
// the separator sorts below every other byte.
struct KeyOrder {
  const std::vector<std::string>* keys;
  char separator;
  unsigned rank(char c) const { return c == separator ? 0u : static_cast<unsigned char>(c) + 1u; }
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    const std::string& x = (*keys)[a];
    const std::string& y = (*keys)[b];
    const std::size_t common = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (x[i] != y[i]) {
        return rank(x[i]) < rank(y[i]);
      }
    }
    return x.size() != y.size() ? x.size() < y.size() : a < b;
  }
};

// True when `level` is `key` or one of its directory levels.
bool is_level_of(std::string_view level, std::string_view key, char separator) {
  return key.starts_with(level) &&
         (level.empty() || key.size() == level.size() || key[level.size()] == separator);
}

// Where each component of `key` ends.
void component_ends(std::string_view key, char separator, std::vector<std::size_t>& ends) {
  ends.clear();
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == separator) {
      ends.push_back(i);
    }
  }
  if (!key.empty()) {
    ends.push_back(key.size());
  }
}

std::uint32_t find_group(std::vector<std::uint32_t>& parent, std::uint32_t entry) {
  while (parent[entry] != entry) {
    parent[entry] = parent[parent[entry]];
    entry = parent[entry];
  }
  return entry;
}

void join_groups(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
  a = find_group(parent, a);
  b = find_group(parent, b);
  if (a != b) {
    parent[std::max(a, b)] = std::min(a, b);
  }
}

// The base, or the nearest existing directory above it when it is yet to be
// made: lookups of the first components happen there, and the directories the
// run makes inherit its folding. False when it is not a plain directory or
// names fold there in a way that cannot be followed; else `form` says how keys
// compare.
bool base_key_form(std::string base, std::vector<FileIdentity>& identities, KeyForm& form) {
  for (;;) {
    const PathInfo info = inspect_path(base.empty() ? "." : base.c_str(), true);
    if (info.kind == PathKind::directory) {
      identities.push_back(info.identity);
      form = info.may_fold_names ? KeyForm::windows : KeyForm::bytes;
      return compares_as(info, form);
    }
    if (info.kind != PathKind::missing || base.empty()) {
      return false;
    }
    // Up one level: "a/b/" gives "a/", "a/" gives "" (the working directory),
    // "/a/" gives "/".
    while (base.size() > 1 && is_lookup_separator(base.back())) {
      base.pop_back();
    }
    while (!base.empty() && !is_lookup_separator(base.back())) {
      base.pop_back();
    }
  }
}

}  // namespace

std::string folded_key(std::string_view name, char separator) {
  std::string key;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t stop = start;
    while (stop < name.size() && !is_directory_separator(name[stop])) {
      ++stop;
    }
    const std::string_view component = name.substr(start, stop - start);
    if (!component.empty() && component != ".") {
      if (!key.empty()) {
        key += separator;
      }
      key += component;
    }
    start = stop + 1;
  }
  return key;
}

bool is_folded_key(std::string_view levels) {
  if (levels.empty() || levels.front() == '/' || levels.back() == '/') {
    return levels.empty();
  }
  for (std::size_t start = 0; start <= levels.size();) {
    const std::size_t stop = std::min(levels.find('/', start), levels.size());
    const std::string_view component = levels.substr(start, stop - start);
    if (component.empty() || component == ".") {
      return false;
    }
    start = stop + 1;
  }
  return true;
}

namespace {

// Where the base ends in `root`: past its last separator.
std::size_t base_end_of(std::string_view root) {
  std::size_t base_end = root.size();
  while (base_end > 0 && !is_lookup_separator(root[base_end - 1])) {
    --base_end;
  }
  return base_end;
}

// How many leading components `key` (whose components end at `ends`) shares
// with `previous`, or 0 when there is none.
std::size_t shared_levels(const std::string& key, const std::vector<std::size_t>& ends,
                          const std::string* previous,
                          const std::vector<std::size_t>& previous_ends) {
  std::size_t shared = 0;
  while (previous != nullptr && shared < std::min(ends.size(), previous_ends.size()) &&
         ends[shared] == previous_ends[shared] &&
         key.compare(0, ends[shared], *previous, 0, ends[shared]) == 0) {
    ++shared;
  }
  return shared;
}

// One directory's entries on one worker: workers that create files in one
// directory at once wait for each other on its lock.
void join_same_directory(const EntryKeys& keys, std::vector<std::uint32_t>& groups) {
  std::unordered_map<std::string_view, std::uint32_t> directories;
  for (const std::uint32_t entry : keys.order) {
    const std::string_view key = keys.keys[entry];
    const std::size_t last = key.rfind(keys.separator);
    const auto [first, inserted] = directories.try_emplace(
        last == std::string_view::npos ? std::string_view() : key.substr(0, last), entry);
    if (!inserted) {
      join_groups(groups, first->second, entry);
    }
  }
}

// A path and every path below it: in key order each key comes right before
// those it is a level of.
void join_levels(const EntryKeys& keys, std::vector<std::uint32_t>& groups) {
  std::vector<std::uint32_t>
      open_levels;  // keys that are levels of the current one, shortest first
  for (const std::uint32_t entry : keys.order) {
    const std::string& key = keys.keys[entry];
    while (!open_levels.empty() &&
           !is_level_of(keys.keys[open_levels.back()], key, keys.separator)) {
      open_levels.pop_back();
    }
    if (!open_levels.empty()) {
      join_groups(groups, open_levels.back(), entry);
    }
    open_levels.push_back(entry);
  }
}

// Windows form: the first entry to make a missing level gives it its
// spelling, so all entries below a level that keys spell in more than one
// way run as one group, in order.
void join_mixed_spellings(const EntryKeys& keys, std::vector<std::uint32_t>& groups) {
  // For each level of the previous key, where in `order` the first key with
  // that level stands, and whether keys spell it in more than one way.
  std::vector<std::size_t> level_first;
  std::vector<bool> level_mixed;
  std::vector<std::size_t> ends;
  std::vector<std::size_t> previous_ends;
  const std::string* previous = nullptr;
  for (std::size_t here = 0; here < keys.order.size(); ++here) {
    const std::uint32_t entry = keys.order[here];
    const std::string& key = keys.keys[entry];
    component_ends(key, keys.separator, ends);
    const std::size_t shared = shared_levels(key, ends, previous, previous_ends);
    level_first.resize(shared);
    level_mixed.resize(shared);
    for (std::size_t level = 0; level < shared; ++level) {
      const std::string& first = keys.spelled[keys.order[level_first[level]]];
      if (!level_mixed[level] &&
          keys.spelled[entry].compare(0, ends[level], first, 0, ends[level]) != 0) {
        level_mixed[level] = true;
        for (std::size_t at = level_first[level]; at < here; ++at) {
          join_groups(groups, keys.order[level_first[level]], keys.order[at]);
        }
      }
      if (level_mixed[level]) {
        join_groups(groups, keys.order[level_first[level]], entry);
      }
    }
    level_first.resize(ends.size(), here);
    level_mixed.resize(ends.size(), false);
    previous = &key;
    previous_ends.swap(ends);
  }
}

// Looks once at every level the keys name below `base`, down to the first
// missing level or file, and adds the identity of each directory and file
// found. False when one of them could let two names reach one file: one that
// is neither, or a directory where names do not compare as the keys do.
bool levels_compare_as_keys(const EntryKeys& keys, const std::string& base,
                            std::vector<FileIdentity>& identities) {
  std::vector<PathKind> kinds;  // what stands at each level of the previous key
  std::vector<std::size_t> ends;
  std::vector<std::size_t> previous_ends;
  const std::string* previous = nullptr;
  std::string level_path;
  for (const std::uint32_t entry : keys.order) {
    const std::string& key = keys.keys[entry];
    // Levels shared with the previous key were looked at already; in this
    // order a level shared with any earlier key is shared with the previous.
    component_ends(key, keys.separator, ends);
    kinds.resize(std::min(kinds.size(), shared_levels(key, ends, previous, previous_ends)));
    for (std::size_t level = kinds.size(); level < ends.size(); ++level) {
      if (!kinds.empty() && kinds.back() != PathKind::directory) {
        break;  // nothing exists below a missing level or a file
      }
      level_path.assign(base).append(key, 0, ends[level]);
      const PathInfo info = inspect_path(level_path.c_str(), false);
      switch (info.kind) {
        case PathKind::directory:
          if (!compares_as(info, keys.form)) {
            return false;
          }
          identities.push_back(info.identity);
          break;
        case PathKind::file:
          identities.push_back(info.identity);
          break;
        case PathKind::missing:
          break;
        case PathKind::other:
        case PathKind::unknown:
          return false;
      }
      kinds.push_back(info.kind);
    }
    previous = &key;
    previous_ends.swap(ends);
  }
  return true;
}

// True when one directory or file was found under two names (a bind mount,
// a second name for a file).
bool found_twice(std::vector<FileIdentity>& identities) {
  std::sort(identities.begin(), identities.end(), [](const FileIdentity& a, const FileIdentity& b) {
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
  });
  return std::adjacent_find(identities.begin(), identities.end()) != identities.end();
}

}  // namespace

bool make_entry_keys(std::uint32_t entry_count, std::size_t base_end,
                     const std::function<const std::string*(std::uint32_t)>& output_path,
                     EntryKeys& keys) {
  keys.separator = native_separator();
  keys.keys.assign(entry_count, std::string());
  keys.spelled.assign(keys.form == KeyForm::windows ? entry_count : 0, std::string());
  keys.order.clear();
  keys.order.reserve(entry_count);
  std::string folded;
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    const std::string* path = output_path(i);
    if (path == nullptr) {
      continue;
    }
    std::string_view name = std::string_view(*path).substr(base_end);
    if (keys.form == KeyForm::windows) {
      if (!fold_as_windows(name, folded)) {
        return false;
      }
      keys.spelled[i] = folded_key(name, keys.separator);
      name = folded;
    }
    keys.keys[i] = folded_key(name, keys.separator);
    keys.order.push_back(i);
  }
  order_entry_keys(keys);
  return true;
}

void order_entry_keys(EntryKeys& keys) {
  std::sort(keys.order.begin(), keys.order.end(), KeyOrder{&keys.keys, keys.separator});
}

void join_entries_that_meet(const EntryKeys& keys, std::vector<std::uint32_t>& groups) {
  groups.resize(keys.keys.size());
  std::iota(groups.begin(), groups.end(), 0u);
  join_same_directory(keys, groups);
  join_levels(keys, groups);
  if (keys.form == KeyForm::windows) {
    join_mixed_spellings(keys, groups);
  }
}

void chain_groups(std::vector<std::uint32_t>& groups, EntryChains& chains) {
  // Each group as a chain in directory order: walking back, every entry
  // points at the next one of its group seen so far.
  const auto entry_count = static_cast<std::uint32_t>(groups.size());
  chains.next.assign(entry_count, kNoEntry);
  std::vector<std::uint32_t> latest(entry_count, kNoEntry);
  for (std::uint32_t i = entry_count; i-- > 0;) {
    const std::uint32_t group = find_group(groups, i);
    chains.next[i] = latest[group];
    latest[group] = i;
  }
  find_group_heads(chains);
}

ChainPlan plan_entry_chains(std::uint32_t entry_count, std::string_view root,
                            const std::function<const std::string*(std::uint32_t)>& output_path,
                            EntryChains& chains) {
  chains = EntryChains();
  const std::size_t base_end = base_end_of(root);
  const std::string base(root.substr(0, base_end));
  std::vector<FileIdentity> identities;
  EntryKeys keys;
  if (!base_key_form(base, identities, keys.form) ||
      !make_entry_keys(entry_count, base_end, output_path, keys)) {
    return ChainPlan::one_worker;
  }
  std::vector<std::uint32_t> groups;
  join_entries_that_meet(keys, groups);
  if (!levels_compare_as_keys(keys, base, identities) || found_twice(identities)) {
    return ChainPlan::one_worker;
  }
  chain_groups(groups, chains);
  return ChainPlan::planned;
}

void find_group_heads(EntryChains& chains) {
  const auto count = static_cast<std::uint32_t>(chains.next.size());
  std::vector<bool> pointed_at(count, false);
  for (const std::uint32_t next : chains.next) {
    if (next != kNoEntry) {
      pointed_at[next] = true;
    }
  }
  chains.heads.clear();
  chains.entries_before.clear();
  std::uint32_t before = 0;
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    if (!pointed_at[entry]) {
      chains.heads.push_back(entry);
      chains.entries_before.push_back(before);
      for (std::uint32_t e = entry; e != kNoEntry; e = chains.next[e]) {
        ++before;
      }
    }
  }
}

}  // namespace rozuvi
