#include "output/entry_copy.h"

namespace rozuvi {

EntryOutcome write_entry(const ArchiveFile& archive, const DirectoryRecord& record,
                         std::FILE* out) {
  switch (copy_in_kernel(archive.stream.get(), record.data_position, record.data_length, out)) {
    case CopyOutcome::copied:
      return EntryOutcome::written;
    case CopyOutcome::short_copy:  // the archive shrank; part of the data is written
    case CopyOutcome::failed:
      return EntryOutcome::write_failed;
    case CopyOutcome::unsupported:
      break;
  }
  return write_entry_buffered(archive, record, out);
}

EntryOutcome write_entry_buffered(const ArchiveFile& archive, const DirectoryRecord& record,
                                  std::FILE* out) {
  Buffer data;
  const EntryOutcome fetched = fetch_entry(archive, record, data);
  if (fetched != EntryOutcome::fetched) {
    return fetched;
  }
  return write_all(out, data.bytes.get(), data.size) ? EntryOutcome::written
                                                     : EntryOutcome::write_failed;
}

}  // namespace rozuvi
