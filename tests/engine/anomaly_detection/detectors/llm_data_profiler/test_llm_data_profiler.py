import json
import logging
import re

import pytest

pd = pytest.importorskip("pandas")

from quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm import LLM  # noqa: E402
from quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import (  # noqa: E402
    DataProfiler,
)


def records(descriptions):
    return [{"name": "t", "description": d, "parameters": {}, "metadata": {}} for d in descriptions]


class ScriptedModel(LLM):
    """A language model that answers each rule of the prompt from a script, like a real one would."""

    def __init__(self, verdict=lambda k: "valid", wrap="Sure:\n```json\n{}\n```", fail_on=()):
        self.prompts, self.verdict, self.wrap, self.fail_on = [], verdict, wrap, fail_on

    name = property(lambda self: "scripted")

    def send_prompt(self, prompt):
        self.prompts.append(prompt)
        if len(self.prompts) in self.fail_on:
            raise ConnectionError("model unreachable")
        ids = re.findall(r"Rule (\S+): ", prompt)
        body = {"rule_evaluations": [{"rule id": i, "evaluation": self.verdict(k), "explanation": "because"}
                                     for k, i in enumerate(ids)]}
        return self.wrap.format(json.dumps(body))


@pytest.fixture(autouse=True)
def no_env_backend(monkeypatch):
    monkeypatch.delenv("QUOR_LLM_ENABLED", raising=False)


def test_without_backend_rules_come_back_unjudged(caplog):
    with caplog.at_level(logging.INFO):
        out = DataProfiler.filter_expectations(expectations=records("ABAC"), profiler=DataProfiler(pd.DataFrame()))
    assert [r["description"] for r in out] == ["C", "A", "B"]
    assert all(r["metadata"]["LLM Validated"] is None and "rule_id" not in r for r in out)


def test_batches_of_three_and_verdicts():
    model = ScriptedModel(verdict=lambda k: "valid" if k % 2 == 0 else "Valid")
    inputs = records([f"d{i}" for i in range(7)])
    out = DataProfiler.filter_expectations(expectations=inputs, profiler=DataProfiler(pd.DataFrame(), llm=model))
    assert [len(re.findall(r"Rule \S+: ", q)) for q in model.prompts] == [3, 3, 1]
    assert [(r["description"], r["metadata"]["LLM Validated"]) for r in out] == list(zip(
        [f"d{i}" for i in range(6, -1, -1)], [True, False, True, True, False, True, True]))
    # the mark is also in the caller's metadata; the caller's records keep their rule id
    assert inputs[0]["metadata"]["LLM Validated"] is True and "rule_id" in inputs[0]


def test_failed_batch_leaves_its_rules_unjudged_and_others_go_on(caplog):
    model = ScriptedModel(verdict=lambda k: "not valid", fail_on=(1,))
    with caplog.at_level(logging.INFO):
        out = DataProfiler.filter_expectations(expectations=records([f"d{i}" for i in range(4)]),
                                               profiler=DataProfiler(None, llm=model))
    assert [r["metadata"]["LLM Validated"] for r in out] == [None, None, None, False]
    assert "[DataProfiler] Error with LLM: model unreachable" in caplog.text


@pytest.mark.parametrize("answer, log_line", [
    ("I cannot answer that.", "[DataProfiler] No valid JSON from LLM response."),
    ("{not json}", "[DataProfiler] Error with LLM: "),
    ('{"other": []}', "[DataProfiler] Received rule evaluations from LLM"),
])
def test_unusable_answers_give_no_evaluations(caplog, answer, log_line):
    class Fixed(ScriptedModel):
        def send_prompt(self, prompt):
            return answer

    with caplog.at_level(logging.INFO):
        assert DataProfiler(None, llm=Fixed()).evaluate_rule_validity(records(["a"])) == []
    assert log_line in caplog.text


def test_prompt_layout():
    profiler = DataProfiler(None, llm=None)
    rules = [{"description": "x to satisfy the condition", "name": "expect_column_values_to_be_between",
              "parameters": {"min_value": 1, "max_value": 2.5}},
             {"description": "", "rule_id": "abc"},
             {"description": "ends  \n   \t\nhere   "}]
    prompt = profiler.generate_rule_evaluation_prompt(rules)
    head = prompt.split("\n")
    assert head[0] == ("Use common sense to evaluate each rule. Extract 'Confidence:', 'Support:' and 'rule id:'"
                       " values from the text.")
    assert head[1] == "" and head[2] == " " * 20 + "Ensure that the output is in the following format:"
    assert head[8] == " " * 24 + '"evaluation": "valid" or "not valid",'
    assert head[15:] == ["                    ```", "", " " * 20 + "Rule 0: x to be between 1 and 2.5",
                         "Rule abc: No description", "Rule 2: ends  ", "", "here"]
    assert profiler.generate_rule_evaluation_prompt([]).endswith("```")


def test_between_rewrite_needs_both_bounds():
    rule = {"description": "v to satisfy the condition", "name": "expect_column_values_to_be_between",
            "parameters": {"min_value": 1, "max_value": None}}
    assert DataProfiler._rewrite_rule_description(rule) == "v to satisfy the condition"


def test_batching_and_second_order_verifier():
    p = DataProfiler(None)
    assert p.batch_rules([1, 2, 3, 4, 5], 2) == [[1, 2], [3, 4], [5]]
    assert p.batch_rules([1, 2], -1) == []
    with pytest.raises(ValueError):
        p.batch_rules([1], 0)
    evals = [{"evaluation": "not valid", "confidence": 0.25}, {"evaluation": "not valid", "confidence": 0.2,
                                                              "support": 0.2},
             {"support": 0.3}, {"evaluation": "valid"}]
    assert DataProfiler.second_order_verifier(evals) is evals
    assert [e.get("evaluation") for e in evals] == ["valid", "not valid", "valid", "valid"]


def test_join_later_verdict_wins_and_records_without_metadata():
    recs = [{"description": "a", "rule_id": "1", "metadata": {}}, {"description": "b", "rule_id": "2"}]
    out = DataProfiler.join_rules_with_expectations(
        [{"rule id": "1", "evaluation": "valid"}, {"rule id": "1", "evaluation": "not valid"},
         {"rule id": "9", "evaluation": "valid"}], recs)
    assert out == [{"description": "a", "metadata": {"LLM Validated": False}}, {"description": "b"}]


def test_dataset_summary():
    # numeric columns show their mean with two decimals, others "N/A"
    summary = DataProfiler(pd.DataFrame({"n": [1, 2, 3], "s": ["a", "b", "c"]})).generate_dataset_summary()
    lines = [re.sub(r"\s+", " ", line) for line in summary.splitlines()]
    assert "Column Name" in lines[0] and "Mean" in lines[0]
    assert any("n" in l and "int64" in l and "2.00" in l for l in lines)
    assert any(" s " in l and "N/A" in l for l in lines)


@pytest.fixture
def model_server(monkeypatch):
    """A local HTTP server that plays a local model server: it judges each rule line of the prompt,
    rules whose description mentions "odd" as not valid, and streams the answer as the real one does."""
    import threading
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    requests = []

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            requests.append((self.path, body))
            rules = re.findall(r"Rule (\S+): (.*)", body["prompt"])
            answer = json.dumps({"rule_evaluations": [
                {"rule id": i, "evaluation": "not valid" if "odd" in d else "valid"} for i, d in rules]})
            self.send_response(200)
            self.send_header("Content-Type", "application/x-ndjson")
            self.end_headers()
            for piece, done in (("Here you go:\n", False), (answer, True)):
                self.wfile.write((json.dumps({"model": body["model"], "created_at": "2026-01-01T00:00:00Z",
                                              "response": piece, "done": done}) + "\n").encode())

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("OLLAMA_HOST", f"http://127.0.0.1:{server.server_port}")
    yield requests
    server.shutdown()
    thread.join()


def test_validation_road_through_the_local_model_server(model_server, monkeypatch):
    m = pytest.importorskip("quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm")
    if not m.langchain_chat_ollama_present:
        pytest.skip("the local-model integration is not installed")
    monkeypatch.setattr(m.LLMProvider, "_instance", None)
    monkeypatch.setenv("QUOR_LLM_ENABLED", "1")
    for key in ("OPENAI_API_KEY", "GOOGLE_API_KEY"):
        monkeypatch.delenv(key, raising=False)
    profiler = DataProfiler(pd.DataFrame({"a": [1]}))
    assert type(profiler.llm).__name__ == "LocalOllama"
    out = DataProfiler.filter_expectations(expectations=records(["even rule", "odd rule", "x", "y"]),
                                           profiler=profiler)
    assert [(r["description"], r["metadata"]["LLM Validated"]) for r in out] == [
        ("y", True), ("x", True), ("odd rule", False), ("even rule", True)]
    assert [p for p, _ in model_server] == ["/api/generate"] * 2
    assert {b["model"] for _, b in model_server} == {"llama3.1"}
