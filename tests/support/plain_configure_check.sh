#!/bin/bash
# Configures the source tree as a CMake user does, with no preset and no
# build type: it must choose Release, keep a build type that is given, and
# configure without GoogleTest, leaving the tests out with a line saying so.
# Usage: plain_configure_check.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}
cache_value() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}

cmake -S "$source_dir" -B "$work/plain" -DROZUVI_BUILD_TOOLS=OFF >"$work/plain.log" 2>&1 ||
  fail "plain configure: $(cat "$work/plain.log")"
[ "$(cache_value "$work/plain" CMAKE_BUILD_TYPE)" = Release ] ||
  fail "no build type given gives '$(cache_value "$work/plain" CMAKE_BUILD_TYPE)', not Release"

cmake -S "$source_dir" -B "$work/debug" -DCMAKE_BUILD_TYPE=Debug -DROZUVI_BUILD_TOOLS=OFF \
  >"$work/debug.log" 2>&1 || fail "configure with Debug: $(cat "$work/debug.log")"
[ "$(cache_value "$work/debug" CMAKE_BUILD_TYPE)" = Debug ] || fail "a given build type is replaced"

cmake -S "$source_dir" -B "$work/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DROZUVI_BUILD_TOOLS=OFF >"$work/no-gtest.log" 2>&1 ||
  fail "configure without GoogleTest: $(cat "$work/no-gtest.log")"
grep -q "GoogleTest not found: the tests are not built" "$work/no-gtest.log" ||
  fail "no line says the tests are left out"
[ ! -e "$work/no-gtest/tests" ] || fail "the tests are configured without GoogleTest"

[ $failed = 0 ] && echo "plain configure checks passed"
exit $failed
