#!/usr/bin/env bash
# Sets everything up in .venv and runs the main job.
source "$(dirname "$0")/common.sh"
setup_env
cd "$ROOT"
exec "$VENV/bin/python" examples/lineage_example.py "$@"
