// The tree that extracting an archive into an empty directory writes,
// computed in memory without writing anything: which output paths become
// files, which become directories, and the record whose data each file ends
// up holding. It follows krob extract record by record, in directory order:
// the output path is the stored name without its leading separators, split
// at '\' and '/' with empty and "." levels left out; a name extraction
// refuses (see name_check.h: empty, naming a directory, leaving the root) or
// a record whose data does not lie in the archive adds nothing; a later
// record with the same path replaces the earlier one; a record that needs a
// level an earlier record made a file, or whose path is a directory made for
// an earlier record, fails and adds nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/archive_reader.h"

namespace rozuvi {

inline constexpr std::uint32_t kNoNode = 0xffffffffu;

enum class TreeNodeKind : std::uint8_t { directory, file };

// One file or directory. Its path lies in ExtractionTree::text.
struct TreeNode {
  std::uint32_t parent = 0;  // the root is its own parent
  std::uint32_t first_child = kNoNode;
  std::uint32_t last_child = kNoNode;
  std::uint32_t next_sibling = kNoNode;
  std::uint32_t record = 0;  // for a file: the record that wins its path
  std::uint32_t path_start = 0;
  std::uint32_t path_length = 0;  // the root's path is empty
  std::uint32_t name_start = 0;   // where the last level starts within the path
  TreeNodeKind kind = TreeNodeKind::directory;
};

struct ExtractionTree {
  std::vector<TreeNode> nodes;       // nodes[0] is the root; children in the order they were made
  std::string text;                  // every node's path, levels joined by '/', back to back
  std::vector<std::uint32_t> slots;  // open addressing by path, kNoNode where free
};

// Builds the tree of `directory`'s records, read from `archive`. Allocation
// failures throw std::bad_alloc, as everywhere else in the program.
void build_extraction_tree(const ArchiveFile& archive, const EntryDirectory& directory,
                           ExtractionTree& tree);

// The node's whole path ("maps/a.lvl") and its last level ("a.lvl").
std::string_view node_path(const ExtractionTree& tree, const TreeNode& node);
std::string_view node_name(const ExtractionTree& tree, const TreeNode& node);

// The node that `name` stands for, read by the tree's rule ('\' and '/'
// alike, leading separators and empty and "." levels left out, so that ""
// and "/" give the root), or kNoNode.
std::uint32_t find_node(const ExtractionTree& tree, std::string_view name);

// The child of node `parent` whose last level is `name`, byte for byte, or
// kNoNode. `parent` must be a node of the tree.
std::uint32_t find_child_node(const ExtractionTree& tree, std::uint32_t parent,
                              std::string_view name);

// True when `a` and `b` stand for one output path by the tree's rule.
bool same_output_path(std::string_view a, std::string_view b);

// `name`'s output path by the tree's rule ("maps/a.lvl" for "\\maps\\.\\a.lvl"),
// or "" for a name longer than any stored name can be.
std::string normal_output_path(std::string_view name);

}  // namespace rozuvi
