#!/usr/bin/env bash
# Bounded fuzz run of the state module under AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Run from the repository root inside an activated virtual environment that does not have the
# package. It builds the package with the sanitizers into that environment (with its `fuzz`
# extra, which brings atheris) and runs tests/fuzz/fuzz_state.py for FUZZ_SECONDS (default 90),
# starting from the saved inputs in tests/fuzz/regressions. With clang and its libFuzzer
# runtime the extension modules are built with coverage instrumentation as well, so the fuzzer
# is guided by their branches. Without clang (or with FUZZ_CLANG=0) the build uses gcc's
# sanitizers, whose runtime takes the place of libFuzzer's coverage hooks: that run mutates the
# saved inputs without coverage feedback. An input that fails is written to fuzz-artifacts/ and
# printed in base64, for tests/fuzz/regressions.
set -euo pipefail

seconds=${FUZZ_SECONDS:-90}
use_clang=${FUZZ_CLANG:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$use_clang" = 1 ] && ! command -v clang >/dev/null 2>&1 && [ "$(id -u)" = 0 ] &&
    command -v apt-get >/dev/null 2>&1; then
    echo "== fuzz: installing clang for coverage-instrumented extensions"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q clang >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q clang >/dev/null 2>&1; } ||
        echo "clang could not be installed"
fi

preload=""
if [ "$use_clang" = 1 ] && command -v clang >/dev/null 2>&1; then
    runtime="$(clang -print-resource-dir)/lib/linux"
    if [ -f "$runtime/libclang_rt.asan-x86_64.a" ] &&
        [ -f "$runtime/libclang_rt.fuzzer_no_main-x86_64.a" ]; then
        # One preloaded library with the sanitizer runtime and libFuzzer, so that libFuzzer's
        # coverage callbacks (not the runtime's empty defaults) receive the extensions'
        # counters. The pre-init object cannot go into a shared library.
        cp "$runtime/libclang_rt.asan-x86_64.a" "$work/asan.a"
        ar d "$work/asan.a" asan_preinit.cpp.o
        clang++ -shared -fPIC -o "$work/asan_with_fuzzer.so" \
            -Wl,--whole-archive "$work/asan.a" "$runtime/libclang_rt.asan_cxx-x86_64.a" \
            "$runtime/libclang_rt.fuzzer_no_main-x86_64.a" -Wl,--no-whole-archive \
            -lpthread -ldl -lrt -lm
        preload="$work/asan_with_fuzzer.so"
        sanitize="address,undefined,fuzzer-no-link"
        compiler=(CC=clang CXX=clang++)
        instrumented="yes (clang, libFuzzer coverage of both extension modules)"
    fi
fi
if [ -z "$preload" ]; then
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
    sanitize="address,undefined"
    compiler=()
    instrumented="no (gcc sanitizers, no coverage feedback)"
fi

echo "== fuzz: building the package with -fsanitize=$sanitize"
python -m pip install --quiet "numpy>=2.0" "scikit-build-core>=0.10" cmake ninja
env "${compiler[@]}" python -m pip install --quiet --no-build-isolation \
    -Cbuild-dir="$work/build" -Ccmake.define.TAVROLIN_SANITIZE="$sanitize" ".[fuzz]"

echo "== fuzz: ${seconds} s; native instrumentation: $instrumented"
mkdir -p "$work/corpus" fuzz-artifacts
status=0
env LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    python -W ignore tests/fuzz/fuzz_state.py -max_total_time="$seconds" -timeout=30 \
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
