import uuid

import astroid
import numpy as np
import pandas as pd
import pydantic
import pytest

from quor_lumbrel.engine.entities.scanner import (
    AbstractAgentState,
    AbstractDataState,
    ClassifierProtocol,
    DataframeState,
    DataStateType,
    FunctionMapping,
    ModelState,
    State,
    UnstructuredState,
)
from quor_lumbrel.engine.entities.scanner import base_state_objects as bso

MOD = "quor_lumbrel.engine.entities.scanner.base_state_objects"


class Model:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def ds(name=None, value=None, **kw):
    names = {name} if name else set()
    return DataframeState(line_no=1, value=pd.DataFrame() if value is None else value, names=names, **kw)


def link(child, parent):
    child.parent.add(parent)
    parent.children.add(child)


# ---------------------------------------------------------------- records


def test_module_names_and_constants():
    assert bso.ID_UNIQUE_CARDINALITY_THRESHOLD == 0.9 and bso.NUM_DATE_SAMPLES == 100
    assert bso.FeatureType.__contravariant__ and bso.TargetType.__contravariant__
    assert not bso.T.__contravariant__ and not bso.NNFeatureType.__covariant__
    for cls in (State, FunctionMapping, AbstractDataState, ModelState, UnstructuredState, bso.StateParent):
        assert cls.__module__ == MOD and cls.__qualname__ == cls.__name__
    assert State.__eq__.__qualname__ == "State.__eq__" and State.__eq__.__module__ == MOD
    assert State.__bases__[:2] == (pydantic.BaseModel, bso.StateParent)
    assert bso.StateParent.__bases__ == (object,)


def test_function_mapping_defaults_and_metadata():
    a, b = FunctionMapping(), FunctionMapping()
    assert a.function_name == "Anonymous" and a.function_arguments == set()
    assert a.function_id.version == 4 and a.function_id != b.function_id
    assert FunctionMapping.__hash__ is None
    assert a.metadata_json() == {
        "function_name": "Anonymous",
        "function_id": str(a.function_id),
        "dataset_function_arguments": [],
    }
    arg = uuid.uuid4()
    m = FunctionMapping(function_name="dropna", function_arguments={str(arg)}).metadata_json()
    assert list(m) == ["function_name", "function_id", "dataset_function_arguments"]
    assert m["dataset_function_arguments"] == [str(arg)]


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_ids_are_random_uuids_of_version_4_also_after_a_fork():
    import os
    import pickle

    ids = [FunctionMapping().function_id for _ in range(300)] + [State(line_no=1, value=1).state_id for _ in range(300)]
    assert len(set(ids)) == len(ids)
    for made in ids[::37]:
        assert type(made) is uuid.UUID and made.version == 4 and made.variant == uuid.RFC_4122
        assert made.is_safe is uuid.SafeUUID.unknown
        assert uuid.UUID(str(made)) == made and hash(uuid.UUID(made.hex)) == hash(made)
        assert pickle.loads(pickle.dumps(made)) == made
        with pytest.raises(TypeError):
            made.int = 0
    # a forked child draws its own ids, not the parent's next ones
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.write(write, FunctionMapping().function_id.bytes)
        os._exit(0)
    os.close(write)
    child = os.read(read, 16)
    os.close(read)
    os.waitpid(pid, 0)
    assert len(child) == 16 and child != FunctionMapping().function_id.bytes


def test_state_fields_defaults_and_dump():
    s = State(line_no=3, value=pd.DataFrame({"a": [1]}), func_stack=["main", "f,1"], names=["x"])
    assert s.func_stack == ("main", "f,1") and s.names == {"x"} and s.state_id.version == 4
    assert list(s.metadata_json()) == [
        "state_id", "names", "state_name", "line_no", "value", "parent_func_mapping", "func_stack",
    ]
    assert s.metadata_json()["value"] is s.value
    text = repr(s)
    assert "parent" not in text.replace("parent_func_mapping", "") and "children" not in text and "node=" not in text
    assert list(UnstructuredState(line_no=1, value=1).metadata_json())[-1] == "library_used"
    other = State(line_no=1, value=2)
    s.parent.add(other)
    s.names.add("y")
    assert other.parent == set() and other.names == set() and other.children == set()
    node = astroid.extract_node("a = f(b)")
    assert State(line_no=1, value=1, node=node).node is node


@pytest.mark.parametrize("kwargs", [
    {"value": 1},
    {"line_no": 1},
    {"line_no": 1, "value": 1, "node": "a = 1"},
    {"line_no": 1, "value": 1, "names": "abc"},
])
def test_state_construction_refused(kwargs):
    with pytest.raises(pydantic.ValidationError):
        State(**kwargs)


def test_generic_parameter_checks_value():
    assert State[int](line_no=1, value=3).value == 3
    with pytest.raises(pydantic.ValidationError):
        State[int](line_no=1, value="x")


def test_identity_by_object_and_stack():
    df = pd.DataFrame({"a": [1]})
    a = DataframeState(line_no=1, value=df, names={"x"})
    b = UnstructuredState(line_no=9, value=df, state_name="other")
    assert a == b and hash(a) == hash(b) == hash((id(df), ()))
    assert a.object_id == id(df) and a.state_id != b.state_id
    states = {a}
    assert b in states
    states.add(b)
    assert len(states) == 1
    assert DataframeState(line_no=1, value=df, func_stack=("f",)) != a
    assert DataframeState(line_no=1, value=df.copy()) != a
    for other in (a.object_id, None, "x", (id(df), ())):
        assert (a == other) is False
    for value in (5, None, "x", object(), df):
        for stack in ((), ("m",), ("main", "f,1", "for x in y,2")):
            s = State(line_no=1, value=value, func_stack=stack)
            assert hash(s) == hash((id(value), stack))


def test_equality_never_reads_the_value():
    class Loud:
        def __eq__(self, other):
            raise AssertionError("value compared")

        def __hash__(self):
            raise AssertionError("value hashed")

    v = Loud()
    a, b = State(line_no=1, value=v), State(line_no=2, value=v)
    assert a == b and hash(a) == hash(b)


# ---------------------------------------------------------------- kinds


def test_datastate_type_text_forms():
    assert DataStateType.LABELS == "labels" and hash(DataStateType.LABELS) == hash("labels")
    assert DataStateType("dataset") is DataStateType.DATASET
    assert f"{DataStateType.GENERIC}" == "DataStateType.GENERIC" == str(DataStateType.GENERIC)
    assert "x" + DataStateType.GENERIC == "xgeneric"
    assert [m.value for m in DataStateType] == ["generic", "dataset", "labels"]
    assert issubclass(DataStateType, str) and DataStateType.__module__ == MOD


def test_datastate_type_field():
    assert ds().datastate_type is DataStateType.GENERIC and ds().is_lazy is False
    assert ds(datastate_type="labels").datastate_type is DataStateType.LABELS
    with pytest.raises(pydantic.ValidationError):
        ds(datastate_type="features")


def test_classifier_protocol():
    class OnlyFit:
        def fit(self, x, y):
            return self

    class NonePredict:
        fit = lambda self, *a: self  # noqa: E731
        predict = None

    assert isinstance(Model(), ClassifierProtocol)
    assert not isinstance(OnlyFit(), ClassifierProtocol)
    assert not isinstance(NonePredict(), ClassifierProtocol)
    assert ClassifierProtocol.__doc__ == "A protocol that defines the interface for classifier models."
    assert bso.PyTorchNNProtocol.__doc__ == "Protocol for PyTorch-like neural network modules."
    assert bso.PyTorchNNProtocol.__protocol_attrs__ == {"forward", "parameters", "__call__"}
    with pytest.raises(pydantic.ValidationError):
        ModelState(line_no=1, value=NonePredict())


@pytest.mark.parametrize("cls, missing", [
    (AbstractDataState, {"features", "dataframe", "__len__"}),
    (AbstractAgentState, {"system_prompt", "tools", "model"}),
])
def test_abstract_kinds_refuse_instantiation(cls, missing):
    assert cls.__abstractmethods__ == frozenset(missing)
    with pytest.raises(TypeError, match="abstract"):
        cls(line_no=1, value=1)


def test_subclass_missing_len_is_abstract():
    class NoLen(AbstractDataState):
        @property
        def features(self):
            return []

        @property
        def dataframe(self):
            return pd.DataFrame()

    with pytest.raises(TypeError, match="__len__"):
        NoLen(line_no=1, value=1)


def test_model_state_links():
    m1, m2 = ModelState(line_no=1, value=Model()), ModelState(line_no=1, value=Model())
    d = ds("x")
    m1.validation_dataset.append(d)
    assert m2.validation_dataset == [] and m1.validation_dataset[0] is d
    m3 = ModelState(line_no=1, value=Model(), training_dataset=d)
    assert m3.training_dataset is d
    assert isinstance(m3, bso.ModelDataset) and isinstance(m3, State)


# ---------------------------------------------------------------- lineage walks


@pytest.fixture
def diamond():
    R, A, B, C, D = (ds(n) for n in "RABCD")
    link(A, R)
    link(B, A)
    link(C, A)
    link(D, B)
    link(D, C)
    return R, A, B, C, D


def test_ancestry_on_diamond(diamond):
    R, A, B, C, D = diamond
    assert D._get_ancestors() == {B: 1, C: 1, A: 2, R: 3}
    assert B.get_lowest_common_ancestor_states(comparison_state=C) == {A}
    assert B.get_lowest_common_ancestor_states(comparison_state=B) == {B}
    assert D.is_descendent(R) and D.is_descendent(A) and not D.is_descendent(D) and not R.is_descendent(D)
    assert bso.get_redundant_ancestors(ancestors={A, R}) == {R}
    assert D.get_all_states_between(parent_state=R) == {A, B, C}


def test_ancestry_of_parentless_state():
    s, other = ds("s"), ds("o")
    assert s._get_ancestors() == {} and not s.is_descendent(other)
    assert s.get_all_states_between(parent_state=other) == set()
    assert s.get_lowest_common_ancestor_states(comparison_state=other) == set()
    nodes, edges = set(), set()
    s._build_lineage_graph(nodes, edges)
    assert nodes == {s} and edges == set()


def test_lowest_common_ancestor_with_own_parent():
    Q, R, P, S = (ds(n) for n in "QRPS")
    link(R, Q)
    link(P, R)
    link(S, P)
    assert S.get_lowest_common_ancestor_states(comparison_state=P) == {R}


def test_states_between():
    Q, P, Y, X, S = (ds(n) for n in "QPYXS")
    link(P, Q)
    link(Y, P)
    link(X, Y)
    link(S, X)
    assert S.get_all_states_between(parent_state=P) == {X, Y}
    assert S.get_all_states_between(parent_state=ds("other")) == set()
    assert S.get_all_states_between(parent_state=S) == set()


def test_nameless_parent_removal():
    A, B, S = ds("A"), ds("B"), ds("S")
    N, M = ds(), ds()
    link(S, N)
    link(N, A)
    link(N, M)
    link(M, B)
    assert State._remove_nameless_parent_states(S) == {A, B}
    assert S.parent == {A, B} and N.parent == {A, B} and M.parent == {B}
    assert S not in N.children and N not in M.children
    assert A.children == {N} and B.children == {M}
    lone = ds()
    T = ds("T")
    link(T, lone)
    assert T.remove_nameless_parent_states() is None
    assert T.parent == set()


def test_nameless_removal_missing_child_link_raises():
    S, N, other = ds("S"), ds(), ds("o")
    S.parent.add(N)
    N.children.add(other)
    with pytest.raises(KeyError):
        S.remove_nameless_parent_states()


def test_nameless_removal_shared_nameless_ancestor():
    # S <- N1, N2 (nameless) <- M (nameless) <- A
    S, A = ds("S"), ds("A")
    N1, N2, M = ds(), ds(), ds()
    link(S, N1)
    link(S, N2)
    link(N1, M)
    link(N2, M)
    link(M, A)
    assert State._remove_nameless_parent_states(S) == {A}
    assert S.parent == N1.parent == N2.parent == M.parent == {A}
    assert M.children == set() and N1.children == N2.children == set()


def ladder(depth, named=True):
    """A chain of diamonds: the number of paths doubles with every rung."""
    top = ds("top")
    below = top
    for i in range(depth):
        left, right = (ds(f"l{i}") if named else ds()), (ds(f"r{i}") if named else ds())
        join = ds(f"j{i}") if named else ds()
        link(left, below)
        link(right, below)
        link(join, left)
        link(join, right)
        below = join
    bottom = ds("bottom")
    link(bottom, below)
    return top, bottom


def test_shared_ancestors_are_walked_once():
    # 2**60 paths: walking every path would never finish.
    top, bottom = ladder(60)
    nodes, edges = set(), set()
    bottom._build_lineage_graph(nodes, edges)
    assert len(nodes) == 1 + 3 * 60 + 1 and len(edges) == 4 * 60 + 1
    assert bottom.id_features_in_lineage == set()
    assert top in bottom._get_ancestors()
    top2, bottom2 = ladder(60, named=False)
    assert State._remove_nameless_parent_states(bottom2) == {top2}
    assert bottom2.parent == {top2}


def test_cycles_end():
    a, b, c = ds("a"), ds("b"), ds("c")
    link(a, b)
    link(b, c)
    link(c, a)
    nodes, edges = set(), set()
    a._build_lineage_graph(nodes, edges)
    assert nodes == {a, b, c} and edges == {(a, b), (b, c), (c, a)}
    assert a.id_features_in_lineage == set()
    assert a._get_ancestors() == {b: 1, c: 2}
    assert "digraph G {" in a.lineage
    # Nameless states in a loop under a named one.
    s, n1, n2, top = ds("s"), ds(), ds(), ds("top")
    link(s, n1)
    link(n1, n2)
    link(n2, n1)
    link(n2, top)
    assert State._remove_nameless_parent_states(s) == {top}
    assert s.parent == {top}


def test_deep_nameless_chain_does_not_overflow():
    bottom = ds("bottom")
    below = bottom
    for _ in range(20000):
        n = ds()
        link(below, n)
        below = n
    root = ds("root")
    link(below, root)
    assert State._remove_nameless_parent_states(bottom) == {root}


def test_lineage_dot_text():
    raw = ds("raw")
    df = ds("df", parent_func_mapping=FunctionMapping(function_name="dropna"))
    link(df, raw)
    text = df.lineage
    rid, did = raw._to_node_str(), df._to_node_str()
    assert rid != did
    nodes = {f'{rid} [shape="circle", label="raw", fontsize=12]\n', f'{did} [shape="circle", label="df", fontsize=12]\n'}
    head, tail = "digraph G {\n", f'\n\n{rid} -> {did}[label="dropna"]\n\n}}'
    assert text.startswith(head) and text.endswith(tail)
    assert set(text[len(head):-len(tail)].splitlines(keepends=True)) == nodes
    df.parent_func_mapping = None
    assert df.lineage.endswith(f'{rid} -> {did}[label="none"]\n\n}}')
    two = ds("a")
    two.names.add("b")
    assert f'label="{",\n".join(two.names)}"' in two.lineage


# ---------------------------------------------------------------- features


def test_feature_classification():
    n = 10_000
    frame = pd.DataFrame({
        "txt": np.array(["aa", "bb", "cc"])[np.arange(n) % 3],
        "bin": np.arange(n) % 2,
        "day": [f"2024-01-{(i % 20) + 1:02d}" for i in range(n)],
        "x": np.linspace(0, 1, n),
    })
    s = ds("s", frame)
    assert s.categorical_features == ["txt", "bin"]
    assert s.numerical_features == ["bin", "x"]
    assert s.number_of_features() == 4
    for name in ("txt", "nope"):
        assert s.feature_present(name) == s.feature_present_in_datastate(name)


@pytest.mark.parametrize("rows, expected", [(20, []), (21, ["c"])])
def test_categorical_share_boundary(rows, expected):
    assert ds("s", pd.DataFrame({"c": ["a"] * rows})).categorical_features == expected


def test_categorical_skips_unhashable_and_all_missing():
    frame = pd.DataFrame({"lists": [[1], [2]] * 50, "empty": [None] * 100, "c": ["a", "b"] * 50})
    assert ds("s", frame).categorical_features == ["c"]


def test_categorical_sparse_dates_are_categorical():
    col = [None] * 1000
    for i in range(0, 100):
        col[i * 10] = "2024-01-01" if i % 2 else "2024-02-01"
    assert ds("s", pd.DataFrame({"d": col})).categorical_features == ["d"]


def test_empty_frame_features():
    s = ds("s", pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype="str")}))
    assert s.categorical_features == [] and s.id_features == [] and s.numerical_features == ["a"]


def test_id_features():
    n = 1000
    frame = pd.DataFrame({
        "user_id": np.arange(n),
        "Order_ID": np.zeros(n, dtype=int),
        "id": np.zeros(n, dtype=int),
        "valid_idx": np.zeros(n, dtype=int),
        "score": np.random.default_rng(0).random(n),
    })
    s = ds("s", frame)
    assert s.id_features == ["user_id", "Order_ID", "valid_idx"]
    assert s.id_features is s.id_features
    assert ds("t", frame.copy()).id_features == s.id_features


@pytest.mark.parametrize("distinct, missing, is_id", [(91, 0, True), (90, 0, False), (95, 5, True)])
def test_id_share_threshold(distinct, missing, is_id):
    values = list(range(distinct)) + [0] * (100 - distinct - missing) + [None] * missing
    frame = pd.DataFrame({"c": pd.Series(values, dtype="Int64")})
    assert (ds("s", frame).id_features == ["c"]) is is_id


def test_id_features_in_lineage_and_feature_mapping():
    gp = ds("gp", pd.DataFrame({"gp_id": [0, 0]}))
    p = ds("p", pd.DataFrame({"b": [1, 1], "c": [1, 1], "p_id": [0, 0]}))
    s = ds("s", pd.DataFrame({"a": [1, 1], "b": [1, 1], "s_id": [0, 0]}))
    link(s, p)
    link(p, gp)
    assert s.id_features_in_lineage == {"s_id", "p_id", "gp_id"}
    assert gp.id_features_in_lineage == {"gp_id"}
    s.parent.add(UnstructuredState(line_no=1, value=object()))
    mapping = s.feature_mapping
    assert dict(mapping) == {"a": set(), "b": {p}, "s_id": set()}
    assert mapping["z"] == set()
    with pytest.raises(AttributeError):
        s.id_features_in_lineage


def test_unknown_feature_name_fails_categorical_only():
    class Renamed(DataframeState):
        @property
        def features(self):
            return ["a", "missing"]

    s = Renamed(line_no=1, value=pd.DataFrame({"a": ["x"] * 30}))
    with pytest.raises(KeyError):
        s.categorical_features
    assert s.numerical_features == [] and s.id_features == []


# ---------------------------------------------------------------- metadata


def test_data_state_metadata():
    n = 1000
    frame = pd.DataFrame({
        "user_id": np.arange(n),
        "flag": [0, 1] * 500,
        "x": np.arange(n) * 0.5,
        "empty": pd.Series([np.nan] * n),
        "one": pd.Series([2.0] + [np.nan] * (n - 1)),
    })
    fm = FunctionMapping(function_name="load")
    s = ds("b", frame, parent_func_mapping=fm)
    s.names.add("a")
    m = s.metadata_json()
    assert list(m) == ["id", "object_id", "variable_names", "table", "columns", "parent_function"]
    assert m["id"] == str(s.state_id) and m["object_id"] == str(id(frame)) and m["variable_names"] == ["a", "b"]
    assert m["table"] == {"number_of_rows": n, "number_of_columns": 5}
    assert m["parent_function"] == fm.metadata_json()
    assert m["columns"]["user_id"] == {"dtype": "int64", "number_of_nulls": 0, "number_of_unique": n, "is_id_feature": True}
    assert m["columns"]["flag"] == {
        "dtype": "int64", "number_of_nulls": 0, "number_of_unique": 2, "is_id_feature": False,
        "category_counts": {"0": 500, "1": 500},
    }
    x = m["columns"]["x"]
    assert list(x) == ["dtype", "number_of_nulls", "number_of_unique", "is_id_feature", "min", "max", "mean", "std"]
    assert x["max"] == 499.5 and x["min"] == 0.0 and isinstance(x["std"], float)
    assert [m["columns"]["empty"][k] for k in ("min", "max", "mean", "std")] == [None] * 4
    one = m["columns"]["one"]
    assert one["min"] == one["max"] == one["mean"] == 2.0 and np.isnan(one["std"])


def test_metadata_edge_shapes():
    m = ds(value=pd.DataFrame(index=range(3))).metadata_json()
    assert m["variable_names"] == [] and m["parent_function"] is None
    assert m["table"] == {"number_of_rows": 3, "number_of_columns": 0} and m["columns"] == {}
    codes = pd.DataFrame({"c": pd.Series([3, 3, 4, None] * 30, dtype="Int64")})
    rec = ds("c", codes).metadata_json()["columns"]["c"]
    assert rec["category_counts"] == {"3": 60, "4": 30} and "min" not in rec


def test_model_state_metadata():
    d1, l1, d2 = ds("d1", pd.DataFrame({"a": [1]})), ds("l1", pd.DataFrame({"a": [1]})), ds("d2")
    model = Model()
    m = ModelState(line_no=1, value=model, names={"z", "m"})
    empty = m.metadata_json()
    assert list(empty) == ["id", "object_id", "model", "variable_names", "training_dataset", "validation_datasets"]
    assert empty["model"] == str(model) and empty["variable_names"] == ["m", "z"]
    assert empty["training_dataset"] == {"features": None, "labels": None} and empty["validation_datasets"] == []
    m.training_dataset, m.training_labels = d2, l1
    m.validation_dataset.extend([d1, d2])
    m.validation_labels.append(l1)
    full = m.metadata_json()
    assert full["training_dataset"] == {"features": None, "labels": str(l1.state_id)}
    assert full["validation_datasets"] == [{"features": str(d1.state_id), "labels": str(l1.state_id)}]
