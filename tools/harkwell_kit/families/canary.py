"""Canary: FastConformer encoder, an optional projection to the decoder width, and a pre-norm transformer
decoder with learned positions steered by a prompt of special tokens; real tensor names and keys.

config(size), tensors(c), weights(c, seed), write(path, c, w, eos), and a float64 torch reference of the encoder
and of greedy decoding after a prompt (with how clearly each choice won)."""
import math

import numpy as np

from .. import gguf
from ..gguf import U32, I32
from . import encdec_ref, sortformer

ARCH = "canary"

SPECIALS = ["<unk>", "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>", "<pad>", "<|transcribe|>",
            "<|translate|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>",
            "<|emo:undefined|>", "<|en|>", "<|de|>"]
WORDS = ["\u2581", "\u2581hello", "\u2581world", "\u2581se", "ven", "\u2581eight", "\u2581n", "ine", "\u2581a", "b",
         "c", "\u2581the", "s", "ing", "\u2581to", "ed", "\u2581of", "\u2581and", "er", "\u2581in", "ly", "\u2581it",
         "\u2581on", "es", "\u2581is"]
PIECES = SPECIALS + WORDS
TYPES = [2] + [3] * (len(SPECIALS) - 1) + [1] * len(WORDS)
ID = {p: i for i, p in enumerate(PIECES)}


def config(size="tiny"):
    if size == "tiny":
        return dict(n_layers=2, d_model=16, n_heads=2, d_ff=32, kernel=5, sub=8, ch=4, num_mels=128,
                    dec_layers=2, E=24, dec_heads=2, dec_ff=40, max_pos=64, vocab=len(PIECES), proj=True,
                    activation="relu", sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                    pos_emb_max_len=5000)
    if size == "full":
        # The 1B layout: 24 encoder blocks at 1024, four decoder layers, a 16384-token vocabulary.
        return dict(n_layers=24, d_model=1024, n_heads=8, d_ff=4096, kernel=9, sub=8, ch=256, num_mels=128,
                    dec_layers=4, E=1024, dec_heads=8, dec_ff=4096, max_pos=1024, vocab=16384, proj=False,
                    activation="relu", sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                    pos_emb_max_len=5000)
    raise ValueError(size)


def freq_bins(n):
    for _ in range(3):
        n = (n - 1) // 2 + 1
    return n


def enc_frames(n):
    return freq_bins(n)


def pieces(c):
    if c["vocab"] == len(PIECES):
        return PIECES, TYPES
    extra = c["vocab"] - len(PIECES)
    return PIECES + [f"\u2581w{i}" for i in range(extra)], TYPES + [1] * extra


def tensors(c):
    sc = dict(d_enc=c["d_model"], enc_ff=c["d_ff"], kernel=c["kernel"], ch=c["ch"], enc_heads=c["n_heads"],
              num_mels=c["num_mels"], enc_layers=c["n_layers"])
    out = []
    for name, shape, role in sortformer.conformer_tensors(sc):
        if name == "enc.pre_encode.out.weight":
            shape = (c["d_model"], c["ch"] * freq_bins(c["num_mels"]))
        out.append((name, shape, role))
    D, E, I, P, V = c["d_model"], c["E"], c["dec_ff"], c["max_pos"], c["vocab"]
    if c["proj"]:
        out += [("enc.proj.weight", (E, D), "matrix"), ("enc.proj.bias", (E,), "bias")]
    out += [("dec.embed.token.weight", (V, E), "embed"), ("dec.embed.pos_enc", (P, E), "pos"),
            ("dec.embed.norm.weight", (E,), "norm1"), ("dec.embed.norm.bias", (E,), "bias")]
    for l in range(c["dec_layers"]):
        b = f"dec.layer.{l}."
        out += [(b + "norm1.weight", (E,), "norm1"), (b + "norm1.bias", (E,), "bias")]
        for a in ("self_attn", "cross_attn"):
            if a == "cross_attn":
                out += [(b + "norm2.weight", (E,), "norm1"), (b + "norm2.bias", (E,), "bias")]
            for p in ("q", "k", "v", "o"):
                out += [(b + f"{a}.{p}.weight", (E, E), "matrix"), (b + f"{a}.{p}.bias", (E,), "bias")]
        out += [(b + "norm3.weight", (E,), "norm1"), (b + "norm3.bias", (E,), "bias"),
                (b + "ffn.up.weight", (I, E), "matrix"), (b + "ffn.up.bias", (I,), "bias"),
                (b + "ffn.down.weight", (E, I), "matrix"), (b + "ffn.down.bias", (E,), "bias")]
    out += [("dec.norm.weight", (E,), "norm1"), ("dec.norm.bias", (E,), "bias"),
            ("dec.head.weight", (V, E), "head"), ("dec.head.bias", (V,), "bias")]
    return out


def random_values(role, shape, rng):
    if role == "embed":
        return rng.standard_normal(shape).astype(np.float32)
    if role == "pos":
        return (0.5 * rng.standard_normal(shape)).astype(np.float32)
    if role == "head":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(3.0 / math.sqrt(shape[1]))
    return sortformer.random_values(role, shape, rng)


def weights(c, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c)}


def stored_type(role, shape, wtype):
    if role in ("embed", "pos"):
        return gguf.GGML_F32
    return sortformer.stored_type(role, shape, wtype)


def keys(c, eos):
    k = "stt.canary."
    out = [("general.architecture", ARCH), ("stt.variant", "canary-test"),
           (k + "encoder.n_layers", U32(c["n_layers"])), (k + "encoder.d_model", U32(c["d_model"])),
           (k + "encoder.n_heads", U32(c["n_heads"])), (k + "encoder.d_ff", U32(c["d_ff"])),
           (k + "encoder.conv_kernel", U32(c["kernel"])), (k + "encoder.subsampling_factor", U32(c["sub"])),
           (k + "encoder.subsampling_channels", U32(c["ch"])),
           (k + "encoder.pos_emb_max_len", U32(c["pos_emb_max_len"])), (k + "encoder.use_bias", True),
           (k + "decoder.n_layers", U32(c["dec_layers"])), (k + "decoder.d_model", U32(c["E"])),
           (k + "decoder.n_heads", U32(c["dec_heads"])), (k + "decoder.d_ff", U32(c["dec_ff"])),
           (k + "decoder.max_position", U32(c["max_pos"])), (k + "decoder.vocab_size", U32(c["vocab"])),
           (k + "decoder.activation", c["activation"]), (k + "decoder.encoder_decoder_proj", c["proj"]),
           (k + "tokenizer.prompt_format", "canary"),
           (k + "special.startoftranscript_id", I32(ID["<|startoftranscript|>"])),
           (k + "special.startofcontext_id", I32(ID["<|startofcontext|>"])),
           (k + "special.endoftext_id", I32(eos)), (k + "special.pad_id", I32(ID["<pad>"])),
           (k + "special.pnc_id", I32(ID["<|pnc|>"])), (k + "special.nopnc_id", I32(ID["<|nopnc|>"])),
           (k + "special.noitn_id", I32(ID["<|noitn|>"])), (k + "special.notimestamp_id", I32(ID["<|notimestamp|>"])),
           (k + "special.nodiarize_id", I32(ID["<|nodiarize|>"])),
           (k + "special.transcribe_id", I32(ID["<|transcribe|>"])),
           (k + "special.translate_id", I32(ID["<|translate|>"])),
           (k + "tokenizer.lang_codes", ["en", "de"]), ("general.languages", ["en", "de", "fr"]),
           (k + "special.lang.en_id", I32(ID["<|en|>"])), (k + "special.lang.de_id", I32(ID["<|de|>"])),
           ("stt.translation.pairs", ["en>de", "de>en"]),
           ("stt.frontend.type", "mel"), ("stt.frontend.num_mels", U32(c["num_mels"])),
           ("stt.frontend.sample_rate", U32(c["sample_rate"])), ("stt.frontend.n_fft", U32(c["n_fft"])),
           ("stt.frontend.win_length", U32(c["win_length"])), ("stt.frontend.hop_length", U32(c["hop_length"])),
           ("stt.frontend.window", "hann"), ("stt.frontend.normalize", "per_feature"),
           ("stt.frontend.dither", 1e-5), ("stt.frontend.pre_emphasis", 0.97), ("stt.frontend.f_min", 0.0),
           ("stt.frontend.f_max", 8000.0), ("stt.frontend.pad_mode", "constant"),
           ("tokenizer.ggml.model", "unigram"), ("tokenizer.ggml.tokens", pieces(c)[0]),
           ("tokenizer.ggml.scores", [float(-i) for i in range(c["vocab"])]),
           ("tokenizer.ggml.token_type", [I32(t) for t in pieces(c)[1]]),
           ("tokenizer.ggml.unknown_token_id", U32(0)), ("tokenizer.ggml.eos_token_id", U32(eos))]
    return out


def write(path, c, w, eos, wtype="f32"):
    wr = gguf.Writer()
    for k, v in keys(c, eos):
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


def prompt(src="en", tgt="en", pnc=True):
    task = "<|translate|>" if src != tgt else "<|transcribe|>"
    return [ID["<|startoftranscript|>"], ID[f"<|{src}|>"], ID[task], ID[f"<|{tgt}|>"], ID["<|pnc|>" if pnc else "<|nopnc|>"]]


# ---------------------------------------------------------------- torch reference

NAMES = dict(layer="dec.layer.{}.", norms=("norm1", "norm2", "norm3"), attn_out="o", ffn=("ffn.up", "ffn.down"),
             final_norm="dec.norm", head=("dec.head.weight", "dec.head.bias"))


def encoder(c, w, mel):
    """mel [n_mels, N] -> [T, E] float64 (projected when the model projects)."""
    from .. import torch_ref as R
    t = {k: R.t64(v) for k, v in w.items()}
    x = encdec_ref.fc_encoder(c, t, mel)
    if c["proj"]:
        x = x @ t["enc.proj.weight"].T + t["enc.proj.bias"]
    return x


def decoder_logits(c, w, enc, ids):
    """Raw logits [n, V] for the token ids at positions 0 .. n - 1 over the encoder rows."""
    from .. import torch_ref as R
    return encdec_ref.decoder_logits(c, {k: R.t64(v) for k, v in w.items()}, enc, ids, NAMES)


def greedy(c, w, enc, start, n_steps):
    """Greedy ids after the prompt `start`, with the top-two margin of each choice."""
    return encdec_ref.greedy(lambda ids: decoder_logits(c, w, enc, ids), start, n_steps, c["max_pos"])
