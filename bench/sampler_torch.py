#!/usr/bin/python3
"""Baseline for bench_backend's sampling benchmark: one row of logits turned
into a token by single-threaded torch (softmax, sort, multinomial), at the
two vocabularies the C++ benchmark uses. Prints microseconds per row.

Usage: /usr/bin/python3 bench/sampler_torch.py [iterations]
(Debian's python3-torch; run it beside build-bench/src/backend/core/bench_backend.)
"""
import sys
import time

import torch


def row(n):
    # The benchmark's row: ((i * 7919) % 1000) / 100 - 5.
    i = torch.arange(n, dtype=torch.int64)
    return ((i * 7919) % 1000).to(torch.float32) / 100.0 - 5.0


def main():
    iters = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    torch.set_num_threads(1)
    gen = torch.Generator().manual_seed(7)
    for n in (151936, 50257):
        logits = row(n)
        for name, temperature in (("t=0.8 softmax+sort+multinomial", 0.8),):
            for _ in range(50):  # warm-up
                p = torch.softmax(logits / temperature, dim=-1)
                sp, si = torch.sort(p, descending=True)
                si[torch.multinomial(sp, 1, generator=gen)]
            t0 = time.perf_counter()
            for _ in range(iters):
                p = torch.softmax(logits / temperature, dim=-1)
                sp, si = torch.sort(p, descending=True)
                si[torch.multinomial(sp, 1, generator=gen)]
            us = (time.perf_counter() - t0) / iters * 1e6
            print(f"torch vocab={n} {name}: {us:.1f} us/row")
        t0 = time.perf_counter()
        for _ in range(iters):
            torch.argmax(logits)
        us = (time.perf_counter() - t0) / iters * 1e6
        print(f"torch vocab={n} argmax: {us:.1f} us/row")


if __name__ == "__main__":
    main()
