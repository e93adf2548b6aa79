#!/usr/bin/env bash
# package_check.sh PACKAGE_DIR
#
# Checks what `cmake --workflow --preset package` wrote into PACKAGE_DIR, as
# a user meets it. The Debian package: lintian finds no error, its Depends
# name libfuse3, and installed with dpkg -i into a throwaway root (dpkg
# --root, with --force-depends since that root's database holds none of the
# libraries), rozuvi extracts the sample, krob gives its version, creates the
# sample archive again and lists it, man -l shows both pages with the version,
# and examples/consumer builds against the installed library found through
# find_package and through pkg-config. Each Windows zip: the programs of its
# width, the README and the pages inside, and under Wine (a fresh prefix, made
# as the Wine tests make theirs) krob.exe and rozuvi.exe on the sample.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
package_dir=$(cd "$1" && pwd)
version=$(sed -n 's/^project(rozuvi VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
sample=$source_dir/examples/sample.krob
work=$(mktemp -d)
wine_prefix=$work/wine-prefix
trap 'bash "$source_dir/tests/support/wine_prefix.sh" stop "$wine_prefix" >/dev/null 2>&1; rm -rf "$work"' EXIT

passed=0 failed=0
check() {  # check DESCRIPTION COMMAND...: the command's status decides
  local what=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $what"
  else
    failed=$((failed + 1))
    echo "FAIL $what"
    sed 's/^/     /' "$work/check.log"
  fi
}
same() {  # same EXPECTED ACTUAL: equal text, or both shown
  [[ $1 == "$2" ]] || { printf 'expected:\n%s\ngot:\n%s\n' "$1" "$2"; return 1; }
}
contains() {  # contains TEXT PART
  [[ $1 == *"$2"* ]] || { printf '%s\ndoes not contain: %s\n' "$1" "$2"; return 1; }
}

listing='18  444  \maps\deep\secret.map
21  462  \maps\level1.map
22  483  \maps\level2.map
68  505  \readme.txt
12  573  \sounds\beep.raw
 0  585  \sounds\silence.raw
6 records, 141 bytes'
records='0 18 \maps\deep\secret.map
1 21 \maps\level1.map
2 22 \maps\level2.map
3 68 \readme.txt
4 12 \sounds\beep.raw
5 0 \sounds\silence.raw'

# The Debian package.
deb=$package_dir/rozuvi_${version}_$(dpkg --print-architecture).deb
check "lintian finds no error in $(basename "$deb")" lintian --fail-on error "$deb"
check "Depends, from dpkg-shlibdeps, name libfuse3" \
  contains "$(dpkg-deb -f "$deb" Depends)" libfuse3
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
install_into_root() {
  dpkg --root="$root" --force-depends -i "$deb" &&
    dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' rozuvi | grep -qx 'install ok installed'
}
check "dpkg -i into a throwaway root" install_into_root
bin=$root/usr/bin

extract_sample() {
  (cd "$work" && "$bin/rozuvi" "$sample" rozuvi-out) && diff -r "$source_dir/examples/sample" "$work/rozuvi-out"
}
check "installed rozuvi extracts the sample" extract_sample
check "installed krob --version" same "krob $version" "$("$bin/krob" --version)"
create_sample() {
  "$bin/krob" create "$work/again.krob" "$source_dir/examples/sample" &&
    cmp "$sample" "$work/again.krob" && same "$listing" "$("$bin/krob" list "$work/again.krob")"
}
check "installed krob create writes the sample archive again, krob list lists it" create_sample
for page in rozuvi krob; do
  check "man -l $page.1.gz, with the version" contains \
    "$(MANPAGER=cat MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>&1)" "$page $version"
done

consumer_by_cmake() {
  cmake -S "$source_dir/examples/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" &&
    cmake --build "$work/consumer" &&
    grep -q "^krob_DIR:PATH=$root/" "$work/consumer/CMakeCache.txt" &&
    same "$records" "$("$work/consumer/list_records" "$sample")"
}
check "consumer found the library with find_package" consumer_by_cmake
# shellcheck disable=SC2086  # the flags are word lists
consumer_by_pkg_config() {
  local pc_dir flags
  pc_dir=$(dirname "$(find "$root/usr/lib" -name krob.pc)") &&
    flags=$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --cflags --libs krob) &&
    contains "$flags" "-I$root/" &&
    c++ -std=c++17 "$source_dir/examples/consumer/list_records.cpp" $flags -o "$work/by_pkg_config" &&
    same "$records" "$("$work/by_pkg_config" "$sample")"
}
check "consumer found the library with pkg-config" consumer_by_pkg_config

# The Windows zips.
if command -v wine >/dev/null && bash "$source_dir/tests/support/wine_prefix.sh" start "$wine_prefix" \
  >"$work/wine.log" 2>&1; then
  wine_ready=1
else
  wine_ready=0
  check "a Wine prefix for the Windows zips" sh -c "cat '$work/wine.log'; false"
fi
for width in 32 64; do
  name=rozuvi-$version-win$width
  unpacked=$work/win$width
  mkdir -p "$unpacked"
  check "$name.zip unpacks" sh -c "cd '$unpacked' && cmake -E tar xf '$package_dir/$name.zip'"
  dir=$unpacked/$name
  check "$name.zip holds the programs, README.md, CHANGES.md and the pages" \
    same "CHANGES.md README.md krob.1.html krob.exe rozuvi.1.html rozuvi.exe" \
    "$(cd "$dir" 2>/dev/null && printf '%s\n' * | LC_ALL=C sort | paste -sd ' ')"
  if ((width == 32)); then kind='PE32 executable'; else kind='PE32+ executable'; fi
  for exe in rozuvi krob; do
    check "$exe.exe is a $width-bit Windows program" contains "$(file -b "$dir/$exe.exe")" "$kind"
  done
  if [[ ! -d $dir ]] || ((!wine_ready)); then continue; fi
  cp "$sample" "$dir/sample.krob"
  in_wine() { (cd "$dir" && WINEPREFIX=$wine_prefix WINEDEBUG=-all wine "$@" | tr -d '\r'); }
  check "$name krob.exe --version" same "krob $version" "$(in_wine krob.exe --version)"
  check "$name krob.exe list" same "$listing" "$(in_wine krob.exe list sample.krob)"
  check "$name rozuvi.exe extracts the sample" sh -c \
    "cd '$dir' && WINEPREFIX='$wine_prefix' WINEDEBUG=-all wine rozuvi.exe sample.krob out &&
     diff -r '$source_dir/examples/sample' out"
done

echo "packages: $passed passed, $failed failed"
((failed == 0))
