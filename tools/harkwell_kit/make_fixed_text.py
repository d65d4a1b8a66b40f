#!/usr/bin/python3
"""A tiny FunASR-Nano or Qwen3-ASR model (the kit's tiny geometry and tensor names) that writes one chosen
text whatever it hears, for tests where live capture makes the audio vary:

    /usr/bin/python3 -m tools.harkwell_kit.make_fixed_text funasr_nano OUT.gguf 你好 世界
    /usr/bin/python3 -m tools.harkwell_kit.make_fixed_text qwen3_asr OUT.gguf language " English" "<asr_text>" hello " world"

The words are pieces of the family's vocabulary (or its special tokens), written in that order and followed
by <|im_end|>, the file's end token. Every decoder block's attention output and feed-forward output matrices
are zero, so a position's hidden state stays its token embedding and the logits of a step depend only on the
token before it; the audio still runs through the encoder and the adaptor. The embedding rows of the chain
(the prompt's last token, the words, the end token) are e_i = g^i (u_i + u_(i+1)) over orthonormal u with
g = 2.5, every other row is zero and the output norm is one: with the tied head, token i scores 2 g^(2i) for
itself, g^(2i+1) for token i+1 and less for the rest, so greedy decoding walks the chain. Needs numpy only.

Options, before the family:
  --endless       no end token: the last word's row is g^i u_i alone, so it follows itself for ever
  --vocab N       pad the vocabulary to N pieces with <|unused_k|> ones (typed unused, as converted
                  vocabularies type their padding); a larger head makes every decoder step slower
  --max-pos N     the decoder's positions (the model's maximum audio follows from them)
"""
import sys

import numpy as np

from .bpe import to_units
from .families import funasr_nano, qwen3_asr

FAMILIES = {"funasr_nano": (funasr_nano, "dec.layers", "ffn.down"), "qwen3_asr": (qwen3_asr, "dec.blocks", "ffn.down")}
# Above 2 the next token outscores the current one; small enough that 45 links stay finite in f32 squares.
GROWTH = 2.5
MAX_CHAIN = 46
# Both families' prompts end with the assistant turn's line break.
PROMPT_END = "\n"
END = "<|im_end|>"


def piece_id(voc, word):
    if word in voc.specials:
        return voc.specials[word]
    if word in voc.ids:  # a padding piece such as <|unused_0|>
        return voc.ids[word]
    units = to_units(word)
    if units not in voc.ids:
        raise SystemExit(f"{word!r} is not one piece of the vocabulary")
    return voc.ids[units]


def chain_embedding(n_vocab, hidden, chain, endless=False):
    if len(chain) + 1 > hidden or len(chain) > MAX_CHAIN:
        raise SystemExit("the chain needs more dimensions than the decoder has, or grows past f32")
    if len(set(chain)) != len(chain):
        raise SystemExit("every token of the chain must differ (a repeated one would loop)")
    emb = np.zeros((n_vocab, hidden), np.float32)
    for i, tok in enumerate(chain):
        emb[tok, i] = GROWTH ** i
        if not (endless and i == len(chain) - 1):
            emb[tok, i + 1] = GROWTH ** i
    return emb


def greedy_chain(emb, start, steps):
    """What the tied head picks from `start` on, as the decoder computes it (RMS norm, unit gain)."""
    out, tok = [], start
    for _ in range(steps):
        x = emb[tok] / np.sqrt(np.mean(emb[tok].astype(np.float64) ** 2) + 1e-6)
        tok = int(np.argmax(emb.astype(np.float64) @ x))
        out.append(tok)
    return out


def make(family, path, words, endless=False, vocab_size=None, max_pos=None):
    fam, blocks, down = FAMILIES[family]
    c = fam.config("tiny")
    if max_pos is not None:
        c["max_pos"] = max_pos
    voc = fam.vocab(c)
    if vocab_size is not None:
        c["vocab"] = vocab_size
        voc = fam.vocab(c)
    n_vocab = len(voc.pieces)
    chain = [piece_id(voc, PROMPT_END)] + [piece_id(voc, w) for w in words]
    if not endless:
        chain.append(voc.specials[END])
    w = fam.weights(c, n_vocab, 1)
    for i in range(c["dec_layers"]):
        w[f"{blocks}.{i}.attn.o.weight"][:] = 0.0
        w[f"{blocks}.{i}.{down}.weight"][:] = 0.0
    w["dec.token_embd.weight"] = chain_embedding(n_vocab, c["hidden"], chain, endless)
    w["dec.output_norm.weight"][:] = 1.0
    walked = greedy_chain(w["dec.token_embd.weight"], chain[0], len(chain) + 2)
    assert walked[: len(chain) - 1] == chain[1:]
    if endless:
        assert walked[len(chain) - 1:] == [chain[-1]] * 3
    fam.write(path, c, voc, w, "f32", voc.specials[END])


def main(argv):
    options = {"endless": False, "vocab_size": None, "max_pos": None}
    while argv and argv[0].startswith("--"):
        flag = argv.pop(0)
        if flag == "--endless":
            options["endless"] = True
        elif flag in ("--vocab", "--max-pos") and argv:
            options["vocab_size" if flag == "--vocab" else "max_pos"] = int(argv.pop(0))
        else:
            raise SystemExit(__doc__)
    if len(argv) < 3 or argv[0] not in FAMILIES:
        raise SystemExit(__doc__)
    make(argv[0], argv[1], argv[2:], **options)


if __name__ == "__main__":
    main(sys.argv[1:])
