"""Long scripts and long notebook cells through the daemon's request handlers,
beside IPython's own ``run_cell`` and the plain run of the same text, all in
this one process and run.

Four texts:
- counter: ``vmb = 0`` and N lines ``vmb += 1`` (a line event per statement and
  nothing to capture);
- annotated counter: the counter text after one module-level annotation,
  ``note: int = 0`` (the module sets up ``__annotations__`` as it starts);
- ordinary: N statements of a working script in turn: an assignment, calls, a
  column added to a frame (the frame is rebuilt every 160 statements, so its
  width stays bounded) and a frame taken from it (a state per four statements);
- a 1 MB cell: the counter text of about 110,000 lines.

Rows:
- ``scan`` and ``scan_cell``: the counter text at 10,000 and 40,000 statements
  through ``handle_scan`` (a script file) and ``handle_scan_cell`` (a cell of
  an IPython shell), each against ``run_cell`` of the same text. Target: the
  40,000-statement scan within 5x the 10,000-statement one, through both.
- ``annotated``: the same rows of the annotated counter text. Targets: the
  40,000-statement scan within 1.5x that of the counter text without the
  annotation, and within 5x the 10,000-statement annotated scan, through both.
- ``1 MB cell``: ``handle_scan_cell`` of the 1 MB text against ``run_cell`` of
  it, and the statement map of the text alone (the source analyser's parse,
  as a scan builds it). Target: within 2x ``run_cell``.
- ``ordinary``: the scan of the ordinary script at N and 4N against its plain
  run (``exec``), per statement. Target: the scan's cost per statement at 4N
  within 1.5x that at N (linear).

Every timing is the best of --repeat rounds. Each result is checked: the
counter's final value in the namespace equals N, as ``run_cell`` leaves it;
the ordinary script's last frame equals that of the plain run (pandas'
``assert_frame_equal``), and its scan has one frame state named ``part`` per
four statements, as counted from the text with NumPy.

    PYTHONPATH=build/dev-build/dev python bench/bench_long_scripts.py [--repeat N] [--quick]
"""
import argparse
import contextlib
import gc
import io
import os
import sys
import tempfile
import time

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")


def counter_script(n, annotated=False):
    return ("note: int = 0\n" if annotated else "") + "vmb = 0\n" + "vmb += 1\n" * n


def ordinary_script(n):
    lines = ["import pandas as pd", "frame = pd.DataFrame({'a': range(8)})", "total = 0"]
    for i in range(n):
        k = i % 4
        if k == 0:
            lines.append(f"x = {i} * 3")
        elif k == 1:
            lines.append("total = total + len(str(x))")
        elif k == 2:
            if i % 160 == 2:
                lines.append("frame = pd.DataFrame({'a': range(8)})")
            else:
                lines.append(f"frame['c{i % 160}'] = frame['a'] * {i}")
        else:
            lines.append("part = frame.head(3)")
    return "\n".join(lines) + "\n"


class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, message, flags=0, **kwargs):
        self.sent.append(message)


ROUND = [0]


def best(fn, text, repeat):
    """Best time of fn(text) over the rounds. Each round's text begins with a
    comment of its own, so that no scan finds the statement map of its text
    kept from an earlier one: every scan parses, as a scan of an edited cell
    does."""
    times, value = [], None
    for _ in range(repeat):
        ROUND[0] += 1
        fresh = f"# round {ROUND[0]}\n" + text
        gc.collect()
        t = time.perf_counter()
        value = fn(fresh)
        times.append(time.perf_counter() - t)
    return min(times), value


class Daemon:
    """The request handlers with the daemon's own scanner, and one IPython shell."""

    def __init__(self, folder):
        from IPython.core.interactiveshell import InteractiveShell
        from quor_lumbrel.engine.daemons import utils
        from quor_lumbrel.engine.daemons.request_handlers import handlers

        self.handlers, self.folder = handlers, folder
        self.shell = InteractiveShell.instance()
        handlers.get_ipython = lambda: self.shell
        self.publisher = Publisher()
        self.context = utils.DaemonContext(publisher=self.publisher, telemetry=None,
                                           code_scanner_factory=utils.default_code_scanner_factory)

    def reply(self, kind):
        [reply] = [m for m in self.publisher.sent if isinstance(m, dict) and m.get("type") == kind]
        assert not reply.get("scan_error"), reply["scan_error"]
        self.publisher.sent.clear()
        return reply

    def scan(self, text):
        path = os.path.join(self.folder, "script.py")
        with open(path, "w") as f:
            f.write(text)
        with contextlib.redirect_stdout(io.StringIO()):  # the daemon's log lines
            self.handlers.handle_scan(action_json={"path": {"file": path, "workspace": self.folder}},
                                      scan_results_dict=self.context.scan_results,
                                      code_scanner=self.context.code_scanner, telemetry=None,
                                      publisher_socket=self.publisher,
                                      recommender_repository=self.context.recommender_repository,
                                      produce_recommendations=False)
        self.reply("df_lineage")
        return self.context.scan_results[path]

    def scan_cell(self, text):
        for name in ("vmb", "note", "__annotations__"):
            self.shell.user_ns.pop(name, None)
        with contextlib.redirect_stdout(io.StringIO()):
            self.handlers.handle_scan_cell({"cellId": "c1", "code": text, "workspace": self.folder,
                                            "filename": os.path.join(self.folder, "nb.ipynb")}, self.context)
        self.reply("df_lineage_cell")
        return self.shell.user_ns["vmb"]

    def run_cell(self, text):
        for name in ("vmb", "note", "__annotations__"):
            self.shell.user_ns.pop(name, None)
        self.shell.run_cell(text, store_history=False)
        return self.shell.user_ns["vmb"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="a quarter of the sizes (not the targets' sizes)")
    args = ap.parse_args()
    import numpy as np
    import pandas as pd
    from quor_lumbrel.engine.implementations.scanner.ast_parser import AstParser

    scale = 4 if args.quick else 1
    small, large, cell_lines = 10_000 // scale, 40_000 // scale, 110_000 // scale
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        cwd = os.getcwd()
        try:
            daemon = Daemon(folder)
            daemon.scan(counter_script(10))  # the daemon's scanner is built on its first scan
            for annotated in (False, True):
                for n in (small, large):
                    text = counter_script(n, annotated)
                    run_cell, value = best(daemon.run_cell, text, args.repeat)
                    assert value == n, value
                    scan, result = best(daemon.scan, text, args.repeat)
                    assert result.scan_errors is None
                    cell, value = best(daemon.scan_cell, text, args.repeat)
                    assert value == n, value
                    assert daemon.shell.user_ns.get("__annotations__", {}).get("note") is (int if annotated else None)
                    rows.append((annotated, n, run_cell, scan, cell))
            text = counter_script(cell_lines)
            mb = len(text.encode()) / 1e6
            run_cell, value = best(daemon.run_cell, text, 1)
            assert value == cell_lines, value
            cell, value = best(daemon.scan_cell, text, 1)
            assert value == cell_lines, value
            parse, _ = best(lambda t: AstParser().parse_source(t + " \npass"), text, 1)
            ordinary = []
            for n in (large // 16, large // 4):
                text = ordinary_script(n)
                namespace = {}
                plain, _ = best(lambda t: exec(compile(t, "<string>", "exec"), namespace), text, args.repeat)
                scan, result = best(daemon.scan, text, args.repeat)
                assert result.scan_errors is None
                last = [s for s in result.values if "frame" in s.names][-1].value
                pd.testing.assert_frame_equal(last, namespace["frame"])
                parts = int(np.sum(np.char.startswith(np.array(text.splitlines()), "part =")))
                assert sum(1 for s in result.values if "part" in s.names) == parts
                ordinary.append((n, plain, scan))
        finally:
            os.chdir(cwd)

    print(f"{'text':>10} {'statements':>10} {'run_cell s':>10} {'scan s':>8} {'scan_cell s':>11}")
    for annotated, n, run_cell_s, scan_s, cell_s in rows:
        kind = "annotated" if annotated else "counter"
        print(f"{kind:>10} {n:>10} {run_cell_s:>10.3f} {scan_s:>8.3f} {cell_s:>11.3f}")
    (_, n1, _, s1, c1), (_, n2, _, s2, c2), (_, _, _, a1, ac1), (_, _, _, a2, ac2) = rows
    print(f"scan {n2} / {n1}: {s2 / s1:.2f}x   scan_cell {n2} / {n1}: {c2 / c1:.2f}x   (target: within 5x)")
    print(f"annotated scan {n2} / {n1}: {a2 / a1:.2f}x   scan_cell {n2} / {n1}: {ac2 / ac1:.2f}x   "
          f"(target: within 5x)")
    print(f"annotated / counter at {n2}: scan {a2 / s2:.2f}x   scan_cell {ac2 / c2:.2f}x   (target: within 1.5x)")
    print(f"1 MB cell ({mb:.2f} MB, {cell_lines} statements): run_cell {run_cell:.2f} s, scan_cell {cell:.2f} s "
          f"= {cell / run_cell:.2f}x run_cell (target: within 2x); statement map alone {parse:.2f} s "
          f"= {parse / run_cell:.2f}x run_cell")
    print(f"{'ordinary N':>10} {'plain ms':>9} {'scan ms':>9} {'scan us/stmt':>13}")
    for n, plain, scan in ordinary:
        print(f"{n:>10} {plain * 1e3:>9.1f} {scan * 1e3:>9.1f} {scan / n * 1e6:>13.1f}")
    (n1, _, s1), (n2, _, s2) = ordinary
    print(f"ordinary: scan per statement at {n2} / at {n1}: {(s2 / n2) / (s1 / n1):.2f}x (target: within 1.5x)")


if __name__ == "__main__":
    main()
