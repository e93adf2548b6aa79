// The process set-up and the printing of names, for the programs over the
// library.
#include <krob/krob.h>

#include "format/printable_name.h"
#include "os/platform.h"

namespace krob {

void prepare_process() noexcept {
  rozuvi::prepare_process();
}

std::size_t printable_name(std::string_view name, Printing how, char* into,
                           std::size_t capacity) noexcept {
  const bool text = how != Printing::controls;
  rozuvi::RawC1Bytes raw_c1 = rozuvi::RawC1Bytes::controls;
  if (how == Printing::text_raw_c1_kept ||
      (how == Printing::text && rozuvi::raw_c1_bytes_printable())) {
    raw_c1 = rozuvi::RawC1Bytes::printable;
  }
  return rozuvi::printable_into(name, text, raw_c1, into, capacity);
}

}  // namespace krob
