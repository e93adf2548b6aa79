#include "extract/stream_extraction.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "os/source_files.h"

namespace rozuvi {

namespace {

// What standard input is read through: a pipe hands out at most this much
// at a time, and memory stays bounded whatever the archive's size.
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;

void say(StreamedArchive& stream, StreamTrouble trouble, int error) {
  if (stream.trouble) {
    stream.trouble(trouble, error);
  }
}

// Appends `length` bytes, archive bytes from `start` on, to the copy.
void keep_in_copy(StreamedArchive& stream, std::uint64_t start, const unsigned char* bytes,
                  std::size_t length) {
  if (stream.spool_error != 0) {
    return;
  }
  std::FILE* copy = stream.archive->stream.get();
  if (std::fseek(copy, 0, SEEK_END) != 0 || std::fwrite(bytes, 1, length, copy) != length ||
      std::fflush(copy) != 0) {
    stream.spool_error = errno != 0 ? errno : EIO;
    say(stream, StreamTrouble::cannot_spool, stream.spool_error);
    return;
  }
  CopiedBytes* last = stream.copied.empty() ? nullptr : &stream.copied.back();
  if (last != nullptr && last->end == start &&
      last->at + (last->end - last->start) == stream.copy_size) {
    last->end += length;
  } else {
    stream.copied.push_back({start, start + length, stream.copy_size});
  }
  stream.copy_size += length;
}

// Keeps what the copy needs of `length` bytes just read, archive bytes from
// `start` on.
void keep_needed(StreamedArchive& stream, std::uint64_t start, const unsigned char* bytes,
                 std::size_t length) {
  const std::uint64_t end = start + length;
  while (stream.next_kept < stream.kept.size()) {
    const auto [from, to] = stream.kept[stream.next_kept];
    if (from >= end) {
      return;
    }
    const std::uint64_t a = std::max(from, start);
    const std::uint64_t b = std::min(to, end);
    if (a < b) {
      keep_in_copy(stream, a, bytes + (a - start), static_cast<std::size_t>(b - a));
    }
    if (to > end) {
      return;
    }
    ++stream.next_kept;
  }
}

// Reads one piece of up to `wanted` bytes into stream.piece: the count, 0
// once standard input has ended (the archive's size is then known).
std::size_t read_piece(StreamedArchive& stream, std::uint64_t wanted) {
  if (stream.ended) {
    return 0;
  }
  const std::size_t size =
      static_cast<std::size_t>(std::min<std::uint64_t>(wanted, stream.piece.size));
  std::size_t got = 0;
  if (const Outcome taken = read_standard_input(stream.piece.bytes.get(), size, got); !taken.ok()) {
    stream.read_error = taken.error;
    say(stream, StreamTrouble::unreadable, taken.error);
    got = 0;
  }
  if (got == 0) {
    stream.ended = true;
    stream.archive->size = stream.taken;
  }
  return got;
}

// Reads on until `position` (at most stream.reach), keeping what the copy
// needs; stops early where standard input ends.
void read_to(StreamedArchive& stream, std::uint64_t position) {
  position = std::min(position, stream.reach);
  while (stream.taken < position) {
    const std::size_t got = read_piece(stream, position - stream.taken);
    if (got == 0) {
      return;
    }
    keep_needed(stream, stream.taken, stream.piece.bytes.get(), got);
    stream.taken += got;
  }
}

DataResult copy_from_copy(StreamedArchive& stream, const DirectoryRecord& record, WriteTarget out,
                          const CopyProgress& moved) {
  const std::uint64_t start = record.data_position;
  const std::uint64_t end = start + record.data_length;
  read_to(stream, end);
  if (stream.taken < end) {
    return {EntryOutcome::data_missing};  // standard input ended first
  }
  const auto after = std::upper_bound(
      stream.copied.begin(), stream.copied.end(), start,
      [](std::uint64_t position, const CopiedBytes& bytes) { return position < bytes.start; });
  if (after == stream.copied.begin() || std::prev(after)->end < end) {
    // Only a copy that could not be written leaves kept bytes out of it.
    return stream.spool_error != 0 ? DataResult{EntryOutcome::write_failed, stream.spool_error}
                                   : DataResult{EntryOutcome::data_missing};
  }
  DirectoryRecord in_copy = record;
  in_copy.data_position =
      static_cast<std::uint32_t>(std::prev(after)->at + (start - std::prev(after)->start));
  return copy_entry_data_reporting(*stream.archive, in_copy, out, nullptr, &stream.kernel_refused,
                                   moved);
}

}  // namespace

bool plan_stream(StreamedArchive& stream, const EntryDirectory& directory,
                 const std::vector<std::uint8_t>& selected) {
  const std::uint32_t count = directory.entry_count;
  stream.copy_size = stream.taken;
  stream.copied.assign(1, CopiedBytes{0, stream.taken, 0});
  stream.streamed.assign(count, 0);
  stream.kept.clear();
  stream.next_kept = 0;
  // The selected entries that have data to write, by where it starts: an
  // entry shares when one before it reaches past its start, or the next one
  // starts before its end.
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t entry;
  };
  std::vector<Span> spans;
  std::uint64_t described = stream.taken;  // how far the directory says the archive reaches
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    const DirectoryRecord record = directory_record(directory, entry);
    if (!fits_signed32(record.data_position)) {
      continue;  // refused before its data is asked for
    }
    const std::uint64_t end = std::uint64_t{record.data_position} + record.data_length;
    described = std::max(described, end);
    if ((selected.empty() || selected[entry] != 0) && record.data_length != 0) {
      spans.push_back({record.data_position, end, entry});
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<std::uint8_t> shares(count, 0);
  std::uint64_t reached = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const bool after = i + 1 < spans.size() && spans[i + 1].start < spans[i].end;
    shares[spans[i].entry] = (i > 0 && spans[i].start < reached) || after ? 1 : 0;
    reached = std::max(reached, spans[i].end);
  }
  // Where the stream stands once each entry is done, in entry order: an
  // entry that is read back from the copy makes the stream pass its end.
  std::uint64_t cursor = stream.taken;
  stream.reach = stream.taken;
  for (std::uint32_t entry = 0; entry < count; ++entry) {
    const DirectoryRecord record = directory_record(directory, entry);
    if ((!selected.empty() && selected[entry] == 0) || record.data_length == 0 ||
        !fits_signed32(record.data_position)) {
      continue;
    }
    const std::uint64_t start = record.data_position;
    const std::uint64_t end = start + record.data_length;
    if (shares[entry] == 0 && start >= cursor) {
      stream.streamed[entry] = 1;
      cursor = end;
    } else {
      if (end > stream.taken) {
        stream.kept.emplace_back(std::max(start, stream.taken), end);
      }
      cursor = std::max(cursor, end);
    }
    stream.reach = std::max(stream.reach, end);
  }
  std::sort(stream.kept.begin(), stream.kept.end());
  std::size_t merged = 0;
  for (const auto& range : stream.kept) {
    if (merged != 0 && range.first <= stream.kept[merged - 1].second) {
      stream.kept[merged - 1].second = std::max(stream.kept[merged - 1].second, range.second);
    } else {
      stream.kept[merged++] = range;
    }
  }
  stream.kept.resize(merged);
  stream.archive->size = described;
  return allocate_zeroed(stream.piece, kStreamPiece);
}

DataResult copy_streamed_data(StreamedArchive& stream, std::uint32_t entry,
                              const DirectoryRecord& record, WriteTarget out,
                              const CopyProgress& moved) {
  if (record.data_length == 0) {
    return {EntryOutcome::written};
  }
  if (stream.streamed[entry] == 0) {
    return copy_from_copy(stream, record, out, moved);
  }
  read_to(stream, record.data_position);
  if (stream.taken != record.data_position) {
    return {EntryOutcome::data_missing};  // standard input ended first
  }
  for (std::uint32_t left = record.data_length; left != 0;) {
    const std::size_t got = read_piece(stream, left);
    if (got == 0) {
      return {EntryOutcome::data_missing};
    }
    stream.taken += got;
    left -= static_cast<std::uint32_t>(got);
    if (const Outcome written = write_all_to(out, stream.piece.bytes.get(), got); !written.ok()) {
      return {EntryOutcome::write_failed, written.error};
    }
    if (moved) {
      moved(got);
    }
  }
  return {EntryOutcome::written};
}

}  // namespace rozuvi
