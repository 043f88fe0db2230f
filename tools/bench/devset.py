#!/usr/bin/python3
"""Development set of the denoiser benchmark: noisy speech built from Debian packages only.

Speech comes from the speech corpus (corpus.py: telephone prompts of the asterisk English and
Spanish G.722 sound packages, and espeak-ng); stationary noise is synthesised with sox (pink, brown,
a fan with mains-hum harmonics) or mixed from other prompts of the same packages (babble), and
transient noise with numpy from fixed seeds (keyboard typing, mouse clicks, desk knocks, crackle,
each over a faint pink floor 30 dB below it). Every
speech signal is set to an active speech level of -26 dBFS and mixed at 0, 5 and 10 dB SNR (noise
power over the speech part against the power of the active speech frames), the transient noises
at 10, 15 and 20 dB. Each mix starts with
2 s of the noise alone, as a live microphone hears noise before anyone speaks; the benchmark
scores only what follows, so that systems are compared in their settled state rather than on how
fast their noise estimate converges from a cold start.

The set lives in `${XDG_CACHE_HOME:-~/.cache}/quorvane/denoise-devset/v<N>/` and is never
committed:
    manifest.json      one entry per mix: id, noise, snr_db, voice, speech clips, file names,
                       and the lead-in length to skip when scoring
    clean/<id>.wav     the speech alone (48 kHz mono float)
    noisy/<id>.wav     speech + noise
Building is deterministic (sorted sources, fixed seeds, sox in repeatable mode).

    devset.py [--rebuild] [--unseen]   build the set if it is missing and print its summary
                                       (testset.py builds the test split)

A second set, of unseen voices (`denoise-devset/unseen-v<N>/`, `--unseen`), is the development
split: spoken only by voices the denoiser's training never hears (denoiser_voices.py holds them
out for good: a recorded Italian prompt voice, three Festival voices and four espeak-ng
variants), a third of it band-limited as telephone (4 kHz) and 16 kHz recordings are, under
noises of its own seeds: pink, a steady hiss, a fan, babble of the unseen voices, mains hum,
typing, and (from version 2 on) impulsive noise in the pauses: a worn record's crackle over
hiss (and hum), a mechanical keyboard, mouse clicks and knocks, each at three densities and
three levels. Weights and settings are chosen on it; the test split (testset.py) speaks other
voices under other noises and is looked at once, at the end.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models"))
import corpus  # noqa: E402
import denoiser_voices as voices  # noqa: E402

VERSION = 3
RATE = corpus.SAMPLE_RATE
SECONDS = 6.0  # scored speech part of each mix
LEAD_IN_SECONDS = 2.0  # noise alone before the speech, not scored: lets noise trackers settle
STATIONARY = ("pink", "brown", "fan", "babble")
TRANSIENT = ("typing", "mouse", "knock", "crackle")
NOISES = STATIONARY + TRANSIENT
# Impulsive kinds transient_track also draws (training and the held-out splits; today's set keeps
# the four above).
IMPULSIVE = TRANSIENT + ("vinyl", "keyboard")
SNRS_DB = (0, 5, 10)
# Transient noise is mixed 10 dB higher: at the same power its clicks stand 25-35 dB above their
# average, far louder than typing next to a talker sounds.
TRANSIENT_SNRS_DB = (10, 15, 20)
MIXES_PER_CELL = 2  # speech signals per (noise, SNR) pair: 8 x 3 x 2 = 48 mixes
NOISE_TRACK_SECONDS = 40.0
SPEECH_LEVEL_DBFS = -26.0
BABBLE_TALKERS = 6
# Which voice speaks each of the 24 mixes of one noise group, in order; 10 English, 8 Spanish,
# 6 espeak-ng. The transient group draws its own speech (other prompts) with the same plan.
VOICE_PLAN = ("en", "es", "espeak", "en", "es", "en", "espeak", "es", "en", "en", "es", "espeak",
              "en", "es", "en", "espeak", "es", "en", "es", "espeak", "en", "es", "en", "espeak")
TRANSIENT_FLOOR_DB = -30.0  # pink floor under the transient noises, relative to their power


def set_dir() -> Path:
    return corpus.cache_dir().parent / "denoise-devset" / f"v{VERSION}"


# --- levels -------------------------------------------------------------------------------------

def active_frames(x: np.ndarray, frame: int = 960, floor_db: float = -50.0, range_db: float = 35.0) -> np.ndarray:
    """Boolean mask of 20 ms frames holding active speech (within range_db of the loudest frame)."""
    n = x.size // frame
    if n == 0:
        return np.zeros(0, dtype=bool)
    e = 10 * np.log10(np.mean(x[:n * frame].reshape(n, frame).astype(np.float64) ** 2, axis=1) + 1e-20)
    return e > max(floor_db, e.max() - range_db)


def active_power(x: np.ndarray, frame: int = 960) -> float:
    mask = active_frames(x, frame)
    if not mask.any():
        raise ValueError("signal has no active speech")
    frames = x[:mask.size * frame].reshape(mask.size, frame).astype(np.float64)
    return float(np.mean(frames[mask] ** 2))


# --- noise synthesis ----------------------------------------------------------------------------

def _sox(args: list[str], seconds: float) -> np.ndarray:
    """Runs `sox -R -n <file> synth <seconds> <args...>` and returns the samples (repeatable mode)."""
    sox = shutil.which("sox")
    if not sox:
        raise RuntimeError("'sox' is not installed (see scripts/deps/bench.apt)")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "noise.wav")
        subprocess.run([sox, "-R", "-n", "-r", str(RATE), "-c", "1", "-b", "32", "-e", "floating-point",
                        out, "synth", f"{seconds}", *args], check=True, capture_output=True)
        return corpus.load_wav(out).astype(np.float64)


def _unit(x: np.ndarray) -> np.ndarray:
    x = x - x.mean()
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-20)


def noise_track(kind: str, seconds: float) -> np.ndarray:
    """A long noise track of unit power, cut into mixes at different offsets."""
    if kind == "pink":
        return _unit(_sox(["pinknoise"], seconds))
    if kind == "brown":
        # Brown noise is nearly all below 100 Hz; a gentle high-pass keeps it audible speech-band
        # noise rather than a DC drift that any high-pass removes.
        return _unit(_sox(["brownnoise", "highpass", "40"], seconds))
    if kind == "fan":
        # Broadband airflow, a low rumble, the blade-pass tone beating slowly, and mains hum at
        # 50 Hz with its harmonics from the motor.
        air = _unit(_sox(["pinknoise", "lowpass", "2500", "highpass", "80"], seconds))
        rumble = _unit(_sox(["brownnoise", "highpass", "30"], seconds))
        blade = _unit(_sox(["sine", "180", "tremolo", "3", "40"], seconds))
        hum = np.zeros_like(air)
        for k, amp in ((1, 1.0), (2, 0.8), (3, 0.5), (4, 0.35), (5, 0.25), (6, 0.2), (8, 0.1)):
            hum += amp * _unit(_sox(["sine", str(50 * k)], seconds))
        return _unit(1.0 * air + 0.5 * rumble + 0.25 * blade + 0.45 * _unit(hum))
    if kind == "babble":
        return _unit(babble_track(seconds))
    if kind in TRANSIENT:
        events = _unit(transient_track(kind, seconds))
        floor = _unit(_sox(["pinknoise"], seconds))
        return _unit(events + floor * 10 ** (TRANSIENT_FLOOR_DB / 20))
    raise ValueError(f"unknown noise '{kind}'")


def _decaying(rng: np.random.Generator, n: int, tau_s: float, freq: float | None = None) -> np.ndarray:
    """One impulse response: white noise (freq None) or a sine at `freq` Hz under an exponential
    decay with time constant `tau_s`, `n` samples long."""
    t = np.arange(n) / RATE
    env = np.exp(-t / tau_s)
    if freq is None:
        return rng.standard_normal(n) * env
    return np.sin(2 * np.pi * freq * t + rng.uniform(0, 2 * np.pi)) * env


def _click(rng: np.random.Generator, attack_tau: float, resonances: list[tuple[float, float, float]],
           length_s: float = 0.08) -> np.ndarray:
    """A mechanical click: a broadband attack plus damped resonances (frequency Hz, decay s,
    amplitude relative to the attack)."""
    n = int(length_s * RATE)
    x = _decaying(rng, n, attack_tau)
    for freq, tau, amp in resonances:
        x += amp * _decaying(rng, n, tau, freq)
    return x / (np.max(np.abs(x)) + 1e-20)


def transient_track(kind: str, seconds: float, seed: int | None = None,
                    density: float = 1.0) -> np.ndarray:
    """Impulsive noise events placed with an irregular rhythm (numpy only, fixed seed per kind):

    typing   words of 2-9 keystrokes (intervals 90-320 ms) between pauses of 0.2-1.6 s; each key a
             press click (broadband attack, two key-cap resonances 1.5-7 kHz, a body thump
             180-450 Hz) and a softer release 50-130 ms later; every few words a louder, lower
             space bar
    mouse    single and double clicks every 0.4-3 s: sharp attack, a high switch resonance
             3-9 kHz, the release 60-140 ms later
    knock    desk knocks every 0.8-4 s, sometimes two or three in a row: a soft attack and a
             ringing table resonance 70-220 Hz decaying over 40-150 ms
    crackle  sparse clicks of a few samples with heavy-tailed amplitudes (about 25 per second),
             some in dense bursts
    vinyl    a worn record's crackle: about 300 impulses a second (Poisson), each of a random
             shape (a one-sided spike, a short noise burst or a damped ring of 2-12 kHz), width
             and polarity, of heavy-tailed size; the hiss or hum under it is the caller's
    keyboard a mechanical keyboard: fast runs of keys (60-160 ms apart), each a sharp switch
             click (3-9 kHz), the key cap's bottom-out clack and a top-out tick at release

    `seed` replaces the kind's own seed (the development set keeps the default; training draws
    other tracks). `density` scales how many events come a second (the gaps are divided by it)."""
    n = int(seconds * RATE)
    default_seed = {"typing": 11, "mouse": 12, "knock": 13, "crackle": 14, "vinyl": 15,
                    "keyboard": 16}.get(kind)
    if default_seed is None:
        raise ValueError(f"unknown transient noise '{kind}'")
    rng = np.random.default_rng(default_seed if seed is None else seed)
    out = np.zeros(n + RATE)

    def put(at: float, x: np.ndarray, gain: float) -> None:
        i = int(at * RATE)
        if 0 <= i < n:
            out[i:i + x.size] += gain * x

    t = rng.uniform(0.0, 0.5)
    d = float(density)
    if kind == "typing":
        while t < seconds:
            for k in range(int(rng.integers(2, 10))):
                space = k == 0 and rng.random() < 0.35
                body = rng.uniform(180, 450) * (0.7 if space else 1.0)
                key = _click(rng, rng.uniform(0.0004, 0.0012),
                             [(rng.uniform(1500, 4000), rng.uniform(0.004, 0.012), rng.uniform(0.3, 0.8)),
                              (rng.uniform(4000, 7000), rng.uniform(0.002, 0.006), rng.uniform(0.2, 0.6)),
                              (body, rng.uniform(0.008, 0.02), rng.uniform(0.4, 1.0))])
                level = 10 ** (rng.uniform(-6, 0) / 20) * (1.6 if space else 1.0)
                put(t, key, level)
                release = _click(rng, rng.uniform(0.0003, 0.0008),
                                 [(rng.uniform(2000, 6000), rng.uniform(0.002, 0.006), 0.5)], 0.04)
                put(t + rng.uniform(0.05, 0.13), release, level * rng.uniform(0.25, 0.5))
                t += rng.uniform(0.09, 0.32) / d
            t += rng.uniform(0.2, 1.6) / d
    elif kind == "mouse":
        while t < seconds:
            for _ in range(2 if rng.random() < 0.3 else 1):
                sw = rng.uniform(3000, 9000)
                level = 10 ** (rng.uniform(-4, 0) / 20)
                put(t, _click(rng, 0.0003, [(sw, rng.uniform(0.002, 0.004), 0.7)], 0.03), level)
                put(t + rng.uniform(0.06, 0.14), _click(rng, 0.0003, [(sw * 1.1, 0.002, 0.6)], 0.03), 0.5 * level)
                t += rng.uniform(0.15, 0.25)
            t += rng.uniform(0.4, 3.0) / d
    elif kind == "knock":
        while t < seconds:
            for _ in range(int(rng.choice([1, 1, 2, 3]))):
                table = rng.uniform(70, 220)
                x = _click(rng, rng.uniform(0.001, 0.003),
                           [(table, rng.uniform(0.04, 0.15), rng.uniform(2.0, 4.0)),
                            (table * rng.uniform(2.3, 3.1), rng.uniform(0.02, 0.05), 1.0)], 0.4)
                put(t, x, 10 ** (rng.uniform(-6, 0) / 20))
                t += rng.uniform(0.15, 0.35)
            t += rng.uniform(0.8, 4.0) / d
    elif kind == "crackle":
        while t < seconds:
            burst = rng.random() < 0.05
            for _ in range(int(rng.integers(5, 30)) if burst else 1):
                width = int(rng.integers(1, 6))
                x = rng.standard_normal(width + 48) * np.exp(-np.arange(width + 48) / (width + 2.0))
                put(t, x, min(rng.pareto(1.5) + 0.1, 6.0))
                t += rng.exponential(0.004) if burst else 0.0
            t += rng.exponential(0.04) / d
    elif kind == "vinyl":
        count = rng.poisson(300.0 * d * seconds)
        starts = np.sort(rng.uniform(0.0, seconds, count))
        for at in starts:
            shape = rng.random()
            if shape < 0.4:  # a one-sided spike
                width = rng.uniform(1.0, 8.0)
                x = np.exp(-np.arange(int(6 * width) + 2) / width)
            elif shape < 0.75:  # a short burst of noise
                x = rng.standard_normal(int(rng.uniform(0.0002, 0.002) * RATE) + 2)
                x *= np.exp(-np.arange(x.size) / (0.3 * x.size + 1))
            else:  # a damped ring
                x = _decaying(rng, int(0.004 * RATE), rng.uniform(0.0002, 0.0015),
                              rng.uniform(2000.0, 12000.0))
            x = x / (np.max(np.abs(x)) + 1e-20) * (1.0 if rng.random() < 0.5 else -1.0)
            put(at, x, min(rng.pareto(1.2) + 0.05, 12.0))
    elif kind == "keyboard":
        while t < seconds:
            for _ in range(int(rng.integers(3, 14))):
                switch = rng.uniform(3000, 9000)
                level = 10 ** (rng.uniform(-5, 0) / 20)
                click = _click(rng, rng.uniform(0.0002, 0.0006),
                               [(switch, rng.uniform(0.001, 0.004), rng.uniform(0.4, 0.9))], 0.02)
                put(t, click, level)
                clack = _click(rng, rng.uniform(0.0005, 0.0015),
                               [(rng.uniform(1200, 3500), rng.uniform(0.004, 0.01), rng.uniform(0.5, 1.0)),
                                (rng.uniform(250, 600), rng.uniform(0.008, 0.02), rng.uniform(0.3, 0.8))], 0.06)
                put(t + rng.uniform(0.004, 0.012), clack, level * rng.uniform(0.6, 1.2))
                tick = _click(rng, 0.0003, [(switch * rng.uniform(0.8, 1.2), 0.002, 0.5)], 0.02)
                put(t + rng.uniform(0.06, 0.15), tick, level * rng.uniform(0.2, 0.5))
                t += rng.uniform(0.06, 0.16) / d
            t += rng.uniform(0.3, 2.0) / d
    else:
        raise ValueError(f"unknown transient noise '{kind}'")
    return out[:n]


def babble_track(seconds: float, exclude: set[str] | None = None) -> np.ndarray:
    """Several talkers at once: each talker is a stream of prompts back to back, at its own level."""
    n = int(seconds * RATE)
    rng = np.random.default_rng(7)
    out = np.zeros(n)
    for t in range(BABBLE_TALKERS):
        voice = "en" if t % 2 == 0 else "es"
        # Seeds 100+ draw prompts other than the target speech's (which uses seeds 1 and 2).
        clips = corpus.speech_clips(voice=voice, count=16, seed=100 + t, exclude=exclude)
        talker = np.zeros(n)
        pos = int(rng.uniform(0, 1.0) * RATE)
        k = 0
        while pos < n:
            x = clips[k % len(clips)].load().astype(np.float64)
            k += 1
            take = min(x.size, n - pos)
            talker[pos:pos + take] = x[:take]
            pos += take + int(rng.uniform(0.05, 0.25) * RATE)
        out += _unit(talker) * 10 ** (rng.uniform(-4, 0) / 20)
    return out


# --- building -----------------------------------------------------------------------------------

def _speech_signals(seed: int = 1, exclude: set[str] | None = None) -> list[tuple[str, np.ndarray, list[str]]]:
    need = {v: VOICE_PLAN.count(v) for v in set(VOICE_PLAN)}
    made = {v: corpus.utterances(voice=v, count=c, seconds=SECONDS, seed=seed,
                                 exclude=None if v == "espeak" else exclude) for v, c in need.items()}
    taken = {v: 0 for v in need}
    out = []
    for v in VOICE_PLAN:
        sig, names = made[v][taken[v]]
        taken[v] += 1
        out.append((v, sig.astype(np.float64), names))
    return out


def _mix(s: np.ndarray, track: np.ndarray, snr: float, n: int, lead: int,
         rng: random.Random) -> tuple[np.ndarray, np.ndarray]:
    """Speech at the set's level over a random stretch of `track` at `snr` dB (active speech
    against the noise), after `lead` samples of noise alone: (clean, noisy)."""
    s = s * np.sqrt(10 ** (SPEECH_LEVEL_DBFS / 10) / active_power(s))
    off = rng.randrange(0, track.size - n - lead)
    noise = track[off:off + lead + n].copy()
    noise *= np.sqrt(active_power(s) / 10 ** (snr / 10) / np.mean(noise[lead:] ** 2))
    s = np.concatenate([np.zeros(lead), s])
    noisy = s + noise
    peak = np.max(np.abs(noisy))
    if peak > 0.95:  # keep headroom; scaling both keeps the SNR
        s, noisy = s * 0.95 / peak, noisy * 0.95 / peak
    return s, noisy


def write_mix(folder: Path, i: int, kind: str, transient: bool, snr: float, voice: str,
              bandwidth: int, density: float, names: list[str], clean: np.ndarray,
              noisy: np.ndarray) -> dict:
    """Writes one mix of a held-out set (clean and noisy WAV) into `folder` and returns its
    manifest entry; `bandwidth` is the speech's in Hz, 0 for the whole band."""
    label = f"{voice}-{bandwidth // 1000}k" if bandwidth else voice
    dtext = f"-x{density:g}" if transient else ""
    mid = f"{i:02d}-{kind}{dtext}-{snr:02d}db-{label}"
    corpus.write_wav(folder / "clean" / f"{mid}.wav", clean.astype(np.float32))
    corpus.write_wav(folder / "noisy" / f"{mid}.wav", noisy.astype(np.float32))
    return {"id": mid, "noise": kind, "snr_db": snr, "voice": voice,
            "band": f"{bandwidth // 1000} kHz" if bandwidth else "full",
            "density": density, "speech": names, "clean": f"clean/{mid}.wav",
            "noisy": f"noisy/{mid}.wav"}


def _partial(root: Path) -> Path:
    """A folder of this process's own to build a set in: a benchmark and a training run may build
    the same set at once, and neither may pull the other's files away."""
    root.parent.mkdir(parents=True, exist_ok=True)
    tmp = Path(tempfile.mkdtemp(prefix=root.name + ".partial-", dir=root.parent))
    tmp.chmod(0o755)
    (tmp / "clean").mkdir()
    (tmp / "noisy").mkdir()
    return tmp


def _publish(tmp: Path, root: Path, replacing: bool) -> None:
    """Puts a finished set in place of root. `replacing`: root held a set (stale, or rebuilt on
    request) when the build began, and goes. Otherwise a set found there now is another
    process's, built meanwhile from the same seeds: it stands (its reader may be at work) and
    ours goes."""
    if replacing and root.exists():
        shutil.rmtree(root, ignore_errors=True)
    try:
        os.replace(tmp, root)
    except OSError:
        if not (root / "manifest.json").is_file():
            raise
        shutil.rmtree(tmp, ignore_errors=True)


def build(root: Path | None = None, verbose: bool = True) -> Path:
    root = root or set_dir()
    replacing = root.exists()
    tmp = _partial(root)

    # The stationary group keeps the speech of the earlier sets; the transient group speaks other
    # prompts (the espeak sentences are few and come back).
    speech = _speech_signals()
    target_names = {name for _, _, names in speech for name in names}
    speech += _speech_signals(seed=3, exclude=target_names)
    tracks = {}
    for kind in NOISES:
        if kind == "babble":
            tracks[kind] = _unit(babble_track(NOISE_TRACK_SECONDS, exclude=target_names))
        else:
            tracks[kind] = noise_track(kind, NOISE_TRACK_SECONDS)

    n = int(SECONDS * RATE)
    lead = int(LEAD_IN_SECONDS * RATE)
    rng = random.Random(2024)
    entries = []
    i = 0
    for kind in NOISES:
        for snr in TRANSIENT_SNRS_DB if kind in TRANSIENT else SNRS_DB:
            for _ in range(MIXES_PER_CELL):
                voice, s, names = speech[i]
                s, noisy = _mix(s, tracks[kind], snr, n, lead, rng)
                mid = f"{i:02d}-{kind}-{snr:02d}db-{voice}"
                corpus.write_wav(tmp / "clean" / f"{mid}.wav", s.astype(np.float32))
                corpus.write_wav(tmp / "noisy" / f"{mid}.wav", noisy.astype(np.float32))
                entries.append({"id": mid, "noise": kind, "snr_db": snr, "voice": voice, "speech": names,
                                "clean": f"clean/{mid}.wav", "noisy": f"noisy/{mid}.wav"})
                i += 1
    manifest = {"version": VERSION, "rate": RATE, "seconds": SECONDS, "lead_in_seconds": LEAD_IN_SECONDS,
                "noises": list(NOISES), "transient_noises": list(TRANSIENT),
                "snrs_db": sorted(set(SNRS_DB) | set(TRANSIENT_SNRS_DB)), "mixes": entries,
                "probes": build_probes(tmp)}
    (tmp / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")
    _publish(tmp, root, replacing)
    if verbose:
        print(f"built {len(entries)} mixes of {LEAD_IN_SECONDS:.0f} s noise + {SECONDS:.0f} s speech in {root}")
    return root


# --- probes -------------------------------------------------------------------------------------

ONSET_SECONDS = 4.0     # the noise floor alone, then a steady noise switches on ...
ONSET_RISE_DB = 24.0    # ... this far above the floor ...
ONSET_AFTER_SECONDS = 10.0  # ... for this long
ONSET_FLOOR_DBFS = -66.0
VOWEL_LEAD_SECONDS = 3.0
VOWEL_SECONDS = 4.0
VOWEL_SNR_DB = 10.0


def sustained_vowel(seconds: float, f0: float = 125.0) -> np.ndarray:
    """A sung /a/: harmonics of a slightly wavering pitch (3 Hz vibrato of 2 %, slow drift) under
    a glottal tilt of -12 dB per octave and four formant peaks, with soft 50 ms edges."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    rng = np.random.default_rng(21)
    drift = np.cumsum(rng.standard_normal(n)) / np.sqrt(n) * 0.01
    pitch = f0 * (1 + 0.02 * np.sin(2 * np.pi * 3.0 * t) + drift)
    phase = 2 * np.pi * np.cumsum(pitch) / RATE
    formants = ((730, 90, 1.0), (1090, 110, 0.5), (2440, 170, 0.25), (3400, 250, 0.12))
    x = np.zeros(n)
    for k in range(1, int(8000 // f0)):
        freq = k * f0
        env = sum(a / (1 + ((freq - fc) / (bw / 2)) ** 2) for fc, bw, a in formants)
        x += (env + 0.01) / k * np.sin(k * phase + rng.uniform(0, 2 * np.pi))
    edge = int(0.05 * RATE)
    ramp = np.sin(np.linspace(0, np.pi / 2, edge)) ** 2
    x[:edge] *= ramp
    x[-edge:] *= ramp[::-1]
    return x


def build_probes(root: Path) -> dict:
    """Two probes besides the mixes: a steady noise switching on over a quiet floor (how fast the
    noise estimate follows a rising floor; noise only) and a sustained vowel over steady noise (that
    it does not mistake held speech for noise)."""
    (root / "probes").mkdir(parents=True, exist_ok=True)
    lead = int(ONSET_SECONDS * RATE)
    total = lead + int(ONSET_AFTER_SECONDS * RATE)
    floor = _unit(_sox(["pinknoise"], total / RATE + 0.1))[:total] * 10 ** (ONSET_FLOOR_DBFS / 20)
    fan = noise_track("fan", total / RATE + 0.1)[:total]
    fan *= 10 ** ((ONSET_FLOOR_DBFS + ONSET_RISE_DB) / 20)
    fan[:lead] = 0.0
    ramp = int(0.01 * RATE)
    fan[lead:lead + ramp] *= np.linspace(0, 1, ramp)
    corpus.write_wav(root / "probes" / "onset.wav", (floor + fan).astype(np.float32))

    vlead = int(VOWEL_LEAD_SECONDS * RATE)
    vowel = sustained_vowel(VOWEL_SECONDS)
    vowel *= 10 ** (SPEECH_LEVEL_DBFS / 20) / np.sqrt(np.mean(vowel ** 2))
    clean = np.concatenate([np.zeros(vlead), vowel, np.zeros(RATE)])
    noise = _unit(_sox(["pinknoise"], clean.size / RATE + 0.1))[:clean.size]
    noise *= np.sqrt(np.mean(vowel ** 2) / 10 ** (VOWEL_SNR_DB / 10))
    corpus.write_wav(root / "probes" / "vowel-clean.wav", clean.astype(np.float32))
    corpus.write_wav(root / "probes" / "vowel.wav", (clean + noise).astype(np.float32))
    return {"onset": {"noisy": "probes/onset.wav", "onset_seconds": ONSET_SECONDS,
                      "rise_db": ONSET_RISE_DB},
            "vowel": {"noisy": "probes/vowel.wav", "clean": "probes/vowel-clean.wav",
                      "start_seconds": VOWEL_LEAD_SECONDS, "seconds": VOWEL_SECONDS,
                      "snr_db": VOWEL_SNR_DB}}


def load_manifest(root: Path | None = None, rebuild: bool = False, verbose: bool = True,
                  unseen: bool = False, split: str = "") -> tuple[Path, dict]:
    """Returns (set folder, manifest), building the set first when missing, stale or asked to.
    `split` picks the set: "today", "dev" (the unseen voices, also `unseen`) or "test"
    (testset.py, the split nothing is tuned on)."""
    split = split or ("dev" if unseen else "today")
    if split == "test":
        import testset
        root = root or testset.set_dir()
        version, builder = testset.VERSION, testset.build
    elif split == "dev":
        root = root or unseen_dir()
        version, builder = UNSEEN_VERSION, build_unseen
    else:
        root = root or set_dir()
        version, builder = VERSION, build
    mf = root / "manifest.json"
    ok = False
    if mf.is_file() and not rebuild:
        try:
            manifest = json.loads(mf.read_text())
            ok = manifest.get("version") == version and all(
                (root / e["clean"]).is_file() and (root / e["noisy"]).is_file() for e in manifest["mixes"]) \
                and all((root / p[k]).is_file() for p in manifest["probes"].values() for k in ("noisy", "clean") if k in p)
        except (ValueError, KeyError):
            ok = False
    if not ok:
        builder(root, verbose=verbose)
    return root, json.loads(mf.read_text())


# --- the set of unseen voices -------------------------------------------------------------------

UNSEEN_VERSION = 2
UNSEEN_NOISES = ("pink", "hiss", "fan", "babble", "hum", "typing", "crackle", "keyboard", "mouse",
                 "knock")
UNSEEN_TRANSIENT = ("typing", "crackle", "keyboard", "mouse", "knock")
# A worn record's crackle (over hiss or hum) is mixed 5 dB below the other impulsive noises: its
# power is spread over the pauses as a steady noise's is.
UNSEEN_CRACKLE_SNRS_DB = (5, 10, 15)
# The impulsive noises after typing come at three densities, one per mix of each level.
UNSEEN_DENSITIES = (0.5, 1.0, 2.0)
# Who speaks, in order, the nine mixes of each noise: a speaker and the band its speech keeps
# (0: as recorded). Menardi's prompts are GSM telephone speech and the ked voice 16 kHz diphones,
# so a third of the set has nothing above 4 kHz and another third nothing above 8 kHz.
UNSEEN_PLAN = (("menardi", 0), ("ked", 0), ("dita", 0), ("espeak", 4000), ("lj", 8000),
               ("espeak", 0), ("dita", 4000), ("menardi", 0), ("ked", 0))
UNSEEN_SPEAKERS = {"ked": "ked_diphone", "dita": "czech_dita", "lj": "suo_fi_lj_diphone"}
UNSEEN_ESPEAK = (("en-us", "en"), ("cs", "cs"), ("it", "it"), ("fi", "fi"), ("ru", "ru"))
UNSEEN_MIXES_PER_CELL = 3


def unseen_dir() -> Path:
    return corpus.cache_dir().parent / "denoise-devset" / f"unseen-v{UNSEEN_VERSION}"


def band_limit(x: np.ndarray, cutoff_hz: float) -> np.ndarray:
    """Nothing above `cutoff_hz`: a steep low-pass (a 200 Hz cosine edge), as a codec's."""
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(x.size, 1 / RATE)
    edge = np.clip((f - (cutoff_hz - 200.0)) / 200.0, 0.0, 1.0)
    return np.fft.irfft(spec * np.cos(0.5 * np.pi * edge) ** 2, x.size)


def _menardi_prompts() -> list[Path]:
    (package,) = voices.HELD_OUT_PROMPT_PACKAGES
    try:
        listing = subprocess.run(["dpkg", "-L", package], check=True, capture_output=True,
                                 text=True).stdout.split()
    except (subprocess.CalledProcessError, FileNotFoundError) as e:
        raise RuntimeError(f"Debian package '{package}' is not installed") from e
    out = []
    for line in sorted(listing):
        p = Path(line)
        words = set(p.stem.lower().replace("_", "-").split("-")) | {p.parent.name.lower()}
        if p.suffix == ".gsm" and p.stat().st_size >= 1.0 * 1650 and not words & corpus._NON_SPEECH_WORDS:
            out.append(p)
    return out


def unseen_clips(speaker: str, rng: random.Random) -> list[tuple[str, Path]]:
    """(name, cached WAV) of every utterance a held-out speaker has, shuffled by `rng`."""
    if speaker == "menardi":
        clips = []
        for p in _menardi_prompts():
            dst = corpus.cache_dir() / "unseen" / "menardi" / (p.parent.name + "_" + p.stem + ".wav")
            if not dst.is_file():
                x = corpus._ffmpeg_to_float(["-f", "gsm", "-i", str(p)])
                corpus._atomic_write(dst, (x - x.mean()).astype(np.float32))
            clips.append((f"menardi/{p.parent.name}/{p.stem}", dst))
    elif speaker == "espeak":
        espeak = corpus._require("espeak-ng")
        clips = []
        for k, variant in enumerate(sorted(voices.HELD_OUT_ESPEAK_VARIANTS)):
            for voice, lang in UNSEEN_ESPEAK:
                for j, text in enumerate(voices.FESTIVAL_TEXTS[lang][1]):
                    name = f"espeak/{voice}{variant}/{j}"
                    dst = corpus.cache_dir() / "unseen" / (name.replace("/", "_") + ".wav")
                    if not dst.is_file():
                        corpus.require_espeak_variants(espeak, voices.HELD_OUT_ESPEAK_VARIANTS)
                        with tempfile.TemporaryDirectory() as tmp:
                            raw = os.path.join(tmp, "tts.wav")
                            subprocess.run([espeak, "-v", voice + variant, "-s", str(140 + 12 * k),
                                            "-w", raw, text], check=True, capture_output=True)
                            corpus._atomic_write(dst, corpus._ffmpeg_to_float(["-i", raw]))
                    clips.append((name, dst))
    else:
        voice = UNSEEN_SPEAKERS[speaker]
        clips = [(f"{voice}/{j}", voices.festival_utterance(voice, text))
                 for j, text in enumerate(voices.festival_texts(voice, development=True))]
    rng.shuffle(clips)
    return clips


def _unseen_utterance(clips: list[tuple[str, Path]], start: int, rng: random.Random
                      ) -> tuple[np.ndarray, list[str], int]:
    """Clips from `start` on joined by short pauses up to SECONDS; returns the next start."""
    n = int(SECONDS * RATE)
    out = np.zeros(n)
    names = []
    pos = int(rng.uniform(0.1, 0.4) * RATE)
    k = start
    while pos < n - RATE // 2:
        name, path = clips[k % len(clips)]
        k += 1
        x = corpus.load_wav(path).astype(np.float64)
        take = min(x.size, n - pos)
        out[pos:pos + take] = x[:take]
        names.append(name)
        pos += take + int(rng.uniform(0.25, 0.6) * RATE)
    return out, names, k


def _coloured(rng: np.random.Generator, n: int, slope_db_per_octave: float,
              highpass_hz: float = 20.0) -> np.ndarray:
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1 / RATE), 20.0)
    spec *= (f / 1000.0) ** (slope_db_per_octave / 20.0 / np.log10(2.0))
    spec *= 1.0 / np.sqrt(1.0 + (highpass_hz / f) ** 4)
    spec[0] = 0
    return _unit(np.fft.irfft(spec, n))


def unseen_noise_track(kind: str, seconds: float, density: float = 1.0) -> np.ndarray:
    """Noise tracks of the unseen set, from seeds no other set or the training draws."""
    n = int(seconds * RATE)
    rng = np.random.default_rng({k: 901 + i for i, k in enumerate(UNSEEN_NOISES)}[kind])
    t = np.arange(n) / RATE
    if kind == "pink":
        return _coloured(rng, n, -3.0)
    if kind == "hiss":
        # Tape or preamp hiss: white, a little brighter at the top, thin below 300 Hz.
        return _coloured(rng, n, 1.0, highpass_hz=300.0)
    if kind == "fan":
        air = _coloured(rng, n, -4.0, highpass_hz=60.0)
        air = band_limit(air, 4000.0)
        blade = np.sin(2 * np.pi * 237.0 * t) * (1 + 0.3 * np.sin(2 * np.pi * 1.7 * t))
        hum = sum(a * np.sin(2 * np.pi * 60.0 * k * t + rng.uniform(0, 6.3))
                  for k, a in ((1, 1.0), (2, 0.6), (3, 0.4), (5, 0.2)))
        return _unit(_unit(air) + 0.3 * _unit(blade) + 0.3 * _unit(hum))
    if kind == "hum":
        # Mains hum and buzz: 60 Hz and its harmonics to 3 kHz, odd ones stronger, over a faint floor.
        x = np.zeros(n)
        for k in range(1, 50):
            x += (1.0 if k % 2 else 0.4) / k ** 0.8 * np.sin(2 * np.pi * 60.0 * k * t + rng.uniform(0, 6.3))
        return _unit(_unit(x) + 0.05 * _coloured(rng, n, -3.0))
    if kind == "babble":
        prng = random.Random(77)
        return talkers_babble(("menardi", "ked", "dita", "lj", "espeak", "menardi"), unseen_clips,
                              n, prng, 3)
    if kind == "typing":
        events = _unit(transient_track("typing", seconds, seed=4242))
        return _unit(events + _coloured(rng, n, -3.0) * 10 ** (TRANSIENT_FLOOR_DB / 20))
    if kind == "crackle":
        # Over a hiss (and, at the higher densities, a faint 60 Hz hum) 12 dB below it.
        events = _unit(transient_track("vinyl", seconds, seed=4343, density=density))
        under = _coloured(rng, n, 0.0, highpass_hz=100.0)
        if density > 1.0:
            under = _unit(under + 0.4 * np.sin(2 * np.pi * 60.0 * t))
        return _unit(events + under * 10 ** (-12.0 / 20))
    if kind in ("keyboard", "mouse", "knock"):
        seed = {"keyboard": 4444, "mouse": 4545, "knock": 4646}[kind]
        events = _unit(transient_track(kind, seconds, seed=seed, density=density))
        return _unit(events + _coloured(rng, n, -3.0) * 10 ** (TRANSIENT_FLOOR_DB / 20))
    raise ValueError(f"unknown noise '{kind}'")


def talkers_babble(speakers, clips_of, n: int, prng: random.Random, stride: int) -> np.ndarray:
    """Babble of one talker per speaker: talker i speaks the (name, WAV) clips clips_of(speaker,
    prng) gives, from its (i * stride)-th on, back to back with short gaps, at a level of its
    own; unit power."""
    out = np.zeros(n)
    for i, speaker in enumerate(speakers):
        clips = clips_of(speaker, prng)
        talker = np.zeros(n)
        pos = int(prng.uniform(0, 1.0) * RATE)
        k = i * stride
        while pos < n:
            x = corpus.load_wav(clips[k % len(clips)][1]).astype(np.float64)
            k += 1
            take = min(x.size, n - pos)
            talker[pos:pos + take] = x[:take]
            pos += take + int(prng.uniform(0.05, 0.25) * RATE)
        out += _unit(talker) * 10 ** (prng.uniform(-4, 0) / 20)
    return _unit(out)


def build_unseen(root: Path | None = None, verbose: bool = True) -> Path:
    root = root or unseen_dir()
    replacing = root.exists()
    tmp = _partial(root)
    rng = random.Random(4711)
    pools = {sp: unseen_clips(sp, rng) for sp in ("menardi", "ked", "dita", "lj", "espeak")}
    cursor = {sp: 0 for sp in pools}
    dense = UNSEEN_TRANSIENT[1:]
    tracks = {(kind, d): unseen_noise_track(kind, NOISE_TRACK_SECONDS, d) for kind in UNSEEN_NOISES
              for d in (UNSEEN_DENSITIES if kind in dense else (1.0,))}
    n = int(SECONDS * RATE)
    lead = int(LEAD_IN_SECONDS * RATE)
    entries = []
    i = 0
    for kind in UNSEEN_NOISES:
        snrs = UNSEEN_CRACKLE_SNRS_DB if kind == "crackle" else \
            TRANSIENT_SNRS_DB if kind in UNSEEN_TRANSIENT else SNRS_DB
        for j in range(len(snrs) * UNSEEN_MIXES_PER_CELL):
            snr = snrs[j // UNSEEN_MIXES_PER_CELL]
            density = UNSEEN_DENSITIES[j % UNSEEN_MIXES_PER_CELL] if kind in dense else 1.0
            speaker, band = UNSEEN_PLAN[j % len(UNSEEN_PLAN)]
            s, names, cursor[speaker] = _unseen_utterance(pools[speaker], cursor[speaker], rng)
            if band:
                s = band_limit(s, band)
            s, noisy = _mix(s, tracks[(kind, density)], snr, n, lead, rng)
            native = {"menardi": 4000, "ked": 8000}.get(speaker, 0)
            entries.append(write_mix(tmp, i, kind, kind in dense, snr, speaker, band or native,
                                     density, names, s, noisy))
            i += 1
    manifest = {"version": UNSEEN_VERSION, "rate": RATE, "seconds": SECONDS,
                "lead_in_seconds": LEAD_IN_SECONDS, "noises": list(UNSEEN_NOISES),
                "transient_noises": list(UNSEEN_TRANSIENT), "bands": ["full", "8 kHz", "4 kHz"],
                "snrs_db": sorted(set(SNRS_DB) | set(TRANSIENT_SNRS_DB)
                                  | set(UNSEEN_CRACKLE_SNRS_DB)),
                "split": "dev", "mixes": entries, "probes": {}}
    (tmp / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")
    _publish(tmp, root, replacing)
    if verbose:
        print(f"built {len(entries)} mixes of unseen voices in {root}")
    return root


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Build the denoiser benchmark's development set.")
    ap.add_argument("--rebuild", action="store_true", help="rebuild even if the set exists")
    ap.add_argument("--unseen", action="store_true", help="the set of voices the training never hears")
    args = ap.parse_args(argv)
    try:
        root, manifest = load_manifest(rebuild=args.rebuild, unseen=args.unseen)
    except (RuntimeError, ValueError, subprocess.CalledProcessError) as e:
        print(f"devset: {e}", file=sys.stderr)
        return 1
    for e in manifest["mixes"]:
        print(f"{e['id']:34s} {' + '.join(e['speech'])}")
    print(f"{len(manifest['mixes'])} mixes in {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
