"""Per-call cost of the tracer's frame operations against the plain-Python
expression of the same result, measured in one run.

    PYTHONPATH=build/dev-build/dev python bench/bench_frame_utils.py
"""
import collections
import os
import sys
import timeit

import xxhash

from quor_lumbrel.engine.implementations.scanner.frame_utils import FrameUtils

ASYNC_FLAGS = 0x380


def py_hash(frame, seed):
    co = frame.f_code
    text = str((co.co_filename, co.co_name, co.co_firstlineno, frame.f_lineno, frame.f_lasti, id(co)))
    return xxhash.xxh64(text.encode(), seed=seed).hexdigest()


def py_frame_key(frame, counts):
    # The same walk for plain (non-coroutine) frames: f_back with the flag test.
    parts = []
    while frame is not None:
        parts.append((id(frame), counts[id(frame)], frame.f_lasti))
        frame = frame.f_back if not (frame.f_code.co_flags & ASYNC_FLAGS) else None
    return tuple(parts)


class PyFrameUtils:
    """The same class operations written in Python, with an OrderedDict as the 32-entry LRU."""

    _filename_cache = collections.OrderedDict()

    @classmethod
    def canonic(cls, filename):
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        cache = cls._filename_cache
        hit = cache.get(filename)
        if hit is not None:
            cache.move_to_end(filename)
            return hit
        result = os.path.normcase(os.path.abspath(filename))
        cache[filename] = result
        if len(cache) > 32:
            cache.popitem(last=False)
        return result

    @classmethod
    def get_filename_from_frame(cls, frame):
        name = frame.f_code.co_filename
        if name == "<string>" and frame.f_globals.get("__spec__") is not None:
            return name
        return cls.canonic(name)


def at_depth(depth, fn):
    if depth:
        return at_depth(depth - 1, fn)
    return fn(sys._getframe())


def measure(label, native, python, number):
    t_native = min(timeit.repeat(native, number=number, repeat=5)) / number
    t_python = min(timeit.repeat(python, number=number, repeat=5)) / number
    print(f"{label:<38} native {t_native * 1e9:8.0f} ns   python {t_python * 1e9:8.0f} ns   "
          f"python/native {t_python / t_native:5.1f}x")


def main():
    counts = collections.defaultdict(int)

    def run(frame):
        assert FrameUtils.create_hash_from_frame(frame, seed=11) == py_hash(frame, 11)
        assert FrameUtils.build_frame_key(frame=frame, frame_resuse_dict=counts) == py_frame_key(frame, counts)
        assert FrameUtils.get_filename_from_frame(frame) == PyFrameUtils.get_filename_from_frame(frame)
        measure("create_hash_from_frame", lambda: FrameUtils.create_hash_from_frame(frame, seed=11),
                lambda: py_hash(frame, 11), 50000)
        measure("get_filename_from_frame", lambda: FrameUtils.get_filename_from_frame(frame),
                lambda: PyFrameUtils.get_filename_from_frame(frame), 100000)
        measure(f"build_frame_key (stack of {len(py_frame_key(frame, counts))})",
                lambda: FrameUtils.build_frame_key(frame=frame, frame_resuse_dict=counts),
                lambda: py_frame_key(frame, counts), 5000)
        measure("get_back_frame (plain frame)", lambda: FrameUtils.get_back_frame(frame),
                lambda: frame.f_back if not (frame.f_code.co_flags & ASYNC_FLAGS) else None, 200000)

    for depth in (3, 40):
        print(f"-- frame at call depth +{depth}")
        at_depth(depth, run)


if __name__ == "__main__":
    main()
