import dataclasses
import inspect
import json
import pickle
import re
import threading

import pandas as pd
import pytest

from quor_lumbrel.core import config
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.config import (
    DataclassEnhancedJSONEncoder,
    PipelineDetails,
    clear_config,
    get_config,
    get_function_config,
    get_pipeline_details,
    load_config,
    quor_config,
    quor_pipeline_details,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
)

BP = dict(protected="gender", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0)


@pytest.fixture(autouse=True)
def clean_stores():
    """Every test starts and ends with empty stacks (the stores are process-wide)."""
    stores = (config._current_config, config._current_pipeline_and_run_ids, config._current_scan_names,
              config._current_scan_configs)
    for s in stores:
        s.clear()
    config._current_overriden_config.clear()
    yield
    for s in stores:
        s.clear()
    config._current_overriden_config.clear()


@pytest.fixture
def write_config(tmp_path):
    counter = iter(range(1000))

    def write(content, encoding="utf-8"):
        path = tmp_path / f"config{next(counter)}.json"
        path.write_bytes(json.dumps(content).encode(encoding))
        return path

    return write


# ---- the configuration stack ----------------------------------------------------

def test_empty_stores_answer_none():
    assert get_config() is None and get_function_config() is None and get_pipeline_details() is None
    clear_config()
    assert config._current_config == []


def test_nested_blocks_see_only_the_innermost(write_config):
    a, b = write_config({"s": {"x": 1}}), write_config({"t": {"y": 2}})
    with quor_config(a) as target:
        assert target is None
        assert get_config() == {"s": {"x": 1}}
        with quor_config(str(b)):
            assert get_config() == {"t": {"y": 2}}
        assert get_config() == {"s": {"x": 1}}
    assert get_config() is None


def test_readers_hand_out_the_stored_object(write_config):
    with quor_config(write_config({"s": {}})):
        get_config()["s"]["added"] = 1
        assert get_config()["s"] == {"added": 1}
        assert get_config() is config._current_config[-1]


def test_leaving_a_block_removes_its_own_entry_not_the_last(write_config):
    outer, inner = write_config({"block": 1}), write_config({"loaded": 2})
    with quor_config(outer):
        assert load_config(inner) == {"loaded": 2}
        assert get_config() == {"loaded": 2}
    # the block's own configuration is gone; the one load_config pushed stays until cleared
    assert config._current_config == [{"loaded": 2}]
    clear_config()
    assert get_config() is None


def test_clear_config_inside_a_block_does_not_break_its_exit(write_config):
    with quor_config(write_config({"a": 1})):
        clear_config()
        assert get_config() is None
    assert config._current_config == []
    # an entry of the same content pushed afresh is not mistaken for the block's own
    path = write_config({"a": 1})
    with quor_config(path):
        clear_config()
        load_config(path)
    assert config._current_config == [{"a": 1}]


@pytest.mark.parametrize("block", ["config", "pipeline"])
def test_an_exception_in_a_block_propagates_and_restores_the_stack(write_config, block):
    err = RuntimeError("boom")
    cm = quor_config(write_config({"a": 1})) if block == "config" else quor_pipeline_details("p")
    with pytest.raises(RuntimeError) as caught:
        with cm:
            raise err
    assert caught.value is err
    assert config._current_config == [] and config._current_pipeline_and_run_ids == []


@pytest.mark.parametrize("content, error", [
    (b"", json.JSONDecodeError),
    (b"{not json", json.JSONDecodeError),
    (None, FileNotFoundError),
])
def test_a_bad_file_never_runs_the_block(tmp_path, content, error):
    path = tmp_path / "bad.json"
    if content is not None:
        path.write_bytes(content)
    ran = []
    with pytest.raises(error):
        with quor_config(path):
            ran.append(1)
    with pytest.raises(error):
        load_config(path)
    assert ran == [] and config._current_config == []


def test_file_is_read_on_entry_and_encoding_is_detected(tmp_path):
    path = tmp_path / "late.json"
    block = quor_config(path)  # nothing read yet
    path.write_bytes(json.dumps([1, "ü"]).encode("utf-16"))
    with block:
        assert get_config() == [1, "ü"]  # a top-level array is pushed as a list


def test_pipeline_details():
    with quor_pipeline_details("pl") as d:
        assert get_pipeline_details() is d
        assert d.name == "pl" and re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", d.run_id)
        with quor_pipeline_details("inner", "") as inner:
            assert get_pipeline_details() is inner and inner.run_id == ""
        assert get_pipeline_details() is d
    with quor_pipeline_details("pl") as again:
        assert again.run_id != d.run_id
    assert get_pipeline_details() is None
    assert PipelineDetails("a", "b") == PipelineDetails("a", "b")
    assert hash(PipelineDetails("a", "b")) == hash(PipelineDetails("a", "b"))
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.name = "x"


def test_clear_config_leaves_the_other_stores(write_config):
    @use_config_for_missing_args
    def op(a=1):
        with quor_pipeline_details("p"):
            clear_config()
            assert get_function_config() == {"op": {"a": 1}}
            assert get_pipeline_details().name == "p"

    with quor_config(write_config({})):
        op()


def test_encoder_turns_dataclasses_into_objects():
    @dataclasses.dataclass
    class Inner:
        v: tuple

    @dataclasses.dataclass
    class Outer:
        bp: BiasParams
        inner: list

    value = Outer(BiasParams(**BP), [Inner((1, 2))])
    text = json.dumps({"x": value}, cls=DataclassEnhancedJSONEncoder)
    assert json.loads(text) == {"x": {"bp": BP, "inner": [{"v": [1, 2]}]}}
    assert list(json.loads(text)["x"]["bp"]) == list(BP)  # field order
    for bad in (object(), Outer):  # a dataclass class is not an instance
        with pytest.raises(TypeError):
            json.dumps(bad, cls=DataclassEnhancedJSONEncoder)


def test_encoder_copies_no_field():
    # A field that refuses to be copied (as a Spark frame does) is just a value
    # that JSON cannot hold: TypeError, which the configuration record skips.
    class Uncopyable:
        def __deepcopy__(self, memo):
            raise RuntimeError("only valid on the driver")

    @dataclasses.dataclass
    class Holder:
        dataset: object

    with pytest.raises(TypeError):
        json.dumps(Holder(Uncopyable()), cls=DataclassEnhancedJSONEncoder)


# ---- the decorators ----------------------------------------------------------------

seen = {}


class Builder:
    @classmethod
    @use_config_for_missing_args
    def demo_op(cls, features, label=None, splits=(0.8, 0.2, 0.0), seed=2, bias_params=None, **kw):
        """Build a demo."""
        seen.update(cls=cls, features=features, label=label, splits=splits, seed=seed, bias_params=bias_params, kw=kw,
                    record=get_function_config())
        return "result"

    @use_config_section_for_missing_args("shared")
    def method(self, a, b=None):
        seen.update(self=self, a=a, b=b, record=get_function_config())
        return a


@use_config_for_missing_args
def module_level(a, b=3):
    return a, b


def test_worked_example(write_config):
    path = write_config({"demo_op": {"label": "income", "seed": 7, "bias_params": BP,
                                     "extras": {"note": "run-a", "label": "other"}}})
    frame = pd.DataFrame({"a": [1]})
    with quor_config(path):
        assert Builder.demo_op(frame, seed=None) == "result"
    assert seen["cls"] is Builder and seen["features"] is frame
    assert seen["label"] == "income" and seen["seed"] is None and seen["splits"] == (0.8, 0.2, 0.0)
    assert seen["bias_params"] == BiasParams(**BP) and seen["kw"] == {"note": "run-a"}
    record = seen["record"]["demo_op"]
    assert list(record) == ["seed", "label", "bias_params", "splits", "extras"]
    assert record == {"seed": None, "label": "income", "bias_params": BiasParams(**BP), "splits": (0.8, 0.2, 0.0),
                      "extras": {"note": "run-a"}}
    assert config._current_overriden_config["demo_op"] is record
    assert get_function_config() is None and config._current_scan_names == []


def test_configuration_round_trip(tmp_path, write_config):
    """JSON file -> decorated call -> recorded configuration -> JSON file again."""
    path = write_config({"demo_op": {"label": "income", "bias_params": BP, "extras": {"note": "run-a"}},
                         "unused": {"label": "x"}})
    with quor_config(path):
        Builder.demo_op(pd.DataFrame({"a": [1]}))
    recorded = seen["record"]
    text = json.dumps(recorded, cls=DataclassEnhancedJSONEncoder)
    assert json.loads(text) == {"demo_op": {"label": "income", "bias_params": BP, "extras": {"note": "run-a"},
                                            "splits": [0.8, 0.2, 0.0], "seed": 2}}
    # the recorded configuration, stored and loaded again, reproduces the same call
    again = tmp_path / "recorded.json"
    again.write_text(text)
    first = dict(seen)
    with quor_config(again):
        Builder.demo_op(pd.DataFrame({"a": [1]}))
    for key in ("label", "bias_params", "kw", "seed"):
        assert seen[key] == first[key]
    assert seen["splits"] == [0.8, 0.2, 0.0]  # JSON arrays arrive as lists
    assert json.loads(json.dumps(seen["record"], cls=DataclassEnhancedJSONEncoder)) == json.loads(text)


def test_without_configuration_the_caller_arguments_pass_unchanged():
    Builder.demo_op("f", label=None)
    assert seen["label"] is None and seen["seed"] == 2 and seen["kw"] == {}
    assert seen["record"] == {"demo_op": {"features": "f", "label": None, "splits": (0.8, 0.2, 0.0), "seed": 2,
                                          "bias_params": None}}


def test_given_arguments_always_win(write_config):
    path = write_config({"demo_op": {"label": "income", "seed": 7, "splits": [1], "bias_params": BP,
                                     "extras": {"note": "x"}}})
    with quor_config(path):
        Builder.demo_op("f", None, (0.5, 0.5, 0.0), None, None)
        assert seen["label"] is None and seen["seed"] is None and seen["bias_params"] is None and seen["kw"] == {}
        # None values are kept in the record when the section names the parameter
        assert seen["record"]["demo_op"] == {"features": "f", "label": None, "splits": (0.5, 0.5, 0.0),
                                             "seed": None, "bias_params": None}
        Builder.demo_op("f", bias_params=dict(BP))
        assert seen["bias_params"] == BP and type(seen["bias_params"]) is dict


def test_only_the_innermost_configuration_counts(write_config):
    with quor_config(write_config({"demo_op": {"label": "outer"}})):
        with quor_config(write_config({"other": {}})):
            Builder.demo_op("f")
        assert seen["label"] is None
        Builder.demo_op("f")
        assert seen["label"] == "outer"


def test_record_drops_none_not_named_by_the_section_and_unencodable_values(write_config):
    with quor_config(write_config({"demo_op": {"seed": 1}})):
        Builder.demo_op(object(), label=None, plain=1)
    assert seen["record"]["demo_op"] == {"seed": 1, "splits": (0.8, 0.2, 0.0), "extras": {"plain": 1}}
    Builder.demo_op(object(), label=None)
    assert seen["record"]["demo_op"] == {"label": None, "splits": (0.8, 0.2, 0.0), "seed": 2, "bias_params": None}


def test_keyword_extras_and_a_parameter_named_extras(write_config):
    @use_config_for_missing_args
    def op(a, extras=None, **kw):
        return get_function_config()["op"], kw

    record, kw = op(1, other=2)
    assert record == {"a": 1, "extras": None, "other": 2} and kw == {"other": 2}
    with quor_config(write_config({"op": {"extras": {"from": "section"}}})):
        record, kw = op(1)
    # the parameter takes the section member; nothing is spread as further keywords
    assert record == {"a": 1, "extras": {"from": "section"}} and kw == {}


def test_section_form_shares_a_section_and_never_spreads_extras(write_config):
    @use_config_section_for_missing_args("shared")
    def other(a, b=None, **kw):
        return a, b, kw

    with quor_config(write_config({"shared": {"a": 1, "b": 2, "extras": {"c": 3}}})):
        assert other() == (1, 2, {})
        obj = Builder()
        assert obj.method() == 1
    assert seen["self"] is obj and seen["b"] == 2
    assert seen["record"] == {"shared": {"a": 1, "b": 2}}  # self is never recorded


def test_decorated_functions_look_like_their_original():
    sig = inspect.signature(Builder.demo_op)
    assert str(sig) == "(features, label=None, splits=(0.8, 0.2, 0.0), seed=2, bias_params=None, **kw)"
    raw = Builder.__dict__["demo_op"].__func__
    assert raw.__name__ == "demo_op" and raw.__qualname__ == "Builder.demo_op"
    assert raw.__module__ == __name__ and raw.__doc__ == "Build a demo."
    assert inspect.unwrap(raw).__code__.co_name == "demo_op"
    assert str(inspect.signature(Builder().method)) == "(a, b=None)"
    assert pickle.loads(pickle.dumps(module_level)) is module_level
    assert module_level(1) == (1, 3)


def test_nested_calls_record_their_own_configuration():
    @use_config_for_missing_args
    def inner(x=1):
        return get_function_config()

    @use_config_for_missing_args
    def outer(y=2):
        before = get_function_config()
        during = inner()
        return before, during, get_function_config()

    before, during, after = outer()
    assert before == after == {"outer": {"y": 2}} and during == {"inner": {"x": 1}}

    @use_config_section_for_missing_args("same")
    def same(level, depth=0):
        mine = get_function_config()
        if depth == 0:
            same(level="inner", depth=1)
        return mine, get_function_config()

    mine, after_nested = same(level="outer")
    # the enclosing call keeps reporting the configuration it runs with
    assert mine == after_nested == {"same": {"level": "outer", "depth": 0}}
    assert config._current_overriden_config["same"] == {"level": "inner", "depth": 1}


def test_failing_function_restores_the_scan_names_and_keeps_its_record():
    @use_config_for_missing_args
    def fails(a=1):
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        fails(a=5)
    assert config._current_scan_names == [] and config._current_scan_configs == []
    assert config._current_overriden_config["fails"] == {"a": 5}

    @use_config_for_missing_args
    def needs(a, b):
        return a

    with pytest.raises(TypeError, match="b"):
        needs(1)
    assert config._current_overriden_config["needs"] == {"a": 1} and config._current_scan_names == []


@pytest.mark.parametrize("member, message", [
    ({k: v for k, v in BP.items() if k != "negative_outcome_label"}, "negative_outcome_label"),
    (dict(BP, colour="red"), "colour"),
    ([1, 2], "bias_params"),
])
def test_bad_bias_params_section_stops_before_the_call(write_config, member, message):
    called = []

    @use_config_for_missing_args
    def op(bias_params=None):
        called.append(bias_params)

    with quor_config(write_config({"op": {"bias_params": member}})):
        with pytest.raises(TypeError, match=message):
            op()
    assert called == [] and config._current_scan_names == [] and "op" not in config._current_overriden_config


def test_encoding_failures_other_than_type_errors_propagate():
    @use_config_for_missing_args
    def op(value):
        raise AssertionError("not called")

    op_record = {"value": 1}
    config._current_overriden_config["op"] = op_record
    circular = []
    circular.append(circular)
    with pytest.raises(ValueError, match="Circular"):
        op(circular)
    assert config._current_overriden_config["op"] is op_record and config._current_scan_names == []


def test_binding_follows_python():
    @use_config_for_missing_args
    def plain(a, b=2):
        return a, b

    @use_config_for_missing_args
    def variadic(a, *rest, key=0, **kw):
        return a, rest, key, kw, get_function_config()["variadic"]

    @use_config_for_missing_args
    def positional_only(a, b=5, /, c=0):
        return a, b, c

    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        plain(1, 2, 3)
    with pytest.raises(TypeError, match="multiple values for argument 'a'"):
        plain(1, a=2)
    a, rest, key, kw, record = variadic(1, 2, 3, key=4, z=5)
    assert (a, rest, key, kw) == (1, (2, 3), 4, {"z": 5})
    assert record == {"a": 1, "rest": (2, 3), "key": 4, "extras": {"z": 5}}
    assert positional_only(1, c=3) == (1, 5, 3)
    assert positional_only(1, 2) == (1, 2, 0)
    with pytest.raises(TypeError, match="positional-only"):
        positional_only(1, b=2)


def test_positional_only_parameters_fill_from_the_section(write_config):
    @use_config_for_missing_args
    def positional_only(a, b=5, /, c=0):
        return a, b, c

    with quor_config(write_config({"positional_only": {"a": 10, "b": 20}})):
        assert positional_only() == (10, 20, 0)
        assert positional_only(1) == (1, 20, 0)


def test_variadic_parameters_are_not_filled_from_the_section(write_config):
    @use_config_for_missing_args
    def op(*items, **options):
        return items, options

    with quor_config(write_config({"op": {"items": [1, 2], "options": {"x": 1}}})):
        assert op() == ((), {})


def test_stores_are_shared_across_threads(write_config):
    results = []
    with quor_config(write_config({"t": 1})):
        thread = threading.Thread(target=lambda: results.append(get_config()))
        thread.start()
        thread.join()
    assert results == [{"t": 1}]


def test_native_library_functions_take_their_arguments_from_a_section(write_config):
    from quor_lumbrel.core.utils import split_dataset

    split = use_config_section_for_missing_args("dataset")(split_dataset)
    assert list(inspect.signature(split).parameters) == ["df", "splits", "random_seed"]
    assert inspect.signature(split) == inspect.signature(split_dataset) and split.__wrapped__ is split_dataset
    with quor_config(write_config({"dataset": {"splits": [0.6, 0.2, 0.2], "random_seed": 4}})):
        assert split(range(20)) == split_dataset(range(20), [0.6, 0.2, 0.2], 4)
    assert config._current_overriden_config["dataset"] == {"splits": [0.6, 0.2, 0.2], "random_seed": 4}
