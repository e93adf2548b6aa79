#include "list_command.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "archive_judgement.h"
#include "command_support.h"
#include "format/printable_name.h"
#include "krob/krob.h"
#include "output/name_pattern.h"

namespace {

using krob_cli::record_of;

struct ListOptions {
  std::string archive_name;
  bool json = false;
  bool names_only = false;      // -1
  bool names_with_nul = false;  // -0
  bool force = false;           // list what does not look like an archive
  std::vector<std::string> excludes;
};

// The records listed: all but those an --exclude pattern matches.
std::vector<std::uint32_t> listed_records(const krob::Archive& archive,
                                          const std::vector<std::string>& excludes) {
  std::vector<std::uint32_t> listed;
  for (std::uint32_t index = 0; index < krob::record_count(archive); ++index) {
    if (!rozuvi::matches_any(excludes, record_of(archive, index).name_view())) {
      listed.push_back(index);
    }
  }
  return listed;
}

int digit_count(std::uint64_t value) {
  int digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Length, position and name, the numbers right-aligned to the widest of
// each column, then the count and the total length.
// Stops at the first line that cannot be written.
void print_columns(const krob::Archive& archive, const std::vector<std::uint32_t>& listed) {
  const auto count = static_cast<std::uint32_t>(listed.size());
  std::uint64_t total = 0;
  int length_width = 1;
  int position_width = 1;
  for (const std::uint32_t index : listed) {
    const krob::Record record = record_of(archive, index);
    total += record.length;
    length_width = std::max(length_width, digit_count(record.length));
    position_width = std::max(position_width, digit_count(record.position));
  }
  for (const std::uint32_t index : listed) {
    const krob::Record record = record_of(archive, index);
    if (std::printf("%*" PRIu32 "  %*" PRIu32 "  %s\n", length_width, record.length, position_width,
                    record.position, krob_cli::printable(record.name_view()).c_str()) < 0) {
      return;
    }
  }
  std::printf("%" PRIu32 " %s, %" PRIu64 " %s\n", count, count == 1 ? "record" : "records", total,
              total == 1 ? "byte" : "bytes");
}

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = rozuvi::utf8_sequence_length(text);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

// A JSON string literal of `text`, which must be valid UTF-8: quotes and backslashes escaped,
// control bytes and DEL as \uXXXX (or their short forms), and so the C1
// controls and the bidirectional controls, which would steer a terminal or
// reorder a line as the other names do; everything else as it is.
std::string json_string(std::string_view text) {
  std::string literal = "\"";
  while (!text.empty()) {
    const char c = text.front();
    switch (c) {
      case '"':
        literal += "\\\"";
        break;
      case '\\':
        literal += "\\\\";
        break;
      case '\b':
        literal += "\\b";
        break;
      case '\f':
        literal += "\\f";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        literal += "\\r";
        break;
      case '\t':
        literal += "\\t";
        break;
      default: {
        const std::size_t length = rozuvi::utf8_sequence_length(text);
        if (length == 0) {  // not UTF-8 after all: the replacement character
          literal += "\\ufffd";
          text.remove_prefix(1);
          continue;
        }
        const char32_t code_point = rozuvi::utf8_code_point(text, length);
        if (code_point < 0x20 || code_point == 0x7f || rozuvi::is_steering_code_point(code_point)) {
          char escape[7];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code_point));
          literal += escape;
        } else {
          literal.append(text.substr(0, length));
        }
        text.remove_prefix(length);
        continue;
      }
    }
    text.remove_prefix(1);
  }
  return literal + '"';
}

std::string lowercase_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// Stops at the first line that cannot be written.
void print_json_lines(const krob::Archive& archive, const std::vector<std::uint32_t>& listed) {
  for (const std::uint32_t index : listed) {
    const krob::Record record = record_of(archive, index);
    const std::string_view name = record.name_view();
    if (std::printf("{\"index\": %" PRIu32
                    ", \"name\": %s, \"name_hex\": \"%s\", \"position\": %" PRIu32
                    ", \"length\": %" PRIu32 "}\n",
                    index, valid_utf8(name) ? json_string(name).c_str() : "null",
                    lowercase_hex(name).c_str(), record.position, record.length) < 0) {
      return;
    }
  }
}

// The names as extract writes them below its directory: without leading
// separators, '/' between levels. Each ends in a newline, printable, or as
// it is in a NUL. Stops at the first name that cannot be written.
void print_names(const krob::Archive& archive, const std::vector<std::uint32_t>& listed,
                 bool with_nul) {
  for (const std::uint32_t index : listed) {
    const krob::Record record = record_of(archive, index);
    const std::string_view stored = record.name_view();
    std::string name(stored.substr(std::min(stored.find_first_not_of("\\/"), stored.size())));
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!with_nul) {
      name = krob_cli::printable(name);
    }
    name += with_nul ? '\0' : '\n';
    if (std::fwrite(name.data(), 1, name.size(), stdout) != name.size()) {
      return;
    }
  }
}

int run_list(const ListOptions& options) {
  krob::Archive archive;
  // A list needs the directory alone: a pipe is read no further.
  if (!krob_cli::open_library_archive(options.archive_name, archive, krob_cli::directory_only())) {
    return krob_cli::kExitUnusable;
  }
  if (!krob_cli::judged_usable(options.archive_name, krob::judge_archive(archive), options.force,
                               "lists")) {
    return krob_cli::kExitUnusable;
  }
  const std::vector<std::uint32_t> listed = listed_records(archive, options.excludes);
  if (options.json) {
    print_json_lines(archive, listed);
  } else if (options.names_only || options.names_with_nul) {
    print_names(archive, listed, options.names_with_nul);
  } else {
    print_columns(archive, listed);
  }
  return krob_cli::finish_output(options.archive_name, krob_cli::kExitSuccess);
}

}  // namespace

void add_list_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* list = app.add_subcommand(
      "list", "List the records: data length, data position and stored name of each");
  CLI::Option* json =
      list->add_flag("--json", options->json,
                     "One JSON object per line: index, name (null unless UTF-8), name_hex, "
                     "position, length");
  CLI::Option* names =
      list->add_flag("-1", options->names_only,
                     "Names only, one per line, as extract writes them: '/' between levels, "
                     "no leading separator, control characters escaped; no summary");
  CLI::Option* nul_names = list->add_flag("-0", options->names_with_nul,
                                          "Names only as -1, but each as it is and ended by a NUL");
  json->excludes(names)->excludes(nul_names);
  names->excludes(nul_names);
  krob_cli::add_exclude_option(*list, options->excludes);
  krob_cli::add_force_option(*list, options->force);
  list->add_option("ARCHIVE", options->archive_name, "The krob archive")->required();
  krob_cli::allow_marker_anywhere(*list);
  list->callback([options, &exit_status] { exit_status = run_list(*options); });
}
