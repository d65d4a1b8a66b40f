"""Qwen3-ASR: log-mel front end, windowed audio encoder (2-D convolution stem, per-window sinusoid table,
transformer blocks, two-layer projection) and a Qwen3-style decoder reading a chat prompt with the audio rows
spliced in, with the real tensor names and keys.

config(size) gives the dimensions ("tiny" for tests, "full" for benchmarks); weights(cfg, n_vocab, seed)
random values in numpy order (torch layout); write(path, cfg, vocab, w, wtype, eos) the GGUF; reference(...)
the torch float64 forward pass (torch imported only when asked, so writing a model needs numpy alone)."""
import math
import os
import sys

import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "fixtures"))
from harkwell_frontend_goldens import log_mel as _log_mel, slaney_bank  # noqa: E402  (numpy only)

ARCH = "qwen3_asr"
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
            "<asr_text>"]
WORDS = ["system", "user", "assistant", "language", " English", " Chinese", " German", "hello", " world", "你好",
         "世界"]
# The 30 languages the prompt hint knows, in table order.
LANGUAGES = [("zh", "Chinese"), ("en", "English"), ("yue", "Cantonese"), ("ar", "Arabic"), ("de", "German"),
             ("fr", "French"), ("es", "Spanish"), ("pt", "Portuguese"), ("id", "Indonesian"), ("it", "Italian"),
             ("ko", "Korean"), ("ru", "Russian"), ("th", "Thai"), ("vi", "Vietnamese"), ("ja", "Japanese"),
             ("tr", "Turkish"), ("hi", "Hindi"), ("ms", "Malay"), ("nl", "Dutch"), ("sv", "Swedish"),
             ("da", "Danish"), ("fi", "Finnish"), ("pl", "Polish"), ("cs", "Czech"), ("fil", "Filipino"),
             ("fa", "Persian"), ("el", "Greek"), ("ro", "Romanian"), ("hu", "Hungarian"), ("mk", "Macedonian")]


def config(size="tiny"):
    if size == "tiny":
        return dict(num_mels=64, n_fft=400, win_length=400, hop_length=160, sample_rate=16000,
                    enc_layers=2, d_model=64, enc_heads=4, ffn=256, conv_ch=32, n_window=50, n_window_infer=800,
                    dec_layers=2, hidden=64, inter=256, heads=4, kv_heads=2, head_dim=16, sections=(3, 3, 2),
                    max_pos=4096, rms_eps=1e-6, theta=1000000.0, vocab=None)
    if size == "full":
        # The published Qwen3-ASR-1.7B geometry.
        return dict(num_mels=128, n_fft=400, win_length=400, hop_length=160, sample_rate=16000,
                    enc_layers=24, d_model=1024, enc_heads=16, ffn=4096, conv_ch=480, n_window=50,
                    n_window_infer=800, dec_layers=28, hidden=2048, inter=6144, heads=16, kv_heads=8, head_dim=128,
                    sections=(24, 20, 20), max_pos=65536, rms_eps=1e-6, theta=1000000.0, vocab=151936,
                    filler="text")
    raise ValueError(size)


def vocab(cfg):
    return Vocab(WORDS, SPECIALS, size=cfg["vocab"], filler=cfg.get("filler", "unused"))


def halved3(m):
    for _ in range(3):
        m = (m + 1) // 2
    return m


# ---------------------------------------------------------------- tensor table

def tensors(c, n_vocab):
    """(name, numpy shape, role) in file order; role picks the random range and the stored type."""
    d, C, F, M = c["d_model"], c["conv_ch"], c["ffn"], c["num_mels"]
    H, I, hd = c["hidden"], c["inter"], c["head_dim"]
    Q, K = c["heads"] * hd, c["kv_heads"] * hd
    out = [("enc.conv.0.weight", (C, 1, 3, 3), "conv"), ("enc.conv.0.bias", (C,), "bias"),
           ("enc.conv.1.weight", (C, C, 3, 3), "conv"), ("enc.conv.1.bias", (C,), "bias"),
           ("enc.conv.2.weight", (C, C, 3, 3), "conv"), ("enc.conv.2.bias", (C,), "bias"),
           ("enc.conv_out.weight", (d, C * halved3(M)), "matrix")]
    for i in range(c["enc_layers"]):
        p = f"enc.blocks.{i}"
        out += [(p + ".norm_attn.weight", (d,), "norm1"), (p + ".norm_attn.bias", (d,), "bias")]
        for n in ("q", "k", "v", "out"):
            out += [(f"{p}.attn.{n}.weight", (d, d), "attn"), (f"{p}.attn.{n}.bias", (d,), "bias")]
        out += [(p + ".norm_ffn.weight", (d,), "norm1"), (p + ".norm_ffn.bias", (d,), "bias"),
                (p + ".ffn.fc1.weight", (F, d), "matrix"), (p + ".ffn.fc1.bias", (F,), "bias"),
                (p + ".ffn.fc2.weight", (d, F), "matrix"), (p + ".ffn.fc2.bias", (d,), "bias")]
    out += [("enc.ln_post.weight", (d,), "norm1"), ("enc.ln_post.bias", (d,), "bias"),
            ("enc.proj1.weight", (d, d), "matrix"), ("enc.proj1.bias", (d,), "bias"),
            ("enc.proj2.weight", (H, d), "matrix"), ("enc.proj2.bias", (H,), "bias"),
            ("dec.token_embd.weight", (n_vocab, H), "embed")]
    for i in range(c["dec_layers"]):
        p = f"dec.blocks.{i}"
        out += [(p + ".norm_attn.weight", (H,), "norm1"), (p + ".norm_ffn.weight", (H,), "norm1"),
                (p + ".attn.q.weight", (Q, H), "attn"), (p + ".attn.k.weight", (K, H), "attn"),
                (p + ".attn.v.weight", (K, H), "attn_v"), (p + ".attn.o.weight", (H, Q), "attn"),
                (p + ".attn.q_norm.weight", (hd,), "norm1"), (p + ".attn.k_norm.weight", (hd,), "norm1"),
                (p + ".ffn.gate.weight", (I, H), "matrix"), (p + ".ffn.up.weight", (I, H), "matrix"),
                (p + ".ffn.down.weight", (H, I), "down")]
    out.append(("dec.output_norm.weight", (H,), "norm1"))
    return out


def frontend_tables(c):
    """The stored mel filter bank [n_mels, n_bins] and analysis window [win_length] (F32)."""
    bank = slaney_bank(c["sample_rate"], c["n_fft"], c["num_mels"], 0.0, 8000.0)
    win = c["win_length"]
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / win)).astype(np.float32)
    return bank, window


def _more_bits(i, n):
    # The layers a Q5_K_M file keeps at six bits for the V projection and the feed-forward output.
    return i < n // 8 or i >= 7 * n // 8 or (i - n // 8) % 3 == 2


def stored_type(name, role, shape, wtype, n_layers=0):
    """The element type of a tensor in a model of type wtype:
    "f32" / "f16": every matrix (and convolution) in that type;
    "mixed": the tiny test model, F16 and block-quantised matrices side by side (Q5_K and Q6_K need rows of
             256 values);
    "q5_k_m": a full-size file laid out like a Q5_K_M conversion (Q5_K matrices, Q6_K for the embedding and, in
              some layers, the V projection and the feed-forward output; convolutions F16)."""
    if role in ("norm1", "bias"):
        return gguf.GGML_F32
    if wtype == "f32":
        return gguf.GGML_F32
    if wtype == "f16":
        return gguf.GGML_F16
    if wtype == "mixed":
        # ggml quantises the activations of a k-quant product to 8 bits per 256 values, which costs about 0.5 %
        # of precision per product on heavy-tailed inputs (GELU and SwiGLU outputs): a few such products keep the
        # encoder and the logits within 1 % of the reference.
        if role == "conv" or role in ("attn", "attn_v") or name == "enc.conv_out.weight":
            return gguf.GGML_F16
        if name.endswith(".ffn.fc2.weight"):
            return gguf.GGML_Q5_K
        if name == "dec.blocks.1.ffn.down.weight":
            return gguf.GGML_Q6_K
        if (name in ("enc.proj2.weight", "dec.blocks.0.ffn.down.weight") or name.endswith(".ffn.fc1.weight")
                or ".ffn.gate." in name or ".ffn.up." in name):
            return gguf.GGML_F16
        return gguf.GGML_F32
    if wtype == "q5_k_m":
        if role == "conv":
            return gguf.GGML_F16
        if shape[-1] % gguf.QK_K != 0:
            return gguf.GGML_Q8_0 if shape[-1] % gguf.QK8_0 == 0 else gguf.GGML_F16
        if role == "embed":
            return gguf.GGML_Q6_K
        if name.startswith("dec.") and role in ("attn_v", "down") and _more_bits(int(name.split(".")[2]), n_layers):
            return gguf.GGML_Q6_K
        return gguf.GGML_Q5_K
    raise ValueError(wtype)


def random_values(role, shape, rng):
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "embed":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32)
    # A gain of 3 lets the layers outweigh the tied embedding in the residual stream: with less, a tiny random
    # decoder only repeats its last input token.
    fan_in = int(np.prod(shape[1:]))
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(3.0 / np.sqrt(fan_in))


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- file

def keys(c, voc, eos_id):
    s = "stt.qwen3_asr."
    t, h, w = c["sections"]
    return [
        ("general.architecture", ARCH), ("stt.variant", "qwen3-asr-test"),
        (s + "encoder.n_layers", U32(c["enc_layers"])), (s + "encoder.d_model", U32(c["d_model"])),
        (s + "encoder.n_heads", U32(c["enc_heads"])), (s + "encoder.ffn_dim", U32(c["ffn"])),
        (s + "encoder.num_mel_bins", U32(c["num_mels"])), (s + "encoder.downsample_hidden", U32(c["conv_ch"])),
        (s + "encoder.output_dim", U32(c["hidden"])), (s + "encoder.max_source_positions", U32(1500)),
        (s + "encoder.n_window", U32(c["n_window"])), (s + "encoder.n_window_infer", U32(c["n_window_infer"])),
        (s + "encoder.conv_chunksize", U32(500)), (s + "encoder.activation", "gelu"),
        (s + "decoder.n_layers", U32(c["dec_layers"])), (s + "decoder.hidden_size", U32(c["hidden"])),
        (s + "decoder.intermediate_size", U32(c["inter"])), (s + "decoder.n_heads", U32(c["heads"])),
        (s + "decoder.n_kv_heads", U32(c["kv_heads"])), (s + "decoder.head_dim", U32(c["head_dim"])),
        (s + "decoder.hidden_act", "silu"), (s + "decoder.rms_norm_eps", float(c["rms_eps"])),
        (s + "decoder.rope_theta", float(c["theta"])),
        (s + "decoder.rope_mrope_section_t", U32(t)), (s + "decoder.rope_mrope_section_h", U32(h)),
        (s + "decoder.rope_mrope_section_w", U32(w)), (s + "decoder.rope_mrope_interleaved", True),
        (s + "decoder.max_position_embeddings", U32(c["max_pos"])), (s + "decoder.tie_word_embeddings", True),
        (s + "decoder.vocab_size", U32(len(voc.pieces))),
        (s + "audio_token_id", U32(voc.specials["<|audio_pad|>"])),
        (s + "audio_start_token_id", U32(voc.specials["<|audio_start|>"])),
        (s + "audio_end_token_id", U32(voc.specials["<|audio_end|>"])),
        ("stt.frontend.type", "mel"), ("stt.frontend.num_mels", U32(c["num_mels"])),
        ("stt.frontend.sample_rate", U32(c["sample_rate"])), ("stt.frontend.n_fft", U32(c["n_fft"])),
        ("stt.frontend.win_length", U32(c["win_length"])), ("stt.frontend.hop_length", U32(c["hop_length"])),
        ("stt.frontend.window", "hann_periodic"), ("stt.frontend.normalize", "per_utterance"),
        ("stt.frontend.dither", 0.0), ("stt.frontend.pre_emphasis", 0.0), ("stt.frontend.f_min", 0.0),
        ("stt.frontend.f_max", 8000.0), ("stt.frontend.pad_mode", "reflect"), ("stt.frontend.mel_norm", "slaney"),
        ("stt.frontend.center", True), ("stt.frontend.chunk_length", U32(30)),
        ("stt.frontend.n_samples", U32(480000)), ("stt.frontend.nb_max_frames", U32(3000)),
        ("general.languages", [code for code, _ in LANGUAGES]),
        ("tokenizer.ggml.model", "gpt2"),
        ("tokenizer.ggml.pre", "qwen2"),
        ("tokenizer.ggml.tokens", voc.pieces),
        ("tokenizer.ggml.token_type", voc.token_types()),
        ("tokenizer.ggml.merges", voc.merges),
        ("tokenizer.ggml.eos_token_id", U32(eos_id)),
        ("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}"),
    ]


def write_random(path, c, voc, wtype, eos_id, rng):
    """A random model of any size, each tensor made and written a slice of rows at a time."""
    return write(path, c, voc, None, wtype, eos_id, rng)


def write(path, c, voc, w, wtype, eos_id, rng=None):
    """w: name -> values, or None with rng for a full-size model made a slice at a time."""
    wr = gguf.Writer()
    for k, v in keys(c, voc, eos_id):
        wr.key(k, v)
    n_layers = c["dec_layers"]
    for name, shape, role in tensors(c, len(voc.pieces)):
        gtype = stored_type(name, role, shape, wtype, n_layers)
        if w is not None:
            wr.tensor(name, w[name], gtype, shape=shape)
        else:
            # Rows drawn per slice: the fan-in is the row width, so slices have the same spread as a whole.
            wr.tensor(name, None, gtype, shape=shape,
                      rows=lambda r0, r1, role=role, shape=shape: random_values(role, (r1 - r0,) + shape[1:], rng))
    bank, window = frontend_tables(c)
    wr.tensor("frontend.mel_filterbank", bank, gguf.GGML_F32)
    wr.tensor("frontend.window", window, gguf.GGML_F32)
    return wr.write(path)


def as_stored(c, n_vocab, w, wtype):
    """The values the C++ side computes with for a model of type wtype."""
    return {name: gguf.stored(w[name], stored_type(name, role, shape, wtype, c["dec_layers"]))
            for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- front end, timing, prompt, parsing

def mel_config(c):
    return dict(sample_rate=c["sample_rate"], n_mels=c["num_mels"], n_fft=c["n_fft"], win_length=c["win_length"],
                hop_length=c["hop_length"], pre_emphasis=0.0, f_min=0.0, f_max=8000.0, pad_mode="reflect",
                window="hann_periodic", normalize="per_utterance", global_log_mel_max=1.5, log_floor=0.0,
                ceil_frame_count=False)


def log_mel(c, x):
    """[n_mels, frames] as the model's front end computes it from its stored tables."""
    bank, window = frontend_tables(c)
    return _log_mel(x, mel_config(c), bank, window)


def timing(n_frames, n_window):
    cf = 2 * n_window
    k = (n_frames + cf - 1) // cf
    last = n_frames - (k - 1) * cf
    tpc = halved3(cf)
    return dict(chunk=cf, n_chunks=k, last=last, tpc=tpc, total=(k - 1) * tpc + halved3(last))


def prompt(voc, n_audio, language=None):
    sp = voc.specials
    ids = [sp["<|im_start|>"], voc.ids["system"], voc.ids["Ċ"], sp["<|im_end|>"], voc.ids["Ċ"],
           sp["<|im_start|>"], voc.ids["user"], voc.ids["Ċ"], sp["<|audio_start|>"]]
    prefix = len(ids)
    ids += [sp["<|audio_pad|>"]] * n_audio
    ids += [sp["<|audio_end|>"], sp["<|im_end|>"], voc.ids["Ċ"], sp["<|im_start|>"], voc.ids["assistant"],
            voc.ids["Ċ"]]
    if language is not None:
        ids += voc.encode("language " + dict(LANGUAGES)[language]) + [sp["<asr_text>"]]
    return ids, prefix


def parse(raw, hinted):
    """(transcript, detected language code or None) from the decoded generation."""
    p = raw.find("<asr_text>")
    if p < 0:
        return raw, None
    lang = None
    if not hinted:
        q = raw.find("language ")
        if 0 <= q < p:
            name = raw[q + 9:p].rstrip("\t\n ")
            lang = next((code for code, n in LANGUAGES if n == name), None)
    return raw[p + len("<asr_text>"):], lang


# ---------------------------------------------------------------- torch reference

def sinusoid(channels, length, max_timescale=10000.0):
    half = channels // 2
    inc = math.log(max_timescale) / (half - 1)
    inv = np.exp(-np.arange(half) * inc)
    ang = np.arange(length)[:, None] * inv[None]
    return np.concatenate([np.sin(ang), np.cos(ang)], axis=1)


def encoder(c, t, mel):
    """mel [n_mels, frames] -> encoder rows [total, hidden] (float64)."""
    import torch
    import torch.nn.functional as F
    from .. import torch_ref as R

    M, frames = mel.shape
    tm = timing(frames, c["n_window"])
    cf, K = tm["chunk"], tm["n_chunks"]
    padded = np.zeros((M, K * cf))
    padded[:, :frames] = mel
    x = R.t64(padded.reshape(M, K, cf).transpose(1, 0, 2)[:, None])          # [K, 1, M, cf]
    for i in range(3):
        x = F.gelu(F.conv2d(x, t[f"enc.conv.{i}.weight"], t[f"enc.conv.{i}.bias"], stride=2, padding=1))
    Kc, C, Mp, W = x.shape
    assert W == tm["tpc"]
    x = x.permute(0, 3, 1, 2).reshape(K, W, C * Mp) @ t["enc.conv_out.weight"].T      # [K, W, d]
    x = (x + R.t64(sinusoid(c["d_model"], W))[None]).reshape(K * W, -1)[:tm["total"]]
    T, d, nh = x.shape[0], c["d_model"], c["enc_heads"]
    hd = d // nh
    for i in range(c["enc_layers"]):
        g = lambda n: t[f"enc.blocks.{i}.{n}"]
        a = R.layer_norm(x, g("norm_attn.weight"), g("norm_attn.bias"), 1e-5)
        q, k, v = ((a @ g(f"attn.{n}.weight").T + g(f"attn.{n}.bias")).reshape(T, nh, hd).transpose(0, 1)
                   for n in ("q", "k", "v"))
        o = (torch.softmax(q @ k.transpose(1, 2) / math.sqrt(hd), dim=-1) @ v).transpose(0, 1).reshape(T, d)
        x = x + o @ g("attn.out.weight").T + g("attn.out.bias")
        f = R.layer_norm(x, g("norm_ffn.weight"), g("norm_ffn.bias"), 1e-5)
        x = x + F.gelu(f @ g("ffn.fc1.weight").T + g("ffn.fc1.bias")) @ g("ffn.fc2.weight").T + g("ffn.fc2.bias")
    x = R.layer_norm(x, t["enc.ln_post.weight"], t["enc.ln_post.bias"], 1e-5)
    x = F.gelu(x @ t["enc.proj1.weight"].T + t["enc.proj1.bias"])
    return x @ t["enc.proj2.weight"].T + t["enc.proj2.bias"]


def decoder(c, t):
    from .. import torch_ref as R
    layers = []
    for i in range(c["dec_layers"]):
        g = lambda n: t[f"dec.blocks.{i}.{n}.weight"]
        layers.append({"attn_norm": g("norm_attn"), "ffn_norm": g("norm_ffn"), "wq": g("attn.q"), "wk": g("attn.k"),
                       "wv": g("attn.v"), "wo": g("attn.o"), "q_norm": g("attn.q_norm"), "k_norm": g("attn.k_norm"),
                       "ffn_gate": g("ffn.gate"), "ffn_up": g("ffn.up"), "ffn_down": g("ffn.down")})
    return R.QwenDecoder(layers, t["dec.token_embd.weight"], t["dec.output_norm.weight"], c["heads"], c["kv_heads"],
                         c["head_dim"], c["rms_eps"], c["theta"])


def reference(c, w, mel, voc, n_steps, language=None):
    """mel [n_mels, frames] -> encoder rows, prompt, the prefill's logits, greedy ids and their margins."""
    import torch
    from .. import torch_ref as R

    t = {k: R.t64(v) for k, v in w.items()}
    enc = encoder(c, t, mel)
    ids, prefix = prompt(voc, enc.shape[0], language)
    dec = decoder(c, t)
    emb = dec.emb[torch.tensor(ids)]
    emb[prefix:prefix + enc.shape[0]] = enc
    logits = decoder(c, t).forward(emb, 0)[-1]
    gen, margins = R.greedy(dec, emb, 0, n_steps)
    return dict(enc=enc.numpy(), prompt=ids, prefix=prefix, logits=logits.numpy(), ids=gen, margins=margins)
