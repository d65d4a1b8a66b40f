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

from .families import funasr_nano, granite_speech, granite_speech_nar

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
from harkwell_frontend_goldens import MEL_DEFAULTS, kaldi_fbank, log_mel, speech  # noqa: E402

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


def granite_features(c, x, w):
    mc = dict(MEL_DEFAULTS, n_mels=c["num_mels"], n_fft=c["n_fft"], win_length=c["win_length"],
              hop_length=c["hop_length"], pre_emphasis=0.0, f_max=float(c["sample_rate"] // 2),
              window="hann_periodic", normalize="per_utterance")
    mel = log_mel(x, mc, w["frontend.mel_filterbank"], w["frontend.window"])
    return granite_speech.stack_frames(mel)


def make_granite_speech(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = granite_speech
    c = fam.config("tiny")
    voc = fam.vocab(c)
    audio_a = speech(12800)
    audio_b = speech(8000) * np.float32(0.7)
    for seed in range(1, 400):
        w = fam.weights(c, len(voc.pieces), seed)
        feats = granite_features(c, audio_a, w)
        ref = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "f32"), feats, voc, 48)
        picked = pick_end_token(ref, voc)
        if picked is not None:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    k, text = picked
    eos = ref["ids"][k]
    stored = fam.as_stored(c, len(voc.pieces), w, "f32")
    long_run = fam.reference(c, stored, feats, voc, 257)
    endless = voc.specials["<|pad|>"]
    assert endless not in long_run["ids"], "the truncation case needs an end token the model never writes"

    prompts = {}
    for name, variant, task, roles in [("role", "granite-speech-test", "transcribe", True),
                                       ("role_plus", "granite-speech-4.1-2b-plus", "transcribe", True),
                                       ("plain_plus", "granite-speech-4.1-2b-plus", "transcribe", False),
                                       ("plain_2b", "granite-speech-4.1-2b", "transcribe", False),
                                       ("role_french", "granite-speech-test", "French", True),
                                       ("role_words", "granite-speech-test", "words", True),
                                       ("role_speakers", "granite-speech-test", "speakers", True)]:
        prefix, suffix = fam.affixes(voc, variant, task, roles)
        prompts[name] = dict(prefix=prefix, suffix=suffix)

    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, "f32", eos)
    save_f32(os.path.join(out_dir, "audio_a.f32"), audio_a)
    save_f32(os.path.join(out_dir, "audio_b.f32"), audio_b)
    save_f32(os.path.join(out_dir, "features_a.f32"), feats)
    save_f32(os.path.join(out_dir, "encoder_out.f32"), ref["enc"])
    save_f32(os.path.join(out_dir, "projector_out.f32"), ref["audio"])
    save_f32(os.path.join(out_dir, "prefill_logits.f32"), ref["logits"])
    # The stages once more on the weights the tests convert to F16 and Q8_0.
    for wtype in ("f16", "q8_0"):
        conv = fam.reference(c, fam.as_converted(stored, wtype), feats, voc, 0)
        save_f32(os.path.join(out_dir, f"encoder_out_{wtype}.f32"), conv["enc"])
        save_f32(os.path.join(out_dir, f"projector_out_{wtype}.f32"), conv["audio"])
        save_f32(os.path.join(out_dir, f"prefill_logits_{wtype}.f32"), conv["logits"])
    golden = dict(seed=seed, eos_id=eos, endless_eos_id=endless, n_frames=int(feats.shape[0]),
                  n_audio=int(ref["audio"].shape[0]), enc_width=fam.enc_width(c), dec_hidden=c["dec_hidden"],
                  prompt=ref["prompt"], prefix_len=ref["prefix"], prompts=prompts, ids=ref["ids"][:k + 1], text=text,
                  long_ids=long_run["ids"][:256], min_margin=min(ref["margins"][:k + 1]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: eos {eos} after {k} ids, text {text!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


def make_granite_speech_nar(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = granite_speech_nar
    c = fam.config("tiny")
    voc = fam.vocab(c)
    eos = voc.specials["<|end_of_text|>"]
    audio_a = speech(12800)
    for seed in range(1, 100):
        w = fam.weights(c, len(voc.pieces), seed)
        feats = granite_features(c, audio_a, w)
        ref = fam.reference(c, w, feats, eos)
        if len(ref["hyp"]) >= 3 and ref["margin"] >= MIN_MARGIN and ref["tokens"]:
            break
    else:
        raise SystemExit("no seed gave a clear hypothesis")
    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, eos)
    save_f32(os.path.join(out_dir, "audio_a.f32"), audio_a)
    save_f32(os.path.join(out_dir, "features_a.f32"), feats)
    save_f32(os.path.join(out_dir, "encoder_cat.f32"), ref["cat"])
    for wtype in ("f16", "q8_0"):  # the BPE head once more on the weights the tests convert
        conv = fam.reference(c, granite_speech.as_converted(w, wtype, skip="conv_"), feats, eos)
        save_f32(os.path.join(out_dir, f"bpe_logits_{wtype}.f32"), conv["bpe"])
    save_f32(os.path.join(out_dir, "bpe_logits.f32"), ref["bpe"])
    save_f32(os.path.join(out_dir, "importance.f32"), ref["importance"])
    save_f32(os.path.join(out_dir, "projector_out.f32"), ref["audio"])
    save_f32(os.path.join(out_dir, "text_logits.f32"), ref["logits"])
    golden = dict(seed=seed, eos_id=eos, n_frames=int(ref["T"]), hypothesis=ref["hyp"], slots=ref["slots"],
                  n_audio=int(ref["n_audio"]), tokens=ref["tokens"], margin=ref["margin"], bpe_classes=c["bpe_classes"])
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: hypothesis {ref['hyp']}, tokens {ref['tokens']}, margin {ref['margin']:.3f}", file=sys.stderr)


FAMILIES = {"funasr_nano": make_funasr_nano, "granite_speech": make_granite_speech,
            "granite_speech_nar": make_granite_speech_nar}

if __name__ == "__main__":
    name = sys.argv[1] if len(sys.argv) > 1 else "funasr_nano"
    FAMILIES[name](os.path.join(ROOT, "tests", "harkwell_families", name))
