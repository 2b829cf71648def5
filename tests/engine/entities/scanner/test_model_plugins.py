"""The package's own model classes are built without the plugins installed packages register with pydantic.

Each case runs a fresh interpreter that finds a probe plugin through a
distribution's entry points (group "pydantic"), creates a code scanner, scans a
pandas script and then defines a model of its own.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("pandas")

PLUGIN = textwrap.dedent("""\
    SEEN = []

    class Probe:
        def new_schema_validator(self, schema, schema_type, schema_type_path, schema_kind, config, settings):
            SEEN.append(schema_type_path.name)
            return None, None, None

    plugin = Probe()
""")

CHILD = textwrap.dedent("""\
    import json, os, sys
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
    script = "import pandas as pd\\nframe = pd.DataFrame({'a': [1, 2]})\\nclean = frame.dropna()\\n"
    result = DebuggerCodeScanner().scan_code(script)
    out = {"states": len(result.values), "loaded_by_scan": "probe_plugin" in sys.modules,
           "setting": os.environ.get("PYDANTIC_DISABLE_PLUGINS")}
    import pydantic

    class UserModel(pydantic.BaseModel):
        x: int = 0

    out["user_model_valid"] = UserModel(x=3).x == 3
    out["seen"] = sys.modules["probe_plugin"].SEEN if "probe_plugin" in sys.modules else None
    print("RESULT " + json.dumps(out))
""")


@pytest.fixture(scope="module")
def plugin_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("plugin")
    (root / "probe_plugin.py").write_text(PLUGIN)
    info = root / "probe_plugin-0.1.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: probe-plugin\nVersion: 0.1\n")
    (info / "entry_points.txt").write_text("[pydantic]\nprobe = probe_plugin:plugin\n")
    return root


def run_child(plugin_dir, setting):
    import quor_lumbrel

    env = dict(os.environ)
    package_parent = os.path.dirname(os.path.abspath(quor_lumbrel.__file__))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(plugin_dir), package_parent, env.get("PYTHONPATH")) if p)
    env.pop("PYDANTIC_DISABLE_PLUGINS", None)
    if setting is not None:
        env["PYDANTIC_DISABLE_PLUGINS"] = setting
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    line = [l for l in done.stdout.splitlines() if l.startswith("RESULT ")][-1]
    return json.loads(line[len("RESULT "):])


@pytest.mark.parametrize(
    "setting, user_model_seen",
    [
        (None, True),          # nothing set: the user's model gets the plugin
        ("some_other", True),  # only another plugin is off: the setting is kept as it was
        ("__all__", False),    # the user turned every plugin off: that stays so
    ],
)
def test_own_models_skip_plugins_and_the_users_keep_them(plugin_dir, setting, user_model_seen):
    out = run_child(plugin_dir, setting)
    assert out["states"] >= 2
    # scanner creation and the scan build state models without discovering the plugin
    assert out["loaded_by_scan"] is False
    assert out["setting"] == setting
    assert out["user_model_valid"] is True
    if user_model_seen:
        assert out["seen"] == ["UserModel"]
    else:
        assert out["seen"] is None
