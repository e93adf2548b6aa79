#!/usr/bin/env python3
"""The copy that runs when the kernel will not copy between archive and output:
rozuvi against another build of it, archive in RAM and output on the disk.

    python3 bench/copy_fallback.py --other /path/to/other/rozuvi [--runs 5]

Archives in /dev/shm: one 256 MiB entry of random bytes, one sparse entry of
4 GiB - 1 bytes, and 2,000 entries of 100 KiB. Each is extracted to a fresh
directory on the disk by the two builds in turn, the order alternating run by
run, with the page cache's dirty pages written out (sync) before every run.
Prints the median wall time and peak memory of each build, from measure_run.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build" / "default"
MIB = 1 << 20


def header_and_record(name, position, length):
    return (struct.pack("<III", 0, 1, 12) + name.encode().ljust(64, b"\0") +
            struct.pack("<II", position, length))


def one_entry(path, length, sparse):
    with open(path, "wb") as out:
        out.write(header_and_record("\\big", 84, length))
        if sparse:
            out.truncate(84 + length)
        else:
            left = length
            while left:
                piece = os.urandom(min(left, 16 * MIB))
                out.write(piece)
                left -= len(piece)


def many_entries(path, count, size, scratch):
    source = scratch / "src"
    for n in range(count):
        file = source / f"d{n % 20:02}" / f"f{n:04}"
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_bytes(os.urandom(size))
    subprocess.run([str(BUILD / "krob_pack"), str(source), str(path)], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(source)


def timed(binary, archive, out):
    if out.exists():
        shutil.rmtree(out)
    os.sync()
    result = subprocess.run([str(BUILD / "measure_run"), str(binary), str(archive), str(out)],
                            check=True, capture_output=True, text=True)
    wall, peak, status = result.stdout.split()
    if status != "0":
        sys.exit(f"{binary} failed on {archive}")
    return float(wall), int(peak)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--other", required=True, help="the rozuvi to compare with")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    builds = {"this build": BUILD / "rozuvi", "other": Path(args.other)}
    ram = Path(tempfile.mkdtemp(dir="/dev/shm"))
    disk = Path(tempfile.mkdtemp(dir=REPO / "build"))
    try:
        sets = [("one 256 MiB entry", ram / "big.krob", lambda p: one_entry(p, 256 * MIB, False)),
                ("one sparse 4 GiB - 1 entry", ram / "huge.krob",
                 lambda p: one_entry(p, 0xFFFFFFFF, True)),
                ("2,000 entries of 100 KiB", ram / "many.krob",
                 lambda p: many_entries(p, 2000, 100 * 1024, disk))]
        for title, archive, make in sets:
            make(archive)
            results = {name: [] for name in builds}
            for run in range(args.runs):
                order = list(builds) if run % 2 == 0 else list(reversed(builds))
                for name in order:
                    results[name].append(timed(builds[name], archive, disk / "out"))
            print(f"{title}, {args.runs} runs each:")
            for name, runs in results.items():
                walls = [w for w, _ in runs]
                print(f"  {name:10}  median {statistics.median(walls):7.3f} s"
                      f"  (min {min(walls):.3f}, max {max(walls):.3f})"
                      f"  peak {max(p for _, p in runs) / 1024:8.1f} MiB")
            archive.unlink()
    finally:
        shutil.rmtree(ram, ignore_errors=True)
        shutil.rmtree(disk, ignore_errors=True)


if __name__ == "__main__":
    main()
