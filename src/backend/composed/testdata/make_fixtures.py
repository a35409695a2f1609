#!/usr/bin/env python3
"""Reference training runs of tiny composed stages, written to training.json.

Independent of the C++ code: a tiny GPT-2-like model (layer norms, GELU MLP,
learned positions, biases) and a Llama-like model (RMS norms, SwiGLU, rotary
positions on adjacent pairs, grouped key/value heads) are written out in
torch (float64, autograd), with the stage's parameter names. Each model runs
three training steps on one fixed batch under AdamW, Muon, SGD and Nesterov
SGD; the file records the initial weights, the batch, and per run the losses,
gradient norms and the final weights.

Run with Debian's python3-torch:  python3 make_fixtures.py  (writes training.json)
"""
import json
import math

import torch

torch.manual_seed(20251218)
DT = torch.float64

GPT2 = dict(name="gpt2", layers=2, hidden=16, heads=2, kv=2, hd=8, ratio=4, vocab=32,
            max_seq=16, rms=False, eps=1e-5, bias=True)
LLAMA = dict(name="llama", layers=2, hidden=16, heads=4, kv=2, hd=4, ratio=2, vocab=24,
             max_seq=16, rms=True, eps=1e-5, bias=False, theta=10000.0)
ROWS, COLS = 2, 6


def batch(vocab):
    ids = [(i * 7 + 3) % vocab for i in range(ROWS * COLS)]
    targets = [(i * 5 + 1) % vocab for i in range(ROWS * COLS)]
    return ids, targets


def rnd(*shape, scale=0.2):
    return (torch.rand(*shape, dtype=torch.float32) * 2 - 1) * scale


def init(m):
    """Block list of ordered (name, tensor) pairs, as the stage exports them."""
    H, D, V, F = m["hidden"], m["hd"], m["vocab"], m["hidden"] * m["ratio"]
    blocks = []
    emb = [("tok_embed", rnd(V, H))]
    if not m["rms"]:
        emb.append(("pos_embed", rnd(m["max_seq"], H)))
    blocks.append(emb)

    def lin(prefix, i, o):
        out = [(prefix + ".w", rnd(i, o))]
        if m["bias"]:
            out.append((prefix + ".b", rnd(o, scale=0.05)))
        return out

    def norm(prefix):
        out = [(prefix + ".gamma", 1 + rnd(H, scale=0.1))]
        if not m["rms"]:
            out.append((prefix + ".beta", rnd(H, scale=0.05)))
        return out

    for _ in range(m["layers"]):
        b = norm("norm1")
        b += lin("attn.wq", H, m["heads"] * D)
        b += lin("attn.wk", H, m["kv"] * D)
        b += lin("attn.wv", H, m["kv"] * D)
        b += lin("attn.wo", m["heads"] * D, H)
        b += norm("norm2")
        if m["rms"]:
            b += lin("mlp.gate_proj", H, F) + lin("mlp.up_proj", H, F) + lin("mlp.down_proj", F, H)
        else:
            b += lin("mlp.fc1", H, F) + lin("mlp.fc2", F, H)
        blocks.append(b)
    blocks.append(norm("final_norm") + lin("lm_head", H, V))
    return blocks


def gelu_tanh(z):
    return 0.5 * z * (1 + torch.tanh(math.sqrt(2 / math.pi) * (z + 0.044715 * z ** 3)))


def layer_norm(x, g, b, eps):
    mu = x.mean(-1, keepdim=True)
    var = ((x - mu) ** 2).mean(-1, keepdim=True)
    return (x - mu) / torch.sqrt(var + eps) * g + b


def rms_norm(x, g, eps):
    return x / torch.sqrt((x * x).mean(-1, keepdim=True) + eps) * g


def rope_adjacent(x, theta):
    # x: [B, H, T, D]; pairs (2i, 2i + 1), angle t * theta^(-2i / D).
    B, Hh, T, D = x.shape
    inv = torch.tensor([1.0 / theta ** (2 * i / D) for i in range(D // 2)], dtype=DT)
    ang = torch.arange(T, dtype=DT)[:, None] * inv[None, :]
    c, s = torch.cos(ang), torch.sin(ang)
    a, b = x[..., 0::2], x[..., 1::2]
    out = torch.empty_like(x)
    out[..., 0::2] = a * c - b * s
    out[..., 1::2] = a * s + b * c
    return out


def loss_of(m, P, ids, targets):
    H, D, nh, kv = m["hidden"], m["hd"], m["heads"], m["kv"]
    B, T = ROWS, COLS
    ids_t = torch.tensor(ids).view(B, T)
    x = P[0]["tok_embed"][ids_t]
    if "pos_embed" in P[0]:
        x = x + P[0]["pos_embed"][:T][None]

    def norm(p, prefix, x):
        if m["rms"]:
            return rms_norm(x, p[prefix + ".gamma"], m["eps"])
        return layer_norm(x, p[prefix + ".gamma"], p[prefix + ".beta"], m["eps"])

    def lin(p, prefix, x):
        y = x @ p[prefix + ".w"]
        if prefix + ".b" in p:
            y = y + p[prefix + ".b"]
        return y

    mask = torch.triu(torch.ones(T, T, dtype=torch.bool), 1)
    for l in range(1, m["layers"] + 1):
        p = P[l]
        n = norm(p, "norm1", x)
        q = lin(p, "attn.wq", n).view(B, T, nh, D).transpose(1, 2)
        k = lin(p, "attn.wk", n).view(B, T, kv, D).transpose(1, 2)
        v = lin(p, "attn.wv", n).view(B, T, kv, D).transpose(1, 2)
        if m["rms"]:
            q = rope_adjacent(q, m["theta"])
            k = rope_adjacent(k, m["theta"])
        g = nh // kv
        k = k.repeat_interleave(g, dim=1)
        v = v.repeat_interleave(g, dim=1)
        sc = (q @ k.transpose(-1, -2)) / math.sqrt(D)
        sc = sc.masked_fill(mask, float("-inf"))
        o = (torch.softmax(sc, -1) @ v).transpose(1, 2).reshape(B, T, nh * D)
        x = x + lin(p, "attn.wo", o)
        h = norm(p, "norm2", x)
        if m["rms"]:
            f = lin(p, "mlp.down_proj",
                    torch.nn.functional.silu(lin(p, "mlp.gate_proj", h)) * lin(p, "mlp.up_proj", h))
        else:
            f = lin(p, "mlp.fc2", gelu_tanh(lin(p, "mlp.fc1", h)))
        x = x + f
    p = P[-1]
    logits = lin(p, "lm_head", norm(p, "final_norm", x)).view(B * T, -1)
    return torch.nn.functional.cross_entropy(logits, torch.tensor(targets))


POLAR = [(8.156555, -22.483294, 15.87877), (4.04293, -2.8089175, 0.50001782),
         (3.8916678, -2.772484, 0.50606483), (3.2857537, -2.3681295, 0.46449023),
         (2.3465414, -1.7097828, 0.4232355)]


def polar_express(u):
    rows, cols = u.shape
    x = u.t() if rows > cols else u
    x = x / (torch.sqrt((x * x).sum()) * 1.02 + 1e-6)
    for a, b, c in POLAR:
        A = x @ x.t()
        x = a * x + (b * A + c * (A @ A)) @ x
    return x.t() if rows > cols else x


def r9(values):
    # Exact for float32 values.
    return [float(f"{v:.9g}") for v in values]


def r7(values):
    return [float(f"{v:.8g}") for v in values]


def is_matrix(name):
    return name.endswith(".w") and not name.startswith("tok_embed")


def run(m, rule, cfg, P0, ids, targets):
    P = [{k: v.clone().to(DT) for k, v in b} for b in P0]
    state = {}
    losses, norms = [], []
    step = 0
    for _ in range(3):
        for b in P:
            for t in b.values():
                t.requires_grad_(True)
                t.grad = None
        loss = loss_of(m, P, ids, targets)
        loss.backward()
        losses.append(loss.item())
        sq = 0.0
        for b in P:
            for t in b.values():
                sq += float((t.grad.double() ** 2).sum())
        norms.append(math.sqrt(sq))
        if rule in ("adamw", "muon"):
            step += 1
        with torch.no_grad():
            for j, b in enumerate(P):
                for name, t in b.items():
                    g = t.grad
                    key = (j, name)
                    lr = cfg["lr"]
                    if rule == "sgd":
                        t -= lr * g
                    elif rule == "nag":
                        mu = cfg["mu"]
                        vel = state.get(key, torch.zeros_like(t))
                        vel = mu * vel + g
                        state[key] = vel
                        t -= lr * (g + mu * vel)
                    elif rule == "muon" and is_matrix(name):
                        mom = state.get(key, torch.zeros_like(t))
                        mom = cfg["mu"] * mom + g
                        state[key] = mom
                        o = polar_express(mom)
                        t -= lr * (o + cfg["wd"] * t)
                    else:
                        b1, b2 = cfg["betas"]
                        mm, vv = state.get(key, (torch.zeros_like(t), torch.zeros_like(t)))
                        mm = b1 * mm + (1 - b1) * g
                        vv = b2 * vv + (1 - b2) * g * g
                        state[key] = (mm, vv)
                        bc1, bc2 = 1 - b1 ** step, 1 - b2 ** step
                        t -= lr * (cfg["wd"] * t + mm / bc1 / (cfg["eps"] + torch.sqrt(vv / bc2)))
    # Every fifth value of every tensor keeps the file small.
    final = [{k: r7(v.detach().flatten()[::5].tolist()) for k, v in b.items()} for b in P]
    return dict(losses=losses, norms=norms, final=final)


def main():
    out = {}
    cfgs = {
        "adamw": dict(lr=1e-2, betas=(0.9, 0.999), eps=1e-8, wd=0.01, mu=0.0),
        "muon": dict(lr=2e-2, betas=(0.9, 0.999), eps=1e-8, wd=0.01, mu=0.9),
        "sgd": dict(lr=0.5, mu=0.0),
        "nag": dict(lr=0.1, mu=0.9),
    }
    for m in (GPT2, LLAMA):
        P0 = init(m)
        ids, targets = batch(m["vocab"])
        entry = dict(ids=ids, targets=targets,
                     params=[{k: r9(v.flatten().tolist()) for k, v in b} for b in P0], runs={})
        for rule, cfg in cfgs.items():
            entry["runs"][rule] = run(m, rule, cfg, P0, ids, targets)
        out[m["name"]] = entry
    with open("training.json", "w") as f:
        json.dump(out, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
