"""A GGUF v3 writer over numpy (no torch): the key kinds the speech models use and F32 / F16 / Q8_0 / I32
tensors. Arrays are given in numpy order; the ggml extents are the shape reversed (ne0 = last axis)."""
import struct

import numpy as np

T_U32, T_I32, T_F32, T_BOOL, T_STR, T_ARR = 4, 5, 6, 7, 8, 9
GGML_F32, GGML_F16, GGML_Q8_0, GGML_I32 = 0, 1, 8, 26
TYPE_NAMES = {"f32": GGML_F32, "f16": GGML_F16, "q8_0": GGML_Q8_0}
ALIGN = 32
QK8_0 = 32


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


def stored(a, gtype):
    """The values a tensor holds after writing a as gtype (what the C++ side computes with)."""
    if gtype == GGML_F16:
        return np.asarray(a, np.float16).astype(np.float32)
    if gtype == GGML_Q8_0:
        return dequantize_q8_0(a)
    return np.asarray(a, np.float32)


class Writer:
    def __init__(self):
        self.kv = []
        self.tensors = []

    def key(self, name, value):
        self.kv.append((name, value))
        return self

    def tensor(self, name, array, gtype=GGML_F32, shape=None):
        """array: the values, or a function returning them (called while writing, so a large model never
        sits in memory whole; then give its shape)."""
        shape = tuple(shape) if shape is not None else np.shape(array)
        if gtype == GGML_Q8_0 and shape[-1] % QK8_0 != 0:
            raise ValueError(f"{name}: ne0={shape[-1]} is not a multiple of {QK8_0}")
        self.tensors.append((name, shape, gtype, array))
        return self

    @staticmethod
    def _nbytes(shape, gtype):
        n = int(np.prod(shape)) if shape else 1
        if gtype == GGML_Q8_0:
            return n // QK8_0 * (2 + QK8_0)
        return n * (2 if gtype == GGML_F16 else 4)

    def _data(self, a, gtype):
        if gtype == GGML_F32:
            return np.asarray(a, "<f4").tobytes()
        if gtype == GGML_F16:
            return np.asarray(a, "<f2").tobytes()
        if gtype == GGML_I32:
            return np.asarray(a, "<i4").tobytes()
        return quantize_q8_0(a)

    def write(self, path):
        head = bytearray(b"GGUF" + struct.pack("<IQQ", 3, len(self.tensors), len(self.kv)))
        for k, v in self.kv:
            head += _str(k) + _value(v)
        offset = 0
        for name, shape, gtype, _ in self.tensors:
            ne = list(reversed(shape)) or [1]
            head += _str(name) + struct.pack("<I", len(ne)) + b"".join(struct.pack("<Q", n) for n in ne)
            head += struct.pack("<IQ", gtype, offset)
            size = self._nbytes(shape, gtype)
            offset += size + (-size) % ALIGN
        head += b"\0" * ((-len(head)) % ALIGN)
        with open(path, "wb") as f:
            f.write(head)
            for name, shape, gtype, array in self.tensors:
                a = array() if callable(array) else array
                data = self._data(np.reshape(a, shape), gtype)
                assert len(data) == self._nbytes(shape, gtype), name
                f.write(data + b"\0" * ((-len(data)) % ALIGN))
