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

// How keys are compared: byte for byte where no directory folds names, or as
// Windows looks names up (see NameFolding::windows).
enum class KeyForm { bytes, windows };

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

ChainPlan plan_entry_chains(std::uint32_t entry_count, std::string_view root,
                            const std::function<const std::string*(std::uint32_t)>& output_path,
                            EntryChains& chains) {
  chains = EntryChains();
  const char separator = native_separator();
  std::size_t base_end = root.size();
  while (base_end > 0 && !is_lookup_separator(root[base_end - 1])) {
    --base_end;
  }
  const std::string base(root.substr(0, base_end));

  std::vector<FileIdentity> identities;
  KeyForm form = KeyForm::bytes;
  if (!base_key_form(base, identities, form)) {
    return ChainPlan::one_worker;
  }
  std::vector<std::string> keys(entry_count);
  std::vector<std::string> spelled;  // windows form: each key as the archive spells it
  if (form == KeyForm::windows) {
    spelled.resize(entry_count);
  }
  std::vector<std::uint32_t> order;
  order.reserve(entry_count);
  std::string folded;
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    const std::string* path = output_path(i);
    if (path != nullptr) {
      std::string_view name = std::string_view(*path).substr(base_end);
      if (form == KeyForm::windows) {
        if (!fold_as_windows(name, folded)) {
          return ChainPlan::one_worker;
        }
        spelled[i] = folded_key(name, separator);
        name = folded;
      }
      keys[i] = folded_key(name, separator);
      order.push_back(i);
    }
  }
  std::sort(order.begin(), order.end(), KeyOrder{&keys, separator});
  std::vector<std::uint32_t> parent(entry_count);
  std::iota(parent.begin(), parent.end(), 0u);
  // One directory's entries on one worker: workers that create files in one
  // directory at once wait for each other on its lock.
  std::unordered_map<std::string_view, std::uint32_t> directories;
  for (const std::uint32_t entry : order) {
    const std::string_view key = keys[entry];
    const std::size_t last = key.rfind(separator);
    const auto [first, inserted] = directories.try_emplace(
        last == std::string_view::npos ? std::string_view() : key.substr(0, last), entry);
    if (!inserted) {
      join_groups(parent, first->second, entry);
    }
  }
  std::vector<std::uint32_t>
      open_levels;              // keys that are levels of the current one, shortest first
  std::vector<PathKind> kinds;  // what stands at each level of the previous key
  std::vector<std::size_t> ends;
  std::vector<std::size_t> previous_ends;
  // Windows form: for each level of the previous key, where in `order` the
  // first key with that level stands, and whether keys spell it in more than
  // one way. The first to make a missing level gives it its spelling, so all
  // entries below a level spelled two ways run as one group, in order.
  std::vector<std::size_t> level_first;
  std::vector<bool> level_mixed;
  const std::string* previous = nullptr;
  std::string level_path;
  for (std::size_t here = 0; here < order.size(); ++here) {
    const std::uint32_t entry = order[here];
    const std::string& key = keys[entry];
    while (!open_levels.empty() && !is_level_of(keys[open_levels.back()], key, separator)) {
      open_levels.pop_back();
    }
    if (!open_levels.empty()) {
      join_groups(parent, open_levels.back(), entry);
    }
    open_levels.push_back(entry);

    // Levels shared with the previous key were looked at already; in this
    // order a level shared with any earlier key is shared with the previous.
    component_ends(key, separator, ends);
    std::size_t shared = 0;
    while (previous != nullptr && shared < std::min(ends.size(), previous_ends.size()) &&
           ends[shared] == previous_ends[shared] &&
           key.compare(0, ends[shared], *previous, 0, ends[shared]) == 0) {
      ++shared;
    }
    if (form == KeyForm::windows) {
      level_first.resize(shared);
      level_mixed.resize(shared);
      for (std::size_t level = 0; level < shared; ++level) {
        const std::string& first = spelled[order[level_first[level]]];
        if (!level_mixed[level] &&
            spelled[entry].compare(0, ends[level], first, 0, ends[level]) != 0) {
          level_mixed[level] = true;
          for (std::size_t at = level_first[level]; at < here; ++at) {
            join_groups(parent, order[level_first[level]], order[at]);
          }
        }
        if (level_mixed[level]) {
          join_groups(parent, order[level_first[level]], entry);
        }
      }
      level_first.resize(ends.size(), here);
      level_mixed.resize(ends.size(), false);
    }
    kinds.resize(std::min(kinds.size(), shared));
    for (std::size_t level = kinds.size(); level < ends.size(); ++level) {
      if (!kinds.empty() && kinds.back() != PathKind::directory) {
        break;  // nothing exists below a missing level or a file
      }
      level_path.assign(base).append(key, 0, ends[level]);
      const PathInfo info = inspect_path(level_path.c_str(), false);
      switch (info.kind) {
        case PathKind::directory:
          if (!compares_as(info, form)) {
            return ChainPlan::one_worker;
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
          return ChainPlan::one_worker;
      }
      kinds.push_back(info.kind);
    }
    previous = &key;
    previous_ends.swap(ends);
  }

  std::sort(identities.begin(), identities.end(), [](const FileIdentity& a, const FileIdentity& b) {
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
  });
  if (std::adjacent_find(identities.begin(), identities.end()) != identities.end()) {
    return ChainPlan::one_worker;
  }

  // Each group as a chain in directory order: walking back, every entry
  // points at the next one of its group seen so far.
  chains.next.assign(entry_count, kNoEntry);
  std::vector<std::uint32_t> latest(entry_count, kNoEntry);
  for (std::uint32_t i = entry_count; i-- > 0;) {
    const std::uint32_t group = find_group(parent, i);
    chains.next[i] = latest[group];
    latest[group] = i;
  }
  find_group_heads(chains);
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
