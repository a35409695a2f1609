#!/usr/bin/env python3
"""Independent reference for the sampler tests (run once; output committed).

Computes, without the C++ code: the first words of the seeded ChaCha12
generator, and the (token, logprob) of sampling fixed logits rows. Floats
are rounded to single precision after every operation (double arithmetic on
two floats, rounded once, is the correctly rounded float result for + - * /);
exp and ln come from the C library's expf/logf, as in the sampler.

Usage: python3 sampler_reference.py > sampler_reference.txt
"""
import ctypes
import math
import struct

libm = ctypes.CDLL("libm.so.6")
libm.expf.restype = ctypes.c_float
libm.expf.argtypes = [ctypes.c_float]
libm.logf.restype = ctypes.c_float
libm.logf.argtypes = [ctypes.c_float]

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def expf(x):
    return libm.expf(x)


def logf(x):
    return libm.logf(x)


# ---- generator -------------------------------------------------------------

def pcg_key(seed):
    state = seed
    key = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & M64
        x = (((state >> 18) ^ state) >> 27) & M32
        rot = state >> 59
        key.append(((x >> rot) | (x << ((32 - rot) % 32))) & M32)
    return key


def rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & M32


def chacha_block(key, counter, stream, rounds):
    st = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + key + [
        counter & M32, counter >> 32, stream & M32, stream >> 32]
    w = list(st)

    def qr(a, b, c, d):
        w[a] = (w[a] + w[b]) & M32; w[d] = rotl(w[d] ^ w[a], 16)
        w[c] = (w[c] + w[d]) & M32; w[b] = rotl(w[b] ^ w[c], 12)
        w[a] = (w[a] + w[b]) & M32; w[d] = rotl(w[d] ^ w[a], 8)
        w[c] = (w[c] + w[d]) & M32; w[b] = rotl(w[b] ^ w[c], 7)

    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(w[i] + st[i]) & M32 for i in range(16)]


def words(seed, count):
    key = pcg_key(seed)
    out = []
    block = 0
    while len(out) < count:
        out += chacha_block(key, block, 0, 12)
        block += 1
    return out[:count]


def draw_of(u):
    return f32((u >> 8) * 2.0 ** -24)


# ---- sampler ---------------------------------------------------------------

def maxnan(v):
    m = -math.inf
    for x in v:
        if not math.isnan(x) and x > m:
            m = x
    return m


def sample(logits, temperature, top_p, top_k, penalty, history, draw):
    x = [f32(v) for v in logits]
    n = len(x)
    if penalty != 1.0 and history:
        for t in history:
            if t >= n:
                continue
            v = x[t]
            x[t] = f32(v * penalty) if (v <= 0.0 or math.isnan(v)) else f32(v / penalty)
    if temperature == 0.0:
        best = 0
        for i in range(1, n):
            if x[i] > x[best]:
                best = i
        m = maxnan(x)
        s = -0.0
        for v in x:
            s = f32(s + expf(f32(v - m)))
        return best, f32(f32(x[best] - m) - logf(s))
    r = f32(1.0 / temperature)
    x = [f32(v * r) for v in x]
    m = maxnan(x)
    e = [expf(f32(v - m)) for v in x]
    s = -0.0
    for v in e:
        s = f32(s + v)
    if math.isnan(s):
        return 0, struct.unpack("<f", struct.pack("<I", 0xC2AEAC50))[0]
    p = [f32(v / s) for v in e]
    k = n if top_k == 0 else min(top_k, n)
    order = sorted(range(n), key=lambda i: ((~bits(p[i])) & M32, i))
    if top_p >= 1.0 or math.isnan(top_p):
        kept = k
    else:
        mass = 0.0
        kept = 0
        for rank in range(k):
            mass = f32(mass + p[order[rank]])
            kept = rank + 1
            if not (mass < top_p):
                break
    total = 0.0
    for i in sorted(order[:kept]):
        total = f32(total + p[i])
    tok = order[0]
    q = f32(p[tok] / total)
    c = 0.0
    for rank in range(kept):
        t = order[rank]
        share = f32(p[t] / total)
        c = f32(c + share)
        if not (draw > c):
            tok, q = t, share
            break
    if math.isnan(q) or q < 2.0 ** -126:
        q = 2.0 ** -126
    return tok, logf(q)


def wide_row(n):
    # Same formula as the C++ test: ((i * 7919) % 1000) / 100 - 5, in floats.
    return [f32(f32(((i * 7919) % 1000) / 100.0) - 5.0) for i in range(n)]


def main():
    for seed in (0, 1, 42, 0xFFFFFFFFFFFFFFFF):
        print("key", seed, " ".join("%08x" % w for w in pcg_key(seed)))
        ws = words(seed, 70)
        print("words", seed, " ".join("%08x" % w for w in ws[:6]), "...", " ".join(
            "%08x" % w for w in ws[63:67]))
        print("draw0", seed, "%08x" % bits(draw_of(ws[0])))
    small = [1.5, -0.25, 3.0, 3.0, 0.0, 2.75, -7.0, 1.0]
    cases = [
        ("small", small, 0.0, 1.0, 0, 1.0, [], 0.0),
        ("small", small, 0.7, 1.0, 0, 1.0, [], 0.3),
        ("small", small, 0.7, 1.0, 0, 1.0, [], 0.9),
        ("small", small, 1.3, 0.8, 0, 1.0, [], 0.55),
        ("small", small, 1.0, 1.0, 3, 1.0, [], 0.99),
        ("small", small, 1.0, 0.5, 2, 1.3, [2, 2, 5, 99], 0.4),
        ("small", small, 0.0, 1.0, 0, 1.3, [2, 3], 0.0),
        ("wide", 50257, 0.8, 0.95, 0, 1.0, [], 0.123),
        ("wide", 50257, 1.0, 1.0, 40, 1.1, [1, 2, 3, 1], 0.77),
        ("wide", 151936, 0.6, 0.9, 0, 1.0, [], 0.5),
        ("wide", 151936, 1.0, 1.0, 0, 1.0, [], 0.999),
        ("wide", 151936, 0.0, 1.0, 0, 1.0, [], 0.0),
    ]
    for name, row, t, tp, tk, pen, hist, d in cases:
        logits = wide_row(row) if name == "wide" else row
        tok, lp = sample(logits, f32(t), f32(tp), tk, f32(pen), hist, f32(d))
        print("sample", name, len(logits), t, tp, tk, pen, hist, d, "->", tok, "%08x" % bits(lp),
              repr(lp))


if __name__ == "__main__":
    main()
