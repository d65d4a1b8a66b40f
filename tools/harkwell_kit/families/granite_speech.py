"""Granite Speech: conformer encoder (block-local Shaw attention, CTC self-conditioning) + Q-Former projector +
a causal LM with four multipliers, with the real tensor names and keys.

config(size), tensors, keys, write, as_stored as in the other family modules; reference(...) runs the torch
float64 model (imported only when asked)."""
import math

import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32

ARCH = "granite_speech"
SPECIALS = ["<|end_of_text|>", "<|start_of_role|>", "<|end_of_role|>", "<|audio|>", "<|pad|>"]
WORDS = ["system", "user", "assistant", "USER", " ASSISTANT", " can", " you", " transcribe", " the", " speech",
         "hello", " world"]
CHAT_TEMPLATE = "{%- for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}<|end_of_text|>\n{%- endfor %}"


def config(size="tiny"):
    if size == "tiny":
        return dict(num_mels=8, sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                    enc_layers=4, hidden=32, enc_heads=4, enc_head_dim=8, ctc_classes=12, ff_mult=2, kernel=5,
                    conv_exp=2, max_pos_emb=10, context=8, cat=[3, 2],
                    prj_layers=2, prj_hidden=24, prj_inter=40, prj_heads=2, prj_eps=1e-12,
                    window=15, downsample=5,
                    dec_layers=2, dec_hidden=32, dec_inter=48, heads=4, kv_heads=2, head_dim=8, max_pos=4096,
                    rms_eps=1e-5, theta=10000.0, emb_mult=12.0, logits_scaling=8.0, attn_mult=0.0078125,
                    residual_mult=0.22, vocab=None)
    if size == "full":
        # The published 2B geometry: 16 conformer blocks of 1024, two Q-Former layers, a 40-layer decoder.
        return dict(num_mels=80, sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                    enc_layers=16, hidden=1024, enc_heads=8, enc_head_dim=128, ctc_classes=348, ff_mult=4, kernel=15,
                    conv_exp=2, max_pos_emb=512, context=200, cat=[],
                    prj_layers=2, prj_hidden=1024, prj_inter=4096, prj_heads=16, prj_eps=1e-12,
                    window=15, downsample=5,
                    dec_layers=40, dec_hidden=2048, dec_inter=8192, heads=32, kv_heads=8, head_dim=64, max_pos=4096,
                    rms_eps=1e-5, theta=10000.0, emb_mult=12.0, logits_scaling=8.0, attn_mult=0.0078125,
                    residual_mult=0.22, vocab=100352)
    raise ValueError(size)


def vocab(cfg):
    return Vocab(WORDS, SPECIALS, size=cfg["vocab"])


def enc_width(c):
    return c["hidden"] * (1 + len(c["cat"]))


def n_bins(c):
    return c["n_fft"] // 2 + 1


def htk_bank(c):
    """Triangular HTK-scale filters without area normalisation, as the converter stores them."""
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    pts = hz(np.linspace(mel(0.0), mel(c["sample_rate"] / 2), c["num_mels"] + 2))
    f = np.arange(n_bins(c)) * c["sample_rate"] / c["n_fft"]
    bank = np.zeros((c["num_mels"], n_bins(c)))
    for m in range(c["num_mels"]):
        lo, mid, hi = pts[m], pts[m + 1], pts[m + 2]
        bank[m] = np.maximum(0.0, np.minimum((f - lo) / (mid - lo), (hi - f) / (hi - mid)))
    return bank.astype(np.float32)


def hann_periodic(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)).astype(np.float32)


# ---------------------------------------------------------------- tensor table

def tensors(c, n_vocab):
    """(name, numpy shape, role) in file order."""
    H, E, F, A = c["hidden"], c["hidden"] * c["conv_exp"], c["hidden"] * c["ff_mult"], c["enc_heads"] * c["enc_head_dim"]
    P, I, S = c["prj_hidden"], c["prj_inter"], enc_width(c)
    D, M, hd = c["dec_hidden"], c["dec_inter"], c["head_dim"]
    Q, K = c["heads"] * hd, c["kv_heads"] * hd
    C = c["ctc_classes"]
    out = [("frontend.mel_filterbank", (c["num_mels"], n_bins(c)), "bank"),
           ("frontend.window", (c["win_length"],), "window"),
           ("enc.input_linear.weight", (H, 2 * c["num_mels"]), "matrix"), ("enc.input_linear.bias", (H,), "bias"),
           ("enc.ctc_proj.weight", (C, H), "matrix"), ("enc.ctc_proj.bias", (C,), "bias"),
           ("enc.ctc_bypass.weight", (H, C), "matrix"), ("enc.ctc_bypass.bias", (H,), "bias")]
    for i in range(c["enc_layers"]):
        p = f"enc.blocks.{i}."
        out += [(p + "norm_ff1.weight", (H,), "norm1"), (p + "norm_ff1.bias", (H,), "bias"),
                (p + "ff1.up.weight", (F, H), "matrix"), (p + "ff1.up.bias", (F,), "bias"),
                (p + "ff1.down.weight", (H, F), "matrix"), (p + "ff1.down.bias", (H,), "bias"),
                (p + "norm_attn.weight", (H,), "norm1"), (p + "norm_attn.bias", (H,), "bias"),
                (p + "attn.q.weight", (A, H), "matrix"), (p + "attn.kv.weight", (2 * A, H), "matrix"),
                (p + "attn.out.weight", (H, A), "matrix"), (p + "attn.out.bias", (H,), "bias"),
                (p + "attn.rel_pos_emb.weight", (2 * c["max_pos_emb"] + 1, c["enc_head_dim"]), "embed"),
                (p + "norm_conv.weight", (H,), "norm1"), (p + "norm_conv.bias", (H,), "bias"),
                (p + "conv.pointwise1.weight", (2 * E, H, 1), "conv"), (p + "conv.pointwise1.bias", (2 * E,), "bias"),
                (p + "conv.depthwise.weight", (E, 1, c["kernel"]), "conv"),
                (p + "conv.bn.weight", (E,), "norm1"), (p + "conv.bn.bias", (E,), "bias"),
                (p + "conv.bn.running_mean", (E,), "bias"), (p + "conv.bn.running_var", (E,), "var"),
                (p + "conv.pointwise2.weight", (H, E, 1), "conv"), (p + "conv.pointwise2.bias", (H,), "bias"),
                (p + "norm_ff2.weight", (H,), "norm1"), (p + "norm_ff2.bias", (H,), "bias"),
                (p + "ff2.up.weight", (F, H), "matrix"), (p + "ff2.up.bias", (F,), "bias"),
                (p + "ff2.down.weight", (H, F), "matrix"), (p + "ff2.down.bias", (H,), "bias"),
                (p + "norm_post.weight", (H,), "norm1"), (p + "norm_post.bias", (H,), "bias")]
    out += [("proj.query", (1, 3, P), "embed"), ("proj.linear.weight", (D, P), "matrix"),
            ("proj.linear.bias", (D,), "bias"), ("proj.qformer.final_norm.weight", (P,), "norm1"),
            ("proj.qformer.final_norm.bias", (P,), "bias")]
    for i in range(c["prj_layers"]):
        p = f"proj.qformer.blocks.{i}."
        for n in ("q", "k", "v", "out"):
            out += [(f"{p}self_attn.{n}.weight", (P, P), "matrix"), (f"{p}self_attn.{n}.bias", (P,), "bias")]
        out += [(p + "norm_self_attn.weight", (P,), "norm1"), (p + "norm_self_attn.bias", (P,), "bias")]
        for n, fan in (("q", P), ("k", S), ("v", S), ("out", P)):
            out += [(f"{p}cross_attn.{n}.weight", (P, fan), "matrix"), (f"{p}cross_attn.{n}.bias", (P,), "bias")]
        out += [(p + "norm_cross_attn.weight", (P,), "norm1"), (p + "norm_cross_attn.bias", (P,), "bias"),
                (p + "ffn.up.weight", (I, P), "matrix"), (p + "ffn.up.bias", (I,), "bias"),
                (p + "ffn.down.weight", (P, I), "matrix"), (p + "ffn.down.bias", (P,), "bias"),
                (p + "norm_ffn.weight", (P,), "norm1"), (p + "norm_ffn.bias", (P,), "bias")]
    out.append(("dec.token_embd.weight", (n_vocab, D), "embed"))
    for i in range(c["dec_layers"]):
        p = f"dec.blocks.{i}."
        out += [(p + "norm_attn.weight", (D,), "norm1"), (p + "norm_ffn.weight", (D,), "norm1"),
                (p + "attn.q.weight", (Q, D), "matrix"), (p + "attn.k.weight", (K, D), "matrix"),
                (p + "attn.v.weight", (K, D), "matrix"), (p + "attn.o.weight", (D, Q), "matrix"),
                (p + "ffn.gate.weight", (M, D), "matrix"), (p + "ffn.up.weight", (M, D), "matrix"),
                (p + "ffn.down.weight", (D, M), "matrix")]
    out += [("dec.output_norm.weight", (D,), "norm1"), ("dec.output.weight", (n_vocab, D), "head")]
    return out


def stored_type(role, shape, wtype):
    if role in ("norm1", "bias", "var", "bank", "window") or wtype == "f32":
        return gguf.GGML_F32
    if role == "conv" or wtype == "f16":
        return gguf.GGML_F16
    return gguf.GGML_Q8_0 if shape[-1] % gguf.QK8_0 == 0 else gguf.GGML_F16


def random_values(role, shape, rng, c=None):
    if role == "bank":
        return htk_bank(c)
    if role == "window":
        return hann_periodic(shape[0])
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "var":
        return rng.uniform(0.5, 1.5, shape).astype(np.float32)
    if role == "embed":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32)
    if role == "head":
        # Wide enough that logits divided by logits_scaling still part the greedy choices clearly.
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(24.0 / np.sqrt(shape[-1]))
    fan_in = shape[1] * (shape[2] if len(shape) > 2 else 1) if role == "conv" else shape[-1]
    if role == "conv" and shape[1] == 1:
        fan_in = shape[2]
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(1.5 / np.sqrt(fan_in))


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    w = {name: random_values(role, shape, rng, c) for name, shape, role in tensors(c, n_vocab)}
    # Damp the head rows of bytes that are not printable ASCII, so greedy answers are mostly valid text.
    from ..bpe import CHAR_BYTE
    pieces = vocab(c).pieces
    for i in range(min(n_vocab, len(pieces))):
        b = CHAR_BYTE.get(pieces[i]) if len(pieces[i]) == 1 else None
        if b is not None and not 0x20 <= b < 0x7F:
            w["dec.output.weight"][i] *= np.float32(0.2)
    return w


# ---------------------------------------------------------------- file

def keys(c, voc, eos_id, variant="granite-speech-test"):
    k = [("general.architecture", ARCH)]
    if variant is not None:
        k.append(("stt.variant", variant))
    k += [
        ("stt.granite.encoder.n_layers", U32(c["enc_layers"])),
        ("stt.granite.encoder.hidden", U32(c["hidden"])),
        ("stt.granite.encoder.n_heads", U32(c["enc_heads"])),
        ("stt.granite.encoder.head_dim", U32(c["enc_head_dim"])),
        ("stt.granite.encoder.input_dim", U32(2 * c["num_mels"])),
        ("stt.granite.encoder.output_dim", U32(c["ctc_classes"])),
        ("stt.granite.encoder.feedforward_mult", U32(c["ff_mult"])),
        ("stt.granite.encoder.conv_kernel_size", U32(c["kernel"])),
        ("stt.granite.encoder.conv_expansion", U32(c["conv_exp"])),
        ("stt.granite.encoder.max_pos_emb", U32(c["max_pos_emb"])),
        ("stt.granite.encoder.context_size", U32(c["context"])),
    ]
    if c["cat"]:
        k.append(("stt.granite.encoder.cat_hidden_layers", list(c["cat"])))
    k += [
        ("stt.granite.projector.n_layers", U32(c["prj_layers"])),
        ("stt.granite.projector.hidden", U32(c["prj_hidden"])),
        ("stt.granite.projector.intermediate", U32(c["prj_inter"])),
        ("stt.granite.projector.n_heads", U32(c["prj_heads"])),
        ("stt.granite.projector.encoder_hidden_size", U32(enc_width(c))),
        ("stt.granite.projector.cross_attn_frequency", U32(1)),
        ("stt.granite.projector.hidden_act", "gelu"),
        ("stt.granite.projector.layer_norm_eps", float(c["prj_eps"])),
        ("stt.granite.projector.max_pos_emb", U32(2048)),
        ("stt.granite.projector.position_embedding_type", "absolute"),
        ("stt.granite.decoder.n_layers", U32(c["dec_layers"])),
        ("stt.granite.decoder.hidden_size", U32(c["dec_hidden"])),
        ("stt.granite.decoder.intermediate_size", U32(c["dec_inter"])),
        ("stt.granite.decoder.n_heads", U32(c["heads"])),
        ("stt.granite.decoder.n_kv_heads", U32(c["kv_heads"])),
        ("stt.granite.decoder.head_dim", U32(c["head_dim"])),
        ("stt.granite.decoder.hidden_act", "silu"),
        ("stt.granite.decoder.rms_norm_eps", float(c["rms_eps"])),
        ("stt.granite.decoder.rope_theta", float(c["theta"])),
        ("stt.granite.decoder.max_position_embeddings", U32(c["max_pos"])),
        ("stt.granite.decoder.tie_word_embeddings", False),
        ("stt.granite.decoder.vocab_size", U32(len(voc.pieces))),
        ("stt.granite.decoder.embedding_multiplier", float(c["emb_mult"])),
        ("stt.granite.decoder.logits_scaling", float(c["logits_scaling"])),
        ("stt.granite.decoder.attention_multiplier", float(c["attn_mult"])),
        ("stt.granite.decoder.residual_multiplier", float(c["residual_mult"])),
        ("stt.granite.audio_token_id", U32(voc.specials["<|audio|>"])),
        ("stt.granite.downsample_rate", U32(c["downsample"])),
        ("stt.granite.window_size", U32(c["window"])),
        ("stt.frontend.type", "mel"),
        ("stt.frontend.num_mels", U32(c["num_mels"])),
        ("stt.frontend.sample_rate", U32(c["sample_rate"])),
        ("stt.frontend.n_fft", U32(c["n_fft"])),
        ("stt.frontend.win_length", U32(c["win_length"])),
        ("stt.frontend.hop_length", U32(c["hop_length"])),
        ("stt.frontend.window", "hann_periodic"),
        ("stt.frontend.normalize", "per_utterance"),
        ("stt.frontend.dither", 0.0),
        ("stt.frontend.pre_emphasis", 0.0),
        ("stt.frontend.f_min", 0.0),
        ("stt.frontend.f_max", float(c["sample_rate"] // 2)),
        ("stt.frontend.pad_mode", "reflect"),
        ("stt.frontend.mel_norm", "htk"),
        ("stt.frontend.center", True),
        ("stt.capability.word_timestamps", True),
        ("stt.capability.speaker_diarization", True),
        ("general.languages", ["en", "fr", "de"]),
        ("tokenizer.ggml.model", "gpt2"),
        ("tokenizer.ggml.pre", "qwen2"),
        ("tokenizer.ggml.tokens", voc.pieces),
        ("tokenizer.ggml.token_type", voc.token_types()),
        ("tokenizer.ggml.merges", voc.merges),
        ("tokenizer.ggml.eos_token_id", U32(eos_id)),
        ("tokenizer.chat_template", CHAT_TEMPLATE),
    ]
    return k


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


def as_converted(w, wtype, skip="conv."):
    """The values of a model whose weight matrices the C++ tests convert to wtype ("f16", "q8_0"): tensors
    with more than one row, outside the front end and the convolutions (and, for Q8_0, whole blocks wide)."""
    gt = gguf.TYPE_NAMES[wtype]
    out = {}
    for name, a in w.items():
        a = np.asarray(a, np.float32)
        rows = int(np.prod(a.shape[:-1])) if a.ndim > 1 else 1
        pick = rows > 1 and not name.startswith("frontend.") and skip not in name
        if gt == gguf.GGML_Q8_0:
            pick = pick and a.shape[-1] % gguf.QK8_0 == 0
        out[name] = gguf.stored(a, gt) if pick else a
    return out


# ---------------------------------------------------------------- prompts

SYSTEM_DEFAULT = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe."
SYSTEM_PLUS = ("Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\n"
               "You are Granite, developed by IBM. You are a helpful AI assistant")
WORD_TS = (" Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
           "centiseconds, e.g. hello [T:45] world [T:82]")
SPEAKERS = (" Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
            "before speaker turns.")


def instruction(variant, task):
    if task == "transcribe":
        if variant == "granite-speech-4.1-2b":
            return "transcribe the speech with proper punctuation and capitalization."
        if variant == "granite-speech-4.1-2b-plus":
            return " can you transcribe the speech into a written format?"
        return "can you transcribe the speech into a written format?"
    if task == "words":
        return WORD_TS
    if task == "speakers":
        return SPEAKERS
    return "can you translate the speech into " + task + "?"


def affixes(voc, variant, task, roles=True):
    """(prefix ids, suffix ids) around the audio."""
    instr = instruction(variant, task)
    if not roles:
        return voc.encode("USER: "), voc.encode(instr + "\n ASSISTANT:")
    sor, eor, eot = (voc.specials[s] for s in ("<|start_of_role|>", "<|end_of_role|>", "<|end_of_text|>"))
    system = SYSTEM_PLUS if variant == "granite-speech-4.1-2b-plus" else SYSTEM_DEFAULT
    prefix = [sor] + voc.encode("system") + [eor] + voc.encode(system) + [eot] + voc.encode("\n") + [sor] + \
        voc.encode("user") + [eor]
    suffix = voc.encode(instr) + [eot] + voc.encode("\n") + [sor] + voc.encode("assistant") + [eor]
    return prefix, suffix


# ---------------------------------------------------------------- torch reference

def stack_frames(mel):
    """[n_mels, F] -> [F // 2, 2 n_mels]: frame t holds mel frames 2t and 2t + 1."""
    F = mel.shape[1] - mel.shape[1] % 2
    return np.concatenate([mel[:, 0:F:2].T, mel[:, 1:F:2].T], axis=1)


def encoder(c, t, feats, layer_list=None):
    """The Granite Speech encoder; with layer_list (block indices) the NAR form: captures after the
    self-conditioning in list order, and the middle CTC logits, blank probabilities and final state too."""
    import torch
    import torch.nn.functional as Fn
    from .. import torch_ref as R

    ln = lambda x, p: R.layer_norm(x, t[p + ".weight"], t[p + ".bias"], 1e-5)
    lin = lambda x, p: x @ t[p + ".weight"].T + t[p + ".bias"]
    x = lin(R.t64(feats), "enc.input_linear")
    T, H = x.shape
    S, nh, hd, Pm = c["context"], c["enc_heads"], c["enc_head_dim"], c["max_pos_emb"]
    nb = (T + S - 1) // S
    idx = torch.arange(S)
    dist = (idx[:, None] - idx[None, :]).clamp(-S, S) + Pm
    captures, slots = [], {}
    n = c["enc_layers"]
    for b in range(n):
        p = f"enc.blocks.{b}."
        x = x + 0.5 * lin(Fn.silu(lin(ln(x, p + "norm_ff1"), p + "ff1.up")), p + "ff1.down")
        h = ln(x, p + "norm_attn")
        h = torch.cat([h, torch.zeros(nb * S - T, H, dtype=h.dtype)])
        q = h @ t[p + "attn.q.weight"].T
        kv = h @ t[p + "attn.kv.weight"].T
        k, v = kv[:, :nh * hd], kv[:, nh * hd:]
        split = lambda z: z.reshape(nb, S, nh, hd).permute(0, 2, 1, 3)  # [nb, nh, S, hd]
        qh, kh, vh = split(q), split(k), split(v)
        rel = t[p + "attn.rel_pos_emb.weight"][dist]  # [S, S, hd]
        s = (qh @ kh.transpose(-1, -2) + torch.einsum("bhid,ijd->bhij", qh, rel)) / math.sqrt(hd)
        real = T - S * (nb - 1)
        if real < S:
            s[nb - 1, :, :, real:] = float("-inf")
        o = (torch.softmax(s, -1) @ vh).permute(0, 2, 1, 3).reshape(nb * S, nh * hd)[:T]
        x = x + lin(o, p + "attn.out")
        E = c["hidden"] * c["conv_exp"]
        h = ln(x, p + "norm_conv")
        h = h @ t[p + "conv.pointwise1.weight"][:, :, 0].T + t[p + "conv.pointwise1.bias"]
        h = h[:, :E] * torch.sigmoid(h[:, E:])
        h = Fn.conv1d(h.T[None], t[p + "conv.depthwise.weight"], padding=(c["kernel"] - 1) // 2, groups=E)[0].T
        h = (h - t[p + "conv.bn.running_mean"]) / torch.sqrt(t[p + "conv.bn.running_var"] + 1e-5) * \
            t[p + "conv.bn.weight"] + t[p + "conv.bn.bias"]
        h = Fn.silu(h) @ t[p + "conv.pointwise2.weight"][:, :, 0].T + t[p + "conv.pointwise2.bias"]
        x = x + h
        x = x + 0.5 * lin(Fn.silu(lin(ln(x, p + "norm_ff2"), p + "ff2.up")), p + "ff2.down")
        x = ln(x, p + "norm_post")
        if layer_list is None and (b + 1) in c["cat"]:
            captures.append(x)
        if b + 1 == n // 2:
            ctc = lin(x, "enc.ctc_proj")
            probs = torch.softmax(ctc, -1)
            x = x + lin(probs, "enc.ctc_bypass")
        if layer_list is not None:
            slots.update({p_: x for p_, blk in enumerate(layer_list) if blk == b})
    if layer_list is not None:
        return dict(cat=torch.cat([slots[p_] for p_ in range(len(layer_list))], dim=1), ctc=ctc, blank=probs[:, 0],
                    final=x)
    return torch.cat(captures + [x], dim=1)


def projector(c, t, enc):
    import torch
    import torch.nn.functional as Fn
    from .. import torch_ref as R

    eps = c["prj_eps"]
    ln = lambda x, p: R.layer_norm(x, t[p + ".weight"], t[p + ".bias"], eps)
    lin = lambda x, p: x @ t[p + ".weight"].T + t[p + ".bias"]
    W, nq, P, nh = c["window"], c["window"] // c["downsample"], c["prj_hidden"], c["prj_heads"]
    T, S = enc.shape
    nw = (T + W - 1) // W
    frames = torch.cat([enc, torch.zeros(nw * W - T, S, dtype=enc.dtype)]).reshape(nw, W, S)
    x = ln(t["proj.query"][0], "proj.qformer.final_norm").repeat(nq // 3, 1)[None].repeat(nw, 1, 1)  # [nw, nq, P]
    d = P // nh

    def mha(q, k, v):
        sp = lambda z: z.reshape(z.shape[0], z.shape[1], nh, d).transpose(1, 2)
        a = torch.softmax(sp(q) @ sp(k).transpose(-1, -2) / math.sqrt(d), -1) @ sp(v)
        return a.transpose(1, 2).reshape(q.shape[0], q.shape[1], P)

    for i in range(c["prj_layers"]):
        p = f"proj.qformer.blocks.{i}."
        a = mha(lin(x, p + "self_attn.q"), lin(x, p + "self_attn.k"), lin(x, p + "self_attn.v"))
        x1 = ln(lin(a, p + "self_attn.out") + x, p + "norm_self_attn")
        a = mha(lin(x1, p + "cross_attn.q"), lin(frames, p + "cross_attn.k"), lin(frames, p + "cross_attn.v"))
        x2 = ln(lin(a, p + "cross_attn.out") + x1, p + "norm_cross_attn")
        y = Fn.gelu(lin(x2, p + "ffn.up"))
        x = ln(lin(y, p + "ffn.down") + x2, p + "norm_ffn")
    return lin(x.reshape(nw * nq, P), "proj.linear")


class GraniteDecoder:
    """RMS norms, GQA, NEOX RoPE, SwiGLU, the four multipliers; K/V kept whole so prefill and steps agree."""

    def __init__(self, c, t):
        self.c, self.t = c, t
        self.k = [None] * c["dec_layers"]
        self.v = [None] * c["dec_layers"]

    def forward(self, x, start):
        import torch
        import torch.nn.functional as Fn
        from .. import torch_ref as R
        c, t = self.c, self.t
        nh, nkv, hd, eps = c["heads"], c["kv_heads"], c["head_dim"], c["rms_eps"]
        x = x * c["emb_mult"]
        T = x.shape[0]
        pos = torch.arange(start, start + T)
        for il in range(c["dec_layers"]):
            g = lambda n: t[f"dec.blocks.{il}.{n}.weight"]
            a = R.rms(x, g("norm_attn"), eps)
            q = R.rope_neox((a @ g("attn.q").T).reshape(T, nh, hd), pos, c["theta"])
            k = R.rope_neox((a @ g("attn.k").T).reshape(T, nkv, hd), pos, c["theta"])
            v = (a @ g("attn.v").T).reshape(T, nkv, hd)
            self.k[il] = k if self.k[il] is None else torch.cat([self.k[il], k])
            self.v[il] = v if self.v[il] is None else torch.cat([self.v[il], v])
            kk = self.k[il].repeat_interleave(nh // nkv, dim=1)
            vv = self.v[il].repeat_interleave(nh // nkv, dim=1)
            s = torch.einsum("ihd,jhd->hij", q, kk) * c["attn_mult"]
            hidden = torch.arange(kk.shape[0])[None, :] > (start + torch.arange(T))[:, None]
            s = s.masked_fill(hidden[None], float("-inf"))
            o = torch.einsum("hij,jhd->ihd", torch.softmax(s, -1), vv).reshape(T, nh * hd)
            x = x + c["residual_mult"] * (o @ g("attn.o").T)
            f = R.rms(x, g("norm_ffn"), eps)
            x = x + c["residual_mult"] * ((Fn.silu(f @ g("ffn.gate").T) * (f @ g("ffn.up").T)) @ g("ffn.down").T)
        y = R.rms(x, t["dec.output_norm.weight"], eps)
        return (y @ t["dec.output.weight"].T) / c["logits_scaling"]


def reference(c, w, feats, voc, n_steps, variant="granite-speech-test", task="transcribe"):
    """feats [T, 2 n_mels] -> encoder out, projector out, prompt, prefill logits, greedy ids and margins."""
    import torch
    from .. import torch_ref as R

    t = {k: R.t64(v) for k, v in w.items()}
    enc = encoder(c, t, feats)
    audio = projector(c, t, enc)
    prefix, suffix = affixes(voc, variant, task)
    ids = prefix + [0] * audio.shape[0] + suffix
    dec = GraniteDecoder(c, t)
    emb = t["dec.token_embd.weight"][torch.tensor(ids)].clone()
    emb[len(prefix):len(prefix) + audio.shape[0]] = audio
    logits = dec.forward(emb, 0)[-1]
    first_logits = logits.clone()
    pos = len(ids)
    out, margins = [], []
    for _ in range(n_steps):
        top = torch.topk(logits, 2).values
        tok = int(torch.argmax(logits))
        out.append(tok)
        margins.append(float(top[0] - top[1]))
        logits = dec.forward(t["dec.token_embd.weight"][tok][None], pos)[-1]
        pos += 1
    return dict(enc=enc.numpy(), audio=audio.numpy(), prompt=ids, prefix=len(prefix), logits=first_logits.numpy(),
                ids=out, margins=margins)
