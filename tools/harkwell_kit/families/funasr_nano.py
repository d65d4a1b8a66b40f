"""FunASR-Nano: SANM encoder + transformer adaptor + Qwen-style decoder, with the real tensor names and keys.

config(size) gives the dimensions ("tiny" for tests, "full" for benchmarks); weights(cfg, rng) random
values in numpy order (torch layout); write(path, cfg, vocab, w, wtype) the GGUF; reference(...) in
torch_ref (imported only when asked, so writing a model needs numpy alone)."""
import numpy as np

from .. import gguf
from ..bpe import Vocab
from ..gguf import U32

ARCH = "funasr_nano"
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
WORDS = ["system", "user", "assistant", "hello", " world", "你好", "世界", "语音", "转写"]


def config(size="tiny"):
    if size == "tiny":
        return dict(num_mels=8, lfr_m=7, lfr_n=6, sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                    enc_blocks=3, tp_blocks=1, d_model=32, enc_heads=4, d_ff=48, kernel=5,
                    ad_blocks=1, pre_ffn=48, block_ffn=40, ad_heads=2, ad_head_dim=16, ad_eps=1e-5,
                    dec_layers=2, hidden=32, inter=48, heads=4, kv_heads=2, head_dim=8, max_pos=2048,
                    rms_eps=1e-6, theta=10000.0, vocab=None)
    if size == "full":
        # The published Fun-ASR-Nano-2512 geometry: SenseVoice-size encoder, two adaptor blocks, a 0.6B decoder.
        return dict(num_mels=80, lfr_m=7, lfr_n=6, sample_rate=16000, n_fft=400, win_length=400, hop_length=160,
                    enc_blocks=50, tp_blocks=20, d_model=512, enc_heads=4, d_ff=2048, kernel=11,
                    ad_blocks=2, pre_ffn=2048, block_ffn=2048, ad_heads=8, ad_head_dim=128, ad_eps=1e-5,
                    dec_layers=28, hidden=1024, inter=3072, heads=16, kv_heads=8, head_dim=128, max_pos=40960,
                    rms_eps=1e-6, theta=1000000.0, vocab=151936, filler="text")
    raise ValueError(size)


def vocab(cfg):
    return Vocab(WORDS, SPECIALS, size=cfg["vocab"], filler=cfg.get("filler", "unused"))


def d_input(c):
    return c["num_mels"] * c["lfr_m"]


def llm_dim(c):
    return c["ad_heads"] * c["ad_head_dim"]


# ---------------------------------------------------------------- tensor table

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
    """(name, numpy shape, role) in file order; role picks the random range and the stored type."""
    dm, L, P, F = c["d_model"], llm_dim(c), c["pre_ffn"], c["block_ffn"]
    H, I, hd = c["hidden"], c["inter"], c["head_dim"]
    Q, K = c["heads"] * hd, c["kv_heads"] * hd
    out = _sanm_shapes("enc.encoders0.0", d_input(c), c)
    for i in range(c["enc_blocks"] - 1):
        out += _sanm_shapes(f"enc.encoders.{i}", dm, c)
    out += [("enc.after_norm.weight", (dm,), "norm1"), ("enc.after_norm.bias", (dm,), "bias")]
    for i in range(c["tp_blocks"]):
        out += _sanm_shapes(f"enc.tp_encoders.{i}", dm, c)
    out += [("enc.tp_norm.weight", (dm,), "norm1"), ("enc.tp_norm.bias", (dm,), "bias"),
            ("adaptor.linear1.weight", (P, dm), "matrix"), ("adaptor.linear1.bias", (P,), "bias"),
            ("adaptor.linear2.weight", (L, P), "matrix"), ("adaptor.linear2.bias", (L,), "bias")]
    for i in range(c["ad_blocks"]):
        p = f"adaptor.blocks.{i}"
        out += [(p + ".norm_attn.weight", (L,), "norm1"), (p + ".norm_attn.bias", (L,), "bias")]
        for n in ("q", "k", "v", "out"):
            out += [(f"{p}.attn.{n}.weight", (L, L), "matrix"), (f"{p}.attn.{n}.bias", (L,), "bias")]
        out += [(p + ".norm_ffn.weight", (L,), "norm1"), (p + ".norm_ffn.bias", (L,), "bias"),
                (p + ".ffn.fc1.weight", (F, L), "matrix"), (p + ".ffn.fc1.bias", (F,), "bias"),
                (p + ".ffn.fc2.weight", (L, F), "matrix"), (p + ".ffn.fc2.bias", (L,), "bias")]
    out.append(("dec.token_embd.weight", (n_vocab, H), "embed"))
    for i in range(c["dec_layers"]):
        p = f"dec.layers.{i}"
        out += [(p + ".norm_attn.weight", (H,), "norm1"), (p + ".norm_ffn.weight", (H,), "norm1"),
                (p + ".attn.q.weight", (Q, H), "matrix"), (p + ".attn.k.weight", (K, H), "matrix"),
                (p + ".attn.v.weight", (K, H), "matrix"), (p + ".attn.o.weight", (H, Q), "matrix"),
                (p + ".attn.q_norm.weight", (hd,), "norm1"), (p + ".attn.k_norm.weight", (hd,), "norm1"),
                (p + ".ffn.gate.weight", (I, H), "matrix"), (p + ".ffn.up.weight", (I, H), "matrix"),
                (p + ".ffn.down.weight", (H, I), "matrix")]
    out.append(("dec.output_norm.weight", (H,), "norm1"))
    return out


def stored_type(role, shape, wtype):
    """The element type a tensor is written with for a model of type wtype ("f32", "f16", "q8_0")."""
    if role in ("norm1", "bias"):
        return gguf.GGML_F32
    if wtype == "f32":
        return gguf.GGML_F32
    if role == "fsmn" or wtype == "f16":
        return gguf.GGML_F16
    # Q8_0 blocks run along ne0; a width that does not split into them stays F16.
    return gguf.GGML_Q8_0 if shape[-1] % gguf.QK8_0 == 0 else gguf.GGML_F16


def random_values(role, shape, rng):
    if role == "norm1":
        return (1.0 + rng.uniform(-0.3, 0.3, shape)).astype(np.float32)
    if role == "bias":
        return rng.uniform(-0.1, 0.1, shape).astype(np.float32)
    if role == "embed":
        return rng.uniform(-1.0, 1.0, shape).astype(np.float32)
    fan_in = shape[-1] if role != "fsmn" else shape[-1]
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32) * np.float32(1.5 / np.sqrt(fan_in))


def weights(c, n_vocab, seed):
    rng = np.random.default_rng(seed)
    return {name: random_values(role, shape, rng) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- file

def keys(c, voc, eos_id):
    return [
        ("general.architecture", ARCH), ("stt.variant", "fun-asr-nano-test"),
        ("stt.funasr_nano.encoder.n_blocks", U32(c["enc_blocks"])),
        ("stt.funasr_nano.encoder.tp_blocks", U32(c["tp_blocks"])),
        ("stt.funasr_nano.encoder.d_model", U32(c["d_model"])),
        ("stt.funasr_nano.encoder.d_input", U32(d_input(c))),
        ("stt.funasr_nano.encoder.n_heads", U32(c["enc_heads"])),
        ("stt.funasr_nano.encoder.d_ff", U32(c["d_ff"])),
        ("stt.funasr_nano.encoder.kernel_size", U32(c["kernel"])),
        ("stt.funasr_nano.encoder.sanm_shift", U32(0)),
        ("stt.funasr_nano.encoder.attention_type", "sanm"),
        ("stt.funasr_nano.encoder.normalize_before", True),
        ("stt.funasr_nano.adaptor.n_blocks", U32(c["ad_blocks"])),
        ("stt.funasr_nano.adaptor.encoder_dim", U32(c["d_model"])),
        ("stt.funasr_nano.adaptor.llm_dim", U32(llm_dim(c))),
        ("stt.funasr_nano.adaptor.pre_ffn_dim", U32(c["pre_ffn"])),
        ("stt.funasr_nano.adaptor.block_ffn_dim", U32(c["block_ffn"])),
        ("stt.funasr_nano.adaptor.n_heads", U32(c["ad_heads"])),
        ("stt.funasr_nano.adaptor.d_head", U32(c["ad_head_dim"])),
        ("stt.funasr_nano.adaptor.layer_norm_eps", float(c["ad_eps"])),
        ("stt.funasr_nano.adaptor.activation", "relu"),
        ("stt.funasr_nano.adaptor.downsample_rate", U32(2)),
        ("stt.funasr_nano.adaptor.use_low_frame_rate", True),
        ("stt.funasr_nano.decoder.n_layers", U32(c["dec_layers"])),
        ("stt.funasr_nano.decoder.hidden_size", U32(c["hidden"])),
        ("stt.funasr_nano.decoder.intermediate_size", U32(c["inter"])),
        ("stt.funasr_nano.decoder.n_heads", U32(c["heads"])),
        ("stt.funasr_nano.decoder.n_kv_heads", U32(c["kv_heads"])),
        ("stt.funasr_nano.decoder.head_dim", U32(c["head_dim"])),
        ("stt.funasr_nano.decoder.vocab_size", U32(len(voc.pieces))),
        ("stt.funasr_nano.decoder.max_position_embeddings", U32(c["max_pos"])),
        ("stt.funasr_nano.decoder.rms_norm_eps", float(c["rms_eps"])),
        ("stt.funasr_nano.decoder.rope_theta", float(c["theta"])),
        ("stt.funasr_nano.decoder.tie_word_embeddings", True),
        ("stt.funasr_nano.decoder.activation", "silu"),
        ("stt.frontend.type", "kaldi_fbank_lfr"),
        ("stt.frontend.num_mels", U32(c["num_mels"])),
        ("stt.frontend.sample_rate", U32(c["sample_rate"])),
        ("stt.frontend.n_fft", U32(c["n_fft"])),
        ("stt.frontend.win_length", U32(c["win_length"])),
        ("stt.frontend.hop_length", U32(c["hop_length"])),
        ("stt.frontend.window", "hamming"),
        ("stt.frontend.normalize", "none"),
        ("stt.frontend.fbank_style", "kaldi_htk"),
        ("stt.frontend.dither", 0.0),
        ("stt.frontend.upscale_samples", True),
        ("stt.frontend.snip_edges", True),
        ("stt.frontend.lfr_m", U32(c["lfr_m"])),
        ("stt.frontend.lfr_n", U32(c["lfr_n"])),
        ("stt.frontend.apply_cmvn", False),
        ("general.languages", ["zh", "en", "ja"]),
        ("tokenizer.ggml.model", "gpt2"),
        ("tokenizer.ggml.pre", "qwen2"),
        ("tokenizer.ggml.tokens", voc.pieces),
        ("tokenizer.ggml.token_type", voc.token_types()),
        ("tokenizer.ggml.merges", voc.merges),
        ("tokenizer.ggml.eos_token_id", U32(eos_id)),
        ("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}"),
    ]


def write(path, c, voc, w, wtype, eos_id):
    """w: name -> values, or a function of (role, shape) that makes them on the fly (full-size models)."""
    wr = gguf.Writer()
    for k, v in keys(c, voc, eos_id):
        wr.key(k, v)
    for name, shape, role in tensors(c, len(voc.pieces)):
        values = w[name] if isinstance(w, dict) else (lambda r=role, s=shape: w(r, s))
        wr.tensor(name, values, stored_type(role, shape, wtype), shape=shape)
    return wr.write(path)


def as_stored(c, n_vocab, w, wtype):
    """The values the C++ side computes with for a model of type wtype."""
    return {name: gguf.stored(w[name], stored_type(role, shape, wtype)) for name, shape, role in tensors(c, n_vocab)}


# ---------------------------------------------------------------- torch reference

PROMPT_HEAD = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n"
PROMPT_TAIL = "<|im_end|>\n<|im_start|>assistant\n"


def encode_with_specials(voc, text):
    ids, p = [], 0
    marks = {"<|im_start|>": voc.specials["<|im_start|>"], "<|im_end|>": voc.specials["<|im_end|>"]}
    while p < len(text):
        hits = [(text.find(m, p), m) for m in marks if text.find(m, p) >= 0]
        if not hits:
            ids += voc.encode(text[p:])
            break
        at, m = min(hits)
        if at > p:
            ids += voc.encode(text[p:at])
        ids.append(marks[m])
        p = at + len(m)
    return ids


def prompt(voc, n_audio, language=None, itn=False):
    instr = ("语音转写成" + language) if language else "语音转写"
    if not itn:
        instr += "，不进行文本规整"
    instr += "："
    head = encode_with_specials(voc, PROMPT_HEAD + instr)
    return head + [0] * n_audio + encode_with_specials(voc, PROMPT_TAIL), len(head)


def audio_tokens(T):
    return (T - 1) // 8 + 1


def reference(c, w, feats, voc, n_steps, language=None, itn=False):
    """feats [T, d_input] -> encoder out, adaptor out, prompt ids, greedy ids and their margins."""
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
        return R.sanm_block(x, q, c["enc_heads"], c["kernel"], residual)

    x = R.t64(feats)
    T = x.shape[0]
    x = x * np.sqrt(np.float32(c["d_model"])).astype(np.float64) + R.sinusoidal_pe(d_input(c), T)
    x = sanm("enc.encoders0.0", x, False)
    for i in range(c["enc_blocks"] - 1):
        x = sanm(f"enc.encoders.{i}", x, True)
    x = R.layer_norm(x, t["enc.after_norm.weight"], t["enc.after_norm.bias"], 1e-12)
    for i in range(c["tp_blocks"]):
        x = sanm(f"enc.tp_encoders.{i}", x, True)
    enc = R.layer_norm(x, t["enc.tp_norm.weight"], t["enc.tp_norm.bias"], 1e-12)

    y = torch.relu(enc @ t["adaptor.linear1.weight"].T + t["adaptor.linear1.bias"])
    y = y @ t["adaptor.linear2.weight"].T + t["adaptor.linear2.bias"]
    L, nh, hd, eps = llm_dim(c), c["ad_heads"], c["ad_head_dim"], c["ad_eps"]
    for i in range(c["ad_blocks"]):
        g = lambda n: t[f"adaptor.blocks.{i}.{n}"]
        a = R.layer_norm(y, g("norm_attn.weight"), g("norm_attn.bias"), eps)
        q, k, v = ((a @ g(f"attn.{n}.weight").T + g(f"attn.{n}.bias")).reshape(T, nh, hd).transpose(0, 1)
                   for n in ("q", "k", "v"))
        o = (torch.softmax(q @ k.transpose(1, 2) / np.sqrt(np.float32(hd)), dim=-1) @ v).transpose(0, 1).reshape(T, L)
        y = y + o @ g("attn.out.weight").T + g("attn.out.bias")
        f = R.layer_norm(y, g("norm_ffn.weight"), g("norm_ffn.bias"), eps)
        y = y + torch.relu(f @ g("ffn.fc1.weight").T + g("ffn.fc1.bias")) @ g("ffn.fc2.weight").T + g("ffn.fc2.bias")

    N = audio_tokens(T)
    ids, prefix = prompt(voc, N, language, itn)
    layers = []
    for i in range(c["dec_layers"]):
        g = lambda n: t[f"dec.layers.{i}.{n}.weight"]
        layers.append({"attn_norm": g("norm_attn"), "ffn_norm": g("norm_ffn"), "wq": g("attn.q"), "wk": g("attn.k"),
                       "wv": g("attn.v"), "wo": g("attn.o"), "q_norm": g("attn.q_norm"), "k_norm": g("attn.k_norm"),
                       "ffn_gate": g("ffn.gate"), "ffn_up": g("ffn.up"), "ffn_down": g("ffn.down")})
    dec = R.QwenDecoder(layers, t["dec.token_embd.weight"], t["dec.output_norm.weight"], c["heads"], c["kv_heads"],
                        c["head_dim"], c["rms_eps"], c["theta"])
    emb = dec.emb[torch.tensor(ids)]
    emb[prefix:prefix + N] = y[:N]
    gen, margins = R.greedy(dec, emb, 0, n_steps)
    return dict(enc=enc.numpy(), adaptor=y.numpy(), prompt=ids, prefix=prefix, ids=gen, margins=margins)
