#include "format/input_spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "os/buffer.h"
#include "os/file_io.h"
#include "os/source_files.h"

namespace rozuvi {

namespace {

// Records read back from the copy at a time to find where their data ends.
constexpr std::size_t kRecordsAtOnce = 1024;
constexpr std::size_t kPieceSize = kRecordsAtOnce * kRecordSize;

// Copies standard input into the spool until it holds `end` bytes or
// standard input ends (then `ended`). False, with the outcome set, on failure.
bool copy_until(InputSpool& spool, Buffer& piece, std::uint64_t end, bool& ended) {
  while (!ended && spool.taken < end) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size, end - spool.taken));
    std::size_t got = 0;
    if (const Outcome taken = read_standard_input(piece.bytes.get(), wanted, got); !taken.ok()) {
      spool.outcome = SpoolOutcome::unreadable;
      spool.error = taken.error;
      return false;
    }
    if (got == 0) {
      ended = true;
      break;
    }
    if (std::fwrite(piece.bytes.get(), 1, got, spool.file.get()) != got) {
      spool.outcome = SpoolOutcome::cannot_spool;
      spool.error = errno != 0 ? errno : EIO;
      return false;
    }
    spool.taken += got;
  }
  if (std::fflush(spool.file.get()) != 0) {
    spool.outcome = SpoolOutcome::cannot_spool;
    spool.error = errno != 0 ? errno : EIO;
    return false;
  }
  return true;
}

// The farthest data end among the whole records of the directory that the
// spool holds and `wanted` takes, read back from it; at least `reach`. False, with the outcome
// set, when the copy cannot be read.
bool data_reach(InputSpool& spool, Buffer& piece, const ArchiveHeader& header,
                const RecordFilter& wanted, std::uint64_t& reach) {
  const std::uint64_t held_end = std::min(directory_end(header), spool.taken);
  const std::uint64_t start = header.directory_position;
  const std::uint64_t records = held_end > start ? (held_end - start) / kRecordSize : 0;
  for (std::uint64_t done = 0; done < records;) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kRecordsAtOnce, records - done));
    const Outcome got = read_at(spool.file.get(), start + done * kRecordSize, piece.bytes.get(),
                                count * kRecordSize);
    if (!got.ok()) {
      spool.outcome = SpoolOutcome::cannot_spool;
      spool.error = got.error;
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* record = piece.bytes.get() + i * kRecordSize;
      if (!wanted || wanted(record)) {
        reach = std::max(reach, record_data_end(record));
      }
    }
    done += count;
  }
  return true;
}

}  // namespace

// The directory is one block of count * 72 bytes, a size the format works
// out in 32 bits, so a directory of 2^32 bytes or more (59,652,324 records)
// is one it cannot hold. That bound also ends every directory below
// 2^31 + 2^32, which is as far as a record's data can reach (it starts below
// 2^31 and is shorter than 2^32): no header can make a copy go further.
HeaderFault header_fault(const ArchiveHeader& header) {
  if (!fits_signed32(header.entry_count)) {
    return HeaderFault::negative_count;
  }
  if (!fits_signed32(header.directory_position)) {
    return HeaderFault::negative_position;
  }
  // Even with no records: the writer puts the directory after the header.
  if (header.directory_position < kHeaderSize) {
    return HeaderFault::inside_header;
  }
  return header.entry_count > kMaxRecords ? HeaderFault::too_many_records : HeaderFault::none;
}

std::uint64_t directory_end(const ArchiveHeader& header) {
  return std::uint64_t{header.directory_position} + std::uint64_t{header.entry_count} * kRecordSize;
}

std::uint64_t record_data_end(const unsigned char* bytes) {
  const RecordFields fields = record_fields(bytes);
  return fits_signed32(fields.data_position)
             ? std::uint64_t{fields.data_position} + fields.data_length
             : 0;
}

void spool_standard_input(InputSpool& spool, const RecordFilter& wanted) {
  spool = InputSpool();
  if (is_terminal(stdin)) {
    spool.outcome = SpoolOutcome::terminal;
    return;
  }
  if (const Outcome opened = standard_input_if_regular(spool.file); !opened.ok() || spool.file) {
    spool.outcome = opened.ok() ? SpoolOutcome::ready : SpoolOutcome::unreadable;
    spool.error = opened.error;
    return;
  }
  spool.directory = temporary_directory();
  Buffer piece;
  if (!allocate_zeroed(piece, kPieceSize)) {
    spool.outcome = SpoolOutcome::cannot_spool;
    spool.error = ENOMEM;
    return;
  }
  if (const Outcome created = create_scratch_file(spool.directory, spool.file); !created.ok()) {
    spool.outcome = SpoolOutcome::cannot_spool;
    spool.error = created.error;
    return;
  }
  bool ended = false;
  if (!copy_until(spool, piece, kHeaderSize, ended) || ended) {
    return;  // a header cut short is the reader's to report
  }
  // What was just written is read back rather than kept aside, so that the
  // copy is the one source of every field judged.
  unsigned char header_bytes[kHeaderSize];
  if (const Outcome got = read_at(spool.file.get(), 0, header_bytes, kHeaderSize); !got.ok()) {
    spool.outcome = SpoolOutcome::cannot_spool;
    spool.error = got.error;
    return;
  }
  const ArchiveHeader header = decode_header(header_bytes);
  spool.fault = header_fault(header);
  if (spool.fault != HeaderFault::none) {
    spool.outcome = SpoolOutcome::not_an_archive;
    return;
  }
  std::uint64_t reach = directory_end(header);
  if (!copy_until(spool, piece, reach, ended) || ended ||
      !data_reach(spool, piece, header, wanted, reach)) {
    return;
  }
  copy_until(spool, piece, reach, ended);
}

}  // namespace rozuvi
