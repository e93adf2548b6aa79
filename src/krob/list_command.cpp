#include "krob/list_command.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "format/printable_name.h"
#include "krob/archive_judgement.h"
#include "krob/command_support.h"
#include "krob/krob.h"
#include "krob/name_pattern.h"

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
    if (!krob_cli::matches_any(excludes, record_of(archive, index).name_view())) {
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
                    record.position, rozuvi::printable_name(record.name_view()).c_str()) < 0) {
      return;
    }
  }
  std::printf("%" PRIu32 " %s, %" PRIu64 " %s\n", count, count == 1 ? "record" : "records", total,
              total == 1 ? "byte" : "bytes");
}

// Length of the UTF-8 sequence at the start of `text`, or 0 when it is not
// one: a bad lead or continuation byte, an overlong form, a surrogate or a
// code point past U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xbf;
  if (lead < 0x80) {
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) {
      return 0;
    }
  }
  return length;
}

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

// A JSON string literal: quotes and backslashes escaped, control bytes and
// DEL as \uXXXX (or their short forms), everything else as it is.
std::string json_string(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        literal += "\\\"";
        continue;
      case '\\':
        literal += "\\\\";
        continue;
      case '\b':
        literal += "\\b";
        continue;
      case '\f':
        literal += "\\f";
        continue;
      case '\n':
        literal += "\\n";
        continue;
      case '\r':
        literal += "\\r";
        continue;
      case '\t':
        literal += "\\t";
        continue;
      default:
        break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      literal += escape;
    } else {
      literal += c;
    }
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
      name = rozuvi::printable_name(name);
    }
    name += with_nul ? '\0' : '\n';
    if (std::fwrite(name.data(), 1, name.size(), stdout) != name.size()) {
      return;
    }
  }
}

int run_list(const ListOptions& options) {
  krob::Archive archive;
  if (!krob_cli::open_library_archive(options.archive_name, archive)) {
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
  list->callback([options, &exit_status] { exit_status = run_list(*options); });
}
