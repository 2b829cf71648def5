"""Distribution tests compare a state with the ancestors that cover its numerical columns."""
import pandas as pd
import pytest

from quor_lumbrel.engine.entities.scanner import UnstructuredState
from quor_lumbrel.engine.entities.test_config import Category
from quor_lumbrel.engine.implementations.test_recommenders import DistributionChangesTestRecommender


def numbers(*columns, rows=5):
    return pd.DataFrame({c: pd.Series([float(i) for i in range(rows)], dtype="float64") for c in columns})


@pytest.fixture
def dist(catalogue, template):
    cat = catalogue([
        template("ks", Category.DISTRIBUTION_DIFFERENCES, parameters={"dataset": None, "p": 0.05},
                 metadata={"dropped": True}),
        template("psi", Category.DISTRIBUTION_DIFFERENCES),
    ])
    return cat, DistributionChangesTestRecommender(cat.pool)


def pairs(tests):
    """comparison object id -> (features, template names) of the tests."""
    out = {}
    for t in tests:
        feats, names = out.setdefault(t.parameters["comparison_dataset"], (t.parameters["features"], []))
        assert t.parameters["features"] == feats
        names.append(t.name)
    return out


def test_parent_covering_everything(dist, data_state, state_record):
    cat, rec = dist
    parent = data_state(numbers("a", "b"), names=("raw",), line_no=2)
    state = data_state(numbers("a", "b"), names=("clean",), line_no=3, parents=[parent])
    ks, psi = rec.recommend(state)
    assert ks.parameters == {"dataset": state.object_id, "p": 0.05, "comparison_dataset": parent.object_id,
                             "features": ["a", "b"]}
    assert ks.metadata == {"parameters": {"dataset": state_record(state),
                                          "comparison_dataset": state_record(parent)}}
    assert psi.name == "psi" and psi.parameters["comparison_dataset"] == parent.object_id
    assert rec.recommend(state, target_state=parent)[0].parameters == ks.parameters
    assert cat.unchanged()


def test_two_grandparents_cover_the_columns(dist, data_state):
    _, rec = dist
    g1 = data_state(numbers("a", "b"), names=("g1",))
    g2 = data_state(numbers("c"), names=("g2",))
    p = data_state(numbers("a", "b", "c"), names=("p",), parents=[g1, g2])
    s = data_state(numbers("a", "b", "c"), names=("s",), parents=[p])
    found = rec._get_all_grandparents_with_shared_features(s)
    assert set(map(id, found)) == {id(g1), id(g2)}
    assert pairs(rec.recommend(s)) == {g1.object_id: (["a", "b"], ["ks", "psi"]),
                                      g2.object_id: (["c"], ["ks", "psi"])}


def test_partial_grandparent_then_the_parent(dist, data_state):
    _, rec = dist
    g1 = data_state(numbers("a", "b"), names=("g1",))
    p = data_state(numbers("a", "b", "c"), names=("p",), parents=[g1])
    s = data_state(numbers("a", "b", "c"), names=("s",), parents=[p])
    assert rec._get_all_grandparents_with_shared_features(s) == [g1, p]
    tests = rec.recommend(s)
    assert [(t.name, t.parameters["comparison_dataset"], t.parameters["features"]) for t in tests] == [
        ("ks", g1.object_id, ["a", "b"]), ("psi", g1.object_id, ["a", "b"]),
        ("ks", p.object_id, ["a", "b", "c"]), ("psi", p.object_id, ["a", "b", "c"])]


def test_nothing_to_compare(dist, data_state):
    _, rec = dist
    lone = data_state(numbers("a"))
    text_parent = data_state(pd.DataFrame({"a": ["x", "y"]}), names=("t",))
    assert rec.recommend(lone) == []
    assert rec.recommend(data_state(numbers("a"), parents=[text_parent])) == []
    assert rec.recommend(data_state(pd.DataFrame({"w": ["x"]}), parents=[data_state(numbers("a"))])) == []


def test_uncovered_column_ends_the_search(dist, data_state):
    _, rec = dist
    parent = data_state(numbers("a"), names=("p",))
    empty_grandparent = data_state(numbers("a", rows=0), names=("g",))
    parent.parent.add(empty_grandparent)
    state = data_state(numbers("a", "z"), parents=[parent])
    assert pairs(rec.recommend(state)) == {empty_grandparent.object_id: (["a"], ["ks", "psi"])}


def test_template_without_dataset_is_returned_per_ancestor(catalogue, template, data_state):
    tmpl = template("plain", Category.DISTRIBUTION_DIFFERENCES, parameters={"p": 1}, metadata={"m": 2})
    g1 = data_state(numbers("a"), names=("g1",))
    p = data_state(numbers("a", "b"), names=("p",), parents=[g1])
    s = data_state(numbers("a", "b"), parents=[p])
    tests = DistributionChangesTestRecommender(catalogue([tmpl]).pool).recommend(s)
    assert [t.model_dump() for t in tests] == [tmpl.model_dump()] * 2


@pytest.mark.parametrize("shape", ["self-parent", "two-cycle", "cycle-above"])
def test_a_looping_lineage_ends(dist, data_state, shape):
    _, rec = dist
    s = data_state(numbers("a", "b"), names=("s",))
    p = data_state(numbers("a", "b"), names=("p",))
    if shape == "self-parent":
        s.parent.add(s)
        expected = []
    elif shape == "two-cycle":
        s.parent.add(p)
        p.parent.add(s)
        expected = [p]
    else:
        q = data_state(numbers("a"), names=("q",))
        s.parent.add(p)
        p.parent.add(q)
        q.parent.add(p)
        expected = [q, p]
    assert rec._get_all_grandparents_with_shared_features(s) == expected
    assert len(rec.recommend(s)) == 2 * len(expected)


def test_parents_that_hold_no_data_are_passed_over(dist, data_state):
    _, rec = dist
    answer = UnstructuredState(value=[1.0, 2.0], line_no=1, func_stack=("main",), names={"answer"})
    table = data_state(numbers("a"), names=("table",))
    state = data_state(numbers("a"), parents=[table])
    state.parent.add(answer)
    table.parent.add(answer)
    assert rec._get_all_grandparents_with_shared_features(state) == [table]


def test_each_call_reads_the_lineage_afresh(dist, data_state):
    # Features are read once per recommendation; nothing of them outlives the
    # call, whether it ends with a result or with the error of a state.
    _, rec = dist
    g = data_state(numbers("a", "b"), names=("g",))
    p = data_state(numbers("a", "b"), names=("p",), parents=[g])
    s = data_state(numbers("a", "b"), names=("s",), parents=[p])
    assert pairs(rec.recommend(s)) == {g.object_id: (["a", "b"], ["ks", "psi"])}
    g.value = numbers("b")
    assert pairs(rec.recommend(s)) == {g.object_id: (["b"], ["ks", "psi"]), p.object_id: (["a", "b"], ["ks", "psi"])}

    class Broken(type(p)):
        @property
        def numerical_features(self):
            raise RuntimeError("unreadable")

    broken = Broken(value=numbers("a"), line_no=1, func_stack=("main",), names={"b"})
    s.parent.clear()
    s.parent.add(broken)
    with pytest.raises(RuntimeError, match="unreadable"):
        rec.recommend(s)
    s.parent.clear()
    s.parent.add(p)
    assert pairs(rec.recommend(s)) == {g.object_id: (["b"], ["ks", "psi"]), p.object_id: (["a", "b"], ["ks", "psi"])}


def test_a_subclass_search_is_asked_with_the_open_columns(dist, data_state):
    cat, _ = dist
    asked = []

    class Nearest(DistributionChangesTestRecommender):
        def _get_oldest_parent_with_shared_features(self, state, features):
            asked.append(set(features))
            return next((p for p in state.parent if set(p.numerical_features) & features), None)

    g = data_state(numbers("a"), names=("g",))
    p = data_state(numbers("a", "b"), names=("p",), parents=[g])
    s = data_state(numbers("a", "b", "c"), names=("s",), parents=[p])
    assert pairs(Nearest(cat.pool).recommend(s)) == {p.object_id: (["a", "b"], ["ks", "psi"])}
    assert asked == [{"a", "b", "c"}, {"c"}]
