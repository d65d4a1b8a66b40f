"""Voxtral: Whisper-style encoder over fixed mel windows + frame-stacking projector + Llama-style decoder with a
separate output head, with the real tensor names and keys.

config(size) gives the dimensions ("tiny" for tests, "full" for benchmarks); weights(c, n_vocab, seed) random
values in numpy order (torch layout); write(path, c, voc, w, wtype) the GGUF; reference(...) in torch
(imported only when asked, so writing a model needs numpy alone)."""
import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32

ARCH = "voxtral"
SPECIALS = ["<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"]
WORDS = ["lang", ":", "en", "fr", "Translate", " this", " to", " French", " English", ".", " hello", " world",
         " seven", " eight"]


def config(size="tiny"):
    if size == "tiny":
        # 0.2 s windows: 20 mel frames -> 10 encoder frames -> 5 audio tokens.
        return dict(num_mels=16, sample_rate=16000, n_fft=400, win_length=400, hop_length=160, n_samples=3200,
                    nb_max_frames=20, enc_layers=2, d_model=32, enc_heads=4, ffn=64, max_source=10, downsample=2,
                    dec_layers=2, hidden=32, inter=48, heads=4, kv_heads=2, head_dim=8, max_pos=2048,
                    rms_eps=1e-5, theta=100000.0, vocab=None)
    if size == "full":
        # The published Voxtral-Mini-3B geometry: Whisper-large encoder, 3B Llama-style decoder, 30 s windows.
        return dict(num_mels=128, sample_rate=16000, n_fft=400, win_length=400, hop_length=160, n_samples=480000,
                    nb_max_frames=3000, enc_layers=32, d_model=1280, enc_heads=20, ffn=5120, max_source=1500,
                    downsample=4, dec_layers=30, hidden=3072, inter=8192, heads=32, kv_heads=8, head_dim=128,
                    max_pos=131072, rms_eps=1e-5, theta=100000000.0, vocab=131072)
    raise ValueError(size)


def vocab(c):
    return Vocab(WORDS, SPECIALS, size=c["vocab"])


def tokens_per_window(c):
    return c["max_source"] // c["downsample"]


def mel_config(c):
    return dict(sample_rate=c["sample_rate"], n_mels=c["num_mels"], n_fft=c["n_fft"], win_length=c["win_length"],
                hop_length=c["hop_length"], pre_emphasis=0.0, f_min=0.0, f_max=8000.0, pad_mode="reflect",
                window="hann_periodic", normalize="global", global_log_mel_max=1.5, log_floor=0.0,
                ceil_frame_count=False)


# ---------------------------------------------------------------- tensor table

def tensors(c, n_vocab):
    """(name, numpy shape, role) in file order; role picks the random range and the stored type."""
    d, f, M, P = c["d_model"], c["ffn"], c["num_mels"], c["max_source"]
    H, I, hd = c["hidden"], c["inter"], c["head_dim"]
    Q, K = c["heads"] * hd, c["kv_heads"] * hd
    out = [("enc.conv.0.weight", (d, M, 3), "conv"), ("enc.conv.0.bias", (d,), "bias"),
           ("enc.conv.1.weight", (d, d, 3), "conv"), ("enc.conv.1.bias", (d,), "bias"),
           ("enc.pos_emb.weight", (P, d), "pos"),
           ("enc.ln_post.weight", (d,), "norm1"), ("enc.ln_post.bias", (d,), "bias")]
    for i in range(c["enc_layers"]):
        p = f"enc.blocks.{i}"
        out += [(p + ".norm_attn.weight", (d,), "norm1"), (p + ".norm_attn.bias", (d,), "bias"),
                (p + ".attn.q.weight", (d, d), "matrix"), (p + ".attn.q.bias", (d,), "bias"),
                (p + ".attn.k.weight", (d, d), "matrix"),
                (p + ".attn.v.weight", (d, d), "matrix"), (p + ".attn.v.bias", (d,), "bias"),
                (p + ".attn.out.weight", (d, d), "matrix"), (p + ".attn.out.bias", (d,), "bias"),
                (p + ".norm_ffn.weight", (d,), "norm1"), (p + ".norm_ffn.bias", (d,), "bias"),
                (p + ".ffn.fc1.weight", (f, d), "matrix"), (p + ".ffn.fc1.bias", (f,), "bias"),
                (p + ".ffn.fc2.weight", (d, f), "matrix"), (p + ".ffn.fc2.bias", (d,), "bias")]
    out += [("proj.linear_1.weight", (H, d * c["downsample"]), "matrix"), ("proj.linear_2.weight", (H, H), "matrix"),
            ("dec.token_embd.weight", (n_vocab, H), "embed"), ("dec.output.weight", (n_vocab, H), "matrix")]
    for i in range(c["dec_layers"]):
        p = f"dec.blocks.{i}"
        out += [(p + ".norm_attn.weight", (H,), "norm1"), (p + ".norm_ffn.weight", (H,), "norm1"),
                (p + ".attn.q.weight", (Q, H), "matrix"), (p + ".attn.k.weight", (K, H), "matrix"),
                (p + ".attn.v.weight", (K, H), "matrix"), (p + ".attn.o.weight", (H, Q), "matrix"),
                (p + ".ffn.gate.weight", (I, H), "matrix"), (p + ".ffn.up.weight", (I, H), "matrix"),
                (p + ".ffn.down.weight", (H, I), "matrix")]
    out.append(("dec.output_norm.weight", (H,), "norm1"))
    return out


def stored_type(role, shape, wtype):
    """The element type a tensor is written with for a model of type wtype ("f32", "f16", "q8_0")."""
    if role in ("norm1", "bias", "pos") or wtype == "f32":
        return gguf.GGML_F32
    if role == "conv" or wtype == "f16":
        return gguf.GGML_F16
    # Q8_0 blocks run along ne0; a width that does not split into them stays F16.
    return gguf.GGML_Q8_0 if shape[-1] % gguf.QK8_0 == 0 else gguf.GGML_F16


def random_values(role, shape, rng):
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role in ("embed", "pos"):
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32)
    fan_in = shape[-1] * (shape[-2] if role == "conv" else 1)
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(1.5 / np.sqrt(fan_in))


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- file

def keys(c, voc, eos_id):
    m = mel_config(c)
    return [
        ("general.architecture", ARCH), ("stt.variant", "voxtral-test"),
        ("stt.voxtral.encoder.n_layers", U32(c["enc_layers"])),
        ("stt.voxtral.encoder.d_model", U32(c["d_model"])),
        ("stt.voxtral.encoder.n_heads", U32(c["enc_heads"])),
        ("stt.voxtral.encoder.head_dim", U32(c["d_model"] // c["enc_heads"])),
        ("stt.voxtral.encoder.ffn_dim", U32(c["ffn"])),
        ("stt.voxtral.encoder.num_mel_bins", U32(c["num_mels"])),
        ("stt.voxtral.encoder.max_source_positions", U32(c["max_source"])),
        ("stt.voxtral.encoder.activation", "gelu"),
        ("stt.voxtral.projector.downsample_factor", U32(c["downsample"])),
        ("stt.voxtral.projector.input_dim", U32(c["d_model"] * c["downsample"])),
        ("stt.voxtral.projector.hidden_act", "gelu"),
        ("stt.voxtral.decoder.n_layers", U32(c["dec_layers"])),
        ("stt.voxtral.decoder.hidden_size", U32(c["hidden"])),
        ("stt.voxtral.decoder.intermediate_size", U32(c["inter"])),
        ("stt.voxtral.decoder.n_heads", U32(c["heads"])),
        ("stt.voxtral.decoder.n_kv_heads", U32(c["kv_heads"])),
        ("stt.voxtral.decoder.head_dim", U32(c["head_dim"])),
        ("stt.voxtral.decoder.hidden_act", "silu"),
        ("stt.voxtral.decoder.rms_norm_eps", float(c["rms_eps"])),
        ("stt.voxtral.decoder.rope_theta", float(c["theta"])),
        ("stt.voxtral.decoder.max_position_embeddings", U32(c["max_pos"])),
        ("stt.voxtral.decoder.tie_word_embeddings", False),
        ("stt.voxtral.decoder.vocab_size", U32(len(voc.pieces))),
        ("stt.voxtral.audio_token_id", U32(voc.specials["[AUDIO]"])),
        ("stt.frontend.type", "mel"),
        ("stt.frontend.num_mels", U32(c["num_mels"])),
        ("stt.frontend.sample_rate", U32(c["sample_rate"])),
        ("stt.frontend.n_fft", U32(c["n_fft"])),
        ("stt.frontend.win_length", U32(c["win_length"])),
        ("stt.frontend.hop_length", U32(c["hop_length"])),
        ("stt.frontend.window", m["window"]),
        ("stt.frontend.normalize", m["normalize"]),
        ("stt.frontend.dither", 0.0),
        ("stt.frontend.pre_emphasis", m["pre_emphasis"]),
        ("stt.frontend.f_min", m["f_min"]),
        ("stt.frontend.f_max", m["f_max"]),
        ("stt.frontend.pad_mode", m["pad_mode"]),
        ("stt.frontend.mel_norm", "slaney"),
        ("stt.frontend.center", True),
        ("stt.frontend.chunk_length", U32(0)),
        ("stt.frontend.n_samples", U32(c["n_samples"])),
        ("stt.frontend.nb_max_frames", U32(c["nb_max_frames"])),
        ("general.languages", ["en", "fr", "de"]),
        ("tokenizer.ggml.model", "gpt2"),
        ("tokenizer.ggml.pre", "qwen2"),
        ("tokenizer.ggml.tokens", voc.pieces),
        ("tokenizer.ggml.token_type", voc.token_types()),
        ("tokenizer.ggml.merges", voc.merges),
        ("tokenizer.ggml.bos_token_id", U32(voc.specials["<s>"])),
        ("tokenizer.ggml.eos_token_id", U32(eos_id)),
    ]


def write(path, c, voc, w, wtype, eos_id):
    """w: name -> values, or a function of (role, shape) that makes them on the fly (full-size models)."""
    wr = gguf.Writer()
    for k, v in keys(c, voc, eos_id):
        wr.key(k, v)
    for name, shape, role in tensors(c, len(voc.pieces)):
        values = w[name] if isinstance(w, dict) else (lambda r=role, s=shape: w(r, s))
        wr.tensor(name, values, stored_type(role, shape, wtype), shape=shape)
    wr.write(path)


def as_stored(c, n_vocab, w, wtype):
    """The values the C++ side computes with for a model of type wtype."""
    return {name: gguf.stored(w[name], stored_type(role, shape, wtype)) for name, shape, role in tensors(c, n_vocab)}


def as_converted(c, n_vocab, w, wtype):
    """The values of the F32 model after the C++ tests convert it: convolutions to F16, every other matrix to
    wtype where its rows split into Q8_0 blocks (else it stays F32)."""
    def gtype(role, shape):
        if role == "conv":
            return gguf.GGML_F16
        if role in ("matrix", "embed") and (wtype == "f16" or shape[-1] % gguf.QK8_0 == 0):
            return gguf.TYPE_NAMES[wtype]
        return gguf.GGML_F32
    return {name: gguf.stored(w[name], gtype(role, shape)) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- prompts

def transcription_prompt(voc, n_audio, language=None):
    s = voc.specials
    ids = [s["<s>"], s["[INST]"], s["[BEGIN_AUDIO]"]] + [s["[AUDIO]"]] * n_audio + [s["[/INST]"]]
    if language:
        ids += voc.encode("lang:" + language)
    return ids + [s["[TRANSCRIBE]"]]


def instruct_prompt(voc, n_audio, instruction):
    s = voc.specials
    return ([s["<s>"], s["[INST]"], s["[BEGIN_AUDIO]"]] + [s["[AUDIO]"]] * n_audio + voc.encode(instruction)
            + [s["[/INST]"]])


# ---------------------------------------------------------------- torch reference

def windows_of(c, x):
    """The sample buffer padded with silence to whole windows."""
    S = c["n_samples"]
    W = max(1, -(-len(x) // S))
    padded = np.zeros(W * S, np.float32)
    padded[:len(x)] = x
    return padded, W


def encode_window(c, t, mel):
    """mel [M, F] (float64 tensor) -> encoder out [F/2, d], projector out [F/2/ds, H]."""
    import torch
    import torch.nn.functional as F
    from .. import torch_ref as R

    x = F.gelu(F.conv1d(mel[None], t["enc.conv.0.weight"], t["enc.conv.0.bias"], padding=1))
    x = F.gelu(F.conv1d(x, t["enc.conv.1.weight"], t["enc.conv.1.bias"], stride=2, padding=1))[0].T
    x = x + t["enc.pos_emb.weight"][:x.shape[0]]
    T, d, nh = x.shape[0], c["d_model"], c["enc_heads"]
    hd = d // nh
    for i in range(c["enc_layers"]):
        g = lambda n: t[f"enc.blocks.{i}.{n}"]
        a = R.layer_norm(x, g("norm_attn.weight"), g("norm_attn.bias"), 1e-5)
        q = (a @ g("attn.q.weight").T + g("attn.q.bias")).reshape(T, nh, hd).transpose(0, 1)
        k = (a @ g("attn.k.weight").T).reshape(T, nh, hd).transpose(0, 1)
        v = (a @ g("attn.v.weight").T + g("attn.v.bias")).reshape(T, nh, hd).transpose(0, 1)
        o = (torch.softmax(q @ k.transpose(1, 2) / np.sqrt(hd), dim=-1) @ v).transpose(0, 1).reshape(T, d)
        x = x + o @ g("attn.out.weight").T + g("attn.out.bias")
        f = R.layer_norm(x, g("norm_ffn.weight"), g("norm_ffn.bias"), 1e-5)
        x = x + F.gelu(f @ g("ffn.fc1.weight").T + g("ffn.fc1.bias")) @ g("ffn.fc2.weight").T + g("ffn.fc2.bias")
    enc = R.layer_norm(x, t["enc.ln_post.weight"], t["enc.ln_post.bias"], 1e-5)
    stacked = enc.reshape(T // c["downsample"], d * c["downsample"])
    proj = F.gelu(stacked @ t["proj.linear_1.weight"].T) @ t["proj.linear_2.weight"].T
    return enc, proj


def decoder(c, t):
    from .. import torch_ref as R

    layers = []
    for i in range(c["dec_layers"]):
        g = lambda n: t[f"dec.blocks.{i}.{n}.weight"]
        layers.append({"attn_norm": g("norm_attn"), "ffn_norm": g("norm_ffn"), "wq": g("attn.q"), "wk": g("attn.k"),
                       "wv": g("attn.v"), "wo": g("attn.o"), "ffn_gate": g("ffn.gate"), "ffn_up": g("ffn.up"),
                       "ffn_down": g("ffn.down")})
    return R.QwenDecoder(layers, t["dec.token_embd.weight"], t["dec.output_norm.weight"], c["heads"], c["kv_heads"],
                         c["head_dim"], c["rms_eps"], c["theta"], head=t["dec.output.weight"])


def reference(c, w, samples, voc, n_steps, language=None, instruction=None):
    """samples -> mel of the padded buffer, encoder/projector out per window, prompt, greedy ids and margins."""
    import sys
    import os
    import torch
    from .. import torch_ref as R

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "fixtures"))
    from harkwell_frontend_goldens import log_mel

    t = {k: R.t64(v) for k, v in w.items()}
    padded, W = windows_of(c, samples)
    mel = log_mel(padded, mel_config(c))  # [M, W * F]
    F_ = c["nb_max_frames"]
    encs, projs = [], []
    for i in range(W):
        e, p = encode_window(c, t, R.t64(mel[:, i * F_:(i + 1) * F_]))
        encs.append(e)
        projs.append(p)
    audio = torch.cat(projs)
    A = audio.shape[0]
    ids = instruct_prompt(voc, A, instruction) if instruction else transcription_prompt(voc, A, language)
    dec = decoder(c, t)
    emb = dec.emb[torch.tensor(ids)]
    emb[3:3 + A] = audio
    gen, margins = R.greedy(dec, emb, 0, n_steps)
    first = decoder(c, t).forward(emb, 0)[-1].numpy()  # the prefill's logits of the last prompt row
    return dict(mel=mel, enc=torch.cat(encs).numpy(), proj=audio.numpy(), prompt=ids, ids=gen, margins=margins, W=W,
                logits=first)
