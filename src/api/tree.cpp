// The installed interface's tree: what extraction writes, and lookup in it.
#include <cerrno>
#include <new>

#include "api/archive_state.h"
#include "krob/krob.h"

namespace krob {

void TreeStateDeleter::operator()(TreeState* state) const noexcept {
  delete state;
}

// The tree is emptied first, so a closed archive and a failed build both leave it empty.
Result build_tree(const Archive& archive, Tree& tree) noexcept {
  tree.state.reset();
  if (!archive.state) {
    return failure(Status::closed, EBADF);
  }
  // The tree is made of standard containers; running out of memory while
  // they grow is the one exception this interface turns into a result.
  try {
    tree.state.reset(new TreeState);
    rozuvi::build_extraction_tree(archive.state->file, archive.state->directory, tree.state->tree);
  } catch (const std::bad_alloc&) {
    tree.state.reset();
    return failure(Status::out_of_memory, ENOMEM);
  }
  return Result{};
}

// A Tree never built, or whose build failed, has size 0.
std::uint32_t tree_size(const Tree& tree) noexcept {
  return tree.state ? static_cast<std::uint32_t>(tree.state->tree.nodes.size()) : 0;
}

Result tree_entry(const Tree& tree, std::uint32_t index, TreeEntry& entry) noexcept {
  // Comparing with tree_size also covers a Tree with no state, whose size is 0.
  if (index >= tree_size(tree)) {
    return failure(Status::out_of_range, EINVAL);
  }
  const rozuvi::ExtractionTree& built = tree.state->tree;
  const rozuvi::TreeNode& node = built.nodes[index];
  entry.path = rozuvi::node_path(built, node);
  entry.name = rozuvi::node_name(built, node);
  entry.kind = node.kind == rozuvi::TreeNodeKind::file ? EntryKind::file : EntryKind::directory;
  // record indexes the directory of the archive the tree was built from; parent, first_child and
  // next_sibling are node indices into the same list.
  entry.record = node.record;
  entry.parent = node.parent;
  entry.first_child = node.first_child;
  entry.next_sibling = node.next_sibling;
  return Result{};
}

Result find_entry(const Tree& tree, std::string_view name, std::uint32_t& index) noexcept {
  // With no state the index is kNoNode, giving not_found with ENOENT.
  index = tree.state ? rozuvi::find_node(tree.state->tree, name) : rozuvi::kNoNode;
  return index == rozuvi::kNoNode ? failure(Status::not_found, ENOENT) : Result{};
}

Result find_child(const Tree& tree, std::uint32_t parent, std::string_view name,
                  std::uint32_t& index) noexcept {
  // index is set to kNoEntry first so every failure leaves it defined.
  index = kNoEntry;
  if (parent >= tree_size(tree)) {
    return failure(Status::out_of_range, EINVAL);
  }
  const rozuvi::ExtractionTree& built = tree.state->tree;
  if (built.nodes[parent].kind != rozuvi::TreeNodeKind::directory) {
    return failure(Status::not_found, ENOTDIR);
  }
  index = rozuvi::find_child_node(built, parent, name);
  return index == rozuvi::kNoNode ? failure(Status::not_found, ENOENT) : Result{};
}

bool same_path(std::string_view a, std::string_view b) noexcept {
  return rozuvi::same_output_path(a, b);
}

// The tree's record index is turned back into a Record with record_at, so `archive` must be the
// one the tree was built from; a directory gives not_a_file with EISDIR.
Result find_file(const Archive& archive, const Tree& tree, std::string_view name,
                 Record& record) noexcept {
  std::uint32_t index = 0;
  const Result found = find_entry(tree, name, index);
  if (!found.ok()) {
    return found;
  }
  const rozuvi::TreeNode& node = tree.state->tree.nodes[index];
  if (node.kind != rozuvi::TreeNodeKind::file) {
    return failure(Status::not_a_file, EISDIR);
  }
  return record_at(archive, node.record, record);
}

}  // namespace krob
