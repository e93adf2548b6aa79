// What both fuzz targets share: a model of the archive's directory, decoded
// here independently of the code under test, and a watch on the largest
// single allocation made while the code under test runs.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_support {

// Room for what the code allocates whatever the archive: paths, the strings
// of one record, stdio's FILE records (the largest, at 472 bytes on glibc).
inline constexpr std::size_t kAllocationSlack = 4096;

inline std::atomic<bool> watching{false};
inline std::atomic<std::size_t> largest_allocation{0};

inline void on_malloc(const volatile void*, std::size_t size) {
  if (watching.load(std::memory_order_relaxed) &&
      size > largest_allocation.load(std::memory_order_relaxed)) {
    largest_allocation.store(size, std::memory_order_relaxed);
  }
}

inline void on_free(const volatile void*) {}

[[noreturn]] inline void fail(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::abort();
}

inline void install_allocation_hooks(const char* target) {
  if (!__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free)) {
    fail(target, "cannot install the allocation hooks");
  }
}

// Fails unless every allocation since watching began fits the archive.
inline void check_allocations(const char* target, std::size_t archive_size) {
  if (largest_allocation > archive_size + kAllocationSlack) {
    fail(target, "an allocation of " + std::to_string(largest_allocation) +
                     " bytes for an archive of " + std::to_string(archive_size));
  }
}

inline std::uint32_t le32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

struct Record {
  std::string name;
  std::uint32_t position;
  std::uint32_t length;
};

// The directory the programs have to work through, or nothing when there is
// none: a header cut short, a count or position that is negative as a signed
// number, records past the end.
inline std::optional<std::vector<Record>> readable_directory(std::string_view archive) {
  if (archive.size() < 12) {
    return std::nullopt;
  }
  const std::uint64_t count = le32(archive, 4);
  const std::uint64_t position = le32(archive, 8);
  if (count >= 0x80000000u || position >= 0x80000000u ||
      (count != 0 && position + count * 72 > archive.size())) {
    return std::nullopt;
  }
  std::vector<Record> records;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view raw = archive.substr(position + i * 72, 72);
    const std::string_view name = raw.substr(0, 64);
    records.push_back({std::string(name.substr(0, name.find('\0'))), le32(raw, 64), le32(raw, 68)});
  }
  return records;
}

inline bool data_in_archive(const Record& record, std::size_t archive_size) {
  return record.position < 0x80000000u &&
         std::uint64_t{record.position} + record.length <= archive_size;
}

}  // namespace fuzz_support
