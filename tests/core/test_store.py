import pickle
import types

import pytest

from quor_lumbrel.core.store import NO_PICKLE_ITEMS, Store


def pipe(name):
    return types.SimpleNamespace(name=name)


def test_chain_reads_share_objects_and_writes_stay_local():
    assert NO_PICKLE_ITEMS == {"dataset", "model", "repaired_datasets"}
    grand, parent = Store(), None
    parent = Store(parent_store=grand)
    child = Store(parent_store=parent)
    grand.tags = []
    child.set_default("tags", ["other"])
    child.tags.append("x")
    assert grand.tags == ["x"] and child.tags is grand.tags
    child.tags = ["own"]
    assert child.tags == ["own"] and grand.tags == ["x"]
    del child.tags
    assert child.tags is grand.tags
    with pytest.raises(AttributeError) as e:
        del child.tags
    assert str(e.value) == "tags" and grand.tags == ["x"]


def test_missing_names_and_get():
    s = Store()
    with pytest.raises(AttributeError) as e:
        s.dataset
    assert str(e.value) == "dataset"
    assert s.get("dataset", None) is None
    s.set_default("dataset", 1)
    assert s.dataset == 1 and s.get("dataset", None) == 1
    with pytest.raises(TypeError):
        s.get("dataset")


def test_pipeline_name_reads_as_the_store():
    grand = Store()
    child = Store(parent_store=Store(parent_store=grand))
    grand.mypipe = "shadowed"
    grand.set_pipeline(pipe("MyPipe"))
    assert child.mypipe is grand and grand.get("mypipe", None) is grand
    with pytest.raises(AttributeError) as e:
        child.MyPipe
    assert str(e.value) == "MyPipe"
    grand._pipeline_name = "Raw"
    assert grand._pipeline_name == "Raw" and child.Raw is grand


def test_own_names_are_members_not_values():
    s = Store()
    s.get = 5        # lands in the values, the method stays
    assert callable(s.get) and s._db["get"] == 5
    s.set_default("_db", "x")
    assert isinstance(s._db, dict) and "_db" not in s._db
    with pytest.raises(AttributeError):
        del s._pipeline_name


def test_pickle_drops_rebuilt_values_at_every_level():
    p = Store()
    c = Store(parent_store=p)
    p.set_pipeline(pipe("MyPipe"))
    p.tags = ["x"]
    p.dataset, p.model, p.thresholds = object(), object(), [0.5]
    c.repaired_datasets = [1]
    c.kept = 3
    state = p.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"] and list(state["_db"]) == ["tags", "thresholds"]
    assert set(p._db) == {"tags", "dataset", "model", "thresholds"}
    c2 = pickle.loads(pickle.dumps(c, protocol=4))
    assert type(c2) is Store and c2.kept == 3 and c2.tags == ["x"] and c2.thresholds == [0.5]
    assert c2.mypipe is c2._parent_store
    for name in ("dataset", "model", "repaired_datasets"):
        with pytest.raises(AttributeError, match=f"^{name}$"):
            getattr(c2, name)
