#!/usr/bin/env bash
# Installs whatever packages are missing (tools/install-deps.sh), then builds
# everything and runs every test suite. First the release build the README
# runs, then the Windows builds, as the native test run also runs them under
# Wine. The benchmark runs at a tiny size, only so that it keeps working (it
# measures nothing worth reading there). Then the whole suite with
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzzer over its corpus
# and for a bounded time (ROZUVI_FUZZ_SECONDS, 60 by default), and last the
# native suite with the Wine runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --workflow --preset release
cmake --workflow --preset windows-i686
cmake --workflow --preset windows-x86_64
python3 bench/run.py --tiny
cmake --workflow --preset asan
cmake --preset fuzz -DROZUVI_FUZZ_SECONDS="${ROZUVI_FUZZ_SECONDS:-60}"
cmake --build --preset fuzz
ctest --preset fuzz
cmake --workflow --preset default
