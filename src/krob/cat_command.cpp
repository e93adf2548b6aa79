#include "krob/cat_command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/extraction_tree.h"
#include "krob/command_support.h"
#include "krob/name_pattern.h"
#include "os/platform.h"
#include "output/entry_copy.h"

namespace {

struct CatOptions {
  std::string archive_name;
  std::vector<std::string> names;
  std::vector<std::string> excludes;
};

enum class Cat { written, failed, output_closed };

// The record whose data the file `name` holds once the archive is
// extracted, by the tree's rule: '\\' and '/' alike, empty and "." levels and
// leading separators left out. When extraction writes no file there, the
// last record that names the path anyway, with `written` false.
std::optional<rozuvi::DirectoryRecord> find_record(const krob_cli::OpenedArchive& archive,
                                                   const rozuvi::ExtractionTree& tree,
                                                   const std::string& name, bool& written) {
  const std::uint32_t node = rozuvi::find_node(tree, name);
  written = node != rozuvi::kNoNode && tree.nodes[node].kind == rozuvi::TreeNodeKind::file;
  if (written) {
    return rozuvi::directory_record(archive.directory, tree.nodes[node].record);
  }
  for (std::uint32_t index = archive.directory.entry_count; index-- > 0;) {
    rozuvi::DirectoryRecord record = rozuvi::directory_record(archive.directory, index);
    if (rozuvi::same_output_path(record.stored_name, name)) {
      return record;
    }
  }
  return std::nullopt;
}

// Copies one record's data to standard output; a record an --exclude
// pattern matches is passed over. Failed, reported, when it cannot be had or
// written; output_closed, quietly, when standard output's reader went away.
Cat cat_record(const krob_cli::OpenedArchive& archive, const rozuvi::ExtractionTree& tree,
               const CatOptions& options, const std::string& name) {
  const std::string& archive_name = options.archive_name;
  bool written = false;
  const std::optional<rozuvi::DirectoryRecord> record = find_record(archive, tree, name, written);
  if (!record) {
    krob_cli::report_record(archive_name, name, "no record has this name");
    return Cat::failed;
  }
  if (krob_cli::matches_any(options.excludes, record->stored_name)) {
    return Cat::written;
  }
  if (!rozuvi::entry_data_in_archive(archive.file, *record)) {
    krob_cli::report_record(archive_name, record->stored_name, "its data does not lie in the file");
    return Cat::failed;
  }
  if (!written) {
    krob_cli::report_record(archive_name, record->stored_name,
                            "extraction does not write it: its name is refused or its path "
                            "clashes with another record's (krob test says which)");
    return Cat::failed;
  }
  switch (rozuvi::write_entry(archive.file, *record, stdout)) {
    case rozuvi::EntryOutcome::written:
      return Cat::written;
    case rozuvi::EntryOutcome::buffer_unavailable:
      krob_cli::report_record(archive_name, record->stored_name, "not enough memory for its data");
      return Cat::failed;
    case rozuvi::EntryOutcome::data_missing:
      krob_cli::report_record(archive_name, record->stored_name,
                              "its data cannot be read to its end");
      return Cat::failed;
    case rozuvi::EntryOutcome::write_failed:
      break;
  }
  if (rozuvi::reader_gone(stdout)) {
    return Cat::output_closed;
  }
  krob_cli::report_record(archive_name, record->stored_name,
                          "copying its data to standard output failed");
  return Cat::failed;
}

int run_cat(const CatOptions& options) {
  krob_cli::OpenedArchive archive;
  if (!krob_cli::open_with_directory(options.archive_name, archive)) {
    return krob_cli::kExitUnusable;
  }
  rozuvi::use_binary_mode(stdout);  // the data as it is, also on Windows
  rozuvi::ExtractionTree tree;
  rozuvi::build_extraction_tree(archive.file, archive.directory, tree);
  bool all_written = true;
  for (const std::string& name : options.names) {
    switch (cat_record(archive, tree, options, name)) {
      case Cat::written:
        break;
      case Cat::failed:
        all_written = false;
        break;
      case Cat::output_closed:
        return krob_cli::kExitClosedPipe;
    }
  }
  return all_written ? krob_cli::kExitSuccess : krob_cli::kExitProblems;
}

}  // namespace

void add_cat_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<CatOptions>();
  CLI::App* cat = app.add_subcommand(
      "cat", "Write the data of each named record to standard output, in the order given");
  krob_cli::add_exclude_option(*cat, options->excludes);
  cat->add_option("ARCHIVE", options->archive_name, "The krob archive")->required();
  cat->add_option("NAME", options->names,
                  "A name as extraction writes it ('/' and '\\' alike, leading separators, empty "
                  "and \".\" levels left out): the record whose data the extracted file holds")
      ->required();
  cat->callback([options, &exit_status] { exit_status = run_cat(*options); });
}
