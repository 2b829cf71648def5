"""What an `update_LLM_config` leaves in the per-user `.env`: python-dotenv's format with
every other line kept, one replace of the whole file, so that a process killed at any
moment leaves the old key or the new one; and what a start clears of an update cut short."""
import fcntl
import os
import random
import signal
import subprocess
import sys
import time

import pytest
from dotenv import dotenv_values, set_key, unset_key

from quor_lumbrel.engine.daemons.request_handlers import handlers

from ..conftest import ide_client

KEY_VARIABLES = ("OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY")
TARGETS = {"openai": "OPENAI_API_KEY", "google": "GOOGLE_API_KEY", "anthropic": "ANTHROPIC_API_KEY"}


def data_folder(home):
    return home / "data" / "quor_lumbrel"


def oracle(text, enabled, key, provider, scratch):
    """The file python-dotenv's own calls make of `text`, one call after another."""
    scratch.write_text(text, newline="")
    set_key(scratch, "QUOR_LLM_ENABLED", "1" if enabled else "0")
    held = dotenv_values(scratch)
    for var in KEY_VARIABLES:
        if var in held:
            unset_key(scratch, var)
    if provider in TARGETS:
        set_key(scratch, TARGETS[provider], key)
    return scratch.read_bytes()


@pytest.mark.parametrize("text, key, provider", [
    ("", "sk-1", "openai"),
    ("MY_NOTE=keep me\n", "sk-1", "openai"),
    ("MY_NOTE=keep me", "g-2", "google"),  # no line end at the end of the file
    ("# mine\nOPENAI_API_KEY='old'\n\nMY_NOTE=keep me\nQUOR_LLM_ENABLED='1'\n", "a-3", "anthropic"),
    ("QUOR_LLM_ENABLED=1\nQUOR_LLM_ENABLED=0\nAGENT_API_KEY=x\nGOOGLE_API_KEY=y\n", "sk-4", "OpenAI"),
    ("export MY_NOTE=\"two\nlines\"\nnot a binding\n   \nOPENAI_API_KEY", "it's a \\ key", "openai"),
    ("MY_NOTE=keep me\nOPENAI_API_KEY='old'", "line\nbreak", "openai"),
])
@pytest.mark.parametrize("enabled", [True, False])
def test_the_file_is_what_the_library_calls_would_make(isolated, tmp_path, text, key, provider, enabled, capsys):
    env_file = data_folder(isolated) / ".env"
    env_file.parent.mkdir(parents=True)
    env_file.write_text(text, newline="")
    expected = oracle(text, enabled, key, provider, tmp_path / "oracle.env")
    handlers.handle_update_llm_config({"enableLLMIntegration": enabled, "apiKey": key, "provider": provider})
    assert env_file.read_bytes() == expected
    assert os.environ.get(TARGETS.get(provider, "OPENAI_API_KEY")) == (key if provider in TARGETS else None)
    assert sorted(p.name for p in env_file.parent.iterdir()) == [".env"]
    assert capsys.readouterr().out == f"LLM Key saved in: {env_file}\n"


def test_lines_with_carriage_returns_are_kept_as_they_are(isolated):
    env_file = data_folder(isolated) / ".env"
    env_file.parent.mkdir(parents=True)
    env_file.write_bytes(b"MY_NOTE=keep me\r\nOPENAI_API_KEY='old'\r\n# end\r\n")
    handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": "sk-new", "provider": "openai"})
    assert env_file.read_bytes() == (b"MY_NOTE=keep me\r\n# end\r\nQUOR_LLM_ENABLED='1'\n"
                                     b"OPENAI_API_KEY='sk-new'\n")


@pytest.mark.parametrize("mode, kept", [(0o600, 0o600), (0o644, 0o600), (0o400, 0o400)])
def test_the_file_stays_readable_by_its_owner_alone(isolated, mode, kept):
    env_file = data_folder(isolated) / ".env"
    env_file.parent.mkdir(parents=True)
    env_file.write_text("MY_NOTE=keep me\n")
    env_file.chmod(mode)
    handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": "sk-1", "provider": "openai"})
    assert env_file.stat().st_mode & 0o777 == kept
    assert dotenv_values(env_file) == {"MY_NOTE": "keep me", "QUOR_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-1"}


def test_a_key_the_file_cannot_hold_fails_after_the_switch_with_the_keys_as_they_were(isolated):
    env_file = data_folder(isolated) / ".env"
    env_file.parent.mkdir(parents=True)
    env_file.write_text("MY_NOTE=keep me\nQUOR_LLM_ENABLED='0'\nOPENAI_API_KEY='sk-old'\n")
    os.environ["OPENAI_API_KEY"] = "sk-old"
    os.environ["QUOR_LLM_ENABLED"] = "0"
    # a lone surrogate, which UTF-8 cannot hold (the daemon refuses one at its door; a caller may pass one)
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        handlers.handle_update_llm_config({"enableLLMIntegration": True, "apiKey": "g-\ud800", "provider": "google"})
    assert env_file.read_text() == "MY_NOTE=keep me\nQUOR_LLM_ENABLED='1'\nOPENAI_API_KEY='sk-old'\n"
    assert os.environ["OPENAI_API_KEY"] == "sk-old" and "GOOGLE_API_KEY" not in os.environ
    assert sorted(p.name for p in env_file.parent.iterdir()) == [".env"]


# ---------------------------------------------------------------- killed in the middle

# Loads the package once, then for each "run FOLDER" forks a process that updates the `.env`
# of that data folder, the two keys in turn, until it is killed; "reap PID" waits for its end.
UPDATER = """\
import itertools, os, sys
from quor_lumbrel.engine.daemons.request_handlers import handlers
keys = sys.argv[1:3]
def update(i):
    handlers.handle_update_llm_config({"enableLLMIntegration": i % 2 == 0, "apiKey": keys[i % 2],
                                       "provider": "openai"})
answers, sys.stdout = sys.stdout, open(os.devnull, "w")  # the updates' own lines go nowhere
update(1)  # in a folder of its own: loads what every update uses
print("ready", file=answers, flush=True)
for line in sys.stdin:
    command, arg = line.split()
    if command == "run":
        pid = os.fork()
        if pid == 0:
            os.environ["XDG_DATA_HOME"] = arg
            for i in itertools.count():
                update(i)
        print(pid, file=answers, flush=True)
    else:
        os.waitpid(int(arg), 0)
        print("reaped", file=answers, flush=True)
"""

START = "MY_NOTE=keep me\n# a line of my own\nQUOR_LLM_ENABLED='0'\nOPENAI_API_KEY='sk-old-key'\n"
KEYS = ("sk-first-key", "sk-second-key")


def legitimate_texts(scratch):
    """The file before any update and after an update with either key."""
    return {START.encode(), oracle(START, True, KEYS[0], "openai", scratch),
            oracle(START, False, KEYS[1], "openai", scratch)}


def test_the_texts_a_kill_may_leave_exclude_the_one_without_a_key(tmp_path):
    # Between a removal and a new key written by separate rewrites, the file holds neither key.
    scratch = tmp_path / "scratch.env"
    scratch.write_text(START)
    unset_key(scratch, "OPENAI_API_KEY")
    texts = legitimate_texts(tmp_path / "oracle.env")
    assert scratch.read_bytes() not in texts
    for text in texts:
        assert b"MY_NOTE=keep me\n# a line of my own\n" in text
        assert sum(line.startswith(b"OPENAI_API_KEY='sk-") for line in text.splitlines()) == 1


def test_a_kill_at_any_moment_leaves_the_old_key_or_the_new_one_and_a_start_clears_the_copies(tmp_path):
    texts = legitimate_texts(tmp_path / "oracle.env")
    script = tmp_path / "updater.py"
    script.write_text(UPDATER)
    server = subprocess.Popen([sys.executable, str(script), *KEYS],
                              env=ide_client.isolated_env(str(tmp_path / "server")),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def say(line):
        server.stdin.write(line + "\n")
        server.stdin.flush()
        return server.stdout.readline().strip()

    rng = random.Random(76)
    seen, cut_short = set(), 0
    try:
        assert server.stdout.readline() == "ready\n"
        for n in range(40):
            home = tmp_path / f"round{n}"
            folder = data_folder(home)
            folder.mkdir(parents=True)
            (folder / ".env").write_text(START)
            (folder / ".env").chmod(0o600)
            pid = int(say(f"run {home / 'data'}"))
            time.sleep(rng.uniform(0, 0.04))
            os.kill(pid, signal.SIGKILL)
            assert say(f"reap {pid}") == "reaped"
            text = (folder / ".env").read_bytes()
            assert text in texts, text
            assert (folder / ".env").stat().st_mode & 0o777 == 0o600
            seen.add(text)
            others = {p.name for p in folder.iterdir()} - {".env"}
            # the only copies an update leaves are its own
            assert all(name.startswith(".env.saving-") and len(name) == 18 for name in others), others
            cut_short += bool(others)
    finally:
        server.kill()
        server.wait()
    # some kills came after an update had ended, some in the middle of one
    assert seen - {START.encode()} and cut_short, (seen, cut_short)

    # What a start clears, and what it leaves to others.
    leftovers_home = tmp_path / "round0"
    folder = data_folder(leftovers_home)
    for name, content, mode in [(".env.saving-Ab12Cd", b"", 0o600),          # cut short before it was written
                                (".env.saving-Zz9Yy8", b"MY_NOTE=keep", 0o600),  # cut short while written
                                (".tmp_abc123_x", b"", 0o600),                  # the library's, cut short
                                (".tmp_keepsake", b"someone's", 0o600),         # not empty: not taken as ours
                                (".tmp_abcdefgh", b"", 0o644),                  # not owner-only: not ours
                                (".env.saving-toolong7", b"", 0o600),           # another name
                                ("my.env.saving-Ab12Cd", b"", 0o600)]:
        (folder / name).write_bytes(content)
        (folder / name).chmod(mode)
    (folder / ".env.saving-link01").symlink_to(folder / ".tmp_keepsake")
    held = folder / ".env.saving-Held01"  # a running update's copy: still locked
    held.write_bytes(b"")
    held.chmod(0o600)
    text_before = (folder / ".env").read_bytes()
    kept = {".env", ".tmp_keepsake", ".tmp_abcdefgh", ".env.saving-toolong7", "my.env.saving-Ab12Cd",
            ".env.saving-link01", ".env.saving-Held01"}
    with open(held, "rb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with ide_client.DaemonClient(ide_client.isolated_env(str(leftovers_home)), cwd=str(tmp_path)) as daemon:
            daemon.start()
            names = {p.name for p in folder.iterdir()}
            assert daemon.stop() == 0
    assert names - {"quor_lumbrel_core.db", "quor_lumbrel_engine.db", "session.key"} == kept
    assert (folder / ".env").read_bytes() == text_before
    # silently: nothing said of what went
    assert not any(".env.saving" in line or ".tmp_" in line for line in daemon.lines)
    assert ".env.saving" not in daemon.stderr and ".tmp_" not in daemon.stderr


# ---------------------------------------------------------------- a data folder that cannot hold the file

def test_a_start_on_a_data_folder_that_cannot_hold_the_file_reports_why(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    blocker = tmp_path / "data-is-a-file"  # as root no mode bit keeps a folder from being written
    blocker.write_text("")
    folder = blocker / "quor_lumbrel"
    env = ide_client.isolated_env(str(home), {"XDG_DATA_HOME": str(blocker)})
    proc = subprocess.run([sys.executable, "-m", ide_client.DAEMON_MODULE, "--publish-port",
                           str(ide_client.free_port()), "--subscribe-port", str(ide_client.free_port())],
                          env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1 and proc.stdout == ""
    err = proc.stderr
    assert f"NotADirectoryError: [Errno 20] Not a directory: '{folder}'" in err
    assert "The above exception was the direct cause of the following exception:" in err
    assert err.rstrip("\n").endswith(
        "Exception: Unable to create .env file automatically. Please try creating a .env file at location: "
        f"{folder}")
