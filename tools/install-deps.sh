#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need,
# when missing. The benchmark compares against GNU tar, bsdtar and cp and
# counts with valgrind (callgrind) and strace.
# Quiet and idempotent: a machine that has them all asks apt for nothing.
set -euo pipefail
packages=(g++ cmake make libgtest-dev libgmock-dev libcli11-dev pkg-config python3 tar libarchive-tools coreutils valgrind
  strace)
# clang-14 and its runtimes build the fuzzer.
packages+=(clang-14 libclang-rt-14-dev)
# The Windows cross builds and Wine to test them; 32-bit Wine needs i386.
windows_packages=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386)
missing() {
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      echo "$package"
  done
}
mapfile -t missing_packages < <(missing "${packages[@]}")
mapfile -t missing_windows < <(missing "${windows_packages[@]}")
if ((${#missing_packages[@]} + ${#missing_windows[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  if ((${#missing_packages[@]})); then
    apt-get install -y -qq --no-install-recommends "${missing_packages[@]}" >/dev/null
  fi
  # Wine with its recommended libraries, as it is tested.
  if ((${#missing_windows[@]})); then
    apt-get install -y -qq "${missing_windows[@]}" >/dev/null
  fi
fi
