#!/usr/bin/env python3
"""Extraction benchmark: rozuvi against GNU tar, bsdtar and cp -r.

    python3 bench/run.py                            full size, prints the report
    python3 bench/run.py --write docs/performance.md  ... and puts it in that file
    python3 bench/run.py --tiny                     a few files, to keep it working
    python3 bench/run.py --mount                    krob mount against squashfuse instead
    python3 bench/run.py --update                   replacing one file: krob add against zip -u
    python3 bench/run.py --chart docs/performance.md  the chart of the figures in that file

Builds the default preset, then for each data set (made from a fixed seed)
and each place (the disk, /dev/shm) packs the tree with `krob create` and GNU
tar, and extracts it into a fresh empty directory several times, the
commands taking turns run by run: rozuvi, rozuvi with one worker (through
extract_with_workers, a bench-only program), GNU tar, bsdtar and cp -r.
Reports the median wall time, CPU time over wall time and peak memory of
each command and the ratio of rozuvi to each other one; then the
callgrind instruction count of rozuvi and the system calls per entry of each
command (strace -c -f) on the many-small set. Times are never asserted.
With --write, a round starts only while the 1-minute load average is at
most 0.5 (the run ends otherwise, saying why; --allow-load goes on), as
figures taken beside other work mean nothing on a small machine.
--baseline PATH times another rozuvi (the build before a change) in the
same alternating rounds, so that a change is measured side by side.
--update times replacing one 1 MiB file of a 1 GiB archive (1,000 files of
1 MiB) with `krob add`, against `zip -u` on a zip of the same tree stored
with `zip -0` (Debian zip): each round works on fresh copies of both
archives, made before the timing, and the commands take turns going first.
It reports the median times and the bytes each command wrote (wchar and
write_bytes of its /proc/PID/io, through measure_run --io). --tiny runs a
round of it on a few small files after the extraction sets.
With --write, the median times are also drawn as a chart beside the file
(docs/performance.svg), with matplotlib (Debian python3-matplotlib); without
it the chart is left out, saying so.
"""

import argparse
import filecmp
import math
import os
import platform
import random
import re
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
# rozuvi of the build before a change (--baseline), timed in the same rounds.
BASELINE = "rozuvi, baseline"
baseline_binary = None
# The 1-minute load average above which a round is not run when results are
# to be written: on two processors anything else running moves the figures
# more than most changes do (--allow-load runs anyway, and the report shows
# each round's load).
MAX_LOAD = 0.5
max_load = None  # None: no check (results only printed)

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
        BASELINE: [str(baseline_binary), "set.krob", "out"],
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
    tools = TOOLS + ([BASELINE] if baseline_binary else [])
    if all(size < ALIGN_FROM for _, size in files):
        return tools
    pack("set-back-to-back.krob", ["--no-align"], pack_options, work)
    return tools + [BACK_TO_BACK]


def quiet_load():
    """The 1-minute load average, before a round. The rounds raise it
    themselves, so this waits up to two minutes for it to settle at or below
    max_load, and ends the run when it does not."""
    load = os.getloadavg()[0]
    waited = 0
    while max_load is not None and load > max_load and waited < 120:
        time.sleep(5)
        waited += 5
        load = os.getloadavg()[0]
    if max_load is not None and load > max_load:
        sys.exit(f"refusing to measure: the 1-minute load average is {load:.2f}, above "
                 f"{max_load} after two minutes of waiting: something else is running, and "
                 "figures taken beside it mean nothing. Wait for a quiet machine, or give "
                 "--allow-load to measure anyway.")
    return load


def measure(work, tools, runs, on_disk):
    """Alternating runs: in round r the commands start at tool r mod their count."""
    out = work / "out"
    times = {tool: [] for tool in tools}
    memory = {tool: [] for tool in tools}
    cpu = {tool: [] for tool in tools}
    loads = []
    for round_index in range(-1, runs):  # round -1 warms the caches and checks the output
        if round_index >= 0:
            loads.append(quiet_load())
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
                 f"alternating rounds; 1-minute load average before each round: "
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


MOUNT_BEGIN = "<!-- mount benchmark: begin -->"
MOUNT_END = "<!-- mount benchmark: end -->"
ARCHIVEMOUNT_CAP = 120  # seconds; archivemount took 469 s on the whole many-small set


def drop_caches():
    """Empties the kernel's caches where this process may (root), so that
    every read goes to the file system being measured."""
    try:
        Path("/proc/sys/vm/drop_caches").write_text("3\n")
        return True
    except OSError:
        return False


def wall(argv, cwd, timeout=None):
    """Wall time of a command in seconds, or None past `timeout`."""
    start = time.monotonic()
    # A session of its own, so that a command stopped at the time limit
    # takes the readers it started (find, xargs, cat) with it.
    child = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        status = child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        return None
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return time.monotonic() - start


READ_ALL = ["sh", "-c", "find m -type f -print0 | xargs -0 cat > /dev/null"]


def mounted(mount_argv, work, action, timeout=None):
    """Mounts on work/m, runs `action` (wall time of the reads), unmounts."""
    fresh_dir(work / "m")
    run(mount_argv, cwd=work, stdout=subprocess.DEVNULL)
    try:
        return action()
    finally:
        subprocess.run(["fusermount3", "-u", str(work / "m")], check=False)


def krob_mount(archive):
    return [str(BUILD / "krob"), "mount", archive, "m"]


def mount_and_ls(work, archive):
    """Mount plus a first `ls -l` of the top directory, unmounted after."""
    fresh_dir(work / "m")
    start = time.monotonic()
    run(krob_mount(archive), cwd=work, stdout=subprocess.DEVNULL)
    run(["ls", "-l", "m"], cwd=work, stdout=subprocess.DEVNULL)
    took = time.monotonic() - start
    subprocess.run(["fusermount3", "-u", str(work / "m")], check=False)
    return took


def many_records_archive(work, count):
    """An archive of `count` empty files in directories of 1,000, written
    directly: header, then the records (positions all at the end)."""
    import struct
    path = work / "many.krob"
    with open(path, "wb") as out:
        out.write(b"KROB" + struct.pack("<II", count, 12))
        end = 12 + 72 * count
        for n in range(count):
            name = f"\\d{n // 1000:03}\\f{n:06}".encode()
            out.write(name.ljust(64, b"\0") + struct.pack("<II", end, 0))
    return path.name


def mount_benchmark(scale, runs, lines):
    """krob mount on many-small: mount and first ls (also on 300,000 records),
    reading every file against squashfuse on an uncompressed squashfs image
    and the tree on tmpfs, archivemount on a tar of the same files with a
    time cap, and one large file read sequentially against dd of its bytes
    from the archive."""
    work = Path(tempfile.mkdtemp(prefix="rozuvi-mount-", dir="/dev/shm"))
    try:
        files = many_small(random.Random(SEED), scale)
        prepare(work, files, SEED + 100, [])
        run(["mksquashfs", "src", "set.sqfs", "-noI", "-noD", "-noF", "-noX", "-no-progress",
             "-quiet"], cwd=work, stdout=subprocess.DEVNULL)
        dropped = drop_caches()
        results = {"krob mount": [], "squashfuse": [], "tmpfs": [], "mount + ls": [],
                   "mount + ls, 300,000 records": []}
        record_count = 300000 if scale == "full" else 3000
        many = many_records_archive(work, record_count)
        for _ in range(runs):
            quiet_load()
            drop_caches()
            results["krob mount"].append(
                mounted(krob_mount("set.krob"), work, lambda: wall(READ_ALL, work)))
            drop_caches()
            results["squashfuse"].append(
                mounted(["squashfuse", "set.sqfs", "m"], work, lambda: wall(READ_ALL, work)))
            shutil.rmtree(work / "m", ignore_errors=True)
            shutil.copytree(work / "src", work / "m")
            results["tmpfs"].append(wall(READ_ALL, work))
            shutil.rmtree(work / "m")
            results["mount + ls"].append(mount_and_ls(work, "set.krob"))
            results["mount + ls, 300,000 records"].append(mount_and_ls(work, many))
        capped = None
        if shutil.which("archivemount"):
            capped = mounted(["archivemount", "-o", "ro", "set.tar", "m"], work,
                             lambda: wall(READ_ALL, work, timeout=ARCHIVEMOUNT_CAP))

        # One large file, read sequentially through the mount and by dd from
        # the archive at its position.
        large = work / "large"
        fresh_dir(large)
        size = 1024 * MIB if scale == "full" else 8 * MIB
        make_tree(large / "src", [("big", size)], random.Random(SEED + 7))
        pack("set.krob", [], [], large)
        listing = subprocess.run([str(BUILD / "krob"), "list", "set.krob"], cwd=large,
                                 check=True, capture_output=True, text=True).stdout
        position = int(listing.split()[1])
        sequential = {"krob mount": [], "dd": []}
        for _ in range(runs):
            sequential["krob mount"].append(mounted(
                krob_mount("set.krob"), large,
                lambda: wall(["dd", "if=m/big", "of=/dev/null", "bs=1M"], large)))
            sequential["dd"].append(wall(["dd", "if=set.krob", "of=/dev/null", "bs=1M",
                                          f"skip={position}", f"count={size}",
                                          "iflag=skip_bytes,count_bytes"], large))
    finally:
        subprocess.run(["fusermount3", "-u", str(work / "m")], check=False,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)

    median = {name: statistics.median(values) for name, values in results.items()}
    lines.append(f"### krob mount, many-small ({len(files):,} files, "
                 f"{sum(size for _, size in files) / MIB:.0f} MiB) on /dev/shm, "
                 f"median of {runs}")
    lines.append("")
    lines.append(f"Kernel caches dropped before each read: {'yes' if dropped else 'no (not root)'}.")
    lines.append("")
    lines.append("| what | seconds | against squashfuse |")
    lines.append("|---|---|---|")
    for name in ["krob mount", "squashfuse", "tmpfs"]:
        lines.append(f"| read every file: {name} | {median[name]:.3f} | "
                     f"{median[name] / median['squashfuse']:.2f} |")
    if capped is None:
        lines.append(f"| read every file: archivemount | over {ARCHIVEMOUNT_CAP} (stopped) | |")
    lines.append(f"| mount + first ls -l | {median['mount + ls']:.3f} | |")
    lines.append(f"| mount + first ls -l, {record_count:,} empty files | "
                 f"{median['mount + ls, 300,000 records']:.3f} | |")
    if capped is not None:
        lines.append(f"| read every file: archivemount | {capped:.3f} | "
                     f"{capped / median['squashfuse']:.2f} |")
    mount_read = statistics.median(sequential["krob mount"])
    dd_read = statistics.median(sequential["dd"])
    lines.append(f"| {size // MIB} MiB file, sequential: krob mount | {mount_read:.3f} | |")
    lines.append(f"| {size // MIB} MiB file, sequential: dd from the archive | {dd_read:.3f} | |")
    lines.append("")
    lines.append(f"Sequential speed of the mount against dd: {dd_read / mount_read:.2f}.")
    lines.append("")


def chart_path(document):
    return document.with_suffix(".svg")


def read_figures(document):
    """The median wall time of each command per data set and place, read
    back from the results between the markers of `document`: a list of
    (data set, place, {command: seconds})."""
    text = document.read_text()
    if BEGIN_MARK not in text or END_MARK not in text:
        sys.exit(f"{document} holds no benchmark results")
    block = text.split(BEGIN_MARK, 1)[1].split(END_MARK, 1)[0]
    figures = []
    medians = None
    for line in block.splitlines():
        heading = re.fullmatch(r"### (.+), (disk|/dev/shm)", line)
        if heading:
            medians = {}
            figures.append((heading[1], heading[2], medians))
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if medians is not None and line.startswith("|") and len(cells) > 1 and \
                re.fullmatch(r"[0-9]+\.[0-9]+", cells[1]):
            medians[cells[0]] = float(cells[1])
    return [entry for entry in figures if entry[2]]


SYSTEM_PYTHON = "/usr/bin/python3"  # the one Debian's python3-matplotlib is for


def draw_chart(document):
    """Draws the figures in `document` into the SVG beside it (chart_path):
    horizontal bars, one panel per data set and place and one bar per
    command, in seconds, rozuvi's bar also giving its ratio to tar. Where
    this Python has no matplotlib, the system's Python draws it if it has;
    otherwise the chart is left out with a message. True when written."""
    figures = read_figures(document)
    if not figures:
        print(f"{document}: no result tables to draw", file=sys.stderr)
        return False
    path = chart_path(document)
    try:
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib import pyplot
    except ImportError:
        system = Path(SYSTEM_PYTHON)
        if system.exists() and system.resolve() != Path(sys.executable).resolve() and \
                subprocess.run([SYSTEM_PYTHON, "-c", "import matplotlib"],
                               capture_output=True).returncode == 0:
            return subprocess.run([SYSTEM_PYTHON, str(Path(__file__).resolve()),
                                   "--chart", str(document)]).returncode == 0
        print(f"{path} not written: matplotlib is missing (Debian: python3-matplotlib)",
              file=sys.stderr)
        return False
    matplotlib.rcParams["svg.hashsalt"] = "rozuvi"  # the same figures give the same file
    sets = list(dict.fromkeys(name for name, _, _ in figures))
    places = list(dict.fromkeys(place for _, place, _ in figures))
    figure, axes = pyplot.subplots(len(sets), len(places), squeeze=False,
                                   figsize=(5.5 * len(places), 0.45 + 2.3 * len(sets)),
                                   layout="constrained")
    for name, place, medians in figures:
        axis = axes[sets.index(name)][places.index(place)]
        tools = list(medians)
        seconds = [medians[tool] for tool in tools]
        labels = [f"{value:.2f} s" for value in seconds]
        if "rozuvi" in medians and "tar" in medians:
            labels[tools.index("rozuvi")] += f", {medians['rozuvi'] / medians['tar']:.2f} x tar's time"
        bars = axis.barh(tools, seconds, color=["tab:blue" if tool.startswith("rozuvi")
                                                else "tab:gray" for tool in tools])
        axis.bar_label(bars, labels=labels, padding=3, fontsize=8)
        axis.invert_yaxis()
        axis.set_xlim(0, max(seconds) * 1.6)
        axis.tick_params(labelsize=8)
        axis.set_title(f"{name}, {place}", fontsize=10)
    figure.suptitle("Extracting each data set into a fresh directory", fontsize=11)
    for axis in axes[-1]:
        axis.set_xlabel("seconds, median wall time (shorter is faster)", fontsize=8)
    for row in axes:
        for axis in row:
            if not axis.has_data():
                axis.set_axis_off()
    figure.savefig(path, format="svg", metadata={"Date": None})
    pyplot.close(figure)
    print(f"{path}: {len(figures)} panels", file=sys.stderr)
    return True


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


# --update: replacing one file of an archive in place, krob add against zip -u.
UPDATE_SCALES = {"full": (1000, MIB), "tiny": (8, 64 * KIB)}


def update_names(count):
    """The tree's files: 10 to a directory, as d000/f0000.bin."""
    return [f"d{index // 10:03d}/f{index:04d}.bin" for index in range(count)]


def timed_io(argv, cwd):
    """timed(), and the bytes the child handed to write calls (wchar) and
    sent towards the storage (write_bytes), from its /proc/PID/io."""
    result = subprocess.run([str(BUILD / "measure_run"), "--io"] + argv, cwd=cwd, check=True,
                            capture_output=True, text=True)
    wall, _, status, _, wchar, write_bytes = result.stdout.split()
    if status != "0":
        sys.exit(f"{argv[0]} failed with status {status}: {result.stderr}")
    return float(wall), int(wchar), int(write_bytes)


def update_benchmark(scale, runs, lines):
    """Times `krob add` and `zip -u` replacing one file of the same tree,
    each on a fresh copy of its archive per round; checks the replaced file
    reads back from both after the first round."""
    import zipfile
    if shutil.which("zip") is None:
        sys.exit("zip is missing: install it (bash tools/install-deps.sh)")
    count, size = UPDATE_SCALES[scale]
    names = update_names(count)
    changed = names[count // 2]
    work = Path(tempfile.mkdtemp(prefix="rozuvi-bench-update-", dir=BUILD))
    try:
        make_tree(work / "src", [(name, size) for name in names], random.Random(SEED + 50))
        run([str(BUILD / "krob"), "create", "set.krob", "-C", "src", "."], cwd=work,
            stdout=subprocess.DEVNULL)
        run(["zip", "-0", "-r", "-q", "../set.zip", "."], cwd=work / "src")
        shutil.rmtree(work / "src")  # the disk back: only the archives are needed now
        make_tree(work / "new", [(changed, size)], random.Random(SEED + 51))
        # Newer than the stored copy, so that zip -u takes it.
        later = time.time() + 3600
        os.utime(work / "new" / changed, (later, later))
        new_bytes = (work / "new" / changed).read_bytes()
        commands_of = {
            "krob add": [str(BUILD / "krob"), "add", "-C", "new", "copy.krob", changed],
            "zip -u": ["zip", "-0", "-u", "-q", "../copy.zip", changed],
        }
        places = {"krob add": work, "zip -u": work / "new"}
        times = {tool: [] for tool in commands_of}
        written = {tool: [] for tool in commands_of}
        for round_index in range(runs):
            shutil.copyfile(work / "set.krob", work / "copy.krob")
            shutil.copyfile(work / "set.zip", work / "copy.zip")
            os.sync()  # the copies' write-back must not land inside a timing
            order = list(commands_of) if round_index % 2 == 0 else list(commands_of)[::-1]
            for tool in order:
                wall, wchar, write_bytes = timed_io(commands_of[tool], places[tool])
                times[tool].append(wall)
                written[tool].append((wchar, write_bytes))
            if round_index == 0:
                stored = subprocess.run([str(BUILD / "krob"), "cat", "copy.krob", changed],
                                        cwd=work, check=True, capture_output=True).stdout
                with zipfile.ZipFile(work / "copy.zip") as archive:
                    zipped = archive.read(changed)
                if stored != new_bytes or zipped != new_bytes:
                    sys.exit("krob add or zip -u did not store the new file")
        archive_bytes = (work / "set.krob").stat().st_size
        zip_bytes = (work / "set.zip").stat().st_size
    finally:
        shutil.rmtree(work, ignore_errors=True)
    directory = 12 + 72 * count  # header and records krob create writes
    lines.append(f"### Replacing one file: {count:,} files of {size // KIB:,} KiB "
                 f"({archive_bytes / MIB:,.1f} MiB archive, {zip_bytes / MIB:,.1f} MiB zip), "
                 f"disk, median of {runs}")
    lines.append("")
    lines.append("| command | median wall (s) | wchar (bytes) | write_bytes (bytes) |")
    lines.append("| --- | --- | --- | --- |")
    for tool in commands_of:
        wchar = statistics.median(w for w, _ in written[tool])
        write_bytes = statistics.median(b for _, b in written[tool])
        lines.append(f"| {tool} | {statistics.median(times[tool]):.4f} | {wchar:,.0f} | "
                     f"{write_bytes:,.0f} |")
    lines.append("")
    ratio = statistics.median(times["krob add"]) / statistics.median(times["zip -u"])
    lines.append(f"- krob add / zip -u: {ratio:.3f} of the time (target: at most 0.05)")
    lines.append(f"- at most what krob add should write: the new data ({size:,}), the "
                 f"directory ({directory - 12:,}) and the header's 8 bytes: "
                 f"{size + directory - 12 + 8:,} bytes, before page rounding")
    lines.append("")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiny", action="store_true", help="a few small files, one round")
    parser.add_argument("--runs", type=int, help="alternating rounds (default 7, tiny 1)")
    parser.add_argument("--only", choices=[name for name, *_ in DATA_SETS],
                        help="run only this data set")
    parser.add_argument("--places", choices=["both", "disk", "shm"], default="both",
                        help="where to extract (default both)")
    parser.add_argument("--write", type=Path, help="put the report into this Markdown file")
    parser.add_argument("--mount", action="store_true",
                        help="krob mount against squashfuse, archivemount and tmpfs instead")
    parser.add_argument("--update", action="store_true",
                        help="replacing one file: krob add against zip -u, only")
    parser.add_argument("--chart", type=Path, metavar="DOCUMENT",
                        help="only draw the chart of the figures already in this Markdown file")
    parser.add_argument("--baseline", type=Path, metavar="ROZUVI",
                        help="also time this rozuvi (the build before a change) in the same rounds")
    parser.add_argument("--allow-load", action="store_true",
                        help=f"write results even when the load average is above {MAX_LOAD}")
    args = parser.parse_args()
    global baseline_binary, max_load
    if args.baseline:
        baseline_binary = args.baseline.resolve()
        if not os.access(baseline_binary, os.X_OK):
            sys.exit(f"{args.baseline}: not an executable")
    if args.update and args.write:
        sys.exit("--update only prints its figures: copy them into the document by hand")
    if args.write and not args.allow_load:
        max_load = MAX_LOAD
        quiet_load()  # at once, rather than after the data sets are made
    if args.chart:
        sys.exit(0 if draw_chart(args.chart) else 1)
    scale = "tiny" if args.tiny else "full"
    runs = args.runs or (1 if args.tiny else 7)
    if args.mount:
        run(["cmake", "--build", "--preset", "default", "--target", "krob_cli"],
            stdout=subprocess.DEVNULL)
        lines = [f"Command: `{' '.join(['python3 bench/run.py'] + sys.argv[1:])}`, started "
                 f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, seed {SEED}.", ""]
        lines += [f"- {line}" for line in machine_description()]
        lines.append("")
        mount_benchmark(scale, args.runs or (1 if args.tiny else 3), lines)
        text = "\n".join(lines)
        print(text)
        if args.write:
            document = args.write.read_text() if args.write.exists() else ""
            block = f"{MOUNT_BEGIN}\n{text}{MOUNT_END}\n"
            if MOUNT_BEGIN in document and MOUNT_END in document:
                head, rest = document.split(MOUNT_BEGIN, 1)
                document = head + block + rest.split(MOUNT_END, 1)[1].lstrip("\n")
            else:
                document += ("\n" if document else "") + block
            args.write.write_text(document)
        return

    # A stopped run still removes its data sets (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    run(["cmake", "--preset", "default"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", "--preset", "default", "--target", "rozuvi", "krob_cli",
         "measure_run", "extract_with_workers"],
        stdout=subprocess.DEVNULL)
    if args.update:
        command = " ".join(["python3 bench/run.py"] + sys.argv[1:])
        lines = [f"Command: `{command}`, started "
                 f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, seed {SEED}.", ""]
        lines += [f"- {line}" for line in machine_description()]
        lines.append(f"- 1-minute load average at the start: {os.getloadavg()[0]:.2f}")
        lines.append("")
        update_benchmark(scale, args.runs or (1 if args.tiny else 5), lines)
        print("\n".join(lines))
        return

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
        if args.tiny and not args.only:
            update_benchmark(scale, 1, lines)
    finally:
        for _, root, _ in places:
            shutil.rmtree(root, ignore_errors=True)

    text = "\n".join(lines)
    print(text)
    if args.write:
        write_into(args.write, text)
        draw_chart(args.write)


if __name__ == "__main__":
    main()
