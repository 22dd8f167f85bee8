#!/usr/bin/env python3
"""Writes a large Unity fingerprint text file of realistic, diverse fingerprints for the big
comparison figures: each compound is one of the bundled sample's 4,993 NCI compounds with
about 20 % of its set bits dropped and as many random bits added (its Tc to the parent is
about 0.65), so a library of a million has the sample's bit densities and a spread of best
matches, not a million near-copies that pruning would make trivial.

    /usr/bin/python3 tools/make_big_unity.py --count 1000000 --seed 1 ref.txt

Needs numpy (apt install python3-numpy). Output: a name line, 16 lines of 62 bits, an empty
line per compound, as in data/sample.txt.
"""
import argparse
import os
import sys

import numpy as np

BITS = 992
LINE = 62


def read_sample(path):
    records, bits = [], []
    with open(path, "rb") as f:
        for raw in f:
            line = raw.rstrip(b"\n")
            if len(line) >= 2 and not line.strip(b"01"):
                bits.append(line)
            elif bits:
                joined = b"".join(bits)[:BITS].ljust(BITS, b"0")
                records.append(np.frombuffer(joined, dtype=np.uint8) - 48)
                bits = []
    if bits:
        joined = b"".join(bits)[:BITS].ljust(BITS, b"0")
        records.append(np.frombuffer(joined, dtype=np.uint8) - 48)
    return np.array(records, dtype=np.uint8)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output")
    parser.add_argument("--count", type=int, default=1000000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--drop", type=float, default=0.2, help="share of set bits dropped")
    parser.add_argument("--sample", default=os.path.join(here, "..", "data", "sample.txt"))
    args = parser.parse_args()

    parents = read_sample(args.sample)
    rng = np.random.default_rng(args.seed)
    batch = 20000
    names = np.arange(args.count)
    with open(args.output, "wb") as out:
        for start in range(0, args.count, batch):
            n = min(batch, args.count - start)
            base = parents[rng.integers(0, len(parents), n)]
            density = base.sum(axis=1, keepdims=True) / BITS
            drop = rng.random(base.shape) < args.drop
            # As many bits added as dropped, on average, so magnitudes keep the sample's spread.
            add = rng.random(base.shape) < args.drop * density / np.maximum(1 - density, 1e-6)
            bits = np.where(base == 1, ~drop, add).astype(np.uint8) + 48
            rows = bits.reshape(n, BITS // LINE, LINE)
            text = np.concatenate(
                [rows, np.full((n, BITS // LINE, 1), 10, dtype=np.uint8)], axis=2
            ).reshape(n, -1)
            chunks = []
            for i in range(n):
                chunks.append(b"BIG %d\n" % names[start + i])
                chunks.append(text[i].tobytes())
                chunks.append(b"\n")
            out.write(b"".join(chunks))
    return 0


if __name__ == "__main__":
    sys.exit(main())
