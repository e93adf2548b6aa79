#include "rozuvi/extraction_run.h"

#include <string>

#include "extract/extraction_engine.h"
#include "extract/parallel_run.h"
#include "format/archive_reader.h"
#include "os/platform.h"
#include "output/output_path.h"
#include "rozuvi/messages.h"

namespace rozuvi {

int run_extraction(std::span<const char* const> args, std::FILE* out, unsigned workers) {
  if (args.empty()) {
    print_usage(out);
    return kStatusAborted;
  }
  const char* archive_name = args[0];
  ExtractionJob job;
  job.root = args.size() == 2 ? std::string(args[1]) : root_from_archive_name(archive_name);
  to_native_separators(job.root);

  ArchiveFile archive;
  if (!open_archive(archive_name, archive).ok()) {
    print_archive_unopenable(out, archive_name);
    return kStatusAborted;
  }
  EntryDirectory directory;
  if (const Outcome loaded = load_directory(archive, directory); !loaded.ok()) {
    if (loaded.fault == Fault::out_of_memory) {
      print_directory_buffer_unavailable(out);
    } else {
      print_directory_not_found(out);
    }
    return kStatusAborted;
  }

  job.archive = &archive;
  job.directory = &directory;
  job.policy.workers = workers != 0 ? workers : automatic_worker_count(directory.entry_count);
  int extracted = 0;
  int failed = 0;
  std::string path;
  job.report = [&](std::uint32_t entry, const ExtractionOutcome& outcome) {
    const DirectoryRecord record = directory_record(directory, entry);
    switch (outcome.status) {
      case EntryStatus::extracted:
        ++extracted;
        break;
      case EntryStatus::aborted:
        print_entry_buffer_unavailable(out, record.stored_name);
        break;
      default:
        build_output_path(job, record, path);
        print_entry_failed(out, path);
        ++failed;
        break;
    }
  };
  if (!run_extraction_job(job)) {
    return kStatusAborted;
  }
  archive.stream.reset();
  print_summary(out, extracted, failed);
  return kStatusCompleted;
}

}  // namespace rozuvi
