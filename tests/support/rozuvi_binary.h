// Running the built program, for tests that exercise it as a user would.
//
// The binary under test is the native one (ROZUVI_BINARY, set by the build)
// unless the environment names a Windows build in ROZUVI_WINE_EXE: then that
// rozuvi.exe runs under Wine (ROZUVI_WINE) in the prefix ROZUVI_WINE_PREFIX,
// which the build's wine_prefix fixture has made ready.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

inline const char* wine_exe() {
  const char* exe = std::getenv("ROZUVI_WINE_EXE");
  return exe != nullptr && *exe != '\0' ? exe : nullptr;
}

inline bool under_wine() {
  return wine_exe() != nullptr;
}

// True when the Windows build under test is a 32-bit program: the machine
// field of its PE header, whose offset the DOS header gives at 0x3c, says i386.
inline bool wine_exe_is_32_bit() {
  std::ifstream exe(wine_exe(), std::ios::binary);
  unsigned char bytes[4] = {};
  exe.seekg(0x3c);
  exe.read(reinterpret_cast<char*>(bytes), 4);
  const std::uint32_t pe_header =
      bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
  exe.seekg(pe_header + 4);
  exe.read(reinterpret_cast<char*>(bytes), 2);
  return exe.good() && (bytes[0] | bytes[1] << 8) == 0x014c;
}

inline ProcessResult run_rozuvi(const std::filesystem::path& working_directory,
                                const std::vector<std::string>& args,
                                const ProcessLimits& limits = {}) {
  std::vector<std::string> argv{ROZUVI_BINARY};
#ifdef ROZUVI_WINE
  if (under_wine()) {
    setenv("WINEPREFIX", ROZUVI_WINE_PREFIX, 1);
    setenv("WINEDEBUG", "-all", 1);
    argv = {ROZUVI_WINE, wine_exe()};
  }
#endif
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, working_directory, limits);
}

// `text` as standard output delivers it: a Windows build's standard output is
// in text mode, so there each \n becomes \r\n.
inline std::string with_line_ends(const std::string& text) {
  if (!under_wine()) {
    return text;
  }
  std::string lines;
  for (const char c : text) {
    lines += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  return lines;
}

// What the binary under test prints for `text`, given as the Linux build
// prints it. A Windows build prints paths as they were given, and the shared
// cases give every separator as a backslash, which the Linux build prints as
// '/'; so there each '/' goes back to a backslash.
inline std::string as_printed(std::string text) {
  if (under_wine()) {
    std::replace(text.begin(), text.end(), '/', '\\');
  }
  return with_line_ends(text);
}

}  // namespace testing_support
