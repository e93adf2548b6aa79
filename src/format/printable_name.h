// Names and paths as they are printed: a stored name is any run of bytes, and
// a newline or an escape sequence in it must not reach a terminal or a script
// reading our output as if we had printed it.
#pragma once

#include <string>
#include <string_view>

namespace rozuvi {

// `name` with every byte below 0x20 and the byte 0x7F written as a backslash
// and three octal digits (a newline as \012, ESC as \033). Every other byte
// stays as it is, so backslashes, UTF-8 and other 8-bit names print unchanged.
std::string printable_name(std::string_view name);

}  // namespace rozuvi
