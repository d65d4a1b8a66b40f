"""Torch (float64) references of the shared blocks the families assemble. Needs Debian's python3-torch."""
import math

import torch
import torch.nn.functional as F


def t64(a):
    return torch.as_tensor(a, dtype=torch.float64)


def layer_norm(x, w, b, eps):
    return F.layer_norm(x, (x.shape[-1],), w, b, eps)


def rms(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def sinusoidal_pe(dim, n):
    """Positions 1..n, sin half then cos half (the SANM encoders' table)."""
    half = dim // 2
    inv = torch.exp(-math.log(10000.0) * torch.arange(half, dtype=torch.float64) / (half - 1))
    ang = torch.arange(1, n + 1, dtype=torch.float64)[:, None] * inv[None]
    return torch.cat([torch.sin(ang), torch.cos(ang)], dim=-1)


def sanm_block(x, p, H, K, residual, eps=1e-12):
    """x [T, d_in]; p holds norm_attn_w/b, qkv_w/b, out_w/b, fsmn_w [dm, 1, K], norm_ffn_w/b, fc1_w/b, fc2_w/b."""
    a_in = layer_norm(x, p["norm_attn_w"], p["norm_attn_b"], eps)
    dm = p["out_w"].shape[0]
    hd = dm // H
    qkv = a_in @ p["qkv_w"].T + p["qkv_b"]
    q, k, v = qkv[:, :dm], qkv[:, dm:2 * dm], qkv[:, 2 * dm:]
    mem = F.conv1d(v.T[None], p["fsmn_w"], padding=(K - 1) // 2, groups=dm)[0].T + v
    T = x.shape[0]
    qh, kh, vh = (t.reshape(T, H, hd).transpose(0, 1) for t in (q, k, v))
    att = torch.softmax(qh @ kh.transpose(1, 2) / math.sqrt(hd), dim=-1) @ vh
    a = att.transpose(0, 1).reshape(T, dm) @ p["out_w"].T + p["out_b"] + mem
    if residual:
        a = x + a
    f = layer_norm(a, p["norm_ffn_w"], p["norm_ffn_b"], eps)
    return a + torch.relu(f @ p["fc1_w"].T + p["fc1_b"]) @ p["fc2_w"].T + p["fc2_b"]


def rope_neox(x, pos, theta):
    hd = x.shape[-1]
    inv = theta ** (-torch.arange(0, hd, 2, dtype=torch.float64) / hd)
    ang = pos[:, None].double() * inv[None]
    cos, sin = torch.cos(ang)[:, None], torch.sin(ang)[:, None]
    x1, x2 = x[..., : hd // 2], x[..., hd // 2:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)


class QwenDecoder:
    """A Qwen-style decoder (RMS norms, GQA, q/k norms, NEOX RoPE, SwiGLU, tied head) with a K/V cache kept
    as full tensors, so prefill and steps are the same maths. Layers without "q_norm"/"k_norm" skip those
    norms (Llama style); `head` is a separate output matrix."""

    def __init__(self, layers, emb, out_norm, nh, nkv, hd, eps, theta, head=None):
        self.layers, self.emb, self.out_norm = layers, emb, out_norm
        self.head = emb if head is None else head
        self.nh, self.nkv, self.hd, self.eps, self.theta = nh, nkv, hd, eps, theta
        self.k = [None] * len(layers)
        self.v = [None] * len(layers)

    def forward(self, x, start):
        """x [T, H] at positions start..; returns the logits of every row."""
        T = x.shape[0]
        pos = torch.arange(start, start + T)
        for il, p in enumerate(self.layers):
            a = rms(x, p["attn_norm"], self.eps)
            q = (a @ p["wq"].T).reshape(T, self.nh, self.hd)
            k = (a @ p["wk"].T).reshape(T, self.nkv, self.hd)
            if "q_norm" in p:
                q, k = rms(q, p["q_norm"], self.eps), rms(k, p["k_norm"], self.eps)
            v = (a @ p["wv"].T).reshape(T, self.nkv, self.hd)
            q, k = rope_neox(q, pos, self.theta), rope_neox(k, pos, self.theta)
            self.k[il] = k if self.k[il] is None else torch.cat([self.k[il], k])
            self.v[il] = v if self.v[il] is None else torch.cat([self.v[il], v])
            kk = self.k[il].repeat_interleave(self.nh // self.nkv, dim=1)
            vv = self.v[il].repeat_interleave(self.nh // self.nkv, dim=1)
            s = torch.einsum("ihd,jhd->hij", q, kk) / math.sqrt(self.hd)
            n_keys = kk.shape[0]
            hidden = torch.arange(n_keys)[None, :] > (start + torch.arange(T))[:, None]
            s = s.masked_fill(hidden[None], float("-inf"))
            o = torch.einsum("hij,jhd->ihd", torch.softmax(s, dim=-1), vv).reshape(T, self.nh * self.hd)
            h = x + o @ p["wo"].T
            f = rms(h, p["ffn_norm"], self.eps)
            x = h + (F.silu(f @ p["ffn_gate"].T) * (f @ p["ffn_up"].T)) @ p["ffn_down"].T
        return rms(x, self.out_norm, self.eps) @ self.head.T


def greedy(decoder, prompt_embeds, first_pos, n_steps):
    """Greedy ids after a prompt, with the top-two margin of every choice."""
    logits = decoder.forward(prompt_embeds, first_pos)[-1]
    pos = first_pos + prompt_embeds.shape[0]
    ids, margins = [], []
    for _ in range(n_steps):
        top = torch.topk(logits, 2).values
        tok = int(torch.argmax(logits))
        ids.append(tok)
        margins.append(float(top[0] - top[1]))
        logits = decoder.forward(decoder.emb[tok][None], pos)[-1]
        pos += 1
    return ids, margins


# ---------------------------------------------------------------- FastConformer (Parakeet, Sortformer)
# Weights are looked up by their GGUF names under a prefix, in torch layout; the batch norm runs in eval mode
# from its raw statistics, not in the folded form the C++ side uses.

def fc_rel_table(T, d):
    """2T - 1 rows for distances T - 1 down to -(T - 1): sin / cos pairs."""
    pos = torch.arange(T - 1, -T, -1, dtype=torch.float64)[:, None]
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float64) * (-math.log(10000.0) / d))
    pe = torch.zeros(pos.shape[0], d, dtype=torch.float64)
    pe[:, 0::2] = torch.sin(pos * div)
    pe[:, 1::2] = torch.cos(pos * div)[:, :d // 2]
    return pe


def fc_pre_encode(mel, g, C):
    """mel [T, n_mels] -> [T3, D]; g(name) gives the tensor "<prefix>enc.pre_encode.<name>"."""
    x = mel[None, None]
    x = torch.relu(F.conv2d(x, g("conv.0.weight"), g("conv.0.bias"), stride=2, padding=1))
    for dw, pw in (("2", "3"), ("5", "6")):
        x = F.conv2d(x, g(f"conv.{dw}.weight"), g(f"conv.{dw}.bias"), stride=2, padding=1, groups=C)
        x = torch.relu(F.conv2d(x, g(f"conv.{pw}.weight"), g(f"conv.{pw}.bias")))
    _, Cx, T3, F3 = x.shape
    x = x[0].transpose(0, 1).reshape(T3, Cx * F3)
    return x @ g("out.weight").T + g("out.bias")


def _lin(x, w, b):
    y = x @ w.T
    return y + b if b is not None else y


def fc_rel_mhsa(a, g, H, mask=None):
    """a [T, d] (already normed) -> [T, d]. mask [T, T] bool of visible keys, or None."""
    T, d = a.shape
    hd = d // H
    q = _lin(a, g("attn.linear_q.weight"), g("attn.linear_q.bias", True)).reshape(T, H, hd)
    k = _lin(a, g("attn.linear_k.weight"), g("attn.linear_k.bias", True)).reshape(T, H, hd)
    v = _lin(a, g("attn.linear_v.weight"), g("attn.linear_v.bias", True)).reshape(T, H, hd)
    pe = (fc_rel_table(T, d) @ g("attn.linear_pos.weight").T).reshape(2 * T - 1, H, hd)
    ac = torch.einsum("ihd,jhd->hij", q + g("attn.pos_bias_u"), k)
    raw = torch.einsum("ihd,chd->hic", q + g("attn.pos_bias_v"), pe)
    i = torch.arange(T)[:, None]
    j = torch.arange(T)[None, :]
    bd = raw[:, i, (T - 1) - i + j]
    s = (ac + bd) / math.sqrt(hd)
    if mask is not None:
        s = s.masked_fill(~mask, -1e30)
    o = torch.einsum("hij,jhd->ihd", torch.softmax(s, dim=-1), v).reshape(T, d)
    return _lin(o, g("attn.linear_out.weight"), g("attn.linear_out.bias", True))


def fc_conv_module(x, g, K, left=None, right=None):
    d = x.shape[1]
    h = _lin(x, g("conv.pointwise1.weight")[:, :, 0], g("conv.pointwise1.bias", True))
    h = h[:, :d] * torch.sigmoid(h[:, d:])
    if left is None:
        left = right = (K - 1) // 2
    h = F.pad(h.T[None], (left, right))
    h = F.conv1d(h, g("conv.depthwise.weight"), g("conv.depthwise.bias", True), groups=d)
    h = F.batch_norm(h, g("conv.bn.running_mean"), g("conv.bn.running_var"), g("conv.bn.weight"),
                     g("conv.bn.bias"), training=False, eps=1e-5)[0].T
    h = F.silu(h)
    return _lin(h, g("conv.pointwise2.weight")[:, :, 0], g("conv.pointwise2.bias", True))


def fc_macaron(x, g, n):
    y = layer_norm(x, g(f"norm_{n}.weight"), g(f"norm_{n}.bias"), 1e-5)
    h = _lin(F.silu(_lin(y, g(f"{n}.linear1.weight"), g(f"{n}.linear1.bias", True))),
             g(f"{n}.linear2.weight"), g(f"{n}.linear2.bias", True))
    return x + 0.5 * h


def fc_block(x, g, H, K, mask=None, conv_left=None, conv_right=None):
    """One FastConformer block; g(name, optional=False) gives "<block prefix><name>" (None when optional and
    absent)."""
    r = fc_macaron(x, g, "ff1")
    r = r + fc_rel_mhsa(layer_norm(r, g("norm_attn.weight"), g("norm_attn.bias"), 1e-5), g, H, mask)
    r = r + fc_conv_module(layer_norm(r, g("norm_conv.weight"), g("norm_conv.bias"), 1e-5), g, K, conv_left,
                           conv_right)
    f = fc_macaron(r, g, "ff2")
    return layer_norm(f, g("norm_out.weight"), g("norm_out.bias"), 1e-5)


def fc_getter(t, prefix):
    def g(name, optional=False):
        key = prefix + name
        if optional:
            return t.get(key)
        return t[key]
    return g


def fc_blocks(x, t, prefix, n_layers, H, K, xscale=True, mask=None):
    """Subsampled frames [T, D] through the blocks "<prefix>enc.blocks.N."."""
    if xscale:
        x = x * math.sqrt(x.shape[1])
    for i in range(n_layers):
        x = fc_block(x, fc_getter(t, f"{prefix}enc.blocks.{i}."), H, K, mask)
    return x
