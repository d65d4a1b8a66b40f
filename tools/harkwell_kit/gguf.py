"""A GGUF v3 writer over numpy (no torch): the key kinds the speech models use and F32 / F16 / Q8_0 / Q5_K /
Q6_K / I32 tensors. Arrays are given in numpy order; the ggml extents are the shape reversed (ne0 = last axis)."""
import struct

import numpy as np

T_U32, T_I32, T_F32, T_BOOL, T_STR, T_ARR = 4, 5, 6, 7, 8, 9
GGML_F32, GGML_F16, GGML_Q8_0, GGML_Q5_K, GGML_Q6_K, GGML_I32 = 0, 1, 8, 13, 14, 26
TYPE_NAMES = {"f32": GGML_F32, "f16": GGML_F16, "q8_0": GGML_Q8_0, "q5_k": GGML_Q5_K, "q6_k": GGML_Q6_K}
ALIGN = 32
QK8_0 = 32
QK_K = 256
# Bytes per block and values per block of the block-quantised types.
BLOCKS = {GGML_Q8_0: (2 + QK8_0, QK8_0), GGML_Q5_K: (176, QK_K), GGML_Q6_K: (210, QK_K)}


class U32(int):
    pass


class I32(int):
    pass


def _str(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def _value(v):
    if isinstance(v, bool):
        return struct.pack("<I?", T_BOOL, v)
    if isinstance(v, U32):
        return struct.pack("<II", T_U32, int(v))
    if isinstance(v, (I32, int)):
        return struct.pack("<Ii", T_I32, int(v))
    if isinstance(v, float):
        return struct.pack("<If", T_F32, v)
    if isinstance(v, str):
        return struct.pack("<I", T_STR) + _str(v)
    if isinstance(v, list):
        if all(isinstance(x, str) for x in v):
            return struct.pack("<IIQ", T_ARR, T_STR, len(v)) + b"".join(_str(x) for x in v)
        if all(isinstance(x, float) for x in v):
            return struct.pack("<IIQ", T_ARR, T_F32, len(v)) + np.asarray(v, "<f4").tobytes()
        return struct.pack("<IIQ", T_ARR, T_I32, len(v)) + np.asarray(v, "<i4").tobytes()
    raise TypeError(f"unsupported key value {v!r}")


def _q8_0_blocks(a):
    """ggml's reference Q8_0: per 32 values d = amax / 127 (f32), q = roundf(x / d), d stored as f16."""
    x = np.asarray(a, np.float32).reshape(-1, QK8_0)
    d = (np.abs(x).max(axis=1) / np.float32(127.0)).astype(np.float32)
    inv = np.where(d > 0, np.float32(1.0) / np.where(d > 0, d, np.float32(1.0)), np.float32(0.0)).astype(np.float32)
    v = (x * inv[:, None]).astype(np.float32)
    q = (np.sign(v) * np.floor(np.abs(v) + np.float32(0.5))).astype(np.int8)  # half away from zero, as roundf
    return d.astype(np.float16), q


def quantize_q8_0(a):
    """Rows of a (last axis a multiple of 32) as Q8_0 blocks: f16 scale then 32 int8 values."""
    d, q = _q8_0_blocks(a)
    out = np.empty((q.shape[0], 2 + QK8_0), np.uint8)
    out[:, :2] = d.view(np.uint8).reshape(-1, 2)
    out[:, 2:] = q.view(np.uint8)
    return out.tobytes()


def dequantize_q8_0(a):
    """What ggml reads back from quantize_q8_0(a), in a's shape."""
    d, q = _q8_0_blocks(a)
    return (q.astype(np.float32) * d.astype(np.float32)[:, None]).reshape(np.shape(a))


# ---------------------------------------------------------------- k-quants
# Any valid encoding serves: ggml reads the blocks back with its own dequantisation, which dequantize_q5_k and
# dequantize_q6_k repeat in f32 (same operations, same order), so the references compute with ggml's values.
# The quantisers are plain min/max fits, not ggml's search, which is enough for random test weights.

def _f16(a):
    return np.asarray(a, np.float32).astype(np.float16)


def _q5_k_fields(a):
    x = np.asarray(a, np.float32).reshape(-1, 8, 32)                   # 8 sub-blocks of 32 per block
    mn = np.minimum(x.min(axis=2), np.float32(0.0))
    scale = ((x.max(axis=2) - mn) / np.float32(31.0)).astype(np.float32)
    mins = (-mn).astype(np.float32)
    d = _f16(scale.max(axis=1) / np.float32(63.0))
    dmin = _f16(mins.max(axis=1) / np.float32(63.0))
    df, dminf = d.astype(np.float32), dmin.astype(np.float32)
    safe = lambda v: np.where(v > 0, v, np.float32(1.0))
    sc = np.where(df[:, None] > 0, np.clip(np.rint(scale / safe(df)[:, None]), 0, 63), 0).astype(np.uint8)
    m = np.where(dminf[:, None] > 0, np.clip(np.rint(mins / safe(dminf)[:, None]), 0, 63), 0).astype(np.uint8)
    d1 = (df[:, None] * sc.astype(np.float32)).astype(np.float32)
    m1 = (dminf[:, None] * m.astype(np.float32)).astype(np.float32)
    q = np.where(d1[:, :, None] > 0, np.clip(np.rint((x + m1[:, :, None]) / safe(d1)[:, :, None]), 0, 31), 0)
    return d, dmin, sc, m, q.astype(np.uint8)


def _q5_k_values(d, dmin, sc, m, q):
    d1 = (d.astype(np.float32)[:, None] * sc.astype(np.float32)).astype(np.float32)
    m1 = (dmin.astype(np.float32)[:, None] * m.astype(np.float32)).astype(np.float32)
    return (d1[:, :, None] * q.astype(np.float32) - m1[:, :, None]).astype(np.float32)


def quantize_q5_k(a):
    """Rows of a (last axis a multiple of 256) as Q5_K blocks: d, dmin (f16), 12 bytes of 6-bit sub-block
    scales and mins, 32 bytes of fifth bits, 128 bytes of low nibbles."""
    d, dmin, sc, m, q = _q5_k_fields(a)
    n = q.shape[0]
    scales = np.zeros((n, 12), np.uint8)
    scales[:, 0:4] = (sc[:, 0:4] & 63) | ((sc[:, 4:8] >> 4) << 6)
    scales[:, 4:8] = (m[:, 0:4] & 63) | ((m[:, 4:8] >> 4) << 6)
    scales[:, 8:12] = (sc[:, 4:8] & 0xF) | ((m[:, 4:8] & 0xF) << 4)
    qh = np.zeros((n, 32), np.uint8)
    qs = np.zeros((n, 128), np.uint8)
    for c in range(4):  # 64 values per pass: sub-blocks 2c (low nibbles) and 2c + 1 (high nibbles)
        lo, hi = q[:, 2 * c], q[:, 2 * c + 1]
        qs[:, 32 * c:32 * c + 32] = (lo & 0xF) | ((hi & 0xF) << 4)
        qh |= ((lo >> 4) << (2 * c)) | ((hi >> 4) << (2 * c + 1))
    out = np.empty((n, 176), np.uint8)
    out[:, 0:2] = d.view(np.uint8).reshape(-1, 2)
    out[:, 2:4] = dmin.view(np.uint8).reshape(-1, 2)
    out[:, 4:16] = scales
    out[:, 16:48] = qh
    out[:, 48:176] = qs
    return out.tobytes()


def dequantize_q5_k(a):
    return _q5_k_values(*_q5_k_fields(a)).reshape(np.shape(a))


def _q6_k_fields(a):
    x = np.asarray(a, np.float32).reshape(-1, 16, 16)                   # 16 sub-blocks of 16 per block
    scale = (np.abs(x).max(axis=2) / np.float32(32.0)).astype(np.float32)
    d = _f16(scale.max(axis=1) / np.float32(127.0))
    df = d.astype(np.float32)
    safe = lambda v: np.where(v > 0, v, np.float32(1.0))
    sc = np.where(df[:, None] > 0, np.clip(np.rint(scale / safe(df)[:, None]), -128, 127), 0).astype(np.int8)
    step = (df[:, None] * sc.astype(np.float32)).astype(np.float32)
    q = np.where(step[:, :, None] > 0, np.clip(np.rint(x / safe(step)[:, :, None]), -32, 31), 0).astype(np.int8)
    return d, sc, q


def _q6_k_values(d, sc, q):
    step = (d.astype(np.float32)[:, None] * sc.astype(np.float32)).astype(np.float32)
    return (step[:, :, None] * q.astype(np.float32)).astype(np.float32)


def quantize_q6_k(a):
    """Rows of a (last axis a multiple of 256) as Q6_K blocks: 128 bytes of low nibbles, 64 bytes of high bit
    pairs, 16 int8 sub-block scales, d (f16)."""
    d, sc, q = _q6_k_fields(a)
    n = q.shape[0]
    u = (q.reshape(n, QK_K).astype(np.int16) + 32).astype(np.uint8)      # 0..63, value order
    ql = np.zeros((n, 128), np.uint8)
    qh = np.zeros((n, 64), np.uint8)
    for h in range(2):  # 128 values per half: four runs of 32 share one ql/qh position
        v = u[:, 128 * h:128 * h + 128].reshape(n, 4, 32)
        ql[:, 64 * h:64 * h + 32] = (v[:, 0] & 0xF) | ((v[:, 2] & 0xF) << 4)
        ql[:, 64 * h + 32:64 * h + 64] = (v[:, 1] & 0xF) | ((v[:, 3] & 0xF) << 4)
        qh[:, 32 * h:32 * h + 32] = (v[:, 0] >> 4) | ((v[:, 1] >> 4) << 2) | ((v[:, 2] >> 4) << 4) | ((v[:, 3] >> 4) << 6)
    out = np.empty((n, 210), np.uint8)
    out[:, 0:128] = ql
    out[:, 128:192] = qh
    out[:, 192:208] = sc.view(np.uint8)
    out[:, 208:210] = d.view(np.uint8).reshape(-1, 2)
    return out.tobytes()


def dequantize_q6_k(a):
    return _q6_k_values(*_q6_k_fields(a)).reshape(np.shape(a))


def stored(a, gtype):
    """The values a tensor holds after writing a as gtype (what the C++ side computes with)."""
    if gtype == GGML_F16:
        return np.asarray(a, np.float16).astype(np.float32)
    if gtype == GGML_Q8_0:
        return dequantize_q8_0(a)
    if gtype == GGML_Q5_K:
        return dequantize_q5_k(a)
    if gtype == GGML_Q6_K:
        return dequantize_q6_k(a)
    return np.asarray(a, np.float32)


class Writer:
    def __init__(self):
        self.kv = []
        self.tensors = []

    def key(self, name, value):
        self.kv.append((name, value))
        return self

    def tensor(self, name, array, gtype=GGML_F32, shape=None, rows=None):
        """array: the values, or a function returning them (called while writing, so a large model never
        sits in memory whole; then give its shape). rows: instead of array, a function (r0, r1) giving the
        slice [r0, r1) of the first axis, so one huge tensor is made and written a slice at a time."""
        shape = tuple(shape) if shape is not None else np.shape(array)
        if gtype in BLOCKS and shape[-1] % BLOCKS[gtype][1] != 0:
            raise ValueError(f"{name}: ne0={shape[-1]} is not a multiple of {BLOCKS[gtype][1]}")
        self.tensors.append((name, shape, gtype, array if rows is None else rows, rows is not None))
        return self

    @staticmethod
    def _nbytes(shape, gtype):
        n = int(np.prod(shape)) if shape else 1
        if gtype in BLOCKS:
            size, per = BLOCKS[gtype]
            return n // per * size
        return n * (2 if gtype == GGML_F16 else 4)

    @staticmethod
    def _data(a, gtype):
        if gtype == GGML_F32:
            return np.asarray(a, "<f4").tobytes()
        if gtype == GGML_F16:
            return np.asarray(a, "<f2").tobytes()
        if gtype == GGML_I32:
            return np.asarray(a, "<i4").tobytes()
        if gtype == GGML_Q5_K:
            return quantize_q5_k(a)
        if gtype == GGML_Q6_K:
            return quantize_q6_k(a)
        return quantize_q8_0(a)

    def write(self, path):
        """Writes the file and returns its size; with path None only the size (no tensor values are made)."""
        head = bytearray(b"GGUF" + struct.pack("<IQQ", 3, len(self.tensors), len(self.kv)))
        for k, v in self.kv:
            head += _str(k) + _value(v)
        offset = 0
        for name, shape, gtype, _, _ in self.tensors:
            ne = list(reversed(shape)) or [1]
            head += _str(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<Q", n) for n in ne)
            head += struct.pack("<IQ", gtype, offset)
            size = self._nbytes(shape, gtype)
            offset += size + (-size) % ALIGN
        head += b"\0" * ((-len(head)) % ALIGN)
        if path is None:
            return len(head) + offset
        with open(path, "wb") as f:
            f.write(head)
            for name, shape, gtype, array, sliced in self.tensors:
                size = 0
                if sliced:
                    step = max(1, (1 << 22) // max(1, int(np.prod(shape[1:]))))  # about 4M values a slice
                    for r0 in range(0, shape[0], step):
                        r1 = min(shape[0], r0 + step)
                        data = self._data(np.reshape(array(r0, r1), (r1 - r0,) + tuple(shape[1:])), gtype)
                        f.write(data)
                        size += len(data)
                else:
                    a = array() if callable(array) else array
                    data = self._data(np.reshape(a, shape), gtype)
                    f.write(data)
                    size = len(data)
                assert size == self._nbytes(shape, gtype), name
                f.write(b"\0" * ((-size) % ALIGN))
        return len(head) + offset
