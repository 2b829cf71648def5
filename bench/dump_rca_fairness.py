"""Prints what the individual-fairness root-cause search reports on bench_rca_fairness.py's table, so that two
builds can be compared line for line (a speed change must leave every segment, issue and aggregate as it was).

Run: PYTHONPATH=build/dev-build/dev python bench/dump_rca_fairness.py [shape,shape,...] > dump.txt

Shapes (by name; "10k" and "small many" by default):
  10k          the bench's 10,000 rows with text columns of 10 and 20 values;
  small many   4,000 rows with text columns of 10, 500 and 5,000 values;
  20k          the bench's 20,000 rows with text columns of 10, 500 and 5,000 values.
"""
import sys
import warnings

SHAPES = {"10k": (10_000, (10, 20)), "small many": (4_000, (10, 500, 5_000)), "20k": (20_000, (10, 500, 5_000))}


def main():
    warnings.simplefilter("ignore")
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    import bench_rca_fairness as b
    from dump_rca_scans import dump, library

    project = library("dump")
    picked = sys.argv[1].split(",") if len(sys.argv) > 1 else ["10k", "small many"]
    for name in picked:
        rows, values = SHAPES[name]
        dump(f"fairness {name}", b.search(b.snapshot(project, b.table(rows, values))))


if __name__ == "__main__":
    main()
