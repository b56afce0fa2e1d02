#!/usr/bin/env python3
"""Compares Release builds of the post-quantum primitives, road by road.

Runs the same bench_pqc_* programs of a reference build and of one or more
builds under test (checkouts each configured with -DCMAKE_BUILD_TYPE=Release
-DOVRA_BUILD_BENCH=ON; a folder holding a bench/ folder with copies of the
programs does too) on one core (taskset), on every road
(OVRA_PQC_ISA=best, avx2, portable; see libs/pqc/include/pqc/isa.h). The
builds and roads are interleaved within each repetition, so that what the
machine does meanwhile falls on all of them alike, and each figure is the
fastest of the repetitions: on a busy machine other work only ever adds time.
Prints, per benchmark and road, the time of each build and its ratio to the
reference (below 1.00 is faster).

By default it runs the one-way and wide Keccak permutations, SHA3-256 of an
ML-KEM-768 encapsulation key, ML-DSA-65 and ML-KEM-768.

    python3 bench/pqc_builds.py ../reference/build/release build/release [more builds]
        [--core 7] [--reps 9] [--min-time 0.2] [--filter keccak=REGEX ...]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROADS = ["best", "avx2", "portable"]

FILTERS = {
    "keccak": "BM_KeccakF1600|BM_Sha3_256",
    "mldsa": "MlDsa65$",
    "mlkem": "(KeyGen|Encaps|Decaps)/MlKem768$",
}


def run_once(binary, regex, road, core, min_time, clock):
    env = dict(os.environ, OVRA_PQC_ISA=road)
    env.pop("OVRA_PQC_PORTABLE", None)
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(["taskset", "-c", str(core), binary, f"--benchmark_filter={regex}",
                        f"--benchmark_min_time={min_time}", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json"],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        data = json.load(open(out.name))
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        times[b["name"]] = b[clock] * scale
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("reference")
    ap.add_argument("tests", nargs="+")
    ap.add_argument("--core", type=int, default=7)
    ap.add_argument("--reps", type=int, default=9)
    ap.add_argument("--min-time", default="0.2")
    ap.add_argument("--cpu-time", action="store_true",
                    help="the time the process ran rather than the time that passed (a busy machine)")
    ap.add_argument("--filter", action="append", default=[],
                    help="PRIM=REGEX: run bench_pqc_PRIM with that filter instead of the default set")
    args = ap.parse_args()
    filters = dict(f.split("=", 1) for f in args.filter) if args.filter else FILTERS
    builds = [args.reference] + args.tests
    clock = "cpu_time" if args.cpu_time else "real_time"

    best = {}  # (name, road) -> build -> fastest ns
    order = []
    for rep in range(args.reps):
        for prim, regex in filters.items():
            for road in ROADS:
                # Each build in turn, the order reversed every other repetition.
                for build in (range(len(builds)) if rep % 2 == 0 else reversed(range(len(builds)))):
                    binary = os.path.join(builds[build], "bench", f"bench_pqc_{prim}")
                    for name, ns in run_once(binary, regex, road, args.core, args.min_time, clock).items():
                        key = (name, road)
                        if key not in best:
                            order.append(key)
                        cell = best.setdefault(key, {})
                        cell[build] = min(ns, cell.get(build, float("inf")))
        print(f"repetition {rep + 1}/{args.reps} done", file=sys.stderr)

    print(f"fastest of {args.reps}, core {args.core}, {clock} in ns; build 0 is the reference")
    for i, path in enumerate(builds):
        print(f"  build {i}: {path}")
    head = f"{'benchmark':30} {'road':9} " + " ".join(f"{'ns ' + str(i):>10}" for i in range(len(builds)))
    print(head + " " + " ".join(f"{str(i) + '/0':>6}" for i in range(1, len(builds))))
    for name, road in order:
        cell = best[(name, road)]
        if len(cell) != len(builds):
            continue
        row = f"{name:30} {road:9} " + " ".join(f"{cell[i]:10.1f}" for i in range(len(builds)))
        print(row + " " + " ".join(f"{cell[i] / cell[0]:6.3f}" for i in range(1, len(builds))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
