// What krob's commands share: the exit statuses, diagnostics on standard
// error, and opening an archive with its directory.
#pragma once

#include <string>
#include <string_view>

#include "format/archive_reader.h"

namespace krob_cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitProblems = 1;  // some records or names had problems
inline constexpr int kExitUnusable = 2;  // usage, or an archive that cannot be used at all

// "krob: ARCHIVE: MESSAGE" on standard error, the archive name printable.
void report(std::string_view archive_name, std::string_view message);

// "krob: ARCHIVE: NAME: MESSAGE", the name printable.
void report_record(std::string_view archive_name, std::string_view stored_name,
                   std::string_view message);

// Flushes standard output. When that fails, reports it and gives
// kExitProblems; otherwise gives `status`.
int finish_output(std::string_view archive_name, int status);

// The archive and its directory, both loaded.
struct OpenedArchive {
  rozuvi::ArchiveFile file;
  rozuvi::EntryDirectory directory;
};

// Opens the archive and loads its directory. On failure reports why and
// returns false: the archive cannot be used (kExitUnusable).
bool open_with_directory(const std::string& archive_name, OpenedArchive& archive);

}  // namespace krob_cli
