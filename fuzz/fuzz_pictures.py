#!/usr/bin/env python3
"""Mutation fuzzing of the picture files `vellumbra` reads: damaged copies of small pictures in every format, given
to `render` (as the depth map, the texture and the input layer, in every project depth and at half resolution) and
to `decode` in a sanitizer build, keeping every input that makes the program crash, hang, exit with a status it
does not document, or print a sanitizer report.

usage: fuzz/fuzz_pictures.py [--vellumbra PATH] [--seconds N] [--seed N] [--out DIR]
  --vellumbra PATH  the program to try (default build/asan-ubsan/bin/vellumbra: cmake --preset asan-ubsan &&
                    cmake --build --preset asan-ubsan)
  --seconds N       how long to run (default 300)
  --seed N          the mutations' random seed (default 1)
  --out DIR         where failing inputs go, each with a .txt of its command and output (default build/fuzz-pictures)
Exit status: 0 when nothing failed, 1 when something did, 2 on bad usage.
"""
import argparse, math, os, random, shutil, struct, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCUMENTED_EXITS = (0, 1, 2)  # success, a frame failed, bad input or usage (vellumbra --help)


def make_seeds(vellumbra, folder):
    """Small pictures of every format and depth the program reads, most written by the program itself."""
    w, h = 48, 32
    depth = os.path.join(folder, 'depth.pgm')
    with open(depth, 'wb') as f:
        f.write(b'P5\n%d %d\n255\n' % (w, h))
        f.write(bytes(int(120 + 100 * math.sin(x / 5) * math.cos(y / 4)) for y in range(h) for x in range(w)))
    runs = [('s8.%s' % ext, []) for ext in ('png', 'exr', 'tif', 'jpg', 'pam', 'ppm', 'pgm')]
    runs += [('s16.png', ['--bit-depth', '16']), ('s16.pam', ['--bit-depth', '16']),
             ('s32.exr', ['--bit-depth', '32']), ('s32.tif', ['--bit-depth', '32'])]
    for name, extra in runs:
        subprocess.run([vellumbra, 'render', depth, '-o', os.path.join(folder, name), '--quiet', '--period', '20',
                        '--oversampling', '1'] + extra, check=True, capture_output=True)
    with open(os.path.join(folder, 'f.pfm'), 'wb') as f:
        f.write(b'Pf\n16 8\n-1.0\n' + b''.join(struct.pack('<f', (x + y) / 24.0) for y in range(8) for x in range(16)))
    with open(os.path.join(folder, 'b.pbm'), 'wb') as f:
        f.write(b'P4\n16 8\n' + bytes([0xA5] * 16))
    with open(os.path.join(folder, 'plain.pgm'), 'wb') as f:
        f.write(b'P2\n8 4\n15\n' + b' '.join(b'%d' % (i % 16) for i in range(32)) + b'\n')
    # Kinds the program does not write, when netpbm is there to make them.
    colour = os.path.join(folder, 'colour.ppm.src')
    with open(colour, 'wb') as f:
        f.write(b'P6\n24 16\n255\n' + bytes(v for y in range(16) for x in range(24)
                                           for v in ((x * 40) % 256, (y * 60) % 256, ((x + y) * 30) % 256)))
    for name, command in (('interlaced.png', 'pnmtopng -interlace'), ('palette.png', 'pnmquant 16 | pnmtopng'),
                          ('progressive.jpg', 'pnmtojpeg --progressive'), ('lzw.tif', 'pnmtotiff -lzw')):
        out = os.path.join(folder, name)
        r = subprocess.run('%s < "%s" > "%s"' % (command, colour, out), shell=True, capture_output=True)
        if r.returncode != 0 or os.path.getsize(out) == 0:
            os.remove(out)
    os.remove(colour)
    return depth, sorted(os.path.join(folder, f) for f in os.listdir(folder) if f != 'depth.pgm')


def mutate(rnd, data):
    """A few damages of the kinds files suffer: bytes changed, cut, repeated or removed, numbers made extreme."""
    b = bytearray(data)
    for _ in range(rnd.choice((1, 1, 2, 3, 8))):
        op = rnd.randrange(7)
        if op == 0 and b:
            b[rnd.randrange(len(b))] = rnd.randrange(256)
        elif op == 1 and b:
            b[rnd.randrange(len(b))] ^= 1 << rnd.randrange(8)
        elif op == 2 and len(b) > 4:
            del b[rnd.randrange(len(b)):]
        elif op == 3 and b:
            i = rnd.randrange(len(b))
            b[i:i] = b[i:i + rnd.randrange(1, 64)]
        elif op == 4 and len(b) > 8:
            i = rnd.randrange(len(b) - 4)
            b[i:i + 4] = rnd.choice((b'\xff\xff\xff\xff', b'\0\0\0\0', b'\x7f\xff\xff\xff', b'\x80\0\0\0', b'\0\1\0\0'))
        elif op == 5 and b:  # the numbers of a text header
            i = rnd.randrange(min(len(b), 40))
            b[i:i + 1] = rnd.choice((b'9', b'0', b'65535', b'99999999', b'-1', b' ', b'\n', b'#'))
        elif op == 6 and len(b) > 2:
            i, j = sorted((rnd.randrange(len(b)), rnd.randrange(len(b))))
            del b[i:j]
    return bytes(b)


def main():
    ap = argparse.ArgumentParser(add_help=False, usage=argparse.SUPPRESS)
    ap.add_argument('-h', '--help', action='store_true')
    ap.add_argument('--vellumbra', default=os.path.join(ROOT, 'build/asan-ubsan/bin/vellumbra'))
    ap.add_argument('--seconds', type=float, default=300)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--out', default=os.path.join(ROOT, 'build/fuzz-pictures'))
    args = ap.parse_args()
    if args.help:
        print(__doc__.strip())
        return 0
    if not os.access(args.vellumbra, os.X_OK):
        print('fuzz_pictures: no program at %s (see --help)' % args.vellumbra, file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    env = dict(os.environ, ASAN_OPTIONS='detect_leaks=1', UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1')
    rnd = random.Random(args.seed)
    with tempfile.TemporaryDirectory() as work:
        depth, seeds = make_seeds(args.vellumbra, work)
        deadline, runs, failed = time.time() + args.seconds, 0, 0
        while time.time() < deadline:
            seed = rnd.choice(seeds)
            ext = os.path.splitext(seed)[1]
            victim = os.path.join(work, 'input' + ext)
            with open(seed, 'rb') as f, open(victim, 'wb') as o:
                o.write(mutate(rnd, f.read()))
            common = ['--quiet', '--period', '20'] + rnd.choice(([], ['--bit-depth', '16'], ['--bit-depth', '32'],
                                                                  ['--downsample', '2']))
            command = rnd.choice((
                ['render', victim, '-o', os.path.join(work, 'out.png'), '--oversampling', '1'] + common,
                ['render', victim, '-o', os.path.join(work, 'out.exr'), '--oversampling', '2'] + common,
                ['render', depth, '--texture', victim, '-o', os.path.join(work, 'out.pam')] + common,
                ['render', depth, '--input', victim, '-o', os.path.join(work, 'out.tif')] + common,
                ['decode', victim, '-o', os.path.join(work, 'decoded.pam'), '--quiet']))
            runs += 1
            try:
                r = subprocess.run([args.vellumbra] + command, capture_output=True, timeout=60, env=env)
                err = r.stderr.decode(errors='replace')
                problem = None
                if r.returncode not in DOCUMENTED_EXITS:
                    problem = 'exit status %d' % r.returncode
                elif 'Sanitizer' in err or 'runtime error' in err:
                    problem = 'sanitizer report'
            except subprocess.TimeoutExpired:
                err, problem = '', 'no end within 60 s'
            if problem:
                failed += 1
                kept = os.path.join(args.out, 'failure-%d-%d%s' % (args.seed, failed, ext))
                shutil.copy(victim, kept)
                with open(kept + '.txt', 'w') as t:
                    t.write('%s\n%s\n%s' % (problem, ' '.join([args.vellumbra] + command), err[-8000:]))
                print('%s: %s' % (kept, problem), flush=True)
    print('fuzz_pictures: %d runs over %d seed pictures, %d failing inputs%s' %
          (runs, len(seeds), failed, ' in ' + args.out if failed else ''))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
