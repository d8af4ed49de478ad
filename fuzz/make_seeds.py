#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: into fuzz/corpus a few small frames for fuzz_render, one per main
path (each bit depth and pattern, post-processing, pass-through, out-of-range values, a failing host call); into
fuzz/corpus_decode a few stereograms and pictures for fuzz_decode (found or given period and mode, alpha, odd float
samples, bytes that are no stereogram). The byte layouts follow the order in which the targets read their input."""
import math
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def value(lo, hi, v):
    """A parameter given in range: mode byte below 224, then the position in [lo, hi] as 16 bits."""
    u = min(65535, math.ceil((v - lo) / (hi - lo) * 65535))
    return bytes([0]) + struct.pack('<H', u)


def raw(v):
    """A parameter given as any double: mode byte 224 or above, then its 8 bytes."""
    return bytes([255]) + struct.pack('<d', v)


def picture_grey(w, h, f):
    return bytes([w - 1, h - 1]) + bytes(f(x, y) & 255 for y in range(h) for x in range(w))


def picture_argb(w, h, f):
    out = bytearray([w - 1, h - 1])
    for y in range(h):
        for x in range(w):
            out += bytes(c & 255 for c in f(x, y))
    return bytes(out)


def frame(depth_bits, pattern, *, transform=1, kind=2, period=20, oversampling=2, post=0, blur=0.0, sharpen=0.0,
          contrast=50, depth_layer=True, texture_layer=True, raw_values=None, downsample=1, rect=None, fault=None):
    depth_choice = {8: 0, 16: 1, 32: 2}[depth_bits]
    out = bytearray([depth_choice, 20, (1 if depth_layer else 0) | (2 if texture_layer else 0)])
    out += picture_argb(40, 12, lambda x, y: (255, x * 5, y * 9, x + y))
    if depth_layer:
        out += picture_grey(40, 12, lambda x, y: 200 if 10 < x < 25 and 3 < y < 9 else 40)
    if texture_layer:
        out += picture_argb(9, 7, lambda x, y: (255, x * 27, y * 33, (x * y * 7) + 20))
    params = [
        value(0, 4, pattern), value(-10, 110, contrast), value(0, 3, transform), value(0, 3, kind),
        value(0, 420, period), value(-1, 12, oversampling), value(-1, 2, post), value(-1, 8, blur),
        value(-1, 8, sharpen),
    ]
    for index, v in (raw_values or {}).items():
        params[index] = raw(v)
    for p in params:
        out += p
    out += bytes([downsample - 1])
    if rect:
        out += bytes([1] + [c + 8 for c in rect])
    else:
        out += bytes([0])
    out += bytes([0, 1])  # whole frames, high quality
    if fault is None:
        out += bytes([255])
    else:
        out += bytes(fault)  # index into the fault list, then which call of it fails
    return bytes(out)


SEEDS = {
    'random_dots_8bit': frame(8, 1),
    'color_dots_16bit_post': frame(16, 2, post=1, blur=1.5, sharpen=2),
    'texture_cropped_32bit': frame(32, 3, kind=1),
    'texture_resized_8bit_post_half': frame(8, 3, transform=2, post=1, blur=1, sharpen=1, downsample=2),
    'pass_through_16bit': frame(16, 1, depth_layer=False),
    'nan_period_inf_blur_32bit': frame(32, 2, post=1, raw_values={4: float('nan'), 7: float('inf')}),
    'partial_rect_8bit': frame(8, 3, rect=(5, 2, 30, 10)),
    'failing_new_world_16bit': frame(16, 3, transform=2, post=1, sharpen=3, fault=(5, 2)),
}


def decode_case(w=96, h=16, channels=3, far=30, near=20, grid=None, noise=False, alpha_kind=0, block=(50, 8),
                eight=True, odd=(), period=None, mode=0, oversampling=4, threads=1, from_memory=False):
    """A case of fuzz_decode: the picture (random dots repeating at far .. near by a depth grid of 8 x 4 pixel
    cells, or noise), its alpha, its samples as bytes or floats with odd values, then the options."""
    out = bytearray([w - 16, h - 1, channels - 1])
    colours = channels - 1 if channels in (2, 4) else channels
    gw, gh = (w + 7) // 8, (h + 3) // 4
    if noise:
        rng = random.Random(7)
        out += bytes([0]) + bytes(rng.randrange(256) for _ in range(w * h * colours))
    else:
        cells = grid or (lambda cx, cy: 255 if 4 < cx < 9 and 0 < cy < 3 else 0)
        out += bytes([1, far - 2, far - near]) + bytes(cells(cx, cy) for cy in range(gh) for cx in range(gw))
        out += struct.pack('<H', 1234)
    if channels in (2, 4):
        out += bytes([alpha_kind, block[0], block[1]])
        if alpha_kind == 1:
            out += bytes(255 if (i * 7) % 5 else 0 for i in range(w * h))
    else:
        out += bytes([block[0], block[1]])
    out += bytes([0 if eight else 1])
    if not eight:
        out += bytes([len(odd)])
        for at, which in odd:
            out += struct.pack('<H', at) + bytes([which])
    if period is None:
        out += bytes([0])
    else:
        out += bytes([1]) + struct.pack('<H', round((period - 10) / 390 * 65535))
    out += bytes([mode, oversampling - 1, threads - 1])
    if not eight:
        out += bytes([0 if from_memory else 1])
    return bytes(out)


DECODE_SEEDS = {
    'dots_found_8bit': decode_case(),
    'dots_given_convergence_float': decode_case(eight=False, period=30, mode=2, from_memory=True),
    'dots_ramp_grey_2threads': decode_case(channels=1, grid=lambda cx, cy: cx * 21, threads=2),
    'dots_alpha_block_given_divergence': decode_case(channels=4, alpha_kind=2, period=40, mode=1),
    'dots_alpha_speckled_float_odd': decode_case(channels=2, alpha_kind=1, eight=False,
                                                 odd=((5, 0), (300, 1), (700, 2), (1500, 4))),
    'transparent_everywhere': decode_case(channels=4, alpha_kind=3),
    'noise_found': decode_case(noise=True),
    'narrow_far_beyond_width': decode_case(w=16, h=3, far=15, near=1, period=400, oversampling=10),
}

if __name__ == '__main__':
    for folder, seeds in (('corpus', SEEDS), ('corpus_decode', DECODE_SEEDS)):
        os.makedirs(os.path.join(HERE, folder), exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(HERE, folder, name), 'wb') as f:
                f.write(data)
        print(f'{len(seeds)} seeds written to fuzz/{folder}')
