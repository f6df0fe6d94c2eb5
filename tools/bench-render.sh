#!/usr/bin/env bash
# Realtime factor of qx-limiter rendering a 60 s stereo 48 kHz file in each mode, with
# and without --learn. The figure is audio seconds per wall-clock second of the whole
# job (read, learn, render, write), one file at a time (-j 1), median of RUNS runs.
#
#   tools/bench-render.sh [path/to/qx-limiter] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-$root/build/tools/qx-limiter/qx-limiter}"
runs="${2:-3}"
[[ -x "$exe" ]] || { echo "no qx-limiter at $exe (build it: cmake --build build --target qx-limiter)" >&2; exit 2; }
exe="$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

# The demo programme, 60 s long, is the test file.
"$exe" --demo --demo-seconds 60 --quiet >/dev/null
mv qx-demo-in.wav bench-60s.wav
rm -f qx-demo-out.wav

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-12s %-8s %12s %12s\n' "mode" "learn" "realtime" "seconds"
for mode in "Master" "Multiband" "Live 0 ms"; do
    for learn in no yes; do
        factors=() times=()
        for ((i = 0; i < runs; ++i)); do
            args=(bench-60s.wav -o out.wav --force --json -j 1 --mode "$mode")
            [[ $learn == yes ]] && args+=(--learn -14)
            json="$("$exe" "${args[@]}")"
            factors+=("$(sed -n 's/.*"realtimeFactor": \([0-9.]*\).*/\1/p' <<<"$json")")
            times+=("$(sed -n 's/.*"seconds": \([0-9.]*\).*/\1/p' <<<"$json")")
        done
        printf '%-12s %-8s %11sx %11ss\n' "$mode" "$learn" \
            "$(printf '%s\n' "${factors[@]}" | median)" "$(printf '%s\n' "${times[@]}" | median)"
    done
done
echo "(median of $runs runs; $(nproc) cores; $("$exe" --version))"
