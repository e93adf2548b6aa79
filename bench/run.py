#!/usr/bin/env python3
"""Extraction benchmark: rozuvi against GNU tar, bsdtar and cp -r.

    python3 bench/run.py                            full size, prints the report
    python3 bench/run.py --write docs/performance.md  ... and puts it in that file
    python3 bench/run.py --tiny                     a few files, to keep it working

Builds the default preset, then for each data set (made from a fixed seed)
and each place (the disk, /dev/shm) packs the tree with `krob create` and GNU
tar, and extracts it into a fresh empty directory several times, the
commands taking turns run by run: rozuvi, rozuvi with one worker (through
extract_with_workers, a bench-only program), GNU tar, bsdtar and cp -r.
Reports the median wall time, CPU time over wall time and peak memory of
each command and the ratio of rozuvi to each other one; then the
callgrind instruction count of rozuvi and the system calls per entry of each
command (strace -c -f) on the many-small set. Times are never asserted.
"""

import argparse
import filecmp
import math
import os
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BUILD = REPO / "build" / "default"
SEED = 20251212
POSITION_LIMIT = 2**31  # krob positions are signed 32-bit
BEGIN_MARK = "<!-- benchmark results: begin -->"
END_MARK = "<!-- benchmark results: end -->"
ONE_WORKER = "rozuvi, 1 worker"
TOOLS = ["rozuvi", ONE_WORKER, "tar", "bsdtar", "cp"]
OTHERS = ["tar", "bsdtar", "cp"]  # the programs that are not ours
# rozuvi on the same files packed with `krob create --no-align`: no entry
# starts on a page boundary, as in an archive from a packer that does not align.
BACK_TO_BACK = "rozuvi, back to back"
ALIGN_FROM = 64 * 1024  # krob create aligns files of this size or more

KIB = 1024
MIB = 1024 * KIB


def many_small(rng, scale):
    """20,000 files of 0 to 16 KiB in 200 directories two levels deep."""
    tops, subs, per_dir = (20, 10, 100) if scale == "full" else (4, 5, 10)
    return [(f"d{t:02}/s{s}/f{n:03}", rng.randint(0, 16 * KIB))
            for t in range(tops) for s in range(subs) for n in range(per_dir)]


def few_large(rng, scale):
    """4 files of 256 MiB."""
    count, size = (4, 256 * MIB) if scale == "full" else (2, 1 * MIB)
    return [(f"large{n}", size) for n in range(count)]


def mixed(rng, scale):
    """2,000 files, sizes log-uniform from 1 KiB to 8 MiB, in 20 directories."""
    count, top = (2000, 8 * MIB) if scale == "full" else (40, 256 * KIB)
    lo, hi = math.log(KIB), math.log(top)
    return [(f"m{n % 20:02}/f{n:04}", int(math.exp(rng.uniform(lo, hi)))) for n in range(count)]


# Name, files, seed offset (the same files under the same offset), packing
# options. The alternating set holds many-small's files with consecutive
# records in different directories.
DATA_SETS = [("many-small", many_small, 0, []),
             ("many-small-alternating", many_small, 0, ["--alternate"]),
             ("few-large", few_large, 1, []),
             ("mixed", mixed, 2, [])]


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, **kwargs)


def make_tree(root, files, rng):
    """Writes each file with bytes taken from a seeded pool at a seeded offset."""
    pool = rng.randbytes(32 * MIB)
    for name, size in files:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "wb") as out:
            left = size
            offset = rng.randrange(len(pool))
            while left:
                piece = pool[offset:offset + left]
                out.write(piece)
                left -= len(piece)
                offset = 0


def timed(argv, cwd):
    """Wall time in seconds, peak resident memory in KiB and CPU time in
    seconds of one child, taken by measure_run (see tools/measure_run.cpp
    for why)."""
    result = subprocess.run([str(BUILD / "measure_run")] + argv, cwd=cwd, check=True,
                            capture_output=True, text=True)
    wall, peak, status, cpu = result.stdout.split()
    if status != "0":
        sys.exit(f"{argv[0]} failed with status {status}: {result.stderr}")
    return float(wall), int(peak), float(cpu)


def commands(tool):
    """Each command as run in the data set's directory, writing into out/."""
    return {
        "rozuvi": [str(BUILD / "rozuvi"), "set.krob", "out"],
        ONE_WORKER: [str(BUILD / "extract_with_workers"), "1", "set.krob", "out"],
        BACK_TO_BACK: [str(BUILD / "rozuvi"), "set-back-to-back.krob", "out"],
        "tar": ["tar", "-xf", "set.tar", "-C", "out"],
        "bsdtar": ["bsdtar", "-xf", "set.tar", "-C", "out"],
        "cp": ["cp", "-r", "src/.", "out"],
    }[tool]


def fresh_dir(path):
    if path.exists():
        shutil.rmtree(path)
    path.mkdir()


def same_tree(a, b):
    """True when both trees hold the same files with the same bytes."""
    compared = filecmp.dircmp(a, b)
    if compared.left_only or compared.right_only or compared.funny_files:
        return False
    _, mismatch, errors = filecmp.cmpfiles(a, b, compared.common_files, shallow=False)
    return not mismatch and not errors and all(
        same_tree(a / d, b / d) for d in compared.common_dirs)


def alternate_records(path):
    """Reorders the directory of the archive at `path` so that consecutive
    records go to different directories: the first file of each directory in
    turn, then the second of each, and so on (the order of an archive that was
    not packed directory by directory). The data stays where it is."""
    with open(path, "r+b") as archive:
        header = archive.read(12)
        count = int.from_bytes(header[4:8], "little")
        position = int.from_bytes(header[8:12], "little")
        archive.seek(position)
        records = [archive.read(72) for _ in range(count)]
        by_directory = {}
        for record in records:
            name = record[:64].split(b"\0", 1)[0]
            by_directory.setdefault(name.rpartition(b"\\")[0], []).append(record)
        queues = list(by_directory.values())
        order = [queue[i] for i in range(max(map(len, queues), default=0))
                 for queue in queues if i < len(queue)]
        archive.seek(position)
        archive.write(b"".join(order))


def pack(name, create_options, pack_options, work):
    run([str(BUILD / "krob"), "create"] + create_options + [name, "src"], cwd=work,
        stdout=subprocess.DEVNULL)
    if "--alternate" in pack_options:
        alternate_records(work / name)


def prepare(work, files, seed, pack_options):
    """Source tree, krob archive and tar archive of one data set in `work`.
    Gives the commands to compare: the back-to-back krob archive is made
    only when it differs, when some file is large enough to be aligned."""
    fresh_dir(work)
    make_tree(work / "src", files, random.Random(seed))
    pack("set.krob", [], pack_options, work)
    run(["tar", "-cf", "set.tar", "-C", "src", "."], cwd=work)
    if all(size < ALIGN_FROM for _, size in files):
        return TOOLS
    pack("set-back-to-back.krob", ["--no-align"], pack_options, work)
    return TOOLS + [BACK_TO_BACK]


def measure(work, tools, runs, on_disk):
    """Alternating runs: in round r the commands start at tool r mod their count."""
    out = work / "out"
    times = {tool: [] for tool in tools}
    memory = {tool: [] for tool in tools}
    cpu = {tool: [] for tool in tools}
    loads = []
    for round_index in range(-1, runs):  # round -1 warms the caches and checks the output
        order = tools[round_index % len(tools):] + tools[:round_index % len(tools)]
        for tool in order:
            fresh_dir(out)
            if on_disk:
                os.sync()  # earlier runs' write-back must not land inside this one
            wall, peak, cpu_seconds = timed(commands(tool), work)
            if round_index < 0:
                if not same_tree(work / "src", out):
                    sys.exit(f"{tool} did not reproduce the tree")
            else:
                times[tool].append(wall)
                memory[tool].append(peak)
                cpu[tool].append(cpu_seconds)
        loads.append(os.getloadavg()[0])
    shutil.rmtree(out)
    return times, memory, cpu, loads


def callgrind_instructions(work):
    out = work / "out"
    fresh_dir(out)
    profile = work / "callgrind.out"
    run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}"] + commands("rozuvi"),
        cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for line in profile.read_text().splitlines():
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    sys.exit("no instruction count in the callgrind output")


def strace_counts(work, tool):
    """Total system calls of one extraction and the count of each call."""
    out = work / "out"
    fresh_dir(out)
    report = work / "strace.out"
    run(["strace", "-c", "-f", "-o", str(report)] + commands(tool), cwd=work,
        stdout=subprocess.DEVNULL)
    calls = {}
    total = 0
    for line in report.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit():
            name = fields[-1]
            count = int(fields[3])
            if name == "total":
                total = count
            else:
                calls[name] = count
    return total, calls


def machine_description():
    cpu = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    memory_kib = int(Path("/proc/meminfo").read_text().split()[1])
    disk_fs = subprocess.run(["df", "--output=fstype", str(REPO)], capture_output=True,
                             text=True).stdout.split()[-1]
    versions = []
    for argv in (["tar", "--version"], ["bsdtar", "--version"], ["cp", "--version"]):
        versions.append(subprocess.run(argv, capture_output=True, text=True)
                        .stdout.splitlines()[0])
    return [f"{os.cpu_count()} cores ({cpu}), {memory_kib / MIB:.1f} GiB RAM, "
            f"Linux {platform.release()}",
            f"disk: {disk_fs} (under {REPO}); RAM: tmpfs (/dev/shm)",
            "; ".join(versions)]


def fmt_ratio(value):
    return f"{value:.2f}"


def report_set(lines, name, place, count, total_bytes, times, memory, cpu, loads):
    lines.append(f"### {name}, {place}")
    lines.append("")
    lines.append(f"{count} files, {total_bytes / MIB:.1f} MiB; {len(times['rozuvi'])} "
                 f"alternating rounds; 1-minute load average after each round: "
                 + ", ".join(f"{load:.2f}" for load in loads))
    lines.append("")
    lines.append("| command | median wall (s) | rozuvi / it, ratio of medians | "
                 "rozuvi / it, median of round ratios | CPU / wall, median | "
                 "peak memory (MiB) | each round (s) |")
    lines.append("|---|---|---|---|---|---|---|")
    ours = statistics.median(times["rozuvi"])
    for tool in times:
        median = statistics.median(times[tool])
        pairs = statistics.median(r / t for r, t in zip(times["rozuvi"], times[tool]))
        busy = statistics.median(c / t for c, t in zip(cpu[tool], times[tool]))
        lines.append(f"| {tool} | {median:.3f} | {fmt_ratio(ours / median)} | "
                     f"{fmt_ratio(pairs)} | {busy:.2f} | {max(memory[tool]) / KIB:.1f} | "
                     + " ".join(f"{t:.2f}" for t in times[tool]) + " |")
    lines.append("")
    if BACK_TO_BACK in times:
        unaligned = statistics.median(times[BACK_TO_BACK])
        lines.append(f"rozuvi on the back-to-back archive, ratio of medians: "
                     + ", ".join(f"{fmt_ratio(unaligned / statistics.median(times[tool]))} x {tool}"
                                 for tool in OTHERS) + ".")
        lines.append("")


def report_syscalls(lines, count, instructions, counts):
    lines.append("### many-small, disk: instructions and system calls")
    lines.append("")
    lines.append(f"rozuvi executes {instructions:,} instructions (callgrind) for "
                 f"{count} entries, {instructions / count:,.0f} per entry.")
    lines.append("")
    lines.append("| command | system calls | per entry | the most frequent |")
    lines.append("|---|---|---|---|")
    for tool in counts:
        total, calls = counts[tool]
        top = sorted(calls.items(), key=lambda item: -item[1])[:7]
        lines.append(f"| {tool} | {total} | {total / count:.2f} | "
                     + ", ".join(f"{name} {n}" for name, n in top) + " |")
    lines.append("")


def write_into(document, text):
    """Replaces the part of `document` between the markers with `text`."""
    old = document.read_text() if document.exists() else ""
    block = f"{BEGIN_MARK}\n{text}{END_MARK}\n"
    if BEGIN_MARK in old and END_MARK in old:
        head, rest = old.split(BEGIN_MARK, 1)
        tail = rest.split(END_MARK, 1)[1].lstrip("\n")
        new = head + block + ("\n" + tail if tail else "")
    else:
        new = old + ("\n" if old else "") + block
    document.write_text(new)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", action="store_true", help="a few small files, one round")
    parser.add_argument("--runs", type=int, help="alternating rounds (default 7, tiny 1)")
    parser.add_argument("--only", choices=[name for name, *_ in DATA_SETS],
                        help="run only this data set")
    parser.add_argument("--places", choices=["both", "disk", "shm"], default="both",
                        help="where to extract (default both)")
    parser.add_argument("--write", type=Path, help="put the report into this Markdown file")
    args = parser.parse_args()
    scale = "tiny" if args.tiny else "full"
    runs = args.runs or (1 if args.tiny else 7)

    # A stopped run still removes its data sets (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    run(["cmake", "--preset", "default"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", "--preset", "default", "--target", "rozuvi", "krob_cli",
         "measure_run", "extract_with_workers"],
        stdout=subprocess.DEVNULL)

    places = []
    if args.places in ("both", "disk"):
        places.append(("disk", Path(tempfile.mkdtemp(prefix="rozuvi-bench-", dir=BUILD)), True))
    if args.places in ("both", "shm"):
        places.append(("/dev/shm", Path(tempfile.mkdtemp(prefix="rozuvi-bench-", dir="/dev/shm")),
                       False))
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    command = " ".join(["python3 bench/run.py"] + sys.argv[1:])
    lines = [f"Command: `{command}`, started {started}, "
             f"seed {SEED}.", ""]
    lines += [f"- {line}" for line in machine_description()]
    lines.append(f"- 1-minute load average at the start: {os.getloadavg()[0]:.2f}; "
                 f"processors this run may use: {len(os.sched_getaffinity(0))}")
    lines.append("")
    try:
        syscall_lines = []
        for name, make_files, set_index, pack_options in DATA_SETS:
            if args.only and name != args.only:
                continue
            files = make_files(random.Random(SEED + set_index), scale)
            total_bytes = sum(size for _, size in files)
            padding = 4096 * sum(1 for _, size in files if size >= ALIGN_FROM)  # at most
            if 12 + total_bytes + padding >= POSITION_LIMIT:
                sys.exit(f"{name}: {total_bytes} bytes do not fit below 2 GiB; "
                         "choose another seed")
            for place, root, on_disk in places:
                work = root / name
                tools = prepare(work, files, SEED + 100 + set_index, pack_options)
                times, memory, cpu, loads = measure(work, tools, runs, on_disk)
                report_set(lines, name, place, len(files), total_bytes, times, memory, cpu, loads)
                if name == "many-small" and on_disk:
                    instructions = callgrind_instructions(work)
                    counts = {tool: strace_counts(work, tool) for tool in ["rozuvi"] + OTHERS}
                    report_syscalls(syscall_lines, len(files), instructions, counts)
                shutil.rmtree(work)  # RAM and disk back before the next set
                print(f"{name}, {place}: done", file=sys.stderr)
        lines += syscall_lines
    finally:
        for _, root, _ in places:
            shutil.rmtree(root, ignore_errors=True)

    text = "\n".join(lines)
    print(text)
    if args.write:
        write_into(args.write, text)


if __name__ == "__main__":
    main()
