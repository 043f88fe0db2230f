#!/usr/bin/python3
"""Speech-quality metrics of the denoiser benchmark (numpy only).

  * delay alignment: the integer lag that best matches a processed signal to its reference;
  * SI-SDR: scale-invariant signal-to-distortion ratio, both signals zero-mean (dB);
  * STOI: short-time objective intelligibility (Taal, Hendriks, Heusdens, Jensen, IEEE TASLP 2011);
  * ESTOI: extended STOI (Jensen, Taal, IEEE TASLP 2016);
  * pause noise reduction: how much quieter the output is than the input where the clean speech
    is silent (dB).

`metrics.py --self-check` runs a few quick sanity checks of these functions.
"""

from __future__ import annotations

import sys

import numpy as np

EPS = np.finfo(np.float64).eps

# STOI constants from the papers: 10 kHz analysis, 256-sample frames (50 % overlap, 512-point FFT),
# 15 one-third-octave bands from 150 Hz, 30-frame (384 ms) segments, -15 dB clipping, 40 dB range.
STOI_RATE = 10000
STOI_FRAME = 256
STOI_FFT = 512
STOI_BANDS = 15
STOI_MIN_FREQ = 150.0
STOI_SEGMENT = 30
STOI_BETA_DB = -15.0
STOI_DYN_RANGE_DB = 40.0


# --- alignment ----------------------------------------------------------------------------------

def estimate_delay(reference: np.ndarray, processed: np.ndarray, max_lag: int = 4800) -> int:
    """Lag d (samples, |d| <= max_lag) maximising the correlation of processed[n + d] with reference[n].

    A positive d means the processed signal lags the reference.
    """
    r = np.asarray(reference, dtype=np.float64)
    p = np.asarray(processed, dtype=np.float64)
    n = r.size + p.size
    size = 1 << (n - 1).bit_length()
    xc = np.fft.irfft(np.fft.rfft(p, size) * np.conj(np.fft.rfft(r, size)), size)
    # xc[k] = sum_n p[n + k] r[n]; negative lags wrap to the end.
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    vals = np.concatenate([xc[:max_lag + 1], xc[size - max_lag:]])
    return int(lags[np.argmax(vals)])


def align(reference: np.ndarray, processed: np.ndarray, delay: int) -> tuple[np.ndarray, np.ndarray]:
    """Shifts `processed` back by `delay` samples; returns the overlapping parts (reference, processed)."""
    r = np.asarray(reference, dtype=np.float64)
    p = np.asarray(processed, dtype=np.float64)
    if delay >= 0:
        p = p[delay:]
    else:
        r = r[-delay:]
    n = min(r.size, p.size)
    return r[:n], p[:n]


# --- SI-SDR -------------------------------------------------------------------------------------

def si_sdr(reference: np.ndarray, estimate: np.ndarray) -> float:
    s = np.asarray(reference, dtype=np.float64)
    e = np.asarray(estimate, dtype=np.float64)
    n = min(s.size, e.size)
    s = s[:n] - s[:n].mean()
    e = e[:n] - e[:n].mean()
    target = (np.dot(e, s) / (np.dot(s, s) + EPS)) * s
    residual = e - target
    return float(10 * np.log10((np.dot(target, target) + EPS) / (np.dot(residual, residual) + EPS)))


# --- STOI / ESTOI -------------------------------------------------------------------------------

def resample(x: np.ndarray, rate_in: int, rate_out: int) -> np.ndarray:
    """Band-limited resampling through the spectrum (ideal low-pass at the lower Nyquist rate).

    The signal is zero-padded by a quarter second on both sides so that the circular wrap of the
    transform does not reach the samples kept.
    """
    if rate_in == rate_out:
        return np.asarray(x, dtype=np.float64)
    g = np.gcd(rate_in, rate_out)
    step_in = rate_in // g
    pad = rate_in // 4
    x = np.asarray(x, dtype=np.float64)
    total = x.size + 2 * pad
    total += (-total) % step_in
    xp = np.zeros(total)
    xp[pad:pad + x.size] = x
    n_out = total * rate_out // rate_in
    spec = np.fft.rfft(xp)
    keep = min(spec.size, n_out // 2 + 1)
    out_spec = np.zeros(n_out // 2 + 1, dtype=complex)
    out_spec[:keep] = spec[:keep]
    if n_out % 2 == 0 and keep == n_out // 2 + 1:
        out_spec[-1] = out_spec[-1].real  # the new Nyquist bin must be real
    y = np.fft.irfft(out_spec, n_out) * (n_out / total)
    start = pad * rate_out // rate_in
    return y[start:start + x.size * rate_out // rate_in]


def _hann(n: int) -> np.ndarray:
    return np.hanning(n + 2)[1:-1]


def _frames(x: np.ndarray, size: int, hop: int) -> np.ndarray:
    count = 1 + (x.size - size) // hop if x.size >= size else 0
    idx = np.arange(size)[None, :] + hop * np.arange(count)[:, None]
    return x[idx]


def _remove_silent_frames(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Drops the frames of both signals where the clean one is more than 40 dB below its loudest frame."""
    hop = STOI_FRAME // 2
    w = _hann(STOI_FRAME)
    xf = _frames(x, STOI_FRAME, hop) * w
    yf = _frames(y, STOI_FRAME, hop) * w
    energy = 20 * np.log10(np.linalg.norm(xf, axis=1) + EPS)
    keep = energy > energy.max() - STOI_DYN_RANGE_DB
    xf, yf = xf[keep], yf[keep]
    n = xf.shape[0]
    length = (n - 1) * hop + STOI_FRAME if n else 0
    xs, ys = np.zeros(length), np.zeros(length)
    for i in range(n):
        xs[i * hop:i * hop + STOI_FRAME] += xf[i]
        ys[i * hop:i * hop + STOI_FRAME] += yf[i]
    return xs, ys


def _third_octave_matrix() -> np.ndarray:
    freqs = np.linspace(0, STOI_RATE, STOI_FFT + 1)[:STOI_FFT // 2 + 1]
    k = np.arange(STOI_BANDS)
    low = STOI_MIN_FREQ * 2.0 ** ((2 * k - 1) / 6)
    high = STOI_MIN_FREQ * 2.0 ** ((2 * k + 1) / 6)
    obm = np.zeros((STOI_BANDS, freqs.size))
    for b in range(STOI_BANDS):
        lo = int(np.argmin(np.abs(freqs - low[b])))
        hi = int(np.argmin(np.abs(freqs - high[b])))
        obm[b, lo:hi] = 1.0
    return obm


def _band_envelopes(x: np.ndarray) -> np.ndarray:
    frames = _frames(x, STOI_FRAME, STOI_FRAME // 2) * _hann(STOI_FRAME)
    spec = np.abs(np.fft.rfft(frames, STOI_FFT, axis=1)) ** 2  # (frames, bins)
    return np.sqrt(_third_octave_matrix() @ spec.T)  # (bands, frames)


def _segments(env: np.ndarray) -> np.ndarray:
    n = env.shape[1]
    return np.stack([env[:, m - STOI_SEGMENT:m] for m in range(STOI_SEGMENT, n + 1)])  # (M, bands, N)


def stoi(clean: np.ndarray, processed: np.ndarray, rate: int, extended: bool = False) -> float:
    """STOI (or ESTOI with extended=True) of `processed` against `clean`, both at `rate`, aligned."""
    n = min(len(clean), len(processed))
    x = resample(np.asarray(clean[:n], dtype=np.float64), rate, STOI_RATE)
    y = resample(np.asarray(processed[:n], dtype=np.float64), rate, STOI_RATE)
    x, y = _remove_silent_frames(x, y)
    xe, ye = _band_envelopes(x), _band_envelopes(y)
    if xe.shape[1] < STOI_SEGMENT:
        raise ValueError("not enough speech for STOI (needs 30 frames of 12.8 ms after silence removal)")
    xs, ys = _segments(xe), _segments(ye)
    if extended:
        def normalise(s: np.ndarray, axis: int) -> np.ndarray:
            s = s - s.mean(axis=axis, keepdims=True)
            return s / (np.linalg.norm(s, axis=axis, keepdims=True) + EPS)
        xn = normalise(normalise(xs, 2), 1)
        yn = normalise(normalise(ys, 2), 1)
        return float(np.sum(xn * yn) / (xn.shape[0] * STOI_SEGMENT))
    # Scale each band of the processed segment to the clean one's energy, then clip it to a
    # signal-to-distortion ratio of at least -15 dB.
    alpha = np.linalg.norm(xs, axis=2, keepdims=True) / (np.linalg.norm(ys, axis=2, keepdims=True) + EPS)
    yc = np.minimum(ys * alpha, xs * (1 + 10 ** (-STOI_BETA_DB / 20)))
    xm = xs - xs.mean(axis=2, keepdims=True)
    ym = yc - yc.mean(axis=2, keepdims=True)
    corr = np.sum(xm * ym, axis=2) / (np.linalg.norm(xm, axis=2) * np.linalg.norm(ym, axis=2) + EPS)
    return float(corr.mean())


# --- pause noise reduction ----------------------------------------------------------------------

def pause_mask(clean: np.ndarray, frame: int = 960, below_db: float = 50.0, guard: int = 2) -> np.ndarray:
    """Per-sample mask of speech pauses: 20 ms frames of the clean signal more than `below_db` under
    its loudest frame, with `guard` frames next to speech also excluded (onsets, decays)."""
    x = np.asarray(clean, dtype=np.float64)
    n = x.size // frame
    e = 10 * np.log10(np.mean(x[:n * frame].reshape(n, frame) ** 2, axis=1) + 1e-20)
    quiet = e < e.max() - below_db
    speech = ~quiet
    grown = speech.copy()
    for g in range(1, guard + 1):
        grown[g:] |= speech[:-g]
        grown[:-g] |= speech[g:]
    mask = np.zeros(x.size, dtype=bool)
    mask[:n * frame] = np.repeat(~grown, frame)
    return mask


def pause_noise_reduction(clean: np.ndarray, noisy: np.ndarray, processed: np.ndarray) -> float:
    """10 log10 of the input over the output power in the speech pauses (all three aligned)."""
    n = min(len(clean), len(noisy), len(processed))
    mask = pause_mask(np.asarray(clean[:n]))
    if not mask.any():
        return float("nan")
    pin = np.mean(np.asarray(noisy[:n], dtype=np.float64)[mask] ** 2)
    pout = np.mean(np.asarray(processed[:n], dtype=np.float64)[mask] ** 2)
    return float(10 * np.log10((pin + 1e-20) / (pout + 1e-20)))


# --- gain by local SNR (diagnostic) ------------------------------------------------------------

LOCAL_SNR_EDGES_DB = (-10.0, 0.0, 10.0)  # classes: < -10, -10..0, 0..10, >= 10 dB


def gain_by_local_snr(clean: np.ndarray, noisy: np.ndarray, processed: np.ndarray, rate: int,
                      low_hz: float = 100.0, high_hz: float = 7000.0) -> list[np.ndarray]:
    """Output-over-input power (dB) of every time-frequency bin (20 ms Hann frames, 10 ms hop,
    low_hz..high_hz), grouped by the bin's local SNR (clean over noise) into the classes of
    LOCAL_SNR_EDGES_DB. All three signals must be aligned. A good enhancer keeps the speech-dominated
    bins near 0 dB and pushes the noise-dominated ones down."""
    size, hop = rate // 50, rate // 100
    n = min(len(clean), len(noisy), len(processed))
    count = (n - size) // hop + 1 if n >= size else 0
    w = np.hanning(size)
    freqs = np.fft.rfftfreq(size, 1 / rate)
    band = (freqs >= low_hz) & (freqs < high_hz)

    def spec(x):
        x = np.asarray(x[:n], dtype=np.float64)
        return np.abs(np.fft.rfft(_frames(x, size, hop)[:count] * w, axis=1)[:, band]) ** 2

    c = np.fft.rfft(_frames(np.asarray(clean[:n], dtype=np.float64), size, hop)[:count] * w, axis=1)[:, band]
    v = np.fft.rfft(_frames(np.asarray(noisy[:n], dtype=np.float64) - np.asarray(clean[:n], dtype=np.float64),
                            size, hop)[:count] * w, axis=1)[:, band]
    local = 10 * np.log10((np.abs(c) ** 2 + 1e-12) / (np.abs(v) ** 2 + 1e-12))
    gain = 10 * np.log10((spec(processed) + 1e-12) / (spec(noisy) + 1e-12))
    cls = np.digitize(local, LOCAL_SNR_EDGES_DB)
    return [gain[cls == k] for k in range(len(LOCAL_SNR_EDGES_DB) + 1)]


# --- one mix ------------------------------------------------------------------------------------

def evaluate(clean: np.ndarray, noisy: np.ndarray, processed: np.ndarray, rate: int, skip: int = 0,
             gains: bool = False) -> dict:
    """All metrics of one processed mix. The processed signal is delay-aligned to the clean one first;
    then the first `skip` samples (of the clean signal's time base) are left out of every metric."""
    delay = estimate_delay(clean, processed)
    c, p = align(clean, processed, delay)
    nz, _ = align(noisy, processed, delay)  # the noisy input shares the clean signal's time base
    cut = max(0, skip - max(0, -delay))
    c, p, nz = c[cut:], p[cut:], nz[cut:]
    result = {
        "delay": delay,
        "si_sdr": si_sdr(c, p),
        "stoi": stoi(c, p, rate),
        "estoi": stoi(c, p, rate, extended=True),
        "pause_nr": pause_noise_reduction(c, nz, p),
    }
    if gains:
        result["gains"] = gain_by_local_snr(c, nz, p, rate)
    return result


# --- self-check ---------------------------------------------------------------------------------

def self_check() -> int:
    rate = 48000
    rng = np.random.default_rng(3)
    t = np.arange(3 * rate) / rate
    # A speech-like test signal: a few harmonics with a syllable-rate envelope and a pause.
    env = np.clip(np.sin(2 * np.pi * 3 * t), 0, None) * (t < 2.4)
    f0 = 140 + 30 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / rate
    clean = env * sum(np.sin(k * phase) / k for k in range(1, 60)) * 0.1  # harmonics up to ~8 kHz
    noise = rng.standard_normal(t.size) * 0.05
    failures = []

    def check(name: str, ok: bool, value) -> None:
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {value}")
        if not ok:
            failures.append(name)

    v = si_sdr(clean, clean)
    check("SI-SDR of a signal with itself is huge", v > 100, f"{v:.1f} dB")
    v = si_sdr(clean, 0.3 * clean)
    check("SI-SDR ignores scale", v > 100, f"{v:.1f} dB")
    s = noise * np.sqrt(np.mean(clean ** 2) / np.mean(noise ** 2))
    v = si_sdr(clean, clean + s)
    check("SI-SDR at 0 dB SNR is about 0", abs(v) < 0.5, f"{v:.2f} dB")
    shifted = np.concatenate([np.zeros(240), clean])[:clean.size]
    d = estimate_delay(clean, shifted)
    check("delay of a 240-sample lag is found", d == 240, d)
    d = estimate_delay(clean, np.concatenate([clean[100:], np.zeros(100)]))
    check("a lead is a negative delay", d == -100, d)
    v = stoi(clean, clean, rate)
    check("STOI of identical signals is 1", v > 0.999, f"{v:.4f}")
    v = stoi(clean, clean, rate, extended=True)
    check("ESTOI of identical signals is 1", v > 0.999, f"{v:.4f}")
    # STOI's clipping lets pure noise correlate a little with the clean envelope; about 0.4 is
    # where the papers' intelligibility mapping reaches zero.
    v = stoi(clean, rng.standard_normal(t.size) * 0.05, rate)
    check("STOI of noise alone is low", v < 0.45, f"{v:.4f}")
    v = stoi(clean, rng.standard_normal(t.size) * 0.05, rate, extended=True)
    check("ESTOI of noise alone is low", v < 0.2, f"{v:.4f}")
    lo, hi = stoi(clean, clean + 4 * noise, rate), stoi(clean, clean + noise, rate)
    check("STOI falls as noise rises", lo < hi < 1, f"{lo:.3f} < {hi:.3f}")
    y = resample(np.sin(2 * np.pi * 1000 * t), rate, STOI_RATE)
    ref = np.sin(2 * np.pi * 1000 * np.arange(y.size) / STOI_RATE)
    err = np.max(np.abs(y[500:-500] - ref[500:-500]))
    check("resampling keeps a 1 kHz tone", err < 1e-3, f"max error {err:.2e}")
    v = pause_noise_reduction(clean, clean + noise, clean + 0.1 * noise)
    check("pause noise reduction of a 20 dB cut is 20 dB", abs(v - 20) < 0.1, f"{v:.2f} dB")
    g = gain_by_local_snr(clean, clean + noise, clean + noise, rate)
    v = max(float(np.max(np.abs(k))) for k in g if k.size)
    check("an untouched input has 0 dB gain in every local-SNR class", v < 1e-6, f"max {v:.1e} dB")
    g = gain_by_local_snr(clean, clean + noise, clean, rate)
    lo, hi = float(np.median(g[0])), float(np.median(g[-1]))
    check("removing the noise exactly: low gain where noise rules, ~0 dB where speech rules",
          lo < -10 and abs(hi) < 1, f"{lo:.1f} / {hi:.2f} dB")
    print("all checks passed" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-check"]:
        sys.exit(self_check())
    print(__doc__)
    sys.exit(2)
