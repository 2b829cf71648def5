#!/usr/bin/env bash
# Sets everything up in .venv and runs the test suite.
source "$(dirname "$0")/common.sh"
setup_env
cd "$ROOT"
set +e
# Test files run in parallel on every core (one file stays on one worker, so
# module-scoped fixtures such as the shared daemon are started once), unless
# the caller chose the number of workers (-n, e.g. -n0 for one process).
parallel=(-n auto --dist loadfile)
for arg in "$@"; do
    case "$arg" in
        -n|-n*|--numprocesses|--numprocesses=*|-pno:xdist|no:xdist) parallel=() ;;
    esac
done
"$VENV/bin/python" -m pytest "${parallel[@]}" "$@"
rc=$?
# pytest's 5 means "no tests collected": nothing failed, but nothing ran either.
if [ "$rc" -eq 5 ]; then echo "no tests were collected"; fi
exit "$rc"
