"""Moonshine streaming: frame embedder + sliding-window encoder + adapter + rotary decoder with its own head;
the real tensor names and keys.

config(size) gives the dimensions; weights(cfg, n_vocab, seed) random values in numpy order (torch layout);
write(path, ...) the GGUF; Reference the float64 torch forward."""
import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32
from . import moonshine as base

ARCH = "moonshine_streaming"


def config(size="tiny"):
    if size == "tiny":
        return dict(d_e=32, d=32, enc_layers=2, dec_layers=2, enc_heads=4, enc_head_dim=8, dec_heads=4,
                    dec_head_dim=8, enc_ffn=48, dec_ffn=40, frame_len=8, windows=[3, 2, 2, 1], max_pos=64,
                    rotary=0.8, theta=10000.0, proj=True, vocab=None)
    if size == "full":
        return dict(d_e=320, d=320, enc_layers=6, dec_layers=6, enc_heads=8, enc_head_dim=40, dec_heads=8,
                    dec_head_dim=40, enc_ffn=1280, dec_ffn=1280, frame_len=80,
                    windows=[16, 4, 16, 4, 16, 0, 16, 0, 16, 4, 16, 4], max_pos=4096, rotary=0.8, theta=10000.0,
                    proj=False, vocab=32768)
    raise ValueError(size)


def vocab(cfg):
    return Vocab(base.WORDS, base.SPECIALS, size=cfg["vocab"])


def tensors(c, n_vocab):
    de, d, F = c["d_e"], c["d"], c["frame_len"]
    Ae, fe, f = c["enc_heads"] * c["enc_head_dim"], c["enc_ffn"], c["dec_ffn"]
    out = [("enc.embedder.comp.log_k", (1,), "bias"), ("enc.embedder.linear.weight", (de, F), "matrix"),
           ("enc.embedder.conv1.weight", (2 * de, de, 5), "conv"), ("enc.embedder.conv1.bias", (2 * de,), "bias"),
           ("enc.embedder.conv2.weight", (de, 2 * de, 5), "conv"), ("enc.embedder.conv2.bias", (de,), "bias"),
           ("enc.final_norm.weight", (de,), "norm1")]
    for i in range(c["enc_layers"]):
        p = f"enc.blocks.{i}"
        out += [(p + ".norm_attn.weight", (de,), "norm1"), (p + ".attn.q.weight", (Ae, de), "matrix"),
                (p + ".attn.k.weight", (Ae, de), "matrix"), (p + ".attn.v.weight", (Ae, de), "matrix"),
                (p + ".attn.out.weight", (de, Ae), "matrix"), (p + ".norm_ffn.weight", (de,), "norm1"),
                (p + ".ffn.fc1.weight", (fe, de), "matrix"), (p + ".ffn.fc1.bias", (fe,), "bias"),
                (p + ".ffn.fc2.weight", (de, fe), "matrix"), (p + ".ffn.fc2.bias", (de,), "bias")]
    out.append(("adapter.pos_emb.weight", (c["max_pos"], de), "embed"))
    if c["proj"]:
        out.append(("adapter.proj.weight", (d, de), "matrix"))
    out += [("dec.token_embd.weight", (n_vocab, d), "embed"), ("dec.final_norm.weight", (d,), "norm1"),
            ("dec.lm_head.weight", (n_vocab, d), "embed")]
    for name, shape, role in base.tensors(dict(base.config("tiny"), d=d, dec_ffn=f, dec_layers=c["dec_layers"],
                                               enc_layers=0), n_vocab):
        if name.startswith("dec.blocks."):
            out.append((name, shape, role))
    return out


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: base.random_values(role, shape, rng) for name, shape, role in tensors(c, n_vocab)}


def keys(c, voc, eos_id):
    start = voc.specials["<s>"]
    p = "stt.moonshine_streaming."
    return [
        ("general.architecture", ARCH), ("stt.variant", "moonshine-streaming-test"),
        (p + "encoder.n_layers", U32(c["enc_layers"])), (p + "encoder.d_model", U32(c["d_e"])),
        (p + "encoder.n_heads", U32(c["enc_heads"])), (p + "encoder.head_dim", U32(c["enc_head_dim"])),
        (p + "encoder.ffn_dim", U32(c["enc_ffn"])), (p + "encoder.activation", "gelu"),
        (p + "encoder.frame_ms", float(c["frame_len"] / 16.0)), (p + "encoder.frame_len", U32(c["frame_len"])),
        (p + "encoder.sliding_windows", [U32(x) for x in c["windows"]]),
        (p + "decoder.n_layers", U32(c["dec_layers"])), (p + "decoder.d_model", U32(c["d"])),
        (p + "decoder.n_heads", U32(c["dec_heads"])), (p + "decoder.head_dim", U32(c["dec_head_dim"])),
        (p + "decoder.ffn_dim", U32(c["dec_ffn"])), (p + "decoder.activation", "silu"),
        (p + "decoder.vocab_size", U32(len(voc.pieces))), (p + "decoder.max_position_embeddings", U32(c["max_pos"])),
        (p + "bos_token_id", U32(start)), (p + "eos_token_id", U32(eos_id)),
        (p + "pad_token_id", U32(voc.specials["<unk>"])), (p + "decoder_start_token_id", U32(start)),
        (p + "partial_rotary_factor", float(c["rotary"])), (p + "rope_theta", float(c["theta"])),
        (p + "adapter_has_proj", bool(c["proj"])),
        ("stt.frontend.type", "raw"), ("stt.frontend.sample_rate", U32(16000)),
        ("tokenizer.ggml.model", "gpt2"), ("tokenizer.ggml.pre", "qwen2"),
        ("tokenizer.ggml.tokens", voc.pieces), ("tokenizer.ggml.token_type", voc.token_types()),
        ("tokenizer.ggml.merges", voc.merges), ("tokenizer.ggml.eos_token_id", U32(eos_id)),
    ]


def write(path, c, voc, w, wtype, eos_id):
    wr = gguf.Writer()
    for k, v in keys(c, voc, eos_id):
        wr.key(k, v)
    for name, shape, role in tensors(c, len(voc.pieces)):
        values = w[name] if isinstance(w, dict) else (lambda r=role, s=shape: w(r, s))
        wr.tensor(name, values, base.stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


# ---------------------------------------------------------------- torch reference

def sliding_window_hidden(n, left, right):
    """True where key j is hidden from query i: visible when 0 <= i - j < left or 0 < j - i < right."""
    import torch
    i = torch.arange(n)[:, None]
    j = torch.arange(n)[None, :]
    back, ahead = i - j, j - i
    return ~(((back >= 0) & (back < left)) | ((ahead > 0) & (ahead < right)))


class Reference(base.Reference):
    def __init__(self, c, w):
        super().__init__(c, w, head="dec.lm_head.weight")

    def encode(self, audio):
        """audio (a multiple of frame_len samples) -> encoder rows [T, d_e]."""
        torch, F, t, c = self.torch, self.torch.nn.functional, self.t, self.c
        x = self.R.t64(audio).reshape(-1, c["frame_len"])  # [N, F]
        x = (x - x.mean(-1, keepdim=True)) / torch.sqrt(x.var(-1, unbiased=False, keepdim=True) + 1e-6)
        x = torch.asinh(x * torch.exp(t["enc.embedder.comp.log_k"]))
        x = F.silu(x @ t["enc.embedder.linear.weight"].T).T[None]  # [1, d_e, N]
        x = F.silu(F.conv1d(F.pad(x, (4, 0)), t["enc.embedder.conv1.weight"], t["enc.embedder.conv1.bias"], stride=2))
        x = F.conv1d(F.pad(x, (4, 0)), t["enc.embedder.conv2.weight"], t["enc.embedder.conv2.bias"], stride=2)
        x = x[0].T  # [T, d_e]
        T, H, hd = x.shape[0], c["enc_heads"], c["enc_head_dim"]
        for i in range(c["enc_layers"]):
            g = lambda n: t[f"enc.blocks.{i}.{n}"]
            hidden = sliding_window_hidden(T, c["windows"][2 * i], c["windows"][2 * i + 1])
            h = self.ln(x, f"enc.blocks.{i}.norm_attn.weight")
            q, k, v = ((h @ g(f"attn.{n}.weight").T).reshape(T, H, hd) for n in ("q", "k", "v"))
            x = x + base.attention(q, k, v, hidden) @ g("attn.out.weight").T
            h = self.ln(x, f"enc.blocks.{i}.norm_ffn.weight")
            x = x + F.gelu(h @ g("ffn.fc1.weight").T + g("ffn.fc1.bias")) @ g("ffn.fc2.weight").T + g("ffn.fc2.bias")
        return self.ln(x, "enc.final_norm.weight")

    def adapt(self, rows, first=0):
        t = self.t
        y = rows + t["adapter.pos_emb.weight"][first:first + rows.shape[0]]
        return y @ t["adapter.proj.weight"].T if "adapter.proj.weight" in t else y
