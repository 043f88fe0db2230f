#!/usr/bin/python3
"""The quality model's pitch filter as the generator writes it does what it is defined to do.

The graph rebuilds a 12 kHz signal from the spectra it is given, keeps it in the state tensor,
searches the period of each leaving frame, interpolates between lags and filters per band; the
run-time library's transform is around it. Here the filter alone (with a fixed gain in every
bin) is generated into the quality model's slot and run through the real run-time library
(quorvane-denoise) over a voice's harmonics with a gliding pitch in noise. The same filter is
written here once more from its definition with numpy's own transforms (not the generator's
matrices), inside a model of the library's transform, and the two waveforms must agree. A buffer
slice off by a sample, a lag or its fraction taken the wrong way, bands spread to the wrong bins
or the rebuilt signal not carried from hop to hop show as a mismatch. A second check runs the
filter on the noise alone: with nothing that repeats it must leave the noise's level alone.

    pitch_filter_test.py --generator PY --denoise EXE --runtime DIR --work DIR
"""

import argparse
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "models"))
sys.path.insert(0, str(ROOT / "tools" / "bench"))
import denoiser_features as feat  # noqa: E402
import generate_denoiser_models as gen  # noqa: E402
import library_transform as library  # noqa: E402

GAIN = 0.4
# The quality model's share of the filter, and its share in the bands centred below LOW_HZ.
STRENGTH, STRENGTH_LOW = gen.QUALITY["pitch_strength"], gen.QUALITY["pitch_strength_low"]
LOW_HZ = gen.QUALITY["pitch_low_hz"]
EMPHASIS = gen.QUALITY["pitch_emphasis"]   # the search signal's first difference
TOP = 80               # bins filtered (4 kHz)
MIN_LAG, MAX_LAG = 24, 200   # 500 Hz and 60 Hz at 12 kHz


def bands():
    """The gain network's bands whose centres lie below the top bin; the last one takes the bins
    above its centre."""
    count = int(np.sum(feat.band_centres() < TOP - 1))
    w = feat.band_matrix()[:TOP, :count].astype(np.float64)
    w[:, -1] += 1.0 - w.sum(axis=1)
    return w


def filtered(spec):
    """Each window's spectrum after the filter, with the fixed gain as every band's gain."""
    frames = spec.shape[0]
    window = feat.vorbis_window()[::4]
    # The signal below 4 kHz at 12 kHz: each window's lower bins back to time, windowed again and
    # overlap-added, after MAX_LAG zeros (the state a stream starts with).
    signal = np.zeros(MAX_LAG + 120 * (frames + 1) + 2 * MAX_LAG + 240)
    for j in range(frames):
        low = np.zeros(121, complex)
        low[:TOP] = spec[j, :TOP]
        signal[MAX_LAG + 120 * j:MAX_LAG + 120 * j + 240] += np.fft.irfft(low, 240) / 4 * window
    w = bands()
    centres_hz = feat.band_centres()[:w.shape[1]] * feat.SAMPLE_RATE / feat.N_FFT
    strength = np.where(centres_hz < LOW_HZ, STRENGTH_LOW, STRENGTH)
    coarse_lags = np.arange(MIN_LAG // 2, MAX_LAG // 2)
    bias = 1.0 - 0.15 * (coarse_lags - coarse_lags[0]) / (coarse_lags[-1] - coarse_lags[0])
    # The coarse search's signal: 6 kHz, tilted up.
    half = (signal[0::2][:len(signal) // 2] + signal[1::2][:len(signal) // 2]) / 2
    half[1:] = half[1:] - EMPHASIS * half[:-1]
    out = spec.copy()
    for j in range(frames):
        at = MAX_LAG + 120 * j                # the leaving frame's first sample
        leaving = signal[at:at + 240]
        # Coarse search with the middle 10 ms of the frame, both sides of it.
        centre = at // 2 + 30
        middle = half[centre:centre + 60]
        scores = []
        for lag, b in zip(coarse_lags, bias):
            before, after = half[centre - lag:centre - lag + 60], half[centre + lag:centre + lag + 60]
            scores.append((before @ middle + after @ middle) * b
                          / np.sqrt(before @ before + after @ after + 1e-9))
        lag = 2 * coarse_lags[int(np.argmax(scores))]
        # The whole lag and its neighbours at 12 kHz; the fraction from a parabola.
        sums, fine = [], []
        for d in (-1, 0, 1):
            before = signal[at - lag - d:at - lag - d + 240]
            after = signal[at + lag + d:at + lag + d + 240]
            sums.append(before + after)
            fine.append(sums[-1] @ leaving / np.sqrt(before @ before + after @ after + 1e-9))
        curve = min(fine[0] - 2 * fine[1] + fine[2], -1e-6)
        shift = np.clip(0.5 * (fine[0] - fine[2]) / curve, -0.5, 0.5)
        mean = sums[1] + 0.5 * shift * (sums[2] - sums[0])
        p = np.fft.rfft(mean * window)[:TOP]
        x = spec[j, :TOP]
        ex, ep = np.abs(x) ** 2 @ w, np.abs(p) ** 2 @ w
        cross = np.real(x * np.conj(p)) @ w
        e2 = np.maximum(cross, 0) ** 2 / (ex * ep + 1e-20)
        g2 = GAIN ** 2
        ratio = np.minimum((e2 - e2 * g2) / (g2 - e2 * g2 + 1e-3), 1.0) * (1 - g2)
        r = np.sqrt(ratio / (ex * ep + 1e-20)) * ex
        y = x + (w @ (strength * r)) * p
        ey = np.abs(y) ** 2 @ w
        out[j, :TOP] = y * (w @ np.sqrt(ex / (ey + 1e-20)))
    return out * GAIN


def expected_output(x):
    """The waveform the filter should give, the library's delay taken off."""
    la = feat.LOOKAHEAD_FRAMES
    spec = library.windows(x)
    out = np.zeros_like(spec)
    out[la:] = filtered(spec)[:-la]
    return library.waveform(out, x.size)


def signals():
    rng = np.random.default_rng(11)
    t = np.arange(int(2.0 * feat.SAMPLE_RATE)) / feat.SAMPLE_RATE
    f0 = 110 + 60 * t                     # a glide from 110 to 230 Hz
    phase = 2 * np.pi * np.cumsum(f0) / feat.SAMPLE_RATE
    voiced = sum(np.sin(k * phase) / k for k in range(1, 30))
    noise = 0.02 * rng.standard_normal(t.size)
    return (0.05 * voiced + noise).astype(np.float32), noise.astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    for name in ("--generator", "--denoise", "--runtime", "--work"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    base = library.generated_model(args.generator, args.work, args.runtime, "--pitch-only",
                                   str(GAIN))
    failed = False
    voice, noise = signals()
    y = library.denoised(args.denoise, base, voice, "voice")
    want = expected_output(voice.astype(np.float64))
    error_db = 10 * np.log10(np.sum((y - want) ** 2) / np.sum(want ** 2))
    # What the filter changes, for scale: the filtered output against the gain alone.
    change_db = 10 * np.log10(np.sum((want - GAIN * voice) ** 2) / np.sum(want ** 2))
    print(f"voice in noise: difference from the definition {error_db:.1f} dB "
          f"(the filter itself changes the signal by {change_db:.1f} dB)")
    # Single precision leaves about -137 dB. Planted faults: the fraction of the lag taken the
    # wrong way -31 dB, the rebuilt signal carried a sample off -19 dB, the leaving frame read a
    # sample late -59 dB, the strength's cleanness factor from the wrong product -55 dB.
    if error_db > -80 or change_db < -40:
        print("the generated pitch filter does not do what it is defined to do", file=sys.stderr)
        failed = True
    y = library.denoised(args.denoise, base, noise, "noise")
    level_db = 10 * np.log10(np.sum(y ** 2) / np.sum((GAIN * noise) ** 2))
    print(f"noise alone: level against the gain alone {level_db:+.2f} dB")
    if abs(level_db) > 0.5:
        print("the pitch filter changes the level of noise that does not repeat", file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
