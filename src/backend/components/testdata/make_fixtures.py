#!/usr/bin/python3
"""Writes the reference fixtures of the model-component tests (components.json).

Each case holds the inputs (weights, activations, upstream gradients) as
f32-representable values and the outputs and gradients that torch autograd
computes for them with naive float64 reference implementations (plain loops
over tokens and heads, written from the maths, not from the C++ code). The
C++ tests load the committed file; they never run torch. Run with Debian's
python3-torch:

    /usr/bin/python3 src/backend/components/testdata/make_fixtures.py
"""
import json
import math
import os

import torch

torch.manual_seed(20261218)
F64 = torch.float64


def rand(*shape, scale=1.0):
    return (torch.randn(*shape) * scale).to(torch.float32).to(F64)


def flat(t):
    return [float(v) for v in t.detach().reshape(-1).tolist()]


cases = []


def add(kind, name, params, tensors):
    cases.append({"kind": kind, "name": name, "params": params,
                  "tensors": {k: flat(v) for k, v in tensors.items()}})


def rms(x, g, eps, offset=False):
    s = (x * x).sum(-1, keepdim=True) / x.shape[-1]
    return x / torch.sqrt(eps + s) * ((g + 1) if offset else g)


def rope_tables(dim, positions, theta):
    half = dim // 2
    cos = torch.zeros(positions, half, dtype=F64)
    sin = torch.zeros(positions, half, dtype=F64)
    for p in range(positions):
        for i in range(half):
            a = p * theta ** ((i * -2.0) / dim)
            # the tables are f32
            cos[p, i] = float(torch.tensor(math.cos(a), dtype=torch.float32))
            sin[p, i] = float(torch.tensor(math.sin(a), dtype=torch.float32))
    return cos, sin


def rotate(v, cos, sin, pos, interleaved=False):
    half = cos.shape[1]
    out = []
    if interleaved:
        pairs = [(2 * i, 2 * i + 1) for i in range(half)]
    else:
        pairs = [(i, i + half) for i in range(half)]
    res = list(v.unbind(-1))
    for i, (ia, ib) in enumerate(pairs):
        a, b = v[..., ia], v[..., ib]
        c, s = cos[pos, i], sin[pos, i]
        res[ia] = a * c - b * s
        res[ib] = a * s + b * c
    return torch.stack(res, -1)


def softplus20(x):
    return x if x > 20 else torch.log(torch.exp(x) + 1)


# Gated-delta mixer on one sequence xn (T x hidden) from empty state.
def gdn_mixer(p, xn, nv, nk, dk, dv, K):
    T = xn.shape[0]
    kd, vd = nk * dk, nv * dv
    cd = vd + 2 * kd
    qkv = xn @ p["in_qkv"]
    pad = torch.cat([torch.zeros(K - 1, cd, dtype=F64), qkv], 0)
    pre = torch.stack([(pad[t:t + K, :].T * p["conv"]).sum(-1) for t in range(T)], 0)
    y = pre * torch.sigmoid(pre)
    z = xn @ p["in_z"]
    b = xn @ p["in_b"]
    a = xn @ p["in_a"]
    G = nv // nk
    outs = [[None] * nv for _ in range(T)]
    for h in range(nv):
        kh = h // G
        S = torch.zeros(dk, dv, dtype=F64)
        A = torch.exp(p["A_log"][h])
        for t in range(T):
            q = y[t, kh * dk:(kh + 1) * dk]
            k = y[t, kd + kh * dk:kd + (kh + 1) * dk]
            v = y[t, 2 * kd + h * dv:2 * kd + (h + 1) * dv]
            q = q / torch.sqrt((q * q).sum() + 1e-6) / math.sqrt(dk)
            k = k / torch.sqrt((k * k).sum() + 1e-6)
            beta = torch.sigmoid(b[t, h])
            g = torch.exp(-A * softplus20(a[t, h] + p["dt_bias"][h]))
            S = g * S
            delta = beta * (v - S.T @ k)
            S = S + torch.outer(k, delta)
            outs[t][h] = S.T @ q
    gated = []
    for t in range(T):
        row = []
        for h in range(nv):
            r = rms(outs[t][h], p["norm"], 1e-6)
            zz = z[t, h * dv:(h + 1) * dv]
            row.append(r * zz * torch.sigmoid(zz))
        gated.append(torch.cat(row))
    return torch.stack(gated, 0) @ p["out"]


def full_mixer(p, xn, H, Hk, d, cos, sin):
    T = xn.shape[0]
    qg = xn @ p["q_proj"]
    k = xn @ p["k_proj"]
    v = xn @ p["v_proj"]
    G = H // Hk
    rows = []
    for t in range(T):
        heads = []
        for h in range(H):
            j = h // G
            q = rotate(rms(qg[t, h * 2 * d:h * 2 * d + d], p["q_norm"], 1e-6), cos, sin, t)
            gate = qg[t, h * 2 * d + d:(h + 1) * 2 * d]
            scores = []
            vals = []
            for s in range(t + 1):
                kk = rotate(rms(k[s, j * d:(j + 1) * d], p["k_norm"], 1e-6), cos, sin, s)
                scores.append((q * kk).sum() / math.sqrt(d))
                vals.append(v[s, j * d:(j + 1) * d])
            w = torch.softmax(torch.stack(scores), 0)
            o = sum(w[s] * vals[s] for s in range(t + 1))
            heads.append(o * torch.sigmoid(gate))
        rows.append(torch.cat(heads))
    return torch.stack(rows, 0) @ p["o_proj"]


def hybrid_case(name, kind, batch=2, T=5, hidden=8, inter=6):
    params = {"batch": batch, "seq": T, "hidden": hidden, "inter": inter, "kind": kind}
    p = {}
    if kind == "gdn":
        nv, nk, dk, dv, K = 2, 1, 4, 3, 4
        kd, vd = nk * dk, nv * dv
        cd = vd + 2 * kd
        params.update(nv=nv, nk=nk, dk=dk, dv=dv, K=K)
        p["in_qkv"] = rand(hidden, cd, scale=0.5)
        p["in_z"] = rand(hidden, vd, scale=0.5)
        p["in_b"] = rand(hidden, nv, scale=0.5)
        p["in_a"] = rand(hidden, nv, scale=0.5)
        p["out"] = rand(vd, hidden, scale=0.5)
        p["conv"] = rand(cd, K, scale=0.5)
        p["A_log"] = rand(nv, scale=0.5)
        p["dt_bias"] = rand(nv, scale=0.5)
        p["norm"] = 1 + rand(dv, scale=0.2)
    else:
        H, Hk, d = 2, 1, 4
        params.update(H=H, Hk=Hk, d=d, theta=10000.0)
        p["q_proj"] = rand(hidden, H * d * 2, scale=0.5)
        p["k_proj"] = rand(hidden, Hk * d, scale=0.5)
        p["v_proj"] = rand(hidden, Hk * d, scale=0.5)
        p["o_proj"] = rand(H * d, hidden, scale=0.5)
        p["q_norm"] = 1 + rand(d, scale=0.2)
        p["k_norm"] = 1 + rand(d, scale=0.2)
        cos, sin = rope_tables(d, T, 10000.0)
    p["input_norm"] = 1 + rand(hidden, scale=0.2)
    p["post_norm"] = 1 + rand(hidden, scale=0.2)
    p["gate"] = rand(hidden, inter, scale=0.5)
    p["fc1"] = rand(hidden, inter, scale=0.5)
    p["fc2"] = rand(inter, hidden, scale=0.5)
    for t in p.values():
        t.requires_grad_()
    x = rand(batch * T, hidden).requires_grad_()
    dy = rand(batch * T, hidden)
    outs = []
    for r in range(batch):
        xr = x[r * T:(r + 1) * T]
        xn = rms(xr, p["input_norm"], 1e-6)
        if kind == "gdn":
            m = gdn_mixer(p, xn, nv, nk, dk, dv, K)
        else:
            m = full_mixer(p, xn, H, Hk, d, cos, sin)
        h = xr + m
        hn = rms(h, p["post_norm"], 1e-6)
        g = hn @ p["gate"]
        u = hn @ p["fc1"]
        outs.append(h + (u * g * torch.sigmoid(g)) @ p["fc2"])
    y = torch.cat(outs, 0)
    (y * dy).sum().backward()
    tensors = {"x": x, "dy": dy, "y": y, "dx": x.grad}
    for k, v in p.items():
        tensors[k] = v
        tensors["d_" + k] = v.grad
    add("hybrid", name, params, tensors)


hybrid_case("gated_delta_block", "gdn")
hybrid_case("full_attention_block", "full")


# Multi-head latent attention block (training forward, dense causal),
# followed by a SwiGLU feed-forward with RMS norms.
def mla_case(name, q_lora, batch=2, T=4, hidden=8, nh=2, nope=4, rdim=4, vdim=3, kvr=5, qr=6,
             inter=6):
    params = {"batch": batch, "seq": T, "hidden": hidden, "n_heads": nh, "nope": nope,
              "rope": rdim, "v_head_dim": vdim, "kv_lora_rank": kvr,
              "q_lora_rank": qr if q_lora else 0, "inter": inter, "theta": 10000.0}
    p = {}
    if q_lora:
        p["q_a"] = rand(hidden, qr, scale=0.5)
        p["q_a_norm"] = 1 + rand(qr, scale=0.2)
        p["q_b"] = rand(qr, nh * (nope + rdim), scale=0.5)
    else:
        p["q_proj"] = rand(hidden, nh * (nope + rdim), scale=0.5)
    p["kv_a"] = rand(hidden, kvr + rdim, scale=0.5)
    p["kv_a_norm"] = 1 + rand(kvr, scale=0.2)
    p["kv_b"] = rand(kvr, nh * (nope + vdim), scale=0.5)
    p["o_proj"] = rand(nh * vdim, hidden, scale=0.5)
    p["norm1"] = 1 + rand(hidden, scale=0.2)
    p["norm2"] = 1 + rand(hidden, scale=0.2)
    p["gate_proj"] = rand(hidden, inter, scale=0.5)
    p["up_proj"] = rand(hidden, inter, scale=0.5)
    p["down_proj"] = rand(inter, hidden, scale=0.5)
    for t in p.values():
        t.requires_grad_()
    cos, sin = rope_tables(rdim, T, 10000.0)
    x = rand(batch * T, hidden).requires_grad_()
    dy = rand(batch * T, hidden)
    scale = (nope + rdim) ** -0.5
    eps_norm, eps_lat = 1e-5, 1e-6
    outs = []
    for b in range(batch):
        xr = x[b * T:(b + 1) * T]
        xn = rms(xr, p["norm1"], eps_norm)
        if q_lora:
            q = rms(xn @ p["q_a"], p["q_a_norm"], eps_lat) @ p["q_b"]
        else:
            q = xn @ p["q_proj"]
        kv = xn @ p["kv_a"]
        lat = rms(kv[:, :kvr], p["kv_a_norm"], eps_lat)
        kvb = lat @ p["kv_b"]
        krope = [rotate(kv[t, kvr:], cos, sin, t) for t in range(T)]
        rows = []
        for t in range(T):
            heads = []
            for h in range(nh):
                qh = q[t, h * (nope + rdim):(h + 1) * (nope + rdim)]
                qn, qrot = qh[:nope], rotate(qh[nope:], cos, sin, t)
                scores, vals = [], []
                for j in range(t + 1):
                    kn = kvb[j, h * (nope + vdim):h * (nope + vdim) + nope]
                    scores.append(scale * ((qn * kn).sum() + (qrot * krope[j]).sum()))
                    vals.append(kvb[j, h * (nope + vdim) + nope:(h + 1) * (nope + vdim)])
                w = torch.softmax(torch.stack(scores), 0)
                heads.append(sum(w[j] * vals[j] for j in range(t + 1)))
            rows.append(torch.cat(heads))
        h = xr + torch.stack(rows, 0) @ p["o_proj"]
        hn = rms(h, p["norm2"], eps_norm)
        g = hn @ p["gate_proj"]
        u = hn @ p["up_proj"]
        outs.append(h + (g * torch.sigmoid(g) * u) @ p["down_proj"])
    y = torch.cat(outs, 0)
    (y * dy).sum().backward()
    tensors = {"x": x, "dy": dy, "y": y, "dx": x.grad}
    for k, v in p.items():
        tensors[k] = v
        tensors["d_" + k] = v.grad
    add("mla", name, params, tensors)


mla_case("mla_with_query_latent", True)
mla_case("mla_without_query_latent", False)

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "components.json"), "w") as f:
    json.dump({"cases": cases}, f, separators=(",", ":"))
print(len(cases), "cases")
