// Names and paths as they are printed: a stored name is any run of bytes, and
// a newline or an escape sequence in it must not reach a terminal or a script
// reading our output as if we had printed it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rozuvi {

// `name` with every byte below 0x20 and the byte 0x7F written as a backslash
// and three octal digits (a newline as \012, ESC as \033). Every other byte
// stays as it is, so backslashes, UTF-8 and other 8-bit names print unchanged.
// rozuvi's messages print names this way.
std::string printable_name(std::string_view name);

// How a byte 0x80..0x9F that is not part of a UTF-8 sequence reads where the
// text is shown: a C1 control to a terminal that takes 8-bit controls (0x9B
// opens a control sequence as ESC [ does), or a plain character of a code
// page that gives those bytes letters and signs.
enum class RawC1Bytes { controls, printable };

// printable_name, and beyond it what could make a name pass for other output
// or reorder the line it is on, each of its bytes written as \ooo too:
// - the C1 controls U+0080..U+009F in UTF-8 (C2 80..C2 9F);
// - the bidirectional embeddings, overrides and isolates U+202A..U+202E and
//   U+2066..U+2069 in UTF-8;
// - with RawC1Bytes::controls, each byte 0x80..0x9F that is not part of a
//   valid UTF-8 sequence.
// Every other UTF-8 sequence stays as it is ("é" C3 A9, "€" E2 82 AC,
// "П" D0 9F), and so does every other byte.
std::string printable_text(std::string_view name, RawC1Bytes raw_c1);

// `name` as printable_name (`text` false) or printable_text (`text` true,
// with `raw_c1`) gives it, written into `into` with a NUL when `capacity`
// holds that (its length and one), nothing written otherwise; its length
// without the NUL returned. Asks for no memory.
std::size_t printable_into(std::string_view name, bool text, RawC1Bytes raw_c1, char* into,
                           std::size_t capacity);

// Length of the UTF-8 sequence at the start of `text`, which must not be
// empty: 1 for an ASCII byte, 0 when it is not a valid sequence (a bad lead
// or continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF or a sequence cut short).
std::size_t utf8_sequence_length(std::string_view text);

// The code point of a valid sequence of `length` bytes at the start of `text`.
char32_t utf8_code_point(std::string_view text, std::size_t length);

// True for the code points printable_text escapes as one whole: the C1
// controls and the bidirectional controls.
bool is_steering_code_point(char32_t code_point);

}  // namespace rozuvi
