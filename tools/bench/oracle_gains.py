#!/usr/bin/python3
"""The best that a gain on the denoiser library's windows can do, for the benchmark's table.

Reads a development-set mix and its clean speech (noisy/<id>.wav beside clean/<id>.wav), cuts both
as the library does (960-sample vorbis windows, hop 480), applies to each window the ideal gain of
the quality model's 32 bands, sqrt(S / (S + N)) from the true speech and noise, and overlap-adds
the result with no delay. It is what a gain per band and window reaches when it knows the answer:
a system that sees only the noisy signal can come close to it with a better estimate, while going
well beyond it needs finer time or frequency resolution than the windows give.

    oracle_gains.py NOISY.wav OUT.wav
"""

import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "models"))
import corpus  # noqa: E402
import denoiser_features as feat  # noqa: E402


def overlap_add(spec: np.ndarray, n: int) -> np.ndarray:
    # The vorbis window is power-complementary at half overlap: windowing again on synthesis
    # gives back the input where the gain is one.
    win = feat.vorbis_window()
    out = np.zeros(n)
    frames = np.fft.irfft(spec, feat.N_FFT, axis=1) * win[None, :]
    for t in range(frames.shape[0]):
        out[t * feat.HOP:t * feat.HOP + feat.N_FFT] += frames[t]
    return out


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    noisy_path = Path(argv[0])
    clean_path = noisy_path.parent.parent / "clean" / noisy_path.name
    if not clean_path.is_file():
        print(f"no clean speech beside {noisy_path} ({clean_path})", file=sys.stderr)
        return 1
    x = corpus.load_wav(noisy_path).astype(np.float64)
    s = corpus.load_wav(clean_path).astype(np.float64)
    w = feat.band_matrix()
    es = feat.band_energies(feat.spectra(s), w)
    en = feat.band_energies(feat.spectra(x - s), w)
    gain = np.sqrt(es / (es + en + 1e-20)) @ w.T
    corpus.write_wav(argv[1], overlap_add(feat.spectra(x) * gain, x.size).astype(np.float32))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
