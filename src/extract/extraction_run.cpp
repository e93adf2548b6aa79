#include "extract/extraction_run.h"

#include <string>
#include <vector>

#include "extract/entry_conflicts.h"
#include "extract/messages.h"
#include "extract/parallel_run.h"
#include "format/archive_reader.h"
#include "os/platform.h"
#include "output/entry_copy.h"
#include "output/output_file.h"
#include "output/output_path.h"

namespace rozuvi {

namespace {

// The output root in native form and the output path built behind it; the
// path is reused from entry to entry, each name replacing the last.
struct OutputPath {
  std::string text;
  std::size_t root_end = 0;
};

void set_root(OutputPath& path, std::string root) {
  to_native_separators(root);
  path.text = std::move(root);
  path.root_end = path.text.size();
}

void set_stored_name(OutputPath& path, const std::string& stored_name) {
  path.text.resize(path.root_end);
  path.text += stored_name;
  to_native_separators(path.text);  // the root part is native already
}

// True when an output file we did not create is the archive we are reading,
// reached under another name or through a link: it must not be written.
bool is_the_archive(const ArchiveFile& archive, std::FILE* file) {
  FileIdentity identity;
  return file_identity(file, &identity) && identity == archive.identity;
}

// Whether the entry gets as far as opening its output file: a name that
// would leave the root and data outside the archive are refused before
// anything is opened, so a file already under that name stays as it was.
bool entry_is_opened(const ArchiveFile& archive, const DirectoryRecord& record, OutputPath& path) {
  set_stored_name(path, record.stored_name);
  return stored_name_stays_inside(path.text, path.root_end) &&
         entry_data_in_archive(archive, record);
}

// One entry from start to end. It prints nothing: report_entry prints what
// the result calls for once every entry before it is reported, which is also
// after this entry's output file is closed.
EntryResult extract_entry(const ArchiveFile& archive, const DirectoryRecord& record,
                          OutputPath& path) {
  if (!entry_is_opened(archive, record, path)) {
    return EntryResult::failed;
  }
  FileHandle file;
  const OpenedOutput opened = open_output_file(path.text, file);
  if (opened == OpenedOutput::failed ||
      (opened == OpenedOutput::existing && is_the_archive(archive, file.get()))) {
    return EntryResult::failed;
  }
  const EntryOutcome outcome = write_entry(archive, record, file.get());
  switch (outcome) {
    case EntryOutcome::fetched:
    case EntryOutcome::written:
      break;
    case EntryOutcome::buffer_unavailable:
    case EntryOutcome::data_missing:
      // Nothing was written: a file we created goes, one that was there
      // stays as it was (it is not emptied before its data is in).
      if (opened == OpenedOutput::created) {
        discard_output_file(std::move(file), path.text);
      }
      return outcome == EntryOutcome::buffer_unavailable ? EntryResult::aborted
                                                         : EntryResult::failed;
    case EntryOutcome::write_failed:
      discard_output_file(std::move(file), path.text);
      return EntryResult::failed;
  }
  if (!close_output_file(std::move(file), path.text, record.data_length,
                         opened == OpenedOutput::existing)) {
    return EntryResult::failed;
  }
  return EntryResult::extracted;
}

struct Counts {
  int extracted = 0;
  int failed = 0;
};

// The messages of one entry and its count. `path` is the reporter's own.
void report_entry(std::FILE* out, const DirectoryRecord& record, EntryResult result,
                  OutputPath& path, Counts& counts) {
  switch (result) {
    case EntryResult::extracted:
      ++counts.extracted;
      break;
    case EntryResult::failed:
      set_stored_name(path, record.stored_name);
      print_entry_failed(out, path.text);
      ++counts.failed;
      break;
    case EntryResult::aborted:
      print_entry_buffer_unavailable(out, record.stored_name);
      break;
  }
}

// The worker count for this directory and output tree: one unless entries
// can be kept from meeting (see entry_conflicts.h), and then `chains` holds
// the groups.
unsigned plan_workers(unsigned wanted, const ArchiveFile& archive, const EntryDirectory& directory,
                      const OutputPath& root, EntryChains& chains) {
  if (wanted <= 1) {
    return 1;
  }
  OutputPath path = root;
  const auto output_path = [&](std::uint32_t entry) -> const std::string* {
    return entry_is_opened(archive, directory_record(directory, entry), path) ? &path.text
                                                                              : nullptr;
  };
  const std::string_view native_root(root.text.data(), root.root_end);
  return plan_entry_chains(directory.entry_count, native_root, output_path, chains) ==
                 ChainPlan::planned
             ? wanted
             : 1;
}

}  // namespace

int run_extraction(std::span<const char* const> args, std::FILE* out, unsigned workers) {
  if (args.empty()) {
    print_usage(out);
    return kStatusAborted;
  }
  const char* archive_name = args[0];
  OutputPath path;
  set_root(path, args.size() == 2 ? std::string(args[1]) : root_from_archive_name(archive_name));

  ArchiveFile archive;
  if (!open_archive(archive_name, archive)) {
    print_archive_unopenable(out, archive_name);
    return kStatusAborted;
  }
  EntryDirectory directory;
  switch (load_directory(archive, directory)) {
    case DirectoryOutcome::loaded:
      break;
    case DirectoryOutcome::buffer_unavailable:
      print_directory_buffer_unavailable(out);
      return kStatusAborted;
    case DirectoryOutcome::not_found:
      print_directory_not_found(out);
      return kStatusAborted;
  }

  EntryChains chains;
  workers = plan_workers(workers != 0 ? workers : automatic_worker_count(directory.entry_count),
                         archive, directory, path, chains);
  std::vector<OutputPath> worker_paths(workers, path);
  OutputPath report_path = path;
  Counts counts;
  EntryJob job;
  job.entry_count = directory.entry_count;
  job.run = [&](unsigned worker, std::uint32_t entry) {
    return extract_entry(archive, directory_record(directory, entry), worker_paths[worker]);
  };
  job.report = [&](std::uint32_t entry, EntryResult result) {
    report_entry(out, directory_record(directory, entry), result, report_path, counts);
  };
  if (!run_entries(job, chains, workers)) {
    return kStatusAborted;
  }
  archive.stream.reset();
  print_summary(out, counts.extracted, counts.failed);
  return kStatusCompleted;
}

}  // namespace rozuvi
