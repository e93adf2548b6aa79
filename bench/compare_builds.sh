#!/usr/bin/env bash
# Times two builds of rozuvi against each other and against GNU tar on one
# data set, in alternating rounds, and prints the median wall time of each
# command: each build with its automatic worker count and pinned to one
# processor (so one worker), and tar on the same files.
#
#   bench/compare_builds.sh NEW_ROZUVI OLD_ROZUVI ARCHIVE TAR OUT_PARENT [ROUNDS]
#
# ARCHIVE and TAR hold the same files (bench/run.py makes such sets);
# OUT_PARENT is where out/ is made afresh for every run (a directory on the
# disk, or one in /dev/shm). Before each run the output is removed and the
# disk synced, so no run pays for the write-back of another. A round starts
# only once the 1-minute load average is at most 0.5, waiting up to two
# minutes for the load of earlier rounds to settle: figures taken beside
# other work mean nothing on a small machine (ALLOW_LOAD=1 goes on anyway).
set -euo pipefail
new=$1 old=$2 archive=$(realpath "$3") tar_file=$(realpath "$4") parent=$5 rounds=${6:-7}
out="$parent/out"
names=("new" "new, 1 worker" "old" "old, 1 worker" "tar")
commands=("$new $archive $out" "taskset -c 0 $new $archive $out" "$old $archive $out"
  "taskset -c 0 $old $archive $out" "tar -xf $tar_file -C $out")
declare -a times
loads=""
for ((round = 0; round < rounds; ++round)); do
  # The rounds raise the load themselves: wait up to two minutes for it to
  # settle, and refuse only when it does not.
  for ((waited = 0; ; waited += 5)); do
    load=$(cut -d' ' -f1 /proc/loadavg)
    if [[ ${ALLOW_LOAD:-0} == 1 ]] || awk -v l="$load" 'BEGIN { exit !(l <= 0.5) }'; then
      break
    fi
    if ((waited >= 120)); then
      echo "refusing to measure: the 1-minute load average is $load, above 0.5 after two" \
        "minutes of waiting; something else is running. Wait for a quiet machine, or set" \
        "ALLOW_LOAD=1." >&2
      exit 1
    fi
    sleep 5
  done
  loads+="$load "
  for ((i = 0; i < ${#commands[@]}; ++i)); do
    k=$(((i + round) % ${#commands[@]}))
    rm -rf "$out" && mkdir -p "$out" && sync
    start=$(date +%s.%N)
    ${commands[$k]} >/dev/null
    end=$(date +%s.%N)
    times[$k]+="$(echo "$end - $start" | bc) "
  done
done
for ((i = 0; i < ${#commands[@]}; ++i)); do
  median=$(echo "${times[$i]}" | tr ' ' '\n' | grep . | sort -n |
    awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  printf '%-14s %.3f s\n' "${names[$i]}" "$median"
done
echo "1-minute load average before each round: $loads"
rm -rf "$out"
