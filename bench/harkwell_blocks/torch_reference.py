#!/usr/bin/python3
"""Times the stages of the harkwell speed bench in torch, on the same shapes and thread count.

  torch_reference.py THREADS

Serves the bench, which interleaves its own runs with these: reads "STAGE" lines on stdin and answers each
with "STAGE <milliseconds>" (one run after the stage's warm-up; decode steps the median of ten), or
"skipped STAGE"; exits with status 2 when torch is not installed. Stages: conformer, sanm, encoder,
decode_1024, decode_2048, logmel400 (THREADS), logmel400_1 and kaldi_fbank (torchaudio; one thread).
Shapes must match bench_graphs.h and blocks_bench.cpp.
"""
import math
import statistics
import sys
import time

try:
    import torch
    import torch.nn.functional as F
except ImportError:
    sys.exit(2)


def r(*s):
    return torch.randn(*s) * 0.02


def attention(q, k, v):
    """[H, Tq, d] x [H, Tk, d] -> [H, Tq, d]; torch 1.13 has no fused call."""
    return torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(q.shape[-1]), -1) @ v


def conformer():
    D, H, K, DFF, T = 512, 8, 31, 2048, 1000
    w = {n: r(D, D) for n in ("q", "k", "v", "o", "pos", "pw2")}
    w.update({"bu": r(H, D // H), "bv": r(H, D // H), "pw1": r(2 * D, D), "dw": r(D, 1, K), "bn": torch.ones(D)})
    for n in ("ff1", "ff2"):
        w[n + "1"], w[n + "2"] = r(DFF, D), r(D, DFF)
    ones = torch.ones(D)
    x, pe = torch.randn(T, D), torch.randn(2 * T - 1, D)

    def ff(x, n):
        y = F.layer_norm(x, (D,), ones, None, 1e-5)
        return x + 0.5 * F.linear(F.silu(F.linear(y, w[n + "1"])), w[n + "2"])

    def run():
        h = ff(x, "ff1")
        a = F.layer_norm(h, (D,), ones, None, 1e-5)
        q = F.linear(a, w["q"]).view(T, H, D // H)
        k = F.linear(a, w["k"]).view(T, H, D // H)
        v = F.linear(a, w["v"]).view(T, H, D // H)
        p = F.linear(pe, w["pos"]).view(2 * T - 1, H, D // H)
        ac = torch.einsum("ihd,jhd->hij", q + w["bu"], k)
        bd = torch.einsum("ihd,chd->hic", q + w["bv"], p)
        bd = F.pad(bd, (1, 0)).view(H, 2 * T, T)[:, 1:].reshape(H, T, 2 * T - 1)[:, :, :T]
        o = torch.einsum("hij,jhd->ihd", torch.softmax((ac + bd) / math.sqrt(D // H), -1), v).reshape(T, D)
        h = h + F.linear(o, w["o"])
        c = F.layer_norm(h, (D,), ones, None, 1e-5)
        c = F.glu(F.linear(c, w["pw1"]), dim=-1)
        c = F.conv1d(c.T[None], w["dw"], padding=(K - 1) // 2, groups=D)[0].T
        c = F.linear(F.silu(c * w["bn"]), w["pw2"])
        return F.layer_norm(ff(h + c, "ff2"), (D,), ones, None, 1e-5)
    return run


def sanm():
    D, H, K, DFF, T = 512, 4, 11, 2048, 1000
    qkv, out, fsmn = r(3 * D, D), r(D, D), r(D, 1, K)
    fc1, fc2 = r(DFF, D), r(D, DFF)
    ones = torch.ones(D)
    x = torch.randn(T, D)

    def run():
        a = F.layer_norm(x, (D,), ones, None, 1e-12)
        q, k, v = F.linear(a, qkv).split(D, -1)
        mem = v + F.conv1d(v.T[None], fsmn, padding=(K - 1) // 2, groups=D)[0].T
        att = attention(q.view(T, H, -1).transpose(0, 1), k.view(T, H, -1).transpose(0, 1),
                        v.view(T, H, -1).transpose(0, 1))
        h = x + F.linear(att.transpose(0, 1).reshape(T, D), out) + mem
        f = F.layer_norm(h, (D,), ones, None, 1e-12)
        return h + F.linear(F.relu(F.linear(f, fc1)), fc2)
    return run


def log_mel_400(audio, n_mels):
    n_fft, hop = 400, 160
    window = torch.hann_window(n_fft)
    fk = torch.arange(n_fft // 2 + 1, dtype=torch.float64) * 16000 / n_fft

    def slaney(f):
        return torch.where(f < 1000, f / (200.0 / 3), 15.0 + torch.log(f.clamp(min=1e-10) / 1000) / (math.log(6.4) / 27))

    def inv(m):
        return torch.where(m < 15.0, m * (200.0 / 3), 1000 * torch.exp((m - 15.0) * (math.log(6.4) / 27)))
    h = inv(torch.linspace(float(slaney(torch.tensor(0.0))), float(slaney(torch.tensor(8000.0))), n_mels + 2,
                           dtype=torch.float64))
    d = h[1:] - h[:-1]
    up = (fk[None, :] - h[:-2, None]) / d[:-1, None]
    down = (h[2:, None] - fk[None, :]) / d[1:, None]
    mel = (torch.clamp(torch.minimum(up, down), min=0) * (2.0 / (h[2:] - h[:-2]))[:, None]).float()

    def run():
        spec = torch.stft(audio, n_fft, hop_length=hop, window=window, center=True, pad_mode="reflect",
                          return_complex=True)
        power = spec.real ** 2 + spec.imag ** 2
        logmel = torch.clamp(mel @ power, min=1e-10).log10()[:, :-1]
        logmel = torch.maximum(logmel, logmel.max() - 8.0)
        return (logmel + 4.0) / 4.0
    return run


def audio(seconds):
    n = int(seconds * 16000)
    t = torch.arange(n, dtype=torch.float64) / 16000
    g = torch.Generator().manual_seed(1)
    return (0.3 * torch.sin(2 * math.pi * 220 * t) * torch.sin(2 * math.pi * 0.5 * t)).float() + \
        0.02 * torch.randn(n, generator=g)


def encoder():
    M, D, H, DFF, L = 80, 512, 8, 2048, 6
    front = log_mel_400(audio(30.0), M)
    c0, c1 = r(D, M, 3), r(D, D, 3)
    pos = torch.randn(1500, D)
    layers = [{"q": r(D, D), "k": r(D, D), "v": r(D, D), "o": r(D, D), "fc1": r(DFF, D), "fc2": r(D, DFF)}
              for _ in range(L)]
    ones = torch.ones(D)

    def run():
        mel = front()[None]
        x = F.gelu(F.conv1d(mel, c0, padding=1))
        x = F.gelu(F.conv1d(x, c1, stride=2, padding=1))[0].T + pos
        T = x.shape[0]
        for w in layers:
            a = F.layer_norm(x, (D,), ones, None, 1e-5)
            q, k, v = (F.linear(a, w[n]).view(T, H, -1).transpose(0, 1) for n in ("q", "k", "v"))
            o = attention(q, k, v).transpose(0, 1).reshape(T, D)
            x = x + F.linear(o, w["o"])
            f = F.layer_norm(x, (D,), ones, None, 1e-5)
            x = x + F.linear(F.gelu(F.linear(f, w["fc1"])), w["fc2"])
        return x
    return run


def decode(hidden):
    NH, NKV, HD, NCTX, L = 16, 8, 128, 1000, 8
    inter = 3 * hidden
    layers = [{"wq": r(NH * HD, hidden), "wk": r(NKV * HD, hidden), "wv": r(NKV * HD, hidden),
               "wo": r(hidden, NH * HD), "gu": r(2 * inter, hidden), "down": r(hidden, inter),
               "kc": torch.randn(NKV, NCTX, HD), "vc": torch.randn(NKV, NCTX, HD)} for _ in range(L)]
    x0 = torch.randn(1, hidden)

    def rms(x):
        return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6)

    def run():
        x = x0
        for w in layers:
            a = rms(x)
            q = rms(F.linear(a, w["wq"]).view(NH, 1, HD))
            k = rms(F.linear(a, w["wk"]).view(NKV, 1, HD))
            w["kc"][:, NCTX - 1:NCTX] = k
            w["vc"][:, NCTX - 1:NCTX] = F.linear(a, w["wv"]).view(NKV, 1, HD)
            o = attention(q, w["kc"].repeat_interleave(NH // NKV, 0), w["vc"].repeat_interleave(NH // NKV, 0))
            h = x + F.linear(o.reshape(1, NH * HD), w["wo"])
            g = F.linear(rms(h), w["gu"])
            x = h + F.linear(F.silu(g[:, :inter]) * g[:, inter:], w["down"])
        return x
    return run


def kaldi_fbank():
    import torchaudio
    wave = (audio(60.0) * 32768.0)[None]

    def run():
        return torchaudio.compliance.kaldi.fbank(wave, sample_frequency=16000, num_mel_bins=80, frame_length=25.0,
                                                 frame_shift=10.0, dither=0.0, window_type="hamming",
                                                 energy_floor=0.0)
    return run


def time_ms(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1e3)
    return statistics.median(times)


def main():
    threads = int(sys.argv[1])
    torch.set_grad_enabled(False)
    makers = {"conformer": conformer, "sanm": sanm, "encoder": encoder, "decode_1024": lambda: decode(1024),
              "decode_2048": lambda: decode(2048), "logmel400": lambda: log_mel_400(audio(30.0), 80),
              "logmel400_1": lambda: log_mel_400(audio(30.0), 80), "kaldi_fbank": kaldi_fbank}
    ready = {}
    for line in sys.stdin:
        name = line.strip()
        try:
            torch.set_num_threads(1 if name in ("kaldi_fbank", "logmel400_1") else threads)
            if name not in ready:
                ready[name] = makers[name]()
                ready[name]()
            print(name, time_ms(ready[name], 10 if name.startswith("decode") else 1), flush=True)
        except Exception as e:  # one stage missing (torchaudio, say) leaves the others
            print("skipped", name, flush=True)
            print("skipped", name, repr(e), file=sys.stderr)


if __name__ == "__main__":
    main()
