#!/usr/bin/env bash
# Bounded fuzz run of the state module under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#     bash .ci/fuzz.sh VENV
#
# Run from the repository root. VENV is a virtual environment without the package (.ci/run
# makes one inside the clone): the package is built with the sanitizers into it, with its
# `fuzz` extra (atheris), and tests/fuzz/fuzz_state.py runs for FUZZ_SECONDS (default 90),
# starting from the saved inputs in tests/fuzz/regressions. The extension modules are built
# with clang and libFuzzer's coverage instrumentation, so the fuzzer is guided by their
# branches; run as root on Debian or Ubuntu, the script installs clang and its runtime with
# apt-get when they are missing. Without them it stops, unless FUZZ_ALLOW_GCC=1: then gcc's
# sanitizers are used, whose runtime takes the place of libFuzzer's coverage hooks, and the
# run mutates the saved inputs without coverage feedback. An input that fails is written to
# fuzz-artifacts/ and printed in base64, for tests/fuzz/regressions.
set -euo pipefail

venv=${1:-}
if [ -z "$venv" ] || [ ! -f "$venv/pyvenv.cfg" ]; then
    echo "fuzz: give a virtual environment to build into (bash .ci/fuzz.sh VENV);" \
        "nothing is installed into the interpreter on the PATH" >&2
    exit 2
fi
py=$venv/bin/python
seconds=${FUZZ_SECONDS:-90}
allow_gcc=${FUZZ_ALLOW_GCC:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# runtime NAME: the path of clang's static runtime library NAME for x86_64, in either of the
# layouts clang installs (lib/linux/libclang_rt.NAME-x86_64.a, or a per-target directory).
runtime() {
    local dir file
    for dir in "$(clang --print-runtime-dir 2>/dev/null)" "$(clang -print-resource-dir)/lib/linux"; do
        for file in "$dir/libclang_rt.$1-x86_64.a" "$dir/libclang_rt.$1.a"; do
            [ -f "$file" ] && { echo "$file"; return 0; }
        done
    done
    return 1
}
have_toolchain() {
    command -v clang++ >/dev/null 2>&1 && runtime asan >/dev/null && runtime asan_cxx >/dev/null &&
        runtime fuzzer_no_main >/dev/null
}
apt_install() {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >"$work/apt.log" 2>&1 ||
        { apt-get update -q >>"$work/apt.log" 2>&1 &&
            DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >>"$work/apt.log" 2>&1; }
}

if ! have_toolchain && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "== fuzz: installing clang and its libFuzzer runtime with apt-get"
    if apt_install clang && ! have_toolchain; then
        major=$(clang -dumpversion | cut -d. -f1)
        apt_install "libclang-rt-$major-dev" || true
    fi
fi

if have_toolchain; then
    # One preloaded library with the sanitizer runtime and libFuzzer, so that libFuzzer's
    # coverage callbacks (not the runtime's empty defaults) receive the extensions'
    # counters. The pre-init object cannot go into a shared library.
    cp "$(runtime asan)" "$work/asan.a"
    ar d "$work/asan.a" asan_preinit.cpp.o
    clang++ -shared -fPIC -o "$work/asan_with_fuzzer.so" \
        -Wl,--whole-archive "$work/asan.a" "$(runtime asan_cxx)" \
        "$(runtime fuzzer_no_main)" -Wl,--no-whole-archive \
        -lpthread -ldl -lrt -lm
    preload="$work/asan_with_fuzzer.so"
    sanitize="address,undefined,fuzzer-no-link"
    compiler=(CC=clang CXX=clang++)
    instrumented="yes (clang, libFuzzer coverage of the modules it drives: state, structured)"
elif [ "$allow_gcc" = 1 ]; then
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
    sanitize="address,undefined"
    compiler=()
    instrumented="no (gcc sanitizers, FUZZ_ALLOW_GCC=1: no coverage feedback)"
else
    apt_said=$(tail -n 1 "$work/apt.log" 2>/dev/null || true)
    echo "fuzz: FAILED: clang with libFuzzer's runtime (libclang_rt.fuzzer_no_main) cannot be" \
        "had here${apt_said:+ (apt-get: $apt_said)}; FUZZ_ALLOW_GCC=1 fuzzes with gcc's" \
        "sanitizers, without coverage feedback" >&2
    exit 1
fi

echo "== fuzz: building the package with -fsanitize=$sanitize"
"$py" -m pip install --quiet "numpy>=2.0" "scikit-build-core>=0.10" cmake ninja
env "${compiler[@]}" "$py" -m pip install --quiet --no-build-isolation \
    -Cbuild-dir="$work/build" -Ccmake.define.TAVROLIN_SANITIZE="$sanitize" ".[fuzz]"

echo "== fuzz: ${seconds} s; native instrumentation: $instrumented"
mkdir -p "$work/corpus" fuzz-artifacts
status=0
env LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$py" -W ignore tests/fuzz/fuzz_state.py -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=8192 -max_len=4096 -len_control=0 -artifact_prefix=fuzz-artifacts/ \
    "$work/corpus" tests/fuzz/regressions >"$work/log" 2>&1 || status=$?

grep -E "^INFO: Loaded|^#[0-9]+[[:space:]]+(INITED|DONE)" "$work/log" || true
if [ "$status" -ne 0 ]; then
    tail -n 80 "$work/log"
    for artifact in fuzz-artifacts/*; do
        [ -f "$artifact" ] && echo "failing input $artifact (base64): $(base64 -w0 "$artifact")"
    done
    echo "fuzz: FAILED (exit $status)"
    exit "$status"
fi
rmdir fuzz-artifacts 2>/dev/null || true
runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 executions in \2 s/p' "$work/log")
echo "fuzz executions: ${runs:-unknown}"
