"""Front end shared by the gain network's training script and the model generator.

The denoiser library hands the model one window's spectrum at a time (960 samples, vorbis
window, hop 480 at 48 kHz). The gain network sees that spectrum as the log energies of BANDS
overlapping triangular bands spaced on the ERB scale (at least two bins apart at the bottom), and
its band gains return to the bins through the same triangles, which sum to one in every bin.
"""

import numpy as np

SAMPLE_RATE = 48000
N_FFT = 960
HOP = 480
FREQ_BINS = N_FFT // 2 + 1
BANDS = 32
# Frames the enhanced spectrum is held in the model (the chain's dry path expects this delay);
# the network sees them all, so each gain is decided with 40 ms of what follows.
LOOKAHEAD_FRAMES = 4
LOG_FLOOR = 1e-10


def vorbis_window(n=N_FFT):
    k = np.arange(n)
    return np.sin(0.5 * np.pi * np.sin(np.pi * (k + 0.5) / n) ** 2)


def band_centres(bands=BANDS, bins=FREQ_BINS, min_spacing=2.0):
    """Band centres in bins: even on the ERB-rate scale, never closer than min_spacing bins."""
    hz_per_bin = SAMPLE_RATE / N_FFT
    top = 21.4 * np.log10(1 + 0.00437 * (bins - 1) * hz_per_bin)
    erb = np.linspace(0.0, top, bands)
    centres = (10 ** (erb / 21.4) - 1) / 0.00437 / hz_per_bin
    for i in range(1, bands):
        centres[i] = max(centres[i], centres[i - 1] + min_spacing)
    # Spread what the minimum spacing pushed past the top back over the upper bands.
    if centres[-1] > bins - 1:
        over = np.nonzero(centres > np.linspace(0, bins - 1, bands))[0]
        first = over[0] if over.size else 0
        centres[first:] = np.linspace(centres[first], bins - 1, bands - first)
    return centres


def band_matrix(bands=BANDS, bins=FREQ_BINS):
    """[bins, bands] triangular weights: each bin lies between two centres; rows sum to one."""
    c = band_centres(bands, bins)
    w = np.zeros((bins, bands), dtype=np.float64)
    for k in range(bins):
        j = np.searchsorted(c, k, side="right") - 1
        if j < 0:
            w[k, 0] = 1.0
        elif j >= bands - 1:
            w[k, bands - 1] = 1.0
        else:
            frac = (k - c[j]) / (c[j + 1] - c[j])
            w[k, j] = 1.0 - frac
            w[k, j + 1] = frac
    return w.astype(np.float32)


def spectra(x):
    """Frames of the signal as the library cuts them: [frames, FREQ_BINS] complex."""
    x = np.asarray(x, dtype=np.float64)
    frames = (x.size - N_FFT) // HOP + 1
    if frames <= 0:
        return np.zeros((0, FREQ_BINS), dtype=np.complex128)
    idx = np.arange(N_FFT)[None, :] + HOP * np.arange(frames)[:, None]
    return np.fft.rfft(x[idx] * vorbis_window()[None, :], axis=1)


def band_energies(spec, w=None):
    w = band_matrix() if w is None else w
    return (np.abs(spec) ** 2) @ w


def log_energies(energies):
    return np.log(energies + LOG_FLOOR)
