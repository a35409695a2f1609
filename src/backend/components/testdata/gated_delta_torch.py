#!/usr/bin/python3
"""The torch side of bench_backend_components: the gated-delta mixer with
the shapes of components_bench.cc (hidden 256, 8 value heads, 4 key heads,
head widths 32, kernel 4, 256 tokens), f32 on one thread. Prints tokens/s of
the one-call prompt, token-by-token decoding and training forward plus
backward, and the bytes autograd saves for the backward.

    /usr/bin/python3 src/backend/components/testdata/gated_delta_torch.py
"""
import math
import time

import torch
import torch.nn.functional as F

torch.set_num_threads(1)
torch.manual_seed(1)
D, T, NV, NK, DK, DV, K = 256, 256, 8, 4, 32, 32, 4
KD, VD = NK * DK, NV * DV
CD = VD + 2 * KD
G = NV // NK


def w(*s, scale=1.0):
    return (torch.rand(*s) * 2 - 1) * scale


P = {"qkv": w(D, CD, scale=1 / D), "z": w(D, VD, scale=1 / D), "b": w(D, NV, scale=1 / D),
     "a": w(D, NV, scale=1 / D), "out": w(VD, D, scale=1 / D), "conv": w(CD, K, scale=0.5),
     "A_log": w(NV, scale=0.5), "dt": w(NV, scale=0.5), "norm": torch.ones(DV)}


def mixer(x, conv_state, S):
    n = x.shape[0]
    qkv = x @ P["qkv"]
    full = torch.cat([conv_state, qkv], 0)
    pre = F.conv1d(full.T.unsqueeze(0), P["conv"].unsqueeze(1), groups=CD)[0].T
    y = pre * torch.sigmoid(pre)
    conv_state = full[-(K - 1):]
    z, b, a = x @ P["z"], x @ P["b"], x @ P["a"]
    q = y[:, :KD].reshape(n, NK, DK).repeat_interleave(G, 1)
    k = y[:, KD:2 * KD].reshape(n, NK, DK).repeat_interleave(G, 1)
    v = y[:, 2 * KD:].reshape(n, NV, DV)
    q = q / torch.sqrt((q * q).sum(-1, keepdim=True) + 1e-6) / math.sqrt(DK)
    k = k / torch.sqrt((k * k).sum(-1, keepdim=True) + 1e-6)
    beta = torch.sigmoid(b)
    g = torch.exp(-torch.exp(P["A_log"]) * F.softplus(a + P["dt"], threshold=20))
    outs = []
    for t in range(n):
        S = S * g[t].view(NV, 1, 1)
        kv = torch.einsum("hij,hi->hj", S, k[t])
        delta = beta[t].view(NV, 1) * (v[t] - kv)
        S = S + k[t].unsqueeze(-1) * delta.unsqueeze(1)
        outs.append(torch.einsum("hij,hi->hj", S, q[t]))
    o = torch.stack(outs, 0)
    r = o / torch.sqrt((o * o).mean(-1, keepdim=True) + 1e-6) * P["norm"]
    gated = (r * (z.view(n, NV, DV) * torch.sigmoid(z.view(n, NV, DV)))).reshape(n, VD)
    return gated @ P["out"], conv_state, S


def rate(fn, reps=3):
    fn()
    t0 = time.perf_counter()
    for _ in range(reps):
        fn()
    return T * reps / (time.perf_counter() - t0)


x = w(T, D)
with torch.no_grad():
    print("prefill tokens/s", round(rate(lambda: mixer(x, torch.zeros(K - 1, CD), torch.zeros(NV, DK, DV)))))

    def decode():
        cs, S = torch.zeros(K - 1, CD), torch.zeros(NV, DK, DV)
        for t in range(T):
            _, cs, S = mixer(x[t:t + 1], cs, S)
    print("decode tokens/s", round(rate(decode)))

for p in P.values():
    p.requires_grad_()
xg = x.clone().requires_grad_()
dy = w(T, D)
saved = [0]


def pack(t):
    saved[0] += t.numel() * t.element_size()
    return t


def train():
    saved[0] = 0
    with torch.autograd.graph.saved_tensors_hooks(pack, lambda t: t):
        y, _, _ = mixer(xg, torch.zeros(K - 1, CD), torch.zeros(NV, DK, DV))
    (y * dy).sum().backward()


print("train tokens/s", round(rate(train)))
print("saved_bytes", saved[0])
