#!/usr/bin/python3
"""Development set of the denoiser benchmark: noisy speech built from Debian packages only.

Speech comes from the speech corpus (corpus.py: telephone prompts of the asterisk English and
Spanish G.722 sound packages, and espeak-ng); noise is synthesised with sox (pink, brown, a fan
with mains-hum harmonics) or mixed from other prompts of the same packages (babble). Every
speech signal is set to an active speech level of -26 dBFS and mixed at 0, 5 and 10 dB SNR (noise
power over the speech part against the power of the active speech frames). Each mix starts with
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

    devset.py [--rebuild]      build the set if it is missing and print its summary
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
import corpus  # noqa: E402

VERSION = 2
RATE = corpus.SAMPLE_RATE
SECONDS = 6.0  # scored speech part of each mix
LEAD_IN_SECONDS = 2.0  # noise alone before the speech, not scored: lets noise trackers settle
NOISES = ("pink", "brown", "fan", "babble")
SNRS_DB = (0, 5, 10)
MIXES_PER_CELL = 2  # speech signals per (noise, SNR) pair: 4 x 3 x 2 = 24 mixes
NOISE_TRACK_SECONDS = 40.0
SPEECH_LEVEL_DBFS = -26.0
BABBLE_TALKERS = 6
# Which voice speaks each of the 24 mixes, in order; 10 English, 8 Spanish, 6 espeak-ng.
VOICE_PLAN = ("en", "es", "espeak", "en", "es", "en", "espeak", "es", "en", "en", "es", "espeak",
              "en", "es", "en", "espeak", "es", "en", "es", "espeak", "en", "es", "en", "espeak")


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
    raise ValueError(f"unknown noise '{kind}'")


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

def _speech_signals() -> list[tuple[str, np.ndarray, list[str]]]:
    need = {v: VOICE_PLAN.count(v) for v in set(VOICE_PLAN)}
    made = {v: corpus.utterances(voice=v, count=c, seconds=SECONDS, seed=1) for v, c in need.items()}
    taken = {v: 0 for v in need}
    out = []
    for v in VOICE_PLAN:
        sig, names = made[v][taken[v]]
        taken[v] += 1
        out.append((v, sig.astype(np.float64), names))
    return out


def build(root: Path | None = None, verbose: bool = True) -> Path:
    root = root or set_dir()
    tmp = root.with_name(root.name + ".partial")
    if tmp.exists():
        shutil.rmtree(tmp)
    (tmp / "clean").mkdir(parents=True)
    (tmp / "noisy").mkdir(parents=True)

    speech = _speech_signals()
    target_names = {name for _, _, names in speech for name in names}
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
        for snr in SNRS_DB:
            for _ in range(MIXES_PER_CELL):
                voice, s, names = speech[i]
                s = s * np.sqrt(10 ** (SPEECH_LEVEL_DBFS / 10) / active_power(s))
                track = tracks[kind]
                off = rng.randrange(0, track.size - n - lead)
                noise = track[off:off + lead + n].copy()
                noise *= np.sqrt(active_power(s) / 10 ** (snr / 10) / np.mean(noise[lead:] ** 2))
                s = np.concatenate([np.zeros(lead), s])
                noisy = s + noise
                peak = np.max(np.abs(noisy))
                if peak > 0.95:  # keep headroom; scaling both keeps the SNR
                    s, noisy = s * 0.95 / peak, noisy * 0.95 / peak
                mid = f"{i:02d}-{kind}-{snr:02d}db-{voice}"
                corpus.write_wav(tmp / "clean" / f"{mid}.wav", s.astype(np.float32))
                corpus.write_wav(tmp / "noisy" / f"{mid}.wav", noisy.astype(np.float32))
                entries.append({"id": mid, "noise": kind, "snr_db": snr, "voice": voice, "speech": names,
                                "clean": f"clean/{mid}.wav", "noisy": f"noisy/{mid}.wav"})
                i += 1
    manifest = {"version": VERSION, "rate": RATE, "seconds": SECONDS, "lead_in_seconds": LEAD_IN_SECONDS,
                "noises": list(NOISES),
                "snrs_db": list(SNRS_DB), "mixes": entries}
    (tmp / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")
    if root.exists():
        shutil.rmtree(root)
    os.replace(tmp, root)
    if verbose:
        print(f"built {len(entries)} mixes of {LEAD_IN_SECONDS:.0f} s noise + {SECONDS:.0f} s speech in {root}")
    return root


def load_manifest(root: Path | None = None, rebuild: bool = False, verbose: bool = True) -> tuple[Path, dict]:
    """Returns (set folder, manifest), building the set first when missing, stale or asked to."""
    root = root or set_dir()
    mf = root / "manifest.json"
    ok = False
    if mf.is_file() and not rebuild:
        try:
            manifest = json.loads(mf.read_text())
            ok = manifest.get("version") == VERSION and all(
                (root / e["clean"]).is_file() and (root / e["noisy"]).is_file() for e in manifest["mixes"])
        except (ValueError, KeyError):
            ok = False
    if not ok:
        build(root, verbose=verbose)
    return root, json.loads(mf.read_text())


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Build the denoiser benchmark's development set.")
    ap.add_argument("--rebuild", action="store_true", help="rebuild even if the set exists")
    args = ap.parse_args(argv)
    try:
        root, manifest = load_manifest(rebuild=args.rebuild)
    except (RuntimeError, ValueError, subprocess.CalledProcessError) as e:
        print(f"devset: {e}", file=sys.stderr)
        return 1
    for e in manifest["mixes"]:
        print(f"{e['id']:28s} {' + '.join(e['speech'])}")
    print(f"{len(manifest['mixes'])} mixes in {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
