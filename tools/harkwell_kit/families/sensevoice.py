"""SenseVoice: Kaldi fbank LFR + CMVN -> four query rows -> SANM encoder -> CTC head, with the real tensor
names and keys. A small scored ("unigram") vocabulary with the language, event, emotion and normalisation
control tokens; blank is id 0."""
import numpy as np

from .. import gguf
from ..gguf import U32

ARCH = "sensevoice"
CONTROL = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|HAPPY|>", "<|NEUTRAL|>",
           "<|Speech|>", "<|BGM|>", "<|withitn|>", "<|woitn|>"]
WORDS = ["\u2581hello", "\u2581world", "\u2581he", "llo", "\u2581wor", "ld", "\u2581\u4f60\u597d", "\u4e16\u754c",
         "\u2581a", "b", "c", "<0x41>", "\u2581the", "s", "\u2581go", "od", "\u2581\u8bed", "\u97f3", "!", "\u2581,"]
# Query-table rows as the published model numbers them.
ROWS = dict(lang_auto=0, lang_zh=3, lang_en=4, lang_yue=7, lang_ja=11, lang_ko=12, lang_nospeech=13,
            withitn=14, woitn=15)


def config(size="tiny"):
    if size == "tiny":
        return dict(num_mels=8, lfr_m=7, lfr_n=6, sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                    n_blocks=3, tp_blocks=2, d_model=32, heads=4, d_ff=48, kernel=5, vocab=None)
    if size == "full":
        # SenseVoice-Small: 50 + 20 SANM blocks of width 512.
        return dict(num_mels=80, lfr_m=7, lfr_n=6, sample_rate=16000, n_fft=400, win_length=400, hop_length=160,
                    n_blocks=50, tp_blocks=20, d_model=512, heads=4, d_ff=2048, kernel=11, vocab=25055)
    raise ValueError(size)


class Vocab:
    """<unk> (the blank), <s>, </s>, word pieces, control tokens; padded with unused pieces to `size`."""

    def __init__(self, size=None):
        self.pieces = ["<unk>", "<s>", "</s>"] + WORDS + CONTROL
        n = 0
        while size is not None and len(self.pieces) < size:
            self.pieces.append(f"\u2581unused{n}")
            n += 1
        self.ids = {p: i for i, p in enumerate(self.pieces)}

    def token_types(self):
        return [3 if p in CONTROL or p in ("<unk>", "<s>", "</s>") else 1 for p in self.pieces]

    def is_control(self, i):
        return self.token_types()[i] == 3

    def decode(self, ids):
        out = bytearray()
        for i in ids:
            p = self.pieces[i]
            if len(p) == 6 and p.startswith("<0x") and p.endswith(">"):
                out.append(int(p[3:5], 16))
            else:
                out += p.replace("\u2581", " ").encode("utf-8")
        return out.decode("utf-8", errors="replace")


def vocab(cfg):
    return Vocab(cfg["vocab"])


def d_input(c):
    return c["num_mels"] * c["lfr_m"]


def _sanm_shapes(prefix, d_in, c):
    dm, dff, K = c["d_model"], c["d_ff"], c["kernel"]
    return [(prefix + ".norm_attn.weight", (d_in,), "norm1"), (prefix + ".norm_attn.bias", (d_in,), "bias"),
            (prefix + ".attn.qkv.weight", (3 * dm, d_in), "matrix"), (prefix + ".attn.qkv.bias", (3 * dm,), "bias"),
            (prefix + ".attn.out.weight", (dm, dm), "matrix"), (prefix + ".attn.out.bias", (dm,), "bias"),
            (prefix + ".attn.fsmn.weight", (dm, 1, K), "fsmn"),
            (prefix + ".norm_ffn.weight", (dm,), "norm1"), (prefix + ".norm_ffn.bias", (dm,), "bias"),
            (prefix + ".ffn.fc1.weight", (dff, dm), "matrix"), (prefix + ".ffn.fc1.bias", (dff,), "bias"),
            (prefix + ".ffn.fc2.weight", (dm, dff), "matrix"), (prefix + ".ffn.fc2.bias", (dm,), "bias")]


def tensors(c, n_vocab):
    dm, di = c["d_model"], d_input(c)
    out = [("frontend.cmvn.shift", (di,), "cmvn_shift"), ("frontend.cmvn.scale", (di,), "cmvn_scale"),
           ("enc.embed.weight", (16, di), "embed")]
    out += _sanm_shapes("enc.encoders0.0", di, c)
    for i in range(c["n_blocks"] - 1):
        out += _sanm_shapes(f"enc.encoders.{i}", dm, c)
    out += [("enc.after_norm.weight", (dm,), "norm1"), ("enc.after_norm.bias", (dm,), "bias")]
    for i in range(c["tp_blocks"]):
        out += _sanm_shapes(f"enc.tp_encoders.{i}", dm, c)
    out += [("enc.tp_norm.weight", (dm,), "norm1"), ("enc.tp_norm.bias", (dm,), "bias"),
            ("ctc.head.weight", (n_vocab, dm), "head"), ("ctc.head.bias", (n_vocab,), "head_bias")]
    return out


def stored_type(role, shape, wtype):
    if role in ("matrix", "head") and wtype != "f32":
        if wtype == "q8_0" and shape[-1] % gguf.QK8_0 == 0:
            return gguf.GGML_Q8_0
        return gguf.GGML_F16
    if role == "fsmn" and wtype != "f32":
        return gguf.GGML_F16
    return gguf.GGML_F32


def random_values(role, shape, rng):
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role in ("bias", "head_bias"):
        b = rng.uniform(-0.1, 0.1, shape).astype(np.float32)
        if role == "head_bias":
            b[0] += np.float32(1.0)  # blanks between the labels, as a trained head gives
        return b
    if role == "cmvn_shift":
        return rng.uniform(-12.0, -8.0, shape).astype(np.float32)
    if role == "cmvn_scale":
        return rng.uniform(0.2, 0.4, shape).astype(np.float32)
    if role == "embed":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32)
    scale = 3.0 if role == "head" else 1.5
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(scale / np.sqrt(shape[-1]))


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, n_vocab)}


def keys(c, voc):
    out = [("general.architecture", ARCH), ("stt.variant", "sensevoice-test"),
           ("stt.sensevoice.encoder.n_blocks", U32(c["n_blocks"])),
           ("stt.sensevoice.encoder.tp_blocks", U32(c["tp_blocks"])),
           ("stt.sensevoice.encoder.d_model", U32(c["d_model"])),
           ("stt.sensevoice.encoder.d_input", U32(d_input(c))),
           ("stt.sensevoice.encoder.n_heads", U32(c["heads"])),
           ("stt.sensevoice.encoder.d_ff", U32(c["d_ff"])),
           ("stt.sensevoice.encoder.kernel_size", U32(c["kernel"])),
           ("stt.sensevoice.encoder.sanm_shift", U32(0)),
           ("stt.sensevoice.encoder.attention_type", "sanm"),
           ("stt.sensevoice.encoder.normalize_before", True)]
    out += [(f"stt.sensevoice.special.{k}", U32(v)) for k, v in ROWS.items()]
    out += [("stt.frontend.type", "kaldi_fbank_lfr"), ("stt.frontend.num_mels", U32(c["num_mels"])),
            ("stt.frontend.sample_rate", U32(c["sample_rate"])), ("stt.frontend.n_fft", U32(c["n_fft"])),
            ("stt.frontend.win_length", U32(c["win_length"])), ("stt.frontend.hop_length", U32(c["hop_length"])),
            ("stt.frontend.window", "hamming"), ("stt.frontend.normalize", "per_feature"),
            ("stt.frontend.fbank_style", "kaldi_htk"), ("stt.frontend.dither", 0.0),
            ("stt.frontend.upscale_samples", True), ("stt.frontend.snip_edges", True),
            ("stt.frontend.lfr_m", U32(c["lfr_m"])), ("stt.frontend.lfr_n", U32(c["lfr_n"])),
            ("tokenizer.ggml.model", "unigram"), ("tokenizer.ggml.tokens", voc.pieces),
            ("tokenizer.ggml.token_type", voc.token_types()),
            ("tokenizer.ggml.unknown_token_id", U32(0))]
    return out


def write(path, c, voc, w, wtype):
    wr = gguf.Writer()
    for k, v in keys(c, voc):
        wr.key(k, v)
    for name, shape, role in tensors(c, len(voc.pieces)):
        values = w[name] if isinstance(w, dict) else (lambda r=role, s=shape: w(r, s))
        wr.tensor(name, values, stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


def as_stored(c, n_vocab, w, wtype):
    return {name: gguf.stored(w[name], stored_type(role, shape, wtype)) for name, shape, role in tensors(c, n_vocab)}


def frontend_params(c):
    return dict(num_mels=c["num_mels"], sample_rate=c["sample_rate"], frame_length=c["win_length"],
                frame_shift=c["hop_length"], lfr_m=c["lfr_m"], lfr_n=c["lfr_n"], feat_dim=d_input(c),
                upscale_samples=True, apply_cmvn=True)


# ---------------------------------------------------------------- torch reference

def reference(c, w, feats, lid, textnorm):
    """feats [T, d_input] (after CMVN) -> log-probabilities [T + 4, V], greedy labels and their margins."""
    import torch
    from .. import torch_ref as R

    t = {k: R.t64(v) for k, v in w.items()}

    def sanm(prefix, x, residual):
        g = lambda n: t[f"{prefix}.{n}"]
        q = {"norm_attn_w": g("norm_attn.weight"), "norm_attn_b": g("norm_attn.bias"),
             "qkv_w": g("attn.qkv.weight"), "qkv_b": g("attn.qkv.bias"),
             "out_w": g("attn.out.weight"), "out_b": g("attn.out.bias"), "fsmn_w": g("attn.fsmn.weight"),
             "norm_ffn_w": g("norm_ffn.weight"), "norm_ffn_b": g("norm_ffn.bias"),
             "fc1_w": g("ffn.fc1.weight"), "fc1_b": g("ffn.fc1.bias"),
             "fc2_w": g("ffn.fc2.weight"), "fc2_b": g("ffn.fc2.bias")}
        return R.sanm_block(x, q, c["heads"], c["kernel"], residual)

    emb = t["enc.embed.weight"]
    prefix = emb[torch.tensor([lid, 1, 2, textnorm])]
    x = torch.cat([prefix, R.t64(feats)])
    L = x.shape[0]
    x = x * np.sqrt(np.float32(c["d_model"])).astype(np.float64) + R.sinusoidal_pe(d_input(c), L)
    x = sanm("enc.encoders0.0", x, False)
    for i in range(c["n_blocks"] - 1):
        x = sanm(f"enc.encoders.{i}", x, True)
    x = R.layer_norm(x, t["enc.after_norm.weight"], t["enc.after_norm.bias"], 1e-12)
    for i in range(c["tp_blocks"]):
        x = sanm(f"enc.tp_encoders.{i}", x, True)
    x = R.layer_norm(x, t["enc.tp_norm.weight"], t["enc.tp_norm.bias"], 1e-12)
    logits = x @ t["ctc.head.weight"].T + t["ctc.head.bias"]
    lp = torch.log_softmax(logits, dim=-1)
    top = torch.topk(lp, 2, dim=-1).values
    return dict(log_probs=lp.numpy(), labels=[int(a) for a in torch.argmax(lp, dim=-1)],
                margin=float((top[:, 0] - top[:, 1]).min()))


def collapse(labels, blank=0):
    out, prev = [], -1
    for k in labels:
        if k != prev and k != blank:
            out.append(k)
        prev = k
    return out
