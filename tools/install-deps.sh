#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Quiet and idempotent: a machine that has them all asks apt for nothing.
set -euo pipefail
# clang-14 and its runtimes build the fuzzer.
packages=(g++ cmake make libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev)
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
