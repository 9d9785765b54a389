#!/usr/bin/env bash
# Sanitizer stage of CI, called by .ci/run from the repository root:
#
#     bash .ci/sanitize.sh VENV
#
#   1. builds the extensions with AddressSanitizer and UndefinedBehaviorSanitizer into VENV, a
#      virtual environment of its own without the package (.ci/run makes .venv-ci-asan/);
#   2. runs the unit and integration suites with the sanitizer runtime preloaded and Python's
#      allocator replaced by malloc, so that ASan sees every object;
#   3. runs LeakSanitizer over every operation, success and failure paths
#      (tests/leakcheck/exercise.py), with suppressions only for the interpreter's and NumPy's
#      own blocks (tests/leakcheck/lsan.supp).
#
# The sanitizers write their reports to log files (subprocesses of the tests included), which
# tests/leakcheck/read_reports.py counts: any report, and any leak, fails the stage.
set -euo pipefail

if [ -z "${1:-}" ] || [ ! -f "$1/pyvenv.cfg" ]; then
    echo "sanitize: give a virtual environment to build into (bash .ci/sanitize.sh VENV)" >&2
    exit 2
fi
venv=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
root=$PWD
logs=$venv/logs
py=$venv/bin/python
started=$SECONDS

if ! command -v g++ >/dev/null 2>&1; then
    apt-get update
    apt-get install -y --no-install-recommends g++
fi
# The runtime preloaded must be the one of the compiler that builds the extensions.
export CXX=g++
asan_runtime=$(g++ -print-file-name=libasan.so)
ubsan_runtime=$(g++ -print-file-name=libubsan.so)
for runtime in "$asan_runtime" "$ubsan_runtime"; do
    if [[ $runtime != /* || ! -e $runtime ]]; then
        echo "sanitize: g++ has no sanitizer runtime ($runtime)" >&2
        exit 1
    fi
done

echo "== sanitizers: build with -fsanitize=address,undefined"
"$py" -m pip install --quiet "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja
# RelWithDebInfo: reports name functions and source lines (at -O1, baseline CPU only: see
# CMakeLists.txt). pytest-xdist: see the suite below.
"$py" -m pip install --quiet --no-build-isolation \
    -Ccmake.define.TAVROLIN_SANITIZE=address,undefined \
    -Ccmake.build-type=RelWithDebInfo \
    -Cbuild-dir="$venv/build" \
    "$root[test]"

site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
# Every extension module the package installs, whatever its folder.
mapfile -t extensions < <(find "$site/tavrolin" -name '*.so' | sort)
if [ "${#extensions[@]}" -eq 0 ]; then
    echo "sanitize: no extension module installed under $site/tavrolin" >&2
    exit 1
fi
for extension in "${extensions[@]}"; do
    # Not grep -q: stopping at the first match can end ldd with SIGPIPE, a failure to pipefail.
    if ! ldd "$extension" | grep libasan >/dev/null; then
        echo "sanitize: $extension is not instrumented" >&2
        exit 1
    fi
done

rm -rf "$logs"
mkdir -p "$logs/suite" "$logs/leaks"

# sanitized LOG_DIR ASAN_OPTIONS COMMAND...: runs COMMAND with the runtime preloaded, every
# report of every process going to a log file under $logs/LOG_DIR.
sanitized() {
    local dir=$1 asan_options=$2
    shift 2
    env "LD_PRELOAD=$asan_runtime:$ubsan_runtime" PYTHONMALLOC=malloc \
        "ASAN_OPTIONS=$asan_options:suppressions=$root/tests/leakcheck/asan.supp:log_path=$logs/$dir/asan" \
        "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$logs/$dir/ubsan" \
        "$@"
}

echo "== sanitizers: the unit and integration suites"
# Several times slower under the sanitizers: spread over up to eight worker processes.
workers=$(nproc)
workers=$((workers < 8 ? workers : 8))
# The two suites bind the state module to different siblings: one pytest process each.
suite_status=0
for suite in unit integration; do
    sanitized suite detect_leaks=0:halt_on_error=1 \
        "$py" -m pytest -q -p no:cacheprovider -n "$workers" "tests/$suite" || suite_status=$?
done
suite_reports_status=0
"$py" tests/leakcheck/read_reports.py "$logs/suite" || suite_reports_status=$?

echo "== sanitizers: LeakSanitizer over every operation"
# The interpreter is built without frame pointers: only the slow unwinder follows a stack
# from an allocation through it into the extension modules. The exit code stays 0 on leaks
# (the deliberate one is always there); the logs decide.
exercise_status=0
LSAN_OPTIONS="suppressions=$root/tests/leakcheck/lsan.supp:print_suppressions=1" \
    sanitized leaks \
    detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0:malloc_context_size=64:exitcode=0 \
    "$py" tests/leakcheck/exercise.py || exercise_status=$?
leak_status=0
"$py" tests/leakcheck/read_reports.py --leak-check "$logs/leaks" || leak_status=$?

echo "== sanitizers: suite exit $suite_status, leak check exit $exercise_status," \
    "$((SECONDS - started)) s"
if ((suite_status || suite_reports_status || exercise_status || leak_status)); then
    echo "sanitize: FAILED (logs in $logs)" >&2
    exit 1
fi
