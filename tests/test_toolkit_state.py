"""Module state: collaborators resolved lazily, kept, and replaceable by tests through the module attribute."""

import colorsys
import json
import os.path
import subprocess
import sys
import types

import pytest

import quor_lumbrel  # noqa: F401
from quor_lumbrel import _toolkit_state as mod


@pytest.mark.parametrize(
    "name, expected",
    [("join", os.path.join), ("decode", json.decoder.JSONDecoder.decode), ("OWN_VALUE", 7), ("made", "made once")],
)
def test_resolves_module_attribute_dotted_own_and_made(name, expected):
    assert mod.use(name) == expected
    assert mod.use(name) is mod.use(name)


def test_nothing_is_imported_before_first_use():
    code = (
        "import sys, quor_lumbrel; from quor_lumbrel import _toolkit_state as m\n"
        "before = 'colorsys' in sys.modules\n"
        "m.use('colorsys')\n"
        "print(before, 'colorsys' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "True"]


@pytest.mark.parametrize("name", ["join", "OWN_VALUE", "made"])
def test_a_test_replaces_a_collaborator_and_undo_restores_it(monkeypatch, name):
    original = mod.use(name)
    fake = object()
    with monkeypatch.context() as patch:
        patch.setattr(mod, name, fake, raising=False)
        assert mod.use(name) is fake
        patch.setattr(mod, name, "second", raising=False)
        assert mod.use(name) == "second"
    assert mod.use(name) == original


def test_a_missing_own_name_is_an_attribute_error(monkeypatch):
    monkeypatch.delattr(mod, "OWN_VALUE")
    with pytest.raises(AttributeError, match="has no attribute 'OWN_VALUE'"):
        mod.use("OWN_VALUE")


def test_a_state_used_before_its_owner_is_loaded_sees_replacements_once_it_is(monkeypatch):
    name = "quor_lumbrel_toolkit_state_owner"
    assert name not in sys.modules
    assert mod.use_owned_elsewhere() is colorsys
    owner = types.ModuleType(name)
    monkeypatch.setitem(sys.modules, name, owner)
    assert mod.use_owned_elsewhere() is colorsys
    fake = object()
    monkeypatch.setattr(owner, "colorsys", fake, raising=False)
    assert mod.use_owned_elsewhere() is fake
    monkeypatch.delattr(owner, "colorsys")
    assert mod.use_owned_elsewhere() is colorsys


@pytest.mark.parametrize("frame_globals", ['{"__builtins__": {}, "use": m.use}', '{"__builtins__": {"len": len}, "use": m.use}'])
def test_first_use_from_a_frame_whose_builtins_lack_import(frame_globals):
    # generated code (exec with a restricted __builtins__) may be the running
    # frame when our code first resolves a collaborator, as in a scan's hooks
    code = (
        "import quor_lumbrel; from quor_lumbrel import _toolkit_state as m\n"
        f"ns = {frame_globals}\n"
        "exec('got = use(\"colorsys\")', ns)\n"
        "print(ns['got'].__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (out.returncode, out.stdout.strip()) == (0, "colorsys"), out.stderr
