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
