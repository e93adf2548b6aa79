#include "api/extraction_tree.h"

#include "format/krob_records.h"
#include "output/name_check.h"
#include "output/output_path.h"

namespace rozuvi {

namespace {

// Stands for the output directory in the name checks: a plain root that a
// separator ends, as krob extract's are.
constexpr std::string_view kCheckRoot = "out/";

// Stored names hold at most this many bytes, and so do the paths made of them.
constexpr std::size_t kLongestPath = kStoredNameSize;

constexpr std::uint64_t kEmptyPathHash = 0xcbf29ce484222325u;

// The hash of `hashed` followed by `more`.
std::uint64_t hash_on(std::uint64_t hashed, std::string_view more) {
  for (const char c : more) {
    hashed = (hashed ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  }
  return hashed;
}

std::uint64_t path_hash(std::string_view path) {
  return hash_on(kEmptyPathHash, path);
}

// The slot that holds `path`, or the free slot where it belongs.
std::size_t slot_of(const ExtractionTree& tree, std::string_view path) {
  const std::size_t mask = tree.slots.size() - 1;
  for (std::size_t slot = path_hash(path) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t node = tree.slots[slot];
    if (node == kNoNode || node_path(tree, tree.nodes[node]) == path) {
      return slot;
    }
  }
}

void grow_slots(ExtractionTree& tree) {
  std::size_t size = 64;
  while (size < tree.nodes.size() * 2) {
    size *= 2;
  }
  tree.slots.assign(size, kNoNode);
  for (std::uint32_t node = 0; node < tree.nodes.size(); ++node) {
    tree.slots[slot_of(tree, node_path(tree, tree.nodes[node]))] = node;
  }
}

// Adds a node under `parent` for `path` (its last level starting at
// `name_start`).
std::uint32_t add_node(ExtractionTree& tree, std::uint32_t parent, std::string_view path,
                       std::size_t name_start, TreeNodeKind kind, std::uint32_t record) {
  TreeNode node;
  node.parent = parent;
  node.kind = kind;
  node.record = record;
  node.path_start = static_cast<std::uint32_t>(tree.text.size());
  node.path_length = static_cast<std::uint32_t>(path.size());
  node.name_start = static_cast<std::uint32_t>(name_start);
  tree.text += path;
  const auto index = static_cast<std::uint32_t>(tree.nodes.size());
  tree.nodes.push_back(node);
  TreeNode& up = tree.nodes[parent];
  if (up.last_child == kNoNode) {
    up.first_child = index;
  } else {
    tree.nodes[up.last_child].next_sibling = index;
  }
  up.last_child = index;
  if (tree.nodes.size() * 2 > tree.slots.size()) {
    grow_slots(tree);
  } else {
    tree.slots[slot_of(tree, path)] = index;
  }
  return index;
}

// Writes `name`'s path by the tree's rule into `path` (kLongestPath bytes
// at least) and gives its length, or a length above kLongestPath for a path
// longer than any in a tree.
std::size_t normal_path(std::string_view name, char* path) {
  std::size_t length = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t stop = start;
    while (stop < name.size() && !is_any_separator(name[stop])) {
      ++stop;
    }
    const std::string_view level = name.substr(start, stop - start);
    if (!level.empty() && level != ".") {
      const std::size_t needed = length + (length != 0 ? 1 : 0) + level.size();
      if (needed > kLongestPath) {
        return kLongestPath + 1;
      }
      if (length != 0) {
        path[length++] = '/';
      }
      level.copy(path + length, level.size());
      length += level.size();
    }
    start = stop + 1;
  }
  return length;
}

// True when krob extract refuses the record before opening anything.
bool refused(const ArchiveFile& archive, const DirectoryRecord& record) {
  const std::string_view name = without_leading_separators(record.stored_name);
  const NameProblems problems = stored_name_problems(kCheckRoot, name);
  const std::string joined = std::string(kCheckRoot) + std::string(name);
  return has_name_problem(problems, NameProblem::empty) ||
         has_name_problem(problems, NameProblem::names_directory) ||
         !stored_name_stays_inside(joined, kCheckRoot.size()) ||
         !entry_data_in_archive(archive, record);
}

// Adds record `index` as extraction would write it: false when it fails.
bool add_record(ExtractionTree& tree, std::uint32_t index, std::string_view path) {
  std::uint32_t parent = 0;
  std::size_t level_start = 0;
  while (true) {
    const std::size_t separator = path.find('/', level_start);
    const bool last = separator == std::string_view::npos;
    const std::string_view prefix = last ? path : path.substr(0, separator);
    const std::uint32_t found = tree.slots[slot_of(tree, prefix)];
    if (last) {
      if (found == kNoNode) {
        add_node(tree, parent, prefix, level_start, TreeNodeKind::file, index);
        return true;
      }
      if (tree.nodes[found].kind == TreeNodeKind::directory) {
        return false;  // the path is a directory already
      }
      tree.nodes[found].record = index;
      return true;
    }
    if (found == kNoNode) {
      parent = add_node(tree, parent, prefix, level_start, TreeNodeKind::directory, 0);
    } else if (tree.nodes[found].kind == TreeNodeKind::file) {
      return false;  // a level is a file already
    } else {
      parent = found;
    }
    level_start = separator + 1;
  }
}

}  // namespace

void build_extraction_tree(const ArchiveFile& archive, const EntryDirectory& directory,
                           ExtractionTree& tree) {
  tree.nodes.assign(1, TreeNode{});
  tree.text.clear();
  grow_slots(tree);
  char path[kLongestPath + 1];
  for (std::uint32_t index = 0; index < directory.entry_count; ++index) {
    const DirectoryRecord record = directory_record(directory, index);
    if (refused(archive, record)) {
      continue;
    }
    const std::size_t length = normal_path(record.stored_name, path);
    if (length != 0) {  // never 0 for a name that is not refused
      add_record(tree, index, std::string_view(path, length));
    }
  }
}

std::string_view node_path(const ExtractionTree& tree, const TreeNode& node) {
  return std::string_view(tree.text).substr(node.path_start, node.path_length);
}

std::string_view node_name(const ExtractionTree& tree, const TreeNode& node) {
  return node_path(tree, node).substr(node.name_start);
}

std::uint32_t find_node(const ExtractionTree& tree, std::string_view name) {
  char path[kLongestPath + 1];
  const std::size_t length = normal_path(name, path);
  if (length > kLongestPath || tree.slots.empty()) {
    return kNoNode;
  }
  return tree.slots[slot_of(tree, std::string_view(path, length))];
}

std::uint32_t find_child_node(const ExtractionTree& tree, std::uint32_t parent,
                              std::string_view name) {
  const std::string_view above = node_path(tree, tree.nodes[parent]);
  if (name.empty() || tree.slots.empty() || above.size() + 1 + name.size() > kLongestPath) {
    return kNoNode;
  }
  // The child's path is the parent's, a '/' unless the parent is the root,
  // and the name: hashed on from the parent's stored path, never put together.
  std::uint64_t hash = path_hash(above);
  if (!above.empty()) {
    hash = hash_on(hash, "/");
  }
  hash = hash_on(hash, name);
  const std::size_t mask = tree.slots.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t found = tree.slots[slot];
    if (found == kNoNode) {
      return kNoNode;
    }
    const TreeNode& node = tree.nodes[found];
    if (found != parent && node.parent == parent && node_name(tree, node) == name) {
      return found;
    }
  }
}

std::string normal_output_path(std::string_view name) {
  char path[kLongestPath + 1];
  const std::size_t length = normal_path(name, path);
  return length <= kLongestPath ? std::string(path, length) : std::string();
}

bool same_output_path(std::string_view a, std::string_view b) {
  char a_path[kLongestPath + 1];
  char b_path[kLongestPath + 1];
  const std::size_t a_length = normal_path(a, a_path);
  const std::size_t b_length = normal_path(b, b_path);
  return a_length <= kLongestPath && b_length <= kLongestPath &&
         std::string_view(a_path, a_length) == std::string_view(b_path, b_length);
}

}  // namespace rozuvi
