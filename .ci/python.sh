#!/usr/bin/env bash
# Prints the absolute path of the Python 3.11 interpreter CI makes its virtual environments
# with: python3.11 when it is on the PATH, else python3 if that is 3.11. Otherwise one line on
# stderr says what was found, and the exit status is 1.
set -uo pipefail

found=()
for name in python3.11 python3; do
    command -v "$name" >/dev/null 2>&1 || continue
    version=$("$name" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
    if [ "$version" = 3.11 ]; then
        "$name" -c 'import sys; print(sys.executable)'
        exit 0
    fi
    found+=("$name is ${version:-unusable}")
done
if [ ${#found[@]} -eq 0 ]; then
    found=("neither python3.11 nor python3 is on the PATH")
fi
message=$(printf '%s; ' "${found[@]}")
echo "CI needs Python 3.11 (python3.11, or python3 being 3.11): ${message%; }" >&2
exit 1
