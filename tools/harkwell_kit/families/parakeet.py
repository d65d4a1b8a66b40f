"""Parakeet: FastConformer encoder + TDT / RNN-T / CTC head; real tensor names and keys.

config(head, size), tensors(c), weights(c, seed), write(path, c, w, wtype); a torch (float64) reference of the
encoder for the three attention layouts the tiny models use (regular, limited context, chunked with causal
subsampling) and of the greedy decoders, which also reports how clearly each greedy choice won."""
import math

import numpy as np

from .. import gguf
from ..gguf import U32, I32
from . import sortformer

ARCH = "parakeet"

# A scored vocabulary with word-start pieces, a locale tag, two control pieces and the blank last.
PIECES = ["<unk>", "<en-US>", "\u2581hello", "\u2581world", "\u2581se", "ven", "\u2581eight", "\u2581n", "ine",
          "\u2581a", "b", "c", "\u2581the", "s", "ing", "\u2581to", "<|nospeech|>", "ed", "\u2581of", "<blk>"]
TYPES = [2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1, 1, 3]


def config(head="tdt", size="tiny"):
    if size == "tiny":
        c = dict(head=head, n_layers=2, d_model=16, n_heads=2, d_ff=32, kernel=5, sub=8, ch=4, num_mels=16,
                 sample_rate=16000, n_fft=512, win_length=400, hop_length=160, pred_hidden=8, pred_layers=1,
                 vocab=len(PIECES), joint_hidden=12, durations=[0, 1, 2, 3, 4], use_bias=True, xscaling=True,
                 att_left=-1, att_right=-1, style="regular", conv_norm="batch_norm")
    elif size == "full":
        # The 0.6B TDT model: 24 blocks at 1024, 640-wide predictor and joint, 1025 tokens.
        c = dict(head=head, n_layers=24, d_model=1024, n_heads=8, d_ff=4096, kernel=9, sub=8, ch=256, num_mels=128,
                 sample_rate=16000, n_fft=512, win_length=400, hop_length=160, pred_hidden=640, pred_layers=2,
                 vocab=1025, joint_hidden=640, durations=[0, 1, 2, 3, 4], use_bias=False, xscaling=False,
                 att_left=-1, att_right=-1, style="regular", conv_norm="batch_norm")
    else:
        raise ValueError(size)
    if head == "rnnt":
        # Chunked attention with causal subsampling and a layer-norm convolution module.
        c.update(durations=[], att_left=8, att_right=1, style="chunked_limited", conv_norm="layer_norm")
    if head == "rnnt_rc":
        # Buffered streaming: windows of (left, chunk, right) encoder frames from the menus.
        c.update(head="rnnt", durations=[], att_left=8, att_right=1, style="chunked_limited_with_rc",
                 conv_norm="layer_norm", chunk_left=[4, 8], chunk_chunk=[2, 4], chunk_right=[1, 2])
    if head in ("rnnt_stream", "rnnt_stream_mt"):
        # Cache-aware streaming: a causal convolution, a first chunk of one mel frame plus the right context,
        # 9 mel frames read again before every later chunk (2 subsampled frames dropped), a menu of right
        # contexts, and features that do not depend on the rest of the utterance.
        tiny = size == "tiny"
        c.update(head="rnnt", durations=[], att_left=8 if tiny else 70, att_right=1 if tiny else 13,
                 style="chunked_limited", conv_norm="layer_norm", conv_left=c["kernel"] - 1, conv_right=0,
                 stream=(1, 9, 2), menu=[(8, 1), (8, 3)] if tiny else [(70, 13), (70, 6), (70, 1), (70, 0)],
                 normalize="none", dither=0.0)
        if head == "rnnt_stream_mt":
            c.update(spk_kernel=True)
    if head in ("ctc", "ctc_mt"):
        # Limited-context regular attention.
        c.update(head="ctc", durations=[], att_left=4, att_right=2, use_bias=False)
    if head == "ctc_mt":
        # Speaker kernels (with the background one) and a language prompt network.
        c.update(spk_kernel=True, prompts=3, prompt_hidden=8, locales=["en-US", "de-DE"], indices=[1, 2])
    return c


def causal(c):
    return c["style"] == "chunked_limited"


def freq_bins(c):
    n = c["num_mels"]
    for _ in range(3):
        n = n // 2 + 1 if causal(c) else (n - 1) // 2 + 1
    return n


def enc_frames(c, n):
    for _ in range(3):
        n = n // 2 + 1 if causal(c) else (n - 1) // 2 + 1
    return n


def tensors(c):
    sc = dict(d_enc=c["d_model"], enc_ff=c["d_ff"], kernel=c["kernel"], ch=c["ch"], enc_heads=c["n_heads"],
              num_mels=c["num_mels"], enc_layers=c["n_layers"])
    out = []
    for name, shape, role in sortformer.conformer_tensors(sc):
        if name == "enc.pre_encode.out.weight":
            shape = (c["d_model"], c["ch"] * freq_bins(c))
        if not c["use_bias"] and name.startswith("enc.blocks.") and name.endswith(".bias") and \
                not any(k in name for k in ("norm_", "conv.bn.")):
            continue
        if c["conv_norm"] == "layer_norm" and ("running_mean" in name or "running_var" in name):
            continue
        out.append((name, shape, role))
    D, H, V, J = c["d_model"], c["pred_hidden"], c["vocab"], c["joint_hidden"]
    if c.get("spk_kernel"):
        for k in ("spk_kernel", "bg_spk_kernel"):
            out += [(f"enc.{k}.0.0.weight", (D, D), "matrix"), (f"enc.{k}.0.0.bias", (D,), "bias"),
                    (f"enc.{k}.0.3.weight", (D, D), "matrix"), (f"enc.{k}.0.3.bias", (D,), "bias")]
    if c.get("prompts"):
        P, Hp = c["prompts"], c["prompt_hidden"]
        out += [("prompt.mlp.0.weight", (Hp, D + P), "matrix"), ("prompt.mlp.0.bias", (Hp,), "bias"),
                ("prompt.mlp.2.weight", (D, Hp), "matrix"), ("prompt.mlp.2.bias", (D,), "bias")]
    if c["head"] == "ctc":
        out += [("head.ctc.weight", (V, D, 1), "matrix"), ("head.ctc.bias", (V,), "bias")]
    else:
        N = V + len(c["durations"])
        out.append(("pred.embed.weight", (V, H), "embed"))
        for i in range(c["pred_layers"]):
            out += [(f"pred.lstm.{i}.Wx", (4 * H, H), "lstm"), (f"pred.lstm.{i}.Wh", (4 * H, H), "lstm"),
                    (f"pred.lstm.{i}.bias", (4 * H,), "bias")]
        out += [("joint.enc.weight", (J, D), "matrix"), ("joint.enc.bias", (J,), "bias"),
                ("joint.pred.weight", (J, H), "matrix"), ("joint.pred.bias", (J,), "bias"),
                ("joint.out.weight", (N, J), "head"), ("joint.out.bias", (N,), "bias")]
    return out


def random_values(role, shape, rng):
    if role == "embed":
        return rng.standard_normal(shape).astype(np.float32)
    if role == "lstm":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(1.0 / math.sqrt(shape[1]))
    return sortformer.random_values(role, shape, rng)


def weights(c, seed, blank_bias=None):
    rng = np.random.default_rng(seed)
    w = {name: random_values(role, shape, rng) for name, shape, role in tensors(c)}
    if c["head"] == "rnnt":
        # A plain transducer of random weights rarely picks the blank; lean on it so frames move on.
        w["joint.out.bias"][c["vocab"] - 1] += np.float32(1.5 if blank_bias is None else blank_bias)
        w["joint.pred.weight"] *= np.float32(4.0)  # and let the predictor steer after each emission
    return w


def stored_type(role, shape, wtype):
    return sortformer.stored_type(role, shape, wtype)


def pieces(c):
    """The kit's pieces, or for a larger vocabulary as many word pieces with the blank last."""
    if c["vocab"] == len(PIECES):
        return PIECES, TYPES
    extra = c["vocab"] - len(PIECES)
    return PIECES[:-1] + [f"\u2581w{i}" for i in range(extra)] + PIECES[-1:], TYPES[:-1] + [1] * extra + TYPES[-1:]


def keys(c):
    out = [("general.architecture", ARCH), ("stt.variant", f"{c['head']}-test"),
           ("stt.parakeet.head_kind", c["head"]),
           ("stt.parakeet.encoder.n_layers", U32(c["n_layers"])),
           ("stt.parakeet.encoder.d_model", U32(c["d_model"])),
           ("stt.parakeet.encoder.n_heads", U32(c["n_heads"])),
           ("stt.parakeet.encoder.d_ff", U32(c["d_ff"])),
           ("stt.parakeet.encoder.conv_kernel", U32(c["kernel"])),
           ("stt.parakeet.encoder.subsampling_factor", U32(c["sub"])),
           ("stt.parakeet.encoder.subsampling_channels", U32(c["ch"])),
           ("stt.parakeet.encoder.pos_emb_max_len", U32(5000)),
           ("stt.parakeet.encoder.use_bias", c["use_bias"]),
           ("stt.parakeet.encoder.xscaling", c["xscaling"]),
           ("stt.parakeet.encoder.att_context_left", I32(c["att_left"])),
           ("stt.parakeet.encoder.att_context_right", I32(c["att_right"])),
           ("stt.parakeet.encoder.att_context_style", c["style"]),
           ("stt.parakeet.encoder.conv_norm_type", c["conv_norm"])]
    if c.get("spk_kernel"):
        out += [("stt.parakeet.encoder.spk_kernel_layers", [I32(0)]),
                ("stt.parakeet.encoder.spk_kernel_type", "ff"), ("stt.parakeet.encoder.add_bg_spk_kernel", True)]
    if c.get("prompts"):
        out += [("stt.parakeet.prompt.num_prompts", U32(c["prompts"])),
                ("stt.parakeet.prompt.hidden", U32(c["prompt_hidden"])), ("stt.parakeet.prompt.field", "lang"),
                ("stt.parakeet.prompt.activation", "relu"),
                ("stt.parakeet.prompt.dictionary.locales", c["locales"]),
                ("stt.parakeet.prompt.dictionary.indices", [I32(i) for i in c["indices"]])]
    if "conv_left" in c:
        out += [("stt.parakeet.encoder.conv_context_left", I32(c["conv_left"])),
                ("stt.parakeet.encoder.conv_context_right", I32(c["conv_right"]))]
    if "stream" in c:
        first, pre, drop = c["stream"]
        out += [("stt.parakeet.encoder.streaming.sampling_frames_first", I32(first)),
                ("stt.parakeet.encoder.streaming.pre_encode_cache_size", I32(pre)),
                ("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", I32(drop))]
    if "menu" in c:
        out.append(("stt.parakeet.encoder.att_context_size_choices", [I32(v) for pair in c["menu"] for v in pair]))
    if c["style"] == "chunked_limited_with_rc":
        out += [("stt.parakeet.encoder.att_chunk_left_choices", [I32(v) for v in c["chunk_left"]]),
                ("stt.parakeet.encoder.att_chunk_chunk_choices", [I32(v) for v in c["chunk_chunk"]]),
                ("stt.parakeet.encoder.att_chunk_right_choices", [I32(v) for v in c["chunk_right"]])]
    if c["head"] != "ctc":
        out += [("stt.parakeet.predictor.hidden", U32(c["pred_hidden"])),
                ("stt.parakeet.predictor.n_layers", U32(c["pred_layers"])),
                ("stt.parakeet.predictor.vocab", U32(c["vocab"])),
                ("stt.parakeet.joint.hidden", U32(c["joint_hidden"])),
                ("stt.parakeet.joint.num_extra_outputs", U32(len(c["durations"]))),
                ("stt.parakeet.joint.activation", "relu")]
    if c["head"] == "tdt":
        out += [("stt.parakeet.tdt.durations", [I32(d) for d in c["durations"]]),
                ("stt.parakeet.tdt.max_symbols", U32(10))]
    out += [("stt.frontend.type", "mel"), ("stt.frontend.num_mels", U32(c["num_mels"])),
            ("stt.frontend.sample_rate", U32(c["sample_rate"])), ("stt.frontend.n_fft", U32(c["n_fft"])),
            ("stt.frontend.win_length", U32(c["win_length"])), ("stt.frontend.hop_length", U32(c["hop_length"])),
            ("stt.frontend.window", "hann"), ("stt.frontend.normalize", c.get("normalize", "per_feature")),
            ("stt.frontend.dither", c.get("dither", 1e-5)), ("stt.frontend.pre_emphasis", 0.97), ("stt.frontend.f_min", 0.0),
            ("stt.frontend.f_max", 8000.0),
            ("tokenizer.ggml.model", "unigram"), ("tokenizer.ggml.tokens", pieces(c)[0]),
            ("tokenizer.ggml.scores", [float(-i) for i in range(c["vocab"])]),
            ("tokenizer.ggml.token_type", [I32(t) for t in pieces(c)[1]]),
            ("tokenizer.ggml.unknown_token_id", U32(0))]
    return out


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
                ceil_frame_count=False)


# ---------------------------------------------------------------- torch reference

def pre_encode(c, t, mel):
    """mel [n_mels, N] -> [T, D]."""
    import torch
    import torch.nn.functional as F
    from .. import torch_ref as R
    g = lambda n: t["enc.pre_encode." + n]
    if not causal(c):
        return R.fc_pre_encode(R.t64(mel).T, g, c["ch"])
    x = R.t64(mel).T[None, None]
    C = c["ch"]

    def conv(x, w, b, groups=1):
        return F.conv2d(F.pad(x, (2, 1, 2, 1)), w, b, stride=2, groups=groups)
    x = torch.relu(conv(x, g("conv.0.weight"), g("conv.0.bias")))
    for dw, pw in (("2", "3"), ("5", "6")):
        x = conv(x, g(f"conv.{dw}.weight"), g(f"conv.{dw}.bias"), C)
        x = torch.relu(F.conv2d(x, g(f"conv.{pw}.weight"), g(f"conv.{pw}.bias")))
    _, Cx, T3, F3 = x.shape
    x = x[0].transpose(0, 1).reshape(T3, Cx * F3)
    return x @ g("out.weight").T + g("out.bias")


def attention_mask(c, T):
    import torch
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    if c["style"] == "chunked_limited":
        chunk = c["att_right"] + 1
        back = c["att_left"] // chunk
        q = i // chunk
        return (j >= torch.clamp(q - back, min=0) * chunk) & (j < (q + 1) * chunk)
    if c["att_left"] >= 0 and c["att_right"] >= 0:
        return (i - j <= c["att_left"]) & (j - i <= c["att_right"])
    return None


def encoder(c, w, mel, keep=None, spk=None, bg=None, prompt=None):
    """[T, D] float64 through the whole encoder; keep gathers frames, spk / bg are the activity masks of the
    kept frames, prompt the prompt id."""
    import torch
    import torch.nn.functional as F
    from .. import torch_ref as R
    t = {k: R.t64(v) for k, v in w.items()}
    x = pre_encode(c, t, mel)
    if c["xscaling"]:
        x = x * math.sqrt(c["d_model"])
    if keep is not None:
        x = x[torch.tensor(keep)]
    if c.get("spk_kernel"):
        ff = lambda k, z: torch.relu(z @ t[f"enc.{k}.0.0.weight"].T + t[f"enc.{k}.0.0.bias"]) @ \
            t[f"enc.{k}.0.3.weight"].T + t[f"enc.{k}.0.3.bias"]
        if spk is None:
            x = x + ff("spk_kernel", x)
            x = x + (torch.relu(t["enc.bg_spk_kernel.0.0.bias"]) @ t["enc.bg_spk_kernel.0.3.weight"].T +
                     t["enc.bg_spk_kernel.0.3.bias"])
        else:
            x = x + ff("spk_kernel", x * R.t64(spk)[:, None])
            x = x + ff("bg_spk_kernel", x * R.t64(bg)[:, None])
    mask = attention_mask(c, x.shape[0])
    for i in range(c["n_layers"]):
        g = R.fc_getter(t, f"enc.blocks.{i}.")
        if c["conv_norm"] == "layer_norm":
            def conv_ln(h, g=g):
                return R.layer_norm(h, g("conv.bn.weight"), g("conv.bn.bias"), 1e-5)
            x = block_layer_norm(x, g, c, mask, conv_ln)
        else:
            x = R.fc_block(x, g, c["n_heads"], c["kernel"], mask)
    if c.get("prompts"):
        oh = torch.zeros(x.shape[0], c["prompts"], dtype=torch.float64)
        oh[:, prompt] = 1.0
        z = torch.relu(torch.cat([x, oh], 1) @ t["prompt.mlp.0.weight"].T + t["prompt.mlp.0.bias"])
        x = z @ t["prompt.mlp.2.weight"].T + t["prompt.mlp.2.bias"]
    return x


def block_layer_norm(x, g, c, mask, conv_ln):
    import torch.nn.functional as F
    from .. import torch_ref as R
    r = R.fc_macaron(x, g, "ff1")
    r = r + R.fc_rel_mhsa(R.layer_norm(r, g("norm_attn.weight"), g("norm_attn.bias"), 1e-5), g, c["n_heads"], mask)
    y = R.layer_norm(r, g("norm_conv.weight"), g("norm_conv.bias"), 1e-5)
    d, K = y.shape[1], c["kernel"]
    h = R._lin(y, g("conv.pointwise1.weight")[:, :, 0], g("conv.pointwise1.bias", True))
    h = h[:, :d] * F.sigmoid(h[:, d:])
    h = F.pad(h.T[None], ((K - 1) // 2, (K - 1) // 2))
    h = F.conv1d(h, g("conv.depthwise.weight"), g("conv.depthwise.bias", True), groups=d)[0].T
    h = F.silu(conv_ln(h))
    r = r + R._lin(h, g("conv.pointwise2.weight")[:, :, 0], g("conv.pointwise2.bias", True))
    f = R.fc_macaron(r, g, "ff2")
    return R.layer_norm(f, g("norm_out.weight"), g("norm_out.bias"), 1e-5)


def _argmax(v):
    """First maximum and its lead over the runner-up."""
    k = int(np.argmax(v))
    rest = np.delete(v, k)
    return k, float(v[k] - rest.max()) if len(rest) else math.inf


def _conf(logits):
    e = np.exp(logits - logits.max())
    p = e / e.sum()
    h = -(p * np.log(p + 1e-10)).sum()
    return float(1.0 - h / math.log(len(logits))) if len(logits) > 1 else 1.0


def decode(c, w, enc, max_symbols=10):
    """Greedy decoding of the head in float64: tokens (id, frame, duration, confidence) and the smallest margin
    of any greedy choice."""
    enc = np.asarray(enc, np.float64)
    T = enc.shape[0]
    V = c["vocab"]
    margin = math.inf
    out = []
    if c["head"] == "ctc":
        lg = enc @ w["head.ctc.weight"][:, :, 0].astype(np.float64).T + w["head.ctc.bias"]
        lg = lg - lg.max(1, keepdims=True)
        lp = lg - np.log(np.exp(lg).sum(1, keepdims=True))
        prev = -1
        for t in range(T):
            k, m = _argmax(lp[t])
            margin = min(margin, m)
            if k != prev and k != V - 1:
                out.append((k, t, 1, float(np.exp(lp[t, k]))))
            prev = k
        return out, margin
    H, L = c["pred_hidden"], c["pred_layers"]
    f = lambda n: w[n].astype(np.float64)
    sig = lambda z: 1.0 / (1.0 + np.exp(-z))

    def pred(tok, state):
        x = np.zeros(H) if tok < 0 else f("pred.embed.weight")[tok]
        new = []
        for l in range(L):
            h, cc = state[l]
            g = f(f"pred.lstm.{l}.Wx") @ x + f(f"pred.lstm.{l}.Wh") @ h + f(f"pred.lstm.{l}.bias")
            i, fg, gg, o = sig(g[:H]), sig(g[H:2 * H]), np.tanh(g[2 * H:3 * H]), sig(g[3 * H:])
            c2 = fg * cc + i * gg
            h2 = o * np.tanh(c2)
            new.append((h2, c2))
            x = h2
        return x, new

    enc_proj = enc @ f("joint.enc.weight").T + f("joint.enc.bias")
    durs = c["durations"]
    state = [(np.zeros(H), np.zeros(H)) for _ in range(L)]
    last, t, it, sym = -1, 0, 0, 0
    g, cand = pred(-1, state)
    rnnt = c["head"] == "rnnt"
    while t < T and it < 16 * T + 1024:
        z = np.maximum(enc_proj[t] + g @ f("joint.pred.weight").T + f("joint.pred.bias"), 0.0)
        lg = z @ f("joint.out.weight").T + f("joint.out.bias")
        k, m = _argmax(lg[:V])
        margin = min(margin, m)
        it += 1
        if rnnt:
            adv = 1
            if k == V - 1:
                sym = 0
            else:
                out.append((k, t, 1, _conf(lg[:V])))
                state, last = cand, k
                g, cand = pred(k, state)
                sym += 1
                adv = 0
                if sym >= max_symbols:
                    sym, adv = 0, 1
            t += adv
            continue
        d, md = _argmax(lg[V:])
        margin = min(margin, md)
        dur = durs[d]
        if k != V - 1:
            out.append((k, t, dur, _conf(lg[:V])))
            state, last = cand, k
            g, cand = pred(k, state)
        t += dur
        if dur > 0:
            sym = 0
        else:
            sym += 1
            if sym >= max_symbols:
                t, sym = t + 1, 0
            elif k == V - 1:
                t, it, sym = t + 1, it + (max_symbols - sym), 0
    return out, margin


def write_with_diarizer(path, c, w, sc, sw, prefix="sortformer."):
    """The recogniser with a Sortformer diariser embedded under `prefix` (its keys beside the recogniser's;
    the shared front-end keys are the recogniser's)."""
    wr = gguf.Writer()
    own = keys(c) + [("stt.parakeet.diarizer.embedded", True), ("stt.parakeet.diarizer.tensor_prefix", prefix)]
    names = {k for k, _ in own}
    for k, v in own + [kv for kv in sortformer.keys(sc, with_arch=False) if kv[0] not in names]:
        wr.key(k, v)
    for name, shape, role in tensors(c):
        wr.tensor(name, w[name], stored_type(role, shape, "f32"), shape=shape)
    for name, shape, role in sortformer.tensors(sc, prefix):
        wr.tensor(name, sw[name], gguf.GGML_F32, shape=shape)
    wr.write(path)
