#!/usr/bin/env bash
# CPU cost of QX Limiter next to the limiters Linux users pick today.
#
# Usage: bench/peers.sh [-r RUNS] [--bundle DIR] [--cli PATH] [--build-dir DIR] [--no-install]
#
#   -r, --runs N       runs per plug-in and setting (default 5, or $QX_PEERS_RUNS)
#   --bundle DIR       our LV2 bundle (default $QX_LV2_BUNDLE, else
#                      build/plugin/QXLimiter_artefacts/Release/LV2/QX Limiter.lv2)
#   --cli PATH         our renderer (default $QX_CLI, else build/tools/qx-limiter/qx-limiter)
#   --build-dir DIR    where the bench host, the test programme and the renders go
#                      (default $QX_PEERS_BUILD, else build-peers/); never the main build
#   --no-install       do not install missing peer packages, just say what is missing
#
# Also read: QX_PEERS_BLOCK (host block size, default 512), QX_PEERS_LSP_OVS (LSP's
# oversampling index, default 6 = "Half x4 (3L)"), QX_PEERS_CALF_OVS (Calf's
# oversampling factor, default 4).
#
# It renders one 60 s, 48 kHz stereo programme (bass, chords, drums, noise; sample peak
# +5 dBFS, so a -1 dB ceiling takes up to 6 dB off) through our LV2 in Master, Multiband
# and Live 0 ms, through x42-dpl, LSP Limiter Stereo, Calf Limiter and Calf Multiband
# Limiter, each run in its own process of a small lilv host (bench/peers/peer_bench.cpp,
# compiled here when out of date) that times only its run loop in thread CPU time, and
# through our qx-limiter CLI, timed by wall clock over the whole run. Settings: ceiling
# -1 dB, release 45 ms (LSP stops at 20 ms), true-peak detection on where offered.
# Runs are interleaved so a busy machine spreads its noise over every row.
#
# Peers come from Debian: x42-plugins, lsp-plugins-lv2, calf-plugins. When they are
# missing the script installs them as root or through non-interactive sudo.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${QX_PEERS_RUNS:-5}"
bundle="${QX_LV2_BUNDLE:-$root/build/plugin/QXLimiter_artefacts/Release/LV2/QX Limiter.lv2}"
cli="${QX_CLI:-$root/build/tools/qx-limiter/qx-limiter}"
build="${QX_PEERS_BUILD:-$root/build-peers}"
block="${QX_PEERS_BLOCK:-512}"
lsp_ovs="${QX_PEERS_LSP_OVS:-6}"
calf_ovs="${QX_PEERS_CALF_OVS:-4}"
case "$lsp_ovs" in 0) lsp_ovs_name="no oversampling" ;; 6) lsp_ovs_name="ovs Half x4 (3L)" ;; *) lsp_ovs_name="ovs index $lsp_ovs" ;; esac
install=1

die() { printf 'peers.sh: %s\n' "$*" >&2; exit 1; }
note() { printf 'peers.sh: %s\n' "$*" >&2; }

while [ $# -gt 0 ]; do
    case "$1" in
        -r|--runs) runs="${2:?$1 needs a value}"; shift 2 ;;
        --bundle) bundle="${2:?$1 needs a value}"; shift 2 ;;
        --cli) cli="${2:?$1 needs a value}"; shift 2 ;;
        --build-dir) build="${2:?$1 needs a value}"; shift 2 ;;
        --no-install) install=0; shift ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) die "unknown argument '$1' (try --help)" ;;
    esac
done
case "$runs" in ''|*[!0-9]*|0) die "--runs wants a positive whole number, not '$runs'" ;; esac
case "$block" in ''|*[!0-9]*|0) die "QX_PEERS_BLOCK wants a positive whole number, not '$block'" ;; esac

# Our own artefacts are used as built, never rebuilt from here.
[ -d "$bundle" ] || die "no LV2 bundle at '$bundle' (build the plug-in first, or pass --bundle)"
[ -x "$cli" ] || die "no qx-limiter at '$cli' (build it first, or pass --cli)"
case "$(realpath -m -- "$build")" in
    "$root/build"|"$root/build/"*) die "the bench's build directory must not be inside $root/build" ;;
esac

# Peer packages.
peer_packages=(x42-plugins lsp-plugins-lv2 calf-plugins)
missing=()
for p in "${peer_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    cmd=(apt-get install -y "${missing[@]}")
    if [ "$install" = 0 ]; then
        die "missing peer plug-ins; run: sudo ${cmd[*]}"
    elif [ "$(id -u)" = 0 ]; then
        note "installing ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive "${cmd[@]}" >&2 || die "could not install ${missing[*]}"
    elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        note "installing ${missing[*]} with sudo"
        sudo -n env DEBIAN_FRONTEND=noninteractive "${cmd[@]}" >&2 || die "could not install ${missing[*]}"
    else
        die "missing peer plug-ins; run: sudo ${cmd[*]}"
    fi
fi

# The bench host.
command -v c++ >/dev/null || die "no C++ compiler (run scripts/bootstrap)"
pkg-config --exists lilv-0 2>/dev/null || die "no lilv development files (apt-get install liblilv-dev lv2-dev)"
mkdir -p "$build"
host="$build/peer_bench"
src="$root/bench/peers/peer_bench.cpp"
if [ ! -x "$host" ] || [ "$src" -nt "$host" ]; then
    note "compiling $host"
    # shellcheck disable=SC2046 # pkg-config's flags are meant to split
    c++ -O2 -std=c++20 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion \
        -o "$host.new" "$src" $(pkg-config --cflags --libs lilv-0) || die "could not compile $src"
    mv "$host.new" "$host"
fi

# The programme.
programme="$build/programme.wav"
if [ ! -s "$programme" ] || [ "$host" -nt "$programme" ]; then
    note "writing $programme"
    "$host" gen "$programme" 60 || die "could not write $programme"
fi

# What runs: label | settings | how. "lv2:ARGS" runs the host, "cli:ARGS" our renderer;
# ARGS split at spaces, and a '~' inside one stands for a space.
ours="urn:quillonwick:qx-limiter"
ceil_lin=0.891251 # -1 dB
configs=(
    "QX Limiter LV2|Master, TP on|lv2:--uri $ours --param mode=0 --param tp=1 --param ceil=-1 --param rel=45"
    "QX Limiter LV2|Multiband, TP on|lv2:--uri $ours --param mode=1 --param tp=1 --param ceil=-1 --param rel=45"
    "QX Limiter LV2|Live 0 ms|lv2:--uri $ours --param mode=2 --param tp=0 --param ceil=-1 --param rel=45"
    "qx-limiter CLI *|Master, TP on|cli:--mode Master --tp On --ceil -1 --rel 45"
    "qx-limiter CLI *|Multiband, TP on|cli:--mode Multiband --tp On --ceil -1 --rel 45"
    "qx-limiter CLI *|Live 0 ms|cli:--mode Live~0~ms --tp Off --ceil -1 --rel 45"
    "x42-dpl|TP on, rel 45 ms|lv2:--uri http://gareus.org/oss/lv2/dpl#stereo --port threshold=-1 --port release=0.045 --port truepeak=1"
    "LSP Limiter Stereo|$lsp_ovs_name, rel 20 ms|lv2:--uri http://lsp-plug.in/plugins/lv2/limiter_stereo --port th=$ceil_lin --port rt=20 --port ovs=$lsp_ovs --port boost=0 --port alr=0"
    "Calf Limiter|oversampling ${calf_ovs}x, rel 45 ms|lv2:--uri http://calf.sourceforge.net/plugins/Limiter --port limit=$ceil_lin --port release=45 --port oversampling=$calf_ovs --port auto_level=0"
    "Calf Multiband Limiter|oversampling ${calf_ovs}x, rel 45 ms|lv2:--uri http://calf.sourceforge.net/plugins/MultibandLimiter --port limit=$ceil_lin --port release=45 --port oversampling=$calf_ovs --port auto_level=0"
)

# key=value from one line of the host's output
field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1; }

results="$build/peers-results.tsv"
: > "$results"
rm -f "$build/peers-max-gr.txt"
errors="$build/peers-stderr.txt"

run_lv2() # index run args...
{
    local i="$1" r="$2"; shift 2
    local extra=() out
    if [ "$r" = 1 ]; then extra+=(--true-peak); fi
    if [ "$1" = "--uri" ] && [ "$2" = "$ours" ]; then extra+=(--bundle "$bundle"); fi
    if ! out="$("$host" run --block "$block" "${extra[@]}" "$@" "$programme" 2>"$errors")"; then
        cat "$errors" >&2
        die "${configs[$i]%%|*} could not be found or run (see above)"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$r" "$(field "$out" cpu_s)" "$(field "$out" audio_s)" \
        "$(field "$out" sample_peak_db)" "$(field "$out" true_peak_db)" "$(field "$out" rms_drop_db)" "$(field "$out" latency)" >> "$results"
}

run_cli() # index run args...
{
    local i="$1" r="$2"; shift 2
    local out="$build/cli-$i.wav" t0 t1 json own gr latency
    t0="$EPOCHREALTIME"
    if ! json="$("$cli" -j 1 -f --json --bits 32 -o "$out" "$@" "$programme" 2>"$errors")"; then
        cat "$errors" >&2
        die "qx-limiter failed on $programme"
    fi
    t1="$EPOCHREALTIME"
    own="$(printf '%s\n' "$json" | sed -n 's/.*"realtimeFactor": *\([0-9.]*\).*/\1/p' | head -n 1)"
    local figures="- - - -"
    if [ "$r" = 1 ]; then
        local m
        m="$("$host" measure --true-peak --ref "$programme" "$out")" || die "could not measure $out"
        latency="$(printf '%s\n' "$json" | sed -n 's/.*"latencySamples": *\([0-9]*\).*/\1/p')"
        figures="$(field "$m" sample_peak_db) $(field "$m" true_peak_db) $(field "$m" rms_drop_db) ${latency:--}"
        gr="$(printf '%s\n' "$json" | sed -n 's/.*"maxGainReductionDb": *\([0-9.]*\).*/\1/p' | head -n 1)"
        if [ -n "$gr" ] && [ ! -s "$build/peers-max-gr.txt" ]; then printf '%s\n' "$gr" > "$build/peers-max-gr.txt"; fi
    fi
    # shellcheck disable=SC2086 # four words, meant to split
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$r" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')" 60 $figures "$own" \
        | tr ' ' '\t' >> "$results"
}

note "$runs run(s) of ${#configs[@]} settings, $block-frame blocks; host $host"
for ((r = 1; r <= runs; ++r)); do
    for i in "${!configs[@]}"; do
        IFS='|' read -r label settings how <<< "${configs[$i]}"
        if [ -t 2 ]; then printf '\rpeers.sh: run %d/%d: %-24s %-30s' "$r" "$runs" "$label" "$settings" >&2; fi
        read -r -a args <<< "${how#*:}"
        args=("${args[@]//\~/ }")
        case "$how" in
            lv2:*) run_lv2 "$i" "$r" "${args[@]}" ;;
            cli:*) run_cli "$i" "$r" "${args[@]}" ;;
        esac
    done
done
if [ -t 2 ]; then printf '\n' >&2; fi

# Table.
stats() # index -> "min median max" of the timing column
{
    awk -F'\t' -v i="$1" '$1 == i { print $3 }' "$results" | sort -g \
        | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.4f %.4f %.4f", v[1], m, v[NR] }'
}
first_run() { awk -F'\t' -v i="$1" -v c="$2" '$1 == i && $2 == 1 { print $c }' "$results"; }

declare -A med_rt
fastest_peer=""
fastest_rt=0
for i in "${!configs[@]}"; do
    read -r lo med hi <<< "$(stats "$i")"
    med_rt[$i]="$(awk -v m="$med" 'BEGIN { printf "%.2f", 60 / m }')"
    label="${configs[$i]%%|*}"
    case "$label" in QX*|qx*) ;; *)
        if awk -v a="${med_rt[$i]}" -v b="$fastest_rt" 'BEGIN { exit !(a > b) }'; then fastest_rt="${med_rt[$i]}"; fastest_peer="$i"; fi ;;
    esac
done

cpu_model="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
printf '\nQX Limiter vs peers: 60 s stereo 48 kHz programme, sample peak +5 dBFS'
[ -s "$build/peers-max-gr.txt" ] && printf ' (max gain reduction %s dB at -1 dB)' "$(cat "$build/peers-max-gr.txt")"
printf '\n%s run(s) each, %s-frame blocks, %s, %s cores, load %s\n\n' "$runs" "$block" "${cpu_model:-unknown CPU}" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"

row() { printf '%-24s %-30s %8s %8s %8s  %8s %8s %8s  %10s  %7s %7s %7s %7s\n' "$@"; }
row "plug-in" "mode / settings" "CPU s" "" "" "x realtime" "" "" "ours /" "peak" "true pk" "RMS" "latency"
row "" "" "min" "median" "max" "min" "median" "max" "fastest" "dBFS" "dBTP" "drop dB" "samples"
for i in "${!configs[@]}"; do
    IFS='|' read -r label settings _ <<< "${configs[$i]}"
    read -r lo med hi <<< "$(stats "$i")"
    ratio="-"
    case "$label" in QX*|qx*) ratio="$(awk -v a="${med_rt[$i]}" -v b="$fastest_rt" 'BEGIN { printf "%.3f", a / b }')" ;; esac
    latency="$(first_run "$i" 8)"
    [ "$latency" = nan ] && latency="n/a"
    row "$label" "$settings" "$lo" "$med" "$hi" \
        "$(awk -v s="$hi" 'BEGIN { printf "%.1f", 60 / s }')" "$(awk -v s="$med" 'BEGIN { printf "%.1f", 60 / s }')" \
        "$(awk -v s="$lo" 'BEGIN { printf "%.1f", 60 / s }')" \
        "$ratio" "$(first_run "$i" 5)" "$(first_run "$i" 6)" "$(first_run "$i" 7)" "$latency"
done

cli_own=""
for i in "${!configs[@]}"; do
    case "${configs[$i]}" in qx-limiter*)
        IFS='|' read -r _ settings _ <<< "${configs[$i]}"
        own="$(awk -F'\t' -v i="$i" '$1 == i { print $9 }' "$results" | sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
        cli_own="$cli_own${cli_own:+, }$settings ${own}x" ;;
    esac
done
printf '\n* CLI rows: wall time of the whole run (start-up, file I/O, metering); its own figure (median): %s\n' "$cli_own"
printf 'Fastest peer: %s (%s, %sx). Peaks, RMS drop and latency from run 1; true peak by a 4x BS.1770-style meter.\n' \
    "${configs[$fastest_peer]%%|*}" "$(cut -d'|' -f2 <<< "${configs[$fastest_peer]}")" "$(awk -v f="$fastest_rt" 'BEGIN { printf "%.1f", f }')"

# Our LV2 modes against each peer: realtime factor of ours / the peer's (medians).
printf '\nours / peer (median realtime factors)\n%-24s' ""
peers=()
for i in "${!configs[@]}"; do case "${configs[$i]}" in QX*|qx*) ;; *) peers+=("$i") ;; esac; done
for p in "${peers[@]}"; do printf ' %22s' "${configs[$p]%%|*}"; done
printf '\n'
for i in "${!configs[@]}"; do
    case "${configs[$i]}" in QX*)
        printf '%-24s' "$(cut -d'|' -f2 <<< "${configs[$i]}")"
        for p in "${peers[@]}"; do printf ' %22s' "$(awk -v a="${med_rt[$i]}" -v b="${med_rt[$p]}" 'BEGIN { printf "%.3f", a / b }')"; done
        printf '\n' ;;
    esac
done
