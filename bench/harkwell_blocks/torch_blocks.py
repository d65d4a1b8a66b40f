#!/usr/bin/python3
"""Times the reference shapes of the harkwell block benchmark in torch.

  torch_blocks.py THREADS REPEATS

Prints two lines, "conformer <seconds>" and "decode_step <seconds>" (fastest of REPEATS), or exits with
status 2 when torch is not installed. Shapes must match blocks_bench.cpp.
"""
import math
import sys
import time

try:
    import torch
    import torch.nn.functional as F
except ImportError:
    sys.exit(2)

D, H, K, DFF, T = 512, 8, 31, 2048, 1000
HID, NH, NKV, HD, INTER, NCTX = 1024, 16, 8, 64, 3072, 1000


def r(*s):
    return torch.randn(*s) * 0.02


def conformer(x, w, pe):
    def ff(x, n):
        y = F.layer_norm(x, (D,), w[n + "ln"], None, 1e-5)
        return x + 0.5 * F.linear(F.silu(F.linear(y, w[n + "1"])), w[n + "2"])
    x = ff(x, "ff1")
    a = F.layer_norm(x, (D,), w["ln_att"], None, 1e-5)
    q = F.linear(a, w["q"]).view(T, H, D // H)
    k = F.linear(a, w["k"]).view(T, H, D // H)
    v = F.linear(a, w["v"]).view(T, H, D // H)
    p = F.linear(pe, w["pos"]).view(2 * T - 1, H, D // H)
    ac = torch.einsum("ihd,jhd->hij", q + w["bu"], k)
    bd = torch.einsum("ihd,chd->hic", q + w["bv"], p)
    bd = F.pad(bd, (1, 0)).view(H, 2 * T, T)[:, 1:].reshape(H, T, 2 * T - 1)[:, :, :T]
    o = torch.einsum("hij,jhd->ihd", torch.softmax((ac + bd) / math.sqrt(D // H), -1), v).reshape(T, D)
    x = x + F.linear(o, w["o"])
    c = F.layer_norm(x, (D,), w["ln_conv"], None, 1e-5)
    c = F.glu(F.linear(c, w["pw1"]), dim=-1)
    c = F.conv1d(c.T[None], w["dw"], padding=(K - 1) // 2, groups=D)[0].T
    c = F.linear(F.silu(c * w["bn"]), w["pw2"])
    x = ff(x + c, "ff2")
    return F.layer_norm(x, (D,), w["ln_out"], None, 1e-5)


def decode_step(x, w, kc, vc):
    a = x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + 1e-6)
    q = F.linear(a, w["wq"]).view(NH, 1, HD)
    k = F.linear(a, w["wk"]).view(NKV, 1, HD)
    v = F.linear(a, w["wv"]).view(NKV, 1, HD)
    kc[:, NCTX - 1:NCTX] = k
    vc[:, NCTX - 1:NCTX] = v
    kk = kc.repeat_interleave(NH // NKV, 0)
    vv = vc.repeat_interleave(NH // NKV, 0)
    o = torch.softmax(q @ kk.transpose(1, 2) / math.sqrt(HD), -1) @ vv
    h = x + F.linear(o.reshape(1, NH * HD), w["wo"])
    f = h * torch.rsqrt(h.pow(2).mean(-1, keepdim=True) + 1e-6)
    g = F.linear(f, w["gu"])
    return h + F.linear(F.silu(g[:, :INTER]) * g[:, INTER:], w["down"])


def fastest(fn, repeats):
    fn()
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    torch.set_num_threads(int(sys.argv[1]))
    repeats = int(sys.argv[2])
    torch.set_grad_enabled(False)
    w = {n: r(D, D) for n in ("q", "k", "v", "o", "pos", "pw2")}
    w.update({"ff1ln": torch.ones(D), "ff2ln": torch.ones(D), "ln_att": torch.ones(D), "ln_conv": torch.ones(D),
              "ln_out": torch.ones(D), "bu": r(H, D // H), "bv": r(H, D // H), "pw1": r(2 * D, D),
              "dw": r(D, 1, K), "bn": torch.ones(D)})
    for n in ("ff1", "ff2"):
        w[n + "1"], w[n + "2"] = r(DFF, D), r(D, DFF)
    x, pe = torch.randn(T, D), torch.randn(2 * T - 1, D)
    print("conformer", fastest(lambda: conformer(x, w, pe), repeats))
    lw = {"wq": r(NH * HD, HID), "wk": r(NKV * HD, HID), "wv": r(NKV * HD, HID), "wo": r(HID, NH * HD),
          "gu": r(2 * INTER, HID), "down": r(HID, INTER)}
    kc, vc = torch.randn(NKV, NCTX, HD), torch.randn(NKV, NCTX, HD)
    xs = torch.randn(1, HID)
    print("decode_step", fastest(lambda: decode_step(xs, lw, kc, vc), repeats * 10))


if __name__ == "__main__":
    main()
