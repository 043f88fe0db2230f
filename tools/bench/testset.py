#!/usr/bin/python3
"""Test split of the denoiser benchmark: voices and noises that nothing else uses.

The denoiser's data come in three sets, used in this order:
  training     train_denoiser.py's clips (its voices, its noise families and seeds);
  development  the unseen voices of devset.py (`--set dev`): voices the training never hears,
               under noise tracks of their own seeds. Weights, settings and every other choice
               are made on it;
  test         this set (`--set test`): voices neither of the other two speaks, under noise
               generators (or settings of them) neither uses. It is looked at once a round, after
               every choice is made, for the figures that round reports; a figure tuned on it
               would no longer tell how the denoiser does on new recordings.

Speech: espeak-ng's named voice variants (none of which training or development uses) in
languages neither speaks (Dutch, Polish, Swedish, Hungarian, Romanian, Slovak), a third of it
band-limited to 4 kHz and a third to 8 kHz as calls and 16 kHz recordings are. Noise: the
development split's ten classes, each from another generator or other settings: pink noise by
Voss-McCartney rows, hiss of another tilt and low cut, a fan whose air ends at 6 kHz over 50 Hz
mains, babble of the test voices, a buzzier 50 Hz hum, typing, a worn record's crackle over hiss
and hum, a mechanical keyboard, mouse clicks and knocks, the impulsive ones at three densities.

The set lives in `${XDG_CACHE_HOME:-~/.cache}/quorvane/denoise-devset/test-v<N>/`, laid out as
devset.py's sets.

    testset.py [--rebuild]   build the set if it is missing and print its summary
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import devset  # noqa: E402

VERSION = 1
RATE = devset.RATE
NOISES = ("pink", "hiss", "fan", "babble", "hum", "typing", "crackle", "keyboard", "mouse",
          "knock")
IMPULSIVE = ("typing", "crackle", "keyboard", "mouse", "knock")
# The crackle is mixed at the steady noises' levels 5 dB up: its power is spread over the whole
# pause, as a hiss's is, but it is heard as clicks.
CRACKLE_SNRS_DB = (5, 10, 15)
DENSITIES = (0.6, 1.4, 2.5)  # of the impulsive kinds, one per mix of each level
MIXES_PER_CELL = 3
# espeak-ng named variants and the languages they speak here; none of either is used elsewhere.
VOICES = ("Annie", "edward", "linda", "Andy", "aunty", "norbert")
TEXTS = {
    "nl": ("Goedemorgen allemaal, horen jullie mij goed?",
           "De vergadering begint over tien minuten.",
           "Ik stuur je het document vanmiddag nog.",
           "Sorry, mijn verbinding viel even weg."),
    "pl": ("Dzien dobry, czy wszyscy mnie dobrze slysza?",
           "Spotkanie zaczyna sie za dziesiec minut.",
           "Wysle ci ten plik jeszcze dzisiaj.",
           "Przepraszam, na chwile stracilem polaczenie."),
    "sv": ("God morgon allihop, hor ni mig bra?",
           "Motet borjar om tio minuter.",
           "Jag skickar dokumentet i eftermiddag.",
           "Forlat, min uppkoppling forsvann en stund."),
    "hu": ("Jo reggelt mindenkinek, jol hallotok?",
           "A megbeszeles tiz perc mulva kezdodik.",
           "Delutan elkuldom neked a dokumentumot.",
           "Bocsanat, egy pillanatra megszakadt a kapcsolat."),
    "ro": ("Buna dimineata tuturor, ma auziti bine?",
           "Sedinta incepe in zece minute.",
           "Iti trimit documentul dupa amiaza.",
           "Scuze, mi s-a intrerupt conexiunea."),
    "sk": ("Dobre rano vsetkym, pocujete ma dobre?",
           "Porada zacina o desat minut.",
           "Dokument ti poslem poobede.",
           "Prepacte, na chvilu mi vypadol internet."),
}
# Who speaks the nine mixes of each noise: (variant, language, band kept in Hz, 0 = all).
PLAN = (("Annie", "nl", 0), ("edward", "pl", 4000), ("linda", "sv", 8000),
        ("Andy", "hu", 0), ("aunty", "ro", 4000), ("norbert", "sk", 8000),
        ("linda", "pl", 0), ("edward", "sv", 8000), ("Annie", "hu", 4000))


def set_dir() -> Path:
    return corpus.cache_dir().parent / "denoise-devset" / f"test-v{VERSION}"


def voice_clips(variant: str, rng: random.Random) -> list[tuple[str, Path]]:
    """(name, cached WAV) of every sentence one test voice speaks, in every language, shuffled."""
    espeak = corpus._require("espeak-ng")
    clips = []
    for k, (lang, texts) in enumerate(sorted(TEXTS.items())):
        for j, text in enumerate(texts):
            name = f"espeak/{lang}+{variant}/{j}"
            dst = corpus.cache_dir() / "test" / (name.replace("/", "_") + ".wav")
            if not dst.is_file():
                with tempfile.TemporaryDirectory() as tmp:
                    raw = os.path.join(tmp, "tts.wav")
                    subprocess.run([espeak, "-v", f"{lang}+{variant}", "-s", str(135 + 9 * k),
                                    "-w", raw, text], check=True, capture_output=True)
                    corpus._atomic_write(dst, corpus._ffmpeg_to_float(["-i", raw]))
            clips.append((name, dst))
    rng.shuffle(clips)
    return clips


def _voss_pink(rng: np.random.Generator, n: int, rows: int = 16) -> np.ndarray:
    """Pink noise as the sum of rows of white noise, row k redrawn every 2^k samples."""
    out = rng.standard_normal(n) * 0.5
    for k in range(rows):
        step = 1 << k
        held = rng.standard_normal(n // step + 2)
        out += np.repeat(held, step)[:n]
    return devset._unit(out)


def _shaped(rng: np.random.Generator, n: int, gain_db) -> np.ndarray:
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1 / RATE), 1.0)
    return devset._unit(np.fft.irfft(spec * 10 ** (gain_db(f) / 20.0), n))


def noise_track(kind: str, seconds: float, density: float = 1.0) -> np.ndarray:
    n = int(seconds * RATE)
    rng = np.random.default_rng(7301 + NOISES.index(kind))
    t = np.arange(n) / RATE
    if kind == "pink":
        return _voss_pink(rng, n)
    if kind == "hiss":
        # Preamp hiss: +2 dB an octave, thin below 150 Hz, falling off above 14 kHz.
        return _shaped(rng, n, lambda f: 2.0 * np.log2(f / 1000.0)
                       - 10 * np.log10(1 + (150.0 / f) ** 4) - 10 * np.log10(1 + (f / 14000.0) ** 6))
    if kind == "fan":
        air = devset.band_limit(_shaped(rng, n, lambda f: -3.0 * np.log2(f / 1000.0)
                                        - 10 * np.log10(1 + (70.0 / f) ** 4)), 6000.0)
        blade = np.sin(2 * np.pi * 143.0 * t) + 0.4 * np.sin(2 * np.pi * 286.0 * t + 1.0)
        blade *= 1 + 0.25 * np.sin(2 * np.pi * 0.9 * t)
        hum = sum(a * np.sin(2 * np.pi * 50.0 * k * t + rng.uniform(0, 6.3))
                  for k, a in ((1, 1.0), (2, 0.7), (4, 0.3)))
        return devset._unit(devset._unit(air) + 0.25 * devset._unit(blade)
                            + 0.35 * devset._unit(hum))
    if kind == "hum":
        x = np.zeros(n)
        for k in range(1, 41):
            x += (0.6 if k % 2 else 1.0) / k ** 1.1 * np.sin(2 * np.pi * 50.0 * k * t
                                                            + rng.uniform(0, 6.3))
        x = np.clip(x, -0.6 * np.max(np.abs(x)), None)  # a rectifier's buzz
        return devset._unit(devset._unit(x) + 0.03 * _voss_pink(rng, n))
    if kind == "babble":
        prng = random.Random(313)
        return devset.talkers_babble(VOICES[:5], voice_clips, n, prng, 2)
    if kind == "crackle":
        events = devset._unit(devset.transient_track("vinyl", seconds, seed=7377,
                                                      density=density))
        under = devset._unit(_shaped(rng, n, lambda f: 1.0 * np.log2(f / 1000.0)
                                     - 10 * np.log10(1 + (200.0 / f) ** 4)))
        under += 0.5 * devset._unit(np.sin(2 * np.pi * 50.0 * t) + 0.5 * np.sin(2 * np.pi * 150.0 * t))
        return devset._unit(events + 10 ** (-8.0 / 20) * devset._unit(under))
    if kind in IMPULSIVE:
        source = "keyboard" if kind == "keyboard" else kind
        seed = {"typing": 7311, "keyboard": 7312, "mouse": 7313, "knock": 7314}[kind]
        events = devset._unit(devset.transient_track(source, seconds, seed=seed, density=density))
        floor = _shaped(rng, n, lambda f: -2.0 * np.log2(f / 1000.0))
        return devset._unit(events + floor * 10 ** (-33.0 / 20))
    raise ValueError(f"unknown noise '{kind}'")


def build(root: Path | None = None, verbose: bool = True) -> Path:
    root = root or set_dir()
    replacing = root.exists()
    tmp = devset._partial(root)
    rng = random.Random(9173)
    pools = {v: voice_clips(v, rng) for v in VOICES}
    cursor = {v: 0 for v in VOICES}
    n = int(devset.SECONDS * RATE)
    lead = int(devset.LEAD_IN_SECONDS * RATE)
    entries = []
    i = 0
    for kind in NOISES:
        snrs = CRACKLE_SNRS_DB if kind == "crackle" else \
            devset.TRANSIENT_SNRS_DB if kind in IMPULSIVE else devset.SNRS_DB
        tracks = {d: noise_track(kind, devset.NOISE_TRACK_SECONDS, d)
                  for d in (DENSITIES if kind in IMPULSIVE else (1.0,))}
        for j in range(len(snrs) * MIXES_PER_CELL):
            snr = snrs[j // MIXES_PER_CELL]
            density = DENSITIES[j % MIXES_PER_CELL] if kind in IMPULSIVE else 1.0
            variant, lang, band = PLAN[j % len(PLAN)]
            clips = [c for c in pools[variant] if f"/{lang}+" in c[0]] + \
                [c for c in pools[variant] if f"/{lang}+" not in c[0]]
            s, names, cursor[variant] = devset._unseen_utterance(clips, cursor[variant], rng)
            if band:
                s = devset.band_limit(s, band)
            s, noisy = devset._mix(s, tracks[density], snr, n, lead, rng)
            label = f"{variant}-{band // 1000}k" if band else variant
            dtext = f"-x{density:g}" if kind in IMPULSIVE else ""
            mid = f"{i:02d}-{kind}{dtext}-{snr:02d}db-{label}"
            corpus.write_wav(tmp / "clean" / f"{mid}.wav", s.astype(np.float32))
            corpus.write_wav(tmp / "noisy" / f"{mid}.wav", noisy.astype(np.float32))
            entries.append({"id": mid, "noise": kind, "snr_db": snr, "voice": variant,
                            "band": f"{band // 1000} kHz" if band else "full",
                            "density": density, "speech": names,
                            "clean": f"clean/{mid}.wav", "noisy": f"noisy/{mid}.wav"})
            i += 1
    manifest = {"version": VERSION, "split": "test", "rate": RATE, "seconds": devset.SECONDS,
                "lead_in_seconds": devset.LEAD_IN_SECONDS, "noises": list(NOISES),
                "transient_noises": list(IMPULSIVE), "bands": ["full", "8 kHz", "4 kHz"],
                "snrs_db": sorted(set(devset.SNRS_DB) | set(devset.TRANSIENT_SNRS_DB)
                                  | set(CRACKLE_SNRS_DB)),
                "mixes": entries, "probes": {}}
    (tmp / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")
    devset._publish(tmp, root, replacing)
    if verbose:
        print(f"built {len(entries)} mixes of the test split in {root}")
    return root


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Build the denoiser benchmark's test split.")
    ap.add_argument("--rebuild", action="store_true", help="rebuild even if the set exists")
    args = ap.parse_args(argv)
    root, manifest = devset.load_manifest(rebuild=args.rebuild, split="test")
    for e in manifest["mixes"]:
        print(f"{e['id']:40s} {' + '.join(e['speech'])}")
    print(f"{len(manifest['mixes'])} mixes in {root}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
