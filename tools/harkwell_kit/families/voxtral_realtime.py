"""Voxtral Realtime: causal encoder (causal convolutions, RoPE blocks with sliding-window attention, SwiGLU),
frame-stacking projector, tied-head decoder fed one audio token per position with delay-conditioned FFN norms;
the real tensor names and keys.

config(size) gives the dimensions ("tiny" for tests, "full" for benchmarks); weights(c, n_vocab, seed) random
values in numpy order; write(path, c, voc, w, wtype) the GGUF; reference(...) in torch (imported only when asked)."""
import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32

ARCH = "voxtral_realtime"
SPECIALS = ["<s>", "</s>", "[STREAMING_PAD]"]
WORDS = [" hello", " world", " seven", " eight", " nine"]
LEFT_PAD, RIGHT_PAD = 32, 11


def config(size="tiny"):
    if size == "tiny":
        return dict(num_mels=16, sample_rate=16000, n_fft=400, win_length=400, hop_length=160, enc_layers=2,
                    d_model=32, enc_heads=4, enc_head_dim=8, enc_ffn=48, enc_window=8, enc_max_pos=4096,
                    enc_theta=10000.0, downsample=2, dec_layers=2, hidden=32, inter=48, heads=4, kv_heads=2,
                    head_dim=8, dec_max_pos=4096, dec_window=4096, rms_eps=1e-5, dec_theta=100000.0, delay=2,
                    ada_hidden=16, vocab=None)
    if size == "full":
        # The published Voxtral-Mini-4B-Realtime geometry.
        return dict(num_mels=128, sample_rate=16000, n_fft=400, win_length=400, hop_length=160, enc_layers=32,
                    d_model=1280, enc_heads=32, enc_head_dim=64, enc_ffn=5120, enc_window=750, enc_max_pos=1500,
                    enc_theta=1000000.0, downsample=4, dec_layers=26, hidden=3072, inter=9216, heads=32, kv_heads=8,
                    head_dim=128, dec_max_pos=131072, dec_window=8192, rms_eps=1e-5, dec_theta=1000000.0, delay=6,
                    ada_hidden=32, vocab=131072)
    raise ValueError(size)


def vocab(c):
    return Vocab(WORDS, SPECIALS, size=c["vocab"])


def samples_per_token(c):
    return c["hop_length"] * 2 * c["downsample"]


def mel_config(c):
    return dict(sample_rate=c["sample_rate"], n_mels=c["num_mels"], n_fft=c["n_fft"], win_length=c["win_length"],
                hop_length=c["hop_length"], pre_emphasis=0.0, f_min=0.0, f_max=8000.0, pad_mode="reflect",
                window="hann_periodic", normalize="global", global_log_mel_max=1.5, log_floor=0.0,
                ceil_frame_count=False)


def tensors(c, n_vocab):
    d, M, F = c["d_model"], c["num_mels"], c["enc_ffn"]
    ea = c["enc_heads"] * c["enc_head_dim"]
    H, I, hd = c["hidden"], c["inter"], c["head_dim"]
    Q, K = c["heads"] * hd, c["kv_heads"] * hd
    out = [("enc.conv.0.weight", (d, M, 3), "conv"), ("enc.conv.0.bias", (d,), "bias"),
           ("enc.conv.1.weight", (d, d, 3), "conv"), ("enc.conv.1.bias", (d,), "bias"),
           ("enc.final_norm.weight", (d,), "norm1")]
    for i in range(c["enc_layers"]):
        p = f"enc.blocks.{i}"
        out += [(p + ".norm_attn.weight", (d,), "norm1"),
                (p + ".attn.q.weight", (ea, d), "matrix"), (p + ".attn.q.bias", (ea,), "bias"),
                (p + ".attn.k.weight", (ea, d), "matrix"),
                (p + ".attn.v.weight", (ea, d), "matrix"), (p + ".attn.v.bias", (ea,), "bias"),
                (p + ".attn.out.weight", (d, ea), "matrix"), (p + ".attn.out.bias", (d,), "bias"),
                (p + ".norm_ffn.weight", (d,), "norm1"),
                (p + ".ffn.gate.weight", (F, d), "matrix"), (p + ".ffn.up.weight", (F, d), "matrix"),
                (p + ".ffn.down.weight", (d, F), "matrix"), (p + ".ffn.down.bias", (d,), "bias")]
    out += [("proj.linear_1.weight", (H, d * c["downsample"]), "matrix"), ("proj.linear_2.weight", (H, H), "proj"),
            ("dec.token_embd.weight", (n_vocab, H), "embed")]
    for i in range(c["dec_layers"]):
        p = f"dec.blocks.{i}"
        out += [(p + ".norm_attn.weight", (H,), "norm1"), (p + ".norm_ffn.weight", (H,), "norm1"),
                (p + ".attn.q.weight", (Q, H), "matrix"), (p + ".attn.k.weight", (K, H), "matrix"),
                (p + ".attn.v.weight", (K, H), "matrix"), (p + ".attn.o.weight", (H, Q), "matrix"),
                (p + ".ffn.gate.weight", (I, H), "matrix"), (p + ".ffn.up.weight", (I, H), "matrix"),
                (p + ".ffn.down.weight", (H, I), "matrix"),
                (p + ".ada.linear_1.weight", (c["ada_hidden"], H), "matrix"),
                (p + ".ada.linear_2.weight", (H, c["ada_hidden"]), "ada_out")]
    out += [("dec.output_norm.weight", (H,), "norm1"), ("dec.time_embed.inv_freq", (H // 2,), "inv_freq")]
    return out


def stored_type(role, shape, wtype):
    if role in ("norm1", "bias", "inv_freq") or wtype == "f32":
        return gguf.GGML_F32
    if role == "conv" or wtype == "f16":
        return gguf.GGML_F16
    return gguf.GGML_Q8_0 if shape[-1] % gguf.QK8_0 == 0 else gguf.GGML_F16


def random_values(role, shape, rng):
    if role == "inv_freq":
        return (1.0 / (10000.0 ** (np.arange(0, 2 * shape[0], 2) / (2 * shape[0])))).astype(np.float32)
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "embed":  # small, so that the audio rows steer the text
        return rng.uniform(-0.3, 0.3, shape).astype(np.float32)
    fan_in = shape[-1] * (shape[-2] if role == "conv" else 1)
    scale = {"ada_out": 0.3, "proj": 4.0}.get(role, 1.5)
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(scale / np.sqrt(fan_in))


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, n_vocab)}


def keys(c, voc, eos_id):
    m = mel_config(c)
    V = "stt.voxtral_realtime."
    return [
        ("general.architecture", ARCH), ("stt.variant", "voxtral-realtime-test"),
        (V + "encoder.n_layers", U32(c["enc_layers"])), (V + "encoder.d_model", U32(c["d_model"])),
        (V + "encoder.n_heads", U32(c["enc_heads"])), (V + "encoder.n_kv_heads", U32(c["enc_heads"])),
        (V + "encoder.head_dim", U32(c["enc_head_dim"])), (V + "encoder.ffn_dim", U32(c["enc_ffn"])),
        (V + "encoder.num_mel_bins", U32(c["num_mels"])), (V + "encoder.max_position_embeddings", U32(c["enc_max_pos"])),
        (V + "encoder.sliding_window", U32(c["enc_window"])), (V + "encoder.rope_theta", float(c["enc_theta"])),
        (V + "encoder.rms_norm_eps", float(c["rms_eps"])), (V + "encoder.hidden_act", "silu"),
        (V + "projector.downsample_factor", U32(c["downsample"])),
        (V + "projector.input_dim", U32(c["d_model"] * c["downsample"])), (V + "projector.hidden_act", "gelu"),
        (V + "projector.audio_length_per_tok", U32(2 * c["downsample"])),
        (V + "decoder.n_layers", U32(c["dec_layers"])), (V + "decoder.hidden_size", U32(c["hidden"])),
        (V + "decoder.intermediate_size", U32(c["inter"])), (V + "decoder.n_heads", U32(c["heads"])),
        (V + "decoder.n_kv_heads", U32(c["kv_heads"])), (V + "decoder.head_dim", U32(c["head_dim"])),
        (V + "decoder.hidden_act", "silu"), (V + "decoder.rms_norm_eps", float(c["rms_eps"])),
        (V + "decoder.rope_theta", float(c["dec_theta"])), (V + "decoder.sliding_window", U32(c["dec_window"])),
        (V + "decoder.max_position_embeddings", U32(c["dec_max_pos"])),
        (V + "decoder.tie_word_embeddings", True), (V + "decoder.vocab_size", U32(len(voc.pieces))),
        (V + "time.default_num_delay_tokens", U32(c["delay"])), (V + "time.embed_theta", 10000.0),
        (V + "time.embed_dim", U32(c["hidden"])), (V + "time.ada_hidden", U32(c["ada_hidden"])),
        (V + "streaming_pad_token_id", U32(voc.specials["[STREAMING_PAD]"])),
        ("stt.frontend.type", "mel"), ("stt.frontend.num_mels", U32(c["num_mels"])),
        ("stt.frontend.sample_rate", U32(c["sample_rate"])), ("stt.frontend.n_fft", U32(c["n_fft"])),
        ("stt.frontend.win_length", U32(c["win_length"])), ("stt.frontend.hop_length", U32(c["hop_length"])),
        ("stt.frontend.window", m["window"]), ("stt.frontend.normalize", m["normalize"]),
        ("stt.frontend.global_log_mel_max", m["global_log_mel_max"]), ("stt.frontend.dither", 0.0),
        ("stt.frontend.pre_emphasis", m["pre_emphasis"]), ("stt.frontend.f_min", m["f_min"]),
        ("stt.frontend.f_max", m["f_max"]), ("stt.frontend.pad_mode", m["pad_mode"]),
        ("tokenizer.ggml.model", "gpt2"), ("tokenizer.ggml.pre", "qwen2"),
        ("tokenizer.ggml.tokens", voc.pieces), ("tokenizer.ggml.token_type", voc.token_types()),
        ("tokenizer.ggml.merges", voc.merges),
        ("tokenizer.ggml.bos_token_id", U32(voc.specials["<s>"])), ("tokenizer.ggml.eos_token_id", U32(eos_id)),
    ]


def write(path, c, voc, w, wtype, eos_id):
    wr = gguf.Writer()
    for k, v in keys(c, voc, eos_id):
        wr.key(k, v)
    for name, shape, role in tensors(c, len(voc.pieces)):
        values = w[name] if isinstance(w, dict) else (lambda r=role, s=shape: w(r, s))
        wr.tensor(name, values, stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


def as_stored(c, n_vocab, w, wtype):
    return {name: gguf.stored(w[name], stored_type(role, shape, wtype)) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- torch reference

def padded(c, x, delay):
    s = samples_per_token(c)
    n_tok = -(-len(x) // s)
    buf = np.zeros((LEFT_PAD + n_tok + delay + RIGHT_PAD) * s, np.float32)
    buf[LEFT_PAD * s:LEFT_PAD * s + len(x)] = x
    return buf


def encode(c, t, mel):
    """mel [M, T] -> encoder out [T_enc, d], projector out [T_enc // ds, H]."""
    import torch
    import torch.nn.functional as F
    from .. import torch_ref as R

    x = F.gelu(F.conv1d(F.pad(mel[None], (2, 0)), t["enc.conv.0.weight"], t["enc.conv.0.bias"]))
    x = F.gelu(F.conv1d(F.pad(x, (1, 0)), t["enc.conv.1.weight"], t["enc.conv.1.bias"], stride=2))[0].T
    T, d, nh, hd = x.shape[0], c["d_model"], c["enc_heads"], c["enc_head_dim"]
    pos = torch.arange(T)
    i, j = torch.arange(T)[:, None], torch.arange(T)[None, :]
    hidden = (i - j < 0) | (i - j >= c["enc_window"])
    for n in range(c["enc_layers"]):
        g = lambda k: t[f"enc.blocks.{n}.{k}"]
        a = R.rms(x, g("norm_attn.weight"), c["rms_eps"])
        q = R.rope_neox((a @ g("attn.q.weight").T + g("attn.q.bias")).reshape(T, nh, hd), pos, c["enc_theta"])
        k = R.rope_neox((a @ g("attn.k.weight").T).reshape(T, nh, hd), pos, c["enc_theta"])
        v = (a @ g("attn.v.weight").T + g("attn.v.bias")).reshape(T, nh, hd)
        s = torch.einsum("ihd,jhd->hij", q, k) / np.sqrt(hd)
        s = s.masked_fill(hidden[None], float("-inf"))
        o = torch.einsum("hij,jhd->ihd", torch.softmax(s, dim=-1), v).reshape(T, nh * hd)
        x = x + o @ g("attn.out.weight").T + g("attn.out.bias")
        b = R.rms(x, g("norm_ffn.weight"), c["rms_eps"])
        x = x + (F.silu(b @ g("ffn.gate.weight").T) * (b @ g("ffn.up.weight").T)) @ g("ffn.down.weight").T \
            + g("ffn.down.bias")
    enc = R.rms(x, t["enc.final_norm.weight"], c["rms_eps"])
    n_tok = T // c["downsample"]
    stacked = enc[:n_tok * c["downsample"]].reshape(n_tok, d * c["downsample"])
    return enc, F.gelu(stacked @ t["proj.linear_1.weight"].T) @ t["proj.linear_2.weight"].T


def ada_scales(c, t, delay):
    import torch
    import torch.nn.functional as F

    f = t["dec.time_embed.inv_freq"]
    tv = torch.cat([torch.cos(delay * f), torch.sin(delay * f)]).float().double()
    rows = []
    for n in range(c["dec_layers"]):
        g = lambda k: t[f"dec.blocks.{n}.{k}.weight"]
        a = F.gelu(tv @ g("ada.linear_1").T) @ g("ada.linear_2").T
        rows.append((1.0 + a) * g("norm_ffn"))
    return torch.stack(rows)


def reference(c, w, samples, voc, delay=None):
    """samples -> mel, encoder and projector out, the scales, the prefill's logits and the greedy ids with margins."""
    import os
    import sys
    import torch
    from .. import torch_ref as R

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "fixtures"))
    from harkwell_frontend_goldens import log_mel

    delay = c["delay"] if delay is None else delay
    t = {k: R.t64(v) for k, v in w.items()}
    mel = log_mel(padded(c, samples, delay), mel_config(c))
    enc, audio = encode(c, t, R.t64(mel))
    scales = ada_scales(c, t, delay)
    layers = []
    for n in range(c["dec_layers"]):
        g = lambda k: t[f"dec.blocks.{n}.{k}.weight"]
        layers.append({"attn_norm": g("norm_attn"), "ffn_norm": scales[n], "wq": g("attn.q"), "wk": g("attn.k"),
                       "wv": g("attn.v"), "wo": g("attn.o"), "ffn_gate": g("ffn.gate"), "ffn_up": g("ffn.up"),
                       "ffn_down": g("ffn.down")})
    dec = R.QwenDecoder(layers, t["dec.token_embd.weight"], t["dec.output_norm.weight"], c["heads"], c["kv_heads"],
                        c["head_dim"], c["rms_eps"], c["dec_theta"])
    prompt = [voc.specials["<s>"]] + [voc.specials["[STREAMING_PAD]"]] * (LEFT_PAD + delay)
    L, n_audio = len(prompt), audio.shape[0]
    logits = dec.forward(dec.emb[torch.tensor(prompt)] + audio[:L], 0)[-1]
    first_logits = logits.numpy()
    ids, margins = [], []
    for pos in range(L, n_audio + 1):
        top = torch.topk(logits, 2).values
        ids.append(int(torch.argmax(logits)))
        margins.append(float(top[0] - top[1]))
        if pos == n_audio:
            break
        logits = dec.forward((dec.emb[ids[-1]] + audio[pos])[None], pos)[-1]
    return dict(mel=mel, enc=enc.numpy(), proj=audio.numpy(), scales=scales.numpy(), logits=first_logits,
                prompt=prompt, ids=ids, margins=margins, n_audio=n_audio)
