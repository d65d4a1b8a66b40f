#!/usr/bin/python3
"""Times torchaudio.compliance.kaldi.fbank on one thread for the front-end benchmark.

  torchaudio_fbank.py IN.f32

IN is raw little-endian float32 samples at 16 kHz (nominally -1..1). After one warm-up call, answers
every line on stdin with the milliseconds of one more call, so that the benchmark can interleave its
own runs with these; exits with status 2 when torchaudio is not installed. The allocator's behaviour
(page faults for fresh tensors or not) is the caller's choice, through glibc's malloc variables.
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
    wave = torch.from_numpy(samples * 32768.0).unsqueeze(0)

    def run():
        return torchaudio.compliance.kaldi.fbank(
            wave, sample_frequency=16000, num_mel_bins=80, frame_length=25.0, frame_shift=10.0,
            dither=0.0, window_type="hamming", energy_floor=0.0)

    run()  # warm-up
    for _ in sys.stdin:
        start = time.perf_counter()
        run()
        print((time.perf_counter() - start) * 1e3, flush=True)


if __name__ == "__main__":
    main()
