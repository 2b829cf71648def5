import json
import threading

import numpy as np
import pandas as pd
import pytest
from pydantic_ai import Agent

from quor_lumbrel.engine.entities.scanner import DataframeState, ModelState, UnstructuredState
from quor_lumbrel.engine.entities.scanner.datastate_objects import NumpyArrayState
from quor_lumbrel.engine.entities.scanner.agentstate_objects import PydanticAgentState
from quor_lumbrel.engine.implementations.scanner.scan_results import CodeScannerResult, _NodeRecord
from quor_lumbrel.engine.interfaces.scanner import AbstractCodeScannerResult


class Clf:
    def fit(self, X, y):
        return self

    def predict(self, X):
        return X


def frame(rows=1, cols=("a",)):
    return pd.DataFrame({c: list(range(rows)) for c in cols})


def data(name=None, line=1, stack=("main",), value=None, rows=1, cols=("a",)):
    return DataframeState(line_no=line, value=frame(rows, cols) if value is None else value,
                          names={name} if name else set(), state_name=name, func_stack=stack)


def model(name="model", line=1, stack=("main",), value=None):
    return ModelState(line_no=line, value=Clf() if value is None else value, names={name} if name else set(),
                      state_name=name, func_stack=stack)


def unstructured(name="u", line=1, stack=("main",), value=None):
    return UnstructuredState(line_no=line, value=[1] if value is None else value, names={name} if name else set(),
                             state_name=name, func_stack=stack)


@pytest.fixture(scope="module")
def agent_value():
    return Agent("test")


def agent(value, name="agent", line=1, stack=("main",)):
    return PydanticAgentState(line_no=line, value=value, names={name} if name else set(), state_name=name,
                              func_stack=stack)


def stored(*states):
    r = CodeScannerResult()
    for s in states:
        r.add_result(s)
    return r


def link(parent, child):
    child.parent.add(parent)
    parent.children.add(child)


class TestStore:
    def test_new_result(self):
        r = CodeScannerResult()
        assert isinstance(r, AbstractCodeScannerResult)
        assert r.values == [] and r.scan_errors is None and r.imports == ""
        assert type(r._results_lock) is type(threading.RLock())
        assert r._all_objects == {}
        assert _NodeRecord(distance=1.0, path=[]).distance == 1.0

    def test_merge_keeps_first_and_unions_names(self):
        df = frame()
        first = data("df", line=1, value=df)
        r = stored(first, data("other", line=9, value=df))
        assert r.values == [first] and r.values[0] is first
        assert first.names == {"df", "other"} and first.line_no == 1 and first.state_name == "df"

    def test_store_order_and_values_snapshot(self):
        df = frame()
        a, b = data("a", value=df, stack=("main",)), data("b", value=df, stack=("main", "f,h1"))
        r = stored(a, b)
        assert list(r._all_objects) == [(id(df), ("main",)), (id(df), ("main", "f,h1"))]
        v1, v2 = r.values, r.values
        assert v1 == [a, b] and v1 is not v2
        v1.pop()
        assert r.values == [a, b]

    def test_id_lookups(self):
        df = frame()
        m = model(value=Clf())
        a, b = data("a", value=df, stack=("main", "f,h")), data("b", value=df, stack=("main",))
        u = unstructured(value=m.value, stack=())
        r = stored(u, a, b, m)
        assert r.get_state_by_object_id(id(df)) is a
        assert r.get_dataframe_state_by_object_id(id(df)) is a
        assert r.get_states_by_object_id(id(df)) == [a, b]
        assert r.get_state_by_id_and_func_stack(id(df), ("main",)) is b
        assert r.get_state_by_id_and_func_stack(id(df), ("other",)) is None
        assert r.get_dataframe_state_by_object_id(id(m.value)) is None  # only a model and an unstructured state
        assert r.get_model_state_by_object_id(id(m.value)) is m
        assert r.get_state_by_object_id(id(m.value)) is u
        for missing in (r.get_state_by_object_id(1), r.get_dataframe_state_by_object_id(1),
                        r.get_model_state_by_object_id(1)):
            assert missing is None
        assert r.get_states_by_object_id(1) == []

    def test_scan_errors_setter_accepts_anything(self):
        r = CodeScannerResult()
        r.scan_errors = {"type": "X"}
        assert r.scan_errors == {"type": "X"}
        r.scan_errors = None
        assert r.scan_errors is None


class TestBestByStack:
    @pytest.fixture
    def df(self):
        return frame(rows=0)  # an empty frame is falsy; presence still counts

    @pytest.mark.parametrize(
        "stored_stacks, request_stack, expected_index",
        [
            ([("main",), ()], ("main", "load,h1"), 0),                      # deepest enclosing
            ([("main",), ("main", "f,h1", "g,h2")], ("main", "f,h1"), 0),   # deeper is no prefix
            ([("main", "lo")], ("main", "load,h1"), 0),                     # text prefix inside an entry
            ([("main,x",), ("main",)], ("main", "x"), 0),                   # entry boundaries do not count
            ([("main", "a"), ("main", "b")], ("main", "c"), 0),             # fallback: fewest, first
            ([("main", "a,h1", "b,h2"), ("main", "c,h3")], ("main", "d,h4"), 1),
            ([("main", "x"), ("main", "y")], ("main", "x", "z"), 0),
            ([(), ("main",)], (), 0),
            ([("main",), ("",)], (), 1),                                     # a single empty entry joins to ""
        ],
    )
    def test_selection(self, df, stored_stacks, request_stack, expected_index):
        states = [data(f"s{i}", value=df, stack=s) for i, s in enumerate(stored_stacks)]
        r = stored(*states)
        assert r.get_best_state_by_id_and_func_stack(id(df), request_stack) is states[expected_index]
        assert r.get_dataframe_by_id_and_func_stack(id(df), request_stack) is states[expected_index]

    def test_ties_go_to_store_order(self, df):
        a, b = data("a", value=df, stack=("main", "x")), data("b", value=df, stack=("main", "xy"))
        r = stored(a, b)
        assert r.get_best_state_by_id_and_func_stack(id(df), ("main", "xyz")) is a

    def test_exact_key_wins(self, df):
        short = data("short", value=df, stack=("main",))
        deep = data("deep", value=df, stack=("main", "f"))
        r = stored(deep, short)
        assert r.get_best_state_by_id_and_func_stack(id(df), ("main",)) is short

    def test_kind_filters(self, agent_value):
        value = agent_value
        u = UnstructuredState(line_no=1, value=value, names={"u"}, func_stack=("main", "f"))
        a_outer = agent(value, stack=("main",))
        r = stored(u, a_outer)
        assert r.get_best_state_by_id_and_func_stack(id(value), ("main", "f")) is u
        assert r.get_agent_by_id_and_func_stack(id(value), ("main", "f")) is a_outer
        assert r.get_dataframe_by_id_and_func_stack(id(value), ("main", "f")) is None
        assert r.get_best_state_by_id_and_func_stack(12345, ("main",)) is None


class TestKindAndNameLookups:
    @pytest.fixture
    def scan(self, agent_value):
        m5, m9 = model("model", line=5), model("model", line=9)
        d1, d2 = data("df", line=2), data("df", line=3)
        dm = model("df", line=4)
        both = data("x", line=6)
        both.names.add("y")
        ag = agent(agent_value, "bot", line=7)
        un = unstructured("u", line=8)
        nameless = data(None, line=10)
        r = stored(m5, d1, d2, dm, both, ag, un, m9, nameless)
        return r, locals()

    def test_name_and_line(self, scan):
        r, s = scan
        assert r.get_model_state("model") is s["m5"]
        assert r.get_model_state("model", line_number=9) is s["m9"]
        assert r.get_model_state("model", 7) is None
        assert r.get_model_state("model", 0) is s["m5"]
        assert r.get_dataframe_state("df") is s["d1"] and r.get_model_state("df") is s["dm"]
        assert r.get_model_state("x") is None and r.get_dataframe_state("y") is s["both"]
        assert r.get_agent_state("bot") is s["ag"] and r.get_agent_state("df") is None

    def test_name_lists(self, scan):
        r, s = scan
        assert sorted(r.list_dataframes()) == ["df", "x", "y"]
        assert sorted(r.list_models()) == ["df", "model"]
        assert r.list_agents() == ["bot"]
        assert CodeScannerResult().list_dataframes() == []

    def test_typed_lists(self, scan):
        r, s = scan
        assert r.get_models() == [s["m5"], s["dm"], s["m9"]]
        assert r.get_dataframes() == [s["d1"], s["d2"], s["both"], s["nameless"]]
        assert r.get_agent_states() == [s["ag"]] and r.get_unstructured_states() == [s["un"]]
        assert r.get_models() is not r.get_models()

    def test_last_state_from_func_name(self):
        a = data("a", stack=("main", "train_model,h1"))
        b = data("b", stack=("main", "train,h2"))
        c = data("c", stack=())
        d = data("d", stack=("main",))
        r = stored(a, b, c)
        assert r.get_last_state_from_func_name("train") is b
        assert r.get_last_state_from_func_name("train_m") is a
        assert r.get_last_state_from_func_name("") is b
        assert r.get_last_state_from_func_name("nothing") is None
        r.add_result(d)
        assert r.get_last_state_from_func_name("") is d

    def test_clear(self, scan):
        r, s = scan
        r.scan_errors = {"type": "E"}
        r.imports = "import os"
        r.clear()
        assert r.get_models() == [] and r.values == [] and r.get_state_by_object_id(id(s["m5"].value)) is None
        assert r.scan_errors == {"type": "E"} and r.imports == "import os"
        r.add_result(s["d1"])
        assert r.get_dataframe_state_by_object_id(id(s["d1"].value)) is s["d1"]


class TestIndexFollowsStore:
    def test_outside_changes_and_replacement(self):
        df = frame()
        a, b = data("a", value=df, stack=("main",)), data("b", value=df, stack=("main", "f"))
        r = stored(a, b)
        assert r.get_states_by_object_id(id(df)) == [a, b]
        del r._all_objects[(id(df), ("main",))]
        assert r.get_states_by_object_id(id(df)) == [b]
        r._all_objects[(id(df), ("main",))] = a
        assert r.get_states_by_object_id(id(df)) == [b, a]
        r._all_objects = {(id(df), ("x",)): a}
        assert r.get_state_by_object_id(id(df)) is a and r.get_states_by_object_id(id(df)) == [a]

    def test_store_of_other_shape(self):
        df = frame()
        a = data("a", value=df)
        r = CodeScannerResult()
        r._all_objects = {("not-an-int", ("main",)): unstructured(), (id(df), ("main",)): a}
        assert r.get_state_by_object_id(id(df)) is a

    def test_concurrent_insertion_and_reads(self):
        r = CodeScannerResult()
        values = [frame() for _ in range(50)]
        stop = threading.Event()
        errors = []

        def writer():
            try:
                for i in range(4000):
                    r.add_result(data(f"n{i}", value=values[i % 50], stack=("main", f"f{i}")))
            except Exception as e:  # noqa: BLE001
                errors.append(e)
            finally:
                stop.set()

        def reader():
            try:
                while not stop.is_set():
                    r.values
                    r.list_dataframes()
                    r.get_dataframes()
                    r.get_model_state("n1")
                    r.get_last_state_from_func_name("f")
                    r.get_states_by_object_id(id(values[3]))
                    r.get_dataframe_by_id_and_func_stack(id(values[3]), ("main", "f3"))
                    r.candidate_test_states
            except Exception as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert len(r.values) == 4000 and len(r.get_states_by_object_id(id(values[3]))) == 80

    def test_lock_is_reentrant_across_operations(self):
        df = frame()
        r = stored(data("a", value=df))
        with r._results_lock:
            r.add_result(data("b", value=df, stack=()))
            assert r.get_best_state_by_id_and_func_stack(id(df), ("main",)).names == {"a"}
            r.remove_nameless_states()
            r.clear()


class TestCleanUp:
    def test_remove_invalid_modelstates(self, agent_value):
        class StaticPredict(Clf):
            predict = staticmethod(lambda X: X)

        class NoPredict:
            def fit(self, X, y):
                return self

        plain = Clf()
        plain.predict = lambda X: X  # a plain function on the instance
        missing = NoPredict()
        missing.predict = lambda X: X  # passes validation, then goes away
        keep = model("keep")
        drop_static = model("s", value=StaticPredict())
        drop_plain = model("p", value=plain)
        drop_missing = model("m", value=missing)
        del missing.predict
        d, u, a = data("d"), unstructured("u"), agent(agent_value)
        r = stored(d, drop_static, keep, drop_plain, u, drop_missing, a)
        r.remove_invalid_modelstates()
        assert r.values == [d, keep, u, a]

    def test_remove_nameless_states(self, agent_value):
        parent = data("p")
        nameless = data(None)
        child = data("c")
        link(parent, nameless)
        link(nameless, child)
        lone_u, lone_a = unstructured(None), agent(agent_value, None)
        r = stored(parent, nameless, child, lone_u, lone_a)
        r.remove_nameless_states()
        assert r.values == [parent, child, lone_u, lone_a]
        assert nameless not in parent.children and nameless.children == {child}

    def test_nameless_data_a_model_links_stays_found_by_object_id(self):
        # fit(X, df.y.values), predict(X.values): data no variable holds.
        parent, features = data("X"), data("X_test")
        labels, scored, scored_labels, loose = data(None), data(None), data(None), data(None)
        link(parent, labels)
        fitted = model()
        fitted.training_dataset, fitted.training_labels = features, labels
        fitted.validation_dataset.append(scored)
        fitted.validation_labels.append(scored_labels)
        r = stored(parent, labels, features, scored, loose, scored_labels, fitted)
        r.remove_nameless_states()
        # The store and what lists it are as before: named states and the model.
        assert r.values == [parent, features, fitted]
        assert r.get_dataframes() == [parent, features] and sorted(r.list_dataframes()) == ["X", "X_test"]
        assert labels not in parent.children and labels.parent == {parent}
        for kept in (labels, scored, scored_labels):
            assert r.get_dataframe_state_by_object_id(kept.object_id) is kept
            assert r.get_state_by_object_id(kept.object_id) is kept
            assert r.get_states_by_object_id(kept.object_id) == [kept]
            assert r.get_model_state_by_object_id(kept.object_id) is None
        # A nameless state no model links is gone.
        assert r.get_states_by_object_id(loose.object_id) == []
        assert r.get_dataframe_state_by_object_id(loose.object_id) is None
        assert r.get_state_by_object_id(features.object_id) is features
        r.clear()
        assert r.get_dataframe_state_by_object_id(labels.object_id) is None

    def test_get_or_add_state_from_dataframe(self):
        df = frame()
        r = CodeScannerResult()
        s = r.get_or_add_state_from_dataframe(df, 12)
        assert r.values == [s] and s.line_no == 12 and s.names == set() and s.func_stack == ()
        assert r.get_or_add_state_from_dataframe(df, 13) is s and len(r.values) == 1

        other = frame()
        existing = data("e", value=other, stack=("main", "f"))
        r.add_result(existing)
        assert r.get_or_add_state_from_dataframe(other, 1) is existing
        empty = frame(rows=0)
        r.add_result(data("z", value=empty))
        assert r.get_or_add_state_from_dataframe(empty, 2).names == {"z"}

    def test_get_or_add_rejects_unsupported_values(self):
        r = CodeScannerResult()
        with pytest.raises(ValueError) as err:
            r.get_or_add_state_from_dataframe([1, 2], 12)
        assert str(err.value) == "Dataset on line number: 12 is of unsupported data type: <class 'list'>"
        assert r.values == []

    def test_validation_labels(self):
        m = model()
        r = stored(m)
        assert r.get_validation_dfstate(m) is None
        features = data("X_val", rows=3, cols=("a", "b"))
        m.validation_dataset.append(features)
        nameless1, nameless2 = data(None, rows=3, cols=("y",)), data(None, rows=3, cols=("y",))
        wrong_len, two_cols = data("w", rows=4, cols=("y",)), data("t", rows=3, cols=("a", "b"))
        r = stored(m, features, wrong_len, two_cols, nameless1, nameless2)
        got = r.get_validation_dfstate(m)
        assert got is nameless1 and nameless1.names == {"validation_labels"} and nameless2.names == set()
        assert r.get_validation_dfstate(m) is nameless1

        named = data("y_val", rows=3, cols=("y",))
        r2 = stored(m, data(None, rows=3, cols=("y",)), named)
        assert r2.get_validation_dfstate(m) is named and named.names == {"y_val"}

        # a series is one feature; two columns of one name are still two
        twice = frame(3, ("a", "b")).rename(columns={"b": "a"})
        series = data("s", value=frame(3, ("y",))["y"])
        r3 = stored(m, data("d", value=twice), series)
        assert r3.get_validation_dfstate(m) is series

    def test_validation_labels_belong_to_the_scored_rows(self):
        import astroid

        # A column of the scored frame is one of its features, even as the only candidate.
        scored = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [5.0, 6.0, 7.0, 8.0]}, index=[7, 3, 9, 1])
        m = model()
        features = data("X", value=scored)
        m.validation_dataset.append(features)
        column = data(None, value=scored.a.copy())
        assert stored(m, features, column).get_validation_dfstate(m) is None and column.names == set()
        # The same name with other values (the column a frame made by `assign` replaced) is a feature too: the
        # tests would refuse it beside the features as a second column of that name. Another name is not.
        other = data(None, value=scored.a * 2)
        assert stored(m, features, column, other).get_validation_dfstate(m) is None and other.names == set()
        one_column = data(None, value=(scored.a * 2).to_frame())
        assert stored(m, features, one_column).get_validation_dfstate(m) is None
        renamed = data(None, value=(scored.a * 2).rename("y"))
        assert stored(m, features, column, other, renamed).get_validation_dfstate(m) is renamed

        # Of two halves of one length, the one with the scored rows' index, wherever it stands.
        first, second = pd.Series([0, 1, 0, 1], index=[0, 2, 4, 6]), pd.Series([1, 1, 0, 0], index=[7, 3, 9, 1])
        train_labels, test_labels = data("y_train", value=first), data("y_test", value=second)
        assert stored(m, features, train_labels, test_labels).get_validation_dfstate(m) is test_labels
        # The scored rows' labels in another order (the rows sorted or sampled) still belong to them; of such
        # labels and labels in the rows' own order, the latter.
        reordered = data("y_test", value=second.iloc[[2, 0, 3, 1]])
        assert stored(m, features, train_labels, reordered).get_validation_dfstate(m) is reordered
        assert stored(m, features, reordered, test_labels).get_validation_dfstate(m) is test_labels
        # Repeated row labels in another order are no such labels: the first named candidate is taken.
        repeating = model()
        repeating.validation_dataset.append(data("X", value=scored.set_axis([7, 9, 7, 1])))
        y_rep = data("y_rep", value=pd.Series([1, 1, 0, 0], index=[7, 7, 9, 1]))
        assert stored(repeating, train_labels, y_rep).get_validation_dfstate(repeating) is train_labels
        assert stored(repeating, y_rep, train_labels).get_validation_dfstate(repeating) is y_rep
        # Features the model was fitted on take the labels it was fitted with.
        m.training_dataset, m.training_labels = features, test_labels
        assert stored(m, features, data("s", value=second * 0), test_labels).get_validation_dfstate(m) is test_labels
        m.training_dataset = m.training_labels = None

        # Arrays of one split call: the part of the features' own position (train, test, train, test).
        node = astroid.extract_node("X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.5)")
        arrays = {}
        for name, size in [("X_train", 2), ("X_test", 2), ("y_train", 1), ("y_test", 1)]:
            value = np.arange(8.0).reshape(4, 2) if size == 2 else np.arange(4.0)
            arrays[name] = NumpyArrayState(line_no=3, value=value, names={name}, state_name=name, func_stack=("main",),
                                           node=node)
        for scored_name, expected in [("X_test", "y_test"), ("X_train", "y_train")]:
            m = model()
            m.validation_dataset.append(arrays[scored_name])
            # The training part stored first, as the first match it would be taken.
            r = stored(m, arrays["y_train"], arrays["y_test"], arrays["X_train"], arrays["X_test"])
            assert r.get_validation_dfstate(m) is arrays[expected]
            r = stored(m, arrays["y_test"], arrays["y_train"], arrays["X_train"], arrays["X_test"])
            assert r.get_validation_dfstate(m) is arrays[expected]

        # Arrays of other statements: the one sharing a parent with the features.
        test_part, train_part = data("test"), data("train")
        X_test = NumpyArrayState(line_no=5, value=np.zeros((3, 2)), names={"X_test"}, state_name="X_test",
                                 func_stack=("main",))
        y_train, y_test = (NumpyArrayState(line_no=line, value=np.zeros(3), names={n}, state_name=n,
                                           func_stack=("main",)) for n, line in [("y_train", 4), ("y_test", 6)])
        link(test_part, X_test), link(train_part, y_train), link(test_part, y_test)
        m = model()
        m.validation_dataset.append(X_test)
        assert stored(m, train_part, test_part, y_train, X_test, y_test).get_validation_dfstate(m) is y_test

        # A second dataset scored gets labels of its own rows, not of the first one's.
        m = model()
        m.validation_dataset.append(data("X_train", rows=4, cols=("a", "b")))
        y_train, y_test = data("y_train", rows=4, cols=("y",)), data("y_test", rows=2, cols=("y",))
        r = stored(m, y_train, y_test)
        assert r.get_validation_dfstate(m) is y_train
        m.validation_dataset.append(data("X_test", rows=2, cols=("a", "b")))
        assert r.get_validation_dfstate(m) is y_test

    def test_parent_or_existing_state(self):
        df = frame()
        top, f1 = data("a", value=df, stack=("main",)), data("b", value=df, stack=("main", "f1"))
        step = data("c", value=df, stack=("main", "step12"))
        r = stored(top, f1, step)
        assert r.get_parent_or_existing_state(df, ("main", "f1", "g2")) is f1
        assert r.get_parent_or_existing_state(df, ("main", "f1")) is f1
        assert r.get_parent_or_existing_state(df, ("main", "h3")) is top
        assert r.get_parent_or_existing_state(df, ("other",)) is None
        assert r.get_parent_or_existing_state(df, ("main", "step123")) is top
        assert r.get_parent_or_existing_state(frame(), ("main",)) is None

    def loop_scan(self):
        before = data("df", line=2)
        its = [data("df", line=5) for _ in range(3)]
        same_line = data("other", line=5)
        x = data("x", line=6)
        link(its[1], x)
        source = data("src", line=1)
        for it in its:
            link(source, it)
        r = stored(source, before, *its, same_line, x)
        return r, source, before, its, same_line, x

    def test_loop_vars_fold_iterations(self):
        r, source, before, its, same_line, x = self.loop_scan()
        r.clean_up_loop_vars({("df", 5)})
        assert r.values == [source, before, same_line, x, its[0]]
        assert x.parent == {its[0]}
        # the links stay two-way: the kept instance knows its new child, and the
        # dropped instances are no longer reachable from their parents
        assert x in its[0].children
        assert source.children == {its[0]}

    def test_loop_vars_empty_set_leaves_store(self):
        r, *_ = self.loop_scan()
        before = list(r._all_objects)
        r.clean_up_loop_vars(set())
        assert list(r._all_objects) == before

    def test_loop_vars_several_pairs(self):
        a = [data("a", line=5) for _ in range(2)]
        b = [data("b", line=6) for _ in range(2)]
        y = data("y", line=7)
        link(a[1], y)
        link(b[1], y)
        r = stored(a[0], b[0], a[1], b[1], y)
        r.clean_up_loop_vars({("b", 6), ("a", 5)})
        assert r.values == [y, a[0], b[0]]
        assert y.parent == {a[0], b[0]}
        assert y in a[0].children and y in b[0].children


class TestLineageAndCandidates:
    def chain(self):
        a, b, c = data("a", line=1), data("b", line=2), data("c", line=3)
        link(a, b)
        link(b, c)
        return a, b, c

    def test_graph_formats(self):
        a, b, c = self.chain()
        r = stored(a, b, c, model())
        assert r.create_full_lineage_graph().lstrip().startswith(("digraph", "strict digraph"))
        parsed = json.loads(r.create_full_lineage_graph("json"))
        assert "objects" in parsed and "edges" in parsed
        with pytest.raises(ValueError):
            r.create_full_lineage_graph("svg")
        only_models = stored(model("m1"), model("m2", value=Clf()))
        assert only_models.create_full_lineage_graph().lstrip().startswith(("digraph", "strict digraph"))
        assert only_models.candidate_test_states == only_models.values

    def test_shortest_path(self):
        a, b, c = self.chain()
        r = stored(a, b, c)
        assert r.get_shortest_path(parent_node=a, child_node=c) == [c, b, a]
        assert r.get_shortest_path(parent_node=c, child_node=a) == []
        stranger = data("s")
        assert r.get_shortest_path(stranger, stranger) == [stranger]
        assert r.get_shortest_path(parent_node=stranger, child_node=c) == []

    def test_shortest_of_two_chains_and_ties(self):
        top = data("top")
        left, right, mid1, mid2 = data("l"), data("r"), data("m1"), data("m2")
        bottom = data("bottom")
        # two chains of equal length (needs a tie-breaker) and one longer
        link(top, left)
        link(top, right)
        link(left, bottom)
        link(right, bottom)
        link(top, mid1)
        link(mid1, mid2)
        link(mid2, bottom)
        r = stored(top, left, right, mid1, mid2, bottom)
        path = r.get_shortest_path(parent_node=top, child_node=bottom)
        assert len(path) == 3 and path[0] is bottom and path[-1] is top and path[1] in (left, right)

    def test_non_data_parent_ends_the_chain(self):
        a, b, c = self.chain()
        u = unstructured("u")
        c.parent = {u}
        r = stored(a, b, c, u)
        assert r.get_shortest_path(parent_node=a, child_node=c) == []

    def test_candidates(self):
        root = data("root", line=1)  # loaded and transformed, no other role
        mid = data("mid", line=2)
        labels = data("labels", line=3)
        leaf = data("leaf", line=4)
        lone = data("lone", line=5)
        link(root, mid)
        link(mid, labels)
        link(labels, leaf)
        m = model("m", line=6)
        m.training_labels = labels
        link(root, m)
        link(m, leaf)
        r = stored(root, mid, labels, leaf, lone, m)
        assert r.candidate_test_states == [root, labels, leaf, lone, m]
        assert r.debug_candidate_test_states == [labels, leaf, lone, m]
        assert r.candidate_test_states is not r.candidate_test_states
        assert CodeScannerResult().candidate_test_states == []

    def test_common_ancestors_are_candidates(self):
        source = data("source")
        split = data("split")
        train, val = data("train"), data("val")
        link(source, split)
        link(split, train)
        link(split, val)
        tail = data("tail")
        link(train, tail)
        link(val, tail)
        m = model()
        m.training_dataset = train
        m.validation_dataset.append(val)
        r = stored(source, split, train, val, tail, m)
        assert r.training_validation_common_ancestors == {split}
        assert split in r.debug_candidate_test_states and source not in r.debug_candidate_test_states


class TestCommonAncestors:
    def test_pairs(self):
        s = data("s")
        t, v = data("t"), data("v")
        link(s, t)
        link(s, v)
        tl, vl = data("tl"), data("vl")
        link(s, tl)
        link(s, vl)
        m = model()
        assert stored(m).training_validation_common_ancestors == set()
        m.validation_dataset.append(v)
        assert stored(m).training_validation_common_ancestors == set()  # no training dataset
        m.training_dataset = t
        m.training_labels = tl
        assert stored(m).training_validation_common_ancestors == {s}  # labels have no validation yet
        m.validation_labels.append(vl)
        m.validation_dataset.append(t)  # the same state: itself
        assert stored(m).training_validation_common_ancestors == {s, t}

    def test_validation_derived_from_training(self):
        p1, p2 = data("p1"), data("p2")
        t = data("t")
        link(p1, t)
        link(p2, t)
        v = data("v")
        link(t, v)
        m = model()
        m.training_dataset = t
        m.validation_dataset.append(v)
        assert stored(m).training_validation_common_ancestors == {p1, p2}
        orphan = data("o")
        vo = data("vo")
        link(orphan, vo)
        m2 = model("m2", value=Clf())
        m2.training_dataset = orphan
        m2.validation_dataset.append(vo)
        assert stored(m2).training_validation_common_ancestors == set()
