#!/usr/bin/python3
"""Times torchaudio.compliance.kaldi.fbank on one thread for the front-end benchmark.

  torchaudio_fbank.py IN.f32 REPEATS

IN is raw little-endian float32 samples at 16 kHz (nominally -1..1). Prints the seconds of the
fastest of REPEATS calls, or exits with status 2 when torchaudio is not installed.
"""
import sys
import time

try:
    import numpy as np
    import torch
    import torchaudio
except ImportError:
    sys.exit(2)


def main():
    torch.set_num_threads(1)
    samples = np.fromfile(sys.argv[1], dtype="<f4")
    repeats = int(sys.argv[2])
    wave = torch.from_numpy(samples * 32768.0).unsqueeze(0)

    def run():
        return torchaudio.compliance.kaldi.fbank(
            wave, sample_frequency=16000, num_mel_bins=80, frame_length=25.0, frame_shift=10.0,
            dither=0.0, window_type="hamming", energy_floor=0.0)

    run()  # warm-up
    fastest = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        fastest = min(fastest, time.perf_counter() - start)
    print(fastest)


if __name__ == "__main__":
    main()
