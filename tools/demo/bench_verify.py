#!/usr/bin/python3
"""Real-time factor of `quorvane --verify-file` on a two-minute noisy recording.

    bench_verify.py [--quorvane BUILD/bin/quorvane] [--modes quality,efficient] [--seconds 120]

For each performance mode it runs the executable once and prints the whole-process time, its
real-time factor (process time / recording length), the report's hop times (mean, p95, p99,
max, deadline misses), the model the run ended on and the peak memory of the process.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import demo  # noqa: E402


def run_measured(command: list[str], work: Path) -> tuple[int, str, float, float]:
    """Runs one process; returns its status, its output, wall time (s) and peak memory (MiB).

    The peak memory comes from /usr/bin/time: a child forked from this (large) Python process
    would carry the parent's peak into its own figure.
    """
    usage = work / "usage.txt"
    start = time.perf_counter()
    run = subprocess.run(["/usr/bin/time", "-o", str(usage), "-f", "%M", *command],
                         capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    peak_kib = float(usage.read_text().strip().splitlines()[-1])
    return run.returncode, (run.stdout + run.stderr).strip(), elapsed, peak_kib / 1024.0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quorvane", type=Path, default=HERE.parent.parent / "build" / "bin" / "quorvane")
    parser.add_argument("--modes", default="quality,efficient")
    parser.add_argument("--seconds", type=float, default=120.0)
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="quorvane-bench-") as tmp:
        work = Path(tmp)
        demo.make(work, args.seconds, 5.0, 11)
        print(f"{'mode':<10} {'process s':>9} {'RTF':>7} {'mean ms':>8} {'p95 ms':>8} {'p99 ms':>8} "
              f"{'max ms':>8} {'misses':>6} {'peak MiB':>8}  model")
        for mode in args.modes.split(","):
            options = work / f"{mode}.json"
            options.write_text(json.dumps({"performance_mode": mode}))
            out = work / mode
            status, text, elapsed, peak = run_measured(
                [str(args.quorvane), "--verify-file", str(work / "noisy.wav"), str(out), str(options)],
                work)
            if status != 0:
                print(f"{mode:<10} failed (status {status}): {text.strip()}")
                continue
            report = json.loads((out / "test.json").read_text())
            print(f"{mode:<10} {elapsed:9.2f} {elapsed / args.seconds:7.4f} {report['mean_ms']:8.3f} "
                  f"{report['p95_ms']:8.3f} {report['p99_ms']:8.3f} {report['max_ms']:8.3f} "
                  f"{report['deadline_misses']:6d} {peak:8.1f}  {report['model_name']}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
