#!/usr/bin/env bash
# Installs whatever packages are missing (tools/install-deps.sh), then builds
# everything and runs every test suite. First the Windows builds (rozuvi.exe
# and krob.exe), as the native test run also runs them under Wine, then the
# Debian package and the Windows zips (the package preset: the release build
# of the programs, with Debian's flags, and the zips of those Windows builds),
# checked installed and unpacked (tests/support/package_check.sh runs the
# installed rozuvi on the sample, as the README's first command does). The benchmark runs at a tiny
# size, only so that it keeps working (it measures nothing worth reading
# there). Then the whole suite with AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzzers over their corpus and for a bounded
# time (ROZUVI_FUZZ_SECONDS, 15 by default, for the extraction fuzzer and the
# krob commands fuzzer, and ROZUVI_DIFFERENTIAL_SECONDS, 15 by default, for
# the differential fuzzer that runs one worker against several), the parallel run's tests and a short
# differential fuzz (15 s) with ThreadSanitizer, and last the native suite
# with the Wine runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake --workflow --preset windows-i686
cmake --workflow --preset windows-x86_64
cmake --workflow --preset package
bash tests/support/package_check.sh build/package
python3 bench/run.py --tiny
cmake --workflow --preset asan
cmake --preset fuzz -DROZUVI_FUZZ_SECONDS="${ROZUVI_FUZZ_SECONDS:-15}" \
  -DROZUVI_DIFFERENTIAL_SECONDS="${ROZUVI_DIFFERENTIAL_SECONDS:-15}"
cmake --build --preset fuzz
ctest --preset fuzz
cmake --workflow --preset tsan
cmake --workflow --preset default
