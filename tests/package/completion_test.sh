#!/usr/bin/env bash
# qx-limiter's bash completion, as bash-completion loads it, against the program itself:
# a table of command lines and what a TAB must offer.
#
# Usage: completion_test.sh COMPLETION_FILE QX_LIMITER
set -uo pipefail
completion=$1
program=$2

source /usr/share/bash-completion/bash_completion
source "$completion"

# What TAB offers at the end of a command line (words split as bash splits them).
complete_line() {
    local line="$program ${1#qx-limiter }"
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _qx_limiter "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd ' '
}

failures=0
expect() {
    local line=$1 want=$2 got
    got=$(complete_line "$line")
    if [[ $got == "$want" ]]; then
        printf 'ok      %-28s -> %s\n' "'$line'" "$got"
    else
        printf 'FAILED  %-28s -> %s (expected %s)\n' "'$line'" "$got" "$want"
        failures=$((failures + 1))
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/mix.wav" "$work/song.flac" "$work/notes.txt" "$work/take.aiff"
mkdir "$work/renders"
cd "$work" || exit 1

expect "qx-limiter --ou"            "--out-dir --output"
expect "qx-limiter --mo"            "--mode"
expect "qx-limiter --mode "         'Live\ 0\ ms Master Multiband'
expect "qx-limiter --mode Mu"       "Multiband"
expect "qx-limiter --dither 1"      '16\ bit'
expect "qx-limiter --tp "           "Off On"
expect "qx-limiter --gain "         ""
expect "qx-limiter --format f"      "flac"
expect "qx-limiter -b "             "16 24 32"
expect "qx-limiter --out-dir "      "renders"
expect "qx-limiter -o "             "mix.wav renders song.flac"
expect "qx-limiter "                "mix.wav renders song.flac take.aiff"
expect "qx-limiter --learn -14 m"   "mix.wav"
expect "qx-limiter --preset "       "atsc-a85 cd ebu-r128 list podcast streaming"
expect "qx-limiter --preset e"      "ebu-r128"

# Every option the help lists is offered after a lone dash.
offered=" $(complete_line "qx-limiter -") "
listed=$("$program" --help | sed -nE 's/^  (-[^ ].*)$/\1/p' | sed -E 's/  +.*$//' | grep -oE -- '--?[A-Za-z][-A-Za-z0-9]*')
count=0
for option in $listed; do
    count=$((count + 1))
    [[ $offered == *" $option "* ]] || { echo "FAILED  '$option' is not offered after '-'"; failures=$((failures + 1)); }
done
[[ $count -ge 20 ]] || { echo "FAILED  only $count options read from --help"; failures=$((failures + 1)); }
echo "$count options of --help offered after '-'"

exit $((failures > 0))
