// hold_lock ARCHIVE RELEASE
//
// For the Wine tests only: takes the lock krob's updates take on ARCHIVE,
// without waiting, and prints "locked" once it holds it (status 2 and "busy"
// when another holds it). Keeps it until a file named RELEASE appears, or
// for a minute at most, so that a failed test cannot leave it running.
#include <windows.h>

#include <cstdio>

#include "os/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  rozuvi::FileHandle archive = rozuvi::open_for_update(argv[1]);
  if (!archive) {
    std::puts("cannot open");
    return 2;
  }
  if (!rozuvi::lock_for_update(archive.get(), false).ok()) {
    std::puts("busy");
    return 2;
  }
  std::puts("locked");
  std::fflush(stdout);
  for (int looks = 0; looks < 3000; ++looks) {
    if (GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES) {
      return 0;
    }
    Sleep(20);
  }
  return 1;
}
