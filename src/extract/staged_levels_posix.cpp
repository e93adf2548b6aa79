#include "extract/staged_levels.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>

#include "extract/entry_conflicts.h"
#include "output/output_file.h"

namespace rozuvi {

// A level always made in place: one that is also a file's name, or whose
// name a file system that ignores case (or folds other than ASCII letters)
// may take as another's, where which one wins depends on the records' order.
constexpr std::uint32_t kNeverStaged = 0xffffffff;

struct StagedLevels {
  std::atomic<bool> enabled{false};
  const char* prefix = nullptr;  // of the hidden names
  std::mutex lock;
  std::condition_variable named;  // a closing level took its name
  // Selected entries below each levels path (every prefix of each entry's
  // levels, by folded_key), counted before the run; kNeverStaged for a level
  // that is always made in place.
  ByPath<std::uint32_t> planned;
  // The hashes of the files' paths, ASCII-lowercased (see plan_staged_entry).
  std::vector<std::size_t> file_hashes;
  std::string lowercase;  // planning's buffer
  ByPath<std::unique_ptr<StagedLevel>> staged;
  bool slot_used[kStagedSlots] = {};
  std::function<void(const std::string& levels)> before_naming;  // see ExtractionJob
};

void StagedLevelsDeleter::operator()(StagedLevels* levels) const {
  delete levels;
}

StagedLevelsHandle make_staged_levels(
    const char* prefix, std::function<void(const std::string& levels)> before_naming) {
  StagedLevelsHandle levels(new (std::nothrow) StagedLevels);
  if (levels) {
    levels->prefix = prefix;
    levels->before_naming = std::move(before_naming);
  }
  return levels;
}

void start_staging(StagedLevels& levels) {
  levels.enabled.store(true);
}

bool staging_on(const StagedLevels& levels) {
  return levels.enabled.load();
}

namespace {

// Calls `visit` with each prefix of `levels` that ends a level, shortest
// first, until it returns true.
template <typename Visit>
void for_each_level(std::string_view levels, Visit visit) {
  for (std::size_t end = 0; end <= levels.size(); ++end) {
    if ((end == levels.size() || levels[end] == '/') && end > 0 && levels[end - 1] != '/' &&
        visit(levels.substr(0, end))) {
      return;
    }
  }
}

// `levels` as folded_key gives it, in `buffer` only where it differs.
std::string_view folded(std::string_view levels, std::string& buffer) {
  if (is_folded_key(levels)) {
    return levels;
  }
  buffer = folded_key(levels, '/');
  return buffer;
}

// The staged level `entry_levels` lies in, or null; with the lock held.
StagedLevel* staged_holding(StagedLevels& levels, std::string_view entry_levels) {
  std::string buffer;
  const std::string_view key = folded(entry_levels, buffer);
  StagedLevel* found = nullptr;
  for_each_level(key, [&](std::string_view prefix) {
    const auto place = levels.staged.find(prefix);
    if (place != levels.staged.end()) {
      found = place->second.get();
    }
    return found != nullptr;
  });
  return found;
}

// Enters the level `entry_levels` lies in, waiting while it closes; with
// the lock held.
StagedLevel* enter_locked(StagedLevels& levels, std::unique_lock<std::mutex>& held,
                          std::string_view entry_levels) {
  for (;;) {
    StagedLevel* level = staged_holding(levels, entry_levels);
    if (level == nullptr) {
      return nullptr;
    }
    if (!level->closing) {
      ++level->in_progress;
      return level;
    }
    levels.named.wait(held);
  }
}

// Gives `level` its name and takes it out of the run's staged levels; with
// the lock held.
LevelRelease name_level(StagedLevels& levels, StagedLevel* level) {
  LevelRelease release;
  if (levels.before_naming) {
    levels.before_naming(level->path);
  }
  release.named =
      publish_staged_directory(level->above, level->hidden, level->made, level->leaf.c_str());
  clear_staged(level->slot);
  levels.slot_used[level->slot] = false;
  if (!release.named.ok()) {
    levels.enabled.store(false);  // the rest of the run makes every level in place
    level->closing = true;
    level->settling = true;
    auto copy = std::make_unique<StagedLevel>();
    // The caller runs the entries again; the level stays, closed, until then.
    copy->path = level->path;
    copy->hidden = level->hidden;
    copy->above = std::move(level->above);
    copy->made = std::move(level->made);
    copy->held = std::move(level->held);
    release.level = std::move(copy);
    return release;
  }
  const auto place = levels.staged.find(level->path);
  release.level = std::move(place->second);
  levels.staged.erase(place);
  levels.named.notify_all();
  return release;
}

}  // namespace

namespace {

// `key` ASCII-lowercased into `buffer`; false when it holds a byte beyond
// ASCII, which a file system may fold in ways not looked at here.
bool lowercase_ascii(std::string_view key, std::string& buffer) {
  buffer.assign(key);
  bool ascii = true;
  for (char& c : buffer) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return ascii;
}

}  // namespace

void plan_staged_entry(StagedLevels& levels, std::string_view entry_levels,
                       std::string_view entry_name) {
  std::string buffer;
  for_each_level(folded(entry_levels, buffer), [&](std::string_view prefix) {
    auto counted = levels.planned.find(prefix);
    if (counted == levels.planned.end()) {
      counted = levels.planned.emplace(std::string(prefix), 0).first;
    }
    if (counted->second != kNeverStaged) {
      ++counted->second;
    }
    return false;
  });
  // Which of a level and a file of the same name wins depends on the order
  // of the records, so such a level is made in place; so is one that a file
  // system ignoring case could take for a file: the files' names are kept
  // as hashes, lowercased (a collision only costs the staging).
  lowercase_ascii(folded(entry_name, buffer), levels.lowercase);
  levels.file_hashes.push_back(std::hash<std::string_view>()(levels.lowercase));
}

void finish_planning(StagedLevels& levels) {
  std::sort(levels.file_hashes.begin(), levels.file_hashes.end());
  ByPath<std::string> by_lowercase;  // the first level of each lowercased key
  for (auto& [key, count] : levels.planned) {
    std::string lowercase;
    const bool ascii = lowercase_ascii(key, lowercase);
    const bool a_file = std::binary_search(levels.file_hashes.begin(), levels.file_hashes.end(),
                                           std::hash<std::string_view>()(lowercase));
    const auto [other, alone] = by_lowercase.try_emplace(std::move(lowercase), key);
    if (!alone) {
      levels.planned[other->second] = kNeverStaged;  // two levels one name apart in case
    }
    if (!ascii || a_file || !alone) {
      count = kNeverStaged;
    }
  }
  levels.file_hashes = {};
}

void level_settled(StagedLevels& levels, const StagedLevel& level) {
  const std::lock_guard<std::mutex> held(levels.lock);
  levels.staged.erase(level.path);
  levels.named.notify_all();
}

StagedLevel* enter_staged(StagedLevels& levels, std::string_view entry_levels) {
  std::unique_lock<std::mutex> held(levels.lock);
  if (levels.staged.empty()) {
    return nullptr;
  }
  return enter_locked(levels, held, entry_levels);
}

Outcome stage_missing_level(StagedLevels& levels, const DirectoryHandle& base,
                            std::string_view entry_levels, unsigned worker, StagedLevel*& entered) {
  std::unique_lock<std::mutex> held(levels.lock);
  entered = enter_locked(levels, held, entry_levels);  // staged meanwhile by another worker?
  if (entered != nullptr || !levels.enabled.load()) {
    return Outcome{};
  }
  unsigned slot = 0;
  while (slot < kStagedSlots && levels.slot_used[slot]) {
    ++slot;
  }
  if (slot == kStagedSlots) {
    return Outcome{};
  }
  // The first missing level, made in the one above it, held open.
  std::string_view above_path;
  std::string_view missing;
  Outcome looked;
  for_each_level(entry_levels, [&](std::string_view prefix) {
    DirectoryHandle probe;
    const Outcome opened = open_beneath(base, prefix, MakeLevels::no, probe);
    if (opened.ok()) {
      above_path = prefix;
      return false;
    }
    if (opened.error == ENOENT) {
      missing = prefix;
    } else {
      looked = opened;
    }
    return true;
  });
  if (!looked.ok() || missing.empty()) {
    return looked;
  }
  std::string key = folded_key(missing, '/');
  const auto counted = levels.planned.find(key);
  if (counted == levels.planned.end() || counted->second == kNeverStaged) {
    return Outcome{};
  }
  auto level = std::make_unique<StagedLevel>();
  level->path = std::move(key);
  // Its last component: never empty and never holding a separator, as a
  // prefix ends a level (doubled separators between levels stay before it).
  level->leaf.assign(missing.substr(missing.rfind('/') + 1));
  if (level->leaf == "." || level->leaf == "..") {
    return Outcome{};
  }
  if (const Outcome opened = open_beneath(base, above_path, MakeLevels::no, level->above);
      !opened.ok()) {
    return opened;
  }
  if (const Outcome made = make_staged_directory(level->above, levels.prefix, level->leaf.c_str(),
                                                 slot, worker, level->hidden, level->made);
      !made.ok()) {
    if (made.error == ENOTSUP) {
      levels.enabled.store(false);  // this platform makes every level in place
      return Outcome{};
    }
    return made.error == ENAMETOOLONG ? Outcome{} : made;
  }
  level->slot = slot;
  levels.slot_used[slot] = true;
  level->pending = counted->second;
  level->in_progress = 1;
  entered = level.get();
  levels.staged.emplace(level->path, std::move(level));
  return Outcome{};
}

LevelRelease leave_staged(StagedLevels& levels, StagedLevel* level, std::uint32_t entry,
                          bool finished) {
  const std::lock_guard<std::mutex> held(levels.lock);
  --level->in_progress;
  if (finished) {
    --level->pending;
    level->held.push_back(entry);
  }
  if (level->held.size() >= kMostHeldEntries) {
    level->closing = true;
  }
  if (level->in_progress == 0 && (level->pending == 0 || level->closing)) {
    return name_level(levels, level);
  }
  return LevelRelease{};
}

std::vector<LevelRelease> release_all_staged(StagedLevels& levels) {
  const std::lock_guard<std::mutex> held(levels.lock);
  std::vector<LevelRelease> releases;
  std::vector<StagedLevel*> staged;
  for (auto& [path, level] : levels.staged) {
    if (!level->settling) {
      staged.push_back(level.get());
    }
  }
  for (StagedLevel* level : staged) {
    releases.push_back(name_level(levels, level));
  }
  return releases;
}

}  // namespace rozuvi
