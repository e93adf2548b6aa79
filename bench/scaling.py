#!/usr/bin/env python3
"""How the parallel run scales: rozuvi on the many-small sets pinned to one
processor and to two (taskset), with one worker and with two.

    python3 bench/scaling.py [--runs N] [--places both|disk|shm]

Uses the data sets and helpers of bench/run.py (same seed, same files). In
each round every command runs once, the order turning round by round:

    1 cpu, 1 worker    taskset -c 0    extract_with_workers 1
    1 cpu, 2 workers   taskset -c 0    extract_with_workers 2
    2 cpus, 1 worker   taskset -c 0,1  extract_with_workers 1
    2 cpus, 2 workers  taskset -c 0,1  extract_with_workers 2

(rozuvi itself picks one worker per processor it may run on, so on one
processor it is the first row and on two the last.) Prints the median wall
time, CPU time over wall time and the ratio to the first row.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as bench  # noqa: E402

ROWS = [("1 cpu, 1 worker", "0", "1"), ("1 cpu, 2 workers", "0", "2"),
        ("2 cpus, 1 worker", "0,1", "1"), ("2 cpus, 2 workers", "0,1", "2")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--places", choices=["both", "disk", "shm"], default="both")
    args = parser.parse_args()
    bench.run(["cmake", "--build", "--preset", "default", "--target", "krob_cli", "measure_run",
               "extract_with_workers"], stdout=subprocess.DEVNULL)
    places = []
    if args.places in ("both", "disk"):
        places.append(("disk", bench.BUILD, True))
    if args.places in ("both", "shm"):
        places.append(("/dev/shm", Path("/dev/shm"), False))
    print(f"1-minute load average at the start: {os.getloadavg()[0]:.2f}")
    for name, make_files, set_index, pack_options in bench.DATA_SETS:
        if not name.startswith("many-small"):
            continue
        files = make_files(random.Random(bench.SEED + set_index), "full")
        for place, parent, on_disk in places:
            work = Path(tempfile.mkdtemp(prefix="rozuvi-scaling-", dir=parent))
            try:
                bench.prepare(work, files, bench.SEED + 100 + set_index, pack_options)
                times = {row: [] for row, _, _ in ROWS}
                cpu = {row: [] for row, _, _ in ROWS}
                for round_index in range(-1, args.runs):
                    order = ROWS[round_index % len(ROWS):] + ROWS[:round_index % len(ROWS)]
                    for row, cpus, workers in order:
                        bench.fresh_dir(work / "out")
                        if on_disk:
                            os.sync()
                        wall, _, cpu_seconds = bench.timed(
                            ["taskset", "-c", cpus, str(bench.BUILD / "extract_with_workers"),
                             workers, "set.krob", "out"], work)
                        if round_index >= 0:
                            times[row].append(wall)
                            cpu[row].append(cpu_seconds)
                base = statistics.median(times[ROWS[0][0]])
                print(f"\n{name}, {place}, {args.runs} rounds, load average after: "
                      f"{os.getloadavg()[0]:.2f}")
                print("| pinned to, workers | median wall (s) | / 1 cpu, 1 worker | CPU / wall |")
                print("|---|---|---|---|")
                for row, _, _ in ROWS:
                    median = statistics.median(times[row])
                    busy = statistics.median(c / t for c, t in zip(cpu[row], times[row]))
                    print(f"| {row} | {median:.3f} | {median / base:.2f} | {busy:.2f} |")
            finally:
                shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
