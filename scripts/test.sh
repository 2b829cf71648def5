#!/usr/bin/env bash
# Sets everything up in .venv and runs the test suite.
source "$(dirname "$0")/common.sh"
setup_env
cd "$ROOT"
set +e
"$VENV/bin/python" -m pytest "$@"
rc=$?
# pytest's 5 means "no tests collected": nothing failed, but nothing ran either.
if [ "$rc" -eq 5 ]; then echo "no tests were collected"; fi
exit "$rc"
