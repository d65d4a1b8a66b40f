#!/usr/bin/python3
"""Writes a random model of a family at a given size and weight type (numpy only, no torch), for benchmarks:

    /usr/bin/python3 -m tools.harkwell_kit.make_model funasr_nano --size full --type q8_0 --out model.gguf

The file is never committed: benchmarks make it at run time. Its end token is one the random decoder is
unlikely to write, so decoding runs to the token cap."""
import argparse

import numpy as np

from .families import funasr_nano, parakeet

FAMILIES = {"funasr_nano": funasr_nano, "parakeet": parakeet}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("family", choices=sorted(FAMILIES))
    ap.add_argument("--size", default="full")
    ap.add_argument("--type", default="q8_0", choices=["f32", "f16", "q8_0"])
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--head", default="tdt", help="parakeet: tdt, rnnt, ctc or rnnt_rc (buffered streaming)")
    a = ap.parse_args()
    fam = FAMILIES[a.family]
    rng = np.random.default_rng(a.seed)
    if a.family == "parakeet":
        c = fam.config(a.head, a.size)
        fam.write(a.out, c, lambda role, shape: fam.random_values(role, shape, rng), a.type)
        return
    c = fam.config(a.size)
    voc = fam.vocab(c)
    fam.write(a.out, c, voc, lambda role, shape: fam.random_values(role, shape, rng), a.type,
              voc.specials["<|endoftext|>"])


if __name__ == "__main__":
    main()
