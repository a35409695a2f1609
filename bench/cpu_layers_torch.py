#!/usr/bin/python3
"""The torch CPU side of the CPU-layer benchmarks (bench_backend_cpu): the
same shapes, float32, forward + backward, in tokens/s, and torch's AdamW in
bytes/s. Needs Debian's python3-torch; never part of the product.

    /usr/bin/python3 bench/cpu_layers_torch.py [threads]
"""
import math
import sys
import time

import torch

threads = int(sys.argv[1]) if len(sys.argv) > 1 else 16
torch.set_num_threads(threads)
torch.manual_seed(0)


def timed(fn, min_time=1.0):
    fn()
    n, start = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        el = time.perf_counter() - start
        if el >= min_time:
            return el / n


# Dense layer: 256 tokens, 1024 -> 1024, with bias.
lin = torch.nn.Linear(1024, 1024)
x = torch.randn(256, 1024, requires_grad=True)
dy = torch.randn(256, 1024)


def linear_step():
    lin.zero_grad(set_to_none=True)
    x.grad = None
    lin(x).backward(dy)


t = timed(linear_step)
print(f"linear fwd+bwd  {t * 1e3:8.2f} ms  {256 / t:12.0f} tokens/s")


# Transformer block: hidden 512, 8 heads, 2 kv heads, head 64, SwiGLU x4,
# RMS norms, rotary, 256 tokens.
class Block(torch.nn.Module):
    def __init__(self, d=512, H=8, K=2, D=64, ffn=2048, T=256):
        super().__init__()
        self.H, self.K, self.D = H, K, D
        self.n1 = torch.nn.Parameter(torch.ones(d))
        self.n2 = torch.nn.Parameter(torch.ones(d))
        self.wq = torch.nn.Linear(d, H * D)
        self.wk = torch.nn.Linear(d, K * D)
        self.wv = torch.nn.Linear(d, K * D)
        self.wo = torch.nn.Linear(H * D, d)
        self.g = torch.nn.Linear(d, ffn)
        self.u = torch.nn.Linear(d, ffn)
        self.dn = torch.nn.Linear(ffn, d)
        inv = 1.0 / (10000 ** (torch.arange(0, D, 2).float() / D))
        ang = torch.arange(T).float()[:, None] * inv[None, :]
        self.cos, self.sin = torch.cos(ang), torch.sin(ang)
        self.mask = torch.triu(torch.full((T, T), float("-inf")), 1)

    def rms(self, x, g):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5) * g

    def rope(self, t):
        a, b = t[..., 0::2], t[..., 1::2]
        out = torch.empty_like(t)
        out[..., 0::2] = a * self.cos - b * self.sin
        out[..., 1::2] = a * self.sin + b * self.cos
        return out

    def forward(self, x):
        T = x.shape[0]
        n = self.rms(x, self.n1)
        q = self.wq(n).view(T, self.H, self.D).transpose(0, 1)
        k = self.wk(n).view(T, self.K, self.D).transpose(0, 1)
        v = self.wv(n).view(T, self.K, self.D).transpose(0, 1)
        q, k = self.rope(q), self.rope(k)
        g = self.H // self.K
        k, v = k.repeat_interleave(g, 0), v.repeat_interleave(g, 0)
        p = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(self.D) + self.mask, -1)
        o = (p @ v).transpose(0, 1).reshape(T, self.H * self.D)
        h = x + self.wo(o)
        m = self.rms(h, self.n2)
        return h + self.dn(torch.nn.functional.silu(self.g(m)) * self.u(m))


blk = Block()
xb = torch.randn(256, 512, requires_grad=True)
dyb = torch.randn(256, 512)


def block_step():
    blk.zero_grad(set_to_none=True)
    xb.grad = None
    blk(xb).backward(dyb)


t = timed(block_step)
print(f"block fwd+bwd   {t * 1e3:8.2f} ms  {256 / t:12.0f} tokens/s")

# AdamW over 16M parameters (one tensor), 32 bytes moved per element.
n = 1 << 24
p = torch.nn.Parameter(torch.randn(n))
p.grad = torch.full((n,), 0.01)
for foreach in (False, True):
    opt = torch.optim.AdamW([p], lr=1e-4, foreach=foreach)
    t = timed(opt.step)
    print(f"adamw foreach={foreach!s:5} {t * 1e3:8.2f} ms  {n * 32 / t / 1e9:8.2f} GB/s")
