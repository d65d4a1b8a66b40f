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
    as full tensors, so prefill and steps are the same maths."""

    def __init__(self, layers, emb, out_norm, nh, nkv, hd, eps, theta):
        self.layers, self.emb, self.out_norm = layers, emb, out_norm
        self.nh, self.nkv, self.hd, self.eps, self.theta = nh, nkv, hd, eps, theta
        self.k = [None] * len(layers)
        self.v = [None] * len(layers)

    def forward(self, x, start):
        """x [T, H] at positions start..; returns the logits of every row."""
        T = x.shape[0]
        pos = torch.arange(start, start + T)
        for il, p in enumerate(self.layers):
            a = rms(x, p["attn_norm"], self.eps)
            q = rms((a @ p["wq"].T).reshape(T, self.nh, self.hd), p["q_norm"], self.eps)
            k = rms((a @ p["wk"].T).reshape(T, self.nkv, self.hd), p["k_norm"], self.eps)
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
        return rms(x, self.out_norm, self.eps) @ self.emb.T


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
