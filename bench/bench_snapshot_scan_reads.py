"""Reading a snapshot's stored scans (`Snapshot.get_all_scans`) from a large library database.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_snapshot_scan_reads.py [snapshots] [database] [dump]

Data: a SQLite library database (made once at `database`, default /tmp/quor-bench-scan-reads.db, and
reused) holding one project of SNAPSHOTS snapshots with 10 scans each, every scan with 3 segments (one the
parent of the others), 5 issues and 2 issue aggregates, plus one snapshot with 2 scans and one with 12.
The tables are indexed on their primary keys only, as the library makes them, so every filtered read
scans its whole table.

Reported, for `get_all_scans()` of one snapshot:
- the statements it sends (a `before_cursor_execute` listener on the library's engine) for 2, 10 and 12
  scans;
- its time for 10 scans (best of REPEAT) against a raw filtered read of the same rows with the sqlite3
  module: the snapshot's scan rows, then their types, segments, issues and aggregates by the scans' ids.

With `dump`, the scans of the three kinds of snapshot are written as text to stdout instead, for comparing
two builds on the same database with cmp.
"""
import os
import sqlite3
import sys
import time

SNAPSHOTS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
DATABASE = sys.argv[2] if len(sys.argv) > 2 else "/tmp/quor-bench-scan-reads.db"
DUMP = len(sys.argv) > 3 and sys.argv[3] == "dump"
REPEAT = 5
SCAN_TYPES = ["DRIFT METRICS RCA", "DATA ISSUES", "ACCURACY METRICS", "BIAS METRICS", "LEAKAGE SOURCES"]

os.environ["QUOR_LUMBREL_DSN"] = f"sqlite:///{DATABASE}"

import sqlalchemy as sa  # noqa: E402

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.db.models import session as library  # noqa: E402


def fill(path, snapshots):
    """The rows, written with the sqlite3 module into the tables the library made."""
    library.get_session()  # makes the tables
    db = sqlite3.connect(path)
    db.execute("INSERT INTO users (id, username) VALUES (1, 'demo')")
    db.execute("INSERT INTO project (id, name, owner_id, deleted, created) VALUES "
               "('bench', 'bench', 1, 0, '2026-01-01 00:00:00.000000')")
    db.executemany("INSERT INTO scantype (id, name) VALUES (?, ?)", list(enumerate(SCAN_TYPES, 1)))
    sizes = [("s2", 2), ("s12", 12)] + [(f"s{i:05d}", 10) for i in range(snapshots)]
    snaps, scans, segments, issues, aggregates = [], [], [], [], []
    for n, (sid, count) in enumerate(sizes):
        snaps.append((sid, sid, "bench", f"2026-01-01 00:{n // 60 % 60:02d}:{n % 60:02d}.000000", "PRE_PRODUCTION", "INITIAL"))
        for k in range(count):
            scan = f"{sid}-c{k:02d}"
            when = f"2026-01-02 {k % 24:02d}:00:{n % 60:02d}.{n:06d}"
            scans.append((scan, 1 + (n + k) % len(SCAN_TYPES), f"scan {k}", when, None, sid, when, when,
                          "COMPLETED", f"log {n}/{k}", '{"rows": %d, "k": [1, 2.5]}' % (n + k)))
            parent = f"{scan}-g0"
            for g in range(3):
                segments.append((f"{scan}-g{g}", scan, f"segment {g}", f"`f{g}` > {n % 7}", 10.0 * g + k,
                                 0.25 * g, None if g == 0 else parent, "drift"))
            for i in range(5):
                issues.append((f"{scan}-i{i}", scan, f"{scan}-g{i % 3}", "Drift", f"f{i}", "psi", 0.1 * i + n,
                               "psi", 0.2 * i, None if i % 2 else 0.0, 0.5, f"v{i}", f"r{k}"))
            for a in range(2):
                aggregates.append((f"{scan}-a{a}", scan, f"issue {a}", 1.0 + a, 2.0, 5.0, 1.0 * a, "psi", "psi",
                                   None, 0.5, '{"a": %d}' % a))
    db.executemany("INSERT INTO snapshot (id, name, project_id, created, stage, status) VALUES (?, ?, ?, ?, ?, ?)",
                   snaps)
    db.executemany("INSERT INTO scan (id, scantype_id, name, created, modified, snapshot_id, start_time, end_time, "
                   "status, log, meta) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", scans)
    db.executemany("INSERT INTO segment (id, scan_id, name, business_rule, volume, volume_percent_total, parent_id, "
                   "metric_tag) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", segments)
    db.executemany("INSERT INTO issue (id, scan_id, segment_id, issue, feature, metric, metric_value, measure, "
                   "measure_value, lower_threshold, upper_threshold, value, record) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", issues)
    db.executemany("INSERT INTO issueaggregate (id, scan_id, issue_name, feature_count, segment_count, "
                   "issues_tested_count, issues_found_count, metric, measure, lower_threshold, upper_threshold, "
                   "params) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", aggregates)
    db.commit()
    db.close()


def raw_read(path, snapshot_id):
    """The same rows with the sqlite3 module: the scans, then what they hold, filtered by the scans' ids."""
    db = sqlite3.connect(path)
    try:
        scans = db.execute("SELECT * FROM scan WHERE snapshot_id = ?", (snapshot_id,)).fetchall()
        ids = [row[0] for row in scans]
        marks = ", ".join("?" * len(ids))
        types = db.execute(f"SELECT * FROM scantype WHERE id IN ({', '.join('?' * len(scans))})",
                           [row[1] for row in scans]).fetchall()
        held = [db.execute(f"SELECT * FROM {table} WHERE scan_id IN ({marks})", ids).fetchall()
                for table in ("segment", "issue", "issueaggregate")]
        return scans, types, held
    finally:
        db.close()


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    if not os.path.exists(DATABASE):
        start = time.perf_counter()
        fill(DATABASE, SNAPSHOTS)
        print(f"made {DATABASE} in {time.perf_counter() - start:.1f} s", file=sys.stderr)
    project = projects.open("bench", create_if_missing=False)
    snapshots = {sid: project.snapshots.get_by_id(sid) for sid in ("s2", "s12", "s00000")}
    if DUMP:
        for sid, snapshot in snapshots.items():
            scans = snapshot.get_all_scans()  # in the order the database gives them
            print(sid, len(scans))
            for scan in scans:
                print(repr(scan))
        return
    statements = []
    sa.event.listen(library.get_engine(), "before_cursor_execute", lambda *args: statements.append(args[2]))
    counts = {}
    for sid, snapshot in snapshots.items():
        statements.clear()
        found = snapshot.get_all_scans()
        counts[len(found)] = len(statements)
    ten = snapshots["s00000"]
    rows = raw_read(DATABASE, "s00000")
    t_raw = best(lambda: raw_read(DATABASE, "s00000"))
    t_scans = best(ten.get_all_scans)
    rows_read = len(rows[0]) + len(rows[1]) + sum(len(h) for h in rows[2])
    print(f"{SNAPSHOTS} snapshots of 10 scans: statements of get_all_scans "
          + ", ".join(f"{n} scans {c}" for n, c in sorted(counts.items()))
          + f"; 10 scans {1000 * t_scans:.1f} ms, raw filtered read of the same {rows_read} rows "
          f"{1000 * t_raw:.1f} ms, {t_scans / t_raw:.2f}x")


if __name__ == "__main__":
    main()
