#!/usr/bin/python3
"""Writes a family's tiny model and its torch goldens into tests/harkwell_families/<family>/.

    /usr/bin/python3 -m tools.harkwell_kit.make_goldens funasr_nano      (from the repository root)
    /usr/bin/python3 -m tools.harkwell_kit.make_goldens qwen3_asr

Needs python3-torch, python3-regex, espeak-ng and sox; CI reads the committed output only. The model seed is
searched until every greedy choice of the reference wins by a clear margin (so F16 caches and ggml's
rounding cannot flip it) and the transcript before the chosen end token is valid UTF-8."""
import json
import os
import sys

import numpy as np

from . import gguf
from .families import (funasr_nano, gigaam, granite_speech, granite_speech_nar, medasr, moonshine, moonshine_streaming,
                       qwen3_asr, sensevoice, whisper)
from .families import moss, voxtral, voxtral_realtime
from .families import canary, cohere, parakeet, sortformer
from .families import canary_qwen

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
from harkwell_frontend_goldens import MEL_DEFAULTS, kaldi_fbank, log_mel, speech  # noqa: E402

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


def pick_end_token(ref, voc, min_margin=MIN_MARGIN, min_distinct=1, printable=False):
    """An end token first produced at step k (4 <= k <= 40) whose text before it is valid UTF-8."""
    ids, margins = ref["ids"], ref["margins"]
    for k in range(4, min(41, len(ids))):
        if ids[k] in ids[:k] or ids[k] in voc.specials.values() or len(set(ids[:k])) < min_distinct:
            continue
        if min(margins[:k + 1]) < min_margin:
            return None
        try:
            text = voc.decode(ids[:k]).decode("utf-8")
        except UnicodeDecodeError:
            continue
        if text.strip() and (not printable or (text.isprintable() and text.strip() == text)):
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


def sensevoice_texts(voc, ids):
    """full_text (control tokens dropped, one leading space off) and raw_text, as the family installs them."""
    full = voc.decode([i for i in ids if not voc.is_control(i)])
    return (full[1:] if full.startswith(" ") else full), voc.decode(ids)


def make_sensevoice(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = sensevoice
    c = fam.config("tiny")
    voc = fam.vocab(c)
    V = len(voc.pieces)
    p = fam.frontend_params(c)
    audio_a = speech(20800)
    audio_b = speech(14400) * np.float32(0.7)
    raw = kaldi_fbank(audio_a, p)
    # CMVN statistics of the speech itself, as a trained model's file carries them for its data.
    shift = (-raw.mean(axis=0)).astype(np.float32)
    scale = (1.0 / (raw.std(axis=0) + 1e-3)).astype(np.float32)
    feats_a = kaldi_fbank(audio_a, p, shift, scale)
    feats_b = kaldi_fbank(audio_b, p, shift, scale)
    R = fam.ROWS
    for seed in range(1, 400):
        w = fam.weights(c, V, seed)
        w["frontend.cmvn.shift"], w["frontend.cmvn.scale"] = shift, scale
        st = fam.as_stored(c, V, w, "f32")
        auto = fam.reference(c, st, feats_a, R["lang_auto"], R["woitn"])
        ja = fam.reference(c, st, feats_a, R["lang_ja"], R["withitn"])
        short = fam.reference(c, st, feats_b, R["lang_auto"], R["woitn"])
        ids = fam.collapse(auto["labels"])
        full, _ = sensevoice_texts(voc, ids)
        if min(auto["margin"], ja["margin"], short["margin"]) >= MIN_MARGIN and len(ids) >= 4 and full.strip() \
                and fam.collapse(ja["labels"]) != ids:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")

    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, "f32")
    save_f32(os.path.join(out_dir, "audio_a.f32"), audio_a)
    save_f32(os.path.join(out_dir, "audio_b.f32"), audio_b)
    save_f32(os.path.join(out_dir, "features_a.f32"), feats_a)
    save_f32(os.path.join(out_dir, "log_probs_auto.f32"), auto["log_probs"])
    save_f32(os.path.join(out_dir, "log_probs_ja_itn.f32"), ja["log_probs"])
    full, raw_text = sensevoice_texts(voc, ids)
    golden = dict(seed=seed, vocab=V, n_lfr_a=int(feats_a.shape[0]), n_lfr_b=int(feats_b.shape[0]),
                  ids_auto=ids, ids_ja_itn=fam.collapse(ja["labels"]), ids_b=fam.collapse(short["labels"]),
                  full_text=full, raw_text=raw_text,
                  min_margin=min(auto["margin"], ja["margin"], short["margin"]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: ids {ids}, text {full!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


def make_gigaam(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = gigaam
    c_ctc, c_rnnt = fam.config("tiny", "ctc"), fam.config("tiny", "rnnt")
    voc = fam.vocab(c_ctc)
    C = fam.classes(voc)
    audio_a = speech(20800)
    audio_b = speech(14400) * np.float32(0.7)
    for seed in range(1, 400):
        # The same seed gives both heads the same encoder: the tensors before the heads come first.
        w_ctc = fam.as_stored(c_ctc, C, fam.weights(c_ctc, C, seed), "f32")
        w_rnnt = fam.as_stored(c_rnnt, C, fam.weights(c_rnnt, C, seed), "f32")
        mel_a, mel_b = fam.log_mel(c_ctc, w_ctc, audio_a), fam.log_mel(c_ctc, w_ctc, audio_b)
        enc_a, enc_b = fam.encoder(c_ctc, w_ctc, mel_a).numpy(), fam.encoder(c_ctc, w_ctc, mel_b).numpy()
        ctc_a, ctc_b = fam.ctc_decode(w_ctc, enc_a), fam.ctc_decode(w_ctc, enc_b)
        rnnt_a, rnnt_b = fam.rnnt_decode(w_rnnt, enc_a), fam.rnnt_decode(w_rnnt, enc_b)
        margin = min(ctc_a[2], ctc_b[2], rnnt_a[2], rnnt_b[2])
        if margin >= MIN_MARGIN and len(ctc_a[0]) >= 3 and 3 <= len(rnnt_a[0]) < 3 * enc_a.shape[0]:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_ctc_f32.gguf"), c_ctc, voc, fam.weights(c_ctc, C, seed), "f32")
    fam.write(os.path.join(out_dir, "tiny_rnnt_f32.gguf"), c_rnnt, voc, fam.weights(c_rnnt, C, seed), "f32")
    save_f32(os.path.join(out_dir, "audio_a.f32"), audio_a)
    save_f32(os.path.join(out_dir, "audio_b.f32"), audio_b)
    save_f32(os.path.join(out_dir, "mel_a.f32"), mel_a)
    save_f32(os.path.join(out_dir, "encoded_a.f32"), enc_a)
    golden = dict(seed=seed, classes=C, n_mel_a=int(mel_a.shape[1]), n_enc_a=int(enc_a.shape[0]),
                  n_enc_b=int(enc_b.shape[0]), ctc_ids_a=ctc_a[0], ctc_frames_a=ctc_a[1], ctc_ids_b=ctc_b[0],
                  rnnt_ids_a=rnnt_a[0], rnnt_frames_a=rnnt_a[1], rnnt_ids_b=rnnt_b[0],
                  ctc_text_a=voc.decode(ctc_a[0]), rnnt_text_a=voc.decode(rnnt_a[0]), min_margin=margin)
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: ctc {ctc_a[0]}, rnnt {rnnt_a[0]}, margin {margin:.3f}", file=sys.stderr)


def make_medasr(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = medasr
    c = fam.config("tiny")
    voc = fam.vocab(c)
    V = len(voc.pieces)
    audio_a = speech(20800)
    audio_b = speech(14400) * np.float32(0.7)
    mp = fam.mel_params(c)
    for seed in range(1, 400):
        w = fam.as_stored(c, V, fam.weights(c, V, seed), "f32")
        bank, window = w["frontend.mel_filterbank"].T, w["frontend.window"]
        mel_a, mel_b = log_mel(audio_a, mp, bank, window), log_mel(audio_b, mp, bank, window)
        logits_a, logits_b = fam.encoder(c, w, mel_a).numpy(), fam.encoder(c, w, mel_b).numpy()
        ids_a, frames_a, margin_a = fam.ctc_decode(logits_a)
        ids_b, _, margin_b = fam.ctc_decode(logits_b)
        margin = min(margin_a, margin_b)
        if margin >= MIN_MARGIN and len(ids_a) >= 3 and len(ids_b) >= 2 and voc.pieces[ids_a[0]].startswith("\u2581"):
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, fam.weights(c, V, seed), "f32")
    save_f32(os.path.join(out_dir, "audio_a.f32"), audio_a)
    save_f32(os.path.join(out_dir, "audio_b.f32"), audio_b)
    save_f32(os.path.join(out_dir, "mel_a.f32"), mel_a.T)  # frame-major
    save_f32(os.path.join(out_dir, "logits_a.f32"), logits_a)
    golden = dict(seed=seed, vocab=V, n_mel_a=int(mel_a.shape[1]), n_enc_a=int(logits_a.shape[0]),
                  n_enc_b=int(logits_b.shape[0]), ids_a=ids_a, frames_a=frames_a, ids_b=ids_b,
                  text_a=voc.decode(ids_a), min_margin=margin)
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: ids {ids_a}, b {ids_b}, margin {margin:.3f}", file=sys.stderr)



def write_wav(path, samples):
    """16-bit PCM, mono, 16 kHz; returns the samples as read back (x / 32768)."""
    import wave
    pcm = np.clip(np.rint(np.asarray(samples, np.float64) * 32768.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(16000)
        f.writeframes(pcm.tobytes())
    return pcm.astype(np.float32) / np.float32(32768.0)


QWEN_MIN_MARGIN = 0.3  # F16, Q5_K and Q6_K weights and an F16 cache move the logits more than F32 weights do


def make_qwen3_asr(out_dir):
    import torch
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)  # tiny matrices: more threads only wait on each other
    fam = qwen3_asr
    c = fam.config("tiny")
    voc = fam.vocab(c)
    os.makedirs(out_dir, exist_ok=True)
    audio_a = write_wav(os.path.join(out_dir, "speech_a.wav"), speech(40000))          # 2.5 s: 250 mel frames
    audio_b = write_wav(os.path.join(out_dir, "speech_b.wav"), speech(19200) * np.float32(0.7))
    mel = fam.log_mel(c, audio_a)
    for seed in range(1, 400):
        w = fam.weights(c, len(voc.pieces), seed)
        ref = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "mixed"), mel, voc, 48)
        picked = pick_end_token(ref, voc, QWEN_MIN_MARGIN, min_distinct=3, printable=True)
        if picked is not None:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    k, raw = picked
    eos = ref["ids"][k]
    endoftext = voc.specials["<|endoftext|>"]
    stored = fam.as_stored(c, len(voc.pieces), w, "mixed")
    long_run = fam.reference(c, stored, mel, voc, 256)
    assert endoftext not in long_run["ids"], "the truncation case needs an end token the model never writes"
    hinted = fam.reference(c, stored, mel, voc, 1, language="en")
    text, lang = fam.parse(raw, False)

    fam.write(os.path.join(out_dir, "tiny.gguf"), c, voc, w, "mixed", eos)
    save_f32(os.path.join(out_dir, "mel_a.f32"), mel)
    save_f32(os.path.join(out_dir, "encoder_out.f32"), ref["enc"])
    save_f32(os.path.join(out_dir, "prefill_logits.f32"), ref["logits"])
    golden = dict(seed=seed, eos_id=eos, endoftext_id=endoftext, n_mel_frames=int(mel.shape[1]),
                  n_audio=int(ref["enc"].shape[0]), prompt=ref["prompt"], prefix_len=ref["prefix"],
                  prompt_en=hinted["prompt"], ids=ref["ids"][:k + 1], raw_text=raw, text=text,
                  detected_language=lang or "", min_margin=min(ref["margins"][:k + 1]))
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


def make_moss(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = moss
    c = fam.config("tiny")
    voc = fam.vocab(c)
    audio_a = speech(20800)  # two chunks: 10 + 7 audio tokens, a time marker after 12
    audio_b = speech(14400) * np.float32(0.7)
    for seed in range(1, 400):
        w = fam.weights(c, len(voc.pieces), seed)
        ref = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "f32"), audio_a, voc, 48, log_mel)
        picked = pick_end_token(ref, voc)
        if picked is not None:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    k, text = picked
    eos = ref["ids"][k]
    endoftext = voc.specials["<|endoftext|>"]
    long_run = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "f32"), audio_a, voc, 300, log_mel)
    assert endoftext not in long_run["ids"], "the truncation case needs an end token the model never writes"
    ref_b = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "f32"), audio_b, voc, 1, log_mel)
    # The converted models the tests derive: matrices in Q8_0 where ne0 splits into blocks, else F16.
    ref_q8 = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "q8_0"), audio_a, voc, 1, log_mel)
    ref_f16 = fam.reference(c, fam.as_stored(c, len(voc.pieces), w, "f16"), audio_a, voc, 1, log_mel)

    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, voc, w, "f32", eos)
    save_f32(os.path.join(out_dir, "audio_a.f32"), audio_a)
    save_f32(os.path.join(out_dir, "audio_b.f32"), audio_b)
    save_f32(os.path.join(out_dir, "adaptor_out.f32"), ref["adaptor"])
    save_f32(os.path.join(out_dir, "adaptor_out_f16.f32"), ref_f16["adaptor"])
    save_f32(os.path.join(out_dir, "adaptor_out_q8_0.f32"), ref_q8["adaptor"])
    save_f32(os.path.join(out_dir, "prefill_logits.f32"), ref["prefill_logits"])
    golden = dict(seed=seed, eos_id=eos, endoftext_id=endoftext, audio_token_id=voc.specials["<|audio|>"],
                  T_audio=ref["T_audio"], T_audio_b=ref_b["T_audio"], prompt=ref["prompt"],
                  audio_positions=ref["audio_positions"], prompt_b=ref_b["prompt"], ids=ref["ids"][:k + 1],
                  text=text, min_margin=min(ref["margins"][:k + 1]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: eos {eos} after {k} ids, text {text!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


def sortformer_audio():
    rng = np.random.default_rng(5)
    gap = (rng.standard_normal(6400) * 1e-3).astype(np.float32)
    return np.concatenate([speech(30000), gap, speech(22000)[::-1] * np.float32(0.6)]).astype(np.float32)


def sortformer_host_cases(c, rng, n_cases=3):
    """Random cache states through the numpy port of the compression and of one state update."""
    fam = sortformer
    S, D = c["S"], c["d_enc"]
    p = fam.stream_params(c)
    cases = []
    for i in range(n_cases):
        n = p["spkcache_len"] + 4 + 2 * i
        probs = rng.uniform(0.0, 1.0, (n, S)).astype(np.float32)
        probs[rng.uniform(size=n) < 0.25] *= np.float32(0.05)  # silent frames
        if i == 1:
            probs[:, 2] = np.minimum(probs[:, 2], np.float32(0.45))  # a speaker never active
        st = fam.new_state(D)
        st["cache"] = rng.standard_normal((n, D)).astype(np.float32)
        st["cache_p"] = probs.copy()
        st["sil"] = rng.standard_normal(D).astype(np.float32)
        inp = dict(cache=st["cache"].ravel().tolist(), cache_p=probs.ravel().tolist(), sil=st["sil"].tolist())
        margins = fam.Margins()
        frames, disabled = fam.compress(st, p, S, margins)
        cases.append(dict(kind="compress", n=n, input=inp, frames=frames, disabled=disabled,
                          cache=st["cache"].ravel().tolist(), cache_p=st["cache_p"].ravel().tolist(),
                          margin=margins.value))
    for i in range(n_cases):
        # One update: a cache of e frames (probabilities not yet valid or valid), a FIFO of f, a chunk of T.
        e, f, T, lc, rc = (18, 6, 6, 1, 1) if i != 1 else (0, 5, 5, 0, 1)
        st = fam.new_state(D)
        st["cache"] = rng.standard_normal((e, D)).astype(np.float32)
        st["fifo"] = rng.standard_normal((f, D)).astype(np.float32)
        st["n_sil"] = 3 * i
        st["sil"] = rng.standard_normal(D).astype(np.float32) if i else np.zeros(D, np.float32)
        if i == 2:
            st["cache_p"] = rng.uniform(0, 1, (e, S)).astype(np.float32)
        v = e + f + T
        preds = rng.uniform(0.0, 1.0, (v, S)).astype(np.float32)
        preds[rng.uniform(size=v) < 0.4] *= np.float32(0.04)
        emb = rng.standard_normal((T, D)).astype(np.float32)
        inp = dict(e=e, f=f, T=T, lc=lc, rc=rc, n_sil=st["n_sil"], cache=st["cache"].ravel().tolist(),
                   fifo=st["fifo"].ravel().tolist(), sil=st["sil"].tolist(), emb=emb.ravel().tolist(),
                   preds=preds.ravel().tolist(),
                   cache_p=None if st["cache_p"] is None else st["cache_p"].ravel().tolist())
        margins = fam.Margins()
        fam.update(st, p, S, emb, preds, lc, rc, margins)
        cases.append(dict(kind="update", input=inp, cache=st["cache"].ravel().tolist(),
                          cache_p=None if st["cache_p"] is None else st["cache_p"].ravel().tolist(),
                          fifo=st["fifo"].ravel().tolist(), fifo_p=st["fifo_p"].ravel().tolist(),
                          sil=st["sil"].tolist(), n_sil=st["n_sil"], calls=st["calls"],
                          out=np.concatenate(st["out"]).ravel().tolist(), margin=margins.value))
    return cases


def make_sortformer(out_dir):
    import torch
    torch.set_grad_enabled(False)
    fam = sortformer
    c = fam.config("tiny")
    audio = sortformer_audio()
    mel = log_mel(audio, fam.mel_config(c)).astype(np.float32)  # [n_mels, N]
    N = mel.shape[1]
    modes = {"regular": fam.stream_params(c),
             "buffered": fam.stream_params(c, lc=0, rc=0, first_chunk=40, overlap=16, drop=2),
             "single": fam.stream_params(c, chunk_len=1000)}
    for seed in range(1, 200):
        w = fam.weights(c, seed)
        net = fam.Network(c, w)
        margins = fam.Margins()
        runs = {name: fam.stream(net, mel, p, margins) for name, p in modes.items()}
        out = runs["regular"][0]
        for v in out.ravel():
            margins.see(v, 0.5)
        active = (out > 0.5).mean(0)
        calls = runs["regular"][2]["calls"]
        if margins.value > 2e-4 and calls >= 2 and active.min() > 0.05 and active.max() < 0.95:
            break
    else:
        raise SystemExit("no seed gave clear decisions")
    offline = net.probs(net.pre_encode(mel)).numpy().astype(np.float32)

    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, w, "f32")
    save_f32(os.path.join(out_dir, "audio.f32"), audio)
    save_f32(os.path.join(out_dir, "mel.f32"), mel)
    save_f32(os.path.join(out_dir, "offline_probs.f32"), offline)
    golden = dict(seed=seed, n_mels=c["num_mels"], n_frames=N, S=c["S"], d_enc=c["d_enc"], margin=margins.value,
                  modes={}, segments=fam.segments(runs["regular"][0], 80.0))
    for name, p in modes.items():
        out, passes, st = runs[name]
        save_f32(os.path.join(out_dir, f"{name}_out.f32"), out)
        save_f32(os.path.join(out_dir, f"{name}_passes.f32"), np.concatenate([x.ravel() for x in passes]))
        golden["modes"][name] = dict(params=p, out_frames=int(out.shape[0]), pass_frames=[int(x.shape[0]) for x in passes],
                                     compress_calls=st["calls"], n_sil=int(st["n_sil"]))
    golden["host"] = sortformer_host_cases(c, np.random.default_rng(seed + 1000))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f)
    print(f"seed {seed}: {N} mel frames, margin {margins.value:.5f}, compressions {golden['modes']['regular']['compress_calls']}",
          file=sys.stderr)


def make_parakeet(out_dir):
    """One tiny model per head; each seed must give a few tokens on both clips with clear greedy margins."""
    import torch
    torch.set_grad_enabled(False)
    fam = parakeet
    audio = {"a": speech(20800), "b": (speech(12000)[::-1] * np.float32(0.7)).astype(np.float32)}
    os.makedirs(out_dir, exist_ok=True)
    golden = {}
    for head in ("tdt", "rnnt", "ctc"):
        c = fam.config(head)
        mels = {k: log_mel(x, fam.mel_config(c)).astype(np.float32) for k, x in audio.items()}
        biases = (2.0, 1.0, 1.5, 3.0, 0.5) if head == "rnnt" else (None,)
        for seed, bias in ((s, b) for s in range(1, 2000) for b in biases):
            w = fam.weights(c, seed, bias)
            encs = {k: fam.encoder(c, w, m).numpy() for k, m in mels.items()}
            runs = {k: fam.decode(c, w, e) for k, e in encs.items()}
            counts = [len(r[0]) for r in runs.values()]
            margin = min(r[1] for r in runs.values())
            ids = [tok[0] for r in runs.values() for tok in r[0]]
            if min(counts) >= 3 and max(counts) <= 40 and margin > 0.05 and len(set(ids)) >= 3:
                break
        else:
            raise SystemExit(f"{head}: no seed gave clear greedy margins")
        fam.write(os.path.join(out_dir, f"tiny_{head}.gguf"), c, w, "f32")
        save_f32(os.path.join(out_dir, f"enc_{head}_a.f32"), encs["a"])
        golden[head] = dict(seed=seed, blank_bias=bias, margin=margin, d_model=c["d_model"],
                            runs={k: dict(n_mel_frames=int(mels[k].shape[1]), enc_frames=int(encs[k].shape[0]),
                                          ids=[t[0] for t in r[0]], frames=[t[1] for t in r[0]],
                                          durations=[t[2] for t in r[0]], confidence=[t[3] for t in r[0]])
                                  for k, r in runs.items()})
        print(f"{head}: seed {seed}, tokens {counts}, margin {margin:.3f}", file=sys.stderr)
    # The buffered-streaming model: the RNN-T seed of the search above in the windowed layout, with the first
    # blank bias that makes it talk.
    c = fam.config("rnnt_rc")
    mel = log_mel(audio["a"], fam.mel_config(c)).astype(np.float32)
    for bias in (2.0, 1.5, 1.0, 0.5, 0.0):
        w = fam.weights(c, golden["rnnt"]["seed"], bias)
        if 3 <= len(fam.decode(c, w, fam.encoder(c, w, mel).numpy())[0]) <= 40:
            break
    fam.write(os.path.join(out_dir, "tiny_rnnt_rc.gguf"), c, w, "f32")
    golden["rnnt_rc"] = dict(seed=golden["rnnt"]["seed"], blank_bias=bias)
    # The CTC model with the Sortformer kit's diariser embedded, for multi-talker runs.
    c = fam.config("ctc")
    sc = sortformer.config("tiny")
    with open(os.path.join(ROOT, "tests", "harkwell_families", "sortformer", "golden.json"), encoding="utf-8") as f:
        diar_seed = json.load(f)["seed"]
    fam.write_with_diarizer(os.path.join(out_dir, "tiny_ctc_diar.gguf"), c, fam.weights(c, golden["ctc"]["seed"]), sc,
                            sortformer.weights(sc, diar_seed, "sortformer."))
    # Speaker kernels and a prompt: the plain run ("de-DE") and one supervised pass over kept frames.
    c = fam.config("ctc_mt")
    w = fam.weights(c, golden["ctc"]["seed"])
    fam.write(os.path.join(out_dir, "tiny_ctc_mt.gguf"), c, w, "f32")
    mel = log_mel(audio["a"], fam.mel_config(c)).astype(np.float32)
    save_f32(os.path.join(out_dir, "enc_ctc_mt_plain.f32"), fam.encoder(c, w, mel, prompt=2).numpy())
    T = fam.enc_frames(c, mel.shape[1])
    spk = [0.9 if t < 10 else 0.2 for t in range(T)]
    bg = [1.0 if t >= 8 else 0.0 for t in range(T)]
    keep = [f for f in range(3, T)]
    save_f32(os.path.join(out_dir, "enc_ctc_mt_pass.f32"),
             fam.encoder(c, w, mel, keep=keep, spk=[spk[f] for f in keep], bg=[bg[f] for f in keep], prompt=1).numpy())
    golden["ctc_mt"] = dict(spk=spk, bg=bg, keep=keep)
    write_stream_mt(out_dir, golden["rnnt"]["seed"], golden["rnnt"]["blank_bias"])
    for k, x in audio.items():
        save_f32(os.path.join(out_dir, f"audio_{k}.f32"), x)
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f)


def write_stream_mt(out_dir, seed, blank_bias):
    """Cache-aware streaming with speaker kernels, for the streaming multi-talker passes; the C++ tests check it
    against the family's own whole-utterance pass, so it has no reference of its own."""
    c = parakeet.config("rnnt_stream_mt")
    parakeet.write(os.path.join(out_dir, "tiny_rnnt_stream_mt.gguf"), c, parakeet.weights(c, seed, blank_bias), "f32")


def make_canary(out_dir, seed=None):
    """A seed whose greedy transcript of clip a ends on a fresh token (made the end token) with clear margins."""
    import torch
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)
    fam = canary
    c = fam.config("tiny")
    audio = {"a": speech(20800), "b": (speech(12000)[::-1] * np.float32(0.7)).astype(np.float32)}
    mel = log_mel(audio["a"], fam.mel_config(c)).astype(np.float32)
    start = fam.prompt()
    specials = set(range(len(fam.SPECIALS)))
    for seed in ([seed] if seed is not None else range(1, 2000)):
        w = fam.weights(c, seed)
        enc = fam.encoder(c, w, mel)
        ids, margins = fam.greedy(c, w, enc, start, 24)
        picked = None
        for k in range(3, len(ids)):
            if min(margins[:k + 1]) < MIN_MARGIN:
                break
            if k < 6 or ids[k] in ids[:k] or len(set(ids[:k])) < 3 or set(ids[:k + 1]) & specials:
                continue
            picked = k
            break
        if picked is not None:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    k = picked
    eos = ids[k]
    first = torch.log_softmax(fam.decoder_logits(c, w, enc, start)[-1], -1)
    text = "".join(fam.PIECES[i] for i in ids[:k]).replace("\u2581", " ").lstrip(" ")
    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, w, eos)
    for name, x in audio.items():
        save_f32(os.path.join(out_dir, f"audio_{name}.f32"), x)
    save_f32(os.path.join(out_dir, "encoder_out.f32"), enc.numpy())
    save_f32(os.path.join(out_dir, "prompt_logprobs.f32"), first.numpy())
    golden = dict(seed=seed, eos_id=eos, prompt=start, t_enc=int(enc.shape[0]), n_mel_frames=int(mel.shape[1]),
                  ids=ids[:k + 1], text=text, min_margin=min(margins[:k + 1]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: eos {eos} after {k} ids, text {text!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


def make_canary_qwen(out_dir):
    import torch
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)
    fam = canary_qwen
    c = fam.config("tiny")
    voc = fam.vocab(c)
    os.makedirs(out_dir, exist_ok=True)
    audio_a = speech(16000)                       # 1 s: 101 mel frames, 13 audio rows
    audio_b = speech(11200) * np.float32(0.6)
    mel = fam.log_mel(c, audio_a)
    for seed in range(1, 400):
        w = fam.weights(c, len(voc.pieces), seed)
        ref = fam.reference(c, w, mel, voc, 48)
        picked = pick_end_token(ref, voc, 0.2, min_distinct=3)  # an F16 cache must not flip a choice
        # The truncation case needs an end token the model never writes.
        if picked is not None and voc.specials["<|endoftext|>"] not in fam.reference(c, w, mel, voc, 256)["ids"]:
            break
    else:
        raise SystemExit("no seed gave clear greedy margins")
    k, text = picked
    eos = ref["ids"][k]
    endoftext = voc.specials["<|endoftext|>"]
    fam.write(os.path.join(out_dir, "tiny.gguf"), c, voc, w, eos)
    save_f32(os.path.join(out_dir, "audio_a.f32"), audio_a)
    save_f32(os.path.join(out_dir, "audio_b.f32"), audio_b)
    save_f32(os.path.join(out_dir, "mel_a.f32"), mel)
    save_f32(os.path.join(out_dir, "encoder_out.f32"), ref["enc"])
    save_f32(os.path.join(out_dir, "prefill_logits.f32"), ref["logits"])
    save_f32(os.path.join(out_dir, "step_logits.f32"), ref["step_logits"])
    golden = dict(seed=seed, eos_id=eos, endoftext_id=endoftext, n_mel_frames=int(mel.shape[1]),
                  n_audio=int(ref["enc"].shape[0]), prompt=ref["prompt"], prefix_len=ref["prefix"],
                  ids=ref["ids"][:k + 1], text=text, min_margin=min(ref["margins"][:k + 1]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: eos {eos} after {k} ids, text {text!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


def make_cohere(out_dir, seed=None):
    """A seed whose greedy transcript of clip a after the fixed prompt ends on the tokenizer's end token (id 1)
    with clear margins; the encoder output (the stored Q biases apart from pos_bias_u / v) and the prompt's
    log-probabilities beside it."""
    import torch
    torch.set_grad_enabled(False)
    torch.set_num_threads(1)
    fam = cohere
    c = fam.config("tiny")
    audio = {"a": speech(20800), "b": (speech(12000)[::-1] * np.float32(0.7)).astype(np.float32)}
    mel = log_mel(audio["a"], canary.mel_config(c)).astype(np.float32)
    start = fam.prompt()
    eos = 1
    found = False
    for seed in ([seed] if seed is not None else range(1, 400)):
        w = fam.weights(c, seed)
        enc = fam.encoder(c, w, mel)
        # Greedy over the other tokens, then the end token's bias is set so that it first wins at step k: its
        # gap to the best other token must reach a clear new low there.
        w["head.bias"][eos] = 0.0
        ids, gaps, margins = [], [], []
        for _ in range(24):
            logits = fam.decoder_logits(c, w, enc, start + ids)[-1].clone()
            l_eos = float(logits[eos])
            logits[eos] = float("-inf")
            top = torch.topk(logits, 2).values
            ids.append(int(torch.argmax(logits)))
            gaps.append(float(top[0]) - l_eos)
            margins.append(float(top[0] - top[1]))
        # The tied head makes a random decoder repeat itself; control tokens may appear (they stay in the text).
        for k in range(5, len(ids)):
            if min(margins[:k]) < MIN_MARGIN:
                break
            if len(set(ids[:k])) < 3 or eos in ids[:k]:
                continue
            if gaps[k] + 2 * MIN_MARGIN < min(gaps[:k]):
                w["head.bias"][eos] = np.float32((gaps[k] + min(gaps[:k])) / 2)
                found = True
                break
        if found:
            break
    if not found:
        raise SystemExit("no seed gave clear greedy margins")
    ids, margins = fam.greedy(c, w, enc, start, k + 1)
    assert ids.index(eos) == k, (ids, k)
    first = torch.log_softmax(fam.decoder_logits(c, w, enc, start)[-1], -1)
    text = "".join(fam.PIECES[i] for i in ids[:k]).replace("\u2581", " ")
    text = text[1:] if text.startswith(" ") else text
    os.makedirs(out_dir, exist_ok=True)
    fam.write(os.path.join(out_dir, "tiny_f32.gguf"), c, w)
    for name, x in audio.items():
        save_f32(os.path.join(out_dir, f"audio_{name}.f32"), x)
    save_f32(os.path.join(out_dir, "encoder_out.f32"), enc.numpy())
    save_f32(os.path.join(out_dir, "prompt_logprobs.f32"), first.numpy())
    golden = dict(seed=seed, t_enc=int(enc.shape[0]), prompt=start, ids=ids[:k + 1], text=text,
                  min_margin=min(margins[:k + 1]))
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
    print(f"seed {seed}: eos after {k} ids, text {text!r}, margin {golden['min_margin']:.3f}", file=sys.stderr)


FAMILIES = {"funasr_nano": make_funasr_nano, "whisper": make_whisper, "moonshine": make_moonshine,
            "moonshine_streaming": make_moonshine_streaming, "sensevoice": make_sensevoice,
            "gigaam": make_gigaam, "medasr": make_medasr, "qwen3_asr": make_qwen3_asr, "granite_speech": make_granite_speech,
            "granite_speech_nar": make_granite_speech_nar, "voxtral": make_voxtral,
            "voxtral_realtime": make_voxtral_realtime, "moss": make_moss,
            "sortformer": make_sortformer, "parakeet": make_parakeet,
            "canary_qwen": make_canary_qwen, "canary": make_canary, "cohere": make_cohere}

if __name__ == "__main__":
    name = sys.argv[1] if len(sys.argv) > 1 else "funasr_nano"
    extra = [int(a) for a in sys.argv[2:]]  # whisper: the first seed to try; moonshine: the seed (skips the search)
    FAMILIES[name](os.path.join(ROOT, "tests", "harkwell_families", name), *extra)
