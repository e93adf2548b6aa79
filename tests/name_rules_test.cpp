// How names are printed, and which path components Windows gives a meaning
// beyond a plain name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "format/printable_name.h"
#include "os/windows_names.h"
#include "rozuvi/messages.h"

namespace {

TEST(NameRulesTest, ControlBytesPrintAsOctalEscapes) {
  const struct {
    std::string name;
    std::string printed;
  } cases[] = {
      {"\\maps\\a.lvl", "\\maps\\a.lvl"},
      {"a\nRozuvibed 9 files.", "a\\012Rozuvibed 9 files."},
      {"\x1b[31mred", "\\033[31mred"},
      {std::string("\0\x01\x1f\x20\x7e\x7f", 6), "\\000\\001\\037 ~\\177"},
      {"caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff"},  // UTF-8 and 8-bit bytes stay
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rozuvi::printable_name(c.name), c.printed) << c.printed;
  }
}

// krob's printing: rozuvi's escapes, and the C1 controls (raw, and as UTF-8)
// and the bidirectional controls as well. A byte 0x80..0x9F inside a valid
// UTF-8 sequence is no C1 control and stays; where the code page shows raw
// 0x80..0x9F as characters, those stay too.
TEST(NameRulesTest, KrobEscapesC1AndBidiControls) {
  const struct {
    std::string name;
    std::string on_terminal;  // RawC1Bytes::controls
    std::string code_page;    // RawC1Bytes::printable
  } cases[] = {
      // Escaped.
      {"a\x9b"
       "2Jb",
       "a\\2332Jb",
       "a\x9b"
       "2Jb"},
      {"\x80\x9f", "\\200\\237", "\x80\x9f"},
      {"\xc2\x9b"
       "2J",
       "\\302\\2332J", "\\302\\2332J"},
      {"\xc2\x80\xc2\x9f", "\\302\\200\\302\\237", "\\302\\200\\302\\237"},
      {"evil\xe2\x80\xae"
       "fdp.exe",
       "evil\\342\\200\\256fdp.exe", "evil\\342\\200\\256fdp.exe"},
      {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\342\\200\\252\\342\\201\\246\\342\\201\\251",
       "\\342\\200\\252\\342\\201\\246\\342\\201\\251"},
      {"\x1b[m\n", "\\033[m\\012", "\\033[m\\012"},
      // Not UTF-8 (overlong forms, a sequence cut short): each byte on its own.
      {"\xc1\x9b", "\xc1\\233", "\xc1\x9b"},
      {"\xe0\x82\x9b", "\xe0\\202\\233", "\xe0\x82\x9b"},
      {"x\xe2\x80", "x\xe2\\200", "x\xe2\x80"},
      // Unchanged: UTF-8 whose continuation bytes lie in 0x80..0x9F, the code
      // points beside the escaped ranges, and 8-bit bytes above 0x9F.
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac 5", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
      {"\xd0\x9f\xd1\x80\xd0\xb8", "\xd0\x9f\xd1\x80\xd0\xb8", "\xd0\x9f\xd1\x80\xd0\xb8"},
      {"\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xc2\xa0\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"\xf0\x9f\x98\x80\\maps\\a.lvl", "\xf0\x9f\x98\x80\\maps\\a.lvl",
       "\xf0\x9f\x98\x80\\maps\\a.lvl"},
      {"\xa0\xff", "\xa0\xff", "\xa0\xff"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rozuvi::printable_text(c.name, rozuvi::RawC1Bytes::controls), c.on_terminal)
        << c.on_terminal;
    EXPECT_EQ(rozuvi::printable_text(c.name, rozuvi::RawC1Bytes::printable), c.code_page)
        << c.code_page;
  }
  // rozuvi's own escaping stays as it was: none of these is escaped there.
  EXPECT_EQ(rozuvi::printable_name("\x9b\xc2\x9b\xe2\x80\xae"), "\x9b\xc2\x9b\xe2\x80\xae");
}

// Every message that names the archive, an entry or an output path. The
// abort on an entry buffer cannot be reached by a run short of memory here.
TEST(NameRulesTest, MessagesPrintNamesEscaped) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  rozuvi::print_archive_unopenable(out, "a\nb.krob");
  rozuvi::print_entry_buffer_unavailable(out, "\\big\x1b[2J");
  rozuvi::print_entry_failed(out, "out/\x7f\r\\x");
  std::fclose(out);
  EXPECT_EQ(std::string(text, size),
            "Unable to open file a\\012b.krob \n Aborting rozuvi. \n"
            "Memory allocation failure extracting \\big\\033[2J\nRozuvi aborted.\n"
            "Failed to doride out/\\177\\015\\x\n");
  std::free(text);
}

TEST(NameRulesTest, WindowsComponents) {
  const struct {
    const char* component;
    bool parent;
    bool device;
  } cases[] = {
      {"..", true, false},         {".. ", true, false},    {"...", true, false},
      {". .", true, false},        {".", false, false},     {"a..", false, false},
      {"NUL", false, true},        {"nul", false, true},    {"Aux.txt", false, true},
      {"con.tar.gz", false, true}, {"COM1 .", false, true}, {"com0", false, true},
      {"LPT9", false, true},       {"CONIN$", false, true}, {"conout$.x", false, true},
      {"NUL ", false, true},       {"NUL...", false, true}, {"CONSOLE", false, false},
      {"COM10", false, false},     {"LPT", false, false},   {"xNUL", false, false},
      {"NULx.txt", false, false},  {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rozuvi::windows_takes_as_parent(c.component), c.parent) << c.component;
    EXPECT_EQ(rozuvi::windows_device_name(c.component), c.device) << c.component;
  }
}

}  // namespace
