#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need,
# when missing. The benchmark compares against GNU tar, bsdtar and cp and
# counts with valgrind (callgrind) and strace.
# Quiet and idempotent: a machine that has them all asks apt for nothing.
set -euo pipefail
packages=(g++ cmake make libgtest-dev libgmock-dev python3 tar libarchive-tools coreutils valgrind
  strace)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
