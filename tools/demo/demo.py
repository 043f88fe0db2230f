#!/usr/bin/python3
"""Noisy demo recordings for `quorvane --verify-file`, and what the processing did to them.

    demo.py make OUT_DIR [--seconds S] [--snr DB] [--seed N]
        Writes OUT_DIR/clean.wav (speech alone) and OUT_DIR/noisy.wav (speech plus a fan-like
        noise: pink noise with mains hum), both 48 kHz mono float32. Speech comes from the
        benchmark's speech corpus (tools/bench/corpus.py), built from Debian packages.

    demo.py measure CLEAN NOISY PROCESSED
        Compares the noise floor in the speech pauses (frames where the clean speech is silent)
        before and after processing, and the speech level in the active frames.

The recordings are deterministic for a given seed.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import corpus  # noqa: E402

RATE = 48000
FRAME = 960  # 20 ms
SPEECH_LEVEL_DBFS = -26.0
# Frames of the clean speech this far below its loudest frame count as pauses.
PAUSE_BELOW_DB = 50.0
# Frames this close to the loudest frame count as speech.
SPEECH_WITHIN_DB = 25.0
# Left out of the pause measurement: the denoiser's noise tracker needs a moment to settle.
SETTLE_SECONDS = 0.5


def frame_power(x: np.ndarray) -> np.ndarray:
    n = x.size // FRAME
    f = x[: n * FRAME].astype(np.float64).reshape(n, FRAME)
    return np.mean(f * f, axis=1)


def db(power: float) -> float:
    return 10.0 * math.log10(max(power, 1e-20))


def fan_noise(n: int, rng: np.random.Generator) -> np.ndarray:
    """Pink noise (1/f power) with a 50 Hz mains hum and its first harmonics."""
    white = rng.standard_normal(n)
    spectrum = np.fft.rfft(white)
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    shape = np.ones_like(freqs)
    shape[1:] = 1.0 / np.sqrt(freqs[1:] / 20.0)
    shape[freqs < 20.0] = 0.0
    pink = np.fft.irfft(spectrum * shape, n)
    pink /= np.sqrt(np.mean(pink * pink))
    t = np.arange(n) / RATE
    hum = sum(a * np.sin(2 * np.pi * f * t + p)
              for f, a, p in ((50, 0.25, 0.0), (100, 0.15, 1.0), (150, 0.08, 2.0)))
    noise = pink + hum
    return noise / np.sqrt(np.mean(noise * noise))


def make(out_dir: Path, seconds: float, snr_db: float, seed: int) -> None:
    (speech, names), = corpus.utterances(voice="en", count=1, seconds=seconds, seed=seed)
    speech = speech.astype(np.float64)
    power = frame_power(speech)
    active = power > power.max() * 10 ** (-SPEECH_WITHIN_DB / 10)
    speech *= 10 ** (SPEECH_LEVEL_DBFS / 20) / math.sqrt(np.mean(power[active]))
    speech_power = np.mean(frame_power(speech)[active])

    noise = fan_noise(speech.size, np.random.default_rng(seed))
    noise *= math.sqrt(speech_power / 10 ** (snr_db / 10))
    noisy = speech + noise
    peak = np.max(np.abs(noisy))
    if peak > 0.99:
        speech *= 0.99 / peak
        noisy *= 0.99 / peak

    out_dir.mkdir(parents=True, exist_ok=True)
    corpus.write_wav(out_dir / "clean.wav", speech.astype(np.float32))
    corpus.write_wav(out_dir / "noisy.wav", noisy.astype(np.float32))
    print(f"{seconds:.1f} s of speech ({len(names)} prompts) with fan noise at {snr_db:g} dB SNR: "
          f"{out_dir / 'noisy.wav'}")


def measure(clean_path: Path, noisy_path: Path, processed_path: Path) -> None:
    clean, noisy, processed = (corpus.load_wav(p) for p in (clean_path, noisy_path, processed_path))
    n = min(clean.size, noisy.size, processed.size)
    clean_p, noisy_p, processed_p = (frame_power(x[:n]) for x in (clean, noisy, processed))
    loudest = clean_p.max()
    skip = int(SETTLE_SECONDS * RATE) // FRAME
    pause = clean_p < loudest * 10 ** (-PAUSE_BELOW_DB / 10)
    pause[:skip] = False
    speech = clean_p > loudest * 10 ** (-SPEECH_WITHIN_DB / 10)
    if not pause.any() or not speech.any():
        print("The recording has no pauses or no speech to measure.")
        return
    before, after = db(np.mean(noisy_p[pause])), db(np.mean(processed_p[pause]))
    print(f"Noise in the speech pauses: {before:.1f} dBFS before, {after:.1f} dBFS after: "
          f"{before - after:.1f} dB quieter ({pause.sum() * FRAME / RATE:.1f} s of pauses).")
    s_before, s_after = db(np.mean(noisy_p[speech])), db(np.mean(processed_p[speech]))
    print(f"Level while speaking: {s_before:.1f} dBFS before, {s_after:.1f} dBFS after.")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p_make = sub.add_parser("make")
    p_make.add_argument("out_dir", type=Path)
    p_make.add_argument("--seconds", type=float, default=10.0)
    p_make.add_argument("--snr", type=float, default=5.0)
    p_make.add_argument("--seed", type=int, default=3)
    p_measure = sub.add_parser("measure")
    p_measure.add_argument("clean", type=Path)
    p_measure.add_argument("noisy", type=Path)
    p_measure.add_argument("processed", type=Path)
    args = parser.parse_args(argv)
    if args.command == "make":
        make(args.out_dir, args.seconds, args.snr, args.seed)
    else:
        measure(args.clean, args.noisy, args.processed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
