#!/usr/bin/env bash
# consumer_check.sh SOURCE_DIR BUILD_DIR CXX CXX_FLAGS LINKER_FLAGS
#
# Installs the build into a fresh prefix, checks that every installed file is
# there, then builds examples/consumer (list_records, peek, extract and
# create) against the installed CMake package and once more by hand with
# pkg-config (--static, so that Libs.private is used), and runs each on the
# sample archive: extract must write the sample's own tree, and create packs a
# small tree, which list_records then reads.
# The compiler and flags are the build's, so a sanitizer build links.
set -euo pipefail
source_dir=$1 build_dir=$2 cxx=$3 cxx_flags=$4 linker_flags=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for file in bin/rozuvi bin/krob share/man/man1/rozuvi.1 share/man/man1/krob.1 \
  share/bash-completion/completions/krob include/krob/krob.h include/krob/version.h lib/libkrob.a \
  lib/cmake/krob/krobConfig.cmake lib/cmake/krob/krobConfigVersion.cmake lib/pkgconfig/krob.pc; do
  [[ -f $prefix/$file ]] || { echo "not installed: $file"; exit 1; }
done
# Each man page names the version the program gives.
for program in rozuvi krob; do
  version="$program $("$prefix/bin/krob" --version | sed 's/^krob //')"
  grep -qF "\"$version\"" "$prefix/share/man/man1/$program.1" ||
    { echo "$program.1 does not name $version"; exit 1; }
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
sample=$source_dir/examples/sample.krob
by_cmake=$("$work/consumer/list_records" "$sample")
# peek finds a name as extraction writes it, in either separator, and reads a range.
peek_expected='deepest'
peek_by_cmake=$("$work/consumer/peek" "$sample" 'maps/deep\secret.map' 4 7)

flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --static --cflags --libs krob)
for tool in list_records peek extract create; do
  # shellcheck disable=SC2086  # the flags are word lists
  "$cxx" -std=c++17 $cxx_flags "$source_dir/examples/consumer/$tool.cpp" $flags $linker_flags \
    -o "$work/${tool}_by_pkg_config"
done
by_pkg_config=$("$work/list_records_by_pkg_config" "$sample")
peek_by_pkg_config=$("$work/peek_by_pkg_config" "$sample" 'maps/deep\secret.map' 4 7)

# create packs a file and a directory under their last names, leaving the link out.
mkdir -p "$work/tree/maps/deep"
printf 'alpha' >"$work/tree/maps/a.lvl"
printf 'deeper' >"$work/tree/maps/deep/b.lvl"
printf 'hello' >"$work/tree/readme.txt"
ln -s readme.txt "$work/tree/maps/link"
create_expected="$work/made.krob: 3 files, 244 bytes
0 5 \\maps\\a.lvl
1 6 \\maps\\deep\\b.lvl
2 5 \\readme.txt"
create_notices="create: $work/tree/maps/link: not stored: a symbolic link (--follow-links stores what it points to)"

status=0
for create in "$work/consumer/create" "$work/create_by_pkg_config"; do
  rm -f "$work/made.krob"
  made=$("$create" "$work/made.krob" "$work/tree/maps/" "$work/tree/readme.txt" 2>"$work/notices")
  made+=$'\n'$("$work/consumer/list_records" "$work/made.krob")
  if [[ $made != "$create_expected" || $(<"$work/notices") != "$create_notices" ]]; then
    printf 'create printed:\n%s\n%s\nexpected:\n%s\n%s\n' "$made" "$(<"$work/notices")" \
      "$create_expected" "$create_notices"
    status=1
  fi
done
for result in "$by_cmake" "$by_pkg_config"; do
  if [[ $result != "$expected" ]]; then
    printf 'consumer printed:\n%s\nexpected:\n%s\n' "$result" "$expected"
    status=1
  fi
done
for result in "$peek_by_cmake" "$peek_by_pkg_config"; do
  if [[ $result != "$peek_expected" ]]; then
    printf 'peek printed:\n%s\nexpected:\n%s\n' "$result" "$peek_expected"
    status=1
  fi
done
for extract in "$work/consumer/extract" "$work/extract_by_pkg_config"; do
  out=$(mktemp -d "$work/out.XXXXXX")
  printed=$("$extract" "$sample" "$out")
  if [[ $printed != "6 extracted, 0 failed" ]] || ! diff -r "$source_dir/examples/sample" "$out"; then
    printf '%s printed:\n%s\n' "$extract" "$printed"
    status=1
  fi
done
exit $status
