import pickle

import pytest

from quor_lumbrel.engine.utils.cache_utils import LRUCache


def filled(n, maxlen):
    c = LRUCache(maxlen)
    for i in range(n):
        c[f"k{i}"] = i
    return c


def test_defaults_and_generic():
    c = LRUCache()
    assert len(c) == 0 and c.maxlen == 32
    assert LRUCache[str, str] is not None
    assert LRUCache.__module__ == "quor_lumbrel.engine.utils.cache_utils"
    with pytest.raises(AttributeError):
        c.maxlen = 3


@pytest.mark.parametrize("maxlen", [0, -1])
def test_maxlen_below_one(maxlen):
    with pytest.raises(ValueError, match=r"^maxlen must be at least 1\.$"):
        LRUCache(maxlen)


def test_initial_items():
    with pytest.raises(ValueError, match=r"^items must not exceed maxlen\.$"):
        LRUCache(2, {"a": 1, "b": 2, "c": 3})
    c = LRUCache(2, {"a": 1, "b": 2})
    c["c"] = 3
    assert list(c) == ["b", "c"]
    assert len(LRUCache(2, {})) == 0 and len(LRUCache(2, None)) == 0


@pytest.mark.parametrize("touch", ["read", "peek", "get", "contains"])
def test_use_reorders_and_evicts_least_recent(touch):
    c = LRUCache(3)
    c["a"], c["b"], c["c"] = 1, 2, 3
    {"read": lambda: c["a"], "peek": lambda: c.peek("a"), "get": lambda: c.get("a"),
     "contains": lambda: "a" in c}[touch]()
    c["d"] = 4
    assert list(c) == ["c", "a", "d"]


def test_overwrite_never_evicts_and_misses_change_nothing():
    c = filled(3, 3)
    c["k0"] = 10
    assert list(c) == ["k1", "k2", "k0"] and c["k0"] == 10
    assert c.get("zz") is None and c.get("zz", 5) == 5 and list(c) == ["k1", "k2", "k0"]
    with pytest.raises(KeyError):
        c["zz"]
    with pytest.raises(KeyError):
        del c["zz"]
    assert len(c) == 3


def test_mapping_conveniences():
    c = filled(3, 3)
    assert c.popitem() == ("k0", 0)
    assert c.pop("k1") == 1 and c.pop("zz", None) is None
    assert c.setdefault("n", 7) == 7 and list(c) == ["k2", "n"]
    c.update({"x": 1, "y": 2})
    assert list(c) == ["n", "x", "y"]
    c.clear()
    assert len(c) == 0 and c.maxlen == 3
    c.update({"a": 1, "b": 2, "c": 3})
    assert list(c) == ["a", "b", "c"]


def test_maxlen_one():
    c = LRUCache(1)
    c["a"] = 1
    c["b"] = 2
    assert list(c) == ["b"]


def test_methods_behave_like_functions():
    import inspect
    import weakref

    sig = inspect.signature(LRUCache.__init__)
    assert list(sig.parameters) == ["self", "maxlen", "items"]
    assert sig.parameters["maxlen"].default == 32
    assert pickle.loads(pickle.dumps(LRUCache.peek)) is LRUCache.peek
    assert weakref.ref(LRUCache.peek)() is LRUCache.peek
    assert LRUCache.peek.__qualname__ == "LRUCache.peek"
