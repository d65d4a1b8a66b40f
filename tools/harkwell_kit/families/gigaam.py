"""GigaAM: stored-window log-mel front end -> two stride-2 1-D convolutions -> conformer blocks with rotary
attention -> a CTC head or an RNN transducer (one LSTM layer, ReLU joint), with the real tensor names and keys.
A small scored vocabulary; blank is the last class."""
import numpy as np

from .. import gguf
from ..gguf import U32

ARCH = "gigaam"
PIECES = ["<unk>", "\u2581\u043f\u0440\u0438", "\u0432\u0435\u0442", "\u2581\u043c\u0438\u0440", "\u2581\u0434\u0430",
          "\u2581\u043d\u0435\u0442", "\u0430", "\u043e", "\u2581\u043a", "\u0442", "\u2581hello", "\u2581world", "s",
          "\u2581go", "od", "!", "\u2581,", "\u2581\u0434\u043e", "\u0431\u0440", "\u043e\u0435"]


def config(size="tiny", head="ctc"):
    if size == "tiny":
        return dict(head=head, num_mels=8, sample_rate=16000, n_fft=400, win_length=320, hop_length=160,
                    n_layers=3, d_model=32, heads=4, d_ff=48, conv_kernel=5, subs_kernel=5,
                    pred_hidden=16, joint_hidden=24, vocab=None)
    if size == "full":
        # GigaAM v3: 16 blocks of width 768, 64 mel bands of a 400-point FFT.
        return dict(head=head, num_mels=64, sample_rate=16000, n_fft=400, win_length=400, hop_length=160,
                    n_layers=16, d_model=768, heads=16, d_ff=3072, conv_kernel=5, subs_kernel=5,
                    pred_hidden=320, joint_hidden=320, vocab=1024)
    raise ValueError(size)


class Vocab:
    def __init__(self, size=None):
        self.pieces = list(PIECES)
        n = 0
        while size is not None and len(self.pieces) < size:
            self.pieces.append(f"\u2581unused{n}")
            n += 1

    def decode(self, ids):
        return "".join(self.pieces[i] for i in ids if 0 <= i < len(self.pieces)).replace("\u2581", " ")


def vocab(cfg):
    return Vocab(cfg["vocab"])


def classes(voc):
    return len(voc.pieces) + 1  # blank last


def tensors(c, n_classes):
    d, F, K, Ks, M = c["d_model"], c["d_ff"], c["conv_kernel"], c["subs_kernel"], c["num_mels"]
    n_bins = c["n_fft"] // 2 + 1
    out = [("frontend.mel_filterbank", (M, n_bins), "bank"), ("frontend.window", (c["win_length"],), "window"),
           ("enc.pre_encode.conv.0.weight", (d, M, Ks), "conv"), ("enc.pre_encode.conv.0.bias", (d,), "bias"),
           ("enc.pre_encode.conv.2.weight", (d, d, Ks), "conv"), ("enc.pre_encode.conv.2.bias", (d,), "bias")]
    for i in range(c["n_layers"]):
        p = f"enc.blocks.{i}."
        ff = lambda n: [(p + n + ".linear1.weight", (F, d), "matrix"), (p + n + ".linear1.bias", (F,), "bias"),
                        (p + n + ".linear2.weight", (d, F), "matrix"), (p + n + ".linear2.bias", (d,), "bias")]
        norm = lambda n: [(p + n + ".weight", (d,), "norm1"), (p + n + ".bias", (d,), "bias")]
        out += norm("norm_ff1") + ff("ff1") + norm("norm_conv")
        out += [(p + "conv.pointwise1.weight", (2 * d, d, 1), "conv"), (p + "conv.pointwise1.bias", (2 * d,), "bias"),
                (p + "conv.depthwise.weight", (d, 1, K), "conv"), (p + "conv.depthwise.bias", (d,), "bias")]
        out += norm("conv.ln")
        out += [(p + "conv.pointwise2.weight", (d, d, 1), "conv"), (p + "conv.pointwise2.bias", (d,), "bias")]
        out += norm("norm_attn")
        for n in ("q", "k", "v", "out"):
            out += [(p + f"attn.linear_{n}.weight", (d, d), "matrix"), (p + f"attn.linear_{n}.bias", (d,), "bias")]
        out += norm("norm_ff2") + ff("ff2") + norm("norm_out")
    if c["head"] == "ctc":
        out += [("head.ctc.weight", (n_classes, d, 1), "head"), ("head.ctc.bias", (n_classes,), "blank_bias")]
    else:
        H, J = c["pred_hidden"], c["joint_hidden"]
        out += [("pred.embed.weight", (n_classes, H), "embed"),
                ("pred.lstm.0.Wx", (4 * H, H), "matrix"), ("pred.lstm.0.Wh", (4 * H, H), "matrix"),
                ("pred.lstm.0.bias", (4 * H,), "bias"),
                ("joint.enc.weight", (J, d), "matrix"), ("joint.enc.bias", (J,), "bias"),
                ("joint.pred.weight", (J, H), "matrix"), ("joint.pred.bias", (J,), "bias"),
                ("joint.out.weight", (n_classes, J), "head"), ("joint.out.bias", (n_classes,), "blank_bias")]
    return out


def stored_type(role, shape, wtype):
    if wtype == "f32" or role in ("norm1", "bias", "blank_bias", "bank", "window"):
        return gguf.GGML_F32
    if role in ("conv", "head") and len(shape) == 3:
        return gguf.GGML_F16
    if wtype == "q8_0" and shape[-1] % gguf.QK8_0 == 0:
        return gguf.GGML_Q8_0
    return gguf.GGML_F16


def random_values(role, shape, rng, c=None):
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "blank_bias":
        b = rng.uniform(-0.1, 0.1, shape).astype(np.float32)
        b[-1] += np.float32(1.5)  # blanks between the labels, as a trained head gives
        return b
    if role == "window":
        n = shape[0]
        return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)).astype(np.float32)
    if role == "bank":
        return (rng.uniform(0.0, 1.0, shape) * (rng.uniform(0, 1, shape) < 0.2)).astype(np.float32) * np.float32(0.05)
    if role == "embed":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32)
    fan_in = int(np.prod(shape[1:]))
    scale = 3.0 if role == "head" else 1.5
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(scale / np.sqrt(fan_in))


def weights(c, n_classes, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, n_classes)}


def keys(c, voc):
    C = classes(voc)
    out = [("general.architecture", ARCH), ("stt.variant", f"gigaam-test-{c['head']}"),
           ("stt.gigaam.head_kind", c["head"]),
           ("stt.gigaam.encoder.n_layers", U32(c["n_layers"])), ("stt.gigaam.encoder.d_model", U32(c["d_model"])),
           ("stt.gigaam.encoder.n_heads", U32(c["heads"])), ("stt.gigaam.encoder.d_ff", U32(c["d_ff"])),
           ("stt.gigaam.encoder.conv_kernel", U32(c["conv_kernel"])),
           ("stt.gigaam.encoder.subsampling_factor", U32(4)),
           ("stt.gigaam.encoder.subs_kernel_size", U32(c["subs_kernel"])),
           ("stt.gigaam.encoder.pos_emb_max_len", U32(5000)), ("stt.gigaam.encoder.feat_in", U32(c["num_mels"])),
           ("stt.gigaam.encoder.self_attention_model", "rotary"),
           ("stt.gigaam.encoder.conv_norm_type", "layer_norm")]
    if c["head"] == "ctc":
        out += [("stt.gigaam.head.feat_in", U32(c["d_model"])), ("stt.gigaam.head.num_classes", U32(C))]
    else:
        out += [("stt.gigaam.predictor.hidden", U32(c["pred_hidden"])), ("stt.gigaam.predictor.n_layers", U32(1)),
                ("stt.gigaam.predictor.vocab", U32(C)), ("stt.gigaam.joint.hidden", U32(c["joint_hidden"])),
                ("stt.gigaam.joint.num_classes", U32(C)), ("stt.gigaam.joint.activation", "relu")]
    out += [("stt.frontend.type", "log_mel"), ("stt.frontend.num_mels", U32(c["num_mels"])),
            ("stt.frontend.sample_rate", U32(c["sample_rate"])), ("stt.frontend.n_fft", U32(c["n_fft"])),
            ("stt.frontend.win_length", U32(c["win_length"])), ("stt.frontend.hop_length", U32(c["hop_length"])),
            ("stt.frontend.window", "hann"), ("stt.frontend.normalize", "none"), ("stt.frontend.dither", 0.0),
            ("stt.frontend.pre_emphasis", 0.0), ("stt.frontend.f_min", 0.0), ("stt.frontend.f_max", 8000.0),
            ("stt.frontend.center", False), ("stt.frontend.mel_norm", "none"),
            ("stt.frontend.log_clamp_min", 1e-9), ("stt.frontend.log_clamp_max", 1e9),
            ("tokenizer.ggml.model", "unigram"), ("tokenizer.ggml.tokens", voc.pieces)]
    return out


def write(path, c, voc, w, wtype):
    wr = gguf.Writer()
    for k, v in keys(c, voc):
        wr.key(k, v)
    for name, shape, role in tensors(c, classes(voc)):
        values = w[name] if isinstance(w, dict) else (lambda r=role, s=shape: w(r, s))
        wr.tensor(name, values, stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


def as_stored(c, n_classes, w, wtype):
    return {name: gguf.stored(w[name], stored_type(role, shape, wtype)) for name, shape, role in tensors(c, n_classes)}


# ---------------------------------------------------------------- references

def log_mel(c, w, x):
    """[num_mels, F]: the stored window at the start of each n_fft frame, |rfft|^2, the bank, a clamped log."""
    n_fft, win, hop = c["n_fft"], c["win_length"], c["hop_length"]
    F = (len(x) - win) // hop + 1
    frames = np.zeros((F, n_fft))
    for t in range(F):
        frames[t, :win] = x[t * hop:t * hop + win].astype(np.float64) * w["frontend.window"].astype(np.float64)
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2
    mel = w["frontend.mel_filterbank"].astype(np.float64) @ power.T
    return np.log(np.clip(mel, 1e-9, 1e9))


def encoder(c, w, mel):
    """mel [num_mels, F] -> [T, d] in float64."""
    import torch
    import torch.nn.functional as F
    from .. import torch_ref as R

    t = {k: R.t64(v) for k, v in w.items()}
    pad = (c["subs_kernel"] - 1) // 2
    x = R.t64(mel)[None]
    x = torch.relu(F.conv1d(x, t["enc.pre_encode.conv.0.weight"], t["enc.pre_encode.conv.0.bias"], stride=2, padding=pad))
    x = torch.relu(F.conv1d(x, t["enc.pre_encode.conv.2.weight"], t["enc.pre_encode.conv.2.bias"], stride=2, padding=pad))
    x = x[0].T
    T, d, H = x.shape[0], c["d_model"], c["heads"]
    hd = d // H
    pos = torch.arange(T)
    ln = lambda y, n: R.layer_norm(y, t[n + ".weight"], t[n + ".bias"], 1e-5)
    lin = lambda y, n: y @ t[n + ".weight"].T + t[n + ".bias"]
    for i in range(c["n_layers"]):
        p = f"enc.blocks.{i}."
        ff = lambda y, n: lin(F.silu(lin(y, p + n + ".linear1")), p + n + ".linear2")
        r = x + 0.5 * ff(ln(x, p + "norm_ff1"), "ff1")
        a = ln(r, p + "norm_attn")
        rot = R.rope_neox(a.reshape(T, H, hd), pos, 5000.0).reshape(T, d)
        q = lin(rot, p + "attn.linear_q").reshape(T, H, hd).transpose(0, 1)
        k = lin(rot, p + "attn.linear_k").reshape(T, H, hd).transpose(0, 1)
        v = lin(a, p + "attn.linear_v").reshape(T, H, hd).transpose(0, 1)
        o = torch.softmax(q @ k.transpose(1, 2) / np.sqrt(np.float32(hd)), dim=-1) @ v
        y = r + lin(o.transpose(0, 1).reshape(T, d), p + "attn.linear_out")
        h = ln(y, p + "norm_conv").T[None]
        h = F.conv1d(h, t[p + "conv.pointwise1.weight"], t[p + "conv.pointwise1.bias"])
        h = h[:, :d] * torch.sigmoid(h[:, d:])
        h = F.conv1d(h, t[p + "conv.depthwise.weight"], t[p + "conv.depthwise.bias"],
                     padding=(c["conv_kernel"] - 1) // 2, groups=d)
        h = F.silu(ln(h[0].T, p + "conv.ln")).T[None]
        h = F.conv1d(h, t[p + "conv.pointwise2.weight"], t[p + "conv.pointwise2.bias"])[0].T
        z = y + h
        x = ln(z + 0.5 * ff(ln(z, p + "norm_ff2"), "ff2"), p + "norm_out")
    return x


def ctc_decode(w, enc):
    """Greedy CTC with blank = last class: ids, frames and the smallest top-two margin."""
    W = w["head.ctc.weight"][:, :, 0].astype(np.float64)
    logits = np.asarray(enc) @ W.T + w["head.ctc.bias"].astype(np.float64)
    blank = logits.shape[1] - 1
    ids, frames, prev = [], [], -1
    for t, row in enumerate(logits):
        k = int(np.argmax(row))
        if k != prev and k != blank:
            ids.append(k)
            frames.append(t)
        prev = k
    top = np.sort(logits, axis=1)
    return ids, frames, float((top[:, -1] - top[:, -2]).min())


def rnnt_decode(w, enc, max_symbols=10):
    """Frame-by-frame greedy transduction: the predictor advances only on non-blank symbols."""
    f = lambda n: w[n].astype(np.float64)
    enc = np.asarray(enc)
    E = enc @ f("joint.enc.weight").T + f("joint.enc.bias")
    H = f("pred.lstm.0.Wh").shape[1]
    h, cst = np.zeros(H), np.zeros(H)
    sig = lambda z: 1.0 / (1.0 + np.exp(-z))
    blank = f("joint.out.bias").shape[0] - 1
    ids, frames, margin = [], [], 1e9
    for t in range(enc.shape[0]):
        n = 0
        while True:
            x = np.zeros(H) if not ids else f("pred.embed.weight")[ids[-1]]
            g = f("pred.lstm.0.bias") + f("pred.lstm.0.Wx") @ x + f("pred.lstm.0.Wh") @ h
            i_, f_, u, o = sig(g[:H]), sig(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sig(g[3 * H:])
            c2 = f_ * cst + i_ * u
            h2 = o * np.tanh(c2)
            zz = np.maximum(E[t] + f("joint.pred.weight") @ h2 + f("joint.pred.bias"), 0.0)
            logits = f("joint.out.weight") @ zz + f("joint.out.bias")
            top = np.sort(logits)
            margin = min(margin, float(top[-1] - top[-2]))
            k = int(np.argmax(logits))
            if k == blank:
                break
            ids.append(k)
            frames.append(t)
            h, cst = h2, c2
            n += 1
            if n >= max_symbols:
                break
    return ids, frames, margin
