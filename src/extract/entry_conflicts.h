// Which entries of a run may meet in the file system, so that a run on
// several workers keeps their relative order.
//
// Two entries meet when their output paths name the same file, or when one
// path is a directory level of the other (a file there blocks the level, or
// the level, once a directory, makes the file fail). Paths are compared by
// their components after the directory every output path starts in (the
// base: the root up to its last separator), leaving out empty and "."
// components, which the file system leaves out too. Entries that meet form
// one group; a group runs in directory order on one worker, and groups that
// do not meet run at once.
//
// Comparing names is exact only where a name reaches nothing but itself. So
// before any entry runs, every directory level the archive names and every
// output path whose directory exists is looked at once, and the run falls
// back to one worker (the sequential run) when any of them is
//   - a symbolic link, a device, a pipe or a socket, or a file with more
//     than one name: two stored names could then reach one file;
//   - a directory on a file system that may fold names (case-insensitive
//     lookups) in a way that cannot be followed, or the same directory or
//     file under two names (a bind mount);
//   - something that cannot be looked at.
// The base, or its nearest existing ancestor when it is yet to be made, must
// also be a directory that does not fold names, or that folds as Windows does
// (NTFS, FAT): then every directory must, and names are compared as Windows
// looks them up, ASCII letters in either case and '/' as '\', so that names
// that differ only in case fall into one group; a name whose lookup cannot be
// followed (a byte >= 0x80, a '~', a component with a trailing dot or blank)
// means one worker. Levels that do not exist yet are made by the run itself
// as plain directories, which inherit the folding of the directory they are
// made in, and that one was looked at. Changes that other programs make to
// the tree during the run are not foreseen, as they are not in the
// sequential run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rozuvi {

inline constexpr std::uint32_t kNoEntry = 0xffffffffu;

struct EntryChains {
  std::vector<std::uint32_t> next;   // the next entry of the same group, or kNoEntry
  std::vector<std::uint32_t> heads;  // the first entry of each group, in directory order
  // For each group in `heads`, how many entries the groups before it hold:
  // the groups laid end to end in that order, where each one starts.
  std::vector<std::uint32_t> entries_before;
};

// Fills `heads` and `entries_before` from `next`: a head is an entry that no
// other entry points at.
void find_group_heads(EntryChains& chains);

// The name part of an output path with its empty and "." components left out
// and the rest joined by `separator`: "a//./b/" gives "a/b". Two paths with
// the same key name the same file, where names compare byte for byte.
std::string folded_key(std::string_view name, char separator);

// True when `levels` (separated by '/') is its own folded_key, so that it
// needs no copy: no empty or "." component.
bool is_folded_key(std::string_view levels);

enum class ChainPlan { planned, one_worker };

// Plans the groups of `entry_count` entries whose output paths all start with
// `root`. `output_path(i)` gives entry i's output path in native form, or
// nullptr for an entry that is refused before anything is opened (it meets
// nothing). Gives one_worker when names could reach one file in ways the
// comparison cannot see (see above); `chains` is then left empty.
ChainPlan plan_entry_chains(std::uint32_t entry_count, std::string_view root,
                            const std::function<const std::string*(std::uint32_t)>& output_path,
                            EntryChains& chains);

// The steps of plan_entry_chains, each of which may be tried alone.

// How keys are compared: byte for byte where no directory folds names, or as
// Windows looks names up (see NameFolding::windows).
enum class KeyForm { bytes, windows };

// The keys a run's entries compare by.
struct EntryKeys {
  KeyForm form = KeyForm::bytes;
  char separator = '/';
  std::vector<std::string> keys;     // per entry: its folded key (empty for a refused one)
  std::vector<std::string> spelled;  // windows form, per entry: its key as the archive spells it
  // The entries with a key, each key right before every key it is a level of.
  std::vector<std::uint32_t> order;
};

// Fills `keys` in `keys.form` from the output paths past `base_end`
// (output_path as for plan_entry_chains), in order. False when a name's
// lookup in a directory that folds as Windows does cannot be followed.
bool make_entry_keys(std::uint32_t entry_count, std::size_t base_end,
                     const std::function<const std::string*(std::uint32_t)>& output_path,
                     EntryKeys& keys);

// Sorts `keys.order` so that a key comes right before every key it is a
// level of: the separator sorts below every other byte.
void order_entry_keys(EntryKeys& keys);

// Joins into groups the entries that meet: those whose keys share a
// directory, a path and the paths below it, and in windows form every entry
// below a level that keys spell two ways. `groups` gets one slot per entry,
// a forest of union-find links that chain_groups reads.
void join_entries_that_meet(const EntryKeys& keys, std::vector<std::uint32_t>& groups);

// Lays the groups of `groups` out in `chains`, each as a chain in entry order.
void chain_groups(std::vector<std::uint32_t>& groups, EntryChains& chains);

}  // namespace rozuvi
