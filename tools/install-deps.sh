#!/usr/bin/env bash
# Installs the Debian packages the build, the packages, the tests and the
# benchmark need, when missing: with apt-get as root, through sudo otherwise;
# when neither can be used, names the missing packages and fails. The
# benchmark compares against GNU tar, bsdtar and cp (and its update round
# against zip -u), counts with valgrind (callgrind) and strace, and draws its
# chart with matplotlib. Quiet and
# idempotent: a machine that has them all asks apt for nothing.
set -euo pipefail
packages=(g++ cmake make libgtest-dev libgmock-dev libcli11-dev pkg-config python3 tar libarchive-tools coreutils
  valgrind strace zip)
# krob mount, and squashfuse to compare it with in the benchmark.
packages+=(fuse3 libfuse3-dev squashfuse squashfs-tools)
# clang-14 and its runtimes build the fuzzer.
packages+=(clang-14 libclang-rt-14-dev)
# The Debian package and the Windows zips (cpack, dpkg-shlibdeps, lintian,
# the pages as HTML with groff) and their tests (man -l); the benchmark's chart.
packages+=(dpkg-dev file lintian man-db groff python3-matplotlib)
# The Windows cross builds and Wine to test them; 32-bit Wine needs i386.
windows_packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386)
if ! command -v dpkg-query >/dev/null; then
  echo "Not a Debian system: install these (or your system's equivalents) yourself:" \
    "${packages[*]} ${windows_packages[*]}" >&2
  exit 0
fi
missing() {
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      echo "$package"
  done
}
mapfile -t missing_packages < <(missing "${packages[@]}")
mapfile -t missing_windows < <(missing "${windows_packages[@]}")
all_missing=("${missing_packages[@]}" "${missing_windows[@]}")
if ((${#all_missing[@]} == 0)); then
  exit 0
fi
if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null && sudo -v; then
  as_root=(sudo)
else
  echo "These packages are missing, and neither root nor sudo is at hand to install them:" >&2
  echo "  ${all_missing[*]}" >&2
  echo "Install them as root with apt-get install, then run this again." >&2
  if [[ " ${missing_windows[*]} " == *" wine32:i386 "* ]]; then
    echo "wine32:i386 needs 'dpkg --add-architecture i386' and 'apt-get update' first." >&2
  fi
  exit 1
fi
echo "Installing the missing packages: ${all_missing[*]}"
apt_get() {
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -qq "$@"
}
if ((${#missing_windows[@]})) && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
apt_get update
if ((${#missing_packages[@]})); then
  apt_get install --no-install-recommends "${missing_packages[@]}" >/dev/null
fi
# Wine with its recommended libraries, as it is tested.
if ((${#missing_windows[@]})); then
  apt_get install "${missing_windows[@]}" >/dev/null
fi
