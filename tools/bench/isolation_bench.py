#!/usr/bin/python3
"""Voice isolation benchmark.

Builds its own set of target / interferer pairs from Debian's prompt voices and espeak-ng, runs
the voice isolation stage (build/bin/quorvane-isolate) and the whole offline chain with and
without voice isolation (build/bin/quorvane --verify-file), and prints SI-SDR against the target
per pair and averaged:

    mixture   target + interferer at 0 dB (active speech power)
    alone     the target by itself (how much of the target the method loses: the stage's own
              SI-SDR, and the chain with voice isolation against the chain without it)

Speakers (one voice each; the enrollment, 6 s, is made of other prompts of the same voice than
the target's utterance):
    allison   asterisk-core-sounds-en-g722 (the es-g722 Mexican Spanish prompts are the same
              voice and are left out so that no pair has one speaker on both sides)
    es-co     asterisk-prompt-es-co (Colombian Spanish)
    armelle   asterisk-prompt-fr-armelle (French)
    menardi   asterisk-prompt-it-menardi-gsm (Italian)
    espeak-m  espeak-ng en-us (male)        espeak-f  espeak-ng en-us+f3 (female)
    espeak-m-es espeak-ng es+m3 (male)
Same-sex and cross-sex are told apart by each speaker's measured median pitch (165 Hz).

    isolation_bench.py [--build-dir DIR] [--stage-only] [--pairs N] [--keep DIR]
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
import zlib
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402
import devset  # noqa: E402
from metrics import si_sdr  # noqa: E402

RATE = 48000
SECONDS = 6.0
ENROLL_SECONDS = 6.0
VERSION = 1

PROMPT_PACKAGES = {
    "allison": ("asterisk-core-sounds-en-g722", "g722"),
    "es-co": ("asterisk-prompt-es-co", "gsm"),
    "armelle": ("asterisk-prompt-fr-armelle", "gsm"),
    "menardi": ("asterisk-prompt-it-menardi-gsm", "gsm"),
}
ESPEAK_VOICES = {"espeak-m": "en-us", "espeak-f": "en-us+f3", "espeak-m-es": "es+m3"}
ESPEAK_TEXTS = (
    "The quick brown fox jumps over the lazy dog near the riverbank.",
    "Please check that the microphone is switched on before the meeting starts.",
    "Thursday's forecast brings heavy rain, strong wind and a chance of thunder.",
    "Could you repeat the last number, please? I think the line dropped for a second.",
    "We moved the weekly review to Friday afternoon because of the holiday.",
    "The new printer on the second floor only accepts paper of the larger size.",
    "My sister lives in a small town by the coast and grows tomatoes every summer.",
    "Turn left after the bridge, then keep going until you see the red gate.",
    "Remember to back up your files before installing the update tonight.",
    "Seven hundred and twenty people signed the letter within a single day.",
)
NON_SPEECH = ("silence", "tone", "beep", "music", "ring", "dtmf", "click", "digits/", "letters/",
              "phonetic/")


def cache() -> Path:
    return corpus.cache_dir().parent / "isolation" / f"v{VERSION}"


def decode(path: Path, kind: str) -> np.ndarray:
    ffmpeg = shutil.which("ffmpeg")
    cmd = [ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", kind, "-i", str(path),
           "-ac", "1", "-ar", str(RATE), "-f", "f32le", "-"]
    x = np.frombuffer(subprocess.run(cmd, check=True, capture_output=True).stdout, "<f4")
    return (x - x.mean()).astype(np.float32) if x.size else x.astype(np.float32)


def prompt_files(package: str, suffix: str) -> list[Path]:
    listing = subprocess.run(["dpkg", "-L", package], check=True, capture_output=True,
                             text=True).stdout
    out = []
    for line in listing.splitlines():
        p = Path(line.strip())
        name = str(p).lower()
        if p.suffix != "." + suffix or not p.is_file() or any(w in name for w in NON_SPEECH):
            continue
        # 1 to 5 s of audio (g722: 8000 bytes/s, gsm: 1650 bytes/s)
        rate = 8000 if suffix == "g722" else 1650
        if 1.0 <= p.stat().st_size / rate <= 5.0:
            out.append(p)
    return sorted(out)


def speaker_clips(speaker: str) -> list[np.ndarray]:
    """Up to 24 clips of one voice, deterministic, cached."""
    folder = cache() / speaker
    if folder.is_dir() and any(folder.iterdir()):
        return [corpus.load_wav(p) for p in sorted(folder.glob("*.wav"))]
    folder.mkdir(parents=True, exist_ok=True)
    clips = []
    if speaker in PROMPT_PACKAGES:
        package, kind = PROMPT_PACKAGES[speaker]
        files = prompt_files(package, kind)
        for p in random.Random(7).sample(files, min(24, len(files))):
            clips.append(decode(p, kind))
    else:
        espeak = shutil.which("espeak-ng")
        for text in ESPEAK_TEXTS:
            with tempfile.TemporaryDirectory() as tmp:
                raw = os.path.join(tmp, "tts.wav")
                subprocess.run([espeak, "-v", ESPEAK_VOICES[speaker], "-s", "150", "-w", raw, text],
                               check=True, capture_output=True)
                clips.append(decode(Path(raw), "wav"))
    for i, x in enumerate(clips):
        corpus.write_wav(folder / f"{i:02d}.wav", x / (np.abs(x).max() + 1e-9) * 0.5)
    return [corpus.load_wav(p) for p in sorted(folder.glob("*.wav"))]


def join(clips: list[np.ndarray], seconds: float, rng: random.Random, lead: float) -> np.ndarray:
    n = int(seconds * RATE)
    out = np.zeros(n, np.float32)
    pos = int(lead * RATE)
    k = 0
    while pos < n - RATE // 2 and k < len(clips):
        x = clips[k]
        take = min(x.size, n - pos)
        out[pos:pos + take] = x[:take]
        pos += take + int(rng.uniform(0.15, 0.4) * RATE)
        k += 1
    return out


def median_pitch(x: np.ndarray) -> float:
    """Median autocorrelation pitch of the voiced 40 ms frames at 16 kHz."""
    y = x[::3].astype(np.float64)
    frame, values = 640, []
    for start in range(0, y.size - frame, frame // 2):
        f = y[start:start + frame] * np.hanning(frame)
        if np.mean(f ** 2) < 1e-4:
            continue
        ac = np.correlate(f, f, "full")[frame - 1:]
        lo, hi = 16000 // 400, 16000 // 60
        lag = lo + int(np.argmax(ac[lo:hi]))
        if ac[lag] > 0.4 * ac[0]:
            values.append(16000 / lag)
    return float(np.median(values)) if values else 0.0


def make_speaker(speaker: str) -> dict:
    clips = speaker_clips(speaker)
    rng = random.Random(zlib.crc32(speaker.encode()))
    half = len(clips) // 2
    target = join(clips[:half], SECONDS, rng, 0.3)
    enroll = join(clips[half:], ENROLL_SECONDS, rng, 0.1)
    target /= np.sqrt(devset.active_power(target)) / 0.05
    enroll /= np.abs(enroll).max() / 0.7
    return {"name": speaker, "target": target, "enroll": enroll,
            "pitch": median_pitch(np.concatenate(clips))}


def run(cmd: list[str]) -> str:
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {done.stderr or done.stdout}")
    return done.stdout


HOP_TIMES: list[tuple[float, float]] = []  # (mean, longest) ms of one stage call, per run


def isolate(build: Path, enroll: Path, x: np.ndarray, work: Path, tag: str) -> np.ndarray:
    src, dst = work / f"{tag}-in.wav", work / f"{tag}-out.wav"
    corpus.write_wav(src, x)
    out = run([str(build / "bin" / "quorvane-isolate"), str(enroll), str(src), str(dst)])
    fields = dict(item.split("=", 1) for item in out.split() if "=" in item)
    if "mean_hop_ms" in fields:
        HOP_TIMES.append((float(fields["mean_hop_ms"]), float(fields["max_hop_ms"])))
    return corpus.load_wav(dst)


def chain(build: Path, enroll: Path | None, x: np.ndarray, work: Path, tag: str) -> np.ndarray:
    src, out = work / f"{tag}-in.wav", work / f"{tag}-chain"
    corpus.write_wav(src, x)
    options = {"performance_mode": "efficient", "echo_enabled": False}
    if enroll is not None:
        options.update(voice_isolation_enabled=True, enrollment_path=str(enroll))
    opts = work / f"{tag}-options.json"
    opts.write_text(json.dumps(options))
    run([str(build / "bin" / "quorvane"), "--verify-file", str(src), str(out), str(opts)])
    return corpus.load_wav(out / "processed.wav")


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = Path(__file__).resolve().parents[2]
    ap.add_argument("--build-dir", default=os.environ.get("QUORVANE_BUILD_DIR", root / "build"))
    ap.add_argument("--stage-only", action="store_true", help="skip the whole-chain runs")
    ap.add_argument("--pairs", type=int, default=0, help="limit the number of pairs")
    ap.add_argument("--keep", help="keep the audio in this folder")
    args = ap.parse_args(argv)
    build = Path(args.build_dir)

    speakers = [make_speaker(s) for s in (*PROMPT_PACKAGES, *ESPEAK_VOICES)]
    pairs = [(a, b) for a in speakers for b in speakers if a is not b]
    if args.pairs:
        pairs = random.Random(3).sample(pairs, min(args.pairs, len(pairs)))
    work = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="quorvane-isolation-"))
    work.mkdir(parents=True, exist_ok=True)

    print("speakers: " + ", ".join(f"{s['name']} {s['pitch']:.0f} Hz" for s in speakers))
    print("SI-SDR against the target, dB (gain = stage - mix)")
    head = f"{'target':<12} {'interferer':<12} {'kind':<6} {'mix':>6} {'stage':>6} {'gain':>6}"
    if not args.stage_only:
        head += f" {'chain':>6} {'chain+vi':>8} {'gain':>6}"
    print(head)
    rows = []
    for i, (t, o) in enumerate(pairs):
        enroll = work / f"{t['name']}-enroll.wav"
        if not enroll.exists():
            corpus.write_wav(enroll, t["enroll"])
        target = t["target"]
        interferer = o["target"] * np.sqrt(devset.active_power(target) /
                                           devset.active_power(o["target"]))
        mix = target + interferer
        tag = f"{i:02d}"
        kind = "same" if (t["pitch"] < 165) == (o["pitch"] < 165) else "cross"
        row = {"kind": kind, "mix": si_sdr(target, mix),
               "stage": si_sdr(target, isolate(build, enroll, mix, work, tag))}
        line = (f"{t['name']:<12} {o['name']:<12} {kind:<6} {row['mix']:6.2f} {row['stage']:6.2f}"
                f" {row['stage'] - row['mix']:6.2f}")
        if not args.stage_only:
            row["chain"] = si_sdr(target, chain(build, None, mix, work, tag))
            row["chain_vi"] = si_sdr(target, chain(build, enroll, mix, work, tag + "v"))
            line += (f" {row['chain']:6.2f} {row['chain_vi']:8.2f}"
                     f" {row['chain_vi'] - row['chain']:6.2f}")
        print(line, flush=True)
        rows.append(row)

    print()
    groups = {"same": "same sex, same pitch range", "cross": "cross sex, different pitch range",
              "all": "all pairs"}
    for kind in ("same", "cross", "all"):
        sel = [r for r in rows if kind == "all" or r["kind"] == kind]
        if not sel:
            continue
        mean = lambda k: float(np.mean([r[k] for r in sel]))  # noqa: E731
        print(f"{groups[kind]}:")
        line = (f"mean {kind:<5} ({len(sel):2d} pairs): mix {mean('mix'):6.2f}  stage "
                f"{mean('stage'):6.2f}  gain {mean('stage') - mean('mix'):+6.2f} dB")
        if not args.stage_only:
            line += (f"  chain {mean('chain'):6.2f}  chain+vi {mean('chain_vi'):6.2f}"
                     f"  ({mean('chain_vi') - mean('chain'):+.2f} dB)")
        print(line)

    # The target alone: what the stage costs the enrolled voice. The clean input has no finite
    # SI-SDR, so the stage's figure stands alone and the loss is the chain's with voice isolation
    # against the chain without it.
    print()
    print("target alone, SI-SDR against the target, dB")
    head = f"{'target':<12} {'stage':>6}"
    if not args.stage_only:
        head += f" {'chain':>6} {'chain+vi':>8} {'loss':>6}"
    print(head)
    alone_rows = []
    for t in {p[0]["name"]: p[0] for p in pairs}.values():
        enroll = work / f"{t['name']}-enroll.wav"
        tag = t["name"] + "-alone"
        row = {"stage": si_sdr(t["target"], isolate(build, enroll, t["target"], work, tag))}
        line = f"{t['name']:<12} {row['stage']:6.2f}"
        if not args.stage_only:
            row["chain"] = si_sdr(t["target"], chain(build, None, t["target"], work, tag))
            row["chain_vi"] = si_sdr(t["target"],
                                     chain(build, enroll, t["target"], work, tag + "v"))
            line += (f" {row['chain']:6.2f} {row['chain_vi']:8.2f}"
                     f" {row['chain'] - row['chain_vi']:6.2f}")
        print(line, flush=True)
        alone_rows.append(row)
    mean = lambda k: float(np.mean([r[k] for r in alone_rows]))  # noqa: E731
    line = f"mean alone: stage {mean('stage'):6.2f}"
    if not args.stage_only:
        line += (f"  chain {mean('chain'):6.2f}  chain+vi {mean('chain_vi'):6.2f}"
                 f"  (loss {mean('chain') - mean('chain_vi'):.2f} dB)")
    print(line)
    if HOP_TIMES:
        print(f"stage cost per 10 ms hop: {np.mean([t[0] for t in HOP_TIMES]):.3f} ms on average,"
              f" {max(t[1] for t in HOP_TIMES):.2f} ms at most ({len(HOP_TIMES)} runs)")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
