/*
 * Holds pieces shared by krob's commands: messages on standard error with every name escaped,
 * opening an archive from a path or from standard input, progress lines, and options that several
 * subcommands add. open_library_archive allocates the archive state. open_state then opens the
 * file or spools standard input and loads the directory. Each failure is reported once before
 * false is returned. draw_progress and clear_progress share a ProgressLine that remembers when it
 * last drew and whether a redrawn line is on screen.
 */
#include "command_support.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "format/archive_reader.h"
#include "format/input_spool.h"
#include "os/platform.h"
#include "os/source_files.h"
#include "output/name_pattern.h"

namespace krob_cli {

std::string printable(std::string_view name) {
  // The first call, with no buffer, only measures the length. The second writes into a string of
  // that length, passing one byte more for the NUL that std::string keeps after its last
  // character.
  std::string text(krob::printable_name(name, krob::Printing::text, nullptr, 0), '\0');
  krob::printable_name(name, krob::Printing::text, text.data(), text.size() + 1);
  return text;
}

void report(std::string_view archive_name, std::string_view message) {
  // The message is printed by its length, so a string_view without a terminating NUL prints
  // correctly; only the archive name is escaped here.
  std::fprintf(stderr, "krob: %s: %.*s\n", printable(archive_name).c_str(),
               static_cast<int>(message.size()), message.data());
}

void report_record(std::string_view archive_name, std::string_view stored_name,
                   std::string_view message) {
  std::fprintf(stderr, "krob: %s: %s: %.*s\n", printable(archive_name).c_str(),
               printable(stored_name).c_str(), static_cast<int>(message.size()), message.data());
}

void report_notice(const krob::Notice& notice) {
  // The notice's text is escaped here because report prints its message as given.
  report(notice.path, printable(notice.text));
}

bool is_terminal_stream(std::FILE* stream) {
  return rozuvi::is_terminal(stream);
}

std::string no_match_message(std::string_view pattern) {
  if (rozuvi::anchored(pattern) || pattern.empty()) {
    return "no record matches this pattern";
  }
  return "no record matches this pattern, which is matched from the top level; **/" +
         printable(pattern) + " matches it at any depth";
}

int finish_output(std::string_view archive_name, int status) {
  // Flushing here makes a failed write, including one to a pipe whose reader has gone, visible
  // before the exit status is chosen.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
    return status;
  }
  if (rozuvi::reader_gone(stdout)) {
    return kExitClosedPipe;
  }
  report(archive_name, "writing to standard output failed");
  return kExitProblems;
}

namespace {

constexpr const char* kNoDirectory =
    "no directory: the header is cut short, its count or position is negative, or the records "
    "run past the end of the file";

std::string mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// Why an archive could not be opened, from the reader's outcome.
std::string open_failure_text(const rozuvi::Outcome& opened) {
  // A directory is also not a regular file, but it keeps the system's own text for EISDIR instead
  // of the pipe wording.
  if (opened.fault == rozuvi::Fault::not_regular && opened.error != EISDIR) {
    return "not a regular file (a pipe, socket or device), which cannot be read at any position";
  }
  return std::strerror(opened.error);
}

const char* header_fault_text(rozuvi::HeaderFault fault) {
  switch (fault) {
    case rozuvi::HeaderFault::negative_count:
      return "its record count is negative";
    case rozuvi::HeaderFault::negative_position:
      return "its directory position is negative";
    case rozuvi::HeaderFault::inside_header:
      return "its directory would start inside the 12-byte header";
    case rozuvi::HeaderFault::too_many_records:
    case rozuvi::HeaderFault::none:
      break;
  }
  // too_many_records shares this text with none, which a not_an_archive spool never carries,
  // because the spool sets a fault before that outcome; the 4 GiB is the 32-bit directory size
  // that header_fault checks.
  return "its record count needs a directory larger than 4 GiB";
}

// Says why standard input could not be taken as the archive, from what
// became of its copy.
void report_standard_input_failure(std::string_view archive_name, const rozuvi::InputSpool& spool,
                                   const rozuvi::Outcome& opened) {
  switch (spool.outcome) {
    case rozuvi::SpoolOutcome::terminal:
      report(archive_name,
             "refusing to read an archive from a terminal: name the archive, or redirect "
             "standard input from a file or a pipe");
      return;
    case rozuvi::SpoolOutcome::unreadable:
      report(archive_name,
             std::string("cannot read standard input: ") + std::strerror(spool.error));
      return;
    case rozuvi::SpoolOutcome::cannot_spool:
      report_spool_failure(archive_name, spool.directory, spool.error);
      return;
    case rozuvi::SpoolOutcome::not_an_archive:
      report(archive_name, std::string("standard input is not a krob archive: ") +
                               header_fault_text(spool.fault));
      return;
    case rozuvi::SpoolOutcome::ready:
      break;
  }
  // When the spool reports ready, the reason is taken from opened instead, and out of memory is
  // told apart from any other error.
  report(archive_name,
         opened.fault == rozuvi::Fault::out_of_memory
             ? std::string("not enough memory to read standard input")
             : std::string("cannot read standard input as a file: ") + std::strerror(opened.error));
}

// Opens the archive ("-": standard input) through the reader into `state`
// and loads its directory. On failure reports why and returns false.
bool open_state(const std::string& archive_name, krob::ArchiveState& state,
                const rozuvi::RecordFilter& wanted, std::string* spooled_in) {
  const bool standard_input = archive_name == "-";
  rozuvi::InputSpool spool;
  // Standard input is spooled through `wanted`, so a filter that wants no record's data stops the
  // copy at the end of the directory.
  const rozuvi::Outcome opened = standard_input
                                     ? rozuvi::open_standard_input(state.file, spool, wanted)
                                     : rozuvi::open_archive(archive_name.c_str(), state.file);
  if (!opened.ok()) {
    if (standard_input) {
      report_standard_input_failure(archive_name, spool, opened);
    } else {
      report(archive_name, "cannot open it: " + open_failure_text(opened));
    }
    return false;
  }
  // This stays empty when a path was named or standard input was a regular file, so callers can
  // tell a spooled copy apart.
  if (spooled_in != nullptr) {
    *spooled_in = spool.directory;
  }
  const rozuvi::Outcome loaded = rozuvi::load_directory(state.file, state.directory);
  if (!loaded.ok()) {
    report(archive_name, loaded.fault == rozuvi::Fault::out_of_memory
                             ? "not enough memory for the directory"
                             : kNoDirectory);
    return false;
  }
  return true;
}

}  // namespace

void report_spool_failure(std::string_view archive_name, const std::string& directory, int error) {
  report(archive_name,
         "cannot spool standard input in " + printable(directory) + ": " + std::strerror(error));
}

rozuvi::RecordFilter directory_only() {
  // Wanting no record's data makes spool_standard_input stop copying once the directory is held.
  return [](const unsigned char*) { return false; };
}

ProgressStyle progress_style_for_stderr() {
  return rozuvi::is_terminal(stderr) ? ProgressStyle::redrawn : ProgressStyle::lines;
}

void draw_progress(ProgressLine& line, std::size_t done, std::size_t count, const char* unit,
                   std::uint64_t bytes, std::uint64_t total) {
  const auto now = std::chrono::steady_clock::now();
  // The line is redrawn at most every 100 ms, but the final step, where done equals count, is
  // always drawn.
  if (done < count && now - line.last < std::chrono::milliseconds(100)) {
    return;
  }
  line.last = now;
  if (line.style == ProgressStyle::lines) {
    std::fprintf(stderr, "krob: %zu/%zu %s, %s of %s\n", done, count, unit, mib(bytes).c_str(),
                 mib(total).c_str());
    return;
  }
  // \r returns to the start of the line, and ESC [ K erases whatever a longer previous line left
  // to its right.
  std::fprintf(stderr, "\rkrob: %zu/%zu %s, %s of %s\033[K", done, count, unit, mib(bytes).c_str(),
               mib(total).c_str());
  line.shown = true;
  if (done == count) {
    // The finished line is erased at once, so whatever is next printed on stderr starts on a clean
    // line.
    clear_progress(line);
  }
}

void clear_progress(ProgressLine& line) {
  if (line.shown) {
    std::fprintf(stderr, "\r\033[K");
    line.shown = false;
  }
}

void allow_marker_anywhere(CLI::App& command) {
  // The parser takes "--" as the start of the operands only while a
  // positional still wants its first value; otherwise it hands "--" to the
  // program's level, which refuses what follows. A positional that always
  // wants one keeps "--" here; it gets only operands that no other takes.
  command
      .add_option_function<std::string>(
          "EXTRA_OPERAND",
          [](const std::string& extra) { throw CLI::ExtrasError(std::vector<std::string>{extra}); })
      ->group("");
}

const char* const kExcludeRecordsHelp =
    "Leave out the records PATTERN matches (a pattern as extract takes); one without a "
    "separator matches a name at any depth, as \"**/PATTERN\" would; repeatable";

void add_exclude_option(CLI::App& command, std::vector<std::string>& excludes, const char* help) {
  // allow_extra_args(false) makes each --exclude take one pattern, so the words after it stay
  // operands.
  command.add_option("--exclude", excludes, help)->type_name("PATTERN")->allow_extra_args(false);
}

void add_no_align_option(CLI::App& command, bool& no_align) {
  command.add_flag("--no-align", no_align,
                   "Lay every file right behind the previous one (by default files of 64 KiB "
                   "or more start on a 4 KiB boundary)");
}

void add_follow_links_option(CLI::App& command, bool& follow_links) {
  command.add_flag("--follow-links", follow_links,
                   "Store what a symbolic link points to (by default links are not stored)");
}

void add_base_option(CLI::App& command, std::string& base) {
  command.add_option("-C", base, "Store each PATH under its path relative to BASE")
      ->type_name("BASE");
}

bool open_library_archive(const std::string& archive_name, krob::Archive& archive,
                          const rozuvi::RecordFilter& wanted, std::string* spooled_in) {
  // nothrow new yields null instead of throwing, which turns a lack of memory into a reported
  // failure.
  archive.state.reset(new (std::nothrow) krob::ArchiveState);
  if (!archive.state) {
    report(archive_name, "not enough memory to open it");
    return false;
  }
  if (!open_state(archive_name, *archive.state, wanted, spooled_in)) {
    // Dropping the state on failure leaves the archive with no half-opened state.
    archive.state.reset();
    return false;
  }
  // A pipe copied only so far holds the rest of its data for one streamed run.
  archive.state->unread_stream = spooled_in != nullptr && !spooled_in->empty();
  return true;
}

krob::Record record_of(const krob::Archive& archive, std::uint32_t index) {
  krob::Record record;
  krob::record_at(archive, index, record);  // in range: cannot fail
  return record;
}

}  // namespace krob_cli
