#!/usr/bin/python3
"""Voice isolation benchmark.

Builds its own sets of target / interferer pairs, runs the voice isolation stage
(build/bin/quorvane-isolate) and the whole offline chain with and without voice isolation
(build/bin/quorvane --verify-file), and prints SI-SDR against the target per pair and averaged:

    mixture   target + interferer at 0 dB (active speech power)
    alone     the target by itself (how much of the target the method loses: the stage's own
              SI-SDR, and the chain with voice isolation against the chain without it)

Two sets of voices, each target enrolled with 6 s of other sentences of its own voice:

  development (the voices the graph's constants are tuned on)
    allison   asterisk-core-sounds-en-g722 (the es-g722 Mexican Spanish prompts are the same
              voice and are left out so that no pair has one speaker on both sides)
    es-co     asterisk-prompt-es-co (Colombian Spanish)
    armelle   asterisk-prompt-fr-armelle (French)
    menardi   asterisk-prompt-it-menardi-gsm (Italian)
    espeak-m  espeak-ng en-us (male)        espeak-f  espeak-ng en-us+f3 (female)
    espeak-m-es espeak-ng es+m3 (male)
  Same-sex and cross-sex are told apart by each speaker's measured median pitch (165 Hz).

  unseen (held out: never used to choose a constant; isolation_voices.py)
    Debian's Festival voices in five languages, five women and five men, each target against
    two voices of its own sex and two of the other (40 pairs), and every target alone.

    isolation_bench.py [--build-dir DIR] [--set dev|unseen|both] [--stage-only] [--pairs N]
                       [--jobs N] [--root DIR | --param KEY=VALUE ...] [--keep DIR]

--param writes models with changed constants (see generate_voice_isolation_models.py) into the
work folder and runs the stage on them; the chain always uses the built models, so --param
implies --stage-only.
"""

from __future__ import annotations

import argparse
import concurrent.futures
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
import isolation_voices  # noqa: E402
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
    elif speaker in isolation_voices.VOICES:
        clips = isolation_voices.synthesise(speaker, decode)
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
    pitch = median_pitch(np.concatenate(clips))
    if speaker in isolation_voices.VOICES:
        sex = isolation_voices.VOICES[speaker][2]
    else:
        sex = "m" if pitch < 165 else "f"
    return {"name": speaker, "target": target, "enroll": enroll, "pitch": pitch, "sex": sex}


def run(cmd: list[str]) -> str:
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {done.stderr or done.stdout}")
    return done.stdout


HOP_TIMES: list[tuple[float, float]] = []  # (mean, longest) ms of one stage call, per run


def isolate(build: Path, root: Path | None, enroll: Path, x: np.ndarray, work: Path,
            tag: str) -> np.ndarray:
    src, dst = work / f"{tag}-in.wav", work / f"{tag}-out.wav"
    corpus.write_wav(src, x)
    cmd = [str(build / "bin" / "quorvane-isolate")]
    if root is not None:
        cmd += ["--root", str(root)]
    out = run(cmd + [str(enroll), str(src), str(dst)])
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


DEV_SPEAKERS = (*PROMPT_PACKAGES, *ESPEAK_VOICES)


def dev_pairs(names: list[str]) -> list[tuple[str, str]]:
    return [(a, b) for a in names for b in names if a != b]


def kind_of(t: dict, o: dict, unseen: bool) -> str:
    if not unseen:
        return "same" if t["sex"] == o["sex"] else "cross"
    if t["sex"] != o["sex"]:
        return "cross"
    return "women" if t["sex"] == "f" else "men"


GROUPS = {
    "dev": {"same": "same sex, same pitch range", "cross": "cross sex, different pitch range",
            "all": "all pairs"},
    "unseen": {"women": "same sex, two women", "men": "same sex, two men",
               "cross": "cross sex", "all": "all pairs"},
}


class Runner:
    def __init__(self, build: Path, root: Path | None, work: Path, stage_only: bool):
        self.build, self.root, self.work, self.stage_only = build, root, work, stage_only

    def enrollment(self, t: dict) -> Path:
        path = self.work / f"{t['name']}-enroll.wav"
        if not path.exists():
            corpus.write_wav(path, t["enroll"])
        return path

    def pair(self, t: dict, o: dict, tag: str, kind: str) -> dict:
        enroll = self.enrollment(t)
        target = t["target"]
        interferer = o["target"] * np.sqrt(devset.active_power(target) /
                                           devset.active_power(o["target"]))
        mix = target + interferer
        row = {"target": t["name"], "interferer": o["name"], "kind": kind,
               "mix": si_sdr(target, mix),
               "stage": si_sdr(target, isolate(self.build, self.root, enroll, mix, self.work,
                                               tag))}
        if not self.stage_only:
            row["chain"] = si_sdr(target, chain(self.build, None, mix, self.work, tag))
            row["chain_vi"] = si_sdr(target, chain(self.build, enroll, mix, self.work, tag + "v"))
        return row

    def alone(self, t: dict, tag: str) -> dict:
        enroll = self.enrollment(t)
        x = t["target"]
        row = {"target": t["name"],
               "stage": si_sdr(x, isolate(self.build, self.root, enroll, x, self.work, tag))}
        if not self.stage_only:
            row["chain"] = si_sdr(x, chain(self.build, None, x, self.work, tag))
            row["chain_vi"] = si_sdr(x, chain(self.build, enroll, x, self.work, tag + "v"))
        return row


def pair_line(r: dict, stage_only: bool) -> str:
    line = (f"{r['target']:<12} {r['interferer']:<12} {r['kind']:<6} {r['mix']:6.2f}"
            f" {r['stage']:6.2f} {r['stage'] - r['mix']:6.2f}")
    if not stage_only:
        line += f" {r['chain']:6.2f} {r['chain_vi']:8.2f} {r['chain_vi'] - r['chain']:6.2f}"
    return line


def summary(name: str, rows: list[dict], alone: list[dict], stage_only: bool) -> dict:
    """Prints the groups' means and returns the figures the closing comparison uses."""
    mean = lambda sel, k: float(np.mean([r[k] for r in sel]))  # noqa: E731
    figures = {}
    for kind, label in GROUPS[name].items():
        sel = [r for r in rows if kind == "all" or r["kind"] == kind]
        if not sel:
            continue
        gain = mean(sel, "stage") - mean(sel, "mix")
        worst = min(r["stage"] - r["mix"] for r in sel)
        best = max(r["stage"] - r["mix"] for r in sel)
        line = (f"{label:<33} ({len(sel):2d} pairs): mix {mean(sel, 'mix'):6.2f}  stage "
                f"{mean(sel, 'stage'):6.2f}  gain {gain:+6.2f} dB ({worst:+.1f} .. {best:+.1f})")
        figures[kind] = gain
        if not stage_only:
            chain_gain = mean(sel, "chain_vi") - mean(sel, "chain")
            line += (f"  chain {mean(sel, 'chain'):6.2f}  chain+vi {mean(sel, 'chain_vi'):6.2f}"
                     f"  ({chain_gain:+.2f} dB)")
            figures[kind + "_chain"] = chain_gain
        print(line)
    if alone:
        line = f"{'target alone':<33} ({len(alone):2d} voices): stage {mean(alone, 'stage'):6.2f}"
        if not stage_only:
            losses = [r["chain"] - r["chain_vi"] for r in alone]
            line += (f"  chain {mean(alone, 'chain'):6.2f}  chain+vi {mean(alone, 'chain_vi'):6.2f}"
                     f"  loss {np.mean(losses):.2f} dB ({min(losses):.1f} .. {max(losses):.1f})")
            figures["alone_loss"] = float(np.mean(losses))
        figures["alone_stage"] = mean(alone, "stage")
        print(line)
    return figures


def evaluate(name: str, runner: Runner, speakers: dict, pairs: list[tuple[str, str]],
             jobs: int) -> dict:
    unseen = name == "unseen"
    title = ("unseen voices (never used for tuning)" if unseen
             else "development voices (the graph is tuned on these)")
    print(f"\n=== {title} ===")
    print("speakers: " + ", ".join(f"{speakers[n]['name']} {speakers[n]['sex']} "
                                   f"{speakers[n]['pitch']:.0f} Hz"
                                   for n in dict.fromkeys(n for p in pairs for n in p)))
    print("SI-SDR against the target, dB (gain = stage - mix)")
    head = f"{'target':<12} {'interferer':<12} {'kind':<6} {'mix':>6} {'stage':>6} {'gain':>6}"
    if not runner.stage_only:
        head += f" {'chain':>6} {'chain+vi':>8} {'gain':>6}"
    print(head)
    for t, _ in pairs:
        runner.enrollment(speakers[t])  # written once, before the runs share it
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(runner.pair, speakers[t], speakers[o], f"{name}-{i:02d}",
                               kind_of(speakers[t], speakers[o], unseen))
                   for i, (t, o) in enumerate(pairs)]
        rows = []
        for f in futures:
            rows.append(f.result())
            print(pair_line(rows[-1], runner.stage_only), flush=True)
        targets = list(dict.fromkeys(t for t, _ in pairs))
        futures = [pool.submit(runner.alone, speakers[t], f"{name}-{t}-alone") for t in targets]
        print("\ntarget alone, SI-SDR against the target, dB")
        head = f"{'target':<12} {'stage':>6}"
        if not runner.stage_only:
            head += f" {'chain':>6} {'chain+vi':>8} {'loss':>6}"
        print(head)
        alone = []
        for f in futures:
            r = f.result()
            line = f"{r['target']:<12} {r['stage']:6.2f}"
            if not runner.stage_only:
                line += f" {r['chain']:6.2f} {r['chain_vi']:8.2f} {r['chain'] - r['chain_vi']:6.2f}"
            print(line, flush=True)
            alone.append(r)
    print()
    return summary(name, rows, alone, runner.stage_only)


def model_root(build: Path, work: Path, params: list[str]) -> Path:
    """A voice isolation root with models written with `params` and the built runtime."""
    root = work / "root"
    models = Path(__file__).resolve().parents[1] / "models"
    generator = models / "generate_voice_isolation_models.py"
    cmd = [sys.executable, str(generator), str(root / "models")]
    for item in params:
        cmd += ["--param", item]
    run(cmd)
    runtimes = sorted(build.glob("**/VoiceIsolation/runtime"))
    if not runtimes:
        raise RuntimeError(f"no VoiceIsolation/runtime under {build}: build the project first")
    link = root / "runtime"
    if not link.exists():
        link.symlink_to(runtimes[0].resolve())
    return root


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = Path(__file__).resolve().parents[2]
    ap.add_argument("--build-dir", default=os.environ.get("QUORVANE_BUILD_DIR", root / "build"))
    ap.add_argument("--set", choices=("dev", "unseen", "both"), default="both",
                    help="which voices: development, unseen or both (default)")
    ap.add_argument("--stage-only", action="store_true", help="skip the whole-chain runs")
    ap.add_argument("--pairs", type=int, default=0, help="limit the number of pairs per set")
    ap.add_argument("--jobs", type=int, default=1, choices=(1, 2, 3),
                    help="pairs measured at once (each stage run uses up to 4 threads)")
    ap.add_argument("--root", help="voice isolation root (models/, runtime/) for the stage")
    ap.add_argument("--param", action="append", default=[], metavar="KEY=VALUE",
                    help="run the stage on models written with this constant changed")
    ap.add_argument("--keep", help="keep the audio in this folder")
    args = ap.parse_args(argv)
    build = Path(args.build_dir)
    work = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="quorvane-isolation-"))
    work.mkdir(parents=True, exist_ok=True)
    stage_root = Path(args.root) if args.root else None
    if args.param:
        stage_root = model_root(build, work, args.param)
        args.stage_only = True
        print("constants changed: " + ", ".join(args.param))
    runner = Runner(build, stage_root, work, args.stage_only)

    sets = []
    if args.set in ("dev", "both"):
        speakers = {s: make_speaker(s) for s in DEV_SPEAKERS}
        sets.append(("dev", speakers, dev_pairs(list(speakers))))
    if args.set in ("unseen", "both"):
        speakers = {s: make_speaker(s) for s in isolation_voices.VOICES}
        sets.append(("unseen", speakers, isolation_voices.pairs(list(speakers))))
    results = {}
    for name, speakers, pairs in sets:
        if args.pairs:
            pairs = random.Random(3).sample(pairs, min(args.pairs, len(pairs)))
        results[name] = evaluate(name, runner, speakers, pairs, args.jobs)

    if len(results) == 2:
        print("\n=== side by side (pairs: gain over the input; alone: loss through the chain) ===")
        keys = [("cross", "cross sex"), ("all", "all pairs")]
        if not args.stage_only:
            keys += [("cross_chain", "cross sex, chain"), ("all_chain", "all pairs, chain"),
                     ("alone_loss", "target alone, chain loss")]
        keys.append(("alone_stage", "target alone, stage SI-SDR"))
        print(f"{'':<28} {'development':>12} {'unseen':>8}")
        for key, label in keys:
            print(f"{label:<28} {results['dev'][key]:+12.2f} {results['unseen'][key]:+8.2f}")
    if HOP_TIMES:
        print(f"stage cost per 10 ms hop: {np.mean([t[0] for t in HOP_TIMES]):.3f} ms on average,"
              f" {max(t[1] for t in HOP_TIMES):.2f} ms at most ({len(HOP_TIMES)} runs)")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
