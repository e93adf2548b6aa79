#!/usr/bin/env bash
# The Wine prefix that the Windows builds are tested in.
#   wine_prefix.sh start PREFIX EXE...  checks that every EXE (rozuvi.exe) and
#                                       the programs beside it are built, makes
#                                       a fresh PREFIX and keeps a wineserver up
#   wine_prefix.sh stop PREFIX          stops that wineserver
set -euo pipefail
export WINEPREFIX=$2 WINEDEBUG=-all
case $1 in
start)
  # Each rozuvi.exe and the programs built beside it.
  for rozuvi in "${@:3}"; do
    for exe in "$rozuvi" "$(dirname "$rozuvi")"/{krob,plan_probe,extract_with_workers}.exe; do
      if [[ ! -f $exe ]]; then
        echo "$exe is not built: run cmake --workflow --preset windows-i686 (and windows-x86_64)"
        exit 1
      fi
    done
  done
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # One server that stays up for all the tests, instead of one started (and
  # the prefix's services with it) for each run of the program.
  wineserver -p </dev/null >/dev/null 2>&1
  # No Mono or Gecko: the tests run a console program only.
  # Its output goes to a file: the services it leaves running would hold
  # the test runner's pipe open.
  if ! WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i </dev/null >"$WINEPREFIX.log" 2>&1; then
    cat "$WINEPREFIX.log"
    exit 1
  fi
  ;;
stop)
  wineserver -k 2>/dev/null || true
  wineserver -w
  ;;
*)
  exit 2
  ;;
esac
