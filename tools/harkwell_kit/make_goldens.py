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

from . import gguf
from .families import funasr_nano, moonshine, moonshine_streaming, whisper

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
from harkwell_frontend_goldens import kaldi_fbank, speech  # noqa: E402

MIN_MARGIN = 0.05
WHISPER_MIN_MARGIN = 0.02
WHISPER_BATCH_MARGIN = 0.01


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


def whisper_clip():
    """Two seconds of speech at 16-bit precision (committed as int16); the tests make longer audio by
    repeating it (audio_10s)."""
    return np.round(speech(32000) * 32767).astype(np.int16)


def clip_f32(q):
    return q.astype(np.float32) / np.float32(32767)


def audio_10s(clip):
    return np.tile(clip, 5)


def batch_audio(clip, seconds, shift):
    """`seconds` of the clip repeated, starting `shift` samples into it."""
    return np.resize(np.roll(clip, -shift), int(seconds * 16000)).astype(np.float32)


def batch_utterances(fam, model, c, voc, language, clip):
    """Three utterances that one window decodes to the end (no unfinished timestamp pair), whose greedy ids
    with the language given win clearly at every step, so a batched decode must reproduce them exactly.
    None when the candidates do not give three."""
    i = fam.ids(voc)
    prompt = [i["sot"], voc.specials["<|%s|>" % language], i["transcribe"]]
    picked = []
    for seconds, shift in ((1.5, 0), (4.0, 8000), (7.0, 16000), (2.5, 24000), (5.5, 4000), (9.0, 12000),
                           (3.0, 20000), (6.0, 28000)):
        x = np.zeros(480000, np.float32)
        x[:int(seconds * 16000)] = batch_audio(clip, seconds, shift)
        enc = model.encoder(fam.mel(x))
        kept, margin = fam.decode_window(model, enc, prompt, c, voc)
        _, advance = fam.retrieve_segments(kept, voc, 0, 3000)
        print(f"  batch {seconds}s from {shift}: margin {margin:.3f} ids {len(kept)} advance {advance}",
              file=sys.stderr)
        if margin >= WHISPER_BATCH_MARGIN and advance == 3000:
            picked.append(dict(seconds=seconds, shift=shift, ids=kept))
        if len(picked) == 3:
            return picked
    return None


def make_whisper(out_dir, first_seed=1):
    import torch
    torch.set_grad_enabled(False)
    from .bpe import GPT2_PATTERN
    fam = whisper
    c = fam.config("tiny")
    voc = fam.vocab(c)
    clip_q = whisper_clip()
    clip = clip_f32(clip_q)
    audio = audio_10s(clip)
    for seed in range(first_seed, 400):
        w = fam.weights(c, len(voc.pieces), seed)
        model = fam.Model(c, fam.as_stored(c, len(voc.pieces), w, "f32"))
        run = fam.reference_run(model, c, voc, audio)
        ids0 = run["windows"][0]["ids"]
        segments = sum(len(x["segments"]) for x in run["windows"])
        print(f"seed {seed}: margin {run['min_margin']:.3f} windows {len(run['windows'])} ids {len(ids0)} "
              f"segments {segments} detected {run['detected']}", file=sys.stderr)
        # Many near-equal timestamp candidates make exact ties likelier than in a chat decoder: a smaller
        # margin, still far above the F32 error of the graphs.
        ends = any(len(x["ids"]) < 256 for x in run["windows"])
        if run["min_margin"] >= WHISPER_MIN_MARGIN and segments >= 2 and ends:
            batch = batch_utterances(fam, model, c, voc, run["detected"], clip)
            if batch is not None:
                break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    i = fam.ids(voc)
    M = fam.mel(np.concatenate([audio, np.zeros(480000 - len(audio), np.float32)]))
    enc300 = model.encoder(M[:, :300])
    hello = voc.ids[voc.pieces[256]]  # the first merged piece
    prompt = [i["sot"], voc.specials["<|en|>"], i["transcribe"], i["timestamp_begin"], hello]
    prefill = torch.log_softmax(model.decoder(prompt, enc300), dim=-1)

    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, "f32")
    clip_q.astype("<i2").tofile(os.path.join(out_dir, "clip.s16"))
    save_f32(os.path.join(out_dir, "encoder_300.f32"), enc300.numpy())
    save_f32(os.path.join(out_dir, "prefill_logprobs.f32"), prefill.numpy())
    hexed = lambda t: t.hex()
    windows = lambda r: [dict(seek=x["seek"], frames=x["frames"], ids=x["ids"], advance=x["advance"],
                              segments=[[a, b, hexed(t)] for a, b, t in x["segments"]]) for x in r["windows"]]
    golden = dict(seed=seed, ids=i, vocab_size=len(voc.pieces), languages=c["languages"],
                  suppress_tokens=fam.suppress_tokens(c, voc), mel_bin_sums=M[:, :300].sum(axis=1).tolist(),
                  mel_frame_sums=M[:, :300].sum(axis=0).tolist(), mel_frames=int(M.shape[1]), prefill_prompt=prompt,
                  detected=run["detected"], windows=windows(run), text_hex=hexed(run["text"]),
                  raw_hex=hexed(run["raw"]), min_margin=run["min_margin"],
                  prompt_hello=voc.encode(" hello", GPT2_PATTERN), batch=batch)
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: {len(run['windows'])} windows, text {run['text']!r}, margin {run['min_margin']:.3f}",
          file=sys.stderr)



def pick_moonshine_end(ids, margins, voc):
    """An end token first produced at step k (3 <= k <= 20) after a varied transcript (two ids or more, so that
    a wrong position or cache row changes it) whose choices all win clearly."""
    for k in range(3, min(21, len(ids))):
        if min(margins[:k + 1]) < MIN_MARGIN:
            return None
        if ids[k] in ids[:k] or len(set(ids[:k])) < 2 or set(ids[:k + 1]) & set(voc.specials.values()):
            continue
        try:
            text = voc.decode(ids[:k]).decode("utf-8")
        except UnicodeDecodeError:
            continue
        if text.strip():
            return k, text
    return None


def make_moonshine(out_dir, seed=None):
    import torch
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)  # tiny products: threads only contend
    fam = moonshine
    c = fam.config("tiny")
    voc = fam.vocab(c)
    n_vocab = len(voc.pieces)
    audio_a = speech(1600)
    audio_b = speech(1000) * np.float32(0.7)
    start = voc.specials["<s>"]
    for seed in ([seed] if seed is not None else range(1, 1000)):
        w = fam.weights(c, n_vocab, seed)
        ref = fam.Reference(c, fam.as_stored(c, n_vocab, w, "f32"))
        enc = ref.encode(audio_a)
        ids, margins = ref.greedy(enc, start, 24)
        picked = pick_moonshine_end(ids, margins, voc)
        if picked is not None:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    k, text = picked
    eos = ids[k]
    first = ref.decode_logits(enc, [start])[-1]
    # The tests convert to Q8_0 the matrices whose rows split into whole blocks and keep the rest F32.
    q8 = {name: (gguf.dequantize_q8_0(w[name]) if role in ("matrix", "embed") and shape[-1] % gguf.QK8_0 == 0
                 else w[name]) for name, shape, role in fam.tensors(c, n_vocab)}
    ref_q8 = fam.Reference(c, q8)
    enc_q8 = ref_q8.encode(audio_a)

    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, "f32", eos)
    save_f32(os.path.join(out_dir, "audio_a.f32"), audio_a)
    save_f32(os.path.join(out_dir, "audio_b.f32"), audio_b)
    save_f32(os.path.join(out_dir, "encoder_out.f32"), enc.numpy())
    save_f32(os.path.join(out_dir, "first_logprobs.f32"), first.numpy())
    save_f32(os.path.join(out_dir, "encoder_out_q8_0.f32"), enc_q8.numpy())
    save_f32(os.path.join(out_dir, "first_logprobs_q8_0.f32"), ref_q8.decode_logits(enc_q8, [start])[-1].numpy())
    golden = dict(seed=seed, eos_id=eos, start_id=start, t_enc=int(enc.shape[0]), d_model=c["d"],
                  max_pos=c["max_pos"], ids=ids[:k + 1], text=text, min_margin=min(margins[:k + 1]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: eos {eos} after {k} ids, text {text!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


def make_moonshine_streaming(out_dir, seed=None):
    import torch
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)
    fam = moonshine_streaming
    c = fam.config("tiny")
    voc = fam.vocab(c)
    n_vocab = len(voc.pieces)
    audio = speech(1600)
    start = voc.specials["<s>"]
    for seed in ([seed] if seed is not None else range(1, 1000)):
        w = fam.weights(c, n_vocab, seed)
        ref = fam.Reference(c, w)
        enc = ref.encode(audio)
        adapted = ref.adapt(enc)
        ids, margins = ref.greedy(adapted, start, 21)
        picked = pick_moonshine_end(ids, margins, voc)
        if picked is not None:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    k, text = picked
    eos = ids[k]
    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, "f32", eos)
    save_f32(os.path.join(out_dir, "audio.f32"), audio)
    save_f32(os.path.join(out_dir, "encoder_out.f32"), enc.numpy())
    save_f32(os.path.join(out_dir, "adapted.f32"), adapted.numpy())
    save_f32(os.path.join(out_dir, "first_logprobs.f32"), ref.decode_logits(adapted, [start])[-1].numpy())
    golden = dict(seed=seed, eos_id=eos, start_id=start, t_enc=int(enc.shape[0]), ids=ids[:k + 1], text=text,
                  min_margin=min(margins[:k + 1]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: eos {eos} after {k} ids, text {text!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


FAMILIES = {"funasr_nano": make_funasr_nano, "whisper": make_whisper, "moonshine": make_moonshine,
            "moonshine_streaming": make_moonshine_streaming}

if __name__ == "__main__":
    name = sys.argv[1] if len(sys.argv) > 1 else "funasr_nano"
    extra = [int(a) for a in sys.argv[2:]]  # whisper: the first seed to try; moonshine: the seed (skips the search)
    FAMILIES[name](os.path.join(ROOT, "tests", "harkwell_families", name), *extra)
