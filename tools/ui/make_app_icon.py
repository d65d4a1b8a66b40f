#!/usr/bin/python3
"""Draws the application icon the views show (ui/src/assets/app-icon.png): a blue-to-cyan capsule
microphone on a stand over a near-white background, 512 x 512, anti-aliased by 4x supersampling.
Run with Debian's python3 (numpy); the PNG is committed."""
import struct
import sys
import zlib
from pathlib import Path

import numpy as np

SIZE, SS = 512, 4
N = SIZE * SS


def capsule(x, y, cx, top, bottom, r):
    """Inside a vertical capsule of radius r whose straight part spans top..bottom."""
    yy = np.clip(y, top, bottom)
    return (x - cx) ** 2 + (y - yy) ** 2 <= r * r


def main(out):
    y, x = np.mgrid[0:N, 0:N].astype(np.float32) / SS
    img = np.zeros((N, N, 3), np.float32)
    img[:] = (248, 250, 252)  # near-white

    blue = np.array((37, 99, 235), np.float32)
    cyan = np.array((6, 182, 212), np.float32)

    # Capsule body with a diagonal blue-to-cyan gradient.
    body = capsule(x, y, 256, 150, 250, 78)
    t = np.clip((x - 178 + (y - 72) * 0.6) / 250.0, 0, 1)[..., None]
    grad = blue * (1 - t) + cyan * t
    img = np.where(body[..., None], grad, img)
    # A soft highlight on the capsule's left side.
    shine = capsule(x, y, 222, 150, 230, 16) & body
    img = np.where(shine[..., None], img * 0.75 + 255 * 0.25, img)

    # The stand: a U-shaped arc around the capsule's lower half, a stem and a base.
    d = np.sqrt((x - 256) ** 2 + (y - 250) ** 2)
    arc = (np.abs(d - 118) <= 13) & (y >= 250)
    stem = (np.abs(x - 256) <= 13) & (y >= 368) & (y <= 420)
    base = capsule(y, x, 420, 196, 316, 13)  # horizontal capsule: swap axes
    stand = arc | stem | base
    img = np.where(stand[..., None], blue * 0.85 + cyan * 0.15, img)
    # Round ends of the arc.
    for ex in (138, 374):
        img = np.where((((x - ex) ** 2 + (y - 250) ** 2) <= 13 * 13)[..., None], blue * 0.85 + cyan * 0.15, img)

    small = img.reshape(SIZE, SS, SIZE, SS, 3).mean(axis=(1, 3))
    rgba = np.concatenate([small, np.full((SIZE, SIZE, 1), 255, np.float32)], axis=2)
    data = np.clip(np.rint(rgba), 0, 255).astype(np.uint8)

    raw = b''.join(b'\x00' + data[row].tobytes() for row in range(SIZE))

    def chunk(kind, payload):
        c = struct.pack('>I', len(payload)) + kind + payload
        return c + struct.pack('>I', zlib.crc32(kind + payload) & 0xFFFFFFFF)

    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    Path(out).write_bytes(png)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / 'ui/src/assets/app-icon.png')
