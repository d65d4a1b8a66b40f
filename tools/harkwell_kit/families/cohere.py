"""Cohere: the Canary twin with a fixed prompt of pieces, an always-present encoder projection and the token
embedding as its head. config(size), tensors(c), weights(c, seed), write(path, c, w), and the float64 encoder
reference (the Q bias kept apart from pos_bias_u / pos_bias_v, as stored)."""
import numpy as np

from .. import gguf
from ..gguf import U32
from . import canary, encdec_ref, sortformer

ARCH = "cohere_asr"

PIECES = ["<unk>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<|emo:undefined|>",
          "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"] + canary.WORDS
TYPES = [2] + [3] * 9 + [1] * len(canary.WORDS)


def config(size="tiny"):
    c = canary.config(size)
    c.update(vocab=len(PIECES) if size == "tiny" else c["vocab"], proj=True)
    return c


def tensors(c):
    sc = dict(d_enc=c["d_model"], enc_ff=c["d_ff"], kernel=c["kernel"], ch=c["ch"], enc_heads=c["n_heads"],
              num_mels=c["num_mels"], enc_layers=c["n_layers"])
    out = []
    for name, shape, role in sortformer.conformer_tensors(sc):
        if name == "enc.pre_encode.out.weight":
            shape = (c["d_model"], c["ch"] * canary.freq_bins(c["num_mels"]))
        out.append((name, shape, role))
    D, E, I, P, V = c["d_model"], c["E"], c["dec_ff"], c["max_pos"], c["vocab"]
    out += [("enc_dec_proj.weight", (E, D), "matrix"), ("enc_dec_proj.bias", (E,), "bias"),
            ("dec.embed.token.weight", (V, E), "embed"), ("dec.embed.pos_enc", (P, E), "pos"),
            ("dec.embed.norm.weight", (E,), "norm1"), ("dec.embed.norm.bias", (E,), "bias")]
    for l in range(c["dec_layers"]):
        b = f"dec.blocks.{l}."
        for n, a in (("norm_self", "self_attn"), ("norm_cross", "cross_attn")):
            out += [(b + f"{n}.weight", (E,), "norm1"), (b + f"{n}.bias", (E,), "bias")]
            for p in ("q", "k", "v", "out"):
                out += [(b + f"{a}.{p}.weight", (E, E), "matrix"), (b + f"{a}.{p}.bias", (E,), "bias")]
        out += [(b + "norm_ff.weight", (E,), "norm1"), (b + "norm_ff.bias", (E,), "bias"),
                (b + "ff.dense_in.weight", (I, E), "matrix"), (b + "ff.dense_in.bias", (I,), "bias"),
                (b + "ff.dense_out.weight", (E, I), "matrix"), (b + "ff.dense_out.bias", (E,), "bias")]
    out += [("dec.final_norm.weight", (E,), "norm1"), ("dec.final_norm.bias", (E,), "bias"),
            ("head.bias", (V,), "bias")]
    return out


def weights(c, seed):
    rng = np.random.default_rng(seed)
    w = {name: canary.random_values(role, shape, rng) for name, shape, role in tensors(c)}
    # The head is the token embedding: small token rows under strong positions keep a random decoder from
    # only repeating its last token.
    w["dec.embed.token.weight"] *= np.float32(0.3)
    w["dec.embed.pos_enc"] *= np.float32(2.0)
    return w


def keys(c):
    k = "stt.cohere."
    return [("general.architecture", ARCH),
            (k + "encoder.n_layers", U32(c["n_layers"])), (k + "encoder.d_model", U32(c["d_model"])),
            (k + "encoder.n_heads", U32(c["n_heads"])), (k + "encoder.d_ff", U32(c["d_ff"])),
            (k + "encoder.conv_kernel", U32(c["kernel"])), (k + "encoder.subsampling_factor", U32(c["sub"])),
            (k + "encoder.subsampling_channels", U32(c["ch"])),
            (k + "encoder.pos_emb_max_len", U32(c["pos_emb_max_len"])),
            (k + "decoder.n_layers", U32(c["dec_layers"])), (k + "decoder.hidden_size", U32(c["E"])),
            (k + "decoder.n_heads", U32(c["dec_heads"])), (k + "decoder.inner_size", U32(c["dec_ff"])),
            (k + "decoder.max_seq_len", U32(c["max_pos"])), (k + "decoder.activation", c["activation"]),
            (k + "decoder_start_token_id", U32(2)),
            ("stt.frontend.type", "mel"), ("stt.frontend.num_mels", U32(c["num_mels"])),
            ("stt.frontend.sample_rate", U32(c["sample_rate"])), ("stt.frontend.n_fft", U32(c["n_fft"])),
            ("stt.frontend.win_length", U32(c["win_length"])), ("stt.frontend.hop_length", U32(c["hop_length"])),
            ("stt.frontend.window", "hann"), ("stt.frontend.normalize", "per_feature"),
            ("stt.frontend.dither", 1e-5), ("stt.frontend.pre_emphasis", 0.97), ("stt.frontend.f_min", 0.0),
            ("stt.frontend.f_max", 8000.0), ("stt.frontend.pad_mode", "constant"),
            ("tokenizer.ggml.model", "unigram"), ("tokenizer.ggml.tokens", PIECES),
            ("tokenizer.ggml.scores", [float(-i) for i in range(len(PIECES))]),
            ("tokenizer.ggml.token_type", [gguf.I32(t) for t in TYPES]),
            ("tokenizer.ggml.unknown_token_id", U32(0)), ("tokenizer.ggml.eos_token_id", U32(1))]


def write(path, c, w, wtype="f32"):
    wr = gguf.Writer()
    for k, v in keys(c):
        wr.key(k, v)
    for name, shape, role in tensors(c):
        wr.tensor(name, w[name], canary.stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


NAMES = dict(layer="dec.blocks.{}.", norms=("norm_self", "norm_cross", "norm_ff"), attn_out="out",
             ffn=("ff.dense_in", "ff.dense_out"), final_norm="dec.final_norm",
             head=("dec.embed.token.weight", "head.bias"))


def encoder(c, w, mel):
    """mel [n_mels, N] -> [T, E] float64 through the blocks and the projection."""
    from .. import torch_ref as R
    t = {k: R.t64(v) for k, v in w.items()}
    return encdec_ref.fc_encoder(c, t, mel) @ t["enc_dec_proj.weight"].T + t["enc_dec_proj.bias"]


def prompt(lang="en"):
    """The fixed ten-piece prompt as ids."""
    ids = {p: i for i, p in enumerate(PIECES)}
    return [ids[p] for p in ("\u2581", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                             f"<|{lang}|>", f"<|{lang}|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>",
                             "<|nodiarize|>")]


def decoder_logits(c, w, enc, ids):
    """Raw logits [n, V] of the ids at positions 0 .. n - 1 over the projected encoder rows; the head is the
    token embedding plus head.bias."""
    from .. import torch_ref as R
    return encdec_ref.decoder_logits(c, {k: R.t64(v) for k, v in w.items()}, enc, ids, NAMES)


def greedy(c, w, enc, start, n_steps):
    """Greedy ids after `start`, with the top-two margin of each choice."""
    return encdec_ref.greedy(lambda ids: decoder_logits(c, w, enc, ids), start, n_steps, c["max_pos"])
