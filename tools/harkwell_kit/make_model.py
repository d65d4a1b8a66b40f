#!/usr/bin/python3
"""Writes a random model of a family at a given size and weight type (numpy only, no torch), for benchmarks:

    /usr/bin/python3 -m tools.harkwell_kit.make_model funasr_nano --size full --type q8_0 --out model.gguf
    /usr/bin/python3 -m tools.harkwell_kit.make_model whisper --size base --type f16 --out model.gguf

The file is never committed: benchmarks make it at run time. Its end token is one the random decoder is
unlikely to write, so decoding runs to the token cap."""
import argparse

import numpy as np

from .families import funasr_nano, moonshine, moonshine_streaming, whisper

FAMILIES = {"funasr_nano": funasr_nano, "moonshine": moonshine, "moonshine_streaming": moonshine_streaming,
            "whisper": whisper}
# The special piece the random decoder is unlikely to write.
END_PIECE = {"funasr_nano": "<|endoftext|>", "moonshine": "</s>", "moonshine_streaming": "</s>"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("family", choices=sorted(FAMILIES))
    ap.add_argument("--size", default="full")
    ap.add_argument("--type", default="q8_0", choices=["f32", "f16", "q8_0"])
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    fam = FAMILIES[a.family]
    c = fam.config(a.size)
    voc = fam.vocab(c)
    rng = np.random.default_rng(a.seed)
    if a.family == "whisper":
        fam.write(a.out, c, voc, lambda name, role, shape: fam.random_values(c, name, role, shape, rng), a.type)
        return
    random_values = getattr(fam, "random_values", None) or fam.base.random_values
    fam.write(a.out, c, voc, lambda role, shape: random_values(role, shape, rng), a.type,
              voc.specials[END_PIECE[a.family]])


if __name__ == "__main__":
    main()
