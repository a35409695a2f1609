#!/usr/bin/python3
"""Writes the reference fixtures of the CPU layer tests (layers.json).

Each case holds the inputs (weights, activations, upstream gradients) as f32
values and the outputs and gradients torch autograd computes for them, in
float64 so the fixture carries no f32 rounding of its own. The C++ tests load
the committed file; they never run torch. Run with Debian's python3-torch:

    /usr/bin/python3 src/backend/cpu/testdata/make_fixtures.py
"""
import json
import math
import os

import torch

torch.manual_seed(20261218)
F64 = torch.float64


def rand(*shape, scale=1.0):
    # f32-representable values, held in float64
    return (torch.randn(*shape) * scale).to(torch.float32).to(F64)


def flat(t):
    return [float(v) for v in t.detach().reshape(-1).tolist()]


cases = []


def add(kind, name, params, tensors):
    cases.append({"kind": kind, "name": name, "params": params,
                  "tensors": {k: flat(v) for k, v in tensors.items()}})


# Dense layer: y = x W + b with W stored [in][out]; optional LoRA delta.
def linear_case(name, rows, din, dout, no_bias=False, rank=0, alpha=0.0):
    x = rand(rows, din).requires_grad_()
    w = rand(din, dout, scale=0.3).requires_grad_()
    b = (torch.zeros(dout, dtype=F64) if no_bias else rand(dout)).requires_grad_()
    y = x @ w + b
    extra = {}
    if rank:
        a = rand(din, rank, scale=0.3).requires_grad_()
        bb = rand(rank, dout, scale=0.3).requires_grad_()
        scale = alpha / rank
        y = y + scale * ((x @ a) @ bb)
        extra = {"lora_a": a, "lora_b": bb}
    dy = rand(rows, dout)
    y.backward(dy)
    t = {"x": x, "w": w, "b": b, "dy": dy, "y": y, "dx": x.grad, "dw": w.grad}
    if not no_bias:
        t["db"] = b.grad
    for k, v in extra.items():
        t[k] = v
        t["d" + k] = v.grad
    add("linear", name, {"rows": rows, "in": din, "out": dout, "no_bias": no_bias,
                         "rank": rank, "alpha": alpha}, t)


linear_case("bias", 3, 5, 7)
linear_case("no_bias", 4, 6, 3, no_bias=True)
linear_case("lora", 3, 8, 6, rank=2, alpha=4.0)
linear_case("single_row_wide", 1, 33, 70)


def layer_norm_case(name, rows, dim, eps):
    x = rand(rows, dim, scale=2.0).requires_grad_()
    g = rand(dim).requires_grad_()
    b = rand(dim).requires_grad_()
    y = torch.nn.functional.layer_norm(x, (dim,), g, b, eps)
    dy = rand(rows, dim)
    y.backward(dy)
    add("layer_norm", name, {"rows": rows, "dim": dim, "eps": eps},
        {"x": x, "gamma": g, "beta": b, "dy": dy, "y": y, "dx": x.grad,
         "dgamma": g.grad, "dbeta": b.grad})


def rms_norm_case(name, rows, dim, eps, offset_one):
    x = rand(rows, dim, scale=2.0).requires_grad_()
    g = rand(dim, scale=0.5).requires_grad_()
    scale = (1.0 + g) if offset_one else g
    inv = torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps)
    y = x * inv * scale
    dy = rand(rows, dim)
    y.backward(dy)
    add("rms_norm", name, {"rows": rows, "dim": dim, "eps": eps, "offset_one": offset_one},
        {"x": x, "gamma": g, "dy": dy, "y": y, "dx": x.grad, "dgamma": g.grad})


layer_norm_case("ln", 4, 16, 1e-5)
layer_norm_case("ln_eps", 2, 7, 1e-2)
rms_norm_case("rms", 4, 16, 1e-5, False)
rms_norm_case("rms_offset", 3, 9, 1e-6, True)


# Rotary embedding over [batch][heads][seq][head_dim] buffers.
def rope_case(name, batch, heads, seq, head_dim, rotary, theta, scale, half_split, start):
    rd = min(head_dim, rotary) & ~1
    half = rd // 2
    inv = torch.tensor([1.0 / (theta ** (2 * i / rd)) for i in range(half)], dtype=F64)
    pos = torch.arange(start, start + seq, dtype=F64) * scale
    ang = pos[:, None] * inv[None, :]
    c, s = torch.cos(ang), torch.sin(ang)
    x = rand(batch, heads, seq, head_dim).requires_grad_()
    if half_split:
        i1 = torch.arange(half)
        i2 = i1 + half
    else:
        i1 = torch.arange(half) * 2
        i2 = i1 + 1
    x1, x2 = x[..., i1], x[..., i2]
    y = x.clone()
    y[..., i1] = x1 * c - x2 * s
    y[..., i2] = x1 * s + x2 * c
    dy = rand(batch, heads, seq, head_dim)
    y.backward(dy)
    add("rope", name, {"batch": batch, "heads": heads, "seq": seq, "head_dim": head_dim,
                       "rotary": rotary, "theta": theta, "scale": scale,
                       "half_split": half_split, "start": start, "max_positions": start + seq + 2},
        {"x": x, "dy": dy, "y": y, "dx": x.grad})


rope_case("adjacent", 2, 3, 5, 8, 8, 10000.0, 1.0, False, 0)
rope_case("half_split", 1, 2, 6, 8, 8, 10000.0, 1.0, True, 0)
rope_case("partial_half", 1, 2, 4, 12, 6, 500.0, 1.0, True, 0)
rope_case("partial_odd", 2, 1, 3, 10, 7, 10000.0, 1.0, False, 0)
rope_case("scaled_start", 1, 2, 3, 8, 8, 10000.0, 0.5, False, 5)


def gelu_tanh(z):
    return 0.5 * z * (1 + torch.tanh(math.sqrt(2 / math.pi) * (z + 0.044715 * z ** 3)))


ACTS = {
    "gelu": gelu_tanh,
    "silu": torch.nn.functional.silu,
    "relu_squared": lambda z: torch.relu(z) ** 2,
}


def dense_mlp_case(name, rows, hidden, ffn, act):
    x = rand(rows, hidden).requires_grad_()
    w1, b1 = rand(hidden, ffn, scale=0.4).requires_grad_(), rand(ffn, scale=0.1).requires_grad_()
    w2, b2 = rand(ffn, hidden, scale=0.4).requires_grad_(), rand(hidden, scale=0.1).requires_grad_()
    y = ACTS[act](x @ w1 + b1) @ w2 + b2
    dy = rand(rows, hidden)
    y.backward(dy)
    add("mlp_dense", name, {"rows": rows, "hidden": hidden, "ffn": ffn, "activation": act},
        {"x": x, "w1": w1, "b1": b1, "w2": w2, "b2": b2, "dy": dy, "y": y, "dx": x.grad,
         "dw1": w1.grad, "db1": b1.grad, "dw2": w2.grad, "db2": b2.grad})


def swiglu_case(name, rows, hidden, ffn, form, gelu_gate=False, limit=0.0, alpha=0.0,
                gate_scale=1.0):
    x = rand(rows, hidden, scale=2.0).requires_grad_()
    wg, bg = rand(hidden, ffn, scale=gate_scale).requires_grad_(), rand(ffn).requires_grad_()
    wu, bu = rand(hidden, ffn, scale=gate_scale).requires_grad_(), rand(ffn).requires_grad_()
    wd, bd = rand(ffn, hidden, scale=0.4).requires_grad_(), rand(hidden, scale=0.1).requires_grad_()
    g = x @ wg + bg
    u = x @ wu + bu
    act_fn = gelu_tanh if gelu_gate else torch.nn.functional.silu
    if form == "plain":
        h = act_fn(g) * u
    elif form == "clamp":
        gp = torch.clamp(g, max=limit)
        h = act_fn(gp) * torch.clamp(u, -limit, limit)
    else:  # gpt_oss
        gp = torch.clamp(g, max=limit)
        h = gp * torch.sigmoid(alpha * gp) * (torch.clamp(u, -limit, limit) + 1)
    y = h @ wd + bd
    dy = rand(rows, hidden)
    y.backward(dy)
    add("mlp_swiglu", name, {"rows": rows, "hidden": hidden, "ffn": ffn, "form": form,
                             "gelu_gate": gelu_gate, "limit": limit, "alpha": alpha},
        {"x": x, "wg": wg, "bg": bg, "wu": wu, "bu": bu, "wd": wd, "bd": bd, "dy": dy,
         "y": y, "dx": x.grad, "dwg": wg.grad, "dbg": bg.grad, "dwu": wu.grad, "dbu": bu.grad,
         "dwd": wd.grad, "dbd": bd.grad})


for act in ACTS:
    dense_mlp_case(act, 3, 6, 12, act)
swiglu_case("plain_silu", 3, 6, 10, "plain")
swiglu_case("plain_gelu", 3, 6, 10, "plain", gelu_gate=True)
swiglu_case("clamp", 4, 6, 10, "clamp", limit=1.5, gate_scale=1.5)
swiglu_case("gpt_oss", 4, 6, 10, "gpt_oss", limit=1.5, alpha=1.702, gate_scale=1.5)


# Token embedding with position rows, previous-token and signed bigram terms.
def bigram_hash(prev, cur, seed):
    m32 = 0xFFFFFFFF
    a = (cur * 0xC2B2AE35) & m32
    b = (prev * 0x85EBCA6B) & m32
    rot = ((b << 13) | (b >> 19)) & m32
    return a ^ seed ^ rot


def embedding_case(name, vocab, dim, batch, seq, scale, prev_w, bigram_w, buckets, seed):
    tok = rand(vocab, dim).requires_grad_()
    pos = rand(seq + 1, dim).requires_grad_()
    ids = torch.randint(0, vocab, (batch * seq,))
    ids[1] = ids[0]  # the same token twice in a row
    m = min(vocab, buckets)
    rows = []
    for b in range(batch):
        for t in range(seq):
            i = b * seq + t
            y = pos[t] + scale * tok[ids[i]]
            if t > 0:
                prev = int(ids[i - 1])
                y = y + prev_w * tok[prev]
                if bigram_w != 0 and m != 0:
                    h = bigram_hash(prev, int(ids[i]), seed)
                    w = -bigram_w if h >= 0x80000000 else bigram_w
                    y = y + w * tok[h % m]
            rows.append(y)
    y = torch.stack(rows)
    dy = rand(batch * seq, dim)
    y.backward(dy)
    add("embedding", name, {"vocab": vocab, "dim": dim, "batch": batch, "seq": seq,
                            "scale": scale, "prev_w": prev_w, "bigram_w": bigram_w,
                            "buckets": buckets, "seed": seed, "pos_rows": seq + 1},
        {"tok": tok, "pos": pos, "ids": ids.to(F64), "dy": dy, "y": y, "dtok": tok.grad,
         "dpos": pos.grad})


embedding_case("augmented", 11, 5, 2, 4, 2.0, 0.25, 0.5, 6, 0x9E3779B9)
embedding_case("plain", 7, 3, 1, 3, 1.0, 0.0, 0.0, 0, 0x9E3779B9)


# Language-model head: final RMS norm, projection, logit transform, loss.
def lm_head_case(name, rows, hidden, vocab, objective, weighted, softcap, scale, clip=0.2):
    x = rand(rows, hidden).requires_grad_()
    g = rand(hidden, scale=0.5).requires_grad_()
    w = rand(hidden, vocab, scale=0.5).requires_grad_()
    b = rand(vocab, scale=0.1).requires_grad_()
    targets = torch.randint(0, vocab, (rows,))
    weights = (torch.rand(rows) + 0.25).to(torch.float32).to(F64) if weighted else torch.ones(rows, dtype=F64)
    n = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-5) * g
    raw = n @ w + b
    z = softcap * torch.tanh(scale * raw / softcap) if softcap > 0 else scale * raw
    logp = torch.log_softmax(z, -1).gather(1, targets[:, None])[:, 0]
    extra = {}
    if objective == "ce":
        loss = (weights * -logp).sum() / weights.sum()
    else:
        adv = rand(rows)
        # old log-probabilities near the new ones so some rows clip, some not
        old = (logp.detach() + rand(rows, scale=0.3)).to(torch.float32).to(F64)
        rho = torch.exp(torch.clamp(logp - old, -30, 30))
        u = rho * adv
        k = adv * torch.clamp(rho, max(1 - clip, 0), 1 + clip)
        loss = -(weights * torch.minimum(u, k)).sum() / weights.sum()
        extra = {"old": old, "adv": adv}
    loss.backward()
    t = {"x": x, "gamma": g, "w": w, "b": b, "targets": targets.to(F64), "weights": weights,
         "loss": loss.reshape(1), "dx": x.grad, "dgamma": g.grad, "dw": w.grad, "db": b.grad}
    t.update(extra)
    add("lm_head", name, {"rows": rows, "hidden": hidden, "vocab": vocab,
                          "objective": objective, "weighted": weighted, "softcap": softcap,
                          "scale": scale, "clip": clip}, t)


lm_head_case("ce", 5, 6, 11, "ce", False, 0.0, 1.0)
lm_head_case("ce_weighted_softcap", 4, 6, 9, "ce", True, 2.0, 1.5)
lm_head_case("importance_sampling", 8, 5, 7, "is", True, 0.0, 1.0)


# Transformer block: pre-norm attention (GQA, window, sinks, output gate,
# value embedding, q/k norm, rotary) and feed-forward, with residuals.
def block_case(name, B, T, hidden, H, K, D, rms, act, ffn, rope=None, qk_norm=False,
               window=None, sinks=False, gate=None, post_norms=False, ve=None,
               uses_attention=True, eps=1e-5):
    P = {}

    def param(key, *shape, scale=0.4, base=0.0):
        t = (rand(*shape, scale=scale) + base).to(torch.float32).to(F64).requires_grad_()
        P[key] = t
        return t

    def norm_params(key, dim, ln):
        g = param(key + ".g", dim, scale=0.2, base=1.0)
        b = param(key + ".b", dim, scale=0.1) if ln else None
        return g, b

    def norm(x, gb, ln):
        g, b = gb
        if ln:
            return torch.nn.functional.layer_norm(x, (x.shape[-1],), g, b, eps)
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * g

    rows = B * T
    x = rand(rows, hidden).requires_grad_()
    ids = torch.randint(0, ve["vocab"], (rows,)) if ve else torch.zeros(rows, dtype=torch.long)
    n1 = norm_params("norm1", hidden, not rms)
    n2 = norm_params("norm2", hidden, not rms)
    h = x
    if uses_attention:
        wq, bq = param("wq.w", hidden, H * D), param("wq.b", H * D, scale=0.1)
        wk, bk = param("wk.w", hidden, K * D), param("wk.b", K * D, scale=0.1)
        wv, bv = param("wv.w", hidden, K * D), param("wv.b", K * D, scale=0.1)
        wo, bo = param("wo.w", H * D, hidden), param("wo.b", hidden, scale=0.1)
        n = norm(x, n1, not rms)
        q, k, v = n @ wq + bq, n @ wk + bk, n @ wv + bv
        if ve:
            gi = ve["gate_input_dim"]
            table = param("ve.table", ve["vocab"], K * D, scale=0.5)
            wg = param("ve.gate.w", 2 * gi, K)
            rows_t = table[ids]
            gin = torch.cat([n[:, :gi], rows_t[:, :gi]], dim=1)
            gv = ve["gate_scale"] * torch.sigmoid(gin @ wg)
            v = v + (gv[:, :, None] * rows_t.view(rows, K, D)).reshape(rows, K * D)
        qh = q.view(B, T, H, D).permute(0, 2, 1, 3)
        kh = k.view(B, T, K, D).permute(0, 2, 1, 3)
        vh = v.view(B, T, K, D).permute(0, 2, 1, 3)
        if qk_norm:
            qh = norm(qh, norm_params("q_norm", D, False), False)
            kh = norm(kh, norm_params("k_norm", D, False), False)
        if rope:
            rd = min(D, rope["rotary"]) & ~1
            half = rd // 2
            inv = torch.tensor([1.0 / (rope["theta"] ** (2 * i / rd)) for i in range(half)],
                               dtype=F64)
            ang = torch.arange(T, dtype=F64)[:, None] * inv[None, :]
            c, s_ = torch.cos(ang), torch.sin(ang)
            if rope["half_split"]:
                i1 = torch.arange(half)
                i2 = i1 + half
            else:
                i1 = torch.arange(half) * 2
                i2 = i1 + 1

            def rot(t):
                t1, t2 = t[..., i1], t[..., i2]
                out = t.clone()
                out[..., i1] = t1 * c - t2 * s_
                out[..., i2] = t1 * s_ + t2 * c
                return out
            qh, kh = rot(qh), rot(kh)
        group = H // K
        ke = kh.repeat_interleave(group, dim=1)
        vexp = vh.repeat_interleave(group, dim=1)
        scores = (qh @ ke.transpose(-1, -2)) * (1.0 / math.sqrt(D))
        i = torch.arange(T)[:, None]
        j = torch.arange(T)[None, :]
        allowed = j <= i
        if window is not None:
            allowed = allowed & (j >= i - window + 1)
        scores = scores.masked_fill(~allowed, float("-inf"))
        if sinks:
            sink = param("sink", H, scale=0.5)
            col = sink.view(1, H, 1, 1).expand(B, H, T, 1)
            probs = torch.softmax(torch.cat([scores, col], dim=-1), dim=-1)[..., :T]
        else:
            probs = torch.softmax(scores, dim=-1)
        o = (probs @ vexp).permute(0, 2, 1, 3).reshape(rows, H * D)
        if gate:
            width = H if gate == "head" else H * D
            wgp = param("g_proj.w", hidden, width)
            f = torch.nn.functional.softplus(n @ wgp)
            if gate == "head":
                o = (o.view(rows, H, D) * f[:, :, None]).reshape(rows, H * D)
            else:
                o = o * f
        a = o @ wo + bo
        if post_norms:
            a = norm(a, norm_params("post_attn", hidden, False), False)
        h = x + a
    m = norm(h, n2, not rms)
    if act == "swiglu":
        wg_, bg_ = param("mlp.gate.w", hidden, ffn), param("mlp.gate.b", ffn, scale=0.1)
        wu_, bu_ = param("mlp.up.w", hidden, ffn), param("mlp.up.b", ffn, scale=0.1)
        wd_, bd_ = param("mlp.down.w", ffn, hidden), param("mlp.down.b", hidden, scale=0.1)
        f = (torch.nn.functional.silu(m @ wg_ + bg_) * (m @ wu_ + bu_)) @ wd_ + bd_
    else:
        w1, b1 = param("mlp.fc1.w", hidden, ffn), param("mlp.fc1.b", ffn, scale=0.1)
        w2, b2 = param("mlp.fc2.w", ffn, hidden), param("mlp.fc2.b", hidden, scale=0.1)
        f = ACTS[act](m @ w1 + b1) @ w2 + b2
    if post_norms:
        f = norm(f, norm_params("post_ffn", hidden, False), False)
    y = h + f
    dy = rand(rows, hidden)
    y.backward(dy)
    t = {"x": x, "dy": dy, "y": y, "dx": x.grad, "ids": ids.to(F64)}
    for key, p in P.items():
        t["p:" + key] = p
        t["d:" + key] = p.grad if p.grad is not None else torch.zeros_like(p)
    add("block", name, {"B": B, "T": T, "hidden": hidden, "H": H, "K": K, "D": D, "rms": rms,
                        "activation": act, "ffn": ffn, "rope": rope, "qk_norm": qk_norm,
                        "window": window, "sinks": sinks, "gate": gate,
                        "post_norms": post_norms, "ve": ve, "uses_attention": uses_attention,
                        "eps": eps}, t)


block_case("gqa_rope_swiglu_qknorm", 1, 5, 8, 4, 2, 4, True, "swiglu", 16,
           rope={"rotary": 4, "theta": 10000.0, "half_split": True}, qk_norm=True)
block_case("window_sinks_head_gate", 2, 6, 8, 2, 2, 4, False, "gelu", 16, window=3,
           sinks=True, gate="head")
block_case("mqa_value_embed_element_gate_sandwich", 2, 4, 8, 4, 1, 2, True, "silu", 8,
           rope={"rotary": 2, "theta": 500.0, "half_split": False}, window=2, sinks=True,
           gate="element", post_norms=True,
           ve={"vocab": 10, "gate_input_dim": 2, "gate_scale": 2.0})
block_case("mlp_only", 1, 3, 6, 2, 1, 3, True, "relu_squared", 12, uses_attention=False)


# Mixture of experts: router scores, top-k (optionally group-limited)
# routing, SwiGLU experts, shared experts with an optional sigmoid gate.
def moe_case(name, rows, dim, inter, E, top_k, shared, scoring, routed_scale, norm_topk,
             groups=1, topk_groups=1, bias=None, logit_bias_mode=False, gate=False):
    P = {}

    def param(key, *shape, scale=0.5):
        t = rand(*shape, scale=scale).requires_grad_()
        P[key] = t
        return t

    def swiglu(prefix, x):
        wg, bg = param(prefix + ".gate.w", dim, inter), param(prefix + ".gate.b", inter, scale=0.1)
        wu, bu = param(prefix + ".up.w", dim, inter), param(prefix + ".up.b", inter, scale=0.1)
        wd, bd = param(prefix + ".down.w", inter, dim), param(prefix + ".down.b", dim, scale=0.1)
        return lambda t: (torch.nn.functional.silu(t @ wg + bg) * (t @ wu + bu)) @ wd + bd

    x = rand(rows, dim).requires_grad_()
    wr = param("router.w", dim, E, scale=1.0)
    experts = [swiglu("experts.%d" % e, x) for e in range(E)]
    shareds = [swiglu("shared.%d" % j, x) for j in range(shared)]
    b = None
    if bias is not None:
        b = torch.tensor(bias, dtype=F64).requires_grad_()
        P["router_bias"] = b
    z = x @ wr
    if logit_bias_mode and b is not None:
        z = z + b
    if scoring == "softmax":
        s = torch.softmax(z, -1)
    elif scoring == "sigmoid":
        s = torch.sigmoid(z)
    else:
        s = torch.sqrt(torch.relu(z) + torch.log(torch.exp(-z.abs()) + 1))
    out = torch.zeros(rows, dim, dtype=F64)
    if shared:
        ssum = sum(f(x) for f in shareds)
        if gate:
            wgate = param("shared_gate.w", dim, 1)
            out = out + torch.sigmoid(x @ wgate) * ssum
        else:
            out = out + ssum
    chosen = []
    for r in range(rows):
        sr = s[r].detach().tolist()
        keys = [sr[e] + (bias[e] if (bias is not None and not logit_bias_mode) else 0.0)
                for e in range(E)]
        sort_keys = list(keys)
        if groups >= 2 and topk_groups < groups and E % groups == 0:
            per = E // groups
            gs = []
            for g in range(groups):
                gk = sorted(keys[g * per:(g + 1) * per], reverse=True)
                gs.append(gk[0] if per == 1 else gk[0] + gk[1])
            order = sorted(range(groups), key=lambda g: (-gs[g], g))
            keep = set(order[:topk_groups])
            sort_keys = [k if e // per in keep else 0.0 for e, k in enumerate(keys)]
        order = sorted(range(E), key=lambda e: (-sort_keys[e], e))[:min(top_k, E)]
        w = torch.stack([s[r, e] for e in order])
        if norm_topk and float(w.sum()) > 0:
            w = w / w.sum()
        row = out[r]
        for i, e in enumerate(order):
            row = row + routed_scale * w[i] * experts[e](x[r:r + 1])[0]
        chosen.append(row)
    out = torch.stack(chosen)
    dy = rand(rows, dim)
    out.backward(dy)
    t = {"x": x, "dy": dy, "y": out, "dx": x.grad}
    for key, p in P.items():
        t["p:" + key] = p
        t["d:" + key] = p.grad if p.grad is not None else torch.zeros_like(p)
    add("moe", name, {"rows": rows, "dim": dim, "inter": inter, "E": E, "top_k": top_k,
                      "shared": shared, "scoring": scoring, "routed_scale": routed_scale,
                      "norm_topk": norm_topk, "groups": groups, "topk_groups": topk_groups,
                      "bias": bias, "logit_bias_mode": logit_bias_mode, "gate": gate}, t)


moe_case("softmax_norm_topk_gated_shared", 6, 4, 6, 4, 2, 1, "softmax", 1.0, True, gate=True)
moe_case("sigmoid_groups_selection_bias", 7, 4, 5, 8, 3, 0, "sigmoid", 2.5, False, groups=4,
         topk_groups=2, bias=[0.0, 0.3, -0.2, 0.0, 0.1, 0.0, -0.4, 0.2])
moe_case("sqrt_softplus_logit_bias_shared", 5, 3, 4, 4, 2, 2, "sqrt_softplus", 1.0, True,
         bias=[0.1, -0.1, 0.2, 0.0], logit_bias_mode=True)

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layers.json")
with open(out, "w") as f:
    json.dump({"generator": "make_fixtures.py", "torch": torch.__version__, "cases": cases}, f,
              separators=(",", ":"))
print(out, len(cases), "cases")
