"""Moonshine: raw-PCM convolution stem + rotary transformer encoder + rotary decoder with cross-attention and a
SwiGLU feed-forward, tied head; the real tensor names and keys.

config(size) gives the dimensions; weights(cfg, n_vocab, seed) random values in numpy order (torch layout);
write(path, ...) the GGUF; reference(...) the float64 torch forward and greedy decode."""
import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32

ARCH = "moonshine"
SPECIALS = ["<unk>", "<s>", "</s>"]
WORDS = ["hello", " world", " the", " speech", " moon", "你好"]


def config(size="tiny"):
    if size == "tiny":
        return dict(d=32, enc_layers=2, dec_layers=2, enc_heads=4, dec_heads=4, enc_ffn=48, dec_ffn=40,
                    channels=[32, 48, 32], kernels=[7, 3, 3], strides=[4, 2, 2], max_pos=64, rotary=0.9,
                    theta=10000.0, vocab=None)
    if size == "full":
        # Moonshine-base geometry.
        return dict(d=416, enc_layers=8, dec_layers=8, enc_heads=8, dec_heads=8, enc_ffn=1664, dec_ffn=1664,
                    channels=[416, 832, 416], kernels=[127, 7, 3], strides=[64, 3, 2], max_pos=194, rotary=0.62,
                    theta=10000.0, vocab=32768)
    raise ValueError(size)


def vocab(cfg):
    return Vocab(WORDS, SPECIALS, size=cfg["vocab"])


def tensors(c, n_vocab):
    d, fe, f = c["d"], c["enc_ffn"], c["dec_ffn"]
    ch, k = c["channels"], c["kernels"]
    out = [("enc.conv.0.weight", (ch[0], 1, k[0]), "conv"),
           ("enc.conv.1.weight", (ch[1], ch[0], k[1]), "conv"), ("enc.conv.1.bias", (ch[1],), "bias"),
           ("enc.conv.2.weight", (ch[2], ch[1], k[2]), "conv"), ("enc.conv.2.bias", (ch[2],), "bias"),
           ("enc.conv.norm.weight", (d,), "norm1"), ("enc.conv.norm.bias", (d,), "bias"),
           ("enc.final_norm.weight", (d,), "norm1")]
    for i in range(c["enc_layers"]):
        p = f"enc.blocks.{i}"
        out.append((p + ".norm_attn.weight", (d,), "norm1"))
        out += [(f"{p}.attn.{n}.weight", (d, d), "matrix") for n in ("q", "k", "v", "out")]
        out += [(p + ".norm_ffn.weight", (d,), "norm1"),
                (p + ".ffn.fc1.weight", (fe, d), "matrix"), (p + ".ffn.fc1.bias", (fe,), "bias"),
                (p + ".ffn.fc2.weight", (d, fe), "matrix"), (p + ".ffn.fc2.bias", (d,), "bias")]
    out += [("dec.token_embd.weight", (n_vocab, d), "embed"), ("dec.final_norm.weight", (d,), "norm1")]
    for i in range(c["dec_layers"]):
        p = f"dec.blocks.{i}"
        out.append((p + ".norm_self.weight", (d,), "norm1"))
        out += [(f"{p}.self_attn.{n}.weight", (d, d), "matrix") for n in ("q", "k", "v", "out")]
        out.append((p + ".norm_cross.weight", (d,), "norm1"))
        out += [(f"{p}.cross_attn.{n}.weight", (d, d), "matrix") for n in ("q", "k", "v", "out")]
        out += [(p + ".norm_ffn.weight", (d,), "norm1"),
                (p + ".ffn.fc1.weight", (2 * f, d), "matrix"), (p + ".ffn.fc1.bias", (2 * f,), "bias"),
                (p + ".ffn.fc2.weight", (d, f), "matrix"), (p + ".ffn.fc2.bias", (d,), "bias")]
    return out


def stored_type(role, shape, wtype):
    if role in ("norm1", "bias") or wtype == "f32":
        return gguf.GGML_F32
    if role == "conv" or wtype == "f16":
        return gguf.GGML_F16
    return gguf.GGML_Q8_0 if shape[-1] % gguf.QK8_0 == 0 else gguf.GGML_F16


def random_values(role, shape, rng):
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "embed":
        # Small rows: with a tied head a large embedding makes every step repeat its input token.
        return rng.uniform(-0.2, 0.2, shape).astype(np.float32)
    fan_in = int(np.prod(shape[1:]))
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(1.5 / np.sqrt(fan_in))


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, n_vocab)}


def keys(c, voc, eos_id):
    start = voc.specials["<s>"]
    p = "stt.moonshine."
    return [
        ("general.architecture", ARCH), ("stt.variant", "moonshine-test"),
        (p + "encoder.n_layers", U32(c["enc_layers"])), (p + "encoder.d_model", U32(c["d"])),
        (p + "encoder.n_heads", U32(c["enc_heads"])), (p + "encoder.ffn_dim", U32(c["enc_ffn"])),
        (p + "encoder.activation", "gelu"),
        (p + "decoder.n_layers", U32(c["dec_layers"])), (p + "decoder.d_model", U32(c["d"])),
        (p + "decoder.n_heads", U32(c["dec_heads"])), (p + "decoder.ffn_dim", U32(c["dec_ffn"])),
        (p + "decoder.activation", "silu"), (p + "decoder.vocab_size", U32(len(voc.pieces))),
        (p + "decoder.max_position_embeddings", U32(c["max_pos"])),
        (p + "bos_token_id", U32(start)), (p + "eos_token_id", U32(eos_id)),
        (p + "pad_token_id", U32(voc.specials["<unk>"])), (p + "decoder_start_token_id", U32(start)),
        (p + "partial_rotary_factor", float(c["rotary"])), (p + "rope_theta", float(c["theta"])),
        (p + "conv_stem.channels", [U32(x) for x in c["channels"]]),
        (p + "conv_stem.kernel_sizes", [U32(x) for x in c["kernels"]]),
        (p + "conv_stem.strides", [U32(x) for x in c["strides"]]),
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
        wr.tensor(name, values, stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


def as_stored(c, n_vocab, w, wtype):
    return {name: gguf.stored(w[name], stored_type(role, shape, wtype)) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- torch reference

def rotary_dims(head_dim, factor):
    return int(head_dim * factor) & ~1


def rope_pairs(x, pos, n_rot, theta):
    """x [T, H, hd]: adjacent pairs (2i, 2i+1), i < n_rot / 2, turned by pos * theta^(-2i / n_rot)."""
    import torch
    if n_rot < 2:
        return x
    half = n_rot // 2
    inv = theta ** (-2.0 * torch.arange(half, dtype=torch.float64) / n_rot)
    ang = pos[:, None].double() * inv[None]
    cos, sin = torch.cos(ang)[:, None, :], torch.sin(ang)[:, None, :]
    a, b = x[..., 0:n_rot:2], x[..., 1:n_rot:2]
    out = x.clone()
    out[..., 0:n_rot:2] = a * cos - b * sin
    out[..., 1:n_rot:2] = a * sin + b * cos
    return out


def attention(q, k, v, mask=None):
    """q [Tq, H, hd], k, v [Tk, H, hd] -> [Tq, H * hd]."""
    import torch
    s = torch.einsum("ihd,jhd->hij", q, k) / np.sqrt(q.shape[-1])
    if mask is not None:
        s = s.masked_fill(mask[None], float("-inf"))
    o = torch.einsum("hij,jhd->ihd", torch.softmax(s, dim=-1), v)
    return o.reshape(q.shape[0], -1)


class Reference:
    def __init__(self, c, w, head="dec.token_embd.weight"):
        import torch
        from .. import torch_ref as R
        self.c, self.R, self.head = c, R, head
        self.t = {k: R.t64(v) for k, v in w.items()}
        self.torch = torch

    def ln(self, x, name):
        return self.R.layer_norm(x, self.t[name], None, 1e-5)

    def encode(self, audio):
        torch, F, t, c = self.torch, self.torch.nn.functional, self.t, self.c
        s = c["strides"]
        x = self.R.t64(audio)[None, None]
        x = torch.tanh(F.conv1d(x, t["enc.conv.0.weight"], stride=s[0]))[0]  # [c0, L1]
        x = (x - x.mean()) / torch.sqrt(x.var(unbiased=False) + 1e-5)
        x = x * t["enc.conv.norm.weight"][:, None] + t["enc.conv.norm.bias"][:, None]
        x = F.gelu(F.conv1d(x[None], t["enc.conv.1.weight"], t["enc.conv.1.bias"], stride=s[1]))
        x = F.gelu(F.conv1d(x, t["enc.conv.2.weight"], t["enc.conv.2.bias"], stride=s[2]))[0].T  # [T, d]
        T, d, H = x.shape[0], c["d"], c["enc_heads"]
        hd = d // H
        n_rot = rotary_dims(hd, c["rotary"])
        pos = torch.arange(T)
        for i in range(c["enc_layers"]):
            g = lambda n: t[f"enc.blocks.{i}.{n}"]
            h = self.ln(x, f"enc.blocks.{i}.norm_attn.weight")
            q, k, v = ((h @ g(f"attn.{n}.weight").T).reshape(T, H, hd) for n in ("q", "k", "v"))
            q, k = rope_pairs(q, pos, n_rot, c["theta"]), rope_pairs(k, pos, n_rot, c["theta"])
            x = x + attention(q, k, v) @ g("attn.out.weight").T
            h = self.ln(x, f"enc.blocks.{i}.norm_ffn.weight")
            x = x + F.gelu(h @ g("ffn.fc1.weight").T + g("ffn.fc1.bias")) @ g("ffn.fc2.weight").T + g("ffn.fc2.bias")
        return self.ln(x, "enc.final_norm.weight")

    def decode_logits(self, enc, ids):
        """Log-probabilities [len(ids), V] of the decoder fed ids at positions 0.. (causal)."""
        torch, F, t, c = self.torch, self.torch.nn.functional, self.t, self.c
        T, d, H, f = len(ids), c["d"], c["dec_heads"], c["dec_ffn"]
        hd = d // H
        n_rot = rotary_dims(hd, c["rotary"])
        pos = torch.arange(T)
        x = t["dec.token_embd.weight"][torch.tensor(ids)]
        causal = torch.arange(T)[None, :] > torch.arange(T)[:, None]
        for i in range(c["dec_layers"]):
            g = lambda n: t[f"dec.blocks.{i}.{n}"]
            h = self.ln(x, f"dec.blocks.{i}.norm_self.weight")
            q, k, v = ((h @ g(f"self_attn.{n}.weight").T).reshape(T, H, hd) for n in ("q", "k", "v"))
            q, k = rope_pairs(q, pos, n_rot, c["theta"]), rope_pairs(k, pos, n_rot, c["theta"])
            x = x + attention(q, k, v, causal) @ g("self_attn.out.weight").T
            h = self.ln(x, f"dec.blocks.{i}.norm_cross.weight")
            Te = enc.shape[0]
            q = (h @ g("cross_attn.q.weight").T).reshape(T, H, hd)
            k = (enc @ g("cross_attn.k.weight").T).reshape(Te, H, hd)
            v = (enc @ g("cross_attn.v.weight").T).reshape(Te, H, hd)
            x = x + attention(q, k, v) @ g("cross_attn.out.weight").T
            h = self.ln(x, f"dec.blocks.{i}.norm_ffn.weight")
            u = h @ g("ffn.fc1.weight").T + g("ffn.fc1.bias")
            x = x + (F.silu(u[:, f:]) * u[:, :f]) @ g("ffn.fc2.weight").T + g("ffn.fc2.bias")
        y = self.ln(x, "dec.final_norm.weight")
        return torch.log_softmax(y @ t[self.head].T, dim=-1)

    def greedy(self, enc, start, n_steps):
        """Greedy ids after the start token, with the top-two margin of every choice (recomputed from scratch
        each step: slow but plainly right)."""
        torch = self.torch
        ids, margins = [start], []
        for _ in range(n_steps):
            lp = self.decode_logits(enc, ids)[-1]
            top = torch.topk(lp, 2).values
            ids.append(int(torch.argmax(lp)))
            margins.append(float(top[0] - top[1]))
        return ids[1:], margins
