import asyncio
import collections
import dataclasses
import os
import sys
import types

import pytest
import xxhash

from quor_lumbrel.engine.implementations.scanner import frame_utils
from quor_lumbrel.engine.implementations.scanner.frame_utils import (
    CoroutineHelpers,
    FrameConstants,
    FrameHelpers,
    FrameUtils,
    TaskHelpers,
)
from quor_lumbrel.engine.utils.cache_utils import LRUCache


def expected_hash(frame, seed):
    co = frame.f_code
    text = str((co.co_filename, co.co_name, co.co_firstlineno, frame.f_lineno, frame.f_lasti, id(co)))
    return xxhash.xxh64(text.encode(), seed=seed).hexdigest()


def suspended_frame(filename="/w/a.py"):
    """A live generator frame whose code carries the given file name."""
    ns = {}
    exec(compile("def g():\n    x = 1\n    yield x\n", filename, "exec"), ns)
    gen = ns["g"]()
    next(gen)
    return gen, gen.gi_frame


@pytest.fixture
def fresh_cache(monkeypatch):
    cache = LRUCache(32)
    monkeypatch.setattr(FrameUtils, "_filename_cache", cache)
    return cache


def fake_frame(back=None, flags=0, lasti=0, name="user"):
    return types.SimpleNamespace(
        f_code=types.SimpleNamespace(co_flags=flags), f_back=back, f_lasti=lasti, f_globals={"__name__": name}
    )


class TestConstants:
    def test_values(self):
        assert FrameConstants.FROZEN_PREFIX == "<frozen"
        assert FrameConstants.TMP_PREFIX == "/tmp"
        assert FrameConstants.STRING_MARKER == "<string>"
        assert FrameConstants.MAIN_FUNC == "main"
        assert FrameConstants.LAMBDA_FUNC == "<lambda>"
        assert FrameConstants.ASYNC_FLAGS == 0x380
        assert FrameConstants.ASYNCIO_INTERNAL_MODULES == frozenset(
            {"asyncio.base_events", "asyncio.base_tasks", "asyncio.coroutines", "asyncio.events",
             "asyncio.futures", "asyncio.locks", "asyncio.queues", "asyncio.runners", "asyncio.streams",
             "asyncio.taskgroups", "asyncio.tasks"})
        assert frame_utils.MAX_TASK_DEPTH == 10
        assert TaskHelpers._TASK_GROUP_TYPE is asyncio.TaskGroup
        assert isinstance(FrameUtils._filename_cache, LRUCache) and FrameUtils._filename_cache.maxlen == 32


class TestFrameHash:
    # File names of every length around the 4-, 8- and 32-byte boundaries of the
    # hash, plus texts that repr must quote or escape.
    @pytest.mark.parametrize(
        "filename",
        ["", "a", "/w/a.py", "x" * 13, "y" * 29, "z" * 45, "q" * 200, "it's.py", 'say "hi".py',
         "back\\slash.py", "tab\there.py", "données/é.py", "漢字.py", "sur\udc80rogate.py", "emoji😀.py"],
    )
    def test_equals_xxhash_package(self, filename):
        gen, fr = suspended_frame(filename)
        for seed in (0, 7, id(fr) + 3, 2**64 - 1, 2**64 + 5, 2**70):
            assert FrameUtils.create_hash_from_frame(fr, seed=seed) == expected_hash(fr, seed)

    def test_shape_and_sensitivity(self):
        gen, fr = suspended_frame()
        h = FrameUtils.create_hash_from_frame(frame=fr, seed=1)
        assert len(h) == 16 and all(c in "0123456789abcdef" for c in h)
        assert h != FrameUtils.create_hash_from_frame(fr, seed=2)
        before = h
        next(gen, None)  # moves the frame on (or finishes it)
        if gen.gi_frame is not None:
            assert FrameUtils.create_hash_from_frame(fr, seed=1) != before

    def test_running_frame(self):
        def both(fr):  # the caller stays at one instruction while both are computed
            return FrameUtils.create_hash_from_frame(fr, seed=5), expected_hash(fr, 5)

        def caller():
            return both(sys._getframe())

        got, want = caller()
        assert got == want

    def test_seed_is_required(self):
        gen, fr = suspended_frame()
        with pytest.raises(TypeError):
            FrameUtils.create_hash_from_frame(fr)


# A scan earlier in the same process leaves the scanner's start hook in place
# between scans, and it names this file's functions through the same cache as
# they start: the tests look at the entries of the names they ask.
class TestCanonic:
    @pytest.mark.parametrize("name", ["<stdin>", "<frozen importlib._bootstrap>", "<string>", "<>"])
    def test_bracketed_names_pass_untouched(self, fresh_cache, name):
        assert FrameUtils.canonic(name) == name
        assert name not in fresh_cache

    @pytest.mark.parametrize("name", ["<half.py", "half>.py"])
    def test_half_bracketed_names_are_paths(self, fresh_cache, name):
        assert FrameUtils.canonic(name) == os.path.abspath(name)

    def test_absolute_names_are_normalised_and_cached(self, fresh_cache):
        assert FrameUtils.canonic("/w//x/../a.py") == "/w/a.py"
        assert {k: v for k, v in fresh_cache.d.items() if k.startswith("/w/")} == {"/w//x/../a.py": "/w/a.py"}
        fresh_cache["/w/b.py"] = "sentinel"  # a cached answer is returned as stored
        assert FrameUtils.canonic("/w/b.py") == "sentinel"

    def test_eviction_order(self, fresh_cache):
        names = [f"/w/f{i}.py" for i in range(32)]
        for n in names:
            FrameUtils.canonic(n)
        FrameUtils.canonic(names[0])  # a hit protects the name from the next eviction
        FrameUtils.canonic("/w/f32.py")
        assert names[0] in fresh_cache and names[1] not in fresh_cache and len(fresh_cache) == 32

    def test_relative_names_follow_the_working_directory(self, fresh_cache, tmp_path, monkeypatch):
        (tmp_path / "one").mkdir()
        (tmp_path / "two").mkdir()
        monkeypatch.chdir(tmp_path / "one")
        assert FrameUtils.canonic("x/../b.py") == str(tmp_path / "one" / "b.py")
        monkeypatch.chdir(tmp_path / "two")
        assert FrameUtils.canonic("x/../b.py") == str(tmp_path / "two" / "b.py")

    def test_subclass_cache(self):
        class Mine(FrameUtils):
            _filename_cache = LRUCache(2)

        Mine.canonic("/a/./b.py")
        assert list(Mine._filename_cache) == ["/a/./b.py"]


class TestFilenameFromFrame:
    def run_string_code(self, globals_):
        code = compile("import sys\nframe = sys._getframe()\n", "<string>", "exec")
        exec(code, globals_)
        return globals_.pop("frame")

    def test_regular_file(self):
        assert FrameUtils.get_filename_from_frame(sys._getframe()) == os.path.abspath(__file__)

    @pytest.mark.parametrize("globals_", [{}, {"__spec__": None}])
    def test_string_without_spec(self, globals_):
        assert FrameUtils.get_filename_from_frame(self.run_string_code(globals_)) == "<string>"

    def test_string_with_spec_origin(self, tmp_path, monkeypatch):
        monkeypatch.chdir(tmp_path)
        spec = types.SimpleNamespace(origin="a/b.py")
        fr = self.run_string_code({"__spec__": spec})
        assert FrameUtils.get_filename_from_frame(fr) == str(tmp_path / "a" / "b.py")

    @pytest.mark.parametrize("origin", [None, 42])
    def test_unusable_origin_does_not_raise(self, origin):
        fr = self.run_string_code({"__spec__": types.SimpleNamespace(origin=origin)})
        assert FrameUtils.get_filename_from_frame(fr) == "<string>"

    def test_spec_without_origin_attribute(self):
        fr = self.run_string_code({"__spec__": object()})
        assert FrameUtils.get_filename_from_frame(fr) == "<string>"

    def test_generated_code_is_not_the_module_file(self):
        # dataclasses compiles __init__ as "<string>" inside this module's namespace.
        seen = {}

        @dataclasses.dataclass
        class P:
            x: int = dataclasses.field(default_factory=lambda: seen.setdefault("f", sys._getframe(1)) and 0)

        P()
        fr = seen["f"]
        assert fr.f_code.co_filename == "<string>" and fr.f_code.co_name == "__init__"
        name = FrameUtils.get_filename_from_frame(fr)
        assert name != os.path.abspath(__file__) and name != "<string>"
        assert name.startswith("<") and name.endswith(">")

    def test_surrogate_file_name(self):
        gen, fr = suspended_frame("/w/sur\udc80.py")
        assert FrameUtils.get_filename_from_frame(fr) == "/w/sur\udc80.py"

    def test_called_through_subclass(self):
        class Loud(FrameUtils):
            @classmethod
            def canonic(cls, filename):
                return "loud:" + filename

        gen, fr = suspended_frame("/w/a.py")
        assert Loud.get_filename_from_frame(fr) == "loud:/w/a.py"


class TestCodeSource:
    def test_reads_current_text(self, tmp_path):
        p = tmp_path / "m.py"
        p.write_text("a = 1\nb = 2")
        assert FrameUtils.get_code_source(str(p)) == "a = 1\nb = 2\n"
        p.write_text("c = 3\n")
        assert FrameUtils.get_code_source(str(p)) == "c = 3\n"

    def test_missing_or_directory(self, tmp_path):
        assert FrameUtils.get_code_source(str(tmp_path / "nope.py")) == ""
        assert FrameUtils.get_code_source(str(tmp_path)) == ""


class TestBackFrame:
    def test_plain_function(self):
        def inner():
            return sys._getframe()

        here = sys._getframe()

        def outer():
            f = sys._getframe()
            return f, FrameUtils.get_back_frame(f, default_base_frame=here)

        f, back = outer()
        assert back is here

    def test_outermost_frame_gives_none_not_base(self):
        fr = fake_frame()
        assert FrameUtils.get_back_frame(fr, default_base_frame=fake_frame()) is None

    def test_awaited_coroutine_in_same_task(self):
        seen = {}

        async def inner():
            seen["back"] = FrameUtils.get_back_frame(sys._getframe())

        async def outer():
            seen["outer"] = sys._getframe()
            await inner()

        asyncio.run(outer())
        assert seen["back"] is seen["outer"]

    def test_coroutine_without_event_loop(self):
        seen = {}

        async def co():
            f = sys._getframe()
            seen["pair"] = (f.f_back, FrameUtils.get_back_frame(f))

        c = co()
        with pytest.raises(StopIteration):
            c.send(None)
        assert seen["pair"][1] is seen["pair"][0]

    def test_async_generator_uses_f_back(self):
        seen = {}

        async def agen():
            f = sys._getframe()
            seen["pair"] = (f.f_back, FrameUtils.get_back_frame(f))
            yield 1

        async def main():
            async for _ in agen():
                pass

        asyncio.run(main())
        assert seen["pair"][1] is seen["pair"][0]

    def test_gather_and_task_group_lead_to_the_spawning_frame(self):
        seen = {}

        async def leaf(key):
            seen[key] = FrameUtils.get_back_frame(sys._getframe())

        async def helper():
            seen["helper"] = sys._getframe()
            async with asyncio.TaskGroup() as tg:
                tg.create_task(leaf("nested"))

        async def main():
            seen["main"] = sys._getframe()
            await asyncio.gather(leaf("g1"), leaf("g2"))
            async with asyncio.TaskGroup() as tg:
                tg.create_task(leaf("tg"))
            await helper()

        asyncio.run(main())
        assert seen["g1"] is seen["main"] and seen["g2"] is seen["main"] and seen["tg"] is seen["main"]
        assert seen["nested"] is seen["helper"]

    def test_top_of_only_task(self):
        seen = {}
        base = fake_frame()

        async def main():
            f = sys._getframe()
            seen["r"] = (f.f_back, FrameUtils.get_back_frame(f, base))

        asyncio.run(main())
        f_back, back = seen["r"]
        assert back is (f_back if f_back is not None else base)

    def test_directly_awaited_task_has_no_parent(self):
        seen = {}

        async def child():
            f = sys._getframe()
            seen["r"] = (f.f_back, FrameUtils.get_back_frame(f))

        async def main():
            await asyncio.create_task(child())

        asyncio.run(main())
        f_back, back = seen["r"]
        assert back is f_back


class TestHelpers:
    def test_iter_coro_chain(self):
        assert list(CoroutineHelpers.iter_coro_chain(None)) == []
        a = types.SimpleNamespace(cr_frame=None, cr_await=None)
        b = types.SimpleNamespace(ag_frame="fb", ag_await=a)
        a.cr_await = b  # a cycle
        assert [(x is a, f) for x, f in CoroutineHelpers.iter_coro_chain(a)] == [(True, None), (False, "fb")]
        fut = object()
        assert list(CoroutineHelpers.iter_coro_chain(fut)) == [(fut, None)]

    def test_iter_coro_chain_is_lazy(self):
        reads = []

        class Link:
            cr_frame = None

            @property
            def cr_await(self):
                reads.append(1)
                return None

        it = CoroutineHelpers.iter_coro_chain(Link())
        next(it)
        assert reads == []
        assert list(it) == [] and reads == [1]

    def test_frame_classification(self):
        internal = fake_frame(flags=0x80, name="asyncio.tasks")
        user = fake_frame(flags=0x80, name="mine")
        plain = fake_frame(flags=0, name="mine")
        nameless = types.SimpleNamespace(f_code=types.SimpleNamespace(co_flags=0x80), f_globals={})
        assert FrameHelpers.is_internal_frame(internal) and not FrameHelpers.is_internal_frame(user)
        assert not FrameHelpers.is_internal_frame(nameless) and FrameHelpers.is_async_user_frame(nameless)
        assert not FrameHelpers.is_async_user_frame(internal)
        assert FrameHelpers.is_async_user_frame(user) and not FrameHelpers.is_async_user_frame(plain)
        top = fake_frame(back=fake_frame(back=user, flags=0), flags=0x80)
        assert FrameHelpers.first_async_user_frame_above(top) is user
        assert FrameHelpers.first_async_user_frame_above(user) is None

    def test_no_event_loop(self):
        assert FrameHelpers.find_task_for_frame(sys._getframe()) is None
        assert TaskHelpers.find_parent_task(object()) is None

    def test_task_group_found_by_attributes(self, monkeypatch):
        monkeypatch.setattr(TaskHelpers, "_TASK_GROUP_TYPE", None)
        seen = {}

        async def leaf():
            seen["back"] = FrameUtils.get_back_frame(sys._getframe())

        async def main():
            seen["main"] = sys._getframe()
            async with asyncio.TaskGroup() as tg:
                tg.create_task(leaf())

        asyncio.run(main())
        assert seen["back"] is seen["main"]


class TestFrameKey:
    def test_chain_and_counts(self):
        counts = collections.defaultdict(int)

        def inner():
            f = sys._getframe()
            return f, FrameUtils.build_frame_key(frame=f, frame_resuse_dict=counts)

        f, key = inner()
        here = sys._getframe()
        assert key[0][:2] == (id(f), 0) and key[1][:2] == (id(here), 0)
        assert all(len(t) == 3 and all(type(v) is int for v in t) for t in key)
        assert set(counts) == {t[0] for t in key}  # the counter records every identity it was asked for
        counts[id(f)] = 4
        assert FrameUtils.build_frame_key(frame=f, frame_resuse_dict=counts)[0][1] == 4

    def test_without_callers(self):
        fr = fake_frame(lasti=6)
        assert FrameUtils.build_frame_key(fr) == ((id(fr), 0, 6),)

    def test_instruction_changes_key(self):
        fr = fake_frame(lasti=2)
        k1 = FrameUtils.build_frame_key(fr)
        fr.f_lasti = 4
        assert FrameUtils.build_frame_key(fr) != k1

    def test_plain_mapping_without_identity(self):
        with pytest.raises(KeyError):
            FrameUtils.build_frame_key(fake_frame(), frame_resuse_dict={})

    def test_cycle_stops(self):
        a = fake_frame(lasti=1)
        b = fake_frame(back=a, lasti=2)
        a.f_back = b
        assert FrameUtils.build_frame_key(a) == ((id(a), 0, 1), (id(b), 0, 2))

    def test_depth_bound(self):
        fr = None
        for _ in range(10050):
            fr = fake_frame(back=fr)
        assert len(FrameUtils.build_frame_key(fr)) == 10000


class TestParentTaskLastResort:
    """Task types that carry a `_waiter` are matched through it."""

    def run(self, link):
        class WaiterTask(asyncio.Task):
            _waiter = None

        found = {}

        async def main():
            loop = asyncio.get_running_loop()
            loop.set_task_factory(lambda loop, coro, **kw: WaiterTask(coro, loop=loop, **kw))
            child = asyncio.ensure_future(asyncio.sleep(0.05))
            parent = asyncio.ensure_future(asyncio.sleep(0.05))
            bystander = asyncio.ensure_future(asyncio.sleep(0.05))
            await asyncio.sleep(0)
            link(parent, child)
            found["parent"] = TaskHelpers.find_parent_task(child) is parent
            found["none"] = TaskHelpers.find_parent_task(bystander)
            await asyncio.gather(child, parent, bystander)

        asyncio.run(main())
        return found

    def test_waiter_children(self):
        def link(parent, child):
            parent._waiter = types.SimpleNamespace(_children=[child])

        assert self.run(link) == {"parent": True, "none": None}

    def test_waiter_callback(self):
        class Waiter:
            def wake(self, fut):
                pass

        def link(parent, child):
            parent._waiter = Waiter()
            child.add_done_callback(parent._waiter.wake)

        assert self.run(link) == {"parent": True, "none": None}


def test_every_event_of_a_traced_program():
    """The tracer's per-event calls, on every event of a program that mixes
    plain calls, generated code, generators and asyncio tasks."""
    counts = collections.defaultdict(int)
    errors, seen = [], collections.Counter()

    def tracer(frame, event, arg):
        try:
            FrameUtils.get_filename_from_frame(frame)
            key = FrameUtils.build_frame_key(frame=frame, frame_resuse_dict=counts)
            back = FrameUtils.get_back_frame(frame, default_base_frame=None)
            if back is not None:
                FrameUtils.create_hash_from_frame(back, seed=id(back) + counts[id(frame)])
            seen[event] += 1
            assert key[0][0] == id(frame)
        except Exception as e:  # noqa: BLE001
            errors.append((event, frame.f_code.co_name, e))
        return tracer

    @dataclasses.dataclass
    class Point:
        x: int
        y: int = 0

    async def leaf(n):
        await asyncio.sleep(0)
        return [Point(i) for i in range(n)]

    async def program():
        await asyncio.gather(leaf(2), leaf(3))
        async with asyncio.TaskGroup() as tg:
            tg.create_task(leaf(1))
        return sum(p.x for p in await leaf(4))

    sys.settrace(tracer)
    try:
        result = asyncio.run(program())
    finally:
        sys.settrace(None)
    assert result == 6 and errors == []
    assert seen["call"] and seen["line"] and seen["return"]
