"""Moss: chunked log-mel -> Whisper-style encoder -> merge adaptor -> Qwen-style decoder, with the real tensor
names and keys. config(size), tensors(), keys(), write() need numpy only; reference() needs torch."""
import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32

ARCH = "moss"
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>"]
WORDS = ["user", "assistant", "hello", " world", "[S1]", "[S2]", "你好"]


def config(size="tiny"):
    if size == "tiny":
        # 0.8 s chunks: 80 mel frames, 40 encoder frames, 10 audio tokens per chunk.
        return dict(sample_rate=16000, num_mels=8, n_fft=400, win_length=400, hop_length=160, n_samples=12800,
                    enc_layers=2, d_model=32, enc_heads=4, ffn=48, max_source=40, merge=4,
                    dec_layers=2, hidden=32, inter=48, heads=4, kv_heads=2, head_dim=8, max_pos=2048,
                    rms_eps=1e-6, theta=10000.0, tokens_per_second=12.5, marker_every=1, vocab=None)
    if size == "full":
        # Whisper-medium-size encoder over 30 s chunks, a 0.6B-class decoder.
        return dict(sample_rate=16000, num_mels=128, n_fft=400, win_length=400, hop_length=160, n_samples=480000,
                    enc_layers=24, d_model=1024, enc_heads=16, ffn=4096, max_source=1500, merge=4,
                    dec_layers=28, hidden=1024, inter=3072, heads=16, kv_heads=8, head_dim=128, max_pos=40960,
                    rms_eps=1e-6, theta=1000000.0, tokens_per_second=12.5, marker_every=1, vocab=151936)
    raise ValueError(size)


def vocab(cfg):
    return Vocab(WORDS, SPECIALS, size=cfg["vocab"])


def prompt_parts(voc):
    s = voc.specials
    prefix = [s["<|im_start|>"]] + voc_encode(voc, "user\n")
    suffix = [s["<|im_end|>"]] + voc_encode(voc, "\n") + [s["<|im_start|>"]] + voc_encode(voc, "assistant\n")
    return prefix, suffix


def voc_encode(voc, text):
    """Greedy longest-piece split (no regex needed): the ids only have to be fixed, not canonical."""
    units = "".join(gguf_units(text))
    out, i = [], 0
    while i < len(units):
        j = len(units)
        while j > i + 1 and units[i:j] not in voc.ids:
            j -= 1
        out.append(voc.ids[units[i:j]])
        i = j
    return out


def gguf_units(text):
    from ..bpe import to_units
    return to_units(text)


def digit_tokens(voc):
    return [voc.ids[gguf_units(str(d))] for d in range(10)]


# ---------------------------------------------------------------- tensor table

def tensors(c, n_vocab):
    """(name, numpy shape, role) in file order."""
    d, F, M = c["d_model"], c["ffn"], c["num_mels"]
    H, I, hd = c["hidden"], c["inter"], c["head_dim"]
    Q, K = c["heads"] * hd, c["kv_heads"] * hd
    out = [("enc.conv.0.weight", (d, M, 3), "conv"), ("enc.conv.0.bias", (d,), "bias"),
           ("enc.conv.1.weight", (d, d, 3), "conv"), ("enc.conv.1.bias", (d,), "bias"),
           ("enc.pos_emb.weight", (c["max_source"], d), "table"),
           ("enc.final_norm.weight", (d,), "norm1"), ("enc.final_norm.bias", (d,), "bias")]
    for i in range(c["enc_layers"]):
        p = f"enc.blocks.{i}"
        out += [(p + ".norm_attn.weight", (d,), "norm1"), (p + ".norm_attn.bias", (d,), "bias"),
                (p + ".attn.q.weight", (d, d), "matrix"), (p + ".attn.q.bias", (d,), "bias"),
                (p + ".attn.k.weight", (d, d), "matrix"),
                (p + ".attn.v.weight", (d, d), "matrix"), (p + ".attn.v.bias", (d,), "bias"),
                (p + ".attn.out.weight", (d, d), "matrix"), (p + ".attn.out.bias", (d,), "bias"),
                (p + ".norm_ffn.weight", (d,), "norm1"), (p + ".norm_ffn.bias", (d,), "bias"),
                (p + ".ffn.fc1.weight", (F, d), "matrix"), (p + ".ffn.fc1.bias", (F,), "bias"),
                (p + ".ffn.fc2.weight", (d, F), "matrix"), (p + ".ffn.fc2.bias", (d,), "bias")]
    out += [("adaptor.fc1.weight", (H, c["merge"] * H), "matrix"), ("adaptor.fc1.bias", (H,), "bias"),
            ("adaptor.fc2.weight", (H, H), "matrix"), ("adaptor.fc2.bias", (H,), "bias"),
            ("adaptor.norm_out.weight", (H,), "norm1"), ("adaptor.norm_out.bias", (H,), "bias"),
            ("dec.token_embd.weight", (n_vocab, H), "embed")]
    for i in range(c["dec_layers"]):
        p = f"dec.blocks.{i}"
        out += [(p + ".norm_attn.weight", (H,), "norm1"), (p + ".norm_ffn.weight", (H,), "norm1"),
                (p + ".attn.q.weight", (Q, H), "matrix"), (p + ".attn.k.weight", (K, H), "matrix"),
                (p + ".attn.v.weight", (K, H), "matrix"), (p + ".attn.o.weight", (H, Q), "matrix"),
                (p + ".attn.q_norm.weight", (hd,), "norm1"), (p + ".attn.k_norm.weight", (hd,), "norm1"),
                (p + ".ffn.gate.weight", (I, H), "matrix"), (p + ".ffn.up.weight", (I, H), "matrix"),
                (p + ".ffn.down.weight", (H, I), "matrix")]
    out.append(("dec.output_norm.weight", (H,), "norm1"))
    return out


def stored_type(role, shape, wtype):
    if role in ("norm1", "bias", "table") or wtype == "f32":
        return gguf.GGML_F32
    if role == "conv" or wtype == "f16":
        return gguf.GGML_F16
    return gguf.GGML_Q8_0 if shape[-1] % gguf.QK8_0 == 0 else gguf.GGML_F16


def random_values(role, shape, rng):
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role in ("bias", "table"):
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "embed":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32)
    fan_in = int(np.prod(shape[1:]))
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(1.5 / np.sqrt(fan_in))


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- file

def keys(c, voc, eos_id):
    prefix, suffix = prompt_parts(voc)
    return [
        ("general.architecture", ARCH), ("stt.variant", "moss-test"),
        ("stt.moss.encoder.n_layers", U32(c["enc_layers"])),
        ("stt.moss.encoder.d_model", U32(c["d_model"])),
        ("stt.moss.encoder.n_heads", U32(c["enc_heads"])),
        ("stt.moss.encoder.ffn_dim", U32(c["ffn"])),
        ("stt.moss.encoder.num_mel_bins", U32(c["num_mels"])),
        ("stt.moss.encoder.max_source_positions", U32(c["max_source"])),
        ("stt.moss.encoder.activation", "gelu"),
        ("stt.moss.adaptor.input_dim", U32(c["merge"] * c["hidden"])),
        ("stt.moss.audio_merge_size", U32(c["merge"])),
        ("stt.moss.decoder.n_layers", U32(c["dec_layers"])),
        ("stt.moss.decoder.hidden_size", U32(c["hidden"])),
        ("stt.moss.decoder.intermediate_size", U32(c["inter"])),
        ("stt.moss.decoder.n_heads", U32(c["heads"])),
        ("stt.moss.decoder.n_kv_heads", U32(c["kv_heads"])),
        ("stt.moss.decoder.head_dim", U32(c["head_dim"])),
        ("stt.moss.decoder.hidden_act", "silu"),
        ("stt.moss.decoder.rms_norm_eps", float(c["rms_eps"])),
        ("stt.moss.decoder.rope_theta", float(c["theta"])),
        ("stt.moss.decoder.max_position_embeddings", U32(c["max_pos"])),
        ("stt.moss.decoder.tie_word_embeddings", True),
        ("stt.moss.decoder.vocab_size", U32(len(voc.pieces))),
        ("stt.moss.audio_token_id", U32(voc.specials["<|audio|>"])),
        ("stt.moss.audio_tokens_per_second", float(c["tokens_per_second"])),
        ("stt.moss.time_marker_every_seconds", U32(c["marker_every"])),
        ("stt.moss.enable_time_marker", True),
        ("stt.moss.prompt_prefix_tokens", prefix),
        ("stt.moss.prompt_suffix_tokens", suffix),
        ("stt.moss.digit_tokens", digit_tokens(voc)),
        ("stt.frontend.type", "mel"),
        ("stt.frontend.num_mels", U32(c["num_mels"])),
        ("stt.frontend.sample_rate", U32(c["sample_rate"])),
        ("stt.frontend.n_fft", U32(c["n_fft"])),
        ("stt.frontend.win_length", U32(c["win_length"])),
        ("stt.frontend.hop_length", U32(c["hop_length"])),
        ("stt.frontend.window", "hann_periodic"),
        ("stt.frontend.normalize", "global"),
        ("stt.frontend.dither", 0.0),
        ("stt.frontend.pre_emphasis", 0.0),
        ("stt.frontend.f_min", 0.0),
        ("stt.frontend.f_max", 8000.0),
        ("stt.frontend.pad_mode", "reflect"),
        ("stt.frontend.n_samples", U32(c["n_samples"])),
        ("tokenizer.ggml.model", "gpt2"),
        ("tokenizer.ggml.pre", "qwen2"),
        ("tokenizer.ggml.tokens", voc.pieces),
        ("tokenizer.ggml.token_type", voc.token_types()),
        ("tokenizer.ggml.merges", voc.merges),
        ("tokenizer.ggml.eos_token_id", U32(eos_id)),
    ]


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


# ---------------------------------------------------------------- prompt and reference

def audio_token_length(n, c):
    s = c["hop_length"] * c["merge"] * 2
    return (n - 1) // s + 1 if n > 0 else 0


def audio_span(c, T, audio_id, digits):
    """Placeholders with the elapsed seconds written after every `per` of them (single-precision maths)."""
    span, pos = [], []

    def emit(k):
        for _ in range(k):
            pos.append(len(span))
            span.append(audio_id)

    E = c["marker_every"]
    rate = np.float32(c["tokens_per_second"])
    per = int(np.float32(E) * rate)
    secs = int(np.float32(T) / rate)
    if per < 1:
        emit(T)
        return span, pos
    emitted, s = 0, E
    while s <= secs:
        target = per * (s // E)
        if emitted < target:
            emit(target - emitted)
            emitted = target
        span += [digits[int(ch)] for ch in str(s)]
        s += E
    emit(T - emitted)
    return span, pos


def mel_config(c):
    return dict(sample_rate=c["sample_rate"], n_mels=c["num_mels"], n_fft=c["n_fft"], win_length=c["win_length"],
                hop_length=c["hop_length"], pre_emphasis=0.0, f_min=0.0, f_max=8000.0, pad_mode="reflect",
                window="hann_periodic", normalize="global", global_log_mel_max=1.5, log_floor=0.0,
                ceil_frame_count=False)


def reference(c, w, audio, voc, n_steps, log_mel):
    """audio -> encoder frames kept, adaptor out, prompt ids, audio positions, greedy ids and margins."""
    import torch
    import torch.nn.functional as Fn
    from .. import torch_ref as R

    t = {k: R.t64(v) for k, v in w.items()}
    C = c["n_samples"]
    d, nh = c["d_model"], c["enc_heads"]
    hd = d // nh
    kept = []
    for o in range(0, len(audio), C):
        real = min(len(audio) - o, C)
        chunk = np.zeros(C, np.float32)
        chunk[:real] = audio[o:o + real]
        mel = R.t64(log_mel(chunk, mel_config(c)))  # [n_mels, F]
        x = Fn.gelu(Fn.conv1d(mel[None], t["enc.conv.0.weight"], t["enc.conv.0.bias"], padding=1))
        x = Fn.gelu(Fn.conv1d(x, t["enc.conv.1.weight"], t["enc.conv.1.bias"], stride=2, padding=1))[0].T
        T_enc = x.shape[0]
        x = x + t["enc.pos_emb.weight"][:T_enc]
        for i in range(c["enc_layers"]):
            g = lambda n: t[f"enc.blocks.{i}.{n}"]
            a = R.layer_norm(x, g("norm_attn.weight"), g("norm_attn.bias"), 1e-5)
            q = (a @ g("attn.q.weight").T + g("attn.q.bias")).reshape(T_enc, nh, hd).transpose(0, 1)
            k = (a @ g("attn.k.weight").T).reshape(T_enc, nh, hd).transpose(0, 1)
            v = (a @ g("attn.v.weight").T + g("attn.v.bias")).reshape(T_enc, nh, hd).transpose(0, 1)
            o_ = (torch.softmax(q @ k.transpose(1, 2) / np.sqrt(hd), dim=-1) @ v).transpose(0, 1).reshape(T_enc, d)
            x = x + o_ @ g("attn.out.weight").T + g("attn.out.bias")
            f = R.layer_norm(x, g("norm_ffn.weight"), g("norm_ffn.bias"), 1e-5)
            x = x + Fn.gelu(f @ g("ffn.fc1.weight").T + g("ffn.fc1.bias")) @ g("ffn.fc2.weight").T + g("ffn.fc2.bias")
        x = R.layer_norm(x, t["enc.final_norm.weight"], t["enc.final_norm.bias"], 1e-5)
        kept.append(x[:c["merge"] * audio_token_length(real, c)])
    frames = torch.cat(kept)
    T_audio = frames.shape[0] // c["merge"]
    m = frames.reshape(T_audio, c["merge"] * d)
    y = Fn.silu(m @ t["adaptor.fc1.weight"].T + t["adaptor.fc1.bias"])
    y = y @ t["adaptor.fc2.weight"].T + t["adaptor.fc2.bias"]
    y = R.layer_norm(y, t["adaptor.norm_out.weight"], t["adaptor.norm_out.bias"], c["rms_eps"])

    prefix, suffix = prompt_parts(voc)
    span, pos = audio_span(c, T_audio, voc.specials["<|audio|>"], digit_tokens(voc))
    ids = prefix + span + suffix
    positions = [p + len(prefix) for p in pos]
    layers = []
    for i in range(c["dec_layers"]):
        g = lambda n: t[f"dec.blocks.{i}.{n}.weight"]
        layers.append({"attn_norm": g("norm_attn"), "ffn_norm": g("norm_ffn"), "wq": g("attn.q"), "wk": g("attn.k"),
                       "wv": g("attn.v"), "wo": g("attn.o"), "q_norm": g("attn.q_norm"), "k_norm": g("attn.k_norm"),
                       "ffn_gate": g("ffn.gate"), "ffn_up": g("ffn.up"), "ffn_down": g("ffn.down")})
    dec = R.QwenDecoder(layers, t["dec.token_embd.weight"], t["dec.output_norm.weight"], c["heads"], c["kv_heads"],
                        c["head_dim"], c["rms_eps"], c["theta"])
    emb = dec.emb[torch.tensor(ids)].clone()
    emb[torch.tensor(positions)] = y
    # The prompt's last-row logits on a fresh decoder (greedy below keeps its own cache).
    prefill_logits = R.QwenDecoder(layers, dec.emb, dec.out_norm, c["heads"], c["kv_heads"], c["head_dim"],
                                   c["rms_eps"], c["theta"]).forward(emb, 0)[-1]
    gen, margins = R.greedy(dec, emb, 0, n_steps)
    return dict(frames=frames.numpy(), adaptor=y.numpy(), prompt=ids, audio_positions=positions, ids=gen,
                margins=margins, T_audio=T_audio, prefill_logits=prefill_logits.numpy())
