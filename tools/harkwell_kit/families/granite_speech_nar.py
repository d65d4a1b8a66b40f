"""Granite Speech NAR: the Granite conformer encoder with character and BPE CTC heads, a windowed
cross-attention projector and a one-pass bidirectional text model, with the real tensor names and keys.
The encoder reference is granite_speech.encoder on the weights renamed to that family's names."""
import math

import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32
from . import granite_speech as gs

ARCH = "granite_speech_nar"
SPECIALS = ["<|end_of_text|>", "<|pad|>"]
WORDS = ["hello", " world", " speech"]

_BLOCK_RENAMES = [("ff1_up", "ff1.up"), ("ff1_down", "ff1.down"), ("ff2_up", "ff2.up"), ("ff2_down", "ff2.down"),
                  ("attn_q.", "attn.q."), ("attn_kv", "attn.kv"), ("attn_out", "attn.out"),
                  ("attn_rel_pos_emb", "attn.rel_pos_emb"), ("conv_pointwise1", "conv.pointwise1"),
                  ("conv_depthwise", "conv.depthwise"), ("conv_bn", "conv.bn"), ("conv_pointwise2", "conv.pointwise2")]


def config(size="tiny"):
    if size != "tiny":
        raise ValueError(size)
    return dict(num_mels=8, sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                enc_layers=4, hidden=32, enc_heads=4, enc_head_dim=8, ctc_classes=12, ff_mult=2, kernel=5,
                conv_exp=2, max_pos_emb=10, context=8, cat=[], bpe_classes=40, bpe_pool=2, bpe_blank=0,
                layer_indices=[4, 2], prj_layers=2, prj_hidden=24, mlp_ratio=2, prj_heads=2, prj_eps=1e-6,
                block=15, downsample=5, text_layers=2, text_hidden=32, text_inter=48, heads=4, kv_heads=2, head_dim=8,
                max_pos=4096, rms_eps=1e-5, theta=10000.0, emb_mult=12.0, logits_scaling=8.0, attn_mult=0.0625,
                residual_mult=0.22, vocab=None)


def vocab(cfg):
    return Vocab(WORDS, SPECIALS, size=cfg["vocab"])


def block_indices(c):
    n = c["enc_layers"]
    return [k - 1 if k > 0 else 0 if k == 0 else n + k for k in c["layer_indices"]]


def tensors(c, n_vocab):
    """(name, numpy shape, role) in file order."""
    out = []
    host = dict(c, prj_layers=0, dec_layers=0, prj_inter=1, dec_hidden=1, dec_inter=1)
    for name, shape, role in gs.tensors(host, n_vocab):
        if not name.startswith("enc."):
            if name.startswith("frontend."):
                out.append((name, shape, role))
            continue
        for a, b in _BLOCK_RENAMES:
            name = name.replace(b, a)
        out.append((name, shape, role))
        if name == "enc.ctc_bypass.bias":
            out += [("enc.ctc_bpe.weight", (c["bpe_classes"], c["hidden"]), "matrix"),
                    ("enc.ctc_bpe.bias", (c["bpe_classes"],), "bias")]
    P, G, Nl = c["prj_hidden"], c["hidden"], len(c["layer_indices"])
    Q, R = c["block"] // c["downsample"], c["mlp_ratio"] * c["prj_hidden"]
    out += [("prj.layer_projector.weight", (P, G * Nl), "matrix"), ("prj.layer_projector.bias", (P,), "bias"),
            ("prj.out_norm.weight", (P,), "norm1"), ("prj.out_norm.bias", (P,), "bias"),
            ("prj.out_linear.weight", (c["text_hidden"], P), "matrix"), ("prj.out_linear.bias", (c["text_hidden"],), "bias"),
            ("prj.query", (1, Q, P), "embed"), ("prj.window_positions", (1, c["block"], P), "embed")]
    for i in range(Nl):
        out += [(f"prj.layer_norms.{i}.weight", (G,), "norm1"), (f"prj.layer_norms.{i}.bias", (G,), "bias")]
    for i in range(c["prj_layers"]):
        p = f"prj.blocks.{i}."
        out += [(p + "norm_attn.weight", (P,), "norm1"), (p + "norm_attn.bias", (P,), "bias")]
        for n in ("q", "k", "v", "o"):
            out += [(f"{p}cross_attn_{n}.weight", (P, P), "matrix"), (f"{p}cross_attn_{n}.bias", (P,), "bias")]
        out += [(p + "norm_ffn.weight", (P,), "norm1"), (p + "norm_ffn.bias", (P,), "bias"),
                (p + "ffn_fc1.weight", (R, P), "matrix"), (p + "ffn_fc1.bias", (R,), "bias"),
                (p + "ffn_fc2.weight", (P, R), "matrix"), (p + "ffn_fc2.bias", (P,), "bias")]
    Ht, M, hd = c["text_hidden"], c["text_inter"], c["head_dim"]
    out.append(("dec.token_embd.weight", (n_vocab, Ht), "embed"))
    for i in range(c["text_layers"]):
        p = f"dec.blocks.{i}."
        out += [(p + "norm_attn.weight", (Ht,), "norm1"), (p + "norm_ffn.weight", (Ht,), "norm1"),
                (p + "attn.q.weight", (c["heads"] * hd, Ht), "matrix"), (p + "attn.k.weight", (c["kv_heads"] * hd, Ht), "matrix"),
                (p + "attn.v.weight", (c["kv_heads"] * hd, Ht), "matrix"), (p + "attn.o.weight", (Ht, c["heads"] * hd), "matrix"),
                (p + "ffn.gate.weight", (M, Ht), "matrix"), (p + "ffn.up.weight", (M, Ht), "matrix"),
                (p + "ffn.down.weight", (Ht, M), "matrix")]
    out.append(("dec.output_norm.weight", (Ht,), "norm1"))
    return out


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: gs.random_values(role, shape, rng, c) for name, shape, role in tensors(c, n_vocab)}


def keys(c, voc, eos_id):
    u = lambda k, v: (k, U32(v))
    e = "stt.granite_nar.encoder."
    return [
        ("general.architecture", ARCH), ("stt.variant", "granite-speech-nar-test"),
        u(e + "n_layers", c["enc_layers"]), u(e + "hidden", c["hidden"]), u(e + "n_heads", c["enc_heads"]),
        u(e + "head_dim", c["enc_head_dim"]), u(e + "input_dim", 2 * c["num_mels"]), u(e + "output_dim", c["ctc_classes"]),
        u(e + "bpe_output_dim", c["bpe_classes"]), u(e + "bpe_pool_window", c["bpe_pool"]),
        u(e + "bpe_blank_id", c["bpe_blank"]), u(e + "self_cond_layer", c["enc_layers"] // 2),
        u(e + "feedforward_mult", c["ff_mult"]), u(e + "conv_kernel_size", c["kernel"]),
        u(e + "conv_expansion", c["conv_exp"]), u(e + "max_pos_emb", c["max_pos_emb"]),
        u(e + "context_size", c["context"]), (e + "layer_indices", list(c["layer_indices"])),
        u("stt.granite_nar.projector.n_layers", c["prj_layers"]), u("stt.granite_nar.projector.hidden", c["prj_hidden"]),
        u("stt.granite_nar.projector.mlp_ratio", c["mlp_ratio"]), u("stt.granite_nar.projector.n_heads", c["prj_heads"]),
        u("stt.granite_nar.projector.encoder_dim", c["hidden"]),
        u("stt.granite_nar.projector.num_encoder_layers", len(c["layer_indices"])),
        u("stt.granite_nar.projector.block_size", c["block"]),
        u("stt.granite_nar.projector.downsample_rate", c["downsample"]),
        u("stt.granite_nar.projector.llm_dim", c["text_hidden"]),
        ("stt.granite_nar.projector.layernorm_eps", float(c["prj_eps"])),
        ("stt.granite_nar.projector.attn_bias", True), ("stt.granite_nar.projector.mlp_bias", True),
        ("stt.granite_nar.scale_projected_embeddings", True),
        u("stt.granite_nar.text.n_layers", c["text_layers"]), u("stt.granite_nar.text.hidden", c["text_hidden"]),
        u("stt.granite_nar.text.intermediate", c["text_inter"]), u("stt.granite_nar.text.n_heads", c["heads"]),
        u("stt.granite_nar.text.n_kv_heads", c["kv_heads"]), u("stt.granite_nar.text.head_dim", c["head_dim"]),
        ("stt.granite_nar.text.hidden_act", "silu"), ("stt.granite_nar.text.rms_norm_eps", float(c["rms_eps"])),
        ("stt.granite_nar.text.rope_theta", float(c["theta"])),
        u("stt.granite_nar.text.max_position_embeddings", c["max_pos"]),
        ("stt.granite_nar.text.tie_word_embeddings", True), u("stt.granite_nar.text.vocab_size", len(voc.pieces)),
        ("stt.granite_nar.text.embedding_multiplier", float(c["emb_mult"])),
        ("stt.granite_nar.text.logits_scaling", float(c["logits_scaling"])),
        ("stt.granite_nar.text.attention_multiplier", float(c["attn_mult"])),
        ("stt.granite_nar.text.residual_multiplier", float(c["residual_mult"])),
        u("stt.granite_nar.text.bos_id", eos_id), u("stt.granite_nar.text.eos_id", 1), u("stt.granite_nar.text.pad_id", 0),
        ("stt.frontend.type", "mel"), u("stt.frontend.sample_rate", c["sample_rate"]),
        u("stt.frontend.num_mels", c["num_mels"]), u("stt.frontend.n_fft", c["n_fft"]),
        u("stt.frontend.win_length", c["win_length"]), u("stt.frontend.hop_length", c["hop_length"]),
        ("stt.frontend.window", "hann_periodic"), ("stt.frontend.normalize", "per_utterance"),
        ("stt.granite_nar.ctc_chars", ["_", "a", "b"]),
        ("tokenizer.ggml.model", "gpt2"), ("tokenizer.ggml.pre", "qwen2"), ("tokenizer.ggml.tokens", voc.pieces),
        ("tokenizer.ggml.token_type", voc.token_types()), ("tokenizer.ggml.merges", voc.merges),
        ("tokenizer.ggml.eos_token_id", U32(eos_id)),
    ]


def write(path, c, voc, w, eos_id):
    wr = gguf.Writer()
    for k, v in keys(c, voc, eos_id):
        wr.key(k, v)
    for name, shape, role in tensors(c, len(voc.pieces)):
        wr.tensor(name, w[name], gguf.GGML_F32, shape=shape)
    wr.write(path)


# ---------------------------------------------------------------- host steps (independent of the C++ ones)

def hypothesis(a, L, W, B):
    T, V = L.shape
    out, prev = [], -1
    for m in range(0, T, W):
        s = float(np.sum(a[m:m + W]))
        if not s > 1e-9:
            prev = B
            continue
        pooled = ((a[m:m + W] / s)[:, None] * L[m:m + W]).sum(axis=0)
        c = int(np.argmax(pooled))
        if c != B and c != prev:
            out.append(c - 1 if B == 0 else c)
        prev = c
    return out


def slots(h, s):
    out = [s] * max(2 * len(h) + 1, 8)
    out[1:2 * len(h):2] = h
    return out


def collapse(logits, e):
    out, prev = [], -1
    for row in logits:
        c = int(np.argmax(row))
        if c != e and c != prev:
            out.append(c)
        prev = c
    return out


# ---------------------------------------------------------------- torch reference

def reference(c, w, feats, eos_id):
    import torch
    import torch.nn.functional as Fn
    from .. import torch_ref as R

    t = {}
    for k, v in w.items():
        name = k
        if name.startswith("enc."):
            for a, b in _BLOCK_RENAMES:
                name = name.replace(a, b)
        t[name] = R.t64(v)
    enc = gs.encoder(dict(c, cat=[]), t, feats, block_indices(c))
    T = enc["cat"].shape[0]
    bpe = (enc["final"] @ t["enc.ctc_bpe.weight"].T + t["enc.ctc_bpe.bias"]).numpy()
    importance = 1.0 - enc["blank"].numpy()
    hyp = hypothesis(importance, bpe, c["bpe_pool"], c["bpe_blank"])

    eps, P, G = c["prj_eps"], c["prj_hidden"], c["hidden"]
    ln = lambda x, p: R.layer_norm(x, t[p + ".weight"], t[p + ".bias"], eps)
    lin = lambda x, p: x @ t[p + ".weight"].T + t[p + ".bias"]
    parts = [ln(enc["cat"][:, i * G:(i + 1) * G], f"prj.layer_norms.{i}") for i in range(len(c["layer_indices"]))]
    # ggml's GELU (tanh form) reads its input as F16 and returns an F16 table value.
    h = lin(torch.cat(parts, 1), "prj.layer_projector").half().double()
    x = Fn.gelu(h, approximate="tanh").half().double()
    Bw, Rd = c["block"], c["downsample"]
    Q, nw = Bw // Rd, (T + Bw - 1) // Bw
    x = torch.cat([x, torch.zeros(nw * Bw - T, P, dtype=x.dtype)]).reshape(nw, Bw, P)
    k0 = x + t["prj.window_positions"][0]
    q = x.reshape(nw, Q, Rd, P).mean(2) + t["prj.query"][0]
    nh, d = c["prj_heads"], P // c["prj_heads"]
    sp = lambda z: z.reshape(z.shape[0], z.shape[1], nh, d).transpose(1, 2)
    for i in range(c["prj_layers"]):
        p = f"prj.blocks.{i}."
        h = ln(q, p + "norm_attn")
        a = torch.softmax(sp(lin(h, p + "cross_attn_q")) @ sp(lin(k0, p + "cross_attn_k")).transpose(-1, -2) / math.sqrt(d), -1)
        a = (a @ sp(lin(k0, p + "cross_attn_v"))).transpose(1, 2).reshape(nw, Q, P)
        q = q + lin(a, p + "cross_attn_o")
        q = q + lin(Fn.silu(lin(ln(q, p + "norm_ffn"), p + "ffn_fc1")), p + "ffn_fc2")
    audio = lin(ln(q, "prj.out_norm"), "prj.out_linear").reshape(nw * Q, -1)
    n_audio = min(audio.shape[0], T // Rd)
    audio = audio[:n_audio]
    ids = slots(hyp, eos_id)

    x = torch.cat([audio / c["emb_mult"], t["dec.token_embd.weight"][torch.tensor(ids)]]) * c["emb_mult"]
    N = x.shape[0]
    pos = torch.arange(N)
    nh, nkv, hd, e2 = c["heads"], c["kv_heads"], c["head_dim"], c["rms_eps"]
    for il in range(c["text_layers"]):
        g = lambda n: t[f"dec.blocks.{il}.{n}.weight"]
        a = R.rms(x, g("norm_attn"), e2)
        qq = R.rope_neox((a @ g("attn.q").T).reshape(N, nh, hd), pos, c["theta"])
        kk = R.rope_neox((a @ g("attn.k").T).reshape(N, nkv, hd), pos, c["theta"]).repeat_interleave(nh // nkv, 1)
        vv = (a @ g("attn.v").T).reshape(N, nkv, hd).repeat_interleave(nh // nkv, 1)
        s = torch.einsum("ihd,jhd->hij", qq, kk) * c["attn_mult"]
        o = torch.einsum("hij,jhd->ihd", torch.softmax(s, -1), vv).reshape(N, nh * hd)
        x = x + c["residual_mult"] * (o @ g("attn.o").T)
        f = R.rms(x, g("norm_ffn"), e2)
        x = x + c["residual_mult"] * ((Fn.silu(f @ g("ffn.gate").T) * (f @ g("ffn.up").T)) @ g("ffn.down").T)
    y = R.rms(x, t["dec.output_norm.weight"], e2)[n_audio:]
    logits = (y @ t["dec.token_embd.weight"].T / c["logits_scaling"]).numpy()
    top = np.sort(logits, axis=1)
    return dict(T=T, cat=enc["cat"].numpy(), hyp=hyp, importance=importance, bpe=bpe, audio=audio.numpy(), n_audio=n_audio, slots=ids,
                logits=logits, tokens=collapse(logits, eos_id), margin=float((top[:, -1] - top[:, -2]).min()))
