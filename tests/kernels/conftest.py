import sys
import threading
import time

import pytest


def _ran_beside(call, tries=20):
    """How often a second thread ran while `call` ran in a thread of its own.

    The switch interval is made so long that the interpreter never takes the
    lock from the calling thread on its own: the second thread can only run
    while the call has let go of the lock, so the count is 0 for a call that
    keeps it, whatever the speed of the machine. The call is repeated (up to
    `tries` times) until the second thread has run, in case a busy machine
    did not schedule it within one short call.
    """
    counter = [0]
    done = threading.Event()
    seen = {}

    def worker():
        before = counter[0]
        try:
            for _ in range(tries):
                call()
                if counter[0] != before:
                    break
        finally:
            seen["beside"] = counter[0] - before
            done.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        while not done.is_set():
            counter[0] += 1
            time.sleep(1e-4)  # lets the calling thread take the lock back when its kernel returns
        thread.join()
    finally:
        sys.setswitchinterval(old)
    return seen["beside"]


@pytest.fixture
def ran_beside():
    return _ran_beside
