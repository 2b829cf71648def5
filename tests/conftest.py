import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

# Per-user folders (platformdirs) point into a throw-away folder for the whole
# run, and settings of this machine do not leak into the tests.
_USER_DIRS = tempfile.mkdtemp(prefix="quor-test-user-")
os.environ["XDG_DATA_HOME"] = os.path.join(_USER_DIRS, "data")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_USER_DIRS, "config")
for _name in ("QUOR_DSN", "QUOR_TOKEN", "QUOR_APP_AUTHOR", "QUOR_DASHBOARD_URL", "QUOR_DASHBOARD_EMAIL",
              "QUOR_DASHBOARD_PASSWORD", "QUOR_ANONYMOUS_ID_KEY", "QUOR_LOGIN_STORE_KEY", "QUOR_SIGNIN_CONFIG"):
    os.environ.pop(_name, None)
os.environ.pop("QUOR_LUMBREL_DSN", None)  # the library database of the machine stays untouched


# Makes the named modules (and their submodules) fail to import, as a missing
# or broken library would: the first statements of a run_fresh snippet.
_BLOCKER = """\
import sys as _sys
class _Blocker:
    def __init__(self, names, exc):
        self.names, self.exc = names, exc
    def find_spec(self, name, path=None, target=None):
        if any(name == n or name.startswith(n + ".") for n in self.names):
            raise self.exc(f"blocked {name}")
        return None
_sys.meta_path.insert(0, _Blocker(%r, %s))
del _sys, _Blocker
"""


@pytest.fixture
def run_fresh():
    """Run a snippet in a fresh interpreter (for import-time and process-wide behaviour).

    `block` names modules that the snippet cannot import (they raise `block_error`,
    a built-in exception class, when looked up), to play a missing library."""

    def run(code, env=None, check=True, block=(), block_error=ImportError):
        code = textwrap.dedent(code)
        if block:
            code = _BLOCKER % (sorted(block), block_error.__name__) + code
        full_env = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)  # None removes an inherited variable
            else:
                full_env[key] = value
        proc = subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True, text=True, env=full_env, timeout=300,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


@pytest.fixture
def user_dirs(tmp_path):
    """Environment for run_fresh whose per-user folders are fresh folders under tmp_path."""
    return {
        "HOME": str(tmp_path / "home"),
        "XDG_DATA_HOME": str(tmp_path / "data"),
        "XDG_CONFIG_HOME": str(tmp_path / "config"),
    }


# ---- databases: SQLite files and a throw-away PostgreSQL server ---------------------

def _postgres_bin_dir():
    """Folder of the PostgreSQL server programs (initdb, pg_ctl), or None."""
    import glob
    import shutil

    found = shutil.which("initdb")
    if found and shutil.which("pg_ctl"):
        return os.path.dirname(os.path.realpath(found))
    versions = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                      key=lambda p: int(p.split("/")[-3]) if p.split("/")[-3].isdigit() else 0)
    return os.path.dirname(versions[-1]) if versions else None


class PostgresCluster:
    """A PostgreSQL server of its own in a temporary folder, listening on 127.0.0.1 only.

    The server refuses to run as root, so under root the cluster belongs to an
    unprivileged account (postgres, else nobody). Logins need a random password."""

    USER = "quor"

    def __init__(self, bin_dir):
        import pwd
        import secrets
        import shutil
        import socket

        self.bin_dir = bin_dir
        # under root the server's account must reach the folder: /tmp rather than a private TMPDIR
        self.folder = tempfile.mkdtemp(prefix="quor-pg-", dir="/tmp" if os.geteuid() == 0 else None)
        self.data = os.path.join(self.folder, "data")
        self.password = secrets.token_hex(16)
        self.run_as = []
        if os.geteuid() == 0:
            for account in ("postgres", "nobody"):
                try:
                    entry = pwd.getpwnam(account)
                except KeyError:
                    continue
                os.chown(self.folder, entry.pw_uid, entry.pw_gid)
                self.run_as = ["runuser", "-u", account, "--"]
                break
            else:
                raise RuntimeError("no unprivileged account to run the PostgreSQL server")
        pwfile = os.path.join(self.folder, "pw")
        with open(pwfile, "w") as fh:
            fh.write(self.password)
        if self.run_as:
            shutil.chown(pwfile, user=self.run_as[2])
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            self.port = sock.getsockname()[1]
        self._run("initdb", "-D", self.data, "-U", self.USER, "--pwfile", pwfile, "--auth=scram-sha-256",
                  "-E", "UTF8", "--no-sync")
        os.unlink(pwfile)
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.folder} "
                   "-c fsync=off -c synchronous_commit=off -c full_page_writes=off")
        self._run("pg_ctl", "-D", self.data, "-o", options, "-l", os.path.join(self.folder, "log"), "-w", "start")

    def _run(self, program, *args):
        proc = subprocess.run(self.run_as + [os.path.join(self.bin_dir, program), *args],
                              capture_output=True, text=True, timeout=120)
        if proc.returncode != 0:
            log = os.path.join(self.folder, "log")
            tail = open(log).read()[-2000:] if os.path.exists(log) else ""
            raise RuntimeError(f"{program} failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}{tail}")

    def url(self, database="postgres"):
        return f"postgresql+psycopg://{self.USER}:{self.password}@127.0.0.1:{self.port}/{database}"

    def _admin(self, sql):
        import sqlalchemy

        engine = sqlalchemy.create_engine(self.url(), isolation_level="AUTOCOMMIT")
        try:
            with engine.connect() as conn:
                conn.exec_driver_sql(sql)
        finally:
            engine.dispose()

    def create_database(self, name):
        self._admin(f'CREATE DATABASE "{name}"')
        return self.url(name)

    def drop_database(self, name):
        self._admin(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')

    def stop(self):
        import shutil

        try:
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres_cluster():
    """One PostgreSQL server for the whole run, started on first use."""
    bin_dir = _postgres_bin_dir()
    if bin_dir is None:
        pytest.skip("PostgreSQL server programs (initdb, pg_ctl) are not installed")
    try:
        import psycopg  # noqa: F401
    except ImportError:
        pytest.skip("the PostgreSQL driver psycopg is not installed")
    cluster = PostgresCluster(bin_dir)
    yield cluster
    cluster.stop()


@pytest.fixture(params=["sqlite", "postgresql"])
def database_url(request, tmp_path):
    """URL of an empty database: a SQLite file, or a fresh database on the PostgreSQL server."""
    if request.param == "sqlite":
        yield f"sqlite:///{tmp_path / 'database.db'}"
        return
    cluster = request.getfixturevalue("postgres_cluster")
    name = "t_" + os.urandom(6).hex()
    yield cluster.create_database(name)
    cluster.drop_database(name)


@pytest.fixture(scope="module")
def module_library(tmp_path_factory):
    """The library's session module pointed at an empty SQLite file for one test module (one database for
    data sets shared by the module's tests), restored afterwards."""
    from quor_lumbrel.core.db.models import session as session_module

    saved = (session_module._dsn, session_module._engine, session_module._Session,
             session_module.__dict__.get("__migrated"))
    session_module._dsn = f"sqlite:///{tmp_path_factory.mktemp('library') / 'db.sqlite'}"
    session_module._engine = session_module._Session = None
    session_module.__dict__["__migrated"] = False
    yield session_module
    if session_module._Session is not None:
        session_module._Session.remove()
    if session_module._engine is not None:
        session_module._engine.dispose()
    session_module._dsn, session_module._engine, session_module._Session, migrated = saved
    session_module.__dict__["__migrated"] = migrated


@pytest.fixture(scope="module")
def gx():
    # The expectation library imports pyspark, whose connect module exits a
    # process whose __main__ has neither spec nor file (a test worker).
    main = sys.modules["__main__"]
    patched = getattr(main, "__spec__", None) is None and not hasattr(main, "__file__")
    if patched:
        main.__file__ = "<test worker>"
    try:
        return pytest.importorskip("great_expectations")
    finally:
        if patched:
            del main.__file__
