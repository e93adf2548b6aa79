#include "create/archive_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "create/byte_copy.h"
#include "format/krob_records.h"
#include "os/file_io.h"
#include "os/platform.h"

namespace rozuvi {

namespace {

std::uint64_t aligned(std::uint64_t offset, std::uint64_t size, bool align) {
  if (!align || size < kAlignFrom) {
    return offset;
  }
  return (offset + kAlignment - 1) / kAlignment * kAlignment;
}

// What the format cannot hold in the file itself: its name or its length.
LayoutOutcome file_outcome(const SourceFile& file) {
  if (file.stored_name.size() > kStoredNameSize) {
    return LayoutOutcome::name_too_long;
  }
  if (file.size >= kLengthLimit) {
    return LayoutOutcome::file_too_long;
  }
  return LayoutOutcome::planned;
}

// Places the files' data from `offset` on, in order, and gives the offset
// behind the last file in `end`. Without `unfit`, the first file whose data
// would start too late ends the plan with its failure. With it, each file
// that does not fit, for its own sake or its position, is added there and
// takes no room.
LayoutResult place_data(const std::vector<SourceFile>& files, bool align, std::uint64_t offset,
                        ArchiveLayout& layout, std::uint64_t& end,
                        std::vector<LayoutResult>* unfit = nullptr) {
  layout.positions.clear();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (unfit != nullptr) {
      if (const LayoutOutcome outcome = file_outcome(files[i]); outcome != LayoutOutcome::planned) {
        unfit->push_back({outcome, i, 0});
        layout.positions.push_back(0);
        continue;
      }
    }
    if (files[i].size == 0) {
      // No data to reach: any position in the archive serves, so an empty
      // file never stands in the way.
      layout.positions.push_back(offset < kPositionLimit ? static_cast<std::uint32_t>(offset) : 0);
      continue;
    }
    const std::uint64_t start = aligned(offset, files[i].size, align);
    if (start >= kPositionLimit) {
      if (unfit == nullptr) {
        return {LayoutOutcome::file_beyond_limit, i, start};
      }
      unfit->push_back({LayoutOutcome::file_beyond_limit, i, start});
      layout.positions.push_back(0);
      continue;
    }
    layout.positions.push_back(static_cast<std::uint32_t>(start));
    offset = start + files[i].size;
  }
  end = offset;
  return {};
}

// The failure of a stream call that just failed, its errno read right at that call.
Outcome stream_failure() {
  return failure_of(Fault::system, errno);
}

Outcome write_bytes(std::FILE* out, const void* bytes, std::size_t size) {
  return write_all_to(write_target(out), bytes, size);
}

Outcome write_zeros(std::FILE* out, std::uint64_t count) {
  static const unsigned char zeros[kAlignment] = {};
  while (count > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, kAlignment));
    if (const Outcome written = write_bytes(out, zeros, piece); !written.ok()) {
      return written;
    }
    count -= piece;
  }
  return Outcome{};
}

// Copies one source file behind what `out` holds (see copy_bytes). Only the
// file that was listed is copied, and only when it holds exactly the bytes it
// was listed with: one more byte at its end (a file of /proc shows size 0)
// fails it too.
WriteOutcome copy_file(const SourceFile& file, std::FILE* out, Outcome& reason) {
  FileHandle source;
  const Outcome opened = open_source_file(file.path, file.follow, source);
  if (!opened.ok()) {
    reason = opened;
    return WriteOutcome::source_unreadable;
  }
  std::uint64_t size = 0;
  FileIdentity identity;
  if (!regular_file(source.get(), size, identity).ok() || size != file.size ||
      !(identity == file.identity)) {
    return WriteOutcome::source_changed;
  }
  const Outcome copied = copy_bytes(source.get(), 0, file.size, write_target(out));
  if (copied.ok()) {
    unsigned char more = 0;
    return read_at(source.get(), file.size, &more, 1).fault == Fault::cut_short
               ? WriteOutcome::written
               : WriteOutcome::source_misread;
  }
  if (copied.fault == Fault::cut_short) {
    return WriteOutcome::source_misread;
  }
  reason = copied;
  return WriteOutcome::write_failed;
}

bool is_source_failure(WriteOutcome outcome) {
  return outcome == WriteOutcome::source_unreadable || outcome == WriteOutcome::source_changed ||
         outcome == WriteOutcome::source_misread;
}

// The header and the directory of every file not in `left_out`, padded with
// zeros to the size of the directory of all files.
std::string front_bytes(const std::vector<SourceFile>& files, const ArchiveLayout& layout,
                        const std::vector<FileFailure>& left_out) {
  std::string bytes(kHeaderSize + files.size() * kRecordSize, '\0');
  auto* at = reinterpret_cast<unsigned char*>(bytes.data()) + kHeaderSize;
  std::size_t count = 0;
  std::size_t next_left_out = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (next_left_out < left_out.size() && left_out[next_left_out].file == i) {
      ++next_left_out;
      continue;
    }
    const DirectoryRecord record{files[i].stored_name, layout.positions[i],
                                 static_cast<std::uint32_t>(files[i].size)};
    encode_record(record, at + count * kRecordSize);
    ++count;
  }
  encode_header({kFirstWord, static_cast<std::uint32_t>(count), layout.directory_position},
                reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

// Header, directory and data into `out`, in that order. With `on_failure`
// leave_out, a file that cannot be copied has the bytes it took zeroed and
// is recorded in `left_out`; the front is rewritten without it at the end.
WriteResult write_contents(std::FILE* out, const std::vector<SourceFile>& files,
                           const ArchiveLayout& layout, OnFileFailure on_failure,
                           const WriteProgress& progress) {
  WriteResult result;
  const std::string front = front_bytes(files, layout, {});
  if (const Outcome written = write_bytes(out, front.data(), front.size()); !written.ok()) {
    return {WriteOutcome::write_failed, 0, written, {}};
  }
  std::uint64_t offset = front.size();
  std::uint64_t bytes_done = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint64_t position = files[i].size > 0 ? layout.positions[i] : offset;
    if (const Outcome written = write_zeros(out, position - offset); !written.ok()) {
      return {WriteOutcome::write_failed, i, written, {}};
    }
    Outcome reason;
    const WriteOutcome copied = copy_file(files[i], out, reason);
    if (is_source_failure(copied) && on_failure == OnFileFailure::leave_out) {
      result.left_out.push_back({i, copied, reason});
      if (std::fseek(out, static_cast<long>(position), SEEK_SET) != 0) {
        return {WriteOutcome::write_failed, i, stream_failure(), {}};
      }
      if (const Outcome written = write_zeros(out, files[i].size); !written.ok()) {
        return {WriteOutcome::write_failed, i, written, {}};
      }
    } else if (copied != WriteOutcome::written) {
      return {copied, i, reason, {}};
    } else {
      bytes_done += files[i].size;
    }
    offset = position + files[i].size;
    if (progress) {
      progress(i + 1, bytes_done);
    }
  }
  if (!result.left_out.empty()) {
    const std::string rewritten = front_bytes(files, layout, result.left_out);
    if (std::fseek(out, 0, SEEK_SET) != 0) {
      return {WriteOutcome::write_failed, files.size(), stream_failure(), {}};
    }
    if (const Outcome written = write_bytes(out, rewritten.data(), rewritten.size());
        !written.ok()) {
      return {WriteOutcome::write_failed, files.size(), written, {}};
    }
  }
  return result;
}

}  // namespace

LayoutResult plan_layout(const std::vector<SourceFile>& files, bool align, ArchiveLayout& layout) {
  if (files.size() >= kPositionLimit) {
    return {LayoutOutcome::too_many_files, 0, 0};
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (const LayoutOutcome outcome = file_outcome(files[i]); outcome != LayoutOutcome::planned) {
      return {outcome, i, 0};
    }
  }
  const std::uint64_t directory_size = std::uint64_t{files.size()} * kRecordSize;
  std::uint64_t end = 0;
  const LayoutResult result = place_data(files, align, kHeaderSize + directory_size, layout, end);
  layout.directory_position = kHeaderSize;
  layout.archive_size = end;
  return result;
}

std::vector<LayoutResult> files_that_do_not_fit(const std::vector<SourceFile>& files, bool align) {
  std::vector<LayoutResult> unfit;
  ArchiveLayout layout;
  std::uint64_t end = 0;
  place_data(files, align, kHeaderSize + std::uint64_t{files.size()} * kRecordSize, layout, end,
             &unfit);
  return unfit;
}

WriteResult write_archive(const std::string& archive_path, const ArchiveReplaced& replaced,
                          const std::vector<SourceFile>& files, const ArchiveLayout& layout,
                          OnFileFailure on_failure, const WriteProgress& progress) {
  ArchiveOutput output;
  WriteResult result;
  const Outcome created = create_archive_output(archive_path, replaced, output);
  if (!created.ok()) {
    return {WriteOutcome::cannot_create, 0, created, {}};
  }
  result = write_contents(output.file.get(), files, layout, on_failure, progress);
  if (result.outcome != WriteOutcome::written) {
    discard_archive_output(output);
    return result;
  }
  if (std::fflush(output.file.get()) != 0) {
    result = {WriteOutcome::write_failed, files.size(), stream_failure(), {}};
    discard_archive_output(output);
    return result;
  }
  const Outcome published = publish_archive_output(output, archive_path);
  if (!published.ok()) {
    result.outcome = WriteOutcome::cannot_replace;
    result.reason = published;
  }
  return result;
}

WriteOutcome copy_source_file(const SourceFile& file, std::FILE* out, Outcome& reason) {
  return copy_file(file, out, reason);
}

std::string copy_failure_text(WriteOutcome outcome, const Outcome& reason) {
  switch (outcome) {
    case WriteOutcome::source_unreadable:
      return std::string("cannot read: ") + std::strerror(reason.error);
    case WriteOutcome::source_changed:
      return "cannot store: it changed after it was listed";
    default:
      break;
  }
  return "cannot store: it read fewer or more bytes than its size (it changed, or it is a file "
         "of a system such as /proc or /sys)";
}

WriteResult write_archive_stream(std::FILE* out, const std::vector<SourceFile>& files,
                                 const ArchiveLayout& layout, const WriteProgress& progress) {
  return write_contents(out, files, layout, OnFileFailure::stop, progress);
}

}  // namespace rozuvi
