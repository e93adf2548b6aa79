/*
 * Runs one extraction from start to end. It takes the root from the arguments or the archive name,
 * opens the archive, and prints the reason if opening fails. It then lets krob extract the records
 * and calls report_entry back with the RunReport, which counts the results and prints a line for
 * each entry. The summary is printed only when the extraction result is ok.
 */
#include "rozuvi/extraction_run.h"

#include <krob/krob.h>

#include <string>

#include "rozuvi/messages.h"

namespace rozuvi {

namespace {

// What the run prints of each record, and its counts.
struct RunReport {
  const krob::Archive* archive = nullptr;
  const char* root = nullptr;
  std::FILE* out = nullptr;
  int extracted = 0;
  int failed = 0;
  // A reused buffer for output_path_of, so the reference it returns holds only until its next
  // call.
  std::string path;
};

// The output path of `record` as the run forms it: the root, then the
// stored name with nothing between.
const std::string& output_path_of(RunReport& run, const krob::Record& record) {
  // The first call, with no buffer, gives the length. The second fills a string of that size, and
  // length + 1 counts the terminating null that std::string keeps past its size.
  const std::size_t length =
      krob::output_path(run.root, krob::Joining::after_root, record.name_view(), nullptr, 0);
  run.path.assign(length, '\0');
  krob::output_path(run.root, krob::Joining::after_root, record.name_view(), run.path.data(),
                    length + 1);
  return run.path;
}

void report_entry(void* context, const krob::EntryReport& report) {
  RunReport& run = *static_cast<RunReport*>(context);
  krob::Record record;
  krob::record_at(*run.archive, report.record, record);  // in range: cannot fail
  switch (report.fate) {
    case krob::EntryFate::extracted:
      ++run.extracted;
      break;
    // An aborted entry is reported by its stored name, not its output path, and is counted in
    // neither total.
    case krob::EntryFate::aborted:
      print_entry_buffer_unavailable(run.out, std::string(record.name_view()));
      break;
    default:
      print_entry_failed(run.out, output_path_of(run, record));
      ++run.failed;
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
  // Exactly two arguments give an explicit root; one argument, or more than two, falls back to
  // krob::default_root of the archive name.
  const std::string root =
      args.size() == 2 ? std::string(args[1]) : std::string(krob::default_root(archive_name));

  krob::Archive archive;
  switch (krob::open_archive(archive_name, archive).status) {
    case krob::Status::ok:
      break;
    case krob::Status::out_of_memory:
      print_directory_buffer_unavailable(out);
      return kStatusAborted;
    case krob::Status::no_directory:
      print_directory_not_found(out);
      return kStatusAborted;
    default:
      print_archive_unopenable(out, archive_name);
      return kStatusAborted;
  }

  RunReport run;
  run.archive = &archive;
  run.root = root.c_str();
  run.out = out;
  krob::ExtractOptions options;
  options.joining = krob::Joining::after_root;
  options.refuse_no_file_names = false;
  options.buffer_failure_ends_run = true;
  options.temporary_prefix = krob::TemporaryPrefix::rozuvi;
  options.workers = workers;  // 0: the library's automatic choice, rozuvi's own
  options.report = report_entry;
  options.context = &run;
  krob::install_stop_handlers();
  const krob::ExtractionReport report = krob::extract_archive(archive, root.c_str(), options);
  // The handlers are restored before either return below, so an aborted run leaves them restored
  // too.
  krob::restore_stop_handlers();
  if (!report.result.ok()) {
    return kStatusAborted;  // a record aborted the run, or it could not be set up
  }
  krob::close_archive(archive);
  print_summary(out, run.extracted, run.failed);
  return kStatusCompleted;
}

}  // namespace rozuvi
