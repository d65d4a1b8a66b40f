"""The float64 torch reference shared by the pre-norm encoder-decoder families (Canary, Cohere): the
FastConformer encoder before any projection, attention with biased projections, the decoder's raw logits and
greedy decoding after a prompt. Each family passes its own tensor names."""
import math


def fc_encoder(c, t, mel):
    """mel [n_mels, N] -> [T, D] through the pre-encode and the blocks (t: float64 tensors by name)."""
    from .. import torch_ref as R
    x = R.fc_pre_encode(R.t64(mel).T, lambda n: t["enc.pre_encode." + n], c["ch"])
    return R.fc_blocks(x, t, "", c["n_layers"], c["n_heads"], c["kernel"], xscale=False)


def attention(q_in, kv_in, t, p, H, causal, out):
    """Multi-head attention with biased q/k/v/`out` projections under the prefix p; causal masks the future."""
    import torch
    n, E = q_in.shape
    hd = E // H
    lin = lambda x, name: x @ t[p + name + ".weight"].T + t[p + name + ".bias"]
    q = lin(q_in, "q").reshape(n, H, hd)
    k = lin(kv_in, "k").reshape(-1, H, hd)
    v = lin(kv_in, "v").reshape(-1, H, hd)
    s = torch.einsum("ihd,jhd->hij", q, k) / math.sqrt(hd)
    if causal:
        s = s.masked_fill(torch.triu(torch.ones(n, n, dtype=torch.bool), 1), float("-inf"))
    o = torch.einsum("hij,jhd->ihd", torch.softmax(s, -1), v).reshape(n, E)
    return lin(o, out)


def decoder_logits(c, t, enc, ids, n):
    """Raw logits [len(ids), V] at positions 0 .. over the encoder rows. n names the tensors: layer (a format of
    the layer index), norms (self, cross, ffn), attn_out, ffn (up, down), final_norm, head (weight, bias)."""
    import torch
    from .. import torch_ref as R
    ln = lambda x, p: R.layer_norm(x, t[p + ".weight"], t[p + ".bias"], 1e-5)
    idx = torch.tensor(ids)
    x = ln(t["dec.embed.token.weight"][idx] + t["dec.embed.pos_enc"][torch.arange(len(ids))], "dec.embed.norm")
    act = torch.relu if c["activation"] == "relu" else torch.nn.functional.silu
    n_self, n_cross, n_ff = n["norms"]
    up, down = n["ffn"]
    for l in range(c["dec_layers"]):
        b = n["layer"].format(l)
        h = ln(x, b + n_self)
        x = x + attention(h, h, t, b + "self_attn.", c["dec_heads"], True, n["attn_out"])
        x = x + attention(ln(x, b + n_cross), enc, t, b + "cross_attn.", c["dec_heads"], False, n["attn_out"])
        h = ln(x, b + n_ff)
        f = act(h @ t[b + up + ".weight"].T + t[b + up + ".bias"])
        x = x + f @ t[b + down + ".weight"].T + t[b + down + ".bias"]
    head_w, head_b = n["head"]
    return ln(x, n["final_norm"]) @ t[head_w].T + t[head_b]


def greedy(logits_of, start, n_steps, max_pos):
    """Greedy ids after the prompt `start` (logits_of(ids) gives raw logits [len(ids), V]), with the top-two
    margin of each choice."""
    import torch
    ids, out, margins = list(start), [], []
    for _ in range(n_steps):
        logits = logits_of(ids)[-1]
        top = torch.topk(logits, 2).values
        tok = int(torch.argmax(logits))
        out.append(tok)
        margins.append(float(top[0] - top[1]))
        ids.append(tok)
        if len(ids) >= max_pos:
            break
    return out, margins
