#include "extract/extraction_run.h"

#include <string>

#include "extract/messages.h"
#include "format/archive_reader.h"
#include "os/platform.h"
#include "output/entry_copy.h"
#include "output/output_file.h"
#include "output/output_path.h"

namespace rozuvi {

namespace {

// What became of one entry. Its message, if any, is printed by the caller
// once the entry's output file is closed: with a standard descriptor closed
// at start that file may hold the number of standard output, and a message
// flushed while it is open would land in it.
enum class EntryResult { extracted, failed, buffer_unavailable };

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

EntryResult extract_entry(const ArchiveFile& archive, const DirectoryRecord& record,
                          OutputPath& path) {
  set_stored_name(path, record.stored_name);
  // Both are refused before anything is opened, so a file already under that
  // name stays as it was.
  if (!stored_name_stays_inside(path.text, path.root_end) ||
      !entry_data_in_archive(archive, record)) {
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
      return outcome == EntryOutcome::buffer_unavailable ? EntryResult::buffer_unavailable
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

}  // namespace

int run_extraction(std::span<const char* const> args, std::FILE* out) {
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

  int extracted_count = 0;
  int failed_count = 0;
  for (std::uint32_t index = 0; index < directory.entry_count; ++index) {
    const DirectoryRecord record = directory_record(directory, index);
    switch (extract_entry(archive, record, path)) {
      case EntryResult::extracted:
        ++extracted_count;
        break;
      case EntryResult::failed:
        print_entry_failed(out, path.text);
        ++failed_count;
        break;
      case EntryResult::buffer_unavailable:
        print_entry_buffer_unavailable(out, record.stored_name);
        return kStatusAborted;
    }
  }
  archive.stream.reset();
  print_summary(out, extracted_count, failed_count);
  return kStatusCompleted;
}

}  // namespace rozuvi
