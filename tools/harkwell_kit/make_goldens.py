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

from .families import funasr_nano, voxtral, voxtral_realtime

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


def make_voxtral(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = voxtral
    c = fam.config("tiny")
    voc = fam.vocab(c)
    n_vocab = len(voc.pieces)
    audio_a = speech(5000)  # two windows
    audio_b = speech(2000) * np.float32(0.6)  # one
    audio_c = speech(9000) * np.float32(0.8)  # three
    for seed in range(1, 400):
        w = fam.weights(c, n_vocab, seed)
        ref = fam.reference(c, fam.as_stored(c, n_vocab, w, "f32"), audio_a, voc, 48)
        picked = pick_end_token(ref, voc)
        # A printable transcript of plain pieces, with margins F16 weights cannot flip.
        if (picked is not None and picked[1].isprintable() and min(ref["margins"][:picked[0] + 1]) >= 0.1
                and not set(ref["ids"][:picked[0]]) & set(voc.specials.values())):
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    k, text = picked
    eos = ref["ids"][k]
    stored = fam.as_stored(c, n_vocab, w, "f32")
    long_run = fam.reference(c, stored, audio_a, voc, 600)
    never = next(i for i in range(256, n_vocab) if i not in long_run["ids"] and i not in voc.specials.values())
    fr = fam.reference(c, stored, audio_a, voc, 1, instruction="Translate this to French.")
    en = fam.reference(c, stored, audio_a, voc, 1, language="en")
    q8 = fam.reference(c, fam.as_converted(c, n_vocab, w, "q8_0"), audio_a, voc, 1)

    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, "f32", eos)
    for name, a in (("audio_a", audio_a), ("audio_b", audio_b), ("audio_c", audio_c)):
        save_f32(os.path.join(out_dir, name + ".f32"), a)
    save_f32(os.path.join(out_dir, "mel_a.f32"), ref["mel"])
    save_f32(os.path.join(out_dir, "encoder_out.f32"), ref["enc"][:c["max_source"]])
    save_f32(os.path.join(out_dir, "proj_out.f32"), ref["proj"])
    save_f32(os.path.join(out_dir, "prefill_logits.f32"), ref["logits"])
    # The same after the tests convert the model's matrices to Q8_0.
    save_f32(os.path.join(out_dir, "encoder_out_q8_0.f32"), q8["enc"][:c["max_source"]])
    save_f32(os.path.join(out_dir, "proj_out_q8_0.f32"), q8["proj"])
    save_f32(os.path.join(out_dir, "prefill_logits_q8_0.f32"), q8["logits"])
    golden = dict(seed=seed, eos_id=eos, never_id=never, windows=ref["W"], n_audio=int(ref["proj"].shape[0]),
                  prompt=ref["prompt"], prompt_en=en["prompt"], prompt_fr=fr["prompt"],
                  ids=ref["ids"][:k + 1], text=text, min_margin=min(ref["margins"][:k + 1]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: eos {eos} after {k} ids, text {text!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


def make_voxtral_realtime(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = voxtral_realtime
    c = fam.config("tiny")
    voc = fam.vocab(c)
    n_vocab = len(voc.pieces)
    audio_a = speech(6400)
    audio_b = speech(2000) * np.float32(0.6)
    audio_c = speech(9000) * np.float32(0.8)
    eos = voc.specials["</s>"]  # never written: runs end with their audio
    for seed in range(1, 400):
        w = fam.weights(c, n_vocab, seed)
        stored = fam.as_stored(c, n_vocab, w, "f32")
        ref = fam.reference(c, stored, audio_a, voc)
        # Clear choices (F16 caches cannot flip them), plain pieces, several of them and a repeat so that
        # guesses can hit.
        ids = ref["ids"]
        try:
            voc.decode(ids).decode("utf-8")
        except UnicodeDecodeError:
            continue
        if min(ref["margins"]) >= 0.05 and not set(ids) & set(voc.specials.values()) and len(set(ids)) >= 3:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    refs = {name: fam.reference(c, stored, a, voc) for name, a in (("b", audio_b), ("c", audio_c))}

    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, "f32", eos)
    for name, a in (("audio_a", audio_a), ("audio_b", audio_b), ("audio_c", audio_c)):
        save_f32(os.path.join(out_dir, name + ".f32"), a)
    save_f32(os.path.join(out_dir, "mel_a.f32"), ref["mel"])
    save_f32(os.path.join(out_dir, "proj_out.f32"), ref["proj"])
    save_f32(os.path.join(out_dir, "ada_scales.f32"), ref["scales"])
    save_f32(os.path.join(out_dir, "prefill_logits.f32"), ref["logits"])
    golden = dict(seed=seed, eos_id=eos, n_audio=ref["n_audio"], n_mel_frames=int(ref["mel"].shape[1]),
                  prompt=ref["prompt"], ids=ref["ids"], min_margin=min(ref["margins"]),
                  ids_b=refs["b"]["ids"], ids_c=refs["c"]["ids"],
                  min_margin_bc=min(min(refs["b"]["margins"]), min(refs["c"]["margins"])))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: {len(ref['ids'])} ids, margin {golden['min_margin']:.3f}, "
          f"b/c margin {golden['min_margin_bc']:.3f}", file=sys.stderr)


FAMILIES = {"funasr_nano": make_funasr_nano, "voxtral": make_voxtral, "voxtral_realtime": make_voxtral_realtime}

if __name__ == "__main__":
    name = sys.argv[1] if len(sys.argv) > 1 else "funasr_nano"
    FAMILIES[name](os.path.join(ROOT, "tests", "harkwell_families", name))
