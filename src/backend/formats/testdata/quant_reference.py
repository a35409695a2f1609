# Generates the expected quantiser outputs of quant_test.cc: run it, then
# `b3sum *.bin` gives the digests the test compares with.
# Independent reference of the block encodings, float32 arithmetic emulated
# by rounding every operation's result through struct 'f'.
import struct, math, sys
def f32(x): return struct.unpack('<f', struct.pack('<f', x))[0]
def half(x):
    try: return struct.pack('<e', x)
    except OverflowError: return struct.pack('<H', 0x7c00 if x > 0 else 0xfc00)
def rnd(v):  # half away from zero
    return math.floor(v + 0.5) if v >= 0 else -math.floor(-v + 0.5)
def clamp(v, lo, hi): return max(lo, min(hi, v))

def q8_0(x):
    out = b''
    for b in range(len(x)//32):
        v = x[32*b:32*b+32]
        amax = max(abs(a) for a in v)
        d = f32(amax / 127.0)
        out += half(d)
        if not d > 0:
            out += bytes(32); continue
        out += bytes((clamp(rnd(f32(a / d)), -127, 127)) & 0xff for a in v)
    return out

def q2k(x, w=None):
    out = b''
    facs = [f32(0.85), f32(0.90), f32(0.95), f32(1.00), f32(1.05), f32(1.10), f32(1.15)]
    for b in range(len(x)//256):
        v = x[256*b:256*b+256]
        step = [0.0]*16; m = [0.0]*16
        for j in range(16):
            s = v[16*j:16*j+16]
            lo = min(0.0, min(s)); hi = max(s)
            m[j] = -lo
            if not f32(hi - lo) > 0: continue
            base = f32(f32(hi - lo) / 3.0)
            best = None
            for c, fa in enumerate(facs):
                h = f32(base * fa)
                err = 0.0
                for i in range(16):
                    ww = 1.0
                    if w is not None: ww = max(w[256*b+16*j+i], 0.0)
                    q = clamp(rnd(f32(f32(s[i] - lo) / h)), 0, 3)
                    e = s[i] - (lo + h*q)
                    err += ww*e*e
                if c == 0 or err < best:
                    best = err; step[j] = h
        d = f32(max(0.0, max(step)) / 15.0)
        dmin = f32(max(0.0, max(m)) / 15.0)
        sc = [clamp(rnd(f32(st / d)), 0, 15) if d > 0 else 0 for st in step]
        mc = [clamp(rnd(f32(mm / dmin)), 0, 15) if dmin > 0 else 0 for mm in m]
        codes = [0]*64
        for j in range(16):
            a = f32(d * sc[j])
            if not a > 0: continue
            off = f32(dmin * mc[j])
            for i in range(16):
                idx = 16*j+i
                q = clamp(rnd(f32(f32(v[idx] + off) / a)), 0, 3)
                codes[idx//4] |= q << (2*(idx % 4))
        out += bytes(sc[j] | (mc[j] << 4) for j in range(16)) + bytes(codes) + half(d) + half(dmin)
    return out

def bf16(x):
    out = b''
    for a in x:
        u = struct.unpack('<I', struct.pack('<f', a))[0]
        if (u & 0x7fffffff) > 0x7f800000: r = (u >> 16) | 0x40
        else: r = ((u + 0x7fff + ((u >> 16) & 1)) & 0xffffffff) >> 16
        out += struct.pack('<H', r)
    return out

def dist(t, c):
    d = 0.0
    for k in range(8):
        e = f32(t[k] - c[k]); d = f32(d + f32(e*e))
    return d
def nearest(t, cb):
    best = 0; bd = dist(t, cb[0])
    for c in range(1, 256):
        d = dist(t, cb[c])
        if d < bd: bd = d; best = c
    return best

def iq2xxs(x, w=None):
    n = len(x); blocks = n // 256
    scale = []
    for b in range(blocks):
        s = 0.0
        for a in x[256*b:256*b+256]: s += a*a
        scale.append(max(f32(math.sqrt(s/256.0)), f32(1e-12)))
    def mags(g):
        s = scale[g*8//256]
        return [abs(f32(x[g*8+k] / s)) for k in range(8)]
    def gw(g):
        if w is None: return 1.0
        s = 0.0
        for k in range(8): s = f32(s + w[g*8+k])
        return max(f32(0.125 * s), 0.0)
    groups = n // 8; stride = max(1, n >> 17); cnt = (groups + stride - 1)//stride
    sample = [(mags(j*stride), gw(j*stride) + 1e-6) for j in range(cnt)]
    cb = [[0.0]*8 for _ in range(256)]
    if cnt:
        step = max(1, cnt >> 8)
        cb = [list(sample[(c*step) % cnt][0]) for c in range(256)]
        for _ in range(6):
            assign = [nearest(t, cb) for t, _ in sample]
            tot = [[0.0]*8 for _ in range(256)]; wt = [0.0]*256
            for (t, v), c in zip(sample, assign):
                wt[c] += v
                for k in range(8): tot[c][k] += v * t[k]
            for c in range(256):
                if wt[c] > 0: cb[c] = [f32(tot[c][k]/wt[c]) for k in range(8)]
    out = struct.pack('<I', 256) + b''.join(half(cb[c][k]) for c in range(256) for k in range(8))
    for b in range(blocks):
        out += half(scale[b])
        for g in range(32):
            grp = b*32+g
            idx = nearest(mags(grp), cb)
            signs = 0
            for k in range(8):
                if x[grp*8+k] < 0: signs |= 1 << k
            out += bytes([idx, signs])
    return out

n = 512
x = [f32(((i*37) % 101 - 50) / 16.0 * (1 + (i // 64) % 3)) for i in range(n)]
w = [((i*13) % 7) / 4.0 for i in range(n)]
print("Q8_0", q8_0(x).hex())
print("Q2K", q2k(x).hex())
print("Q2K_W", q2k(x, w).hex())
print("BF16", bf16(x[:16]).hex())
import hashlib
print("IQ", hashlib.sha256(iq2xxs(x)).hexdigest())
print("IQ_W", hashlib.sha256(iq2xxs(x, w)).hexdigest())
print("IQ_tail", iq2xxs(x)[4100:].hex())

def dump(name, data): open(name, 'wb').write(data)
dump('q8_0.bin', q8_0(x)); dump('q2k.bin', q2k(x)); dump('q2k_w.bin', q2k(x, w)); dump('bf16.bin', bf16(x))
n2 = 4096
x2 = [f32(((i*37) % 101 - 50) / 16.0 * (1 + (i // 64) % 3)) for i in range(n2)]
w2 = [((i*13) % 7) / 4.0 for i in range(n2)]
dump('iq.bin', iq2xxs(x2)); dump('iq_w.bin', iq2xxs(x2, w2))
