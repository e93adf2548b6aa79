#!/usr/bin/env bash
# Builds everything, runs every test suite, then the benchmark at a tiny size
# so that it keeps working (it measures nothing worth reading at that size).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset default
python3 bench/run.py --tiny
