#!/usr/bin/python3
"""Denoiser quality and speed benchmark.

Builds the development set if it is missing (devset.py), runs every system on the same noisy
files in the same run, scores the outputs (metrics.py) and prints one table plus the per-hop time
of each system:

    unprocessed       the noisy input itself
    speexdsp          speexdsp preprocessor, denoise only (build/bin/quorvane-bench-speex)
    webrtc-ns         WebRTC audio processing, noise suppression only at its highest level
                      (build/bin/quorvane-bench-webrtc-ns)
    rnnoise           RNNoise, WebAssembly build from npm, under node (rnnoise_runner.mjs)
    quorvane-quality  our denoiser, model 0 (build/bin/quorvane-denoise --model 0)
    quorvane-efficient our denoiser, model 1 (build/bin/quorvane-denoise --model 1)
    oracle-bands      the ideal gain of the quality model's 32 bands on each window, computed
                      from the true speech and noise (oracle_gains.py): what such a gain reaches
                      when it knows the answer
    quorvane-statistical the statistical quality model without the gain network
                      (generate_denoiser_models.py --statistical), for comparison
    quorvane-no-pitch the quality model without its pitch filter (generate_denoiser_models.py
                      --no-pitch), for comparison
    identity-floor    an identity model of the quality model's contract through the same
                      run-time library (generate_denoiser_models.py --identity): timed only, the
                      per-hop cost no model can go below
    identity-floor-efficient  the same for the efficient model's contract

    --variant NAME=OPTIONS  a quality model written with these generator options (other
                      weights, --tune settings), scored and timed beside the rest; with
                      --efficient among them an efficient model ('eff=--efficient --tune
                      frame_floor_db=-55'), measured against the efficient model's floor

A system whose program is missing is listed as absent, not scored. --diagnose adds each system's
median gain by local SNR, over all mixes and for each noise apart.

Besides the table of the mixes (stationary and transient noise columns) two probes are run:
onset, a steady noise switching on 24 dB above a quiet floor (attenuation over the seconds after
it, and when it stays 15 dB down), and a sustained vowel over steady noise (how much of it is
left at its end).

The sets (--set): today's development set, the development split of unseen voices ("dev",
also "unseen"; "both" runs these two, the default), and the test split (testset.py), which is
run only when asked for by name: every choice is made on the other sets, and the test split
looked at once for the figures a round reports (a round that reports figures builds a new version
of it for the next: version 2 speaks Danish, Croatian, Turkish, Indonesian, Latvian and Estonian).

--instructions counts, under callgrind, the instructions each of our models takes per hop
against its identity floor (the run-time library's own cost): a figure that does not depend on
how busy the machine is.

    denoise_bench.py [--build-dir DIR] [--no-build] [--rebuild-set] [--jobs N] [--only NAME,...]
                     [--keep DIR] [--set both|today|dev|unseen|test] [--diagnose]
                     [--variant NAME=OPTIONS] [--instructions]
    denoise_bench.py --self-check      metric sanity checks only
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import corpus  # noqa: E402
import devset  # noqa: E402
import metrics  # noqa: E402

REPO = HERE.parent.parent
RNNOISE_PACKAGE = ("jitsi-rnnoise-wasm", "0.2.1")


@dataclasses.dataclass
class System:
    name: str
    command: list[str] | None  # argv prefix; IN and OUT are appended. None: the input itself
    missing: str = ""  # why the system cannot run, when it cannot


def find_systems(build_dir: Path) -> list[System]:
    bindir = build_dir / "bin"
    systems = [System("unprocessed", None)]

    def binary(name: str, label: str, *extra: str) -> System:
        path = bindir / name
        if path.is_file() and os.access(path, os.X_OK):
            return System(label, [str(path), *extra])
        return System(label, None, f"{path} not built")

    systems.append(binary("quorvane-bench-speex", "speexdsp"))
    systems.append(binary("quorvane-bench-webrtc-ns", "webrtc-ns"))
    node = shutil.which("node")
    pkg = corpus.cache_dir().parent / "npm" / f"{RNNOISE_PACKAGE[0]}-{RNNOISE_PACKAGE[1]}"
    if not node:
        systems.append(System("rnnoise", None, "node not installed"))
    elif not (pkg / "dist" / "rnnoise-sync.js").is_file():
        systems.append(System("rnnoise", None, f"{pkg} missing (run scripts/setup)"))
    else:
        systems.append(System("rnnoise", [node, str(HERE / "rnnoise_runner.mjs"), str(pkg)]))
    systems.append(binary("quorvane-denoise", "quorvane-quality", "--model", "0"))
    systems.append(binary("quorvane-denoise", "quorvane-efficient", "--model", "1"))
    systems.append(System("oracle-bands", [sys.executable, str(HERE / "oracle_gains.py")]))
    runtime = build_dir / "share" / "quorvane" / "DPDFNet" / "runtime"
    for label, (_, model) in GENERATED.items():
        system = binary("quorvane-denoise", label, "--model", model)
        if system.command and not runtime.is_dir():
            system = System(label, None, f"{runtime} missing")
        systems.append(system)
    return systems


# Systems whose quality-slot model the benchmark writes itself, with these generator options.
# Systems whose model the benchmark writes itself: generator options, model slot.
GENERATED = {"quorvane-statistical": (["--statistical"], "0"),
             "quorvane-no-pitch": (["--no-pitch"], "0"),
             "identity-floor": (["--identity"], "0"),
             "identity-floor-efficient": (["--identity", "efficient"], "1")}
MODEL_FILES = {"0": "dpdfnet8_48khz_hr.onnx", "1": "dpdfnet2_48khz_hr.onnx"}
TIMING_ONLY = {"identity-floor", "identity-floor-efficient"}
# The floor each of our models is measured against: an identity model of its own contract.
FLOORS = {"quorvane-quality": "identity-floor", "quorvane-statistical": "identity-floor",
          "quorvane-no-pitch": "identity-floor",
          "quorvane-efficient": "identity-floor-efficient"}
# Scored on the mixes only: the oracle needs the clean speech, which the probes do not keep.
MIXES_ONLY = {"oracle-bands"}


def prepare_generated(system: System, build_dir: Path, folder: Path) -> str:
    """Writes the system's model and a link to the run-time library into `folder` and points the
    system at it. Returns an error text, empty on success."""
    base = folder / "base"
    base.mkdir(parents=True, exist_ok=True)
    proc = subprocess.run([sys.executable, str(REPO / "tools" / "models" / "generate_denoiser_models.py"),
                           str(base), "--name", MODEL_FILES[GENERATED[system.name][1]],
                           *GENERATED[system.name][0]],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        return f"cannot write the model: {proc.stderr.strip()[-300:]}"
    link = base / "runtime"
    if not link.exists():
        link.symlink_to(build_dir / "share" / "quorvane" / "DPDFNet" / "runtime")
    system.command = [*system.command, "--base", str(base)]
    return ""


_HOP_RE = re.compile(r"hop[^\n]*?([0-9]+(?:\.[0-9]+)?)\s*(us|µs|ms)\b", re.IGNORECASE)


def build_programs(build_dir: Path) -> None:
    """Brings the runners and our denoiser tool up to date in an already configured build tree."""
    if not (build_dir / "build.ninja").is_file() and not (build_dir / "Makefile").is_file():
        print(f"denoise_bench: {build_dir} is not configured (run scripts/setup); using what is there",
              file=sys.stderr)
        return
    for target in ("quorvane-bench-speex", "quorvane-bench-webrtc-ns", "quorvane-denoise"):
        proc = subprocess.run(["cmake", "--build", str(build_dir), "-j4", "--target", target],
                              capture_output=True, text=True)
        if proc.returncode != 0 and "unknown target" not in (proc.stdout + proc.stderr):
            print(f"denoise_bench: building {target} failed:\n{proc.stdout[-2000:]}{proc.stderr[-2000:]}",
                  file=sys.stderr)


def parse_hop_time(text: str) -> float | None:
    """Mean per-hop time in microseconds from a runner's output: "... per-hop: mean 51.1 us ..." from
    the peer runners, "mean_hop_ms=0.1234" from quorvane-denoise."""
    m = re.search(r"mean_hop_(us|ms)=([0-9]+(?:\.[0-9]+)?)", text)
    if m:
        return float(m.group(2)) * (1000 if m.group(1) == "ms" else 1)
    for line in text.splitlines():
        m = re.search(r"mean\s+([0-9]+(?:\.[0-9]+)?)\s*(us|µs|ms)\b", line, re.IGNORECASE)
        if m is None and "hop" in line.lower():
            m = _HOP_RE.search(line)
        if m and "hop" in line.lower():
            value = float(m.group(1))
            return value * 1000 if m.group(2).lower() == "ms" else value
    return None


def run_one(system: System, noisy: Path, out: Path) -> tuple[Path | None, float | None, str]:
    """Runs a system on one file. Returns (output path or None, per-hop us or None, error text)."""
    if system.command is None:
        return noisy, None, ""
    try:
        proc = subprocess.run([*system.command, str(noisy), str(out)], capture_output=True, text=True,
                              timeout=600)
    except subprocess.TimeoutExpired:
        return None, None, "timed out"
    if proc.returncode != 0 or not out.is_file():
        tail = (proc.stderr.strip() or proc.stdout.strip()).splitlines()[-1:] or [""]
        return None, None, f"exit {proc.returncode}: {tail[0]}"
    return out, parse_hop_time(proc.stdout + "\n" + proc.stderr), ""


def score(entry: dict, root: Path, processed_path: Path, gains: bool = False, clean_input: bool = False) -> dict:
    clean = corpus.load_wav(root / entry["clean"])
    noisy = clean if clean_input else corpus.load_wav(root / entry["noisy"])
    processed = corpus.load_wav(processed_path)
    if not np.all(np.isfinite(processed)):
        raise ValueError(f"{processed_path}: non-finite samples")
    if processed.size < clean.size - corpus.SAMPLE_RATE // 10:
        raise ValueError(f"{processed_path}: {processed.size} samples for {clean.size} in")
    skip = int(round(float(entry.get("lead_in_seconds", 0.0)) * corpus.SAMPLE_RATE))
    return metrics.evaluate(clean, noisy, processed, corpus.SAMPLE_RATE, skip=skip, gains=gains)


ONSET_MARKS = (0.5, 1.0, 1.5, 3.0, 6.0)


def run_probes(system: System, root: Path, probes: dict, folder: Path, delay: int) -> dict:
    """Runs the onset and vowel probes through a system; `delay` aligns its output."""
    rate = corpus.SAMPLE_RATE
    out = {"onset_att": [None] * len(ONSET_MARKS), "onset_t15": None, "vowel_first": None, "vowel_last": None}

    def processed(name: str) -> tuple[np.ndarray, np.ndarray] | None:
        x = corpus.load_wav(root / probes[name]["noisy"]).astype(np.float64)
        path, _, err = run_one(system, root / probes[name]["noisy"], folder / f"probe-{name}.wav")
        if err or path is None:
            return None
        y = corpus.load_wav(path).astype(np.float64)
        y = np.concatenate([y[delay:], np.zeros(delay)]) if delay >= 0 else y
        n = min(x.size, y.size)
        return x[:n], y[:n]

    got = processed("onset")
    if got:
        x, y = got
        on = int(probes["onset"]["onset_seconds"] * rate)
        win, step = rate // 4, rate // 20
        starts = np.arange(on, x.size - win, step)
        att = np.array([10 * np.log10((np.mean(y[i:i + win] ** 2) + 1e-20) / (np.mean(x[i:i + win] ** 2) + 1e-20))
                        for i in starts])
        times = (starts - on) / rate
        out["onset_att"] = [float(att[np.argmin(np.abs(times + 0.125 - m))]) for m in ONSET_MARKS]
        above = np.nonzero(att > -15.0)[0]
        out["onset_t15"] = 0.0 if above.size == 0 else (float(times[above[-1]] + 0.25) if above[-1] < att.size - 1
                                                         else None)
    got = processed("vowel")
    if got:
        x, y = got
        c = corpus.load_wav(root / probes["vowel"]["clean"]).astype(np.float64)[:x.size]
        a = int(probes["vowel"]["start_seconds"] * rate)
        b = a + int(probes["vowel"]["seconds"] * rate)

        def kept(i: int, j: int) -> float:
            scale = np.dot(y[i:j], c[i:j]) / (np.dot(c[i:j], c[i:j]) + 1e-20)
            return float(20 * np.log10(max(scale, 1e-6)))

        out["vowel_first"], out["vowel_last"] = kept(a + rate // 10, a + rate), kept(b - rate, b - rate // 10)
    return out


def run_set(systems: list[System], root: Path, manifest: dict, out_root: Path, args,
            prepared: bool) -> dict[str, dict]:
    """Runs every system on one development set and scores it (the probes too, where it has them).
    `prepared`: the generated systems already point at their model."""
    mixes = [dict(e, lead_in_seconds=manifest.get("lead_in_seconds", 0.0)) for e in manifest["mixes"]]
    results: dict[str, dict] = {}
    for system in systems:
        if system.missing:
            results[system.name] = {"missing": system.missing}
            continue
        folder = out_root / system.name
        folder.mkdir(parents=True, exist_ok=True)
        if system.name in GENERATED and not prepared:
            problem = prepare_generated(system, args.build_dir.resolve(), folder)
            if problem:
                results[system.name] = {"missing": problem}
                continue
        started = time.monotonic()
        with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            runs = list(pool.map(lambda e: run_one(system, root / e["noisy"], folder / f"{e['id']}.wav"), mixes))
        errors = [f"{e['id']}: {err}" for e, (_, _, err) in zip(mixes, runs) if err]
        if errors:
            results[system.name] = {"missing": f"failed on {len(errors)} file(s), first: {errors[0]}"}
            continue
        hops = [h for _, h, _ in runs if h is not None]
        if system.name in TIMING_ONLY:
            results[system.name] = {"hop_us": float(np.mean(hops)) if hops else None,
                                    "seconds": time.monotonic() - started}
            continue
        with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            scores = list(pool.map(lambda er: score(er[0], root, er[1][0], gains=args.diagnose),
                                   zip(mixes, runs)))
        results[system.name] = {"scores": scores, "hop_us": float(np.mean(hops)) if hops else None,
                                "seconds": time.monotonic() - started}
        if system.name in MIXES_ONLY or not manifest.get("probes"):
            continue
        delay = int(np.median([s["delay"] for s in scores]))
        results[system.name]["probes"] = run_probes(system, root, manifest["probes"], folder, delay)
        if args.diagnose and system.command is not None:
            # The same system on the clean speech alone: how much it harms speech with no noise.
            with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
                cruns = list(pool.map(lambda e: run_one(system, root / e["clean"], folder / f"clean-{e['id']}.wav"),
                                      mixes))
            if not any(err for _, _, err in cruns):
                with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
                    results[system.name]["clean_scores"] = list(pool.map(
                        lambda er: score(er[0], root, er[1][0], clean_input=True), zip(mixes, cruns)))
    return results


def print_tables(title: str, systems: list[System], results: dict[str, dict], manifest: dict,
                 args) -> None:
    mixes = manifest["mixes"]
    noises = manifest["noises"]
    header = (f"{'system':20s} {'SI-SDR':>7s} {'STOI':>6s} {'ESTOI':>6s} {'pauseNR':>8s}"
              + "".join(f" {n:>7s}" for n in noises))
    print()
    print(f"== {title}")
    print(f"Denoiser benchmark: {len(mixes)} mixes of {manifest['seconds']:.0f} s speech after "
          f"{manifest.get('lead_in_seconds', 0):.0f} s of noise (not scored) at 48 kHz, "
          f"SNR {'/'.join(str(s) for s in manifest['snrs_db'])} dB, noises {', '.join(noises)}")
    print("SI-SDR and per-noise columns in dB (delay-aligned); pauseNR: input over output power in speech pauses, dB")
    print(header)
    print("-" * len(header))
    for system in systems:
        r = results[system.name]
        if "missing" in r:
            print(f"{system.name:20s} absent: {r['missing']}")
            continue
        if "scores" not in r:
            continue
        sc = r["scores"]
        mean = {k: float(np.mean([s[k] for s in sc])) for k in ("si_sdr", "stoi", "estoi", "pause_nr")}
        per_noise = [float(np.mean([s["si_sdr"] for s, e in zip(sc, mixes) if e["noise"] == n])) for n in noises]
        print(f"{system.name:20s} {fmt(mean['si_sdr'], '7.2f')} {fmt(mean['stoi'], '6.3f')} {fmt(mean['estoi'], '6.3f')} "
              f"{fmt(mean['pause_nr'], '8.1f')}" + "".join(f" {fmt(v, '7.2f')}" for v in per_noise))
    print_by_noise("STOI by noise:", "stoi", "7.3f", systems, results, mixes, noises)
    print_by_noise("Pause noise reduction by noise (dB):", "pause_nr", "7.1f", systems, results,
                   mixes, noises)
    if manifest.get("bands"):
        bands = manifest["bands"]
        print()
        print("By the band the speech keeps (SI-SDR dB, STOI):")
        print(f"{'system':20s}" + "".join(f" {b + ' SDR':>12s} {b + ' STOI':>12s}" for b in bands))
        for system in systems:
            r = results[system.name]
            if "scores" not in r:
                continue
            cells = []
            for b in bands:
                sel = [s for s, e in zip(r["scores"], mixes) if e["band"] == b]
                cells.append(f" {np.mean([s['si_sdr'] for s in sel]):12.2f}"
                             f" {np.mean([s['stoi'] for s in sel]):12.3f}")
            print(f"{system.name:20s}" + "".join(cells))
    if not manifest.get("probes"):
        print_snr(systems, results, mixes, manifest)
        if args.diagnose:
            print_diagnosis(systems, results, mixes)
        return
    print()
    print(f"Noise onset: fan noise switching on {manifest['probes']['onset']['rise_db']:.0f} dB above a quiet floor; "
          "attenuation (dB) of the output over 250 ms")
    print("windows t s after it, and when it is last above -15 dB. Sustained vowel: output over input level of a")
    print(f"{manifest['probes']['vowel']['seconds']:.0f} s /a/ over pink noise at {manifest['probes']['vowel']['snr_db']:.0f} dB SNR "
          "in its first and last second (0 dB: kept whole).")
    marks = ONSET_MARKS
    print(f"  {'system':20s}" + "".join(f" {f't={m:g}':>7s}" for m in marks) + f" {'-15dB at':>9s}"
          + f" {'vowel 1st':>10s} {'vowel last':>10s}")
    for system in systems:
        r = results[system.name]
        pr = r.get("probes")
        if not pr:
            continue
        print(f"  {system.name:20s}" + "".join(f" {fmt(v, '7.1f')}" for v in pr["onset_att"])
              + (f" {pr['onset_t15']:8.2f}s" if pr["onset_t15"] is not None else f" {'never':>9s}") + f" {fmt(pr['vowel_first'], '10.1f')} {fmt(pr['vowel_last'], '10.1f')}")
    print_snr(systems, results, mixes, manifest)
    if args.diagnose:
        print_diagnosis(systems, results, mixes)


def print_by_noise(title: str, key: str, spec: str, systems: list[System],
                   results: dict[str, dict], mixes: list[dict], noises: list[str]) -> None:
    """One score's mean under each noise, a row per system."""
    header = f"{'system':44s}" + "".join(f" {n:>7s}" for n in noises)
    print()
    print(title)
    print(header)
    print("-" * len(header))
    for system in systems:
        r = results[system.name]
        if "scores" not in r:
            continue
        per_noise = [float(np.mean([s[key] for s, e in zip(r["scores"], mixes) if e["noise"] == n]))
                     for n in noises]
        print(f"{system.name:44s}" + "".join(f" {fmt(v, spec)}" for v in per_noise))


def print_snr(systems: list[System], results: dict[str, dict], mixes: list[dict],
              manifest: dict) -> None:
    print()
    print("SI-SDR by input SNR (dB):")
    for system in systems:
        r = results[system.name]
        if "scores" not in r:
            continue
        cells = []
        for snr in manifest["snrs_db"]:
            vals = [s["si_sdr"] for s, e in zip(r["scores"], mixes) if e["snr_db"] == snr]
            cells.append(f"{snr:>2d} dB: {np.mean(vals):6.2f}")
        delays = sorted({s["delay"] for s in r["scores"]})
        dtext = f"{delays[0]}" if len(delays) == 1 else f"{delays[0]}..{delays[-1]}"
        print(f"  {system.name:20s} " + "   ".join(cells) + f"   (alignment delay {dtext} samples)")


def print_diagnosis(systems: list[System], results: dict[str, dict], mixes: list[dict]) -> None:
    edges = metrics.LOCAL_SNR_EDGES_DB
    names = [f"< {edges[0]:g}"] + [f"{a:g}..{b:g}" for a, b in zip(edges, edges[1:])] + [f">= {edges[-1]:g}"]
    print()
    print("Median gain (output over input power, dB) of time-frequency bins by local SNR (dB), 100 Hz-7 kHz;")
    print("near 0 dB in the speech-dominated classes is good, low in the noise-dominated ones:")
    print(f"  {'system':24s}" + "".join(f" {n:>10s}" for n in names))
    for system in systems:
        r = results[system.name]
        if system.command is None or "scores" not in r:
            continue
        # All mixes, then each noise apart: a noise the system misreads shows in its own row.
        groups = [("", r["scores"])] + [
            (f"  {noise}", [s for s, e in zip(r["scores"], mixes) if e["noise"] == noise])
            for noise in dict.fromkeys(e["noise"] for e in mixes)]
        for label, scores in groups:
            cells = [float(np.median(np.concatenate([s["gains"][k] for s in scores])))
                     for k in range(len(names))]
            print(f"  {(system.name + label)[:24]:24s}" + "".join(f" {v:10.1f}" for v in cells))
    print()
    print("Clean speech in (no noise): SI-SDR, STOI and ESTOI of the output against the input:")
    for system in systems:
        r = results[system.name]
        if "clean_scores" not in r:
            continue
        cs = r["clean_scores"]
        print(f"  {system.name:20s} {np.mean([s['si_sdr'] for s in cs]):7.2f} dB "
              f"{np.mean([s['stoi'] for s in cs]):6.3f} {np.mean([s['estoi'] for s in cs]):6.3f}")


INSTRUCTION_SECONDS = (1.0, 3.0)  # two lengths: their difference leaves the start-up out


def count_instructions(system: System, folder: Path) -> float | None:
    """Instructions per hop of one system under callgrind: the difference between a short and a
    long run of the same noise, over the hops between them."""
    valgrind = shutil.which("valgrind")
    if not valgrind or system.command is None:
        return None
    rng = np.random.default_rng(3)
    counts = []
    for seconds in INSTRUCTION_SECONDS:
        noisy = folder / f"instructions-{seconds:g}s.wav"
        if not noisy.is_file():
            x = rng.standard_normal(int(seconds * corpus.SAMPLE_RATE)) * 0.03
            corpus.write_wav(noisy, x.astype(np.float32))
        proc = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null",
                               *system.command, str(noisy), str(folder / "instructions-out.wav")],
                              capture_output=True, text=True, timeout=3600)
        m = re.search(r"Collected\s*:\s*([0-9]+)", proc.stderr)
        if proc.returncode != 0 or not m:
            return None
        counts.append(int(m.group(1)))
    hops = (INSTRUCTION_SECONDS[1] - INSTRUCTION_SECONDS[0]) * corpus.SAMPLE_RATE / 480
    return (counts[1] - counts[0]) / hops


def print_instructions(systems: list[System], build_dir: Path, out_root: Path) -> None:
    print()
    print("Instructions per hop under callgrind (a long run's count less a short one's):")
    counted: dict[str, float | None] = {}
    folder = out_root / "instructions"
    folder.mkdir(parents=True, exist_ok=True)
    for system in systems:
        if system.name not in FLOORS and system.name not in TIMING_ONLY:
            continue
        if system.name in GENERATED and system.command and "--base" not in system.command:
            if prepare_generated(system, build_dir, out_root / system.name):
                continue
        counted[system.name] = count_instructions(system, folder)
    for name, value in counted.items():
        floor = counted.get(FLOORS.get(name, ""))
        rel = f"   {value / floor:.3f} x {FLOORS[name]}" if value and floor else ""
        print(f"  {name:24s} {fmt(value, '12.0f')}{rel}")


def fmt(v: float | None, spec: str) -> str:
    return "-" if v is None or not np.isfinite(v) else format(v, spec)


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(description="Denoiser quality and speed benchmark.")
    ap.add_argument("--build-dir", type=Path, default=Path(os.environ.get("QUORVANE_BUILD_DIR", REPO / "build")))
    ap.add_argument("--rebuild-set", action="store_true", help="rebuild the development set first")
    ap.add_argument("--set", choices=("both", "today", "dev", "unseen", "test"), default="both",
                    help="today's development set, the development split of unseen voices "
                         "(dev or unseen), both (default), or the test split")
    ap.add_argument("--noises", default="",
                    help="comma-separated noise classes: run and score only their mixes")
    ap.add_argument("--instructions", action="store_true",
                    help="also count our models' instructions per hop under callgrind")
    ap.add_argument("--jobs", type=int, default=4, help="files processed at once (default 4)")
    ap.add_argument("--only", default="", help="comma-separated system names to run")
    ap.add_argument("--keep", type=Path, default=None, help="keep the processed files in this folder")
    ap.add_argument("--no-build", action="store_true", help="do not bring the programs up to date first")
    ap.add_argument("--diagnose", action="store_true",
                    help="also print each system's gain by local SNR and its scores on the clean speech alone")
    ap.add_argument("--self-check", action="store_true", help="run the metric checks and exit")
    ap.add_argument("--variant", action="append", default=[], metavar="NAME=OPTIONS",
                    help="also run a quality model written with these generator options "
                         "(e.g. 'lift=--tune net_lift=0.5' or 'new=--weights /tmp/w.npz'), or "
                         "with --efficient an efficient one")
    args = ap.parse_args(argv)
    if args.self_check:
        return metrics.self_check()

    t0 = time.monotonic()
    sets = {"both": ("today", "dev"), "today": ("today",), "dev": ("dev",), "unseen": ("dev",),
            "test": ("test",)}[args.set]
    loaded = []
    try:
        for split in sets:
            loaded.append(devset.load_manifest(rebuild=args.rebuild_set, verbose=True, split=split))
    except (RuntimeError, ValueError, subprocess.CalledProcessError) as e:
        print(f"denoise_bench: cannot build the development set: {e}", file=sys.stderr)
        return 1
    if args.noises:
        keep = args.noises.split(",")
        for _, manifest in loaded:
            manifest["mixes"] = [e for e in manifest["mixes"] if e["noise"] in keep]
            manifest["noises"] = [n for n in manifest["noises"] if n in keep]
    if not args.no_build:
        build_programs(args.build_dir.resolve())
    systems = find_systems(args.build_dir.resolve())
    for item in args.variant:
        name, _, options = item.partition("=")
        slot = "1" if "--efficient" in shlex.split(options) else "0"
        GENERATED[name] = (shlex.split(options), slot)
        FLOORS[name] = "identity-floor-efficient" if slot == "1" else "identity-floor"
        system = dataclasses.replace(next(s for s in systems if s.name == "quorvane-no-pitch"),
                                     name=name)
        if system.command:
            system.command = [*system.command[:-1], slot]
        systems.insert(len(systems) - 2, system)
    if args.only:
        wanted = {s.strip() for s in args.only.split(",") if s.strip()}
        unknown = wanted - {s.name for s in systems}
        if unknown:
            print(f"denoise_bench: unknown system(s): {', '.join(sorted(unknown))}", file=sys.stderr)
            return 2
        systems = [s for s in systems if s.name in wanted or s.name == "unprocessed"]

    out_root = args.keep or Path(tempfile.mkdtemp(prefix="quorvane-denoise-bench-"))
    timed: dict[str, dict] = {}
    try:
        for n, (root, manifest) in enumerate(loaded):
            folder = out_root / root.name
            results = run_set(systems, root, manifest, folder, args, prepared=n > 0)
            title = ("Test split (voices and noises nothing else uses; a third of the speech "
                     "band-limited to 4 kHz, a third to 8 kHz)" if manifest.get("split") == "test"
                     else "Development split: unseen voices (whole voices the training never "
                     "hears; a third of the speech band-limited to 4 kHz, a third to 8 kHz)"
                     if manifest.get("bands") else "Today's development set")
            print_tables(title, systems, results, manifest, args)
            for name, r in results.items():
                if name not in timed:
                    timed[name] = r
        print_times(systems, timed, args)
        # The models the benchmark wrote live in the output folder: counted before it goes.
        if args.instructions:
            print_instructions(systems, args.build_dir.resolve(), out_root)
    finally:
        if args.keep is None:
            shutil.rmtree(out_root, ignore_errors=True)
    print(f"\ntotal {time.monotonic() - t0:.1f} s")
    return 0


def print_times(systems: list[System], results: dict[str, dict], args) -> None:
    print()
    print("Per-hop time (480 samples = 10 ms of audio), mean over all hops of all files:")
    for system in systems:
        r = results[system.name]
        if system.command is None or "hop_us" not in r or system.name in MIXES_ONLY:
            continue
        hop = r["hop_us"]
        rt = f"{hop / 10000:.3f} of real time" if hop else "not reported"
        floor_name = FLOORS.get(system.name)
        floor = results.get(floor_name, {}).get("hop_us") if floor_name else None
        rel = f"   {hop / floor:.2f} x {floor_name}" if floor and hop else ""
        print(f"  {system.name:24s} {fmt(hop, '8.1f')} us   {rt}   (wall {r['seconds']:.1f} s, {args.jobs} at once){rel}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
