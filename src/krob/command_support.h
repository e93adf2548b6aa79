// What krob's commands share: the exit statuses, diagnostics on standard
// error, and opening an archive with its directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// A progress line on standard error: "krob: DONE/COUNT UNIT, X MiB of Y MiB".
struct ProgressLine {
  bool shown = false;  // drawn and not cleared since
  std::chrono::steady_clock::time_point last;
};

// Draws the line when it was last drawn a tenth of a second ago or more, and
// always at the end (`done` equal to `count`), where it is then cleared.
void draw_progress(ProgressLine& line, std::size_t done, std::size_t count, const char* unit,
                   std::uint64_t bytes, std::uint64_t total);

// Clears a line that is shown, so that a message starts at the left.
void clear_progress(ProgressLine& line);

// The archive and its directory, both loaded.
struct OpenedArchive {
  rozuvi::ArchiveFile file;
  rozuvi::EntryDirectory directory;
};

// Opens the archive and loads its directory. On failure reports why and
// returns false: the archive cannot be used (kExitUnusable).
bool open_with_directory(const std::string& archive_name, OpenedArchive& archive);

}  // namespace krob_cli
