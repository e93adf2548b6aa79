#!/usr/bin/env bash
# Builds everything and runs every test suite: the Windows builds first, as
# the native test run also runs them under Wine. Then the benchmark at a tiny
# size, so that it keeps working (it measures nothing worth reading there).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset windows-i686
cmake --workflow --preset windows-x86_64
cmake --workflow --preset default
python3 bench/run.py --tiny
