/*
 * Prints each message of the run as fixed text. Any name or path is first passed through the local
 * printable_name, which sizes and fills a string with two calls to krob::printable_name.
 */
#include "rozuvi/messages.h"

#include <krob/krob.h>

#include <string_view>

namespace rozuvi {

namespace {

// `name` with its control bytes escaped, as every message prints names.
std::string printable_name(std::string_view name) {
  // A first call with no buffer gives the escaped length; the second fills the string, and the +1
  // covers the terminating null.
  std::string text(krob::printable_name(name, krob::Printing::controls, nullptr, 0), '\0');
  krob::printable_name(name, krob::Printing::controls, text.data(), text.size() + 1);
  return text;
}

}  // namespace

void print_usage(std::FILE* out) {
  std::fputs("Rozuvi needs arguments. \n", out);
  std::fputs("Arg 1: Name of file to decompress. \n", out);
  std::fputs("Opt Arg 2: Directory to decompress to. \n", out);
}

void print_archive_unopenable(std::FILE* out, const char* archive_name) {
  // The archive name comes straight from the command line, so it is escaped like stored names.
  std::fprintf(out, "Unable to open file %s \n Aborting rozuvi. \n",
               printable_name(archive_name).c_str());
}

void print_directory_buffer_unavailable(std::FILE* out) {
  std::fputs("Failed to allocate space for internal directory. \n Aborting Rozuvi. \n", out);
}

void print_directory_not_found(std::FILE* out) {
  std::fputs("Can't find Internal krob directory.\n Aborting Rozuvi. \n", out);
}

void print_entry_buffer_unavailable(std::FILE* out, const std::string& stored_name) {
  std::fprintf(out, "Memory allocation failure extracting %s\n",
               printable_name(stored_name).c_str());
  std::fputs("Rozuvi aborted.\n", out);
}

void print_entry_failed(std::FILE* out, const std::string& output_path) {
  std::fprintf(out, "Failed to doride %s\n", printable_name(output_path).c_str());
}

void print_summary(std::FILE* out, int extracted_count, int failed_count) {
  std::fprintf(out, "Rozuvibed %i files.\n", extracted_count);
  // The failure line appears only when some entry failed; otherwise the run prints just the
  // extracted count.
  if (failed_count != 0) {
    std::fprintf(out, "Failed to rozuvi %i files.\n", failed_count);
  }
}

}  // namespace rozuvi
