#!/usr/bin/env bash
# qx-limiter --learn next to ffmpeg's loudnorm, the tool users reach for to make a song
# a given loudness: on real, full-length music, how close each lands to the target
# loudness for the whole file, how many true-peak points it leaves over the ceiling, and
# what it costs in CPU time.
#
# Usage: bench/loudnorm.sh [--cli PATH] [--build-dir DIR] [--targets "-16 -14 -11"] [--music DIR] [--no-install]
#
#   --cli PATH         our renderer (default $QX_CLI, else build/tools/qx-limiter/qx-limiter)
#   --build-dir DIR    where the decoded tracks, the renders and the table go
#                      (default $QX_LOUDNORM_BUILD, else build-loudnorm/); never the main build
#   --targets "..."    integrated loudness targets in LUFS (default "-16 -14 -11")
#   --music DIR        the tracks, MP3 files (default /usr/share/games/asc/music, asc-music's)
#   --no-install       do not install missing packages, just say what is missing
#
# The music: the tracks of Debian's asc-music (orchestral game music, 5 to 7 minutes,
# MP3 at 22.05 kHz), each decoded once at its natural level to a 48 kHz, 24-bit stereo
# WAV. Every target is rendered with a -1 dB ceiling by
#
#   qx-limiter          --learn TARGET --ceil -1 (Master, True Peak on: the defaults)
#   loudnorm 1-pass     -af loudnorm=I=TARGET:TP=-1:LRA=11 (its dynamic mode)
#   loudnorm 2-pass     a measuring pass with print_format=json, then
#                       loudnorm=...:measured_I=...:measured_TP=...:linear=true
#
# to a 48 kHz, 24-bit WAV (loudnorm works at 192 kHz inside; its output is resampled back
# to 48 kHz as a user would). Each output is measured by `qx-limiter --measure --json
# --ceil -1`, whose loudness figures come from libebur128 and whose true peak and overs
# come from its fine (8x or more, windowed-sinc) meter, not from the limiter's detector.
# CPU time is user + system time of the whole command (both passes for 2-pass), from
# bash's `time`. Also timed: a plain render of each track by qx-limiter without learn.
#
# The table goes to stdout (Markdown) and to DIR/loudnorm-results.md.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cli="${QX_CLI:-$root/build/tools/qx-limiter/qx-limiter}"
build="${QX_LOUDNORM_BUILD:-$root/build-loudnorm}"
targets="-16 -14 -11"
ceiling=-1
lra=11
install=1
music=/usr/share/games/asc/music

die() { printf 'loudnorm.sh: %s\n' "$*" >&2; exit 1; }
note() { printf 'loudnorm.sh: %s\n' "$*" >&2; }

while [ $# -gt 0 ]; do
    case "$1" in
        --cli) cli="${2:?$1 needs a value}"; shift 2 ;;
        --build-dir) build="${2:?$1 needs a value}"; shift 2 ;;
        --targets) targets="${2:?$1 needs a value}"; shift 2 ;;
        --music) music="${2:?$1 needs a value}"; shift 2 ;;
        --no-install) install=0; shift ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        *) die "unknown argument '$1' (try --help)" ;;
    esac
done
for t in $targets; do
    awk -v t="$t" 'BEGIN { exit !(t + 0 == t && t <= -5 && t >= -40) }' || die "--targets: '$t' is not a loudness from -40 to -5 LUFS"
done

[ -x "$cli" ] || die "no qx-limiter at '$cli' (build it first, or pass --cli)"
"$cli" --help | grep -q -- '--measure' || die "$cli has no --measure (the report-only mode this benchmark measures with)"
case "$(realpath -m -- "$build")" in
    "$root/build"|"$root/build/"*) die "the benchmark's build directory must not be inside $root/build" ;;
esac

# Packages: the music, ffmpeg, and jq to read the JSON.
packages=(asc-music ffmpeg jq)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    cmd=(apt-get install -y --no-install-recommends "${missing[@]}")
    if [ "$install" = 0 ]; then
        die "missing packages; run: sudo ${cmd[*]}"
    elif [ "$(id -u)" = 0 ]; then
        note "installing ${missing[*]}"
        DEBIAN_FRONTEND=noninteractive "${cmd[@]}" >&2 || die "could not install ${missing[*]}"
    elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
        note "installing ${missing[*]} with sudo"
        sudo -n env DEBIAN_FRONTEND=noninteractive "${cmd[@]}" >&2 || die "could not install ${missing[*]}"
    else
        die "missing packages; run: sudo ${cmd[*]}"
    fi
fi

shopt -s nullglob
sources=("$music"/*.mp3)
shopt -u nullglob
[ ${#sources[@]} -gt 0 ] || die "no MP3 tracks in $music (is asc-music installed?)"

mkdir -p "$build/tracks" "$build/out"
errors="$build/stderr.txt"
ffmpeg=(ffmpeg -hide_banner -nostdin -loglevel error -y)

# Decoded once; a track that is already there is reused.
tracks=()
for src in "${sources[@]}"; do
    wav="$build/tracks/$(basename "${src%.*}").wav"
    if [ ! -s "$wav" ]; then
        note "decoding $(basename "$src") to 48 kHz, 24 bit"
        "${ffmpeg[@]}" -i "$src" -map 0:a:0 -ac 2 -ar 48000 -c:a pcm_s24le "$wav.tmp.wav" 2>"$errors" \
            || { cat "$errors" >&2; die "could not decode $src"; }
        mv "$wav.tmp.wav" "$wav"
    fi
    tracks+=("$wav")
done

# Runs a command; prints user + system CPU seconds. Its own output goes to $errors
# (stderr) and to the file named by $2 (stdout).
cpu_time() # stdout-file command...
{
    local out="$1" t
    shift
    local TIMEFORMAT='%3U %3S'
    t="$({ time "$@" >"$out" 2>"$errors"; } 2>&1)" || { cat "$errors" >&2; die "failed: $*"; }
    awk '{ printf "%.2f", $1 + $2 }' <<< "$t"
}

# integratedLufs truePeakDbtp overs of one file, by qx-limiter's report-only mode.
measure() # file
{
    local json
    json="$("$cli" --measure "$1" --json --ceil "$ceiling" 2>"$errors")" || { cat "$errors" >&2; die "could not measure $1"; }
    jq -r '.files[0] | if .ok then "\(.levels.integratedLufs) \(.levels.truePeakDbtp) \(.levels.overs)" else error(.error) end' <<< "$json" \
        | awk '{ printf "%.2f %.2f %d\n", $1, $2, $3 }' || die "unexpected --measure output for $1: $json"
}

results="$build/loudnorm-results.md"
rows=()
plain_rows=()
minutes() { awk -v s="$1" 'BEGIN { printf "%d:%02d", s / 60, s % 60 }'; }

for wav in "${tracks[@]}"; do
    name="$(basename "${wav%.wav}")"
    length="$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$wav")"
    m="$(measure "$wav")"; read -r in_i in_tp in_overs <<< "$m"
    note "$name ($(minutes "$length")): input ${in_i} LUFS, ${in_tp} dBTP"

    out="$build/out/$name-plain.wav"
    plain_cpu="$(cpu_time /dev/null "$cli" -q -f -j 1 "$wav" -o "$out" --ceil "$ceiling")"
    plain_rows+=("| $name | $(minutes "$length") | $in_i | $in_tp | $plain_cpu |")

    for target in $targets; do
        note "$name at $target LUFS"

        out="$build/out/$name$target-qx.wav"
        qx_cpu="$(cpu_time /dev/null "$cli" -q -f -j 1 "$wav" -o "$out" --ceil "$ceiling" --learn "$target")"
        m="$(measure "$out")"; read -r qx_i qx_tp qx_overs <<< "$m"

        out="$build/out/$name$target-loudnorm1.wav"
        ln1_cpu="$(cpu_time /dev/null "${ffmpeg[@]}" -i "$wav" -af "loudnorm=I=$target:TP=$ceiling:LRA=$lra" \
                   -ar 48000 -c:a pcm_s24le "$out")"
        m="$(measure "$out")"; read -r ln1_i ln1_tp ln1_overs <<< "$m"

        # Two passes: loudnorm prints its measurement as JSON at the end of its log.
        out="$build/out/$name$target-loudnorm2.wav"
        log="$build/out/$name$target-loudnorm2-pass1.txt"
        pass1_cpu="$(cpu_time /dev/null ffmpeg -hide_banner -nostdin -y -i "$wav" \
                     -af "loudnorm=I=$target:TP=$ceiling:LRA=$lra:print_format=json" -f null -)"
        cp "$errors" "$log"
        stats="$(sed -n '/^{/,/^}/p' "$log")"
        get() { jq -r ".$1" <<< "$stats"; }
        pass2="loudnorm=I=$target:TP=$ceiling:LRA=$lra:measured_I=$(get input_i):measured_TP=$(get input_tp)"
        pass2+=":measured_LRA=$(get input_lra):measured_thresh=$(get input_thresh):offset=$(get target_offset):linear=true"
        pass2_cpu="$(cpu_time /dev/null "${ffmpeg[@]}" -i "$wav" -af "$pass2" -ar 48000 -c:a pcm_s24le "$out")"
        ln2_cpu="$(awk -v a="$pass1_cpu" -v b="$pass2_cpu" 'BEGIN { printf "%.2f", a + b }')"
        m="$(measure "$out")"; read -r ln2_i ln2_tp ln2_overs <<< "$m"

        for tool in qx ln1 ln2; do
            case "$tool" in
                qx) label="qx-limiter --learn"; i="$qx_i"; tp="$qx_tp"; overs="$qx_overs"; cpu="$qx_cpu" ;;
                ln1) label="loudnorm 1-pass"; i="$ln1_i"; tp="$ln1_tp"; overs="$ln1_overs"; cpu="$ln1_cpu" ;;
                ln2) label="loudnorm 2-pass linear"; i="$ln2_i"; tp="$ln2_tp"; overs="$ln2_overs"; cpu="$ln2_cpu" ;;
            esac
            error="$(awk -v i="$i" -v t="$target" 'BEGIN { printf "%+.2f", i - t }')"
            rows+=("| $name | $target | $label | $i | $error | $tp | $overs | $cpu |")
        done
    done
done

{
    printf '## qx-limiter --learn next to ffmpeg loudnorm (ceiling %s dB)\n\n' "$ceiling"
    printf '%s; %s; %s; %d CPU(s).\n\n' "$("$cli" --version)" "$(ffmpeg -version | head -n 1 | cut -d' ' -f1-3)" \
        "$(uname -m)" "$(nproc)"
    printf '| track | target LUFS | tool | integrated LUFS | error LU | true peak dBTP | overs | CPU s |\n'
    printf '|---|---|---|---|---|---|---|---|\n'
    printf '%s\n' "${rows[@]}"
    printf '\nPlain render (qx-limiter, no learn, ceiling %s dB) and the input as decoded:\n\n' "$ceiling"
    printf '| track | length | input LUFS | input true peak dBTP | CPU s |\n|---|---|---|---|---|\n'
    printf '%s\n' "${plain_rows[@]}"
    printf '\nLoudness by libebur128 and true peak by the fine meter, both through `qx-limiter --measure`;\n'
    printf 'overs: true-peak points over %s dBTP. CPU: user + system time of the whole command.\n' "$ceiling"
} | tee "$results"
note "table in $results"
