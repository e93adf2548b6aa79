/*
 * Escapes the bytes of names and text so that printing them cannot start a terminal control or
 * reorder a line. The template escape walks the input and hands each output character to a
 * callback. printable_name and printable_text collect those characters into a string.
 * printable_into runs escape twice, first only counting and then writing once the length fits. The
 * UTF-8 helpers tell escape how long a valid sequence is and which code points are escaped whole.
 */
#include "format/printable_name.h"

namespace rozuvi {

namespace {

bool is_control_byte(unsigned char byte) {
  return byte < 0x20 || byte == 0x7f;
}

// Gives `put` each byte of `name` as printable_name (`text` false) or
// printable_text (`text` true) writes it.
template <typename Put>
void escape(std::string_view name, bool text, RawC1Bytes raw_c1, Put put) {
  // Three octal digits cover any byte: 0x9B is 2*64 + 3*8 + 3, so it prints as \233.
  const auto put_octal = [&](unsigned char byte) {
    put('\\');
    put(static_cast<char>('0' + (byte >> 6)));
    put(static_cast<char>('0' + ((byte >> 3) & 7)));
    put(static_cast<char>('0' + (byte & 7)));
  };
  while (!name.empty()) {
    const auto byte = static_cast<unsigned char>(name.front());
    // A name is walked byte by byte; only text is split into UTF-8 sequences, where 0 marks a byte
    // that begins no valid one.
    const std::size_t length = text ? utf8_sequence_length(name) : 1;
    if (length > 1) {
      const bool steering = is_steering_code_point(utf8_code_point(name, length));
      for (std::size_t i = 0; i < length; ++i) {
        if (steering) {
          put_octal(static_cast<unsigned char>(name[i]));
        } else {
          put(name[i]);
        }
      }
      name.remove_prefix(length);
      continue;
    }
    // ASCII, a byte that begins no valid sequence, or any byte of a name.
    const bool raw_control =
        text && length == 0 && byte >= 0x80 && byte <= 0x9f && raw_c1 == RawC1Bytes::controls;
    if (is_control_byte(byte) || raw_control) {
      put_octal(byte);
    } else {
      put(name.front());
    }
    name.remove_prefix(1);
  }
}

std::string escaped(std::string_view name, bool text, RawC1Bytes raw_c1) {
  std::string printed;
  printed.reserve(name.size());
  escape(name, text, raw_c1, [&](char c) { printed += c; });
  return printed;
}

}  // namespace

std::string printable_name(std::string_view name) {
  return escaped(name, false, RawC1Bytes::printable);
}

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
  // The narrower second-byte bounds after E0, ED, F0 and F4 reject overlong forms, surrogates and
  // code points past U+10FFFF; for example ED A0 is refused because ED allows at most 9F.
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

char32_t utf8_code_point(std::string_view text, std::size_t length) {
  static constexpr unsigned char kLeadBits[] = {0x7f, 0x7f, 0x1f, 0x0f, 0x07};
  // kLeadBits is indexed by length, so a 3-byte lead keeps its low four bits: E2 82 AC gives 0x2
  // << 12 | 0x02 << 6 | 0x2C = 0x20AC.
  char32_t code_point = static_cast<unsigned char>(text[0]) & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  }
  return code_point;
}

bool is_steering_code_point(char32_t code_point) {
  return (code_point >= 0x80 && code_point <= 0x9f) ||
         (code_point >= 0x202a && code_point <= 0x202e) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

std::string printable_text(std::string_view name, RawC1Bytes raw_c1) {
  return escaped(name, true, raw_c1);
}

std::size_t printable_into(std::string_view name, bool text, RawC1Bytes raw_c1, char* into,
                           std::size_t capacity) {
  std::size_t length = 0;
  escape(name, text, raw_c1, [&](char) { ++length; });
  // When there is no buffer or it is too small, nothing is written, and the returned length tells
  // the caller what capacity to pass.
  if (into != nullptr && length < capacity) {
    std::size_t at = 0;
    escape(name, text, raw_c1, [&](char c) { into[at++] = c; });
    into[at] = '\0';
  }
  return length;
}

}  // namespace rozuvi
