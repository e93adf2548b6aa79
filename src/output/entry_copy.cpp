/*
 * Copies an entry's stored bytes from the archive to an output target. It first offers the whole
 * range to a kernel copy and falls back to reading and writing through a bounded buffer only when
 * the kernel reports the copy unsupported. The reporting variant splits a large entry into slices
 * of at most kProgressSlice bytes and copies each as a record of its own through copy_entry_data,
 * reporting each finished slice. The kernel_refused flag, shared across calls, sends later entries
 * straight to the buffered path.
 */
#include "output/entry_copy.h"

#include <algorithm>
#include <cstdint>

namespace rozuvi {

std::size_t copy_piece_size(std::uint64_t data_length) {
  // A 1000-byte entry gets a 1000-byte buffer; a 10 MiB entry gets kCopyPieceSize, 4 MiB.
  return static_cast<std::size_t>(std::min<std::uint64_t>(data_length, kCopyPieceSize));
}

namespace {

DataResult copy_in_pieces(const ArchiveFile& archive, const DirectoryRecord& record,
                          WriteTarget out, Buffer* piece) {
  if (!entry_data_in_archive(archive, record)) {
    return {EntryOutcome::data_missing};
  }
  Buffer own;
  if (piece == nullptr) {
    // The buffer is sized to the entry, so a small entry does not take a whole 4 MiB piece.
    if (!allocate_zeroed(own, copy_piece_size(record.data_length))) {
      return {EntryOutcome::buffer_unavailable};
    }
    piece = &own;
  }
  for (std::uint64_t done = 0; done < record.data_length;) {
    // The last piece may be shorter: 10 MiB through a 4 MiB buffer goes as 4, 4 and 2 MiB.
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(record.data_length - done, piece->size));
    if (!read_range(archive, record.data_position + done, piece->bytes.get(), size).ok()) {
      return {EntryOutcome::data_missing};  // the archive shrank since it was measured
    }
    if (const Outcome written = write_all_to(out, piece->bytes.get(), size); !written.ok()) {
      return {EntryOutcome::write_failed, written.error};
    }
    done += size;
  }
  return {EntryOutcome::written};
}

}  // namespace

DataResult copy_entry_data(const ArchiveFile& archive, const DirectoryRecord& record,
                           WriteTarget out, Buffer* piece, bool* kernel_refused) {
  // Once the kernel has refused for this pair of file systems, it is not asked again.
  if (kernel_refused != nullptr && *kernel_refused) {
    return copy_in_pieces(archive, record, out, piece);
  }
  const KernelCopy copy =
      copy_in_kernel_to(archive.stream.get(), record.data_position, record.data_length, out);
  switch (copy.outcome) {
    case CopyOutcome::copied:
      return {EntryOutcome::written};
    case CopyOutcome::short_copy:  // the archive shrank; part of the data is written
      return {EntryOutcome::data_missing};
    case CopyOutcome::failed:
      return {EntryOutcome::write_failed, copy.error};
    // Only unsupported falls through to the buffered path; a short or failed kernel copy may
    // already have written part, so it is reported rather than retried.
    case CopyOutcome::unsupported:
      if (kernel_refused != nullptr) {
        *kernel_refused = true;
      }
      break;
  }
  return copy_in_pieces(archive, record, out, piece);
}

DataResult copy_entry_data_reporting(const ArchiveFile& archive, const DirectoryRecord& record,
                                     WriteTarget out, Buffer* piece, bool* kernel_refused,
                                     const CopyProgress& moved) {
  // An entry of one slice shows when it is done, as any entry does.
  if (!moved || record.data_length <= kProgressSlice) {
    return copy_entry_data(archive, record, out, piece, kernel_refused);
  }
  // The record is checked before any slice, since the kernel path of copy_entry_data does not
  // check it itself.
  if (!entry_data_in_archive(archive, record)) {
    return {EntryOutcome::data_missing};
  }
  // Each slice is a record of its own, lying in the archive as the whole does.
  DirectoryRecord slice = record;
  // A 40 MiB entry goes as slices at offsets 0, 16 and 32 MiB, of 16, 16 and 8 MiB.
  for (std::uint32_t done = 0; done < record.data_length; done += slice.data_length) {
    slice.data_position = record.data_position + done;
    slice.data_length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(record.data_length - done, kProgressSlice));
    const DataResult copied = copy_entry_data(archive, slice, out, piece, kernel_refused);
    if (copied.outcome != EntryOutcome::written) {
      return copied;
    }
    // Progress counts a slice only once it is fully written, so a failed slice reports none of its
    // bytes.
    moved(slice.data_length);
  }
  return {EntryOutcome::written};
}

}  // namespace rozuvi
