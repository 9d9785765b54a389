"""Writes docs/performance.md from one run of the benchmarks: their figures and baselines, dated,
with the machine they ran on.

    python benchmarks/performance_page.py            # each benchmark's --quick mode
    python benchmarks/performance_page.py --full     # the full runs (tens of minutes)

Needs the `bench` and `dask` extras, as the benchmarks themselves. The targets the benchmarks
print beside their ratios are left out of the page: it shows what was measured.
"""

import argparse
import datetime
import os
import platform
import re
import subprocess
import sys
import time

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.join(HERE, os.pardir, "docs", "performance.md")

BENCHMARKS = [
    ("Containers", "bench_containers.py", "accessors and construction against NumPy baselines"),
    ("Conversions", "bench_conversions.py", "geodetic and frame conversion at scale, "
     "against pyproj, pymap3d and astropy"),
    ("Time scales", "bench_time_scales.py", "Julian dates of the time scales against ERFA's "
     "loops and astropy"),
    ("Threads and a cluster", "bench_scale.py", "one core, several threads and a local dask "
     "cluster"),
    ("Look angles and passes", "bench_topocentric.py", "against skyfield and pymap3d"),
    ("SGP4", "bench_sgp4.py", "the shipped catalogue against the sgp4 package's SatrecArray"),
    ("Orbital elements", "bench_orbits.py", "Kepler's equation and element conversions against "
     "NumPy"),
    ("The catalogue", "bench_catalog.py", "propagation, frame conversion and geodetic records "
     "of the shipped catalogue"),
    ("Conjunction screening", "bench_conjunctions.py", "a screening against propagation on a "
     "60 s grid"),
]

# The benchmarks print each ratio with the target it is held to, and a verdict at the end.
TARGET_IN_PARENS = re.compile(r"\s*\(target [<>]=\s*[\d.]+x?\)")
TARGET_OPENING_PARENS = re.compile(r"\(target [<>]=\s*[\d.]+x?;\s*")
TARGET = re.compile(r"\s+target\s*[<>]=\s*[\d.]+x?\s*(met|MISSED)?")
VERDICT = re.compile(r"^\s*(all|every|some) targets? (met|missed)", re.I)


def figures_only(output):
    lines = []
    for line in output.splitlines():
        if VERDICT.match(line):
            continue
        line = TARGET_OPENING_PARENS.sub("(", line)
        line = TARGET_IN_PARENS.sub("", line)
        lines.append(TARGET.sub("", line).rstrip())
    return "\n".join(lines).strip("\n")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def run(script, full):
    args = [sys.executable, os.path.join(HERE, script)] + ([] if full else ["--quick"])
    started = time.perf_counter()
    result = subprocess.run(args, capture_output=True, text=True, check=True)
    return figures_only(result.stdout), time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="the full runs, not --quick")
    full = parser.parse_args().full
    mode = "full" if full else "quick (`--quick`)"
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    page = [
        "# Performance",
        "",
        f"Generated on {date} by `python benchmarks/performance_page.py{' --full' if full else ''}`"
        f": one {mode} run of each benchmark on {cpu_model()}, {os.cpu_count()} cores "
        f"({usable} usable by the run), Linux {platform.release()}, CPython "
        f"{platform.python_version()}, NumPy {numpy.__version__}. The machine may have been "
        "shared with other work: figures move by 10-20 % from run to run, so compare each "
        "figure with the baseline timed beside it in the same run rather than times across "
        "runs. Quick runs use smaller inputs than the figures quoted elsewhere in these pages.",
        "",
    ]
    for title, script, what in BENCHMARKS:
        output, seconds = run(script, full)
        print(f"{script}: {seconds:.0f} s", file=sys.stderr)
        command = f"python benchmarks/{script}{'' if full else ' --quick'}"
        page += [f"## {title}", "", f"`{command}`: {what} ({seconds:.0f} s).", "",
                 "```text", output, "```", ""]
    with open(PAGE, "w") as f:
        f.write("\n".join(page))
    print(f"wrote {os.path.normpath(PAGE)}", file=sys.stderr)


if __name__ == "__main__":
    main()
