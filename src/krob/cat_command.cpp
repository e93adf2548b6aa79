#include "krob/cat_command.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krob/command_support.h"
#include "os/platform.h"
#include "output/entry_copy.h"

namespace {

struct CatOptions {
  std::string archive_name;
  std::vector<std::string> names;
};

// The stored name as a user types it: '/' for '\' and without the leading
// separator, so that maps/a.lvl stands for \maps\a.lvl.
bool matches_typed(std::string_view stored_name, std::string_view typed) {
  std::string slashed(stored_name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed == typed ||
         (!slashed.empty() && slashed.front() == '/' && slashed.substr(1) == typed);
}

// The last record whose stored name is `name`, or failing that the last one
// that `name` stands for as typed: the one that extraction leaves in place.
std::optional<rozuvi::DirectoryRecord> find_record(const rozuvi::EntryDirectory& directory,
                                                   const std::string& name) {
  std::optional<rozuvi::DirectoryRecord> typed_match;
  for (std::uint32_t index = directory.entry_count; index-- > 0;) {
    rozuvi::DirectoryRecord record = rozuvi::directory_record(directory, index);
    if (record.stored_name == name) {
      return record;
    }
    if (!typed_match && matches_typed(record.stored_name, name)) {
      typed_match = std::move(record);
    }
  }
  return typed_match;
}

// Copies one record's data to standard output. False, reported, when it
// cannot be had or written.
bool cat_record(const krob_cli::OpenedArchive& archive, const std::string& archive_name,
                const std::string& name) {
  const std::optional<rozuvi::DirectoryRecord> record = find_record(archive.directory, name);
  if (!record) {
    krob_cli::report_record(archive_name, name, "no record has this name");
    return false;
  }
  if (!rozuvi::entry_data_in_archive(archive.file, *record)) {
    krob_cli::report_record(archive_name, record->stored_name, "its data does not lie in the file");
    return false;
  }
  switch (rozuvi::write_entry(archive.file, *record, stdout)) {
    case rozuvi::EntryOutcome::written:
      return true;
    case rozuvi::EntryOutcome::buffer_unavailable:
      krob_cli::report_record(archive_name, record->stored_name, "not enough memory for its data");
      return false;
    case rozuvi::EntryOutcome::data_missing:
      krob_cli::report_record(archive_name, record->stored_name,
                              "its data cannot be read to its end");
      return false;
    case rozuvi::EntryOutcome::write_failed:
      break;
  }
  krob_cli::report_record(archive_name, record->stored_name,
                          "copying its data to standard output failed");
  return false;
}

int run_cat(const CatOptions& options) {
  krob_cli::OpenedArchive archive;
  if (!krob_cli::open_with_directory(options.archive_name, archive)) {
    return krob_cli::kExitUnusable;
  }
  rozuvi::use_binary_mode(stdout);  // the data as it is, also on Windows
  bool all_written = true;
  for (const std::string& name : options.names) {
    all_written &= cat_record(archive, options.archive_name, name);
  }
  return all_written ? krob_cli::kExitSuccess : krob_cli::kExitProblems;
}

}  // namespace

void add_cat_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<CatOptions>();
  CLI::App* cat = app.add_subcommand(
      "cat", "Write the data of each named record to standard output, in the order given");
  cat->add_option("ARCHIVE", options->archive_name, "The krob archive")->required();
  cat->add_option("NAME", options->names,
                  "A stored name, exactly or with '/' for '\\' and no leading separator; of "
                  "several records with the name, the last")
      ->required();
  cat->callback([options, &exit_status] { exit_status = run_cat(*options); });
}
