"""Whisper: log-mel windows -> conv stem + pre-norm transformer encoder -> transformer decoder with self- and
cross-attention, with the real tensor names and keys.

config(size) gives the dimensions ("tiny" for tests, "base" for benchmarks); vocab(cfg) the byte-level BPE
vocabulary with Whisper's special tokens after the text pieces (end of text, start of transcript, languages,
task, start of previous, no speech, no timestamps, then one piece per 20 ms timestamp); write(...) the GGUF;
reference(...) a float64 torch reference of the encoder, the decoder and a greedy run with the timestamp
rules (torch imported only when asked, so writing a model needs numpy alone)."""
import math
import os
import sys

import numpy as np

from .. import gguf
from ..bpe import GPT2_PATTERN, Vocab
from ..gguf import U32

ARCH = "whisper"
WORDS = [" hello", " world", " seven", " eight", " nine", " the", " and", " a", " of", " to", " is", " in",
         " speech", " text"]
N_TIMESTAMPS = 1501  # 0.00 .. 30.00 s
LAST_TEXT = 50256    # ids up to this one are text unless they are timestamps

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "..", "fixtures"))
from harkwell_frontend_goldens import MEL_DEFAULTS, log_mel, slaney_bank  # noqa: E402


def config(size="tiny"):
    if size == "tiny":
        # A feed-forward width of 4 d, as the legacy format implies, so the tests can write the same weights
        # as a legacy file.
        return dict(n_mels=80, enc_layers=2, dec_layers=2, d=32, heads=4, ffn=128, n_audio_ctx=1500,
                    n_text_ctx=448, languages=["en", "zh", "de"], text_size=None, embed_scale=3.0,
                    pos_scale=10.0)
    if size == "base":
        # The published whisper-base geometry with its multilingual vocabulary layout (51865 ids).
        return dict(n_mels=80, enc_layers=6, dec_layers=6, d=512, heads=8, ffn=2048, n_audio_ctx=1500,
                    n_text_ctx=448, languages=["en"] + ["l%02d" % i for i in range(98)], text_size=50257,
                    embed_scale=1.0, pos_scale=0.5)
    raise ValueError(size)


def specials(c):
    out = ["<|endoftext|>", "<|startoftranscript|>"] + ["<|%s|>" % code for code in c["languages"]]
    out += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
    return out + ["<|%.2f|>" % (i * 0.02) for i in range(N_TIMESTAMPS)]


def vocab(c):
    return Vocab(WORDS, specials(c), text_size=c["text_size"])


def ids(voc):
    s = voc.specials
    return dict(eot=s["<|endoftext|>"], sot=s["<|startoftranscript|>"], translate=s["<|translate|>"],
                transcribe=s["<|transcribe|>"], start_of_lm=s["<|startoflm|>"], prev_sot=s["<|startofprev|>"],
                no_speech=s["<|nospeech|>"], no_timestamps=s["<|notimestamps|>"], timestamp_begin=s["<|0.00|>"],
                space=voc.ids[voc.pieces[32]])


def suppress_tokens(c, voc):
    i = ids(voc)
    langs = [voc.specials["<|%s|>" % code] for code in c["languages"]]
    return [i["sot"], i["translate"], i["transcribe"], i["start_of_lm"], i["prev_sot"], i["no_speech"]] + langs


# ---------------------------------------------------------------- tensor table

def tensors(c, n_vocab):
    """(name, numpy shape, role) in file order; role picks the random range and the stored type."""
    d, f, m = c["d"], c["ffn"], c["n_mels"]
    out = [("frontend.mel_filterbank", (m, 201), "frontend"), ("frontend.window", (400,), "frontend"),
           ("enc.conv.0.weight", (d, m, 3), "conv"), ("enc.conv.0.bias", (d,), "bias"),
           ("enc.conv.1.weight", (d, d, 3), "conv"), ("enc.conv.1.bias", (d,), "bias"),
           ("enc.pos_emb.weight", (c["n_audio_ctx"], d), "pos"),
           ("enc.final_norm.weight", (d,), "norm1"), ("enc.final_norm.bias", (d,), "bias")]
    for i in range(c["enc_layers"]):
        p = "enc.blocks.%d." % i
        out += [(p + "norm_attn.weight", (d,), "norm1"), (p + "norm_attn.bias", (d,), "bias"),
                (p + "attn.q.weight", (d, d), "matrix"), (p + "attn.q.bias", (d,), "bias"),
                (p + "attn.k.weight", (d, d), "matrix"),
                (p + "attn.v.weight", (d, d), "matrix"), (p + "attn.v.bias", (d,), "bias"),
                (p + "attn.out.weight", (d, d), "matrix"), (p + "attn.out.bias", (d,), "bias"),
                (p + "norm_ffn.weight", (d,), "norm1"), (p + "norm_ffn.bias", (d,), "bias"),
                (p + "ffn.fc1.weight", (f, d), "matrix"), (p + "ffn.fc1.bias", (f,), "bias"),
                (p + "ffn.fc2.weight", (d, f), "matrix"), (p + "ffn.fc2.bias", (d,), "bias")]
    out += [("dec.token_embd.weight", (n_vocab, d), "embed"), ("dec.pos_emb.weight", (c["n_text_ctx"], d), "pos"),
            ("dec.final_norm.weight", (d,), "norm1"), ("dec.final_norm.bias", (d,), "bias")]
    for i in range(c["dec_layers"]):
        p = "dec.blocks.%d." % i
        out += [(p + "norm_self.weight", (d,), "norm1"), (p + "norm_self.bias", (d,), "bias")]
        for a in ("self_attn", "cross_attn"):
            if a == "cross_attn":
                out += [(p + "norm_cross.weight", (d,), "norm1"), (p + "norm_cross.bias", (d,), "bias")]
            out += [(p + a + ".q.weight", (d, d), "matrix"), (p + a + ".q.bias", (d,), "bias"),
                    (p + a + ".k.weight", (d, d), "matrix"),
                    (p + a + ".v.weight", (d, d), "matrix"), (p + a + ".v.bias", (d,), "bias"),
                    (p + a + ".out.weight", (d, d), "matrix"), (p + a + ".out.bias", (d,), "bias")]
        out += [(p + "norm_ffn.weight", (d,), "norm1"), (p + "norm_ffn.bias", (d,), "bias"),
                (p + "ffn.fc1.weight", (f, d), "matrix"), (p + "ffn.fc1.bias", (f,), "bias"),
                (p + "ffn.fc2.weight", (d, f), "matrix"), (p + "ffn.fc2.bias", (d,), "bias")]
    return out


def stored_type(role, shape, wtype):
    """The element type a tensor is written with for a model of type wtype ("f32", "f16", "q8_0")."""
    if role in ("norm1", "bias", "pos", "frontend") or wtype == "f32":
        return gguf.GGML_F32
    if role == "conv" or wtype == "f16":
        return gguf.GGML_F16
    return gguf.GGML_Q8_0 if shape[-1] % gguf.QK8_0 == 0 else gguf.GGML_F16


def frontend_tables(c):
    bank = slaney_bank(16000, 400, c["n_mels"], 0.0, 8000.0)
    window = (0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(400) / 400))).astype(np.float32)
    return bank, window


def random_values(c, name, role, shape, rng):
    if role == "frontend":
        bank, window = frontend_tables(c)
        return bank if name == "frontend.mel_filterbank" else window
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "pos":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(c["pos_scale"])
    if role == "embed":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(c["embed_scale"])
    fan_in = int(np.prod(shape[1:]))
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(1.5 / np.sqrt(fan_in))


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(c, name, role, shape, rng) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- file

def keys(c, voc):
    i = ids(voc)
    return [
        ("general.architecture", ARCH), ("stt.variant", "whisper-kit-tiny"),
        ("stt.whisper.encoder.n_layers", U32(c["enc_layers"])), ("stt.whisper.encoder.d_model", U32(c["d"])),
        ("stt.whisper.encoder.n_heads", U32(c["heads"])), ("stt.whisper.encoder.ffn_dim", U32(c["ffn"])),
        ("stt.whisper.encoder.num_mel_bins", U32(c["n_mels"])),
        ("stt.whisper.encoder.max_source_positions", U32(c["n_audio_ctx"])),
        ("stt.whisper.encoder.activation", "gelu"),
        ("stt.whisper.decoder.n_layers", U32(c["dec_layers"])), ("stt.whisper.decoder.d_model", U32(c["d"])),
        ("stt.whisper.decoder.n_heads", U32(c["heads"])), ("stt.whisper.decoder.ffn_dim", U32(c["ffn"])),
        ("stt.whisper.decoder.max_target_positions", U32(c["n_text_ctx"])),
        ("stt.whisper.decoder.vocab_size", U32(len(voc.pieces))), ("stt.whisper.decoder.activation", "gelu"),
        ("stt.whisper.decoder.tie_word_embeddings", True), ("stt.whisper.decoder.scale_embedding", False),
        ("stt.whisper.decoder_start_token_id", U32(i["sot"])),
        ("stt.whisper.no_timestamps_token_id", U32(i["no_timestamps"])),
        ("stt.whisper.sot_token_id", U32(i["sot"])),
        ("stt.whisper.transcribe_token_id", U32(i["transcribe"])),
        ("stt.whisper.translate_token_id", U32(i["translate"])),
        ("stt.whisper.prev_sot_token_id", U32(i["prev_sot"])),
        ("stt.whisper.suppress_tokens", suppress_tokens(c, voc)),
        ("stt.whisper.begin_suppress_tokens", [i["space"], i["eot"]]),
        ("stt.frontend.type", "mel"), ("stt.frontend.num_mels", U32(c["n_mels"])),
        ("stt.frontend.sample_rate", U32(16000)), ("stt.frontend.n_fft", U32(400)),
        ("stt.frontend.win_length", U32(400)), ("stt.frontend.hop_length", U32(160)),
        ("stt.frontend.window", "hann_periodic"), ("stt.frontend.normalize", "whisper_logmel"),
        ("stt.frontend.dither", 0.0), ("stt.frontend.pad_mode", "reflect"), ("stt.frontend.center", True),
        ("stt.frontend.mel_norm", "slaney"), ("stt.frontend.chunk_length", U32(30)),
        ("stt.frontend.n_samples", U32(480000)), ("stt.frontend.nb_max_frames", U32(3000)),
        ("stt.capability.lang_detect", True), ("stt.capability.translate", True),
        ("stt.capability.timestamps", True),
        ("general.languages", list(c["languages"])),
        ("tokenizer.ggml.model", "gpt2"), ("tokenizer.ggml.pre", "gpt2"),
        ("tokenizer.ggml.tokens", voc.pieces), ("tokenizer.ggml.token_type", voc.token_types()),
        ("tokenizer.ggml.merges", voc.merges),
        ("tokenizer.ggml.bos_token_id", U32(i["eot"])), ("tokenizer.ggml.eos_token_id", U32(i["eot"])),
    ]


def write(path, c, voc, w, wtype):
    """w: name -> values, or a function of (name, role, shape) that makes them on the fly (full-size models)."""
    wr = gguf.Writer()
    for k, v in keys(c, voc):
        wr.key(k, v)
    for name, shape, role in tensors(c, len(voc.pieces)):
        values = w[name] if isinstance(w, dict) else (lambda n=name, r=role, s=shape: w(n, r, s))
        wr.tensor(name, values, stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


def as_stored(c, n_vocab, w, wtype):
    """The values the C++ side computes with for a model of type wtype."""
    return {name: gguf.stored(w[name], stored_type(role, shape, wtype)) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- front end

def mel(x):
    """Log-mel of the whole input, [80, frames]: Whisper's log10, 8-decade floor and (x + 4) / 4."""
    c = dict(MEL_DEFAULTS, n_mels=80, n_fft=400, win_length=400, hop_length=160, pre_emphasis=0.0,
             window="hann_periodic", normalize="per_utterance")
    bank, window = frontend_tables(dict(n_mels=80))
    return log_mel(np.asarray(x, np.float32), c, bank, window)


# ---------------------------------------------------------------- torch reference

class Model:
    def __init__(self, c, w):
        import torch
        self.torch = torch
        self.c = c
        self.t = {k: torch.as_tensor(v, dtype=torch.float64) for k, v in w.items()}

    def _ln(self, x, name):
        import torch.nn.functional as F
        return F.layer_norm(x, (x.shape[-1],), self.t[name + ".weight"], self.t[name + ".bias"], 1e-5)

    def _attn(self, q, k, v, mask=None):
        torch = self.torch
        H, d = self.c["heads"], self.c["d"]
        hd = d // H
        Tq, Tk = q.shape[0], k.shape[0]
        qh, kh, vh = (t.reshape(-1, H, hd).transpose(0, 1) for t in (q, k, v))
        s = qh @ kh.transpose(1, 2) / math.sqrt(hd)
        if mask is not None:
            s = s + mask
        return (torch.softmax(s, dim=-1) @ vh).transpose(0, 1).reshape(Tq, d)

    def encoder(self, mel_frames):
        """mel [80, frames] -> [frames / 2, d]."""
        import torch.nn.functional as F
        t = self.t
        x = self.torch.as_tensor(np.asarray(mel_frames), dtype=self.torch.float64)[None]
        x = F.gelu(F.conv1d(x, t["enc.conv.0.weight"], t["enc.conv.0.bias"], padding=1))
        x = F.gelu(F.conv1d(x, t["enc.conv.1.weight"], t["enc.conv.1.bias"], stride=2, padding=1))[0].T
        x = x + t["enc.pos_emb.weight"][:x.shape[0]]
        for i in range(self.c["enc_layers"]):
            p = "enc.blocks.%d." % i
            h = self._ln(x, p + "norm_attn")
            q = h @ t[p + "attn.q.weight"].T + t[p + "attn.q.bias"]
            k = h @ t[p + "attn.k.weight"].T
            v = h @ t[p + "attn.v.weight"].T + t[p + "attn.v.bias"]
            x = x + self._attn(q, k, v) @ t[p + "attn.out.weight"].T + t[p + "attn.out.bias"]
            h = self._ln(x, p + "norm_ffn")
            x = x + F.gelu(h @ t[p + "ffn.fc1.weight"].T + t[p + "ffn.fc1.bias"]) @ t[p + "ffn.fc2.weight"].T + \
                t[p + "ffn.fc2.bias"]
        return self._ln(x, "enc.final_norm")

    def decoder(self, tokens, enc):
        """Raw logits [len(tokens), vocab] of the whole sequence (causal self-attention)."""
        return Steps(self, enc).feed(tokens)


class Steps:
    """Incremental decoding over one encoder output: cross keys and values projected once, self keys and
    values appended as tokens arrive (the same maths as the whole sequence at once)."""

    def __init__(self, model, enc):
        t = model.t
        self.m = model
        self.cross = []
        for i in range(model.c["dec_layers"]):
            p = "dec.blocks.%d.cross_attn." % i
            self.cross.append((enc @ t[p + "k.weight"].T, enc @ t[p + "v.weight"].T + t[p + "v.bias"]))
        self.k = [None] * model.c["dec_layers"]
        self.v = [None] * model.c["dec_layers"]
        self.n = 0

    def feed(self, tokens):
        """Raw logits of the new tokens [len(tokens), vocab]."""
        import torch.nn.functional as F
        m = self.m
        torch, t = m.torch, m.t
        n, start = len(tokens), self.n
        x = t["dec.token_embd.weight"][torch.tensor(tokens)] + t["dec.pos_emb.weight"][start:start + n]
        keys = torch.arange(start + n)[None, :]
        rows = (start + torch.arange(n))[:, None]
        causal = torch.zeros((n, start + n), dtype=torch.float64).masked_fill(keys > rows, float("-inf"))
        for i in range(m.c["dec_layers"]):
            p = "dec.blocks.%d." % i
            h = m._ln(x, p + "norm_self")
            q = h @ t[p + "self_attn.q.weight"].T + t[p + "self_attn.q.bias"]
            k = h @ t[p + "self_attn.k.weight"].T
            v = h @ t[p + "self_attn.v.weight"].T + t[p + "self_attn.v.bias"]
            self.k[i] = k if self.k[i] is None else torch.cat([self.k[i], k])
            self.v[i] = v if self.v[i] is None else torch.cat([self.v[i], v])
            x = x + m._attn(q, self.k[i], self.v[i], causal) @ t[p + "self_attn.out.weight"].T + \
                t[p + "self_attn.out.bias"]
            h = m._ln(x, p + "norm_cross")
            q = h @ t[p + "cross_attn.q.weight"].T + t[p + "cross_attn.q.bias"]
            ck, cv = self.cross[i]
            x = x + m._attn(q, ck, cv) @ t[p + "cross_attn.out.weight"].T + t[p + "cross_attn.out.bias"]
            h = m._ln(x, p + "norm_ffn")
            x = x + F.gelu(h @ t[p + "ffn.fc1.weight"].T + t[p + "ffn.fc1.bias"]) @ t[p + "ffn.fc2.weight"].T + \
                t[p + "ffn.fc2.bias"]
        self.n += n
        return m._ln(x, "dec.final_norm") @ t["dec.token_embd.weight"].T


# ---------------------------------------------------------------- token rules (float64)

def apply_rules(row, generated, tb, V, eot, no_ts, max_initial_index=50):
    """The timestamp rules on a float64 row; returns the gap of the probability test (0 when not run)."""
    row[no_ts] = -np.inf
    n = len(generated)
    ts = lambda t: tb <= t < V
    last_ts = n >= 1 and ts(generated[-1])
    penult_ts = n < 2 or ts(generated[-2])
    if last_ts:
        if penult_ts:
            row[tb:V] = -np.inf
        else:
            row[:min(eot, V)] = -np.inf
    for t in reversed(generated):
        if ts(t):
            limit = t if (last_ts and not penult_ts) else t + 1
            row[tb:min(limit, V)] = -np.inf
            break
    if n == 0:
        row[:tb] = -np.inf
        if tb + max_initial_index + 1 < V:
            row[tb + max_initial_index + 1:V] = -np.inf
    stamps = row[tb:V]
    finite = stamps[np.isfinite(stamps)]
    mass = -np.inf
    if finite.size:
        m = finite.max()
        mass = m + np.log(np.exp(finite - m).sum())
    text_max = row[:tb].max() if tb > 0 else -np.inf
    gap = abs(mass - text_max) if np.isfinite(mass) and np.isfinite(text_max) else np.inf
    if tb > 0 and mass > text_max:
        row[:tb] = -np.inf
    return gap


def greedy_choice(row):
    """argmax and the margin to the runner-up among the finite values."""
    finite = np.sort(row[np.isfinite(row)])
    margin = finite[-1] - finite[-2] if finite.size >= 2 else np.inf
    return int(np.argmax(row)), float(margin)


def decode_window(model, enc, prompt, c, voc, want_ts=True, max_steps=256):
    """Greedy ids of one window with Whisper's rules, and the smallest decision margin."""
    i = ids(voc)
    V, tb, eot, no_ts = len(voc.pieces), i["timestamp_begin"], i["eot"], i["no_timestamps"]
    supp = suppress_tokens(c, voc)
    begin = [i["space"], eot]
    margins = []

    def choose(row, generated, first):
        row = row.copy()
        row[supp] = -np.inf
        if first:
            row[begin] = -np.inf
        if want_ts:
            margins.append(apply_rules(row, generated, tb, V, eot, no_ts))
        tok, margin = greedy_choice(row)
        margins.append(margin)
        return tok

    kept = []
    steps_ = Steps(model, enc)
    tok = choose(steps_.feed(prompt)[-1].numpy(), kept, True)
    steps = 0
    while tok != eot:
        kept.append(tok)
        if len(prompt) + steps >= c["n_text_ctx"]:
            break
        tok = choose(steps_.feed([tok])[-1].numpy(), kept, False)
        steps += 1
        if steps == max_steps:
            break
    return kept, min(margins)


# ---------------------------------------------------------------- segments and text

def text_of(voc, ids_):
    """The decoded bytes (not necessarily UTF-8) without surrounding whitespace."""
    return voc.decode(ids_).strip(b" \t\n\r")


def retrieve_segments(tokens, voc, offset_ms, window_frames):
    """(segments as [t0, t1, text], seek_advance) as the run cuts one window."""
    i = ids(voc)
    tb, V = i["timestamp_begin"], len(voc.pieces)
    ts = lambda k: tb <= tokens[k] < V
    is_text = lambda t: 0 <= t <= LAST_TEXT and not (tb <= t < V)
    seg_text = lambda a, b: text_of(voc, [t for t in tokens[a:b] if is_text(t)])
    n = len(tokens)
    ends = [k for k in range(1, n) if ts(k - 1) and ts(k)] if n >= 2 else []
    single = n >= 2 and not ts(n - 2) and ts(n - 1)
    if not ends:
        if n == 0:
            return [], window_frames
        end_pos = window_frames // 2
        for k in range(n - 1, -1, -1):
            if ts(k) and tokens[k] != tb:
                end_pos = tokens[k] - tb
                break
        text = seg_text(0, n)
        return ([[offset_ms, offset_ms + end_pos * 20, text]] if text else []), window_frames
    if single:
        ends.append(n)
    else:
        ends[-1] += 1
    segs, last = [], 0
    for j, e in enumerate(ends):
        if last < e and ts(last):
            k = e - 1 if (j + 1 != len(ends) or single) else e - 2
            if last <= k < n and ts(k):
                t0 = offset_ms + (tokens[last] - tb) * 20
                t1 = max(offset_ms + (tokens[k] - tb) * 20, t0)
                text = seg_text(last, e)
                if text:
                    segs.append([t0, t1, text])
        last = e
    advance = window_frames
    if not single and ends[-1] > 1 and ts(ends[-1] - 2):
        advance = (tokens[ends[-1] - 2] - tb) * 2
    return segs, advance


def raw_text(voc, tokens):
    tb = ids(voc)["timestamp_begin"]
    out, pending = b"", []
    for t in tokens:
        if t >= tb:
            out += voc.decode(pending) + ("<|%.2f|>" % ((t - tb) * 0.02)).encode()
            pending = []
        else:
            pending.append(t)
    return out + voc.decode(pending)


def reference_run(model, c, voc, audio, language=None):
    """The whole single run (one greedy attempt per window, no earlier context): windows with their ids,
    segments and seek, the detected language and the texts."""
    i = ids(voc)
    x = np.zeros(480000, np.float32) if len(audio) <= 480000 else np.asarray(audio, np.float32)
    x[:len(audio)] = audio
    M = mel(x)
    n_frames = M.shape[1]
    langs = [voc.specials["<|%s|>" % code] for code in c["languages"]]
    lang = None if language is None else voc.specials["<|%s|>" % language]
    detected, margins, windows, seek = "", [], [], 0
    text_ids, all_ids = [], []
    while seek < n_frames:
        F = min(3000, n_frames - seek)
        win = np.zeros((80, 3000))
        win[:, :F] = M[:, seek:seek + F]
        enc = model.encoder(win)
        if lang is None:
            logits = model.decoder([i["sot"]], enc)[-1].numpy()
            scores = logits[langs]
            order = np.sort(scores)
            margins.append(order[-1] - order[-2])
            lang = langs[int(np.argmax(scores))]
            detected = c["languages"][int(np.argmax(scores))]
        kept, margin = decode_window(model, enc, [i["sot"], lang, i["transcribe"]], c, voc)
        margins.append(margin)
        segs, advance = retrieve_segments(kept, voc, seek * 10, F)
        windows.append(dict(seek=seek, frames=F, ids=kept, segments=segs, advance=advance))
        text_ids += [t for t in kept if 0 <= t <= LAST_TEXT and not (i["timestamp_begin"] <= t < len(voc.pieces))]
        all_ids += kept
        seek += advance if advance > 0 else F
    return dict(windows=windows, detected=detected, text=text_of(voc, text_ids), raw=raw_text(voc, all_ids),
                n_frames=int(n_frames), min_margin=float(min(margins)))
