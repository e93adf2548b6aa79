#include "krob/list_command.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "format/printable_name.h"
#include "krob/command_support.h"

namespace {

using krob_cli::OpenedArchive;

struct ListOptions {
  std::string archive_name;
  bool json = false;
};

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
void print_columns(const OpenedArchive& archive) {
  const std::uint32_t count = archive.directory.entry_count;
  std::uint64_t total = 0;
  int length_width = 1;
  int position_width = 1;
  for (std::uint32_t index = 0; index < count; ++index) {
    const rozuvi::DirectoryRecord record = rozuvi::directory_record(archive.directory, index);
    total += record.data_length;
    length_width = std::max(length_width, digit_count(record.data_length));
    position_width = std::max(position_width, digit_count(record.data_position));
  }
  for (std::uint32_t index = 0; index < count; ++index) {
    const rozuvi::DirectoryRecord record = rozuvi::directory_record(archive.directory, index);
    std::printf("%*" PRIu32 "  %*" PRIu32 "  %s\n", length_width, record.data_length,
                position_width, record.data_position,
                rozuvi::printable_name(record.stored_name).c_str());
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

void print_json_lines(const OpenedArchive& archive) {
  for (std::uint32_t index = 0; index < archive.directory.entry_count; ++index) {
    const rozuvi::DirectoryRecord record = rozuvi::directory_record(archive.directory, index);
    const std::string& name = record.stored_name;
    std::printf("{\"index\": %" PRIu32
                ", \"name\": %s, \"name_hex\": \"%s\", \"position\": %" PRIu32
                ", \"length\": %" PRIu32 "}\n",
                index, valid_utf8(name) ? json_string(name).c_str() : "null",
                lowercase_hex(name).c_str(), record.data_position, record.data_length);
  }
}

int run_list(const ListOptions& options) {
  OpenedArchive archive;
  if (!krob_cli::open_with_directory(options.archive_name, archive)) {
    return krob_cli::kExitUnusable;
  }
  if (options.json) {
    print_json_lines(archive);
  } else {
    print_columns(archive);
  }
  return krob_cli::finish_output(options.archive_name, krob_cli::kExitSuccess);
}

}  // namespace

void add_list_command(CLI::App& app, int& exit_status) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* list = app.add_subcommand(
      "list", "List the records: data length, data position and stored name of each");
  list->add_flag("--json", options->json,
                 "One JSON object per line: index, name (null unless UTF-8), name_hex, "
                 "position, length");
  list->add_option("ARCHIVE", options->archive_name, "The krob archive")->required();
  list->callback([options, &exit_status] { exit_status = run_list(*options); });
}
