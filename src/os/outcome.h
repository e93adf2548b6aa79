// What became of a step, as every layer below the installed interface says
// it: 0 when it succeeded, or else the errno of the call that failed,
// captured right where that call returned, with the kind of failure. A layer
// passes an Outcome on or turns it into its own report; it never reads errno
// another layer left. api/ turns it into krob::Result at the boundary.
#pragma once

#include <cerrno>
#include <cstdint>

namespace rozuvi {

enum class Fault : std::uint8_t {
  system,         // a system call failed; `error` is its errno (on Windows, the system's
                  // error mapped to the nearest errno value)
  out_of_memory,  // memory could not be had (ENOMEM)
  not_regular,    // the file is not a regular file (EISDIR for a directory, else EINVAL)
  no_directory,   // the header is cut short or names no directory the file holds (EINVAL),
                  // or the directory could not be read (the read's errno)
  data_outside,   // a record's data does not lie wholly in the file (EINVAL)
  cut_short,      // the file ended before the bytes asked for (EIO)
};

struct [[nodiscard]] Outcome {
  int error = 0;  // 0: it succeeded
  Fault fault = Fault::system;
  bool ok() const { return error == 0; }
};

// A failure of kind `fault` with `error` (never 0: a failure always has its errno).
inline Outcome failure_of(Fault fault, int error) {
  return Outcome{error != 0 ? error : EIO, fault};
}

inline Outcome out_of_memory() {
  return Outcome{ENOMEM, Fault::out_of_memory};
}

}  // namespace rozuvi
