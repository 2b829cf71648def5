import importlib.util
import os
import pathlib
import sys
import textwrap

import pytest

REPO = pathlib.Path(__file__).resolve().parents[3]


def _load_client_module():
    spec = importlib.util.spec_from_file_location("ide_client", REPO / "examples" / "ide_client.py")
    mod = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("ide_client", mod)
    spec.loader.exec_module(mod)
    return mod


ide_client = _load_client_module()


# Runs in the daemon process before the daemon module: a code-fix agent whose
# model is a FunctionModel that answers with a fix of the first region it is given.
STUB_AGENT = textwrap.dedent("""\
    import os
    if os.environ.get("QUOR_TEST_STUB_AGENT"):
        from pydantic_ai.messages import ModelResponse, ToolCallPart
        from pydantic_ai.models.function import FunctionModel
        from quor_lumbrel.agent.code_fix_base_agent import AbstractCodeFixAgent
        from quor_lumbrel.agent.implementations import PydanticCodeFixAgentProvider

        class StubAgent(AbstractCodeFixAgent):
            def get_model(self, api_key, model_name, settings):
                return FunctionModel(self.answer)

            def get_default_model_name(self):
                return "stub"

            async def query_async(self, prompt, code_context):
                self.regions = code_context.code_fix_regions
                return await super().query_async(prompt, code_context)

            def answer(self, messages, info):
                oid, region = next(iter(self.regions.items()))
                fix = {"object_id": oid, "code_fix": region.code.replace("500.0", "50.0"),
                       "code_fix_description": "The outlier came from the literal."}
                return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": [fix]})])

        PydanticCodeFixAgentProvider._instance = StubAgent("key", system_prompt="Fix the data.")
""")


def stub_agent_client(base):
    """A daemon client (not yet started) whose home is under `base` and whose
    code-fix agent answers through STUB_AGENT; returns (client, home)."""
    home = base / "home"
    home.mkdir()
    hooks = base / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(STUB_AGENT)
    env = ide_client.isolated_env(str(home), {"QUOR_LLM_ENABLED": "1", "QUOR_TEST_STUB_AGENT": "1"})
    env["PYTHONPATH"] = os.pathsep.join([str(hooks)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return ide_client.DaemonClient(env, cwd=str(base)), home


def ipython_wrapper(folder):
    """An executable that runs `-m MODULE ARGS` as `ipython -m MODULE -- ARGS`, or None without IPython."""
    if importlib.util.find_spec("IPython") is None:
        return None
    ipython = pathlib.Path(sys.executable).with_name("ipython")
    if not ipython.exists():
        return None
    wrapper = folder / "ipython-m"
    wrapper.write_text(f'#!/bin/sh\nshift\nmodule="$1"\nshift\nexec "{ipython}" --no-banner --colors=NoColor '
                       f'-m "$module" -- "$@"\n')
    wrapper.chmod(0o755)
    return str(wrapper)


@pytest.fixture
def user_home(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return home


@pytest.fixture
def isolated(user_home, monkeypatch):
    """Per-user folders under tmp for in-process tests; os.environ restored afterwards."""
    saved = dict(os.environ)
    for key in list(os.environ):
        if key.startswith("QUOR_") or key.endswith("_API_KEY"):
            del os.environ[key]
    os.environ.update({
        "HOME": str(user_home),
        "XDG_DATA_HOME": str(user_home / "data"),
        "XDG_CONFIG_HOME": str(user_home / "config"),
        "XDG_CACHE_HOME": str(user_home / "cache"),
    })
    yield user_home
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def daemon_env(user_home):
    return ide_client.isolated_env(str(user_home))


@pytest.fixture
def daemon(daemon_env, tmp_path):
    """A running daemon, handshake done, driven over real sockets on 127.0.0.1."""
    client = ide_client.DaemonClient(daemon_env, cwd=str(tmp_path))
    try:
        client.first_message = client.start()
        yield client
    finally:
        client.close()


class RecordingPublisher:
    """Stands for the publisher socket: keeps what it is given."""

    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(obj)


@pytest.fixture
def publisher():
    return RecordingPublisher()


@pytest.fixture(scope="module")
def shared_daemon(tmp_path_factory):
    """One daemon for a module's tests that leave nothing behind (start-up takes seconds)."""
    base = tmp_path_factory.mktemp("daemon")
    home = base / "home"
    home.mkdir()
    client = ide_client.DaemonClient(ide_client.isolated_env(str(home)), cwd=str(base))
    try:
        client.first_message = client.start()
        client.home = home
        yield client
    finally:
        client.close()


@pytest.fixture(scope="module", params=["python", "ipython"])
def any_daemon(request, tmp_path_factory):
    """One daemon per module and kind: run by Python, and by IPython (`ipython -m`) when it can be."""
    base = tmp_path_factory.mktemp(f"{request.param}-daemon")
    home = base / "home"
    home.mkdir()
    python = sys.executable if request.param == "python" else ipython_wrapper(base)
    if python is None:
        pytest.skip("IPython is not installed")
    client = ide_client.DaemonClient(ide_client.isolated_env(str(home)), cwd=str(base), python=python)
    try:
        client.first_message = client.start(120)
        client.kind = request.param
        yield client
    finally:
        client.close()


@pytest.fixture(scope="module")
def ipython_daemon(tmp_path_factory):
    """One daemon for a module's tests, run by IPython (`ipython -m`); skipped without IPython."""
    base = tmp_path_factory.mktemp("ipython-daemon")
    home = base / "home"
    home.mkdir()
    python = ipython_wrapper(base)
    if python is None:
        pytest.skip("IPython is not installed")
    client = ide_client.DaemonClient(ide_client.isolated_env(str(home)), cwd=str(base), python=python)
    try:
        client.start(120)
        client.notebook = str(base / "notebook.ipynb")
        yield client
    finally:
        client.close()
