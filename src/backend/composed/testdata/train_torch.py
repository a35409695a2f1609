#!/usr/bin/env python3
"""torch side of bench_backend_composed: training tokens/s of the same ~10M
parameter GPT-2-like model (8 layers, width 256, 8 heads, vocabulary 8192,
learned positions) on 4 x 128 tokens, forward + backward + AdamW, float32.

    python3 train_torch.py [threads]
"""
import sys
import time

import torch

threads = int(sys.argv[1]) if len(sys.argv) > 1 else 16
torch.set_num_threads(threads)
torch.manual_seed(0)
V, H, L, NH, T, B = 8192, 256, 8, 8, 128, 4


class Block(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.n1 = torch.nn.LayerNorm(H)
        self.qkv = torch.nn.Linear(H, 3 * H)
        self.o = torch.nn.Linear(H, H)
        self.n2 = torch.nn.LayerNorm(H)
        self.fc1 = torch.nn.Linear(H, 4 * H)
        self.fc2 = torch.nn.Linear(4 * H, H)

    def forward(self, x):
        q, k, v = self.qkv(self.n1(x)).view(B, T, 3, NH, H // NH).permute(2, 0, 3, 1, 4)
        a = torch.nn.functional.scaled_dot_product_attention(q, k, v, is_causal=True) \
            if hasattr(torch.nn.functional, "scaled_dot_product_attention") else None
        if a is None:
            s = (q @ k.transpose(-1, -2)) / (H // NH) ** 0.5
            s = s.masked_fill(torch.triu(torch.ones(T, T, dtype=torch.bool), 1), float("-inf"))
            a = torch.softmax(s, -1) @ v
        x = x + self.o(a.transpose(1, 2).reshape(B, T, H))
        return x + self.fc2(torch.nn.functional.gelu(self.fc1(self.n2(x)), approximate="tanh"))


class Model(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.tok = torch.nn.Embedding(V, H)
        self.pos = torch.nn.Embedding(T, H)
        self.blocks = torch.nn.ModuleList(Block() for _ in range(L))
        self.nf = torch.nn.LayerNorm(H)
        self.head = torch.nn.Linear(H, V)

    def forward(self, ids):
        x = self.tok(ids) + self.pos.weight[None]
        for b in self.blocks:
            x = b(x)
        return self.head(self.nf(x))


m = Model()
opt = torch.optim.AdamW(m.parameters(), lr=1e-4)
ids = torch.tensor([(i * 7919) % V for i in range(B * T)]).view(B, T)
tg = torch.tensor([(i * 104729 + 1) % V for i in range(B * T)])
params = sum(p.numel() for p in m.parameters())


def step():
    opt.zero_grad()
    loss = torch.nn.functional.cross_entropy(m(ids).view(-1, V), tg)
    loss.backward()
    opt.step()


for _ in range(3):
    step()
n, t0 = 0, time.perf_counter()
while time.perf_counter() - t0 < 5.0:
    step()
    n += 1
dt = time.perf_counter() - t0
print(f"torch {torch.__version__} threads={threads} params={params} "
      f"tokens/s={n * B * T / dt:.0f} step_ms={1000 * dt / n:.1f}")
