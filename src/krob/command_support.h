// What krob's commands share: the exit statuses, diagnostics on standard
// error, and opening an archive with its directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "api/archive_state.h"
#include "format/input_spool.h"
#include "krob/krob.h"

namespace CLI {
class App;
}

namespace krob_cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitProblems = 1;  // some records or names had problems
inline constexpr int kExitUnusable = 2;  // usage, or an archive that cannot be used at all
// Standard output's reader went away (a pipe into `head`): the status a shell
// shows for a command ended by SIGPIPE, 128 + 13.
inline constexpr int kExitClosedPipe = 141;

// A name or path as krob prints it anywhere: control bytes, C1 controls and
// bidirectional controls as \ooo (krob::Printing::text), raw bytes
// 0x80..0x9F too unless this platform's console shows them as characters.
std::string printable(std::string_view name);

// "krob: ARCHIVE: MESSAGE" on standard error, the archive name printable.
void report(std::string_view archive_name, std::string_view message);

// "krob: PATH: TEXT" for a notice of the library's about a file on disk
// (create, add), both printable.
void report_notice(const krob::Notice& notice);

// True when `stream` is a terminal: no archive is written to one, and
// progress is drawn on one.
bool is_terminal_stream(std::FILE* stream);

// "krob: ARCHIVE: NAME: MESSAGE", the name printable.
void report_record(std::string_view archive_name, std::string_view stored_name,
                   std::string_view message);

// Why a member pattern selected nothing, for report_record: a pattern without
// a separator is matched from the top level, so the message names the form
// that matches at any depth.
std::string no_match_message(std::string_view pattern);

// Flushes standard output. When that fails because its reader went away,
// gives kExitClosedPipe without a word; when it fails otherwise, reports it
// and gives kExitProblems; otherwise gives `status`.
int finish_output(std::string_view archive_name, int status);

// How progress reaches standard error: one line drawn over and over with
// control sequences (a terminal), or plain lines, one per update.
enum class ProgressStyle { redrawn, lines };

// A progress line on standard error: "krob: DONE/COUNT UNIT, X MiB of Y MiB".
struct ProgressLine {
  ProgressStyle style = ProgressStyle::redrawn;
  bool shown = false;  // drawn and not cleared since
  std::chrono::steady_clock::time_point last;
};

// Redrawn on a terminal, plain lines anywhere else.
ProgressStyle progress_style_for_stderr();

// Draws the line when it was last drawn a tenth of a second ago or more, and
// always at the end (`done` equal to `count`), where it is then cleared.
void draw_progress(ProgressLine& line, std::size_t done, std::size_t count, const char* unit,
                   std::uint64_t bytes, std::uint64_t total);

// Clears a line that is shown, so that a message starts at the left.
void clear_progress(ProgressLine& line);

// Lets "--" stand anywhere among the operands of `command`, once all of its
// own have been added: every argument after it is an operand, even one that
// begins with '-' or is "--" itself. Operands past the last that `command`
// takes are refused as the parser refuses any extra argument.
void allow_marker_anywhere(CLI::App& command);

// What --exclude says by default: the records a pattern leaves out.
extern const char* const kExcludeRecordsHelp;

// Adds --exclude PATTERN to `command`: one pattern per use, repeatable.
void add_exclude_option(CLI::App& command, std::vector<std::string>& excludes,
                        const char* help = kExcludeRecordsHelp);

// The options that create and add share, declared once: --no-align,
// --follow-links and -C BASE.
void add_no_align_option(CLI::App& command, bool& no_align);
void add_follow_links_option(CLI::App& command, bool& follow_links);
void add_base_option(CLI::App& command, std::string& base);

// Opens the archive through the installed interface, standard input for
// "-", and loads its directory. On failure reports why (the system's reason
// when it cannot be opened) and returns false: the archive cannot be used
// (kExitUnusable). A pipe on standard input is read before the command goes
// on as far as the data of the records `wanted` takes reaches (see
// spool_standard_input); `spooled_in`, when given, is then the directory its
// copy lies in, and empty for a file.
bool open_library_archive(const std::string& archive_name, krob::Archive& archive,
                          const rozuvi::RecordFilter& wanted = {},
                          std::string* spooled_in = nullptr);

// The filter that wants no record's data: a pipe is read up to the end of
// the directory and no further.
rozuvi::RecordFilter directory_only();

// Says that the copy of standard input in `directory` could not be written.
void report_spool_failure(std::string_view archive_name, const std::string& directory, int error);

// Record `index` of an open archive, which must be below its record count.
krob::Record record_of(const krob::Archive& archive, std::uint32_t index);

}  // namespace krob_cli
