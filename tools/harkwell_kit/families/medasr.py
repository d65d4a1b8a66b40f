"""MedASR: stored-window log-mel front end -> dense projection and two valid stride-2 1-D convolutions ->
conformer blocks with rotary attention, weighted residuals and batch norm -> a final norm and a CTC head, with
the real tensor names and keys. Blank is class 0; classes 1, 2 and 3 are the specials the decoder never emits."""
import numpy as np

from .. import gguf
from ..gguf import U32

ARCH = "medasr"
PIECES = ["<epsilon>", "<s>", "</s>", "<unk>", "\u2581the", "\u2581patient", "\u2581mg", "\u2581daily", "\u2581blood",
          "\u2581pressure", "s", "ed", "\u2581no", "\u2581acute", "\u2581pain", ",", ".", "\u2581of", "\u2581a",
          "in", "\u2581chest", "\u2581x", "-", "ray"]


def config(size="tiny"):
    if size == "tiny":
        return dict(num_mels=16, sample_rate=16000, n_fft=512, win_length=400, hop_length=160, n_layers=2,
                    hidden=32, heads=4, intermediate=64, conv_kernel=4, sub_kernel=3, sub_channels=24,
                    ff_w=(1.0, 0.5), conv_w=(1.0, 1.0), eps=1e-6, rope_theta=10000.0, max_pos=5000, vocab=None)
    if size == "full":
        # A 17-layer, 512-wide encoder over 128 mel bands.
        return dict(num_mels=128, sample_rate=16000, n_fft=512, win_length=400, hop_length=160, n_layers=17,
                    hidden=512, heads=8, intermediate=2048, conv_kernel=32, sub_kernel=5, sub_channels=256,
                    ff_w=(1.0, 0.5), conv_w=(1.0, 1.0), eps=1e-6, rope_theta=10000.0, max_pos=5000, vocab=512)
    raise ValueError(size)


class Vocab:
    def __init__(self, size=None):
        self.pieces = list(PIECES)
        n = 0
        while size is not None and len(self.pieces) < size:
            self.pieces.append(f"\u2581unused{n}")
            n += 1

    def decode(self, ids):
        return "".join(self.pieces[i] for i in ids).replace("\u2581", " ")


def vocab(cfg):
    return Vocab(cfg["vocab"])


def tensors(c, V):
    """(name, numpy shape, role); numpy shapes are ggml's reversed."""
    d, I, K, Ks, C, M = c["hidden"], c["intermediate"], c["conv_kernel"], c["sub_kernel"], c["sub_channels"], c["num_mels"]
    n_bins = c["n_fft"] // 2 + 1
    out = [("frontend.mel_filterbank", (n_bins, M), "bank"), ("frontend.window", (c["win_length"],), "window"),
           ("enc.subsampling.dense_0.weight", (d, M), "matrix"), ("enc.subsampling.dense_0.bias", (d,), "bias"),
           ("enc.subsampling.conv_0.weight", (d, d, Ks), "conv"), ("enc.subsampling.conv_0.bias", (d,), "bias"),
           ("enc.subsampling.conv_1.weight", (C, d, Ks), "conv"), ("enc.subsampling.conv_1.bias", (C,), "bias"),
           ("enc.subsampling.dense_1.weight", (d, C), "matrix"), ("enc.subsampling.dense_1.bias", (d,), "bias")]
    for i in range(c["n_layers"]):
        p = f"enc.blocks.{i}."
        out += [(p + "norm_ff1.weight", (d,), "norm1"), (p + "ff1_up.weight", (I, d), "matrix"),
                (p + "ff1_down.weight", (d, I), "matrix"), (p + "norm_attn.weight", (d,), "norm1")]
        out += [(p + f"attn_{n}.weight", (d, d), "matrix") for n in ("q", "k", "v", "o")]
        out += [(p + "norm_conv.weight", (d,), "norm1"), (p + "conv_pointwise1.weight", (2 * d, d, 1), "conv"),
                (p + "conv_depthwise.weight", (d, 1, K), "conv"), (p + "conv_pointwise2.weight", (d, d, 1), "conv"),
                (p + "conv_bn.weight", (d,), "norm1"), (p + "conv_bn.bias", (d,), "bias"),
                (p + "conv_bn.running_mean", (d,), "bias"), (p + "conv_bn.running_var", (d,), "var"),
                (p + "norm_ff2.weight", (d,), "norm1"), (p + "ff2_up.weight", (I, d), "matrix"),
                (p + "ff2_down.weight", (d, I), "matrix"), (p + "norm_post.weight", (d,), "norm1")]
    out += [("enc.out_norm.weight", (d,), "norm1"), ("ctc.proj.weight", (V, d, 1), "head"),
            ("ctc.proj.bias", (V,), "blank_bias")]
    return out


def stored_type(role, shape, wtype):
    if wtype == "f32" or role in ("norm1", "bias", "var", "blank_bias", "bank", "window"):
        return gguf.GGML_F32
    if role in ("conv", "head"):
        return gguf.GGML_F16
    if wtype == "q8_0" and shape[-1] % gguf.QK8_0 == 0:
        return gguf.GGML_Q8_0
    return gguf.GGML_F16


def random_values(role, shape, rng):
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "var":
        return rng.uniform(0.5, 1.5, shape).astype(np.float32)
    if role == "blank_bias":
        b = rng.uniform(-0.1, 0.1, shape).astype(np.float32)
        b[0] += np.float32(1.5)  # blanks between the labels, as a trained head gives
        return b
    if role == "window":
        n = shape[0]
        return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / (n - 1))).astype(np.float32)
    if role == "bank":
        return (rng.uniform(0.0, 1.0, shape) * (rng.uniform(0, 1, shape) < 0.2)).astype(np.float32) * np.float32(0.05)
    fan_in = int(np.prod(shape[1:]))
    scale = 3.0 if role == "head" else 1.5
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(scale / np.sqrt(fan_in))


def weights(c, V, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, V)}


def keys(c, voc):
    V = len(voc.pieces)
    return [("general.architecture", ARCH), ("stt.variant", "medasr-test"),
            ("stt.medasr.encoder.n_layers", U32(c["n_layers"])), ("stt.medasr.encoder.hidden", U32(c["hidden"])),
            ("stt.medasr.encoder.n_heads", U32(c["heads"])), ("stt.medasr.encoder.n_kv_heads", U32(c["heads"])),
            ("stt.medasr.encoder.head_dim", U32(c["hidden"] // c["heads"])),
            ("stt.medasr.encoder.intermediate", U32(c["intermediate"])), ("stt.medasr.encoder.hidden_act", "silu"),
            ("stt.medasr.encoder.conv_kernel", U32(c["conv_kernel"])),
            ("stt.medasr.encoder.conv_residual_w0", c["conv_w"][0]), ("stt.medasr.encoder.conv_residual_w1", c["conv_w"][1]),
            ("stt.medasr.encoder.ff_residual_w0", c["ff_w"][0]), ("stt.medasr.encoder.ff_residual_w1", c["ff_w"][1]),
            ("stt.medasr.encoder.layer_norm_eps", c["eps"]), ("stt.medasr.encoder.max_pos_emb", U32(c["max_pos"])),
            ("stt.medasr.encoder.batch_norm_momentum", 0.01), ("stt.medasr.encoder.rope_theta", c["rope_theta"]),
            ("stt.medasr.encoder.rope_type", "default"), ("stt.medasr.encoder.num_mel_bins", U32(c["num_mels"])),
            ("stt.medasr.encoder.sub_kernel", U32(c["sub_kernel"])), ("stt.medasr.encoder.sub_stride", U32(2)),
            ("stt.medasr.encoder.sub_channels", U32(c["sub_channels"])), ("stt.medasr.encoder.sub_n_layers", U32(2)),
            ("stt.medasr.ctc.vocab_size", U32(V)), ("stt.medasr.ctc.blank_id", U32(0)),
            ("stt.frontend.type", "log_mel"), ("stt.frontend.sample_rate", U32(c["sample_rate"])),
            ("stt.frontend.num_mels", U32(c["num_mels"])), ("stt.frontend.n_fft", U32(c["n_fft"])),
            ("stt.frontend.win_length", U32(c["win_length"])), ("stt.frontend.hop_length", U32(c["hop_length"])),
            ("stt.frontend.window", "hann"), ("stt.frontend.normalize", "none"), ("stt.frontend.pad_mode", "none"),
            ("stt.frontend.mel_norm", "slaney"), ("stt.frontend.log_clamp_min", 1e-5),
            ("stt.frontend.mel_lower_hz", 0.0), ("stt.frontend.mel_upper_hz", 8000.0),
            ("tokenizer.ggml.model", "unigram"), ("tokenizer.ggml.tokens", voc.pieces)]


def write(path, c, voc, w, wtype):
    wr = gguf.Writer()
    for k, v in keys(c, voc):
        wr.key(k, v)
    for name, shape, role in tensors(c, len(voc.pieces)):
        values = w[name] if isinstance(w, dict) else (lambda r=role, s=shape: w(r, s))
        wr.tensor(name, values, stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


def as_stored(c, V, w, wtype):
    return {name: gguf.stored(w[name], stored_type(role, shape, wtype)) for name, shape, role in tensors(c, V)}


# ---------------------------------------------------------------- references

def mel_params(c):
    return dict(sample_rate=c["sample_rate"], n_mels=c["num_mels"], n_fft=c["n_fft"], win_length=c["win_length"],
                hop_length=c["hop_length"], pre_emphasis=0.0, f_min=0.0, f_max=8000.0, pad_mode="none",
                window="hann_symmetric", normalize="none", global_log_mel_max=1.5, log_floor=1e-5,
                ceil_frame_count=False)


def encoder_frames(c, F):
    Ks = c["sub_kernel"]
    t1 = (F - Ks) // 2 + 1 if F >= Ks else 0
    return (t1 - Ks) // 2 + 1 if t1 >= Ks else 0


def encoder(c, w, mel):
    """mel [num_mels, F] -> CTC logits [T, V] in float64."""
    import torch
    import torch.nn.functional as F
    from .. import torch_ref as R

    t = {k: R.t64(v) for k, v in w.items()}
    d, H, eps = c["hidden"], c["heads"], c["eps"]
    hd = d // H
    (f0, f1), (c0, c1) = c["ff_w"], c["conv_w"]
    ln = lambda y, n: R.layer_norm(y, t[n], None, eps)
    x = torch.relu(R.t64(mel).T @ t["enc.subsampling.dense_0.weight"].T + t["enc.subsampling.dense_0.bias"])
    x = x.T[None]
    x = torch.relu(F.conv1d(x, t["enc.subsampling.conv_0.weight"], t["enc.subsampling.conv_0.bias"], stride=2))
    x = torch.relu(F.conv1d(x, t["enc.subsampling.conv_1.weight"], t["enc.subsampling.conv_1.bias"], stride=2))
    x = x[0].T @ t["enc.subsampling.dense_1.weight"].T + t["enc.subsampling.dense_1.bias"]
    T = x.shape[0]
    pos = torch.arange(T)
    K = c["conv_kernel"]
    left = (K - 1) // 2
    for i in range(c["n_layers"]):
        p = f"enc.blocks.{i}."
        ff = lambda y, n: F.silu(ln(y, p + f"norm_{n}.weight") @ t[p + f"{n}_up.weight"].T) @ t[p + f"{n}_down.weight"].T
        x1 = f0 * x + f1 * ff(x, "ff1")
        a = ln(x1, p + "norm_attn.weight")
        proj = lambda n: (a @ t[p + f"attn_{n}.weight"].T).reshape(T, H, hd)
        q = R.rope_neox(proj("q"), pos, c["rope_theta"]).transpose(0, 1)
        k = R.rope_neox(proj("k"), pos, c["rope_theta"]).transpose(0, 1)
        v = proj("v").transpose(0, 1)
        o = torch.softmax(q @ k.transpose(1, 2) / np.sqrt(np.float32(hd)), dim=-1) @ v
        x2 = x1 + o.transpose(0, 1).reshape(T, d) @ t[p + "attn_o.weight"].T
        h = ln(x2, p + "norm_conv.weight").T[None]
        h = F.conv1d(h, t[p + "conv_pointwise1.weight"])
        h = h[:, :d] * torch.sigmoid(h[:, d:])
        h = F.conv1d(F.pad(h, (left, K - 1 - left)), t[p + "conv_depthwise.weight"], groups=d)
        h = F.batch_norm(h, t[p + "conv_bn.running_mean"], t[p + "conv_bn.running_var"], t[p + "conv_bn.weight"],
                         t[p + "conv_bn.bias"], False, 0.0, 1e-5)
        h = F.conv1d(F.silu(h), t[p + "conv_pointwise2.weight"])[0].T
        x3 = c0 * x2 + c1 * h
        x4 = f0 * x3 + f1 * ff(x3, "ff2")
        x = ln(x4, p + "norm_post.weight")
    e = ln(x, "enc.out_norm.weight")
    return e @ t["ctc.proj.weight"][:, :, 0].T + t["ctc.proj.bias"]


def ctc_decode(logits, blank=0):
    """Greedy CTC: ids 1, 2 and 3 are never emitted but end a run; ids, frames and the smallest top-two margin."""
    ids, frames, prev = [], [], -1
    for i, row in enumerate(np.asarray(logits)):
        k = int(np.argmax(row))
        if k == blank:
            prev = -1
            continue
        if k != prev and k not in (1, 2, 3):
            ids.append(k)
            frames.append(i)
        prev = k
    top = np.sort(np.asarray(logits), axis=1)
    return ids, frames, float((top[:, -1] - top[:, -2]).min())
