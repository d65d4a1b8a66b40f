#!/usr/bin/python3
"""Writes a random model of a family at a given size and weight type (numpy only, no torch), for benchmarks:

    /usr/bin/python3 -m tools.harkwell_kit.make_model funasr_nano --size full --type q8_0 --out model.gguf
    /usr/bin/python3 -m tools.harkwell_kit.make_model whisper --size base --type f16 --out model.gguf
    /usr/bin/python3 -m tools.harkwell_kit.make_model qwen3_asr --size full --type q5_k_m --out model.gguf

The file is never committed: benchmarks make it at run time. Its end token is one the random decoder is
unlikely to write, so decoding runs to the token cap.

--fit BYTES (FunASR-Nano, Qwen3-ASR): a file of exactly that size, the catalogue's, so the program's model store
accepts it: the vocabulary's unused rows are dropped until the model fits (a decode step then reads a few MB less
of its head), and the rest is zeros after the tensor data, which nothing reads."""
import argparse
import math
import os

import numpy as np

from .families import funasr_nano, gigaam, medasr, moonshine, moonshine_streaming, qwen3_asr, sensevoice, whisper
from .families import voxtral, voxtral_realtime
from .families import canary, moss, parakeet
from .families import canary_qwen

FAMILIES = {"funasr_nano": funasr_nano, "moonshine": moonshine, "moonshine_streaming": moonshine_streaming,
            "whisper": whisper, "sensevoice": sensevoice, "gigaam": gigaam, "medasr": medasr,
            "qwen3_asr": qwen3_asr, "voxtral": voxtral, "voxtral_realtime": voxtral_realtime,
            "parakeet": parakeet, "moss": moss, "canary_qwen": canary_qwen, "canary": canary}
# The special piece the random decoder is unlikely to write (families that decode until an end token).
END_PIECE = {"funasr_nano": "<|endoftext|>", "moonshine": "</s>", "moonshine_streaming": "</s>",
             "qwen3_asr": "<|endoftext|>", "voxtral": "</s>", "voxtral_realtime": "</s>",
             "moss": "<|endoftext|>", "canary_qwen": "<|endoftext|>"}


def fitted(fam, c, size_of, target):
    """c with its vocabulary cut to the most rows whose file is at most `target` bytes."""
    full = fam.vocab(c)
    size = size_of(c, full)
    if size <= target:
        return c, full
    probe = dict(c, vocab=len(full.pieces) - 1024)
    per_row = (size - size_of(probe, fam.vocab(probe))) / 1024
    c = dict(c, vocab=len(full.pieces) - math.ceil((size - target) / per_row))
    while size_of(c, fam.vocab(c)) > target:
        c = dict(c, vocab=c["vocab"] - 1)
    return c, fam.vocab(c)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("family", choices=sorted(FAMILIES))
    ap.add_argument("--size", default="full")
    ap.add_argument("--type", default="q8_0", choices=["f32", "f16", "q8_0", "q5_k_m"])
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--fit", type=int, default=None, help="the exact file size, in bytes (funasr_nano, qwen3_asr)")
    ap.add_argument("--head", default=None, choices=["ctc", "rnnt", "tdt", "rnnt_rc", "rnnt_stream"],
                    help="gigaam: ctc or rnnt (default rnnt); parakeet: tdt, rnnt, ctc, rnnt_rc or rnnt_stream "
                         "(default tdt)")
    a = ap.parse_args()
    fam = FAMILIES[a.family]
    if a.family == "parakeet":
        rng = np.random.default_rng(a.seed)
        c = fam.config(a.head or "tdt", a.size)
        fam.write(a.out, c, lambda role, shape: fam.random_values(role, shape, rng), a.type)
        return
    if a.family == "canary":
        # The end token is "<|endoftext|>", which the random decoder hardly ever writes.
        rng = np.random.default_rng(a.seed)
        c = fam.config(a.size)
        fam.write(a.out, c, lambda role, shape: fam.random_values(role, shape, rng), fam.ID["<|endoftext|>"], a.type)
        return
    a.head = a.head or "rnnt"
    c = fam.config(a.size, a.head) if fam is gigaam else fam.config(a.size)
    voc = fam.vocab(c)
    rng = np.random.default_rng(a.seed)
    if a.fit is not None:
        if a.family not in ("funasr_nano", "qwen3_asr"):
            raise SystemExit("--fit: funasr_nano or qwen3_asr")
        eos = lambda v: v.specials[END_PIECE[a.family]]
        if a.family == "qwen3_asr":
            size_of = lambda cc, v: fam.write_random(None, cc, v, a.type, eos(v), rng)
        else:
            size_of = lambda cc, v: fam.write(None, cc, v, lambda role, shape: None, a.type, eos(v))
        c, voc = fitted(fam, c, size_of, a.fit)
    if a.family == "whisper":
        fam.write(a.out, c, voc, lambda name, role, shape: fam.random_values(c, name, role, shape, rng), a.type)
        return
    if hasattr(fam, "write_random"):
        fam.write_random(a.out, c, voc, a.type, voc.specials[END_PIECE[a.family]], rng)
        pad(a.out, a.fit)
        return
    random_values = getattr(fam, "random_values", None) or fam.base.random_values
    values = lambda role, shape: random_values(role, shape, rng)
    if a.family in END_PIECE:
        fam.write(a.out, c, voc, values, a.type, voc.specials[END_PIECE[a.family]])
    else:
        fam.write(a.out, c, voc, values, a.type)
    pad(a.out, a.fit)


def pad(path, size):
    if size is not None:
        assert os.path.getsize(path) <= size, path
        os.truncate(path, size)


if __name__ == "__main__":
    main()
