#!/usr/bin/env bash
# Times `vellumbra render` as a user runs it, whole process, against netpbm's pamstereogram, and prints one row per
# figure with its target: single frames, sequences in PGM and PNG, threads, 4K, deep projects against 8-bit, one
# frame on two threads, peak memory per pixel, start-up.
# Inputs are generated; the two programs' runs alternate so that other load on the machine falls on both alike.
#
# usage: scripts/bench-end-to-end.sh [--vellumbra PATH] [--runs K] [--frames N]
#   --vellumbra PATH  the renderer (default build/release/bin/vellumbra; build it with the release preset)
#   --runs K          runs of each single-frame measurement; the best run counts (default 3)
#   --frames N        frames of the sequences (default 24)
set -euo pipefail
cd "$(dirname "$0")/.."

vellumbra=build/release/bin/vellumbra
runs=3
frames=24
while [ $# -gt 0 ]; do
  case "$1" in
    --vellumbra) vellumbra=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --frames) frames=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-end-to-end: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
for tool in pamstereogram pgmramp pnmtopng; do
  command -v "$tool" >/dev/null || { echo "bench-end-to-end: $tool not found (Debian package netpbm)" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bench-end-to-end: /usr/bin/time not found (Debian package time)" >&2; exit 2; }
[ -x "$vellumbra" ] || { echo "bench-end-to-end: no renderer at $vellumbra (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "bench-end-to-end: --runs takes a whole number above 0" >&2; exit 2; }
[[ "$frames" =~ ^[1-9][0-9]*$ ]] || { echo "bench-end-to-end: --frames takes a whole number above 0" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A smooth dome over the whole picture: every depth from far to near; the same in every frame of a sequence.
pgmramp -ellipse 1920 1080 >"$work/hd.pgm"
pgmramp -ellipse 3840 2160 >"$work/uhd.pgm"
pnmtopng "$work/hd.pgm" >"$work/hd.png"
pnmtopng "$work/uhd.pgm" >"$work/uhd.png"
mkdir -p "$work/seq" "$work/out"
for ((f = 1; f <= frames; ++f)); do
  printf -v n '%04d' "$f"
  cp "$work/hd.pgm" "$work/seq/d.$n.pgm"
  cp "$work/hd.png" "$work/seq/d.$n.png"
done

# Runs a command and prints its wall seconds, CPU seconds (user + system, its children included; bash's own
# accounting, to the millisecond) and peak resident memory in KiB (GNU time's, which waits for it once more).
measure() {
  local TIMEFORMAT='%3R %3U %3S' times kib
  times=$({ time "$@" >/dev/null 2>/dev/null; } 2>&1 | tail -n 1) || { echo "bench-end-to-end: failed: $*" >&2; exit 1; }
  kib=0
  if [ "${MEASURE_MEMORY:-0}" = 1 ]; then
    kib=$(/usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -n 1)
  fi
  read -r w u s <<<"$times"
  awk -v w="$w" -v u="$u" -v s="$s" -v m="$kib" 'BEGIN { printf "%.4f %.4f %d\n", w, u + s, m }'
}

# Best (lowest) CPU seconds over `runs` alternating runs of two commands given as strings; prints "a b". With
# WALL=1, the best wall seconds instead.
best_pair() {
  local a_cmd=$1 b_cmd=$2 a_best= b_best= a b wall cpu
  for ((i = 0; i < runs; ++i)); do
    read -r wall cpu _ < <(measure sh -c "$a_cmd")
    a=$([ "${WALL:-0}" = 1 ] && echo "$wall" || echo "$cpu")
    read -r wall cpu _ < <(measure sh -c "$b_cmd")
    b=$([ "${WALL:-0}" = 1 ] && echo "$wall" || echo "$cpu")
    a_best=$(awk -v x="$a" -v y="${a_best:-$a}" 'BEGIN { print (x < y ? x : y) }')
    b_best=$(awk -v x="$b" -v y="${b_best:-$b}" 'BEGIN { print (x < y ? x : y) }')
  done
  echo "$a_best $b_best"
}

row() {  # figure, measured, target, pass (1/0)
  printf '%-78s %-24s %-9s %s\n' "$1" "$2" "$3" "$([ "$4" = 1 ] && echo ok || echo MISSED)"
}
ratio_row() {  # figure, numerator seconds, denominator seconds, target ratio (at most), [frames they cover]
  local r per=${5:-1}
  r=$(awk -v a="$2" -v b="$3" 'BEGIN { printf "%.2f", a / b }')
  row "$1" "${r}x ($(awk -v a="$2" -v b="$3" -v n="$per" 'BEGIN { printf "%.0f/%.0f ms", 1000 * a / n, 1000 * b / n }'))" \
    "<= $4x" "$(awk -v r="$r" -v t="$4" 'BEGIN { print (r <= t) ? 1 : 0 }')"
}

vb="$vellumbra render --quiet --pattern dots --mode divergence --period 100"
pam="pamstereogram -blackandwhite -dpi 85"
printf '%-78s %-24s %-9s %s\n' figure measured target ""

# One 1080p frame, whole process, wall time with the default threads (every core), as a user waits for it.
for n in 1 4; do
  read -r v p < <(WALL=1 best_pair "$vb --oversampling $n '$work/hd.png' -o '$work/out/f.ppm'" \
                                   "$pam '$work/hd.pgm' >'$work/out/f.pam'")
  target=$([ "$n" = 1 ] && echo 0.5 || echo 1.0)
  ratio_row "one 1080p frame, PNG -> PPM, oversampling $n, default threads, wall, vs pamstereogram" "$v" "$p" "$target"
done

# Sequences, one thread, oversampling 4, per frame; pamstereogram renders the same frames one process each.
pam_seq="for f in '$work'/seq/d.*.pgm; do $pam \"\$f\" >'$work/out/p.pam'; done"
read -r v p < <(best_pair "$vb --threads 1 --oversampling 4 '$work/seq/d.####.pgm' --frames 1-$frames -o '$work/out/s.####.ppm'" \
                          "$pam_seq")
ratio_row "$frames-frame 1080p sequence, PGM -> PPM, one thread, per frame vs pamstereogram" "$v" "$p" 0.8 "$frames"
read -r v1 p < <(best_pair "$vb --threads 1 --oversampling 4 '$work/seq/d.####.png' --frames 1-$frames -o '$work/out/s.####.png'" \
                           "$pam_seq")
ratio_row "$frames-frame 1080p sequence, PNG -> PNG, one thread, per frame vs pamstereogram" "$v1" "$p" 1.5 "$frames"

# The PNG sequence on two threads: wall time against one thread's.
best_wall() {
  local best= w
  for ((i = 0; i < runs; ++i)); do
    read -r w _ _ < <(measure sh -c "$1")
    best=$(awk -v x="$w" -v y="${best:-$w}" 'BEGIN { print (x < y ? x : y) }')
  done
  echo "$best"
}
w1=$(best_wall "$vb --threads 1 --oversampling 4 '$work/seq/d.####.png' --frames 1-$frames -o '$work/out/s.####.png'")
w2=$(best_wall "$vb --threads 2 --oversampling 4 '$work/seq/d.####.png' --frames 1-$frames -o '$work/out/s.####.png'")
s=$(awk -v a="$w1" -v b="$w2" 'BEGIN { printf "%.2f", a / b }')
row "that PNG sequence, 2 threads vs 1 (wall-time speed-up)" "${s}x" ">= 1.8x" \
  "$(awk -v s="$s" 'BEGIN { print (s >= 1.8) ? 1 : 0 }')"

# One 4K frame, PNG out, one thread.
read -r v p < <(best_pair "$vb --threads 1 --oversampling 4 '$work/uhd.png' -o '$work/out/u.png'" \
                          "$pam '$work/uhd.pgm' >'$work/out/u.pam'")
ratio_row "one 4K frame, PNG out, one thread, vs pamstereogram's 4K PAM" "$v" "$p" 3.0

# Deep projects against the 8-bit one: one 4K frame from the 8-bit PNG, oversampling 4, PAM out (16-bit PAM from
# the 16-bit project, 8-bit from the float one), processor time.
read -r v p < <(best_pair "$vb --threads 1 --oversampling 4 --bit-depth 16 '$work/uhd.png' -o '$work/out/d16.pam'" \
                          "$vb --threads 1 --oversampling 4 --bit-depth 8 '$work/uhd.png' -o '$work/out/d8.pam'")
ratio_row "one 4K frame, oversampling 4, 16-bit project (16-bit PAM) vs 8-bit project" "$v" "$p" 1.3
read -r v p < <(best_pair "$vb --threads 1 --oversampling 4 --bit-depth 32 --out-bits 8 '$work/uhd.png' -o '$work/out/d32.pam'" \
                          "$vb --threads 1 --oversampling 4 --bit-depth 8 '$work/uhd.png' -o '$work/out/d8.pam'")
ratio_row "the same in a float project, --out-bits 8, vs 8-bit project" "$v" "$p" 1.3

# One frame on two threads: a 4K frame at oversampling 10, its rows spread over the host's threads, wall time.
w1=$(best_wall "$vb --threads 1 --oversampling 10 '$work/uhd.png' -o '$work/out/t.ppm'")
w2=$(best_wall "$vb --threads 2 --oversampling 10 '$work/uhd.png' -o '$work/out/t.ppm'")
s=$(awk -v a="$w1" -v b="$w2" 'BEGIN { printf "%.2f", a / b }')
row "one 4K frame, oversampling 10, --threads 2 vs 1 (wall-time speed-up)" "${s}x" ">= 1.7x" \
  "$(awk -v s="$s" 'BEGIN { print (s >= 1.7) ? 1 : 0 }')"

# Peak memory per pixel of a 4K frame in each project depth (the process's resident peak over the frame's pixels).
for bits in 8 16 32; do
  target=$(case $bits in 8) echo 16 ;; 16) echo 28 ;; 32) echo 48 ;; esac)
  read -r _ _ kib < <(MEASURE_MEMORY=1 measure $vb --threads 1 --bit-depth "$bits" "$work/uhd.png" -o "$work/out/m.png")
  per=$(awk -v k="$kib" 'BEGIN { printf "%.1f", k * 1024 / (3840 * 2160) }')
  row "peak memory per pixel, 4K frame, $bits-bit project" "$per bytes" "<= $target" \
    "$(awk -v p="$per" -v t="$target" 'BEGIN { print (p <= t) ? 1 : 0 }')"
done

# Start-up: the whole process doing nothing but saying its version, ten times over.
read -r v p < <(best_pair "for i in 1 2 3 4 5 6 7 8 9 10; do $vellumbra --version; done" \
                          "for i in 1 2 3 4 5 6 7 8 9 10; do pamstereogram -version 2>/dev/null; done")
ratio_row "process start-up (vellumbra --version vs pamstereogram -version)" "$v" "$p" 1.5 10
