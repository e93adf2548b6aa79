// hold_lock ARCHIVE PROGRAM [ARGUMENT...]
//
// For the Wine tests only: takes the lock krob's updates take on ARCHIVE,
// without waiting, then runs PROGRAM (a program beside this one, such as
// krob.exe) with the ARGUMENTs while it holds it, and ends with PROGRAM's
// status. Ends with status 100 when it cannot open ARCHIVE or take the lock,
// 101 when PROGRAM cannot be started.
#include <process.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os/platform.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    return 100;
  }
  rozuvi::FileHandle archive;
  if (!rozuvi::open_for_update(argv[1], archive).ok() ||
      !rozuvi::lock_for_update(archive.get(), false).ok()) {
    std::fputs("hold_lock: cannot take the lock\n", stderr);
    return 100;
  }
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
  std::string program(self, length);
  program.erase(program.find_last_of('\\') + 1);
  program += argv[2];
  std::vector<const char*> arguments(argv + 2, argv + argc);
  arguments.push_back(nullptr);
  std::fflush(stdout);
  const intptr_t status = _spawnv(_P_WAIT, program.c_str(), arguments.data());
  if (status < 0) {
    std::perror("hold_lock");
    return 101;
  }
  return static_cast<int>(status);
}
