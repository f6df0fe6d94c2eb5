#!/usr/bin/env bash
# Interleaved A/B of benchmark binaries on a shared, noisy machine.
#
# Usage: bench/ab.sh [-n RUNS] FILTER BINARY...
#
# Runs each BINARY (a Google Benchmark program such as build/bench/qx_bench_plugin,
# or a copy of one built from another commit) RUNS times (default 7) with
# --benchmark_filter=FILTER, taking turns so that a busy spell hits every binary alike,
# and prints for each benchmark the least and the median "time/frame" in ns. Quote the
# least as the figure least disturbed by other work, the median as the typical one.
set -euo pipefail

runs=7
if [ "${1:-}" = "-n" ]; then runs="${2:?-n needs a value}"; shift 2; fi
[ $# -ge 2 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
filter="$1"; shift
case "$runs" in ''|*[!0-9]*|0) echo "ab.sh: -n wants a positive whole number" >&2; exit 2 ;; esac

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for ((r = 1; r <= runs; ++r)); do
    for b in "$@"; do
        "$b" --benchmark_filter="$filter" 2>/dev/null \
            | sed -n "s|^\(BM_[^ ]*\) .*time/frame=\([0-9.]*\)\(.s\).*|$b\t\1\t\2\t\3|p" >> "$out"
    done
done

sort -t$'\t' -k2,2 -k1,1 -k3,3g "$out" | awk -F'\t' '
    { key = $2 "\t" $1; v[key, ++n[key]] = $3; unit[key] = $4; if (!(key in seen)) { seen[key] = 1; order[++k] = key } }
    END {
        for (i = 1; i <= k; ++i) {
            key = order[i]; c = n[key]
            med = c % 2 ? v[key, (c + 1) / 2] : (v[key, c / 2] + v[key, c / 2 + 1]) / 2
            split(key, part, "\t")
            printf "%-60s %-40s least %9.3f%s  median %9.3f%s\n", part[1], part[2], v[key, 1], unit[key], med, unit[key]
        }
    }'
