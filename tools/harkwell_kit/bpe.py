"""A small byte-level BPE vocabulary ("gpt2" model, qwen2 pre-tokenizer) and an independent encoder for it,
so prompt ids can be checked exactly. Encoding needs python3-regex; building the vocabulary does not."""

QWEN2_PATTERN = (r"(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])"
                 r"|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
GPT2_PATTERN = r"'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+"


def bytes_to_unicode():
    """GPT-2's printable stand-in for every byte."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


BYTE_CHAR = bytes_to_unicode()
CHAR_BYTE = {c: b for b, c in BYTE_CHAR.items()}


def to_units(text):
    return "".join(BYTE_CHAR[b] for b in text.encode("utf-8"))


class Vocab:
    """256 byte pieces, then the pieces the merges make, then the special pieces; padded to `size` with
    unused pieces when asked, or with text pieces (" w0", " w1", ...) for filler "text" (a full-size vocabulary
    for benchmarks). With `text_size` the unused pieces go before the specials instead, so the specials start
    at that id."""

    def __init__(self, words, specials, size=None, text_size=None, filler="unused"):
        self.pieces = [BYTE_CHAR[b] for b in range(256)]
        self.merges = []
        seen = set(self.pieces)
        for word in words:
            units = list(to_units(word))
            left = units[0]
            for right in units[1:]:
                merged = left + right
                if merged not in seen:
                    self.merges.append(f"{left} {right}")
                    self.pieces.append(merged)
                    seen.add(merged)
                left = merged
        n = 0
        while text_size is not None and len(self.pieces) < text_size:
            self.pieces.append(f"<|unused_{n}|>")
            n += 1
        self.specials = {}
        for s in specials:
            self.specials[s] = len(self.pieces)
            self.pieces.append(s)
        while size is not None and len(self.pieces) < size:
            # "text": words a random decoder can write as text (a full-size model stands for a real vocabulary)
            self.pieces.append(to_units(f" w{n}") if filler == "text" else f"<|unused_{n}|>")
            n += 1
        self.rank = {m: i for i, m in enumerate(self.merges)}
        self.ids = {p: i for i, p in enumerate(self.pieces)}

    def token_types(self):
        """GGUF token types: 3 (control) for the specials, 5 (unused) for the padding, 1 for the rest."""
        return [3 if p in self.specials else 5 if p.startswith("<|unused_") else 1 for p in self.pieces]

    def encode(self, text, pattern=QWEN2_PATTERN):
        import regex
        out = []
        for word in regex.findall(pattern, text):
            parts = list(to_units(word))
            while len(parts) > 1:
                best = None
                for i in range(len(parts) - 1):
                    r = self.rank.get(parts[i] + " " + parts[i + 1])
                    if r is not None and (best is None or r < best[0]):
                        best = (r, i)
                if best is None:
                    break
                i = best[1]
                parts[i:i + 2] = [parts[i] + parts[i + 1]]
            out.extend(self.ids[p] for p in parts)
        return out

    def decode(self, ids):
        data = bytearray()
        for i in ids:
            p = self.pieces[i]
            if p in self.specials or p.startswith("<|unused_"):
                data += p.encode("utf-8")
            else:
                data += bytes(CHAR_BYTE[c] for c in p)
        return bytes(data)
