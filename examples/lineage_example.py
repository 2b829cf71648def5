"""Main job: start the daemon, scan an example script over ZeroMQ and print the
lineage graph and the recommended tests, as the IDE extension would see them.

The daemon runs with a temporary user folder, so the run leaves no settings behind.
Pass another script's path to scan that one instead. The job exits with status 1,
the failure's text on standard error, when the scan fails or the daemon does not start.
Its last line is its own outcome (``exit status: 0`` or ``exit status: 1``); the daemon's
status is printed before it, on its own line.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ide_client import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
