// Every message the run prints. All go to the stream the run is given
// (standard output), byte for byte as users and scripts expect them. Names
// and paths in them are printed with their control bytes escaped
// (printable_name), so that no name can end a line or steer a terminal.
#pragma once

#include <cstdio>
#include <string>

namespace rozuvi {

void print_usage(std::FILE* out);
void print_archive_unopenable(std::FILE* out, const char* archive_name);
void print_directory_buffer_unavailable(std::FILE* out);
void print_directory_not_found(std::FILE* out);
// Both lines of the abort on an entry whose buffer cannot be obtained.
void print_entry_buffer_unavailable(std::FILE* out, const std::string& stored_name);
void print_entry_failed(std::FILE* out, const std::string& output_path);
void print_summary(std::FILE* out, int extracted_count, int failed_count);

}  // namespace rozuvi
