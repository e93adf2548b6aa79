// Windows' rules for names, all in one place and kept apart from the Windows
// platform source, so that they can be checked on any platform (an archive
// made or tested on Linux may be extracted on Windows): the platform seam,
// the name checks and krob create all ask these.
#pragma once

#include <string_view>

namespace rozuvi {

// True for a component of dots and blanks with two or more dots (".. ",
// "..."): Win32 path handling strips trailing dots and blanks from each
// component before it reaches the file system, so it may end up meaning "..".
bool windows_takes_as_parent(std::string_view component);

// True for a component of only dots and blanks other than "." and ".."
// (". ", "...", ".. "): Windows trims it to another name, so it never comes
// back as stored.
bool windows_trims_away(std::string_view component);

// True for a reserved device name, in any case, alone or followed by an
// extension or by trailing dots or blanks: CON, PRN, AUX, NUL, COM0 to COM9,
// LPT0 to LPT9, CONIN$ and CONOUT$ ("nul", "Aux.txt", "COM1 .", "con.tar.gz").
// Such a name opens the device, wherever the directory levels before it lead.
bool windows_device_name(std::string_view component);

// True for a root behind which a stored name beginning with a separator
// starts at the top of a file system: an empty root, or a bare drive ("X:").
bool windows_bare_root(std::string_view root);

// True for ':', which names a drive (C:x is relative to that drive's current
// directory) or an alternate data stream (name:stream).
bool windows_refused_char(char c);

}  // namespace rozuvi
