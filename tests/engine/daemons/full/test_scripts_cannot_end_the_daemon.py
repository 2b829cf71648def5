"""What a scanned script does to the daemon's process never ends the daemon,
and never takes its output or its exit, in the daemon run by Python and by
IPython: a timer that the script sets reaches the script while it runs and is
cancelled once its scan is over, descriptors 1 and 2 that the script points
at the null device are the daemon's again after its scan, and `exit` ends the
daemon within seconds whatever a script left running. The rest of what a
script does to the process lasts for the next script, as documented."""
import os
import signal
import sys
import textwrap
import time

import pytest

from ..conftest import ide_client, ipython_wrapper
from .process_table import children_of
from .test_script_processes import out_lines, run_python

PONG = {"type": "pong", "result": None}

# How each script sets its timer: the two calls of the signal module that
# start ITIMER_REAL (alarm counts whole seconds).
TIMERS = {
    "alarm": "signal.alarm({seconds})",
    "setitimer": "signal.setitimer(signal.ITIMER_REAL, {seconds}.0)",
}


def scan_request(path):
    return {"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}}


def scan(daemon, path, timeout=120):
    """The replies to a scan of `path` and the OUT lines it printed."""
    start = len(daemon.lines)
    replies = daemon.request(scan_request(path), timeout)
    daemon.wait_line("Completed scan.", since=start)
    return replies, out_lines("\n".join(daemon.lines[start:]))


def lineage_of(replies):
    [lineage] = [r for r in replies if r["type"] == "df_lineage"]
    return lineage


def answers(daemon):
    daemon.send({"action": "ping"})
    assert daemon.recv(30) == PONG
    assert daemon.proc.poll() is None, daemon.stderr


# The script's own handler runs when its timer fires, and the script goes on.
HANDLED = textwrap.dedent("""\
    import signal, time
    fired = []
    def on_alarm(signum, frame):
        fired.append(signum)
        print("OUT handled", signal.Signals(signum).name, flush=True)
    signal.signal(signal.SIGALRM, on_alarm)
    TIMER
    deadline = time.monotonic() + 30
    while not fired and time.monotonic() < deadline:
        time.sleep(0.05)
    print("OUT after the timer", fired == [signal.SIGALRM], flush=True)
""")


@pytest.mark.parametrize("timer", list(TIMERS))
def test_a_timer_that_fires_runs_the_scripts_handler(any_daemon, tmp_path, timer):
    path = tmp_path / "handled.py"
    path.write_text(HANDLED.replace("TIMER", TIMERS[timer].format(seconds=1)))
    expected = out_lines(run_python([path], tmp_path).stdout)
    assert expected == ["OUT handled SIGALRM", "OUT after the timer True"]
    replies, printed = scan(any_daemon, path)
    assert lineage_of(replies)["scan_error"] is None, replies
    assert printed == expected
    answers(any_daemon)


# Without a handler, the signal's default would end the process: the scan
# ends as an interrupt ends it, in a sleep as in a loop that never calls out.
UNHANDLED = {
    "sleeping": "import signal, time\nTIMER\nprint('tick', flush=True)\ntime.sleep(60)\nprint('OUT not reached')\n",
    "looping": "import signal\nTIMER\nprint('tick', flush=True)\nwhile True:\n    pass\n",
    # the script's own handler set back to the default before the timer fires
    "handler_reset": ("import signal, time\nown = lambda *a: print('OUT own handler', flush=True)\n"
                      "signal.signal(signal.SIGALRM, own)\n"
                      "assert signal.signal(signal.SIGALRM, signal.SIG_DFL) is own\n"
                      "assert signal.getsignal(signal.SIGALRM) is signal.SIG_DFL\n"
                      "TIMER\nprint('tick', flush=True)\ntime.sleep(60)\nprint('OUT not reached')\n"),
}


@pytest.mark.parametrize("timer", list(TIMERS))
@pytest.mark.parametrize("body", list(UNHANDLED))
def test_a_timer_without_a_handler_ends_the_scan_as_an_interrupt(any_daemon, tmp_path, timer, body):
    path = tmp_path / "unhandled.py"
    path.write_text(UNHANDLED[body].replace("TIMER", TIMERS[timer].format(seconds=1)))
    start = len(any_daemon.lines)
    any_daemon.send(scan_request(path))
    [failure] = any_daemon.recv_until("scan_failure", 30)
    assert failure["filename"] == str(path) and failure["result"] == "KeyboardInterrupt()", failure
    assert failure["traceback"][-1] == "KeyboardInterrupt\n"
    assert "tick" in any_daemon.lines[start:] and "OUT not reached" not in any_daemon.lines[start:]
    answers(any_daemon)


# A timer still pending when its scan ends: with no handler (the daemon would
# die of SIGALRM) and with the script's own handler (which must not run later,
# in the daemon or in another script).
PENDING = {
    "no_handler": "import signal\nTIMER\nprint('OUT set', flush=True)\n",
    "own_handler": ("import signal\nsignal.signal(signal.SIGALRM, lambda *a: print('OUT late handler', flush=True))\n"
                    "TIMER\nprint('OUT set', flush=True)\n"),
}

# What the next script finds: the handler the daemon had, and no timer.
SIGNAL_STATE = ("import signal\nprint('OUT', signal.getsignal(signal.SIGALRM) is signal.SIG_DFL, "
                "signal.getitimer(signal.ITIMER_REAL), signal.alarm(0), flush=True)\n")


def test_a_timer_pending_when_its_scan_ends_never_fires(any_daemon, tmp_path):
    began = time.monotonic()
    longest = 0
    for timer, seconds in (("alarm", 3), ("setitimer", 2)):
        for name, text in PENDING.items():
            path = tmp_path / f"{timer}_{name}.py"
            path.write_text(text.replace("TIMER", TIMERS[timer].format(seconds=seconds)))
            replies, printed = scan(any_daemon, path)
            assert lineage_of(replies)["scan_error"] is None, replies
            assert printed == ["OUT set"]
            longest = max(longest, seconds)
            # each scan's timer is gone: the next one starts with none
            check = tmp_path / "state.py"
            check.write_text(SIGNAL_STATE)
            assert scan(any_daemon, check)[1] == ["OUT True (0.0, 0.0) 0"]
    # past every timer's time, and 5 s after the first was set
    time.sleep(max(0.0, began + max(5, longest + 2) - time.monotonic()))
    answers(any_daemon)
    assert not any("OUT late handler" in line for line in any_daemon.lines)
    assert scan(any_daemon, tmp_path / "state.py")[1] == ["OUT True (0.0, 0.0) 0"]


# The daemon's standard output and error after a script that pointed the
# descriptor at the null device: the script's later lines go there, as under
# plain Python; the daemon's, and the next script's, reach the daemon's own.
REDIRECTED = textwrap.dedent("""\
    import os, sys
    print("OUT before", flush=True)
    print("ERR before", file=sys.stderr, flush=True)
    os.dup2(os.open(os.devnull, os.O_WRONLY), FD)
    print("OUT hidden" if FD == 1 else "OUT shown", flush=True)
    print("ERR hidden" if FD == 2 else "ERR shown", file=sys.stderr, flush=True)
""")
LATER = "import sys\nprint('OUT later', flush=True)\nprint('ERR later', file=sys.stderr, flush=True)\n"


@pytest.mark.parametrize("fd", [1, 2])
def test_the_daemons_streams_are_its_own_after_a_scripts_dup2(any_daemon, tmp_path, fd):
    path = tmp_path / "redirected.py"
    path.write_text(REDIRECTED.replace("FD", str(fd)))
    err_start = len(any_daemon.stderr)
    replies, printed = scan(any_daemon, path)  # "Completed scan." is seen
    assert lineage_of(replies)["scan_error"] is None, replies
    assert printed == (["OUT before"] if fd == 1 else ["OUT before", "OUT shown"])
    later = tmp_path / "later.py"
    later.write_text(LATER)
    for _ in range(2):
        replies, printed = scan(any_daemon, later)
        assert lineage_of(replies)["scan_error"] is None, replies
        assert printed == ["OUT later"]
    deadline = time.monotonic() + 10
    while any_daemon.stderr[err_start:].count("ERR later") < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    err = [line for line in any_daemon.stderr[err_start:].splitlines() if line.startswith("ERR")]
    assert err == ["ERR before"] + (["ERR shown"] if fd == 1 else []) + ["ERR later", "ERR later"]
    start = len(any_daemon.lines)
    answers(any_daemon)
    any_daemon.wait_line("Received Message 'ping'", 10, start)


# What lasts from one script to the next, as the protocol guide lists it: the
# script runs inside the daemon, and only what its scan puts back is put back.
CHANGES = textwrap.dedent("""\
    import decimal, gc, logging, multiprocessing, os, time
    import sklearn
    from threadpoolctl import threadpool_limits
    decimal.getcontext().prec = 5
    sklearn.set_config(transform_output="pandas")
    threadpool_limits(1)
    logging.getLogger("lasting").addHandler(logging.NullHandler())
    multiprocessing.set_start_method("spawn", force=True)
    gc.disable()
    os.environ["TZ"] = "Asia/Tokyo"
    time.tzset()
    root = logging.getLogger()
    print("OUT root", logging.getLevelName(root.level), len(root.handlers), flush=True)
    logging.basicConfig(level=logging.DEBUG)
    print("OUT after basicConfig", logging.getLevelName(root.level), len(root.handlers), flush=True)
""")
SEEN = textwrap.dedent("""\
    import decimal, gc, logging, multiprocessing, os, time
    import sklearn
    from threadpoolctl import threadpool_info
    print("OUT", decimal.getcontext().prec, sklearn.get_config()["transform_output"],
          {info["num_threads"] for info in threadpool_info()}, len(logging.getLogger("lasting").handlers),
          multiprocessing.get_start_method(), gc.isenabled(), os.environ.get("TZ"), time.tzname[0], flush=True)
""")
UNDONE = textwrap.dedent("""\
    import decimal, gc, logging, multiprocessing, time
    import sklearn
    decimal.getcontext().prec = 28
    sklearn.set_config(transform_output="default")
    logging.getLogger("lasting").handlers.clear()
    multiprocessing.set_start_method(None, force=True)
    gc.enable()
    time.tzset()
""")


def test_what_a_script_does_to_the_process_lasts_for_the_next_one(any_daemon, tmp_path):
    paths = {}
    for name, text in (("changes", CHANGES), ("seen", SEEN), ("undone", UNDONE)):
        paths[name] = tmp_path / f"{name}.py"
        paths[name].write_text(text)
    try:
        assert scan(any_daemon, paths["changes"])[1] == ["OUT root INFO 1", "OUT after basicConfig INFO 1"]
        # the variable is back, the time zone that tzset set stays
        assert scan(any_daemon, paths["seen"])[1] == ["OUT 5 pandas {1} 1 spawn False None JST"]
    finally:
        scan(any_daemon, paths["undone"])


# A script that leaves something running, and whose scan's wait for it the
# user interrupts: a non-daemonic multiprocessing child, a non-daemon thread.
LEFT_RUNNING = {
    "process": textwrap.dedent("""\
        import multiprocessing, time
        def loop():
            while True:
                time.sleep(0.1)
        if __name__ == "__main__":
            child = multiprocessing.Process(target=loop)
            child.start()
            print("OUT child", child.pid, flush=True)
    """),
    "thread": textwrap.dedent("""\
        import threading, time
        def loop():
            while True:
                time.sleep(0.1)
        threading.Thread(target=loop).start()
        print("OUT thread", flush=True)
    """),
}


@pytest.mark.parametrize("kind", ["python", "ipython"])
@pytest.mark.parametrize("left", list(LEFT_RUNNING))
def test_exit_ends_the_daemon_whatever_an_interrupted_script_left_running(tmp_path, kind, left):
    home = tmp_path / "home"
    home.mkdir()
    python = sys.executable if kind == "python" else ipython_wrapper(tmp_path)
    if python is None:
        pytest.skip("IPython is not installed")
    with ide_client.DaemonClient(ide_client.isolated_env(str(home)), cwd=str(tmp_path), python=python) as daemon:
        daemon.start(120)
        path = tmp_path / "left.py"
        path.write_text(LEFT_RUNNING[left])
        start = len(daemon.lines)
        daemon.send(scan_request(path))
        deadline = time.monotonic() + 60
        while not out_lines("\n".join(daemon.lines[start:])):
            assert time.monotonic() < deadline and daemon.proc.poll() is None, daemon.lines[-5:]
            time.sleep(0.02)
        time.sleep(1)  # the script's code has ended: the scan waits for what it left
        children = [pid for pid, _, _ in children_of(daemon.proc.pid)]
        os.kill(daemon.proc.pid, signal.SIGINT)
        daemon.send({"action": "ping"})
        daemon.recv_until("pong", 60)  # the scan is answered, and so is the next request
        if left == "process":
            [line] = out_lines("\n".join(daemon.lines[start:]))
            child = int(line.split()[-1])
            assert child in children and os.path.exists(f"/proc/{child}")  # it runs on after the scan
        asked = time.monotonic()
        daemon.send({"action": "exit"})
        assert daemon.proc.wait(15) == 0, daemon.stderr
        assert time.monotonic() - asked < 10
        assert "BYE!" in daemon.lines
        if left == "process":
            deadline = time.monotonic() + 5
            while os.path.exists(f"/proc/{child}") and time.monotonic() < deadline:
                time.sleep(0.05)
            assert not os.path.exists(f"/proc/{child}")  # terminated by the daemon's exit
