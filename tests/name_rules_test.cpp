// How names are printed, and which path components Windows gives a meaning
// beyond a plain name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/messages.h"
#include "format/printable_name.h"
#include "os/windows_names.h"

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
