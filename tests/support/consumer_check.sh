#!/usr/bin/env bash
# consumer_check.sh SOURCE_DIR BUILD_DIR CXX CXX_FLAGS LINKER_FLAGS
#
# Installs the build into a fresh prefix, checks that every installed file is
# there, then builds examples/consumer against the installed CMake package
# and once more by hand with pkg-config, and runs both on the sample archive.
# The compiler and flags are the build's, so a sanitizer build links.
set -euo pipefail
source_dir=$1 build_dir=$2 cxx=$3 cxx_flags=$4 linker_flags=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for file in bin/rozuvi bin/krob share/man/man1/rozuvi.1 share/man/man1/krob.1 \
  share/bash-completion/completions/krob include/krob/krob.h lib/libkrob.a \
  lib/cmake/krob/krobConfig.cmake lib/cmake/krob/krobConfigVersion.cmake lib/pkgconfig/krob.pc; do
  [[ -f $prefix/$file ]] || { echo "not installed: $file"; exit 1; }
done

expected='0 18 \maps\deep\secret.map
1 21 \maps\level1.map
2 22 \maps\level2.map
3 68 \readme.txt
4 12 \sounds\beep.raw
5 0 \sounds\silence.raw'

cmake -S "$source_dir/examples/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" >/dev/null
cmake --build "$work/consumer" >/dev/null
by_cmake=$("$work/consumer/list_records" "$source_dir/examples/sample.krob")

# shellcheck disable=SC2046,SC2086  # the flags are word lists
"$cxx" -std=c++17 $cxx_flags "$source_dir/examples/consumer/list_records.cpp" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs krob) $linker_flags \
  -o "$work/by_pkg_config"
by_pkg_config=$("$work/by_pkg_config" "$source_dir/examples/sample.krob")

status=0
for result in "$by_cmake" "$by_pkg_config"; do
  if [[ $result != "$expected" ]]; then
    printf 'consumer printed:\n%s\nexpected:\n%s\n' "$result" "$expected"
    status=1
  fi
done
exit $status
