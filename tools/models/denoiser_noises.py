"""Synthesised noise of the denoiser's training clips (train_denoiser.py): steady families (coloured,
hiss, modulated, hum, fans, babble of the training speech, machine tones, and the wider room
families of --broad-noise) and the impulsive kinds of the benchmark's generators (devset.py) at
other seeds and densities. Every function returns unit-power noise from the generator it is given.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import corpus  # noqa: E402
import devset  # noqa: E402
import denoiser_features as feat  # noqa: E402

RATE = feat.SAMPLE_RATE


def microphone(rng, x, low_cut_hz=None, curve=None):
    """x through a microphone's colouring: a low cut and, when given, a smooth EQ curve."""
    spec = np.fft.rfft(x)
    f = np.maximum(np.fft.rfftfreq(x.size, 1 / RATE), 1.0)
    if low_cut_hz:
        spec *= 1.0 / np.sqrt(1.0 + (low_cut_hz / f) ** 4)
    if curve is not None:
        spec *= curve(f)
    return np.fft.irfft(spec, x.size)


def _unit(x):
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-20)


def coloured(rng, n, slope_db_per_octave):
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1 / RATE), 20.0)
    spec *= (f / 1000.0) ** (slope_db_per_octave / 20.0 / np.log10(2.0))
    spec[0] = 0
    return _unit(np.fft.irfft(spec, n))


def hum(rng, n):
    mains = rng.choice([50.0, 60.0])
    t = np.arange(n) / RATE
    x = np.zeros(n)
    for k in range(1, int(rng.integers(3, 12))):
        x += rng.uniform(0.05, 1.0) / k * np.sin(2 * np.pi * mains * k * t + rng.uniform(0, 6.3))
    return _unit(x)


def fan(rng, n):
    air = coloured(rng, n, rng.uniform(-5, -2))
    rumble = coloured(rng, n, -6)
    t = np.arange(n) / RATE
    blade = np.sin(2 * np.pi * rng.uniform(80, 400) * t) * \
        (1 + 0.4 * np.sin(2 * np.pi * rng.uniform(1, 5) * t))
    return _unit(air + rng.uniform(0.2, 0.7) * rumble + rng.uniform(0, 0.4) * _unit(blade)
                 + rng.uniform(0, 0.5) * hum(rng, n))


def tones(rng, n):
    """A few steady or slowly beating tones of a machine, 60 Hz - 2 kHz."""
    t = np.arange(n) / RATE
    x = np.zeros(n)
    for _ in range(int(rng.integers(1, 5))):
        beat = 1 + rng.uniform(0, 0.5) * np.sin(2 * np.pi * rng.uniform(0.5, 6) * t)
        x += rng.uniform(0.2, 1.0) * beat * np.sin(2 * np.pi * rng.uniform(60, 2000) * t
                                                   + rng.uniform(0, 6.3))
    return _unit(x + 0.7 * hum(rng, n) * (rng.random() < 0.5))


def modulated(rng, n):
    t = np.arange(n) / RATE
    depth = rng.uniform(0.3, 0.9)
    env = 1 + depth * np.sin(2 * np.pi * rng.uniform(0.2, 4.0) * t + rng.uniform(0, 6.3))
    return _unit(coloured(rng, n, rng.uniform(-6, 0)) * env)


def babble(rng, n, speech):
    out = np.zeros(n)
    for _ in range(int(rng.integers(3, 9))):
        talker = np.zeros(n)
        pos = int(rng.uniform(0, 1.0) * RATE)
        while pos < n:
            x = corpus.load_wav(speech[int(rng.integers(len(speech)))][0]).astype(np.float64)
            take = min(x.size, n - pos)
            talker[pos:pos + take] = x[:take]
            pos += take + int(rng.uniform(0.05, 0.3) * RATE)
        out += _unit(talker) * 10 ** (rng.uniform(-6, 0) / 20)
    return _unit(out)


def transient(rng, n, kind, impulsive=False):
    """Impulsive noise over a faint floor. impulsive: each track at its own density (a third to
    three times the generator's), and a worn record's crackle over a hiss or a hum that may be
    nearly as loud as the crackle itself."""
    seed = int(rng.integers(1000, 10 ** 9))
    density = float(np.exp(rng.uniform(np.log(1 / 3), np.log(3.0)))) if impulsive else 1.0
    events = devset.transient_track(kind, n / RATE + 0.01, seed=seed, density=density)[:n]
    if kind == "vinyl":
        under = coloured(rng, n, rng.uniform(-2, 3)) if rng.random() < 0.6 else \
            _unit(hum(rng, n) + 0.1 * coloured(rng, n, -3))
        return _unit(_unit(events) + under * 10 ** (rng.uniform(-25, 0) / 20))
    floor = coloured(rng, n, rng.uniform(-4, -2))
    return _unit(_unit(events) + floor * 10 ** (rng.uniform(-45, -20) / 20))


def _shape(rng, x, gain_db):
    """x through a response given in dB over frequency (an array-valued function of Hz)."""
    spec = np.fft.rfft(x)
    f = np.maximum(np.fft.rfftfreq(x.size, 1 / RATE), 1.0)
    return np.fft.irfft(spec * 10 ** (gain_db(f) / 20.0), x.size)


def _resonances(rng, f, count, low, high):
    """dB of a few resonant peaks (a housing, a duct) between low and high Hz."""
    out = np.zeros_like(f)
    for _ in range(count):
        centre = np.exp(rng.uniform(np.log(low), np.log(high)))
        q = rng.uniform(2.0, 12.0)
        out += rng.uniform(3.0, 12.0) / (1.0 + (q * (f / centre - centre / f)) ** 2)
    return out


def room_air(rng, n):
    """Fans, vents and air conditioning as rooms vary: a sloped rush whose top is cut off
    somewhere between 1.5 and 8 kHz (steeply or gently), a few resonances of the housing,
    rumble, and a blade tone with its harmonics."""
    edge = np.exp(rng.uniform(np.log(1500.0), np.log(8000.0)))
    order = rng.uniform(1.0, 4.0)
    slope = rng.uniform(-4.0, 1.0)
    peaks = int(rng.integers(0, 4))
    air = _shape(rng, rng.standard_normal(n), lambda f: (
        slope * np.log2(f / 1000.0) - 10.0 * order * np.log10(1.0 + (f / edge) ** 2)
        + _resonances(rng, f, peaks, 150.0, 0.8 * edge)))
    t = np.arange(n) / RATE
    blade_hz = rng.uniform(40.0, 600.0)
    wobble = 1 + rng.uniform(0.0, 0.5) * np.sin(2 * np.pi * rng.uniform(0.5, 8.0) * t)
    blade = sum(rng.uniform(0.1, 1.0) / k * np.sin(2 * np.pi * blade_hz * k * t
                                                 + rng.uniform(0, 6.3))
                for k in range(1, int(rng.integers(2, 7))))
    x = _unit(air) + rng.uniform(0.0, 0.7) * coloured(rng, n, rng.uniform(-9, -5)) \
        + rng.uniform(0.0, 0.4) * _unit(blade * wobble)
    return _unit(x)


def room_hum(rng, n):
    """Mains and machine hum: a fundamental of 40-130 Hz (mains, a motor, a transformer's double
    frequency), harmonics falling off at a random rate, sometimes buzzy (a rectifier's or a
    dimmer's sharp edges reach kilohertz), over a faint floor."""
    f0 = rng.choice([50.0, 60.0, 100.0, 120.0]) if rng.random() < 0.6 else rng.uniform(40, 130)
    f0 *= 1 + rng.uniform(-0.01, 0.01)
    t = np.arange(n) / RATE
    decay = rng.uniform(0.3, 2.0)
    top = int(min(rng.uniform(3, 60), 6000.0 / f0))
    odd_only = rng.random() < 0.3
    x = np.zeros(n)
    for k in range(1, top + 1):
        if odd_only and k % 2 == 0:
            continue
        x += rng.uniform(0.3, 1.0) / k ** decay * np.sin(2 * np.pi * f0 * k * t
                                                          + rng.uniform(0, 6.3))
    if rng.random() < 0.3:  # buzz: the wave's peaks flattened
        x = np.clip(x, -rng.uniform(0.2, 0.7) * np.max(np.abs(x)), None)
    x = _unit(x - x.mean())
    return _unit(x + coloured(rng, n, rng.uniform(-6, 0)) * 10 ** (rng.uniform(-45, -10) / 20))


def shelved(rng, n):
    """Coloured noise of a random slope with a low and a high shelf of random corners, as
    preamps, rooms and microphones shape their noise."""
    slope = rng.uniform(-8.0, 2.0)
    lo_hz, lo_db = np.exp(rng.uniform(np.log(80.0), np.log(800.0))), rng.uniform(-12, 10)
    hi_hz, hi_db = np.exp(rng.uniform(np.log(1500.0), np.log(12000.0))), rng.uniform(-15, 8)
    return _unit(_shape(rng, rng.standard_normal(n), lambda f: (
        slope * np.log2(f / 1000.0) + lo_db / (1.0 + (f / lo_hz) ** 2)
        + hi_db / (1.0 + (hi_hz / f) ** 2))))


STEADY = ("coloured", "hiss", "modulated", "hum", "fan", "babble")
TRANSIENTS = ("typing", "mouse", "knock", "crackle")
# With --impulsive: a worn record's dense crackle and a mechanical keyboard besides, every
# impulsive kind at a density of its own.
IMPULSIVE = TRANSIENTS + ("vinyl", "keyboard")


def noise(rng, n, speech, broad=False, steady_weight=2, impulsive=False):
    """(unit-power noise, whether it is transient). broad: the steady kinds drawn from the
    wider families (room_air, room_hum, shelved) two times in three. steady_weight: how many
    times as likely a steady kind is drawn as a transient one. impulsive: the wider impulsive
    set (IMPULSIVE, at random densities)."""
    transients = IMPULSIVE if impulsive else TRANSIENTS
    kinds = list(STEADY) * steady_weight + list(transients)
    kind = kinds[int(rng.integers(len(kinds)))]
    wide = broad and rng.random() < 2 / 3
    if wide and kind == "coloured":
        x = shelved(rng, n)
    elif wide and kind == "hiss":
        x = _unit(microphone(rng, shelved(rng, n) if rng.random() < 0.5 else
                             coloured(rng, n, rng.uniform(-2, 4)), rng.uniform(60, 1500)))
    elif wide and kind == "hum":
        x = room_hum(rng, n)
    elif wide and kind == "fan":
        x = room_air(rng, n)
        if rng.random() < 0.3:
            x = _unit(x + room_hum(rng, n) * 10 ** (rng.uniform(-20, -3) / 20))
    elif kind == "coloured":
        x = coloured(rng, n, rng.uniform(-7, 1))
    elif kind == "hiss":  # tape, preamp or vinyl hiss: white to bright, thin at the bottom
        x = _unit(microphone(rng, coloured(rng, n, rng.uniform(-1, 3)), rng.uniform(100, 1000)))
    elif kind == "modulated":
        x = modulated(rng, n)
    elif kind == "hum":
        x = _unit(hum(rng, n) + coloured(rng, n, -3) * 10 ** (rng.uniform(-40, -10) / 20))
    elif kind == "fan":
        x = fan(rng, n)
    elif kind == "babble":
        x = babble(rng, n, speech)
    else:
        x = transient(rng, n, kind, impulsive)
    if kind not in transients and rng.random() < 0.35:  # machine tones: blades, whine, hum
        x = _unit(x + tones(rng, n) * 10 ** (rng.uniform(-15, 0) / 20))
    if rng.random() < 0.25:  # a second noise under the first
        y = coloured(rng, n, rng.uniform(-6, 0)) if kind in transients else transient(
            rng, n, transients[int(rng.integers(len(transients)))], impulsive)
        x = _unit(x + y * 10 ** (rng.uniform(-20, 0) / 20))
    if rng.random() < 0.2:  # switched on (or louder) mid-clip
        at = int(rng.uniform(0.5, 0.8 * n / RATE) * RATE)
        x[:at] *= 10 ** (rng.uniform(-40, -15) / 20)
        x = _unit(x)
    return x, kind in transients and kind != "vinyl"
