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
languages neither speaks (Danish, Croatian, Turkish, Indonesian, Latvian, Estonian; three women,
three men), a third of it band-limited to 4 kHz and a third to 8 kHz as calls and 16 kHz
recordings are. Noise: the development split's ten classes, each from another generator or other
settings: pink noise by fractional integration (a long filter of (1 - z^-1)^-1/2 over white
noise), white hiss with a presence shelf from 3 kHz, a low cut at 220 Hz and a top falling off
above 11 kHz, a fan of 97 Hz blades whose air ends at 3.2 kHz over 60 Hz mains with its second
harmonic strongest, babble of the test voices, a 60 Hz hum of strong even harmonics that wavers
slowly, typing, a worn record's crackle over turntable rumble and a bright hiss, a mechanical
keyboard, mouse clicks and knocks (the impulsive ones over a room-tone floor at three densities),
every track from seeds nothing else draws.

Version 1 (espeak-ng's Annie, edward, linda, Andy, aunty and norbert in Dutch, Polish, Swedish,
Hungarian, Romanian and Slovak; pink noise by Voss-McCartney rows, a fan over 50 Hz mains, a
buzzier 50 Hz hum) was looked at in the round that reported it and is spent: its figures are
known, so nothing it holds is used here again.

The set lives in `${XDG_CACHE_HOME:-~/.cache}/quorvane/denoise-devset/test-v<N>/`, laid out as
devset.py's sets.

    testset.py [--rebuild]   build the set if it is missing and print its summary
    testset.py --check       also check every mix's levels, length and headroom (no denoiser runs)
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

VERSION = 2
RATE = devset.RATE
NOISES = ("pink", "hiss", "fan", "babble", "hum", "typing", "crackle", "keyboard", "mouse",
          "knock")
IMPULSIVE = ("typing", "crackle", "keyboard", "mouse", "knock")
# The crackle is mixed at the steady noises' levels 5 dB up: its power is spread over the whole
# pause, as a hiss's is, but it is heard as clicks.
CRACKLE_SNRS_DB = (5, 10, 15)
DENSITIES = (0.6, 1.4, 2.5)  # of the impulsive kinds, one per mix of each level
MIXES_PER_CELL = 3
# espeak-ng named variants (three women, then three men) and the languages they speak here; none
# of either is used elsewhere.
VOICES = ("Andrea", "belinda", "anika", "Michael", "Mike", "paul")
TEXTS = {
    "da": ("Hej allesammen, kan I se min skærm nu?",
           "Jeg ringer tilbage om fem minutter.",
           "Kan du sende mig linket i en besked?",
           "Lyden hakker lidt, måske er det min forbindelse."),
    "hr": ("Bok svima, vidite li moj zaslon?",
           "Nazvat ću vas ponovno za pet minuta.",
           "Možeš li mi poslati poveznicu u poruci?",
           "Zvuk malo zapinje, možda je do moje veze."),
    "tr": ("Herkese merhaba, ekranımı görebiliyor musunuz?",
           "Beş dakika sonra sizi tekrar arayacağım.",
           "Bağlantıyı bana mesajla gönderebilir misin?",
           "Ses biraz kesiliyor, galiba internetim yavaş."),
    "id": ("Halo semuanya, apakah layar saya sudah terlihat?",
           "Saya akan menelepon lagi lima menit lagi.",
           "Bisa kirim tautannya lewat pesan?",
           "Suaranya putus putus, mungkin koneksi saya lambat."),
    "lv": ("Sveiki visiem, vai jūs redzat manu ekrānu?",
           "Es jums piezvanīšu pēc piecām minūtēm.",
           "Vai vari man aizsūtīt saiti ziņā?",
           "Skaņa nedaudz raustās, laikam vainīgs mans savienojums."),
    "et": ("Tere kõigile, kas te näete minu ekraani?",
           "Ma helistan viie minuti pärast tagasi.",
           "Kas sa saadaksid mulle lingi sõnumiga?",
           "Heli katkeb veidi, vist on mu ühendus aeglane."),
}
# Who speaks the nine mixes of each noise: (variant, language, band kept in Hz, 0 = all).
PLAN = (("Andrea", "da", 0), ("Michael", "hr", 4000), ("belinda", "tr", 8000),
        ("Mike", "id", 0), ("anika", "lv", 4000), ("paul", "et", 8000),
        ("paul", "da", 0), ("anika", "id", 8000), ("Mike", "tr", 4000))
BABBLE_TALKERS = ("belinda", "Michael", "anika", "paul", "Andrea")
SEED = 2611  # of the speech drawn for each mix and of where it sits on its noise track
NOISE_SEED = 8501  # + the noise's index
IMPULSE_SEEDS = {"typing": 8821, "keyboard": 8822, "mouse": 8823, "knock": 8824, "crackle": 8877}
BABBLE_SEED = 5150
FLOOR_DB = -36.0  # the room tone under typing, keyboard, mouse and knocks, against their power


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
                corpus.require_espeak_variants(espeak, VOICES)
                with tempfile.TemporaryDirectory() as tmp:
                    raw = os.path.join(tmp, "tts.wav")
                    subprocess.run([espeak, "-v", f"{lang}+{variant}", "-s", str(142 + 7 * k),
                                    "-w", raw, text], check=True, capture_output=True)
                    corpus._atomic_write(dst, corpus._ffmpeg_to_float(["-i", raw]))
            clips.append((name, dst))
    rng.shuffle(clips)
    return clips


def _fractional_pink(rng: np.random.Generator, n: int, taps: int = 1 << 16) -> np.ndarray:
    """Pink noise as white noise through (1 - z^-1)^-1/2, the filter cut at `taps` (its 1/f
    reaches down to about RATE / taps)."""
    k = np.arange(1, taps)
    h = np.concatenate([[1.0], np.cumprod((k - 0.5) / k)])
    w = rng.standard_normal(n + taps)
    size = 1 << int(np.ceil(np.log2(w.size + taps)))
    y = np.fft.irfft(np.fft.rfft(w, size) * np.fft.rfft(h, size), size)[taps:taps + n]
    return devset._unit(y)


def _shaped(rng: np.random.Generator, n: int, gain_db) -> np.ndarray:
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1 / RATE), 1.0)
    return devset._unit(np.fft.irfft(spec * 10 ** (gain_db(f) / 20.0), n))


def _low_cut_db(f, corner: float):
    return -10 * np.log10(1 + (corner / f) ** 4)


def _high_cut_db(f, corner: float, order: int = 6):
    return -10 * np.log10(1 + (f / corner) ** order)


def noise_track(kind: str, seconds: float, density: float = 1.0) -> np.ndarray:
    n = int(seconds * RATE)
    rng = np.random.default_rng(NOISE_SEED + NOISES.index(kind))
    t = np.arange(n) / RATE
    if kind == "pink":
        return _fractional_pink(rng, n)
    if kind == "hiss":
        # Preamp hiss: white, 4 dB up from 3 kHz (a presence shelf), thin below 220 Hz, falling
        # off above 11 kHz.
        return _shaped(rng, n, lambda f: 4.0 / (1 + (3000.0 / f) ** 2) + _low_cut_db(f, 220.0)
                       + _high_cut_db(f, 11000.0, 8))
    if kind == "fan":
        air = _shaped(rng, n, lambda f: -2.0 * np.log2(f / 1000.0) + _low_cut_db(f, 90.0))
        air = devset.band_limit(air, 3200.0)
        blade = sum(a * np.sin(2 * np.pi * 97.0 * k * t + rng.uniform(0, 6.3))
                    for k, a in ((1, 1.0), (2, 0.5), (3, 0.25)))
        blade *= 1 + 0.2 * np.sin(2 * np.pi * 1.3 * t)
        hum = sum(a * np.sin(2 * np.pi * 60.0 * k * t + rng.uniform(0, 6.3))
                  for k, a in ((1, 0.6), (2, 1.0), (4, 0.4), (6, 0.2)))
        return devset._unit(devset._unit(air) + 0.3 * devset._unit(blade)
                            + 0.3 * devset._unit(hum))
    if kind == "hum":
        # A transformer's hum: 60 Hz with even harmonics (120, 240 ... Hz) the strongest, to
        # 1.8 kHz, its level wavering slowly, over a faint floor.
        x = np.zeros(n)
        for k in range(1, 31):
            x += (1.0 if k % 2 == 0 else 0.35) / k ** 1.3 * np.sin(2 * np.pi * 60.0 * k * t
                                                                    + rng.uniform(0, 6.3))
        x *= 1 + 0.1 * np.sin(2 * np.pi * 0.3 * t)
        return devset._unit(devset._unit(x) + 0.03 * _fractional_pink(rng, n))
    if kind == "babble":
        prng = random.Random(BABBLE_SEED)
        return devset.talkers_babble(BABBLE_TALKERS, voice_clips, n, prng, 3)
    if kind == "crackle":
        # A worn record over turntable rumble (falling 6 dB an octave from 30 Hz) and a bright
        # hiss, together 10 dB below the crackle.
        events = devset._unit(devset.transient_track("vinyl", seconds,
                                                      seed=IMPULSE_SEEDS["crackle"],
                                                      density=density))
        rumble = _shaped(rng, n, lambda f: -6.0 * np.log2(f / 100.0) + _low_cut_db(f, 30.0))
        hiss = _shaped(rng, n, lambda f: 3.0 * np.log2(f / 1000.0) + _low_cut_db(f, 2000.0))
        under = devset._unit(rumble + 0.6 * hiss)
        return devset._unit(events + 10 ** (-10.0 / 20) * under)
    if kind in IMPULSIVE:
        events = devset._unit(devset.transient_track(kind, seconds, seed=IMPULSE_SEEDS[kind],
                                                      density=density))
        # Room tone: falling 4 dB an octave, nothing below 80 Hz.
        floor = _shaped(rng, n, lambda f: -4.0 * np.log2(f / 1000.0) + _low_cut_db(f, 80.0))
        return devset._unit(events + floor * 10 ** (FLOOR_DB / 20))
    raise ValueError(f"unknown noise '{kind}'")


def build(root: Path | None = None, verbose: bool = True) -> Path:
    root = root or set_dir()
    replacing = root.exists()
    tmp = devset._partial(root)
    rng = random.Random(SEED)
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
            entries.append(devset.write_mix(tmp, i, kind, kind in IMPULSIVE, snr, variant, band,
                                            density, names, s, noisy))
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


def _others_speak() -> tuple[set[str], set[str], set[str]]:
    """(espeak-ng variants, languages, sentences) the training, the development sets, version 1
    of this split and the other benchmarks use."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models"))
    import denoiser_voices  # noqa: E402
    import isolation_bench  # noqa: E402
    import isolation_voices  # noqa: E402
    import train_denoiser  # noqa: E402
    variants = {v.lstrip("+").lower() for v in set(train_denoiser.ESPEAK_VARIANTS)
                | denoiser_voices.HELD_OUT_ESPEAK_VARIANTS if v}
    variants |= {"annie", "edward", "linda", "andy", "aunty", "norbert"}  # version 1
    tagged = [v for v, _ in corpus.ESPEAK_SENTENCES] + list(isolation_bench.ESPEAK_VOICES.values())
    variants |= {v.split("+")[1].lower() for v in tagged if "+" in v}
    langs = set(train_denoiser.ESPEAK_TEXTS) | {lang for lang, _, _ in
                                                 denoiser_voices.FESTIVAL_VOICES.values()}
    langs |= {lang for _, lang in devset.UNSEEN_ESPEAK} | set(isolation_voices.TEXTS)
    langs |= {v.split("+")[0].split("-")[0] for v in tagged}
    langs |= {"nl", "pl", "sv", "hu", "ro", "sk"}  # version 1
    sentences = {t for _, t in corpus.ESPEAK_SENTENCES}
    sentences |= {t for texts in train_denoiser.ESPEAK_TEXTS.values() for t in texts}
    sentences |= {t for groups in denoiser_voices.FESTIVAL_TEXTS.values() for g in groups for t in g}
    sentences |= {t for texts in isolation_voices.TEXTS.values() for t in texts}
    return variants, langs, sentences


def check(root: Path, manifest: dict) -> list[str]:
    """What is wrong with the built set: voices, languages or sentences another set uses, and
    every mix whose length, speech level, SNR, lead-in or headroom is not what it was built to."""
    faults = []
    variants, langs, sentences = _others_speak()
    faults += [f"voice variant {v} is used elsewhere" for v in VOICES if v.lower() in variants]
    faults += [f"language {lang} is spoken elsewhere" for lang in TEXTS if lang in langs]
    faults += [f"sentence '{t}' is spoken elsewhere" for texts in TEXTS.values() for t in texts
               if t in sentences]
    lead = int(manifest["lead_in_seconds"] * RATE)
    n = lead + int(manifest["seconds"] * RATE)
    for e in manifest["mixes"]:
        clean = corpus.load_wav(root / e["clean"]).astype(np.float64)
        noisy = corpus.load_wav(root / e["noisy"]).astype(np.float64)
        if clean.size != n or noisy.size != n:
            faults.append(f"{e['id']}: {clean.size}/{noisy.size} samples, not {n}")
            continue
        noise = noisy - clean
        speech = clean[lead:]
        level = 10 * np.log10(devset.active_power(speech))
        snr = level - 10 * np.log10(np.mean(noise[lead:] ** 2))
        active = float(np.mean(devset.active_frames(speech)))
        peak = float(np.max(np.abs(noisy)))
        # The speech is set to its level before the mix, where active_frames' -50 dBFS floor
        # may count frames it no longer counts at the set's level: up to about half a dB louder.
        # A mix whose peak would pass 0.95 is scaled down whole, its speech with it.
        scaled = peak > 0.9499
        e["checked"] = {"level": level, "snr": snr, "active": active, "peak": peak,
                        "scaled": scaled}
        if np.any(clean[:lead] != 0) or np.mean(noise[:lead] ** 2) < 1e-12:
            faults.append(f"{e['id']}: the lead-in is not noise alone")
        if level > devset.SPEECH_LEVEL_DBFS + 0.6 or (
                not scaled and level < devset.SPEECH_LEVEL_DBFS - 0.2):
            faults.append(f"{e['id']}: speech at {level:.1f} dBFS, not {devset.SPEECH_LEVEL_DBFS}")
        if abs(snr - e["snr_db"]) > 0.2:
            faults.append(f"{e['id']}: SNR {snr:.2f} dB, not {e['snr_db']}")
        if active < 0.4:
            faults.append(f"{e['id']}: speech in only {100 * active:.0f}% of the frames")
        if peak > 0.9501:
            faults.append(f"{e['id']}: peak {peak:.3f} past the headroom")
    return faults


def summary(manifest: dict) -> None:
    """Mixes per noise, voice, language and band, and the checked figures' ranges."""
    mixes = manifest["mixes"]
    for key in ("noise", "voice", "band"):
        counts: dict[str, int] = {}
        for e in mixes:
            counts[str(e[key])] = counts.get(str(e[key]), 0) + 1
        print(f"{key:8s} " + ", ".join(f"{k} {v}" for k, v in counts.items()))
    langs: dict[str, int] = {}
    for e in mixes:
        for name in e["speech"]:
            lang = name.split("/")[1].split("+")[0]
            langs[lang] = langs.get(lang, 0) + 1
    print("clips    " + ", ".join(f"{k} {v}" for k, v in sorted(langs.items())))
    if all("checked" in e for e in mixes):
        for kind in manifest["noises"]:
            rows = [e["checked"] for e in mixes if e["noise"] == kind]
            lv = [r["level"] for r in rows]
            print(f"  {kind:9s} speech {min(lv):6.1f}..{max(lv):6.1f} dBFS, active "
                  f"{min(r['active'] for r in rows):.2f}..{max(r['active'] for r in rows):.2f}, "
                  f"peak <= {max(r['peak'] for r in rows):.3f} "
                  f"({sum(r['scaled'] for r in rows)} scaled down), SNRs "
                  + " ".join(f"{r['snr']:.1f}" for r in rows))


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Build the denoiser benchmark's test split.")
    ap.add_argument("--rebuild", action="store_true", help="rebuild even if the set exists")
    ap.add_argument("--check", action="store_true",
                    help="check the voices are nobody else's and every mix's levels")
    args = ap.parse_args(argv)
    try:
        root, manifest = devset.load_manifest(rebuild=args.rebuild, split="test")
    except (RuntimeError, ValueError, subprocess.CalledProcessError) as e:
        print(f"testset: {e}", file=sys.stderr)
        return 1
    for e in manifest["mixes"]:
        print(f"{e['id']:40s} {' + '.join(e['speech'])}")
    faults = check(root, manifest) if args.check else []
    summary(manifest)
    print(f"{len(manifest['mixes'])} mixes in {root}")
    for fault in faults:
        print(f"FAIL {fault}")
    if args.check:
        print("all checks passed" if not faults else f"{len(faults)} check(s) failed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
