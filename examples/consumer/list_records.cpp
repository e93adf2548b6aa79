// list_records ARCHIVE: prints each record's index, data length and name,
// and says which names could not be extracted, through the krob library.
#include <krob/krob.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: list_records ARCHIVE\n");
    return 2;
  }
  krob::Archive archive;
  if (!krob::open_archive(argv[1], archive).ok()) {
    std::fprintf(stderr, "list_records: cannot read %s\n", argv[1]);
    return 2;
  }
  for (std::uint32_t i = 0; i < krob::record_count(archive); ++i) {
    krob::Record record;
    if (!krob::record_at(archive, i, record).ok()) {
      return 2;
    }
    const krob::RecordCheck check = krob::check_record(archive, record, "out");
    std::printf("%u %u %s%s\n", static_cast<unsigned>(record.index),
                static_cast<unsigned>(record.length), record.name,
                check.name_problems == 0 && check.data_readable ? "" : " (cannot be extracted)");
  }
  return 0;
}
