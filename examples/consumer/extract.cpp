// extract ARCHIVE DIR: writes every record of ARCHIVE under DIR, as
// `krob extract -C DIR ARCHIVE` does, through the krob library, and prints
// each record that fails and why. A stop (Ctrl+C) leaves no file cut short.
#include <krob/krob.h>

#include <cstdio>
#include <cstring>

namespace {

struct Context {
  const krob::Archive* archive = nullptr;
  unsigned failures = 0;
};

const char* reason(const krob::EntryReport& report) {
  switch (report.reason) {
    case krob::FailureReason::refused_name:
      return krob::name_problem_text(report.problem);
    case krob::FailureReason::data_outside:
      return "its data does not lie in the archive";
    case krob::FailureReason::data_unreadable:
      return "its data cannot be read";
    case krob::FailureReason::the_archive:
      return "it is the archive itself";
    case krob::FailureReason::leaves_root:
      return "a link among its levels leads out of the directory";
    default:
      return std::strerror(report.error);
  }
}

void on_record(void* context, const krob::EntryReport& report) {
  Context& run = *static_cast<Context*>(context);
  if (report.fate != krob::EntryFate::failed) {
    return;
  }
  krob::Record record;
  krob::record_at(*run.archive, report.record, record);
  std::printf("%s: %s\n", record.name, reason(report));
  ++run.failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract ARCHIVE DIR\n");
    return 2;
  }
  krob::Archive archive;
  if (const krob::Result opened = krob::open_archive(argv[1], archive); !opened.ok()) {
    std::fprintf(stderr, "extract: cannot read %s: %s\n", argv[1], std::strerror(opened.error));
    return 2;
  }
  Context run;
  run.archive = &archive;
  krob::ExtractOptions options;  // below DIR, replacing what stands there
  options.workers = krob::processor_count();
  options.report = on_record;
  options.context = &run;
  krob::install_stop_handlers();
  const krob::ExtractionReport report = krob::extract_archive(archive, argv[2], options);
  krob::restore_stop_handlers();
  if (!report.result.ok()) {
    std::fprintf(stderr, "extract: %s\n", std::strerror(report.result.error));
    return 2;
  }
  std::printf("%u extracted, %u failed\n", report.extracted, run.failures);
  return run.failures == 0 ? 0 : 1;
}
