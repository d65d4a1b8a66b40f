"""Sortformer diarisation: FastConformer encoder + post-LN transformer + sigmoid speaker head, streamed chunk by
chunk with a speaker cache and a FIFO; real tensor names and keys.

config(size), tensors(c), weights(c, seed), write(path, c, w, wtype), keys(c); the torch reference of one
network pass and a numpy port of the host logic (stream windows, state update, cache compression) follow the
float32 arithmetic of the C++ side so that every threshold decision can be compared."""
import math

import numpy as np

from .. import gguf
from ..gguf import U32

ARCH = "sortformer"


def config(size="tiny"):
    if size == "tiny":
        return dict(S=4, frame_hop=1280, enc_layers=2, d_enc=16, enc_heads=2, enc_ff=32, kernel=5, sub=8, ch=4,
                    num_mels=16, sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                    tf_layers=2, d_tf=16, tf_heads=2, tf_ff=24,
                    chunk_len=4, spkcache_len=20, fifo_len=6, update_period=4)
    if size == "full":
        # The published 4-speaker streaming model: 17 FastConformer blocks at 512, 18 transformer blocks at 192.
        return dict(S=4, frame_hop=1280, enc_layers=17, d_enc=512, enc_heads=8, enc_ff=2048, kernel=9, sub=8,
                    ch=256, num_mels=128, sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                    tf_layers=18, d_tf=192, tf_heads=8, tf_ff=768,
                    chunk_len=188, spkcache_len=188, fifo_len=0, update_period=188)
    raise ValueError(size)


def freq_bins(n_mels):
    n = n_mels
    for _ in range(3):
        n = (n - 1) // 2 + 1
    return n


def conformer_tensors(c, prefix=""):
    """(name, numpy shape, role) of the pre-encode and the blocks, under a prefix (an embedded diariser's)."""
    D, F, K, C, H = c["d_enc"], c["enc_ff"], c["kernel"], c["ch"], c["enc_heads"]
    p = prefix + "enc.pre_encode."
    out = [(p + "conv.0.weight", (C, 1, 3, 3), "conv"), (p + "conv.0.bias", (C,), "bias"),
           (p + "conv.2.weight", (C, 1, 3, 3), "conv"), (p + "conv.2.bias", (C,), "bias"),
           (p + "conv.3.weight", (C, C, 1, 1), "conv"), (p + "conv.3.bias", (C,), "bias"),
           (p + "conv.5.weight", (C, 1, 3, 3), "conv"), (p + "conv.5.bias", (C,), "bias"),
           (p + "conv.6.weight", (C, C, 1, 1), "conv"), (p + "conv.6.bias", (C,), "bias"),
           (p + "out.weight", (D, C * freq_bins(c["num_mels"])), "matrix"), (p + "out.bias", (D,), "bias")]
    for i in range(c["enc_layers"]):
        b = f"{prefix}enc.blocks.{i}."
        for n in ("ff1", "ff2"):
            out += [(b + f"norm_{n}.weight", (D,), "norm1"), (b + f"norm_{n}.bias", (D,), "bias"),
                    (b + f"{n}.linear1.weight", (F, D), "matrix"), (b + f"{n}.linear1.bias", (F,), "bias"),
                    (b + f"{n}.linear2.weight", (D, F), "matrix"), (b + f"{n}.linear2.bias", (D,), "bias")]
        for n in ("attn", "conv", "out"):
            out += [(b + f"norm_{n}.weight", (D,), "norm1"), (b + f"norm_{n}.bias", (D,), "bias")]
        for n in ("q", "k", "v", "out", "pos"):
            out.append((b + f"attn.linear_{n}.weight", (D, D), "matrix"))
            if n != "pos":
                out.append((b + f"attn.linear_{n}.bias", (D,), "bias"))
        out += [(b + "attn.pos_bias_u", (H, D // H), "bias"), (b + "attn.pos_bias_v", (H, D // H), "bias"),
                (b + "conv.pointwise1.weight", (2 * D, D, 1), "conv"), (b + "conv.pointwise1.bias", (2 * D,), "bias"),
                (b + "conv.depthwise.weight", (D, 1, K), "conv"), (b + "conv.depthwise.bias", (D,), "bias"),
                (b + "conv.pointwise2.weight", (D, D, 1), "conv"), (b + "conv.pointwise2.bias", (D,), "bias"),
                (b + "conv.bn.weight", (D,), "norm1"), (b + "conv.bn.bias", (D,), "bias"),
                (b + "conv.bn.running_mean", (D,), "bias"), (b + "conv.bn.running_var", (D,), "var")]
    return out


def head_tensors(c, prefix=""):
    E, D, F, S = c["d_enc"], c["d_tf"], c["tf_ff"], c["S"]
    out = [(prefix + "diar.encoder_proj.weight", (D, E), "matrix"), (prefix + "diar.encoder_proj.bias", (D,), "bias")]
    for i in range(c["tf_layers"]):
        b = f"{prefix}tf.blocks.{i}."
        out += [(b + "norm_1.weight", (D,), "norm1"), (b + "norm_1.bias", (D,), "bias")]
        for n in ("q", "k", "v", "out"):
            out += [(b + f"attn.{n}.weight", (D, D), "matrix"), (b + f"attn.{n}.bias", (D,), "bias")]
        out += [(b + "norm_2.weight", (D,), "norm1"), (b + "norm_2.bias", (D,), "bias"),
                (b + "ff.in.weight", (F, D), "matrix"), (b + "ff.in.bias", (F,), "bias"),
                (b + "ff.out.weight", (D, F), "matrix"), (b + "ff.out.bias", (D,), "bias")]
    out += [(prefix + "diar.fc1.weight", (D, D), "matrix"), (prefix + "diar.fc1.bias", (D,), "bias"),
            (prefix + "diar.single_spk_head.weight", (S, D), "head"), (prefix + "diar.single_spk_head.bias", (S,), "bias"),
            (prefix + "diar.spk_head.weight", (S, 2 * D), "matrix"), (prefix + "diar.spk_head.bias", (S,), "bias")]
    return out


def tensors(c, prefix=""):
    return conformer_tensors(c, prefix) + head_tensors(c, prefix)


def random_values(role, shape, rng):
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "var":
        return rng.uniform(0.5, 1.5, shape).astype(np.float32)
    fan_in = int(np.prod(shape[1:]))
    scale = 3.0 if role == "head" else 1.5  # a wider head spreads the speaker probabilities over (0, 1)
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(scale / np.sqrt(fan_in))


def weights(c, seed, prefix=""):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, prefix)}


def stored_type(role, shape, wtype):
    if role in ("norm1", "bias", "var") or wtype == "f32":
        return gguf.GGML_F32
    if role == "conv" or wtype == "f16":
        return gguf.GGML_F16
    return gguf.GGML_Q8_0 if shape[-1] % gguf.QK8_0 == 0 else gguf.GGML_F16


def keys(c, with_arch=True):
    out = [("general.architecture", ARCH), ("stt.variant", "sortformer-test")] if with_arch else []
    return out + [
        ("stt.sortformer.max_speakers", U32(c["S"])),
        ("stt.sortformer.frame_hop", U32(c["frame_hop"])),
        ("stt.sortformer.encoder.n_layers", U32(c["enc_layers"])),
        ("stt.sortformer.encoder.d_model", U32(c["d_enc"])),
        ("stt.sortformer.encoder.n_heads", U32(c["enc_heads"])),
        ("stt.sortformer.encoder.d_ff", U32(c["enc_ff"])),
        ("stt.sortformer.encoder.conv_kernel", U32(c["kernel"])),
        ("stt.sortformer.encoder.subsampling_factor", U32(c["sub"])),
        ("stt.sortformer.encoder.subsampling_channels", U32(c["ch"])),
        ("stt.sortformer.encoder.feat_in", U32(c["num_mels"])),
        ("stt.sortformer.encoder.pos_emb_max_len", U32(5000)),
        ("stt.sortformer.encoder.conv_norm_type", "batch_norm"),
        ("stt.sortformer.transformer.n_layers", U32(c["tf_layers"])),
        ("stt.sortformer.transformer.d_model", U32(c["d_tf"])),
        ("stt.sortformer.transformer.n_heads", U32(c["tf_heads"])),
        ("stt.sortformer.transformer.d_ff", U32(c["tf_ff"])),
        ("stt.sortformer.transformer.activation", "relu"),
        ("stt.frontend.num_mels", U32(c["num_mels"])),
        ("stt.frontend.sample_rate", U32(c["sample_rate"])),
        ("stt.frontend.n_fft", U32(c["n_fft"])),
        ("stt.frontend.win_length", U32(c["win_length"])),
        ("stt.frontend.hop_length", U32(c["hop_length"])),
        ("stt.frontend.window", "hann"),
        ("stt.frontend.normalize", "per_feature"),
        ("stt.frontend.dither", 1e-5),
        ("stt.frontend.pre_emphasis", 0.97),
        ("stt.sortformer.stream.chunk_len", U32(c["chunk_len"])),
        ("stt.sortformer.stream.spkcache_len", U32(c["spkcache_len"])),
        ("stt.sortformer.stream.fifo_len", U32(c["fifo_len"])),
        ("stt.sortformer.stream.spkcache_update_period", U32(c["update_period"])),
    ]


def write(path, c, w, wtype="f32"):
    wr = gguf.Writer()
    for k, v in keys(c):
        wr.key(k, v)
    for name, shape, role in tensors(c):
        values = w[name] if isinstance(w, dict) else (lambda r=role, s=shape: w(r, s))
        wr.tensor(name, values, stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


def mel_config(c):
    return dict(sample_rate=c["sample_rate"], n_mels=c["num_mels"], n_fft=c["n_fft"], win_length=c["win_length"],
                hop_length=c["hop_length"], pre_emphasis=0.97, f_min=0.0, f_max=8000.0, pad_mode="constant",
                window="hann_symmetric", normalize="per_feature", global_log_mel_max=1.5, log_floor=0.0,
                ceil_frame_count=True)


# ---------------------------------------------------------------- torch reference of one network pass

class Network:
    def __init__(self, c, w, prefix=""):
        from .. import torch_ref as R
        self.R, self.c, self.prefix = R, c, prefix
        self.t = {k: R.t64(v) for k, v in w.items()}

    def g(self, name):
        return self.t[self.prefix + name]

    def pre_encode(self, mel):
        """mel [n_mels, W] -> [T, D_enc]."""
        R = self.R
        return R.fc_pre_encode(R.t64(mel).T, lambda n: self.g("enc.pre_encode." + n), self.c["ch"])

    def tf_block(self, x, i):
        import torch
        R, c = self.R, self.c
        g = lambda n: self.g(f"tf.blocks.{i}.{n}")
        T, D, H = x.shape[0], c["d_tf"], c["tf_heads"]
        h = D // H
        q, k, v = ((x @ g(f"attn.{n}.weight").T + g(f"attn.{n}.bias")).reshape(T, H, h).transpose(0, 1)
                   for n in ("q", "k", "v"))
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(h), dim=-1) @ v
        y = x + a.transpose(0, 1).reshape(T, D) @ g("attn.out.weight").T + g("attn.out.bias")
        y = R.layer_norm(y, g("norm_1.weight"), g("norm_1.bias"), 1e-5)
        f = torch.relu(y @ g("ff.in.weight").T + g("ff.in.bias")) @ g("ff.out.weight").T + g("ff.out.bias")
        return R.layer_norm(f + y, g("norm_2.weight"), g("norm_2.bias"), 1e-5)

    def probs(self, frames):
        """Pre-encoded frames [v, D_enc] -> probabilities [v, S] (conformer, projection, transformer, head)."""
        import torch
        R, c = self.R, self.c
        x = R.fc_blocks(R.t64(frames), self.t, self.prefix, c["enc_layers"], c["enc_heads"], c["kernel"])
        x = x @ self.g("diar.encoder_proj.weight").T + self.g("diar.encoder_proj.bias")
        for i in range(c["tf_layers"]):
            x = self.tf_block(x, i)
        x = torch.relu(torch.relu(x) @ self.g("diar.fc1.weight").T + self.g("diar.fc1.bias"))
        return torch.sigmoid(x @ self.g("diar.single_spk_head.weight").T + self.g("diar.single_spk_head.bias"))


# ---------------------------------------------------------------- host logic (numpy port, float32)

F32 = np.float32
LN2 = F32(0.6931472)


def stream_params(c, **over):
    p = dict(chunk_len=c["chunk_len"], lc=1, rc=1, fifo_len=c["fifo_len"], spkcache_len=c["spkcache_len"],
             update_period=c["update_period"], z=3, sil_threshold=0.2, score_floor=0.25, latest_boost=0.05,
             strong_share=0.75, weak_share=1.5, min_pos_share=0.5, first_chunk=0, overlap=0, drop=0)
    p.update(over)
    return p


class Margins:
    """The smallest distance of any threshold decision from its threshold (to pick fixtures whose decisions a
    float32 pass cannot flip)."""

    def __init__(self):
        self.value = math.inf

    def see(self, a, b):
        a, b = float(a), float(b)
        if math.isfinite(a) and math.isfinite(b):
            self.value = min(self.value, abs(a - b))


def new_state(D):
    return dict(cache=np.zeros((0, D), F32), cache_p=None, fifo=np.zeros((0, D), F32), fifo_p=None,
                sil=np.zeros(D, F32), n_sil=0, out=[], calls=0)


def boost_topk(scores, k, scale):
    n, S = scores.shape
    if k <= 0:
        return
    kk = min(n, k)
    for s in range(S):
        order = sorted(range(n), key=lambda t: (-scores[t, s], t))
        for t in order[:kk]:
            scores[t, s] = F32(scores[t, s] + F32(scale) * LN2)


def compress(st, p, S, margins=None):
    L, z = p["spkcache_len"], p["z"]
    emb, pr = st["cache"], st["cache_p"]
    n = emb.shape[0]
    K = L // S - z
    strong = int(math.floor(F32(p["strong_share"]) * F32(K)))
    weak = int(math.floor(F32(p["weak_share"]) * F32(K)))
    min_pos = int(math.floor(F32(p["min_pos_share"]) * F32(K)))
    fl = F32(p["score_floor"])
    scores = np.zeros((n, S), F32)
    for t in range(n):
        rest = F32(0)
        for k in range(S):
            rest = F32(rest + np.log(max(fl, F32(1) - pr[t, k]), dtype=F32))
        for s in range(S):
            a = np.log(max(fl, pr[t, s]), dtype=F32)
            b = np.log(max(fl, F32(1) - pr[t, s]), dtype=F32)
            sc = F32(F32(F32(a - b) + rest) + LN2)
            if margins:
                margins.see(pr[t, s], 0.5)
            scores[t, s] = sc if pr[t, s] > F32(0.5) else -np.inf
    for s in range(S):
        if margins:
            for t in range(n):
                margins.see(scores[t, s], 0.0)
        pos = int((scores[:, s] > 0).sum())
        if pos >= min_pos:
            for t in range(n):
                if pr[t, s] > F32(0.5) and not scores[t, s] > 0:
                    scores[t, s] = -np.inf
    if p["latest_boost"] > 0 and L < n:
        scores[L:] = scores[L:] + F32(p["latest_boost"])
    boost_topk(scores, strong, 2.0)
    boost_topk(scores, weak, 1.0)
    rows = n + z
    ext = np.concatenate([scores, np.full((z, S), np.inf, F32)])
    cand = [(s * rows + t, ext[t, s]) for s in range(S) for t in range(rows)]
    cand.sort(key=lambda e: (-e[1], e[0]))
    m = min(rows * S, L)
    if margins and m < len(cand):
        margins.see(cand[m - 1][1], cand[m][1])
    slots = [(cand[i][0], False) if i < m and cand[i][1] != -np.inf else (0, True) for i in range(L)]
    slots.sort(key=lambda e: (e[1], e[0]))
    new_e = np.zeros((L, emb.shape[1]), F32)
    new_p = np.zeros((L, S), F32)
    frames, disabled = [], []
    for i, (idx, dis) in enumerate(slots):
        f = idx % rows
        dis = dis or f >= n
        frames.append(0 if dis else f)
        disabled.append(dis)
        if dis:
            new_e[i] = st["sil"]
        else:
            new_e[i] = emb[f]
            new_p[i] = pr[f]
    st["calls"] += 1
    st["cache"], st["cache_p"] = new_e, new_p
    return frames, disabled


def update(st, p, S, chunk_emb, preds, lc, rc, margins=None):
    """preds: the pass's probabilities [v, S] (float32); chunk_emb [T, D]."""
    e, f = st["cache"].shape[0], st["fifo"].shape[0]
    T = chunk_emb.shape[0]
    c = T - lc - rc
    fifo_p = preds[e:e + f]
    core_p = preds[e + f + lc:e + f + lc + c]
    st["fifo"] = np.concatenate([st["fifo"], chunk_emb[lc:lc + c]])
    fifo_p = np.concatenate([fifo_p, core_p])
    if st["fifo"].shape[0] > p["fifo_len"]:
        n = st["fifo"].shape[0]
        pop = min(max(n - p["fifo_len"], p["update_period"]), n)
        popped_e, popped_p = st["fifo"][:pop], fifo_p[:pop]
        sums = []
        for row in popped_p:
            acc = F32(0)
            for x in row:
                acc = F32(acc + x)
            sums.append(acc)
            if margins:
                margins.see(acc, p["sil_threshold"])
        silent = [i for i, sm in enumerate(sums) if sm < F32(p["sil_threshold"])]
        if silent:
            k = len(silent)
            acc = st["sil"].astype(np.float64) * st["n_sil"] + popped_e[silent].astype(np.float64).sum(0)
            st["sil"] = (acc / max(st["n_sil"] + k, 1)).astype(F32)
            st["n_sil"] += k
        st["fifo"], fifo_p = st["fifo"][pop:], fifo_p[pop:]
        st["cache"] = np.concatenate([st["cache"], popped_e])
        if st["cache_p"] is not None:
            st["cache_p"] = np.concatenate([st["cache_p"], popped_p])
        if st["cache"].shape[0] > p["spkcache_len"]:
            if st["cache_p"] is None:
                st["cache_p"] = np.concatenate([preds[:e], popped_p])
            compress(st, p, S, margins)
    st["fifo_p"] = fifo_p
    st["out"].append(core_p)


def windows(N, p, u=8):
    """(w0, w1, lc, rc, drop) of every chunk."""
    out, m, k = [], 0, 0
    while m < N:
        if p["first_chunk"] <= 0:
            left = min(m, p["lc"] * u)
            end = min(m + p["chunk_len"] * u, N)
            right = min(N - end, p["rc"] * u)
            out.append((m - left, end + right, (left + u // 2) // u, (right + u - 1) // u, 0))
            m = end
        elif k == 0:
            w1 = min(p["first_chunk"], N)
            out.append((0, w1, 0, 0, 0))
            m = w1
        else:
            w0, w1 = max(m - p["overlap"], 0), min(m + p["chunk_len"] * u, N)
            out.append((w0, w1, 0, 0, p["drop"]))
            m = w1
        k += 1
    return out


def stream(net, mel, p, margins=None):
    """mel [n_mels, N] -> output probabilities [frames, S] and the per-chunk pass probabilities."""
    S, D = net.c["S"], net.c["d_enc"]
    st = new_state(D)
    passes = []
    for (w0, w1, lc, rc, drop) in windows(mel.shape[1], p):
        emb = net.pre_encode(mel[:, w0:w1]).numpy().astype(F32)
        if drop:
            if emb.shape[0] <= drop:
                continue
            emb = emb[drop:]
        T = emb.shape[0]
        lc, rc = min(lc, T), min(rc, T - min(lc, T))
        concat = np.concatenate([st["cache"], st["fifo"], emb])
        pr = net.probs(concat).numpy().astype(F32)
        passes.append(pr)
        update(st, p, S, emb, pr, lc, rc, margins)
    out = np.concatenate(st["out"]) if st["out"] else np.zeros((0, S), F32)
    return out, passes, st


def segments(probs, frame_ms, threshold=0.5):
    out = []
    n, S = probs.shape
    for s in range(S):
        start = None
        for t in range(n + 1):
            active = t < n and probs[t, s] > threshold
            if active and start is None:
                start = t
            elif not active and start is not None:
                out.append([math.floor(start * frame_ms + 0.5), math.floor(t * frame_ms + 0.5), s + 1])
                start = None
    return out
