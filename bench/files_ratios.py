#!/usr/bin/env python3
"""Ratios of each measurement to its baseline from bench_files' JSON output, per repetition,
as min/median/max: files_ratios.py results.json"""
import json
import statistics
import sys

PAIRS = [
    ("BM_Copy1GiB_LFileCopyFile", "BM_Copy1GiB_CpThenFsync", 1.1),
    ("BM_Copy1GiB_LFileCopyFile", "BM_Copy1GiB_Cp", 1.1),
    ("BM_Load100MB_LLoadText", "BM_Load100MB_ReadLoop", 1.05),
    ("BM_Lines20MB_ReadFileBuffered", "BM_Lines20MB_Getline", 1.5),
    ("BM_ProfileGet_Cached", "BM_ProfileGet_StdMap", 3.0),
]

runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    runs.setdefault(b["run_name"].split("/")[0], []).append(b["real_time"])
for ours, base, goal in PAIRS:
    if ours not in runs or base not in runs:
        continue
    ratios = sorted(a / b for a, b in zip(runs[ours], runs[base]))
    print(f"{ours} / {base}: min {ratios[0]:.3f} median {statistics.median(ratios):.3f} "
          f"max {ratios[-1]:.3f} over {len(ratios)} (goal {goal})")
