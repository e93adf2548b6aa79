#!/usr/bin/env bash
# Builds everything and runs every test suite: the Windows builds first, as
# the native test run also runs them under Wine; then the whole suite again
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzzer over
# its corpus and for a bounded time (ROZUVI_FUZZ_SECONDS, 60 by default).
# Then the benchmark at a tiny size, so that it keeps working (it measures
# nothing worth reading there).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset windows-i686
cmake --workflow --preset windows-x86_64
cmake --workflow --preset default
cmake --workflow --preset asan
cmake --preset fuzz -DROZUVI_FUZZ_SECONDS="${ROZUVI_FUZZ_SECONDS:-60}"
cmake --build --preset fuzz
ctest --preset fuzz
python3 bench/run.py --tiny
