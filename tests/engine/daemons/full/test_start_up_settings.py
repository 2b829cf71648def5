"""Settings that the daemon's start-up takes from the per-user .env file, seen from a script that it scans."""
import json

from ..conftest import ide_client


def test_env_file_is_loaded_over_the_inherited_environment(user_home, tmp_path):
    env_file = user_home / "data" / "quor_lumbrel" / ".env"
    env_file.parent.mkdir(parents=True)
    env_file.write_text("QUOR_TOKEN=from-file\nPYSPARK_PYTHON=/not/this/python\nPYSPARK_DRIVER_PYTHON=/nor/this\n")
    seen = tmp_path / "seen.json"
    script = tmp_path / "report_env.py"
    script.write_text(
        "import json, os, sys\n"
        f"json.dump({{k: os.environ.get(k) for k in ('QUOR_TOKEN', 'PYSPARK_PYTHON', 'PYSPARK_DRIVER_PYTHON')}}"
        f" | {{'executable': sys.executable}}, open({str(seen)!r}, 'w'))\n")
    env = ide_client.isolated_env(str(user_home), {"QUOR_TOKEN": "inherited"})
    with ide_client.DaemonClient(env, cwd=str(tmp_path)) as daemon:
        daemon.start()
        daemon.send({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
        replies = daemon.recv_until("recommendations")
        assert replies[0]["type"] == "df_lineage" and replies[0]["scan_error"] is None, replies[0]
        assert daemon.stop() == 0
    values = json.loads(seen.read_text())
    # The file's token wins over the inherited one; the interpreter paths are always the running one's.
    assert values["QUOR_TOKEN"] == "from-file"
    assert values["PYSPARK_PYTHON"] == values["PYSPARK_DRIVER_PYTHON"] == values["executable"]


def test_the_env_file_wins_over_the_environment_for_the_llm_and_the_library_database(user_home, tmp_path):
    # the user's own example: the .env switches the LLM on with one key, the
    # daemon's environment switches it off with another
    env_file = user_home / "data" / "quor_lumbrel" / ".env"
    env_file.parent.mkdir(parents=True)
    file_db = f"sqlite:///{tmp_path / 'from-file.db'}"
    env_file.write_text(f"QUOR_LLM_ENABLED=true\nOPENAI_API_KEY=sk-test-aaaaaaaaaaaa1111\nQUOR_LUMBREL_DSN={file_db}\n")
    seen = tmp_path / "seen.json"
    script = tmp_path / "report_settings.py"
    script.write_text(
        "import json, os\n"
        "from quor_lumbrel.core.db.models import session\n"
        f"json.dump({{'library': session.get_dsn(), 'port': os.environ.get('QUOR_SIGNIN_PORT')}}, open({str(seen)!r}, 'w'))\n")
    env = ide_client.isolated_env(str(user_home), {
        "QUOR_LLM_ENABLED": "0", "OPENAI_API_KEY": "sk-env-bbbbbbbbbbbb2222",
        "QUOR_LUMBREL_DSN": f"sqlite:///{tmp_path / 'from-environment.db'}",
        # a name the .env does not set keeps the environment's value
        "QUOR_SIGNIN_PORT": "7072"})
    with ide_client.DaemonClient(env, cwd=str(tmp_path)) as daemon:
        daemon.start()
        [status] = daemon.request({"action": "get_llm_status"})
        assert status == {"type": "llm_enabled", "llm_enabled": True, "llm_provider": "openai", "llm_key": "****1111"}
        replies = daemon.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
        assert replies[0]["type"] == "df_lineage" and replies[0]["scan_error"] is None, replies[0]
        assert json.loads(seen.read_text()) == {"library": file_db, "port": "7072"}
        # switched off by the LLM-settings action, which writes the switch into the .env
        [off] = daemon.request({"action": "update_LLM_config", "enableLLMIntegration": False, "apiKey": "",
                                "provider": "openai"})
        assert off["llm_enabled"] is False
        [again] = daemon.request({"action": "get_llm_status"})
        assert again["llm_enabled"] is False
        # and with the LLM off, run_dsa has one answer, whatever it names
        [dsa] = daemon.request({"action": "run_dsa", "test_id": "t1", "path": str(tmp_path / "never-scanned.py"),
                                "test_config": {}, "rca_config": {}})
        assert dsa == {"type": "dsa_failure", "result": {"state": "error", "result": "LLM agent not available",
                                                         "test_id": "t1", "filename": str(tmp_path / "never-scanned.py")}}
        assert daemon.stop() == 0
    assert "QUOR_LLM_ENABLED='0'" in env_file.read_text()
