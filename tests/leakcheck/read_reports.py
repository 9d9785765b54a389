"""Counts what the sanitizers wrote into a directory of log files (ASan and UBSan `log_path`)
and says whether the run passes.

    python read_reports.py LOG_DIR [--leak-check]

Every AddressSanitizer error and every UndefinedBehaviorSanitizer runtime error is a report.
With --leak-check (the logs of exercise.py), every leak LeakSanitizer lists after the
suppressions counts, and one whose stack has a frame of the package's extension modules is
one of ours; the one direct leak of CANARY_BYTES is exercise.py's deliberate one: it is not
counted, but it must be there with the state module in its stack, or the check could not have
seen a leak of ours. Prints the figures; exits 1 on a report, a leak, or a missing canary.
"""

import argparse
import pathlib
import re
import sys

ERROR = re.compile(r"^==\d+==ERROR: (AddressSanitizer|LeakSanitizer): (.*)$")
RUNTIME_ERROR = re.compile(r"runtime error:")
LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)")
FRAME = re.compile(r"^\s+#\d+ ")
# A frame of one of the package's extension modules: its file (unsymbolized frames), its
# namespace or its source directory (frames with debug information).
OURS = re.compile(r"site-packages/tavrolin/\S*\.cpython-|tavrolin::|\bnative/[\w/]+/")
CANARY_BYTES = 123457


def leaks(lines):
    """(header, frames) of each leak record."""
    for index, line in enumerate(lines):
        if LEAK.match(line):
            frames = []
            for following in lines[index + 1 :]:
                if not FRAME.match(following):
                    break
                frames.append(following)
            yield line, frames


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log_dir", type=pathlib.Path)
    parser.add_argument("--leak-check", action="store_true")
    args = parser.parse_args()

    reports = []
    found_leaks = []
    canaries = []
    for path in sorted(args.log_dir.glob("*")):
        lines = path.read_text(errors="replace").splitlines()
        for line in lines:
            error = ERROR.match(line)
            if (error and error.group(1) != "LeakSanitizer") or RUNTIME_ERROR.search(line):
                reports.append((path.name, line))
        for header, frames in leaks(lines):
            ours = any(OURS.search(frame) for frame in frames)
            size = int(LEAK.match(header).group(2))
            if size == CANARY_BYTES and header.startswith("Direct"):
                canaries.append(ours)
            else:
                found_leaks.append((path.name, header, ours, frames))

    for name, line in reports:
        print(f"report in {name}: {line}")
    for name, header, ours, frames in found_leaks:
        print(f"{'OURS ' if ours else ''}leak in {name}: {header}")
        for frame in frames[:40]:
            print(f"    {frame.strip()}")
    ours_count = sum(1 for *_, ours, _ in found_leaks if ours)
    print(f"sanitizer reports: {len(reports)}")
    if args.leak_check:
        print(f"leaks: {len(found_leaks)} ({ours_count} with frames of the package's modules)")
        seen = canaries == [True]
        print(f"deliberate leak reported through the state module: {'yes' if seen else 'NO'}")
    failed = reports or found_leaks or (args.leak_check and canaries != [True])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
