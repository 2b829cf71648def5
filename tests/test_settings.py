"""Which of the environment and the per-user .env a library process (one without the daemon) reads each setting
from: the library database, the LLM switch and the vendor keys from the environment alone; the other settings
from the environment, and from the .env where the environment does not set them."""
import json
import os

import pytest

REPORT = """
    import json
    from quor_lumbrel.agent.providers import CodeAssessmentProvider
    from quor_lumbrel.core.db.models import session
    from quor_lumbrel.engine.telemetry import get_anonymous_user_id
    print(json.dumps({"library": session.get_dsn(), "llm": CodeAssessmentProvider.get_instance() is not None,
                      "anonymous_id": str(get_anonymous_user_id())}))
"""


@pytest.fixture
def settings_of(run_fresh, user_dirs, tmp_path):
    """What a fresh library process reads, given the .env's text and the environment's settings."""
    env_file = tmp_path / "data" / "quor_lumbrel" / ".env"
    env_file.parent.mkdir(parents=True)
    cleared = {name: None for name in ("QUOR_LUMBREL_DSN", "QUOR_LLM_ENABLED", "QUOR_ANONYMOUS_ID_KEY",
                                        "OPENAI_API_KEY", "GOOGLE_API_KEY", "ANTHROPIC_API_KEY", "AGENT_API_KEY")}

    def run(env_text, **environment):
        env_file.write_text(env_text)
        out = run_fresh(REPORT, env={**user_dirs, **cleared, **environment}).stdout
        return json.loads(out.strip().splitlines()[-1])

    return run


def test_the_library_database_and_the_llm_come_from_the_environment_alone(settings_of, tmp_path):
    default = "sqlite:///" + os.path.join(tmp_path, "data", "quor_lumbrel", "quor_lumbrel_core.db")
    in_file = (f"QUOR_LUMBREL_DSN=sqlite:///{tmp_path / 'from-file.db'}\n"
               "QUOR_LLM_ENABLED=true\nOPENAI_API_KEY=sk-test-aaaaaaaaaaaa1111\n")
    only_file = settings_of(in_file)
    assert (only_file["library"], only_file["llm"]) == (default, False)
    from_environment = f"sqlite:///{tmp_path / 'from-environment.db'}"
    both = settings_of(in_file, QUOR_LUMBREL_DSN=from_environment, QUOR_LLM_ENABLED="1",
                       OPENAI_API_KEY="sk-env-bbbbbbbbbbbb2222")
    assert (both["library"], both["llm"]) == (from_environment, True)
    # the environment's switch alone decides: off there, the .env's "true" does not turn it on
    off = settings_of(in_file, QUOR_LLM_ENABLED="0", OPENAI_API_KEY="sk-env-bbbbbbbbbbbb2222")
    assert off["llm"] is False


def test_the_other_settings_come_from_the_environment_then_the_env_file(settings_of):
    # the anonymous id is a keyed digest of this installation: the same key gives the same id
    key_a, key_b = "a" * 32, "b" * 32
    from_environment = settings_of("", QUOR_ANONYMOUS_ID_KEY=key_a)["anonymous_id"]
    from_file = settings_of(f"QUOR_ANONYMOUS_ID_KEY={key_b}\n")["anonymous_id"]
    assert from_environment != from_file
    assert settings_of(f"QUOR_ANONYMOUS_ID_KEY={key_b}\n", QUOR_ANONYMOUS_ID_KEY=key_a)["anonymous_id"] == \
        from_environment
    assert settings_of(f"QUOR_ANONYMOUS_ID_KEY={key_b}\n", QUOR_ANONYMOUS_ID_KEY="")["anonymous_id"] == \
        settings_of("")["anonymous_id"]  # an empty value counts as not set, and the .env's is not read
    assert settings_of(f"QUOR_ANONYMOUS_ID_KEY={key_a}\n")["anonymous_id"] == from_environment
