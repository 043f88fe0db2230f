#!/usr/bin/python3
"""The quality model's gain network as the generator writes it equals the trained network.

The generator turns the weights file into ONNX operators: gates reordered for the ONNX GRU, the
hidden vectors carried in the state tensor from hop to hop, features on the run-time library's
transform. Here the network alone is generated into the quality model's slot, run through the
real run-time library (quorvane-denoise) over a noisy tone complex, and its output compared with a
forward pass of the same weights written directly in numpy from the trainer's definition. A
swapped gate, a transposed matrix, a state slice off by one or a transform scale that differs
from the one the network was trained on shows as a mismatch.

    gain_network_test.py --generator PY --weights NPZ --denoise EXE --runtime DIR --work DIR
"""

import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "models"))
sys.path.insert(0, str(ROOT / "tools" / "bench"))
import corpus  # noqa: E402
import denoiser_features as feat  # noqa: E402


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
    """Spectra the network should give: each step's gain applied to the frame four steps back."""
    spec = feat.spectra(x)
    bands = feat.band_matrix().astype(np.float64)
    energies = feat.log_energies(feat.band_energies(spec, bands))
    norm = (energies - w["feature_mean"]) / w["feature_std"]
    # The state starts at zero: the frames before the first are normalised features of zero.
    past = np.concatenate([np.zeros((feat.LOOKAHEAD_FRAMES, feat.BANDS)), norm])
    frames = range(feat.LOOKAHEAD_FRAMES + 1)
    stacked = np.concatenate([past[k:k + norm.shape[0]] for k in frames], axis=1)
    dense = np.tanh(stacked @ w["dense_w"].astype(np.float64).T + w["dense_b"])
    h1 = gru(dense, w, "gru1")
    h2 = gru(h1, w, "gru2")
    gains = sigmoid(np.concatenate([h1, h2], axis=1) @ w["out_w"].astype(np.float64).T + w["out_b"])
    la = feat.LOOKAHEAD_FRAMES
    out = np.zeros_like(spec)
    out[:-la] = spec[:-la] * (gains @ bands.T)[la:]
    return out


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
    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    base = work / "base"
    base.mkdir(parents=True)
    subprocess.run([sys.executable, args.generator, str(base), "--network-only",
                    "--weights", args.weights], check=True)
    os.symlink(args.runtime, base / "runtime")
    x = test_signal()
    corpus.write_wav(work / "in.wav", x)
    subprocess.run([args.denoise, "--model", "0", "--base", str(base), str(work / "in.wav"),
                    str(work / "out.wav")], check=True, capture_output=True)
    y = corpus.load_wav(work / "out.wav").astype(np.float64)
    with np.load(args.weights) as data:
        w = {k: data[k] for k in data.files}
    bands = feat.band_matrix()
    want = np.log(feat.band_energies(expected_output(x.astype(np.float64), w), bands) + 1e-10)
    got = np.log(feat.band_energies(feat.spectra(y), bands) + 1e-10)
    n = min(want.shape[0], got.shape[0]) - 8
    # Leave out the first frames (the library's start) and the last (the held frames leave late).
    want, got = want[10:n], got[10:n]
    loud = want > np.log(1e-6)  # bands with something in them
    corr = np.corrcoef(want[loud], got[loud])[0, 1]
    diff = float(np.median(np.abs(want[loud] - got[loud])))
    print(f"band log-energy correlation {corr:.5f}, median difference {diff:.4f}")
    # Analysing the overlap-added output again mixes neighbouring windows, so even an exact
    # network leaves a small difference (0.024 here); swapped gates give 1.7, features 3 dB off
    # the trained transform scale 0.066.
    if corr < 0.999 or diff > 0.04:
        print("the generated network does not match its weights", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
