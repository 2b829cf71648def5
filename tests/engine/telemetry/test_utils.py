"""Anonymous user id."""
import hashlib
import hmac
import logging
import threading
import uuid

import pytest

import quor_lumbrel.engine.telemetry.utils as tu

KEY = "k3y-of-twenty-one-chr"
HARDWARE = 0x02_42_AC_11_00_02  # multicast bit clear
RANDOM_NODE = 0x03_42_AC_11_00_02  # multicast bit set


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "config"))
    return tmp_path / "config" / "quor_lumbrel"


@pytest.fixture
def node(monkeypatch):
    def set_node(value):
        monkeypatch.setattr(uuid, "getnode", lambda: value)
    return set_node


def expected(key, message):
    return uuid.UUID(bytes=hmac.new(key.encode(), message, hashlib.sha256).digest()[:16])


def test_stable_node(node):
    node(HARDWARE)
    assert tu._get_stable_node() == HARDWARE
    node(RANDOM_NODE)
    assert tu._get_stable_node() is None


def test_hardware_address_is_hashed_under_the_key(node, config_dir, monkeypatch):
    monkeypatch.setenv("QUOR_ANONYMOUS_ID_KEY", KEY)
    node(HARDWARE)
    first = tu.get_anonymous_user_id()
    assert first == expected(KEY, HARDWARE.to_bytes(6, "big")) == tu.get_anonymous_user_id()
    assert not config_dir.exists()  # a host with a hardware address never touches the file


def test_host_without_hardware_address_keeps_a_fallback_id(node, config_dir, monkeypatch):
    monkeypatch.setenv("QUOR_ANONYMOUS_ID_KEY", KEY)
    node(RANDOM_NODE)
    first = tu.get_anonymous_user_id()
    # the folder is made so that the id survives restarts
    stored = uuid.UUID((config_dir / "quor-userid.txt").read_text())
    assert (config_dir / "quor-userid.txt").read_text() == str(stored)
    assert first == expected(KEY, stored.bytes) == tu.get_anonymous_user_id()
    assert first != stored
    (config_dir / "quor-userid.txt").unlink()
    assert tu.get_anonymous_user_id() != first


@pytest.mark.parametrize("text", ["{u}\n", "  {u}  ", "{U}", "{h}", "{{{u}}}"])
def test_fallback_file_forms(config_dir, text):
    u = uuid.UUID("12345678-9abc-4def-8123-456789abcdef")
    config_dir.mkdir(parents=True)
    (config_dir / "quor-userid.txt").write_text(text.format(u=u, U=str(u).upper(), h=u.hex))
    assert tu._get_or_create_fallback_id() == u


@pytest.mark.parametrize("text", ["", "not-a-uuid"])
def test_bad_fallback_file_fails_and_is_kept(config_dir, text):
    config_dir.mkdir(parents=True)
    (config_dir / "quor-userid.txt").write_text(text)
    with pytest.raises(ValueError):
        tu._get_or_create_fallback_id()
    assert (config_dir / "quor-userid.txt").read_text() == text


def test_unwritable_folder_gives_an_unsaved_id(tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(blocker))  # the folder cannot be made under a file
    a, b = tu._get_or_create_fallback_id(), tu._get_or_create_fallback_id()
    assert isinstance(a, uuid.UUID) and a != b


def test_concurrent_first_calls_agree(config_dir):
    ids = []
    threads = [threading.Thread(target=lambda: ids.append(tu._get_or_create_fallback_id())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(ids)) == 1


def test_without_key_the_hardware_address_is_not_hashed(node, config_dir, monkeypatch, caplog):
    monkeypatch.delenv("QUOR_ANONYMOUS_ID_KEY", raising=False)
    node(HARDWARE)
    with caplog.at_level(logging.WARNING, logger="quor_lumbrel.engine.telemetry.utils"):
        got = tu.get_anonymous_user_id()
    stored = uuid.UUID((config_dir / "quor-userid.txt").read_text())
    assert got == expected("", stored.bytes) == tu.get_anonymous_user_id()
    assert got not in (expected("", HARDWARE.to_bytes(6, "big")), stored)
    assert "QUOR_ANONYMOUS_ID_KEY" in caplog.records[0].getMessage()
