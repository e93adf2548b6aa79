#include "cat_command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_judgement.h"
#include "command_support.h"
#include "krob/krob.h"
#include "os/file_io.h"
#include "os/platform.h"
#include "output/name_pattern.h"

namespace {

struct CatOptions {
  std::string archive_name;
  std::vector<std::string> names;
  std::vector<std::string> excludes;
  bool force = false;  // read what does not look like an archive
};

enum class Cat { written, failed, output_closed };

// The record whose data the file `name` holds once the archive is
// extracted, by the tree's rule: '\\' and '/' alike, empty and "." levels and
// leading separators left out. When extraction writes no file there, the
// last record that names the path anyway, with `written` false.
std::optional<krob::Record> find_record(const krob::Archive& archive, const krob::Tree& tree,
                                        const std::string& name, bool& written) {
  krob::Record record;
  written = krob::find_file(archive, tree, name, record).ok();
  if (written) {
    return record;
  }
  for (std::uint32_t index = krob::record_count(archive); index-- > 0;) {
    record = krob_cli::record_of(archive, index);
    if (krob::same_path(record.name_view(), name)) {
      return record;
    }
  }
  return std::nullopt;
}

// Copies one record's data to standard output; a record an --exclude
// pattern matches is passed over. Failed, reported, when it cannot be had or
// written; output_closed, quietly, when standard output's reader went away.
Cat cat_record(const krob::Archive& archive, const krob::Tree& tree, const CatOptions& options,
               const std::string& name) {
  const std::string& archive_name = options.archive_name;
  bool written = false;
  const std::optional<krob::Record> record = find_record(archive, tree, name, written);
  if (!record) {
    krob_cli::report_record(archive_name, name, "no record has this name");
    return Cat::failed;
  }
  const std::string_view stored_name = record->name_view();
  if (rozuvi::matches_any(options.excludes, stored_name)) {
    return Cat::written;
  }
  if (!krob::data_in_file(archive, *record)) {
    krob_cli::report_record(archive_name, stored_name, "its data does not lie in the file");
    return Cat::failed;
  }
  if (!written) {
    krob_cli::report_record(archive_name, stored_name,
                            "extraction does not write it: its name is refused or its path "
                            "clashes with another record's (krob test says which)");
    return Cat::failed;
  }
  // Nothing else goes to standard output, so its stream holds nothing
  // buffered to come before the data.
  const krob::Result copied = krob::copy_data(archive, *record, rozuvi::descriptor_of(stdout));
  switch (copied.status) {
    case krob::Status::ok:
      return Cat::written;
    case krob::Status::out_of_memory:
      krob_cli::report_record(archive_name, stored_name, "not enough memory for its data");
      return Cat::failed;
    case krob::Status::write_failed:
      break;
    default:
      krob_cli::report_record(archive_name, stored_name, "its data cannot be read to its end");
      return Cat::failed;
  }
  if (rozuvi::reader_gone(stdout)) {
    return Cat::output_closed;
  }
  krob_cli::report_record(archive_name, stored_name, "copying its data to standard output failed");
  return Cat::failed;
}

int run_cat(const CatOptions& options) {
  krob::Archive archive;
  if (!krob_cli::open_library_archive(options.archive_name, archive)) {
    return krob_cli::kExitUnusable;
  }
  if (!krob_cli::judged_usable(options.archive_name, krob::judge_archive(archive), options.force,
                               "reads")) {
    return krob_cli::kExitUnusable;
  }
  rozuvi::use_binary_mode(stdout);  // the data as it is, also on Windows
  krob::Tree tree;
  if (!krob::build_tree(archive, tree).ok()) {
    krob_cli::report(options.archive_name, "not enough memory for the tree of its files");
    return krob_cli::kExitUnusable;
  }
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
  krob_cli::add_force_option(*cat, options->force);
  cat->add_option("ARCHIVE", options->archive_name, "The krob archive")->required();
  cat->add_option("NAME", options->names,
                  "A name as extraction writes it ('/' and '\\' alike, leading separators, empty "
                  "and \".\" levels left out): the record whose data the extracted file holds")
      ->required();
  krob_cli::allow_marker_anywhere(*cat);
  cat->callback([options, &exit_status] { exit_status = run_cat(*options); });
}
