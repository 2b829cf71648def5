# Shared by run.sh, test.sh and .ci/run: find Python 3.13, make .venv, build and install.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"

find_python() {
    local candidates=(python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13)
    candidates+=("$HOME"/.pyenv/versions/3.13*/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13)
    for py in "${candidates[@]}"; do
        if [ -x "$(command -v "$py" 2>/dev/null || echo "$py")" ] && "$py" -c 'import sys, venv; assert sys.version_info[:2] == (3, 13)' >/dev/null 2>&1; then
            command -v "$py" 2>/dev/null || echo "$py"
            return 0
        fi
    done
    if command -v apt-get >/dev/null 2>&1; then
        echo "installing python3.13 from the Debian packages" >&2
        apt-get update >&2 && apt-get install -y python3.13 python3.13-venv python3.13-dev >&2
        command -v python3.13 && return 0
    fi
    echo "Python 3.13 was not found" >&2
    return 1
}

setup_env() {
    if ! command -v ccache >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
        (apt-get install -y ccache >/dev/null 2>&1 || true)
    fi
    # The module's build reads the fmt library's headers (the shortest digits of a double).
    if [ ! -f /usr/include/fmt/format.h ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing libfmt-dev from the Debian packages" >&2
        (apt-get update >/dev/null 2>&1 && apt-get install -y libfmt-dev=9.1.0+ds1-2 >/dev/null 2>&1) \
            || (apt-get install -y libfmt-dev >/dev/null 2>&1) || echo "libfmt-dev could not be installed" >&2
    fi
    # The database tests also run against a PostgreSQL server of their own (Debian's server programs).
    if ! command -v initdb >/dev/null 2>&1 && ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1 \
        && command -v apt-get >/dev/null 2>&1; then
        echo "installing the PostgreSQL server from the Debian packages" >&2
        (apt-get update >/dev/null 2>&1 && apt-get install -y postgresql >/dev/null 2>&1) \
            || echo "PostgreSQL could not be installed: its database tests will be skipped" >&2
    fi
    # The Spark tests start a standalone cluster and a Spark Connect server of
    # their own: JVM programs that PySpark 4 runs on Java 17 or 21.
    if ! command -v java >/dev/null 2>&1 && [ -z "${JAVA_HOME:-}" ] && command -v apt-get >/dev/null 2>&1; then
        echo "installing Java 17 from the Debian packages" >&2
        (apt-get update >/dev/null 2>&1 && apt-get install -y openjdk-17-jre-headless >/dev/null 2>&1) \
            || echo "Java could not be installed: the Spark tests will be skipped" >&2
    fi
    if [ ! -x "$VENV/bin/python" ]; then
        local py
        py="$(find_python)"
        "$py" -m venv "$VENV"
    fi
    "$VENV/bin/python" -m pip install --quiet --upgrade pip
    "$VENV/bin/python" -m pip install --quiet -c "$ROOT/constraints.txt" -r "$ROOT/requirements-dev.txt"
    # A persistent build folder (build/<wheel tag>) keeps rebuilds incremental.
    "$VENV/bin/python" -m pip install --quiet --no-build-isolation --no-deps "$ROOT"
}
