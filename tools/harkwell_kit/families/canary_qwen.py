"""Canary-Qwen: FastConformer encoder, linear projection to the LM width and a Qwen-style decoder reading a chat
prompt whose audio placeholders are replaced by the projected frames; real tensor names and keys.

config(size), tensors(c, n_vocab), weights(c, n_vocab, seed), write(path, c, voc, w, eos_id), log_mel(c, x) and
the torch float64 reference(c, w, mel, voc, n_steps) (torch imported only when asked)."""
import os
import sys

import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32
from . import sortformer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "fixtures"))
from harkwell_frontend_goldens import log_mel as _log_mel, slaney_bank  # noqa: E402  (numpy only)

ARCH = "canary_qwen"
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"]
WORDS = ["user", "assistant", "Transcribe", " the", " following", ":", "hello", " world", " seven", " eight"]
PREFIX_TEXT = "user\nTranscribe the following: "


def config(size="tiny"):
    if size == "tiny":
        return dict(num_mels=128, n_fft=512, win_length=400, hop_length=160, sample_rate=16000,
                    enc_layers=2, d_model=16, enc_heads=2, d_ff=32, kernel=5, ch=4,
                    dec_layers=2, hidden=32, inter=64, heads=4, kv_heads=2, head_dim=8,
                    max_pos=4096, rms_eps=1e-6, theta=1000000.0, vocab=None)
    if size == "full":
        # The 2.5B geometry: a 32-block FastConformer at 1024 and a 28-layer 2048-wide decoder.
        return dict(num_mels=128, n_fft=512, win_length=400, hop_length=160, sample_rate=16000,
                    enc_layers=32, d_model=1024, enc_heads=8, d_ff=4096, kernel=9, ch=256,
                    dec_layers=28, hidden=2048, inter=6144, heads=16, kv_heads=8, head_dim=128,
                    max_pos=40960, rms_eps=1e-6, theta=1000000.0, vocab=151936)
    raise ValueError(size)


def vocab(c):
    return Vocab(WORDS, SPECIALS, size=c["vocab"])


def freq_bins(n):
    for _ in range(3):
        n = (n - 1) // 2 + 1
    return n


def tensors(c, n_vocab):
    sc = dict(d_enc=c["d_model"], enc_ff=c["d_ff"], kernel=c["kernel"], ch=c["ch"], enc_heads=c["enc_heads"],
              num_mels=c["num_mels"], enc_layers=c["enc_layers"])
    out = []
    for name, shape, role in sortformer.conformer_tensors(sc):
        if name == "enc.pre_encode.out.weight":
            shape = (c["d_model"], c["ch"] * freq_bins(c["num_mels"]))
        out.append((name, shape, role))
    H, I, hd = c["hidden"], c["inter"], c["head_dim"]
    K = c["kv_heads"] * hd
    out += [("enc.proj.weight", (H, c["d_model"]), "matrix"), ("enc.proj.bias", (H,), "bias"),
            ("dec.token_embd.weight", (n_vocab, H), "embed")]
    for i in range(c["dec_layers"]):
        p = f"dec.blocks.{i}"
        out += [(p + ".norm_attn.weight", (H,), "norm1"), (p + ".norm_ffn.weight", (H,), "norm1"),
                (p + ".attn.q.weight", (H, H), "matrix"), (p + ".attn.k.weight", (K, H), "matrix"),
                (p + ".attn.v.weight", (K, H), "matrix"), (p + ".attn.o.weight", (H, H), "matrix"),
                (p + ".attn.q_norm.weight", (hd,), "norm1"), (p + ".attn.k_norm.weight", (hd,), "norm1"),
                (p + ".ffn.gate.weight", (I, H), "matrix"), (p + ".ffn.up.weight", (I, H), "matrix"),
                (p + ".ffn.down.weight", (H, I), "matrix")]
    out.append(("dec.output_norm.weight", (H,), "norm1"))
    return out


def random_values(role, shape, rng, name=""):
    if role == "embed":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32)
    if name.startswith("dec.blocks.") and role == "matrix":
        # A gain of 3 lets the layers outweigh the tied embedding in the residual stream; with less a tiny random
        # decoder only repeats its last token.
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(3.0 / np.sqrt(shape[1]))
    return sortformer.random_values(role, shape, rng)


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng, name) for name, shape, role in tensors(c, n_vocab)}


def frontend_tables(c):
    bank = slaney_bank(c["sample_rate"], c["n_fft"], c["num_mels"], 0.0, 8000.0)
    win = c["win_length"]
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(win) / (win - 1))).astype(np.float32)
    return bank, window


def keys(c, voc, eos_id):
    s = "stt.canary_qwen."
    return [
        ("general.architecture", ARCH), ("stt.variant", "canary-qwen-test"),
        (s + "encoder.n_layers", U32(c["enc_layers"])), (s + "encoder.d_model", U32(c["d_model"])),
        (s + "encoder.n_heads", U32(c["enc_heads"])), (s + "encoder.d_ff", U32(c["d_ff"])),
        (s + "encoder.conv_kernel", U32(c["kernel"])), (s + "encoder.subsampling_factor", U32(8)),
        (s + "encoder.subsampling_channels", U32(c["ch"])), (s + "encoder.pos_emb_max_len", U32(5000)),
        (s + "perception.output_dim", U32(c["hidden"])),
        (s + "perception.audio_locator_id", U32(voc.specials["<|audio|>"])),
        (s + "decoder.n_layers", U32(c["dec_layers"])), (s + "decoder.hidden_size", U32(c["hidden"])),
        (s + "decoder.intermediate_size", U32(c["inter"])), (s + "decoder.n_heads", U32(c["heads"])),
        (s + "decoder.n_kv_heads", U32(c["kv_heads"])), (s + "decoder.head_dim", U32(c["head_dim"])),
        (s + "decoder.max_position_embeddings", U32(c["max_pos"])),
        (s + "decoder.vocab_size", U32(len(voc.pieces))),
        (s + "decoder.rms_norm_eps", float(c["rms_eps"])), (s + "decoder.rope_theta", float(c["theta"])),
        (s + "decoder.tie_word_embeddings", True),
        ("stt.frontend.sample_rate", U32(c["sample_rate"])), ("stt.frontend.num_mels", U32(c["num_mels"])),
        ("stt.frontend.n_fft", U32(c["n_fft"])), ("stt.frontend.win_length", U32(c["win_length"])),
        ("stt.frontend.hop_length", U32(c["hop_length"])), ("stt.frontend.pre_emphasis", 0.97),
        ("stt.frontend.f_min", 0.0), ("stt.frontend.f_max", 8000.0), ("stt.frontend.pad_mode", "constant"),
        ("stt.frontend.normalize", "per_feature"),
        ("tokenizer.ggml.model", "gpt2"), ("tokenizer.ggml.pre", "qwen2"),
        ("tokenizer.ggml.tokens", voc.pieces), ("tokenizer.ggml.token_type", voc.token_types()),
        ("tokenizer.ggml.merges", voc.merges), ("tokenizer.ggml.eos_token_id", U32(eos_id)),
    ]


def stored_type(role, shape, wtype):
    if wtype == "f32" or role in ("norm1", "bias", "var"):
        return gguf.GGML_F32
    if wtype == "f16" or role == "conv" or shape[-1] % gguf.QK8_0 != 0:
        return gguf.GGML_F16
    return gguf.GGML_Q8_0


def write(path, c, voc, w, eos_id, wtype="f32", rng=None):
    """w: name -> values, or None with rng for a model of any size made a slice of rows at a time."""
    wr = gguf.Writer()
    for k, v in keys(c, voc, eos_id):
        wr.key(k, v)
    for name, shape, role in tensors(c, len(voc.pieces)):
        gtype = stored_type(role, shape, wtype)
        if w is not None:
            wr.tensor(name, w[name], gtype, shape=shape)
        else:
            wr.tensor(name, None, gtype, shape=shape,
                      rows=lambda r0, r1, role=role, shape=shape, name=name:
                      random_values(role, (r1 - r0,) + shape[1:], rng, name))
    bank, window = frontend_tables(c)
    wr.tensor("frontend.mel_filterbank", bank, gguf.GGML_F32)
    wr.tensor("frontend.window", window, gguf.GGML_F32)
    wr.write(path)


def write_random(path, c, voc, wtype, eos_id, rng):
    write(path, c, voc, None, eos_id, wtype, rng)


def mel_config(c):
    return dict(sample_rate=c["sample_rate"], n_mels=c["num_mels"], n_fft=c["n_fft"], win_length=c["win_length"],
                hop_length=c["hop_length"], pre_emphasis=0.97, f_min=0.0, f_max=8000.0, pad_mode="constant",
                window="hann_symmetric", normalize="per_feature", global_log_mel_max=1.5, log_floor=0.0,
                ceil_frame_count=False)


def log_mel(c, x):
    bank, window = frontend_tables(c)
    return _log_mel(x, mel_config(c), bank, window)


def prompt(voc, n_audio):
    sp = voc.specials
    prefix = [sp["<|im_start|>"]] + voc.encode(PREFIX_TEXT)
    suffix = [sp["<|im_end|>"]] + voc.encode("\n") + [sp["<|im_start|>"]] + voc.encode("assistant\n")
    return prefix + [sp["<|audio|>"]] * n_audio + suffix, len(prefix)


# ---------------------------------------------------------------- torch reference

def encoder(c, t, mel):
    """mel [n_mels, frames] -> projected frames [T, H]."""
    from .. import torch_ref as R
    x = R.fc_pre_encode(R.t64(mel).T, lambda n: t["enc.pre_encode." + n], c["ch"])
    x = R.fc_blocks(x, t, "", c["enc_layers"], c["enc_heads"], c["kernel"], xscale=False)
    return x @ t["enc.proj.weight"].T + t["enc.proj.bias"]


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


def reference(c, w, mel, voc, n_steps):
    """Projected frames, prompt, prefill logits, the logits after the first step, greedy ids and margins."""
    import torch
    from .. import torch_ref as R
    t = {k: R.t64(v) for k, v in w.items()}
    enc = encoder(c, t, mel)
    ids, prefix = prompt(voc, enc.shape[0])
    dec = decoder(c, t)
    emb = dec.emb[torch.tensor(ids)]
    emb[prefix:prefix + enc.shape[0]] = enc
    logits = dec.forward(emb, 0)[-1]
    first = int(torch.argmax(logits))
    step = dec.forward(dec.emb[first][None], len(ids))[-1]
    gen, margins = R.greedy(decoder(c, t), emb, 0, n_steps)
    return dict(enc=enc.numpy(), prompt=ids, prefix=prefix, logits=logits.numpy(), step_logits=step.numpy(),
                ids=gen, margins=margins)
