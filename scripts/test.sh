#!/usr/bin/env bash
# Sets everything up in .venv and runs the test suite.
source "$(dirname "$0")/common.sh"
setup_env
cd "$ROOT"
set +e
# Test files run in parallel, a worker per core (one file stays on one worker,
# so module-scoped fixtures such as the shared daemon are started once), unless
# the caller chose the number of workers (-n, e.g. -n0 for one process). At most
# one worker per 2 GB of memory: a worker that runs a Spark file keeps its JVM
# (about 0.9 GB) beside its own interpreter to the end of the run.
workers=$(nproc 2>/dev/null || echo 1)
mem_kb=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
by_memory=$(( ${mem_kb:-0} / (2 * 1024 * 1024) ))
if [ "$by_memory" -ge 1 ] && [ "$by_memory" -lt "$workers" ]; then workers=$by_memory; fi
parallel=(-n "$workers" --dist loadfile)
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
