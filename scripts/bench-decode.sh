#!/usr/bin/env bash
# Measures `vellumbra decode` on stereograms it makes itself: ours from `vellumbra render` (domes, ramps, steps,
# spheres, terrain and thin bars; periods 60, 100 and 140; both modes; with and without blur) and, when netpbm is
# present, pamstereogram's (wall-eyed and cross-eyed, dots and colour), decoded without --period or --mode. Prints
# one row per case and a summary per slice: coverage (share of the interior, one far separation in from each
# side, the true one where the period is known, decoded outside the pixels beside depth jumps that one eye cannot
# see: as many either side as the jump changes the separation), accuracy (share of the decoded pixels within 12
# of 255 levels of the true depth after the best affine fit; an inverted depth fits nothing; n/a where the scored
# pixels hold one depth, and the slice's mean is over the cases that have one), period and mode found (and the
# mode found where the decoder called it sure), and decoding time per megapixel (CPU time, user + system, whole
# process). Then the share decoded of pictures that are not stereograms (noise, flat, stripes, shading), which
# should be under 1 %, and the time per megapixel of a 1920x1080 picture (the run of least CPU time of three).
#
# usage: scripts/bench-decode.sh [--vellumbra PATH] [--quick] [--given] [--tolerance L]
#   --vellumbra PATH  the decoder (default build/release/bin/vellumbra; build it with the release preset)
#   --quick           period 100 only, no blur
#   --given           tell the decoder the period and mode (pamstereogram's: the mode), to measure matching alone
#   --tolerance L     levels (of 255) within which a decoded pixel counts as accurate (default 12)
set -euo pipefail
cd "$(dirname "$0")/.."

vellumbra=build/release/bin/vellumbra
periods="60 100 140"
blurs="0 1"
given=0
tolerance=12
while [ $# -gt 0 ]; do
  case "$1" in
    --vellumbra) vellumbra=$2; shift 2 ;;
    --quick) periods=100; blurs=0; shift ;;
    --given) given=1; shift ;;
    --tolerance) tolerance=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench-decode: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
[[ "$tolerance" =~ ^[0-9]+$ ]] || { echo "bench-decode: --tolerance takes a whole number of levels" >&2; exit 2; }
command -v python3 >/dev/null || { echo "bench-decode: python3 not found (it makes the depth maps and scores)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bench-decode: /usr/bin/time not found (Debian package time)" >&2; exit 2; }
[ -x "$vellumbra" ] || { echo "bench-decode: no decoder at $vellumbra (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
have_pam=0
command -v pamstereogram >/dev/null && have_pam=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
W=400 H=240
shapes="dome ramp steps sphere terrain bars"

python3 - "$work" "$W" "$H" <<'EOF'
# Depth maps (8-bit PGM, lighter is nearer) and pictures that are not stereograms.
import math, random, sys
work, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def dome(x, y):
    r2 = ((x - 0.35 * w) ** 2 + (y - 0.5 * h) ** 2) / (0.28 * h) ** 2
    v = 230 * math.exp(-2 * r2) if r2 < 4 else 0
    return 200 if 0.68 * w < x < 0.78 * w and 0.15 * h < y < 0.85 * h else v
def sphere(x, y):
    r = 0.4 * h; q = r * r - (x - 0.5 * w) ** 2 - (y - 0.5 * h) ** 2
    return 60 + 190 * math.sqrt(q) / r if q > 0 else 0
def bars(x, y):
    v = 30
    for i, bx in enumerate((0.3, 0.45, 0.6)):
        if abs(x - bx * w) < 1 + i: v = 220          # vertical strokes 1, 3 and 5 pixels wide
    return 180 if abs(y - 0.7 * h) < 2 else v         # and a horizontal one 3 rows high
maps = {
    'dome': dome, 'sphere': sphere, 'bars': bars,
    'ramp': lambda x, y: 255.0 * x / (w - 1),
    'steps': lambda x, y: 40 + 50 * int(4 * x / w),
    'terrain': lambda x, y: 110 + 60 * math.sin(x / 37.0) * math.cos(y / 23.0) + 35 * math.sin((x + 2 * y) / 61.0),
}
def write(name, magic, channels, f):
    with open(f'{work}/{name}', 'wb') as o:
        o.write(b'%s\n%d %d\n255\n' % (magic, w, h))
        o.write(bytes(max(0, min(255, int(round(v)))) for y in range(h) for x in range(w) for v in f(x, y)))
for name, f in maps.items(): write(f'{name}.pgm', b'P5', 1, lambda x, y: [f(x, y)])
random.seed(5)
write('noise.ppm', b'P6', 3, lambda x, y: [random.randrange(256) for _ in range(3)])
write('flat.ppm', b'P6', 3, lambda x, y: [120, 130, 140])
write('stripes.ppm', b'P6', 3, lambda x, y: [255 * (((x + y // 3) // 7) % 2)] * 3)
write('shading.ppm', b'P6', 3, lambda x, y: [128 + 60 * math.sin(x / 31.0) * math.cos(y / 17.0) + random.randrange(-6, 7)] * 3)
EOF

cat >"$work/score.py" <<'EOF'
# Scores a decoded depth (PAM grey+alpha) against the true depth map: coverage and accuracy, as in the header.
import re, sys
def read(path):
    b = open(path, 'rb').read()
    if b[:2] == b'P7':
        end = b.index(b'ENDHDR\n') + 7; hdr = b[:end].decode()
        get = lambda k: int(re.search(k + r' (\d+)', hdr).group(1))
        w, h, d, mx, raw = get('WIDTH'), get('HEIGHT'), get('DEPTH'), get('MAXVAL'), b[end:]
    else:
        m = re.match(rb'P5\s+(\d+)\s+(\d+)\s+(\d+)\s', b); w, h, mx = map(int, m.groups()); d = 1; raw = b[m.end():]
    n = w * h * d
    v = list(raw[:n]) if mx < 256 else [raw[2 * k] * 256 + raw[2 * k + 1] for k in range(n)]
    return w, h, d, mx, v
# margin: the pixels left out at either side; span: the difference between the far and near separations.
truth_path, dec_path, margin, span = sys.argv[1], sys.argv[2], int(float(sys.argv[3])), float(sys.argv[4])
tolerance = float(sys.argv[5])
w, h, _, _, t = read(truth_path)
_, _, dd, mx, d = read(dec_path)
# Beside a jump of depth the pixels that one eye cannot see: as many as the jump changes the separation, either
# side (and two more).
hidden = bytearray(w * h)
for y in range(h):
    for x in range(w - 1):
        j = abs(t[y * w + x + 1] - t[y * w + x])
        if j > 6:
            r = int(span * j / 255) + 2
            for xx in range(max(0, x - r), min(w, x + r + 2)): hidden[y * w + xx] = 1
considered = 0; pairs = []
for y in range(h):
    for x in range(margin, w - margin):
        i = y * w + x
        if hidden[i]: continue
        considered += 1
        if d[i * dd + 1] * 2 >= mx: pairs.append((d[i * dd] * 255.0 / mx, t[i]))
# Where the scored pixels hold one depth only (the interior of thin bars at a long period is all beside their
# jumps, but for a horizontal bar), no fit can tell right from wrong: the accuracy is then not known (n/a).
if len(set(p[1] for p in pairs)) < 2:
    print('%.1f n/a' % (100.0 * len(pairs) / max(1, considered)))
    sys.exit(0)
good = 0
if len(pairs) > 1:
    n = len(pairs); sx = sum(p[0] for p in pairs); sy = sum(p[1] for p in pairs)
    sxx = sum(p[0] * p[0] for p in pairs); sxy = sum(p[0] * p[1] for p in pairs)
    var = sxx - sx * sx / n
    slope = (sxy - sx * sy / n) / var if var > 1e-9 else 0.0
    if slope > 0:
        icpt = (sy - slope * sx) / n
        good = sum(1 for p in pairs if abs(slope * p[0] + icpt - p[1]) <= tolerance)
print('%.1f %.1f' % (100.0 * len(pairs) / max(1, considered), 100.0 * good / max(1, len(pairs))))
EOF

summary="$work/summary"
: >"$summary"
# decode SLICE STEREOGRAM TRUTH PERIOD MODE: one row, and a line for the summary.
decode() {
  local slice=$1 st=$2 truth=$3 period=$4 mode=$5
  local out cpu seps found_p found_m score
  local told=()
  if [ "$given" = 1 ]; then
    told=(--mode "$mode")
    [ "$period" != "-" ] && told+=(--period "$period")
  fi
  out=$( { /usr/bin/time -f "cpu %U %S" "$vellumbra" decode "$st" -o "$work/dec.pam" --quiet "${told[@]}"; } 2>&1 ) || true
  cpu=$(echo "$out" | awk '/^cpu /{printf "%.3f", $2 + $3}')
  found_p=$(echo "$out" | sed -n 's/^period: \([0-9.]*\).*/\1/p')
  found_m=$(echo "$out" | sed -n 's/^mode: \([a-z]*\).*/\1/p')
  # Whether the decoder called the mode it found sure (given counts as sure).
  local mode_sure=1
  echo "$out" | grep -q '^mode: .*unsure' && mode_sure=0
  # The separations of black and white at the period, "FAR NEAR", from the line
  # "separations: FAR px (far) to NEAR px (near)".
  local ends='s/^separations: \([0-9.]*\) px (far) to \([0-9.]*\) px (near).*/\1 \2/p'
  seps=$(echo "$out" | sed -n "$ends")
  # The interior and the hidden pixels are the truth's: with the period known (ours), its separations at the true
  # period and mode, so that a wrong guess costs accuracy and "found", not the very pixels scored.
  # pamstereogram's are unknown: the decoder's own are used.
  if [ "$period" != "-" ]; then
    local true_seps
    true_seps=$("$vellumbra" decode "$st" -o /dev/null --out-format pam --quiet --period "$period" --mode "$mode" 2>&1 |
                sed -n "$ends")
    [ -n "$true_seps" ] && seps=$true_seps
  fi
  [ -z "$seps" ] && seps="$period 0"
  if [ -z "$found_p" ]; then
    score="0.0 0.0"; found_p=-; found_m=-
  else
    # The margin is the far separation, about a period; a jump of depth hides as many pixels as it changes the
    # separation, its share of the span between the separations of black and white.
    local margin span
    read -r margin span < <(awk -v s="$seps" 'BEGIN { split(s, e, " "); d = e[1] - e[2]; print e[1], (d < 0 ? -d : d) }')
    score=$(python3 "$work/score.py" "$truth" "$work/dec.pam" "$margin" "$span" "$tolerance")
  fi
  local period_ok=- mode_ok=0
  if [ "$period" != "-" ]; then
    period_ok=0
    [ "$found_p" != "-" ] && awk -v a="$found_p" -v b="$period" 'BEGIN { exit !(a - b <= 1 && b - a <= 1) }' && period_ok=1
  fi
  [ "$found_m" = "$mode" ] && mode_ok=1
  printf "%-34s %-12s found %-4s %-12s coverage %5s %%  accuracy %5s %%  %5.2f s/MP\n" "$slice" "$mode" "$found_p" "$found_m" \
    ${score% *} ${score#* } "$(awk -v c="$cpu" -v w=$W -v h=$H 'BEGIN { print c / (w * h / 1e6) }')"
  local key=${slice%%:*}
  echo "${key//[ ,]/_} ${score% *} ${score#* } $period_ok $mode_ok $cpu $mode_sure" >>"$summary"
}

if [ "$given" = 1 ]; then heading="with the period and mode given"; else heading="without --period or --mode"; fi
echo "decoding $W x $H stereograms $heading (CPU time per megapixel, whole process)"
for s in $shapes; do
  for p in $periods; do
    for m in divergence convergence; do
      for b in $blurs; do
        extra=()
        slice="ours"
        [ "$b" != 0 ] && extra=(--post --blur "$b") && slice="ours, blurred"
        "$vellumbra" render "$work/$s.pgm" -o "$work/st.png" --period "$p" --mode "$m" --pattern dots --quiet "${extra[@]}"
        decode "$slice: $s P$p" "$work/st.png" "$work/$s.pgm" "$p" "$m"
      done
    done
  done
done
if [ "$have_pam" = 1 ]; then
  for s in $shapes; do
    for m in divergence convergence; do
      for colour in -blackandwhite -color; do
        flags=("$colour")
        [ "$m" = convergence ] && flags+=(-crosseyed)
        pamstereogram "${flags[@]}" -randomseed 7 "$work/$s.pgm" >"$work/pam.pam" 2>/dev/null
        decode "pamstereogram: $s ${colour#-}" "$work/pam.pam" "$work/$s.pgm" - "$m"
      done
    done
  done
else
  echo "(pamstereogram not found: netpbm's cases skipped)"
fi

echo
echo "summary (means over the cases of each slice)"
awk '{ n[$1]++; c[$1] += $2; m[$1] += $5; t[$1] += $6
       if ($3 != "n/a") { na[$1]++; a[$1] += $3 }
       if ($5 && $3 != "n/a") { nm[$1]++; am[$1] += $3 }
       if ($7) { ns[$1]++; ms[$1] += $5 }
       if ($4 != "-") { np[$1]++; p[$1] += $4 } }
     END { for (k in n) printf "%-16s %3d cases  coverage %5.1f %%  accuracy %5.1f %% (%2d cases; %5.1f %% where the mode was right)  period found %s  mode found %5.1f %% (%s where called sure, %d cases)  %5.2f s/MP\n",
           k, n[k], c[k] / n[k], na[k] ? a[k] / na[k] : 0, na[k], nm[k] ? am[k] / nm[k] : 0, np[k] ? sprintf("%5.1f %%", 100 * p[k] / np[k]) : "  n/a  ",
           100 * m[k] / n[k], ns[k] ? sprintf("%5.1f %%", 100 * ms[k] / ns[k]) : "n/a", ns[k], t[k] / n[k] / ('"$W"' * '"$H"' / 1e6) }' "$summary" | sort

echo
echo "pictures that are not stereograms: share decoded (should be under 1 %)"
for f in noise flat stripes shading; do
  for given in "" "--period 60" "--period 100" "--period 140"; do
    # shellcheck disable=SC2086
    out=$("$vellumbra" decode "$work/$f.ppm" -o "$work/dec.pam" --quiet $given 2>&1) || true
    share=$(echo "$out" | sed -n 's/^decoded: \([0-9.]*\)%.*/\1/p')
    if [ -n "$share" ]; then result="decoded $share %"; else result="refused: $(echo "$out" | sed -n 's/.*cannot decode[^:]*: //p')"; fi
    printf "  %-8s %-13s %s\n" "$f" "${given:-(found)}" "$result"
  done
done

echo
python3 - "$work/hd.pgm" <<'EOF'
import math, sys
w, h = 1920, 1080
with open(sys.argv[1], 'wb') as o:
    o.write(b'P5\n%d %d\n255\n' % (w, h))
    o.write(bytes(int(200 * math.exp(-(((x - w / 2) / (0.3 * w)) ** 2 + ((y - h / 2) / (0.3 * h)) ** 2))) for y in range(h) for x in range(w)))
EOF
"$vellumbra" render "$work/hd.pgm" -o "$work/hd.png" --period 100 --quiet
# The run of least CPU time of three: on a virtual machine one run's time swings with how fast the system hands
# it fresh memory.
for threads in 1 0; do
  args=(--quiet)
  [ "$threads" = 1 ] && args+=(--threads 1)
  t=$(for run in 1 2 3; do
        { /usr/bin/time -f "%U %S %e" "$vellumbra" decode "$work/hd.png" -o "$work/hd.pam" "${args[@]}" >/dev/null; } 2>&1 | tail -1
      done | awk '{ print $1 + $2, $3 }' | sort -g | head -1)
  echo "1920x1080, ${threads/0/all} thread(s): $(echo "$t" | awk '{ printf "%.2f s CPU per megapixel (user + system), %.2f s wall", $1 / 2.0736, $2 }') (the run of least CPU of 3)"
done
