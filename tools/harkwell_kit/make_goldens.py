#!/usr/bin/python3
"""Writes a family's tiny model and its torch goldens into tests/harkwell_families/<family>/.

    /usr/bin/python3 -m tools.harkwell_kit.make_goldens funasr_nano      (from the repository root)

Needs python3-torch, python3-regex, espeak-ng and sox; CI reads the committed output only. The model seed is
searched until every greedy choice of the reference wins by a clear margin (so F16 caches and ggml's
rounding cannot flip it) and the transcript before the chosen end token is valid UTF-8."""
import json
import os
import sys

import numpy as np

from .families import funasr_nano

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
from harkwell_frontend_goldens import kaldi_fbank, speech  # noqa: E402

MIN_MARGIN = 0.05


def save_f32(path, a):
    np.asarray(a, dtype="<f4").tofile(path)


def funasr_features(c, x):
    p = dict(num_mels=c["num_mels"], sample_rate=c["sample_rate"], frame_length=c["win_length"],
             frame_shift=c["hop_length"], lfr_m=c["lfr_m"], lfr_n=c["lfr_n"], feat_dim=funasr_nano.d_input(c),
             upscale_samples=True, apply_cmvn=False)
    return kaldi_fbank(x, p)


def pick_end_token(ref, voc):
    """An end token first produced at step k (4 <= k <= 40) whose text before it is valid UTF-8."""
    ids, margins = ref["ids"], ref["margins"]
    for k in range(4, min(41, len(ids))):
        if ids[k] in ids[:k] or ids[k] in voc.specials.values():
            continue
        if min(margins[:k + 1]) < MIN_MARGIN:
            return None
        try:
            text = voc.decode(ids[:k]).decode("utf-8")
        except UnicodeDecodeError:
            continue
        if text.strip():
            return k, text
    return None


def make_funasr_nano(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = funasr_nano
    c = fam.config("tiny")
    voc = fam.vocab(c)
    audio_a = speech(20800)
    audio_b = speech(14400) * np.float32(0.7)
    feats = funasr_features(c, audio_a)
    for seed in range(1, 400):
        w = fam.weights(c, len(voc.pieces), seed)
        ref = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "f32"), feats, voc, 48)
        picked = pick_end_token(ref, voc)
        if picked is not None:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    k, text = picked
    eos = ref["ids"][k]
    endoftext = voc.specials["<|endoftext|>"]
    long_run = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "f32"), feats, voc, 256)
    assert endoftext not in long_run["ids"], "the truncation case needs an end token the model never writes"
    itn = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "f32"), feats, voc, 1, language="en", itn=True)

    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, "f32", eos)
    save_f32(os.path.join(out_dir, "audio_a.f32"), audio_a)
    save_f32(os.path.join(out_dir, "audio_b.f32"), audio_b)
    save_f32(os.path.join(out_dir, "encoder_out.f32"), ref["enc"])
    save_f32(os.path.join(out_dir, "adaptor_out.f32"), ref["adaptor"])
    golden = dict(seed=seed, eos_id=eos, endoftext_id=endoftext, n_lfr=int(feats.shape[0]),
                  n_audio=fam.audio_tokens(int(feats.shape[0])), d_model=c["d_model"], llm_dim=fam.llm_dim(c),
                  prompt=ref["prompt"], prefix_len=ref["prefix"], prompt_en_itn=itn["prompt"],
                  prefix_len_en_itn=itn["prefix"], ids=ref["ids"][:k + 1], text=text,
                  min_margin=min(ref["margins"][:k + 1]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: eos {eos} after {k} ids, text {text!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


FAMILIES = {"funasr_nano": make_funasr_nano}

if __name__ == "__main__":
    name = sys.argv[1] if len(sys.argv) > 1 else "funasr_nano"
    FAMILIES[name](os.path.join(ROOT, "tests", "harkwell_families", name))
