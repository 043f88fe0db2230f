"""A model of the denoiser library's transform around a model, for the model tests: the windows
it cuts from a stream and the waveform it makes of the spectra the model returns."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np

import corpus
import denoiser_features as feat


def windows(x):
    """The spectra of the windows the library hands the model for the stream x: its first window
    is half zeros, and the last windows flush the frames the model holds out."""
    hop, la = feat.HOP, feat.LOOKAHEAD_FRAMES
    return feat.spectra(np.concatenate([np.zeros(hop), x, np.zeros((la + 2) * hop)]))


def waveform(out, size):
    """The library's output for the returned spectra [windows, bins], overlap-added after the
    vorbis window, with the delay quorvane-denoise takes off (the library's hop and the held
    frames)."""
    hop, n_fft = feat.HOP, feat.N_FFT
    y = np.zeros(hop * out.shape[0] + n_fft)
    window = feat.vorbis_window()
    for j in range(out.shape[0]):
        y[j * hop:j * hop + n_fft] += np.fft.irfft(out[j], n_fft) * window
    delay = hop + feat.LOOKAHEAD_FRAMES * hop
    return y[delay:delay + size]


def generated_model(generator, work, runtime, *options):
    """A fresh folder under work with the model the generator writes with these options in the
    quality model's slot and a link to the run-time library; returns it."""
    shutil.rmtree(work, ignore_errors=True)
    base = Path(work) / "base"
    base.mkdir(parents=True)
    subprocess.run([sys.executable, generator, str(base), *options], check=True)
    os.symlink(runtime, base / "runtime")
    return base


def denoised(denoise, base, x, name):
    """x through that model by the real run-time library (quorvane-denoise)."""
    folder = base.parent
    corpus.write_wav(folder / f"{name}.wav", x)
    subprocess.run([denoise, "--model", "0", "--base", str(base), str(folder / f"{name}.wav"),
                    str(folder / f"{name}-out.wav")], check=True, capture_output=True)
    return corpus.load_wav(folder / f"{name}-out.wav").astype(np.float64)
