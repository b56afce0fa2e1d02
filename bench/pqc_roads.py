#!/usr/bin/env python3
"""Benchmarks the post-quantum primitives on each road side by side.

Runs the bench_pqc_* programs of a Release build (-DOVRA_BUILD_BENCH=ON) on
one core (taskset), once per road (OVRA_PQC_ISA=best, avx2, portable; see
libs/pqc/include/pqc/isa.h), the roads interleaved and repeated so that the
machine's drift falls on all of them alike. Prints the median of the mean
times per road, the ratios between the roads, and the ratio of each road to
the liboqs optimized-build (AVX2) figures quoted in the benchmarks.

Only ratios within one run mean anything: the machines drift by a quarter.
On a machine busy with other work, --cpu-time reports the time the process
ran instead of the time that passed, which the other work inflates.

    python3 bench/pqc_roads.py build/release [--core 3] [--reps 3]
        [--only mlkem,mldsa,frodokem] [--min-time 0.5] [--cpu-time]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROADS = ["best", "avx2", "portable"]

# liboqs 0.16.0, optimized build (AVX2), mean microseconds; the figures the
# benchmark sources quote. Keyed by benchmark name.
ANCHORS = {
    "BM_KeyGen/MlKem768": 7.5, "BM_Encaps/MlKem768": 7.9, "BM_Decaps/MlKem768": 10.0,
    "BM_KeyGen/MlKem1024": 10.6, "BM_Encaps/MlKem1024": 10.8, "BM_Decaps/MlKem1024": 13.7,
    "BM_KeyGen/MlDsa65": 25.7, "BM_Sign/MlDsa65": 84.2, "BM_Verify/MlDsa65": 26.0,
    "BM_KeyGen/MlDsa87": 38.5, "BM_Sign/MlDsa87": 96.1, "BM_Verify/MlDsa87": 42.3,
    "BM_FrodoKem1344_Keygen": 1648, "BM_FrodoKem1344_Encaps": 1851, "BM_FrodoKem1344_Decaps": 1812,
}


def run_once(binary, road, core, min_time, clock):
    env = dict(os.environ, OVRA_PQC_ISA=road)
    env.pop("OVRA_PQC_PORTABLE", None)
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["taskset", "-c", str(core), binary, f"--benchmark_min_time={min_time}",
                        f"--benchmark_out={out.name}", "--benchmark_out_format=json"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        data = json.load(open(out.name))
    taken = data["context"].get("pqc_road", "?")
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        times[b["name"]] = b[clock] * scale
    return taken, times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--core", type=int, default=3)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", default="mlkem,mldsa,frodokem")
    ap.add_argument("--min-time", default="0.5")
    ap.add_argument("--cpu-time", action="store_true")
    args = ap.parse_args()
    clock = "cpu_time" if args.cpu_time else "real_time"

    results = {}  # name -> road -> [us]
    taken_roads = {}
    for prim in args.only.split(","):
        binary = os.path.join(args.build, "bench", f"bench_pqc_{prim}")
        for _ in range(args.reps):
            for road in ROADS:
                taken, times = run_once(binary, road, args.core, args.min_time, clock)
                taken_roads[road] = taken
                for name, us in times.items():
                    results.setdefault(name, {}).setdefault(road, []).append(us)

    print(f"time: {clock}; roads taken: " + ", ".join(f"{r} -> {taken_roads.get(r, '?')}" for r in ROADS))
    head = f"{'benchmark':34} " + " ".join(f"{r + ' us':>12}" for r in ROADS)
    head += f" {'avx2/best':>9} {'port/best':>9} {'liboqs us':>9} {'best/oqs':>8} {'avx2/oqs':>8}"
    print(head)
    for name, per in results.items():
        med = {r: statistics.median(per[r]) for r in ROADS if r in per}
        row = f"{name:34} " + " ".join(f"{med.get(r, float('nan')):12.1f}" for r in ROADS)
        row += f" {med['avx2'] / med['best']:9.2f} {med['portable'] / med['best']:9.2f}"
        anchor = ANCHORS.get(name)
        if anchor:
            row += f" {anchor:9.1f} {med['best'] / anchor:8.2f} {med['avx2'] / anchor:8.2f}"
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
