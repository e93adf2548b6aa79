// The errno value nearest to a Windows system error (GetLastError()), the
// one mapping every Windows source of the platform seam reports through.
#pragma once

namespace rozuvi {

// `error` is a DWORD; EIO for an error with no nearer errno.
int errno_of(unsigned long error);

}  // namespace rozuvi
