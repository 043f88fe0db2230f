#!/usr/bin/python3
"""The quality model's gain network as the generator writes it equals the trained network.

The generator turns the weights file into ONNX operators: gates reordered for the ONNX GRU, the
hidden vectors carried in the state tensor from hop to hop, features on the run-time library's
transform. Here the network alone is generated into the quality model's slot and run through the
real run-time library (quorvane-denoise) over a noisy tone complex. The same weights run as a
forward pass written directly in numpy from the trainer's definition, on the trainer's own
features (denoiser_features), inside a model of the library's transform: its analysis buffer
starts as zeros and takes one hop at a time, and its output is the windowed inverse transform,
overlap-added. The two waveforms must agree to the precision of single-precision arithmetic. A
swapped gate, a transposed matrix, a state slice off by one, or features that sit even 0.1 dB
from the ones the network was trained on show as a mismatch.

    gain_network_test.py --generator PY --weights NPZ --denoise EXE --runtime DIR --work DIR
"""

import argparse
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "models"))
sys.path.insert(0, str(ROOT / "tools" / "bench"))
import denoiser_features as feat  # noqa: E402
import library_transform as library  # noqa: E402


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def gru(x, w, layer):
    """A PyTorch GRU layer (gates reset, update, new; reset after the recurrent product)."""
    w_ih = w[f"{layer}_weight_ih"].astype(np.float64)
    w_hh = w[f"{layer}_weight_hh"].astype(np.float64)
    b_ih, b_hh = w[f"{layer}_bias_ih"].astype(np.float64), w[f"{layer}_bias_hh"].astype(np.float64)
    hidden = w_hh.shape[1]
    h = np.zeros(hidden)
    out = np.zeros((x.shape[0], hidden))
    for t in range(x.shape[0]):
        gi = w_ih @ x[t] + b_ih
        gh = w_hh @ h + b_hh
        r = sigmoid(gi[:hidden] + gh[:hidden])
        z = sigmoid(gi[hidden:2 * hidden] + gh[hidden:2 * hidden])
        n = np.tanh(gi[2 * hidden:] + r * gh[2 * hidden:])
        h = (1 - z) * n + z * h
        out[t] = h
    return out


def expected_output(x, w):
    """The waveform the network should give, the library's delay taken off: each window's
    spectrum scaled by the gains decided four windows later, resynthesised as the library does."""
    la = feat.LOOKAHEAD_FRAMES
    spec = library.windows(x)
    bands = feat.band_matrix().astype(np.float64)
    energies = feat.log_energies(feat.band_energies(spec, bands))
    norm = (energies - w["feature_mean"]) / w["feature_std"]
    # The state starts at zero: the frames before the first are normalised features of zero.
    past = np.concatenate([np.zeros((la, feat.BANDS)), norm])
    stacked = np.concatenate([past[k:k + norm.shape[0]] for k in range(la + 1)], axis=1)
    dense = np.tanh(stacked @ w["dense_w"].astype(np.float64).T + w["dense_b"])
    h1 = gru(dense, w, "gru1")
    h2 = gru(h1, w, "gru2")
    gains = sigmoid(np.concatenate([h1, h2], axis=1) @ w["out_w"].astype(np.float64).T + w["out_b"])
    out = np.zeros_like(spec)
    out[la:] = spec[:-la] * (gains @ bands.T)[la:]
    return library.waveform(out, x.size)


def test_signal():
    rng = np.random.default_rng(7)
    t = np.arange(int(3.0 * feat.SAMPLE_RATE)) / feat.SAMPLE_RATE
    f0 = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / feat.SAMPLE_RATE
    syllables = (0.5 + 0.5 * np.sin(2 * np.pi * 2.5 * t)) ** 2
    voiced = sum(np.sin(k * phase) / k for k in range(1, 20)) * syllables
    voiced[: t.size // 3] = 0  # noise alone first
    return (0.05 * voiced + 0.01 * rng.standard_normal(t.size)).astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    for name in ("--generator", "--weights", "--denoise", "--runtime", "--work"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    base = library.generated_model(args.generator, args.work, args.runtime, "--network-only",
                                   "--weights", args.weights)
    x = test_signal()
    y = library.denoised(args.denoise, base, x, "in")
    with np.load(args.weights) as data:
        w = {k: data[k] for k in data.files}
    want = expected_output(x.astype(np.float64), w)
    error_db = 10 * np.log10(np.sum((y - want) ** 2) / np.sum(want ** 2))
    print(f"difference from the forward pass of the weights: {error_db:.1f} dB")
    # Single precision leaves about -138 dB; features 0.1 dB off the trained ones give -61 dB.
    if error_db > -80:
        print("the generated network does not match its weights", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
