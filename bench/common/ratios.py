#!/usr/bin/env python3
"""Gathers the MEASURE lines of several rounds of a benchmark into RATIO lines.

Input (stdin): lines "MEASURE<TAB>name<TAB>ours<TAB>baseline<TAB>unit", one
per measure and round. Arguments: the benchmark's name, then one
"name=direction:goal" per measure, direction "rate" (ratio ours/baseline,
higher is better), "cost" (ratio ours/baseline, lower is better) or "added"
(ours minus baseline, in the measure's unit, lower is better), e.g.
sync_rate=rate:>=0.9 sync_p99=cost:<=1.5 sync_added=added:<=10. Prints per
measure:
RATIO<TAB>bench/name<TAB>median<TAB>min<TAB>max<TAB>goal<TAB>medians of both sides.
"""
import statistics
import sys


def main():
    bench, specs = sys.argv[1], sys.argv[2:]
    rows = {}
    for line in sys.stdin:
        parts = line.rstrip("\n").split("\t")
        if len(parts) >= 5 and parts[0] == "MEASURE":
            rows.setdefault(parts[1], []).append((float(parts[2]), float(parts[3]), parts[4]))
    for spec in specs:
        name, rule = spec.split("=", 1)
        direction, goal = rule.split(":", 1)
        got = rows.get(name, [])
        if not got:
            print(f"RATIO\t{bench}/{name}\tnan\tnan\tnan\t{goal}\tno rounds ran")
            continue
        if direction == "added":
            ratios = [ours - base for ours, base, _ in got]
        else:
            ratios = [ours / base if base else float("nan") for ours, base, _ in got]
        unit = got[0][2]
        ours = statistics.median(o for o, _, _ in got)
        base = statistics.median(b for _, b, _ in got)
        print(f"RATIO\t{bench}/{name}\t{statistics.median(ratios):.3f}\t{min(ratios):.3f}\t"
              f"{max(ratios):.3f}\t{goal}\tours {ours:.1f} {unit}, baseline {base:.1f} {unit}, "
              f"{len(got)} rounds")


if __name__ == "__main__":
    main()
