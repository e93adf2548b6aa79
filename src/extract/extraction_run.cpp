#include "extract/extraction_run.h"

#include <string>
#include <vector>

#include "extract/entry_conflicts.h"
#include "extract/messages.h"
#include "extract/parallel_run.h"
#include "extract/worker_plan.h"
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
// after this entry's output file is closed (with a standard descriptor closed
// at start, that file may hold the number of standard output, and a message
// flushed while it is open would land in it).
EntryResult extract_entry(const ArchiveFile& archive, const DirectoryRecord& record,
                          OutputPath& path, Buffer* piece) {
  if (!entry_is_opened(archive, record, path)) {
    return EntryResult::failed;
  }
  // The archive, under any name or link, is never replaced.
  OutputFile file;
  if (!open_output_file(path.text, archive.identity, file)) {
    return EntryResult::failed;
  }
  const EntryOutcome outcome = write_entry(archive, record, file.stream.get(), piece);
  if (outcome != EntryOutcome::written) {
    // A new file goes; a file that was there stays as it was.
    discard_output_file(file, path.text);
    return outcome == EntryOutcome::buffer_unavailable ? EntryResult::aborted : EntryResult::failed;
  }
  if (!close_output_file(file, path.text)) {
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

  // Each worker builds its output paths in a copy of the root.
  std::vector<OutputPath> paths(1, path);
  OutputPath planned = path;
  const auto output_path = [&](std::uint32_t entry) -> const std::string* {
    return entry_is_opened(archive, directory_record(directory, entry), planned) ? &planned.text
                                                                                 : nullptr;
  };
  WorkerPlan setup;
  plan_workers(
      workers != 0 ? workers : automatic_worker_count(directory.entry_count), directory,
      std::string_view(path.text.data(), path.root_end), output_path,
      [&](unsigned count) { paths = std::vector<OutputPath>(count, path); }, setup);
  OutputPath report_path = path;
  Counts counts;
  EntryJob job;
  job.entry_count = directory.entry_count;
  job.run = [&](unsigned worker, std::uint32_t entry) {
    return extract_entry(archive, directory_record(directory, entry), paths[worker],
                         worker_piece(setup, worker));
  };
  job.report = [&](std::uint32_t entry, EntryResult result) {
    report_entry(out, directory_record(directory, entry), result, report_path, counts);
  };
  if (!run_entries(job, setup.chains, setup.count)) {
    return kStatusAborted;
  }
  archive.stream.reset();
  print_summary(out, counts.extracted, counts.failed);
  return kStatusCompleted;
}

}  // namespace rozuvi
