#!/usr/bin/env bash
# CPU cost of QX Limiter next to the limiters Linux users pick today.
#
# Usage: bench/peers.sh [-r RUNS] [--drives "D..."] [--piece WAV]... [--bundle DIR] [--cli PATH]
#                       [--build-dir DIR] [--cpu N|none] [--no-install]
#
#   -r, --runs N       runs per plug-in, setting and programme (default 5, or $QX_PEERS_RUNS)
#   --drives "D..."    how far each piece is driven into the ceiling, in dB: its sample
#                      peak goes to -1 + D dBFS (default "0 3 6": light, medium and dense
#                      limiting)
#   --piece WAV        a piece of music to run (repeatable; 48 kHz stereo WAV as the host
#                      reads it); default: the synthetic 60 s programme below
#   --asc-music        the three orchestral tracks of Debian's asc-music as pieces, 60 s of
#                      each from 0:30, decoded to 48 kHz stereo float by ffmpeg (both
#                      installed like the peers)
#   --bundle DIR       our LV2 bundle (default $QX_LV2_BUNDLE, else
#                      build/lv2/qx-limiter.lv2)
#   --cli PATH         our renderer (default $QX_CLI, else build/tools/qx-limiter/qx-limiter)
#   --build-dir DIR    where the bench host, the test programme and the renders go
#                      (default $QX_PEERS_BUILD, else build-peers/); never the main build
#   --cpu N|none       the CPU every timed run is pinned to (default $QX_PEERS_CPU, else
#                      the last one this script may use); "none" lets the scheduler place
#                      them. On a virtual machine one CPU can run a quarter slower than
#                      another for minutes on end, and unpinned runs land on either, which
#                      skews a plug-in's median against the next
#   --no-install       do not install missing peer packages, just say what is missing
#
# Also read: QX_PEERS_BLOCK (host block size, default 512), QX_PEERS_LSP_OVS (LSP's
# oversampling index, default 6 = "Half x4 (3L)"), QX_PEERS_CALF_OVS (Calf's
# oversampling factor, default 4).
#
# Every piece is rendered at every drive (the default piece is one 60 s, 48 kHz stereo
# programme of bass, chords, drums and noise) through our LV2 in Master, Multiband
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
drives="0 3 6"
pieces=()
asc=0
bundle="${QX_LV2_BUNDLE:-$root/build/lv2/qx-limiter.lv2}"
cli="${QX_CLI:-$root/build/tools/qx-limiter/qx-limiter}"
build="${QX_PEERS_BUILD:-$root/build-peers}"
block="${QX_PEERS_BLOCK:-512}"
lsp_ovs="${QX_PEERS_LSP_OVS:-6}"
calf_ovs="${QX_PEERS_CALF_OVS:-4}"
case "$lsp_ovs" in 0) lsp_ovs_name="no oversampling" ;; 6) lsp_ovs_name="ovs Half x4 (3L)" ;; *) lsp_ovs_name="ovs index $lsp_ovs" ;; esac
cpu="${QX_PEERS_CPU:-last}"
install=1

die() { printf 'peers.sh: %s\n' "$*" >&2; exit 1; }
note() { printf 'peers.sh: %s\n' "$*" >&2; }

while [ $# -gt 0 ]; do
    case "$1" in
        -r|--runs) runs="${2:?$1 needs a value}"; shift 2 ;;
        --drives) drives="${2:?$1 needs a value}"; shift 2 ;;
        --piece) pieces+=("${2:?$1 needs a value}"); shift 2 ;;
        --asc-music) asc=1; shift ;;
        --bundle) bundle="${2:?$1 needs a value}"; shift 2 ;;
        --cli) cli="${2:?$1 needs a value}"; shift 2 ;;
        --build-dir) build="${2:?$1 needs a value}"; shift 2 ;;
        --cpu) cpu="${2:?$1 needs a value}"; shift 2 ;;
        --no-install) install=0; shift ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) die "unknown argument '$1' (try --help)" ;;
    esac
done
case "$runs" in ''|*[!0-9]*|0) die "--runs wants a positive whole number, not '$runs'" ;; esac
case "$block" in ''|*[!0-9]*|0) die "QX_PEERS_BLOCK wants a positive whole number, not '$block'" ;; esac
read -r -a drive_list <<< "$drives"
[ ${#drive_list[@]} -gt 0 ] || die "--drives wants at least one value"
for d in "${drive_list[@]}"; do
    awk -v d="$d" 'BEGIN { exit !(d ~ /^[0-9]+([.][0-9]+)?$/) }' || die "--drives wants dB values of 0 or more, not '$d'"
done
for f in "${pieces[@]}"; do [ -s "$f" ] || die "no piece at '$f'"; done

# The CPU the timed runs share.
pin=()
if [ "$cpu" != none ]; then
    command -v taskset >/dev/null || die "no taskset to pin the runs to a CPU (util-linux), or pass --cpu none"
    allowed="$(taskset -cp $$ | sed 's/.*: *//')"
    if [ "$cpu" = last ]; then cpu="$(printf '%s\n' "$allowed" | tr ',' '\n' | tail -n 1 | sed 's/.*-//')"; fi
    case "$cpu" in ''|*[!0-9]*) die "--cpu wants a CPU number or none, not '$cpu'" ;; esac
    taskset -c "$cpu" true 2>/dev/null || die "cannot run on CPU $cpu (this script may use $allowed)"
    pin=(taskset -c "$cpu")
fi

# Our own artefacts are used as built, never rebuilt from here.
[ -d "$bundle" ] || die "no LV2 bundle at '$bundle' (build the plug-in first, or pass --bundle)"
[ -x "$cli" ] || die "no qx-limiter at '$cli' (build it first, or pass --cli)"
case "$(realpath -m -- "$build")" in
    "$root/build"|"$root/build/"*) die "the bench's build directory must not be inside $root/build" ;;
esac

# Peer packages.
peer_packages=(x42-plugins lsp-plugins-lv2 calf-plugins)
if [ "$asc" = 1 ]; then peer_packages+=(asc-music ffmpeg); fi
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

# The programmes: every piece at every drive, its sample peak at the ceiling (-1 dBFS)
# plus the drive.
if [ "$asc" = 1 ]; then
    for track in /usr/share/games/asc/music/*.mp3; do
        [ -e "$track" ] || die "no tracks in /usr/share/games/asc/music (is asc-music installed?)"
        piece="$build/$(basename "$track" .mp3).wav"
        if [ ! -s "$piece" ]; then
            note "decoding $piece"
            ffmpeg -hide_banner -nostdin -loglevel error -y -ss 30 -t 60 -i "$track" -ar 48000 -ac 2 -c:a pcm_f32le "$piece" \
                || die "could not decode $track"
        fi
        pieces+=("$piece")
    done
fi
if [ ${#pieces[@]} -eq 0 ]; then
    synthetic="$build/programme.wav"
    if [ ! -s "$synthetic" ] || [ "$host" -nt "$synthetic" ]; then
        note "writing $synthetic"
        "$host" gen "$synthetic" 60 || die "could not write $synthetic"
    fi
    pieces=("$synthetic")
fi
programmes=()    # files
programme_names=()
for p in "${!pieces[@]}"; do
    for d in "${drive_list[@]}"; do
        f="$build/programme-$p-drive$d.wav"
        "$host" scale "${pieces[$p]}" "$f" "$(awk -v d="$d" 'BEGIN { print -1 + d }')" || die "could not write $f"
        programmes+=("$f")
        programme_names+=("$(basename "${pieces[$p]}" .wav)+${d}dB")
    done
done

# What runs: label | settings | how. "lv2:ARGS" runs the host, "cli:ARGS" our renderer;
# ARGS split at spaces, and a '~' inside one stands for a space.
ours="urn:quillonwick:qx-limiter"
ceil_lin=0.891251 # -1 dB
configs=(
    "QX Limiter LV2|Master, TP on|lv2:--uri $ours --port mode=0 --port tp=1 --port ceil=-1 --port rel=45"
    "QX Limiter LV2|Multiband, TP on|lv2:--uri $ours --port mode=1 --port tp=1 --port ceil=-1 --port rel=45"
    "QX Limiter LV2|Live 0 ms|lv2:--uri $ours --port mode=2 --port tp=0 --port ceil=-1 --port rel=45"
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

run_lv2() # index run programme args...
{
    local i="$1" r="$2" g="$3"; shift 3
    local programme="${programmes[$g]}"
    local extra=() out
    if [ "$r" = 1 ]; then extra+=(--true-peak); fi
    if [ "$1" = "--uri" ] && [ "$2" = "$ours" ]; then extra+=(--bundle "$bundle"); fi
    if ! out="$("${pin[@]}" "$host" run --block "$block" "${extra[@]}" "$@" "$programme" 2>"$errors")"; then
        cat "$errors" >&2
        die "${configs[$i]%%|*} could not be found or run (see above)"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t-\t%s\n' "$i" "$r" "$(field "$out" cpu_s)" "$(field "$out" audio_s)" \
        "$(field "$out" sample_peak_db)" "$(field "$out" true_peak_db)" "$(field "$out" rms_drop_db)" "$(field "$out" latency)" "$g" >> "$results"
}

run_cli() # index run programme args...
{
    local i="$1" r="$2" g="$3"; shift 3
    local programme="${programmes[$g]}"
    local out="$build/cli-$i.wav" t0 t1 json own gr latency
    t0="$EPOCHREALTIME"
    if ! json="$("${pin[@]}" "$cli" -j 1 -f --json --bits 32 -o "$out" "$@" "$programme" 2>"$errors")"; then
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
        # The first CLI setting (Master) speaks for the programme.
        if [ -n "$gr" ] && ! grep -q "^$g"$'\t' "$build/peers-max-gr.txt" 2>/dev/null; then
            printf '%s\t%s\n' "$g" "$gr" >> "$build/peers-max-gr.txt"
        fi
    fi
    # shellcheck disable=SC2086 # four words, meant to split
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$i" "$r" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')" "${seconds[$g]}" $figures "$own" "$g" \
        | tr ' ' '\t' >> "$results"
}

# Audio seconds of each programme (48 kHz stereo 32-bit float after its 44-byte header),
# for the CLI rows, which the host does not time.
seconds=()
for g in "${!programmes[@]}"; do
    seconds+=("$(awk -v b="$(stat -c %s "${programmes[$g]}")" 'BEGIN { printf "%.3f", (b - 44) / (48000 * 2 * 4) }')")
done

note "$runs run(s) of ${#configs[@]} settings on ${#programmes[@]} programme(s), $block-frame blocks; host $host${pin[*]:+, on CPU $cpu}"
for ((r = 1; r <= runs; ++r)); do
    for g in "${!programmes[@]}"; do
        for i in "${!configs[@]}"; do
            IFS='|' read -r label settings how <<< "${configs[$i]}"
            if [ -t 2 ]; then printf '\rpeers.sh: run %d/%d: %-16s %-24s %-30s' "$r" "$runs" "${programme_names[$g]}" "$label" "$settings" >&2; fi
            read -r -a args <<< "${how#*:}"
            args=("${args[@]//\~/ }")
            case "$how" in
                lv2:*) run_lv2 "$i" "$r" "$g" "${args[@]}" ;;
                cli:*) run_cli "$i" "$r" "$g" "${args[@]}" ;;
            esac
        done
    done
done
if [ -t 2 ]; then printf '\n' >&2; fi

# Median realtime factor (audio seconds / CPU seconds) of one setting on one programme.
median_rt() # index programme
{
    awk -F'\t' -v i="$1" -v g="$2" '$1 == i && $10 == g && $3 > 0 { print $4 / $3 }' "$results" | sort -g \
        | awk '{ v[NR] = $1 } END { if (NR == 0) { print "nan"; exit } m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m }'
}
first_run() { awk -F'\t' -v i="$1" -v g="$2" -v c="$3" '$1 == i && $2 == 1 && $10 == g { print $c }' "$results"; }
is_ours() { case "${configs[$1]%%|*}" in QX*|qx*) return 0 ;; *) return 1 ;; esac; }

declare -A rt
for i in "${!configs[@]}"; do
    for g in "${!programmes[@]}"; do rt[$i,$g]="$(median_rt "$i" "$g")"; done
done

cpu_model="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
printf '\nQX Limiter vs peers: %s piece(s) at %s dB drive into a -1 dB ceiling, 48 kHz stereo\n' "${#pieces[@]}" "${drive_list[*]}"
printf '%s run(s) each, %s-frame blocks, %s, %s cores, load %s\n' "$runs" "$block" "${cpu_model:-unknown CPU}" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$build/peers-max-gr.txt" ]; then
    printf 'max gain reduction (Master, CLI):'
    while IFS=$'\t' read -r g gr; do printf ' %s %s dB;' "${programme_names[$g]}" "$gr"; done < "$build/peers-max-gr.txt"
    printf '\n'
fi

# Table 1: median x realtime of every setting on every programme.
printf '\nx realtime (median of %s runs)\n%-24s %-30s' "$runs" "plug-in" "mode / settings"
for g in "${!programmes[@]}"; do printf ' %14s' "${programme_names[$g]}"; done
printf '\n'
for i in "${!configs[@]}"; do
    IFS='|' read -r label settings _ <<< "${configs[$i]}"
    printf '%-24s %-30s' "$label" "$settings"
    for g in "${!programmes[@]}"; do printf ' %14s' "${rt[$i,$g]}"; done
    printf '\n'
done
printf '* CLI rows: wall time of the whole run (start-up, file I/O, metering).\n'

# Table 2: our LV2 modes against each peer, programme by programme.
printf '\nours / peer (median realtime factors)\n'
for i in "${!configs[@]}"; do
    case "${configs[$i]}" in QX*) ;; *) continue ;; esac
    for p in "${!configs[@]}"; do
        is_ours "$p" && continue
        printf '%-18s / %-24s' "$(cut -d'|' -f2 <<< "${configs[$i]}")" "${configs[$p]%%|*}"
        for g in "${!programmes[@]}"; do
            printf ' %14s' "$(awk -v a="${rt[$i,$g]}" -v b="${rt[$p,$g]}" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }')"
        done
        printf '\n'
    done
done

# Table 3: what came out, from run 1 on the most driven programme of the first piece.
last=$(( ${#drive_list[@]} - 1 ))
printf '\noutput of run 1 on %s\n' "${programme_names[$last]}"
printf '%-24s %-30s %8s %8s %8s %8s\n' "plug-in" "mode / settings" "peak" "true pk" "RMS" "latency"
printf '%-24s %-30s %8s %8s %8s %8s\n' "" "" "dBFS" "dBTP" "drop dB" "samples"
for i in "${!configs[@]}"; do
    IFS='|' read -r label settings _ <<< "${configs[$i]}"
    latency="$(first_run "$i" "$last" 8)"
    [ "$latency" = nan ] && latency="n/a"
    printf '%-24s %-30s %8s %8s %8s %8s\n' "$label" "$settings" "$(first_run "$i" "$last" 5)" "$(first_run "$i" "$last" 6)" \
        "$(first_run "$i" "$last" 7)" "$latency"
done
