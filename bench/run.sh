#!/usr/bin/env bash
# The whole-run benchmark: a large letter disk printed from letter 1 to a
# file, timed against copying the letters with cat (the floor) and against a
# printf/tr/sed pipeline that makes the same paper, with three yardsticks
# beside them (bench/reference.cpp: the letters read and written unchanged,
# the same paper made directly, and that paper put on the disk as quillprint
# puts its own); then peak memory for
# letters of 1 MiB and 8 MiB, the PDF printer's time on 12 MB of paper
# against CUPS's texttopdf, the processor time while the program waits at
# its prompt, and the time from start to the prompt.
#
#   bench/run.sh [ROUNDS]      (default 9 rounds of the timed ways)
#
# Builds a Release tree in build-bench/ (QP_BENCH_BUILD overrides). The
# letter disks and the paper are made in a temporary directory under
# ${TMPDIR:-/tmp} and removed at the end; they take about 2 GiB at most.
set -euo pipefail
rounds="${1:-9}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QP_BENCH_BUILD:-$root/build-bench}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQP_BENCH=ON -DQP_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target quillprint probe reference >/dev/null
program="$build/quillprint"
probe="$build/bench/probe"
reference="$build/bench/reference"

work="$(mktemp -d "${TMPDIR:-/tmp}/qp-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The catalogue in order (106 entries) and its 99 distinct names, as the
# program holds them.
mapfile -t catalogue < <(sed -n '/entries = {/,/};/p' "$root/job/catalogue.cpp" |
    grep -o '"[A-Za-z0-9]*"' | tr -d '"')
[ "${#catalogue[@]}" -eq 106 ] || { echo "run.sh: expected 106 catalogue entries" >&2; exit 1; }
mapfile -t distinct < <(printf '%s\n' "${catalogue[@]}" | awk '!seen[$0]++')

# A letter disk in $1 whose letters hold about $2 MiB each: CR LF lines of 0
# to 73 characters (so every line prints as six blanks, the line and CR LF),
# a first line naming the letter, and 1Ah at the end.
make_disk() {
    local disk="$1" mib="$2"
    mkdir -p "$disk"
    awk -v bytes=$((mib * 1048576)) '
    BEGIN {
        split("we thank you for your order of the and confirm delivery within days " \
              "Quillfold letters paper account invoice kindly remit balance due sincerely " \
              "regards manager office supply catalogue price list enclosed 12th 1987 " \
              "please note our new address telephone number", words, " ")
        n = length(words); srand(7); total = 0
        while (total < bytes) {
            want = int(rand() * 74); if (rand() < 0.08) want = 0
            line = ""
            while (length(line) < want) line = line (line == "" ? "" : " ") words[1 + int(rand() * n)]
            line = substr(line, 1, want)
            printf "%s\r\n", line
            total += length(line) + 2
        }
    }' >"$work/body"
    local name
    for name in "${distinct[@]}"; do
        { printf 'Letter %s\r\n' "$name"; cat "$work/body"; printf '\032'; } >"$disk/$name"
    done
    rm -f "$work/body"
}

# The ways of making the paper, each writing to the new file $2 (the program
# appends to its paper, as paper piles up).
run_quillprint() { printf '1\r' | "$program" --disk "$1" --printer "$2" 2>/dev/null; }
# The letters of the disk $1 in catalogue order, into the array `files`.
letters_of() {
    files=()
    local name
    for name in "${catalogue[@]}"; do files+=("$1/$name"); done
}
run_cat() {
    letters_of "$1"
    cat "${files[@]}" >"$2"
}
# The yardsticks: the letters read and written unchanged by a program of
# their own, and the paper made with nothing judged or counted.
run_copy() {
    letters_of "$1"
    "$reference" copy "$2" "${files[@]}"
}
run_paper() {
    letters_of "$1"
    "$reference" paper "$2" "${files[@]}"
}
run_synced() {
    letters_of "$1"
    "$reference" synced "$2" "${files[@]}"
}
run_pipeline() {
    local n=0 name
    {
        printf '\r\n\r\n\r\n\r\n'
        for name in "${catalogue[@]}"; do
            n=$((n + 1))
            printf ' %d File Name: %s\r\n' "$n" "$name"
            tr -d '\032' <"$1/$name" | sed 's/^/      /'
        done
    } >"$2"
}

# Seconds taken by one call of "$1" "$2" "$3", to the microsecond; the
# paper file $3 is removed first, outside the time.
seconds_of() {
    rm -f "$3"
    local start="$EPOCHREALTIME"
    "$@"
    local end="$EPOCHREALTIME"
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "making the letter disk: ${#distinct[@]} letters of 1 MiB"
make_disk "$work/disk1" 1

# The paper must be the same every way before any is timed.
checked=(quillprint pipeline paper synced)
for way in "${checked[@]}"; do rm -f "$work/$way.prn"; done
run_quillprint "$work/disk1" "$work/quillprint.prn"
run_pipeline "$work/disk1" "$work/pipeline.prn"
run_paper "$work/disk1" "$work/paper.prn"
run_synced "$work/disk1" "$work/synced.prn"
for way in "${checked[@]:1}"; do
    if ! cmp -s "$work/quillprint.prn" "$work/$way.prn"; then
        echo "run.sh: the paper of run_$way and quillprint's differ" >&2
        exit 1
    fi
done
echo "paper: $(stat -c %s "$work/quillprint.prn") bytes, the same from quillprint, the pipeline and the paper yardsticks"

ways=(cat quillprint pipeline copy paper synced)
echo "timing $rounds rounds, the ${#ways[@]} ways in turn"
for way in "${ways[@]}"; do : >"$work/t.$way"; done
for ((i = 0; i < rounds; i++)); do
    for way in "${ways[@]}"; do
        seconds_of "run_$way" "$work/disk1" "$work/$way.out" >>"$work/t.$way"
    done
done
for way in "${ways[@]}"; do rm -f "$work/$way.out"; done
for way in "${checked[@]}"; do rm -f "$work/$way.prn"; done
cat_s="$(median <"$work/t.cat")"
qp_s="$(median <"$work/t.quillprint")"
pipe_s="$(median <"$work/t.pipeline")"
copy_s="$(median <"$work/t.copy")"
paper_s="$(median <"$work/t.paper")"
synced_s="$(median <"$work/t.synced")"
awk -v c="$cat_s" -v q="$qp_s" -v p="$pipe_s" -v y="$copy_s" -v d="$paper_s" -v s="$synced_s" 'BEGIN {
    printf "median whole run:   quillprint %.1f ms, cat %.1f ms, pipeline %.1f ms\n", q * 1e3, c * 1e3, p * 1e3
    printf "ratios:             quillprint / paper %.2f (target <= 1.5), quillprint / pipeline %.2f (target <= 0.2), quillprint / cat %.2f\n", q / d, q / p, q / c
    printf "yardsticks:         copy %.1f ms (%.2f of cat), paper %.1f ms (%.2f of cat), paper synced %.1f ms (%.2f of paper)\n", y * 1e3, y / c, d * 1e3, d / c, s * 1e3, s / d
    printf "on the disk:        quillprint / paper synced %.2f (its paper too is on the disk at its end; the other ways leave theirs to the kernel)\n", q / s
}'

echo "peak resident memory"
rm -f "$work/m1.prn" "$work/m8.prn"
rss1="$("$probe" rss '1\r' -- "$program" --disk "$work/disk1" --printer "$work/m1.prn" |
    awk '/peak_rss_kib/ { print $2 }')"
rm -f "$work/m1.prn"
# The PDF printer draws each page as it comes out: 12 MB of paper (start 97)
# and the whole 130 MB take about the same memory.
rss_pdf12="$("$probe" rss '97\r' -- "$program" --disk "$work/disk1" --printer "pdf:$work/m1.pdf" |
    awk '/peak_rss_kib/ { print $2 }')"
rm -f "$work/m1.pdf"
rss_pdf130="$("$probe" rss '1\r' -- "$program" --disk "$work/disk1" --printer "pdf:$work/m1.pdf" |
    awk '/peak_rss_kib/ { print $2 }')"
rm -f "$work/m1.pdf"
awk -v a="$rss_pdf12" -v b="$rss_pdf130" 'BEGIN {
    printf "peak RSS, pdf:      12 MB of paper %d KiB (target <= 65536), 130 MB %d KiB (growth %d KiB: where each PDF object is, 8 bytes an object)\n", a, b, b - a
}'

# The picture of the paper: the same 12 MB to pdf: and through CUPS's own
# texttopdf (cups-filters), where it is installed, in turn; the medians and
# the files' sizes.
texttopdf=/usr/lib/cups/filter/texttopdf
run_pdf() { printf '97\r' | "$program" --disk "$1" --printer "pdf:$2" >/dev/null 2>&1; }
run_texttopdf() { "$texttopdf" 1 bench paper 1 "" "$1" >"$2" 2>/dev/null; }
rm -f "$work/p12.prn"
printf '97\r' | "$program" --disk "$work/disk1" --printer "$work/p12.prn" >/dev/null 2>&1
: >"$work/t.pdf"
: >"$work/t.texttopdf"
for ((i = 0; i < rounds; i++)); do
    seconds_of run_pdf "$work/disk1" "$work/p12.pdf" >>"$work/t.pdf"
    if [ -x "$texttopdf" ]; then
        seconds_of run_texttopdf "$work/p12.prn" "$work/t12.pdf" >>"$work/t.texttopdf"
    fi
done
pdf_s="$(median <"$work/t.pdf")"
pdf_bytes="$(stat -c %s "$work/p12.pdf")"
if [ -x "$texttopdf" ]; then
    ttp_s="$(median <"$work/t.texttopdf")"
    ttp_bytes="$(stat -c %s "$work/t12.pdf")"
    awk -v q="$pdf_s" -v t="$ttp_s" -v qb="$pdf_bytes" -v tb="$ttp_bytes" 'BEGIN {
        printf "pdf:, 12 MB of paper: %.0f ms, %d bytes; texttopdf %.0f ms, %d bytes; pdf: / texttopdf %.2f (target <= 1)\n", q * 1e3, qb, t * 1e3, tb, q / t
    }'
else
    awk -v q="$pdf_s" -v qb="$pdf_bytes" 'BEGIN {
        printf "pdf:, 12 MB of paper: %.0f ms, %d bytes (texttopdf of cups-filters is not installed)\n", q * 1e3, qb
    }'
fi
rm -f "$work/p12.prn" "$work/p12.pdf" "$work/t12.pdf"
rm -rf "$work/disk1"
make_disk "$work/disk8" 8
rss8="$("$probe" rss '1\r' -- "$program" --disk "$work/disk8" --printer "$work/m8.prn" |
    awk '/peak_rss_kib/ { print $2 }')"
rm -f "$work/m8.prn"
rm -rf "$work/disk8"
awk -v a="$rss1" -v b="$rss8" 'BEGIN {
    printf "peak RSS:           1 MiB letters %d KiB, 8 MiB letters %d KiB (target <= 6144), growth %d KiB (target <= 256)\n", a, b, b - a
}'

echo "at the prompt (on a terminal of its own)"
mkdir -p "$work/empty"
: >"$work/t.prompt"
for ((i = 0; i < rounds; i++)); do
    "$probe" prompt 0 -- "$program" --disk "$work/empty" --printer /dev/null |
        awk '/to_prompt_ms/ { print $2 }' >>"$work/t.prompt"
done
wait_ms="$("$probe" prompt 2 -- "$program" --disk "$work/empty" --printer /dev/null |
    awk '/cpu_while_waiting_ms/ { print $2 }')"
prompt_ms="$(median <"$work/t.prompt")"
awk -v w="$wait_ms" -v p="$prompt_ms" 'BEGIN {
    printf "processor time while waiting 2 s for a key: %.2f ms (target < 20)\n", w
    printf "median start to prompt: %.2f ms (target < 5)\n", p
}'
