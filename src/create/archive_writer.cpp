#include "format/archive_writer.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "format/archive_reader.h"
#include "format/krob_records.h"
#include "os/platform.h"
#include "output/entry_copy.h"
#include "output/output_file.h"

namespace rozuvi {

namespace {

std::uint64_t aligned(std::uint64_t offset, std::uint64_t size, bool align) {
  if (!align || size < kAlignFrom) {
    return offset;
  }
  return (offset + kAlignment - 1) / kAlignment * kAlignment;
}

// Places the files' data from `offset` on. Gives the offset behind the last
// file, or the failure of the first file that starts too late.
LayoutResult place_data(const std::vector<SourceFile>& files, bool align, std::uint64_t offset,
                        ArchiveLayout& layout, std::uint64_t& end) {
  layout.positions.clear();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size == 0) {
      // No data to reach: any position in the archive serves, so an empty
      // file never stands in the way.
      layout.positions.push_back(offset < kPositionLimit ? static_cast<std::uint32_t>(offset) : 0);
      continue;
    }
    const std::uint64_t start = aligned(offset, files[i].size, align);
    if (start >= kPositionLimit) {
      return {LayoutOutcome::file_beyond_limit, i, start};
    }
    layout.positions.push_back(static_cast<std::uint32_t>(start));
    offset = start + files[i].size;
  }
  end = offset;
  return {};
}

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

// Creates a new file under a fresh name beside the archive. A name that is
// taken already is left alone and another one tried.
bool create_temporary(const std::string& archive_path, std::string& name, FileHandle& file,
                      std::error_code& error) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    name = temporary_path(archive_path);
    errno = 0;
    switch (create_new_file(name.c_str(), file)) {
      case NewFile::created:
        return true;
      case NewFile::exists:
        break;
      case NewFile::failed:
        error = last_error();
        return false;
    }
  }
  error = std::make_error_code(std::errc::file_exists);
  return false;
}

bool write_zeros(std::FILE* out, std::uint64_t count) {
  static const unsigned char zeros[kAlignment] = {};
  while (count > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, kAlignment));
    if (!write_all(out, zeros, piece)) {
      return false;
    }
    count -= piece;
  }
  return true;
}

// Copies one source file behind what `out` holds: inside the kernel where it
// can, else through the bounded buffer of an entry copy (the file read as if
// it were an archive holding one entry at position 0).
WriteOutcome copy_file(const SourceFile& file, std::FILE* out, std::error_code& error) {
  errno = 0;
  ArchiveFile source;
  if (!open_archive(file.path.c_str(), source)) {
    error = last_error();
    return errno == 0 ? WriteOutcome::source_changed : WriteOutcome::source_unreadable;
  }
  if (source.size != file.size) {
    return WriteOutcome::source_changed;
  }
  errno = 0;
  switch (write_entry(source, {"", 0, static_cast<std::uint32_t>(file.size)}, out)) {
    case EntryOutcome::written:
      return WriteOutcome::written;
    case EntryOutcome::data_missing:
      return WriteOutcome::source_changed;
    case EntryOutcome::buffer_unavailable:
      error = std::make_error_code(std::errc::not_enough_memory);
      return WriteOutcome::write_failed;
    case EntryOutcome::write_failed:
      break;
  }
  error = last_error();
  return WriteOutcome::write_failed;
}

std::string directory_bytes(const std::vector<SourceFile>& files, const ArchiveLayout& layout) {
  std::string bytes(files.size() * kRecordSize, '\0');
  for (std::size_t i = 0; i < files.size(); ++i) {
    const DirectoryRecord record{files[i].stored_name, layout.positions[i],
                                 static_cast<std::uint32_t>(files[i].size)};
    encode_record(record, reinterpret_cast<unsigned char*>(bytes.data()) + i * kRecordSize);
  }
  return bytes;
}

// Header, directory and data into `out`, in the order the layout gives.
WriteResult write_contents(std::FILE* out, const std::vector<SourceFile>& files,
                           const ArchiveLayout& layout, const WriteProgress& progress) {
  WriteResult result;
  unsigned char header[kHeaderSize];
  encode_header({kFirstWord, static_cast<std::uint32_t>(files.size()), layout.directory_position},
                header);
  const std::string directory = directory_bytes(files, layout);
  std::uint64_t offset = kHeaderSize;
  if (!write_all(out, header, kHeaderSize) ||
      (layout.directory_first && !write_all(out, directory.data(), directory.size()))) {
    return {WriteOutcome::write_failed, 0, last_error()};
  }
  if (layout.directory_first) {
    offset += directory.size();
  }
  std::uint64_t bytes_done = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size > 0) {
      if (!write_zeros(out, layout.positions[i] - offset)) {
        return {WriteOutcome::write_failed, i, last_error()};
      }
      result.outcome = copy_file(files[i], out, result.error);
      if (result.outcome != WriteOutcome::written) {
        result.file = i;
        return result;
      }
      offset = layout.positions[i] + files[i].size;
      bytes_done += files[i].size;
    }
    if (progress) {
      progress(i + 1, bytes_done);
    }
  }
  if (!layout.directory_first && !write_all(out, directory.data(), directory.size())) {
    return {WriteOutcome::write_failed, files.size(), last_error()};
  }
  return result;
}

}  // namespace

LayoutResult plan_layout(const std::vector<SourceFile>& files, bool align, ArchiveLayout& layout) {
  if (files.size() >= kPositionLimit) {
    return {LayoutOutcome::too_many_files, 0, 0};
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].stored_name.size() > kStoredNameSize) {
      return {LayoutOutcome::name_too_long, i, 0};
    }
    if (files[i].size >= kLengthLimit) {
      return {LayoutOutcome::file_too_long, i, 0};
    }
  }
  const std::uint64_t directory_size = std::uint64_t{files.size()} * kRecordSize;
  std::uint64_t end = 0;
  // Data first: every file then starts as early as it can.
  LayoutResult result = place_data(files, align, kHeaderSize, layout, end);
  if (result.outcome != LayoutOutcome::planned) {
    return result;
  }
  layout.directory_first = end >= kPositionLimit;
  if (!layout.directory_first) {
    layout.directory_position = static_cast<std::uint32_t>(end);
    layout.archive_size = end + directory_size;
    return result;
  }
  // The data reaches past 2^31: the directory goes right behind the header.
  result = place_data(files, align, kHeaderSize + directory_size, layout, end);
  layout.directory_position = kHeaderSize;
  layout.archive_size = end;
  return result;
}

WriteResult write_archive(const std::string& archive_path, const std::vector<SourceFile>& files,
                          const ArchiveLayout& layout, const WriteProgress& progress) {
  std::string temporary;
  FileHandle out;
  WriteResult result;
  if (!create_temporary(archive_path, temporary, out, result.error)) {
    result.outcome = WriteOutcome::cannot_create;
    return result;
  }
  result = write_contents(out.get(), files, layout, progress);
  errno = 0;
  // The close flushes what the stream still holds; its result counts.
  const bool closed = std::fclose(out.release()) == 0;
  if (result.outcome == WriteOutcome::written && !closed) {
    result = {WriteOutcome::write_failed, files.size(), last_error()};
  }
  if (result.outcome == WriteOutcome::written) {
    std::filesystem::rename(temporary, archive_path, result.error);
    if (result.error) {
      result.outcome = WriteOutcome::cannot_replace;
    }
  }
  if (result.outcome != WriteOutcome::written) {
    remove_file(temporary.c_str());
  }
  return result;
}

}  // namespace rozuvi
