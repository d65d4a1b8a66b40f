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

from .families import funasr_nano, parakeet, sortformer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
from harkwell_frontend_goldens import kaldi_fbank, log_mel, speech  # noqa: E402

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
    for k, x in audio.items():
        save_f32(os.path.join(out_dir, f"audio_{k}.f32"), x)
    with open(os.path.join(out_dir, "golden.json"), "w", encoding="utf-8") as f:
        json.dump(golden, f)


FAMILIES = {"funasr_nano": make_funasr_nano, "sortformer": make_sortformer, "parakeet": make_parakeet}

if __name__ == "__main__":
    name = sys.argv[1] if len(sys.argv) > 1 else "funasr_nano"
    FAMILIES[name](os.path.join(ROOT, "tests", "harkwell_families", name))
