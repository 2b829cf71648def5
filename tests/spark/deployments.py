"""Spark deployments started by the tests themselves, on 127.0.0.1: a
standalone cluster (a master and workers, each its own JVM, from the classes
that ship inside the installed PySpark) and a Spark Connect server. Each runs
in a process group of its own and is torn down by its process id."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import quor_lumbrel

# Workers and the Connect server run the project's Python, which must import
# the extension these tests use: the folder that holds it leads PYTHONPATH.
EXTENSION_DIR = os.path.dirname(os.path.abspath(quor_lumbrel.__file__))


def python_path():
    paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return os.pathsep.join([EXTENSION_DIR] + [p for p in paths if p != EXTENSION_DIR])


def java_missing():
    """Why no Spark JVM can start here, or None."""
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        return "Java is not installed (Spark's master, workers and Connect server are JVM programs)"
    return None


def spark_home():
    import pyspark

    return os.path.dirname(os.path.abspath(pyspark.__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def jvm_env(folder):
    env = dict(os.environ)
    env.update(
        SPARK_HOME=spark_home(),
        SPARK_LOCAL_IP="127.0.0.1",
        SPARK_DAEMON_MEMORY="256m",
        SPARK_LOG_DIR=str(folder),
        SPARK_WORKER_DIR=str(folder / "work"),
        PYSPARK_PYTHON=sys.executable,
        PYSPARK_DRIVER_PYTHON=sys.executable,
        PYTHONPATH=python_path(),
    )
    return env


class Processes:
    """JVMs started here, each in a process group of its own, stopped in reverse order."""

    def __init__(self, folder):
        self.folder = folder
        self.started = []

    def start(self, name, argv, **env):
        log = open(self.folder / f"{name}.log", "wb")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env={**jvm_env(self.folder), **env},
                                cwd=self.folder, start_new_session=True)
        log.close()
        self.started.append((name, proc))
        return proc

    def log(self, name):
        path = self.folder / f"{name}.log"
        return path.read_text(errors="replace")[-4000:] if path.exists() else ""

    def check_alive(self):
        for name, proc in self.started:
            if proc.poll() is not None:
                raise RuntimeError(f"{name} ended with {proc.returncode}:\n{self.log(name)}")

    def stop(self):
        for name, proc in reversed(self.started):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
        deadline = time.monotonic() + 20
        for name, proc in reversed(self.started):
            try:
                proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()


def wait_until(ready, what, processes, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        processes.check_alive()
        if ready():
            return
        time.sleep(0.5)
    raise TimeoutError(f"{what} not ready after {timeout} s")


class Cluster:
    """A standalone master on 127.0.0.1 and `workers` workers of one core each."""

    def __init__(self, folder, workers=2, worker_memory="1g"):
        self.processes = Processes(folder)
        self.port, self.ui_port = free_port(), free_port()
        self.url = f"spark://127.0.0.1:{self.port}"
        spark_class = os.path.join(spark_home(), "bin", "spark-class")
        try:
            self.processes.start("master", [spark_class, "org.apache.spark.deploy.master.Master", "--host",
                                            "127.0.0.1", "--port", str(self.port), "--webui-port", str(self.ui_port)])
            for i in range(workers):
                self.processes.start(f"worker-{i}", [
                    spark_class, "org.apache.spark.deploy.worker.Worker", self.url, "--host", "127.0.0.1",
                    "--cores", "1", "--memory", worker_memory, "--webui-port", str(free_port()),
                    "--work-dir", str(folder / f"work-{i}")])
            wait_until(lambda: self.alive_workers() == workers, f"{workers} workers", self.processes)
        except BaseException:
            self.processes.stop()
            raise

    def state(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.ui_port}/json/", timeout=5) as r:
            return json.load(r)

    def alive_workers(self):
        try:
            return self.state()["aliveworkers"]
        except OSError:
            return -1

    def stop(self):
        self.processes.stop()


def app_settings(shuffle_partitions=2):
    """Settings of an application on the cluster: small executors, one core each."""
    return {
        "spark.executor.memory": "512m",
        "spark.executor.cores": "1",
        "spark.cores.max": "2",
        "spark.driver.host": "127.0.0.1",
        "spark.driver.bindAddress": "127.0.0.1",
        "spark.driver.memory": "512m",
        "spark.executorEnv.PYTHONPATH": python_path(),
        "spark.executorEnv.PYSPARK_PYTHON": sys.executable,
        "spark.pyspark.python": sys.executable,
        "spark.sql.shuffle.partitions": str(shuffle_partitions),
        "spark.sql.execution.arrow.pyspark.enabled": "true",
        "spark.ui.enabled": "false",
        "spark.ui.showConsoleProgress": "false",
    }


class ConnectServer:
    """A Spark Connect server (the server class ships in PySpark's jars) whose
    application runs on `master`."""

    def __init__(self, folder, master):
        self.processes = Processes(folder)
        self.port = free_port()
        self.url = f"sc://127.0.0.1:{self.port}"
        argv = [os.path.join(spark_home(), "bin", "spark-submit"), "--class",
                "org.apache.spark.sql.connect.service.SparkConnectServer", "--master", master,
                "--conf", f"spark.connect.grpc.binding.port={self.port}",
                "--conf", "spark.connect.grpc.binding.address=127.0.0.1"]
        for key, value in app_settings().items():
            if key != "spark.driver.memory":
                argv += ["--conf", f"{key}={value}"]
        try:
            # Spark's launcher sizes the Connect server as a daemon.
            self.processes.start("connect", argv, SPARK_DAEMON_MEMORY="1g")
            wait_until(self.listening, "the Connect server", self.processes)
        except BaseException:
            self.processes.stop()
            raise

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self):
        self.processes.stop()


def run_road(where, folder, timeout=1800):
    """Runs the road script against `where` (a master URL or an sc:// URL) in a
    child interpreter (one SparkContext per process: the tests' local session
    may already live in this one) and returns what it reports."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "spark_road.py")
    env = dict(os.environ, PYTHONPATH=python_path(), PYSPARK_PYTHON=sys.executable,
               PYSPARK_DRIVER_PYTHON=sys.executable, SPARK_LOCAL_IP="127.0.0.1")
    out = folder / "road.json"
    proc = subprocess.run([sys.executable, script, where, str(out)], capture_output=True, text=True, env=env,
                          timeout=timeout, cwd=folder)
    if proc.returncode != 0:
        raise AssertionError(f"the road failed ({proc.returncode}):\n{proc.stdout[-4000:]}\n{proc.stderr[-8000:]}")
    return json.loads(out.read_text())
