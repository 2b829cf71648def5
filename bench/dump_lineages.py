"""Prints the lineage of every script of bench/dump_recommendations.py and of
the long scripts of bench/bench_long_scripts.py: for each, every state of the
scan result in its order, with its kind, names, line, function stack and
parents, then the lineage graph the daemon publishes. State ids, object ids and
the hashes of a function stack's entries differ from one process to the next
(they hold random ids and addresses): each is replaced by its place in the
order in which the dump meets them, so that two builds' output can be compared
as text.

    PYTHONPATH=build/dev-build/dev python bench/dump_lineages.py > new.txt
    PYTHONPATH=../other/build/dev-build/dev python bench/dump_lineages.py > old.txt
"""
import json
import os
import re
import sys

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_long_scripts import counter_script, ordinary_script  # noqa: E402
from dump_recommendations import scanned, scripts as recommendation_scripts  # noqa: E402
from scan_scaling import script as chain_script  # noqa: E402


UUID = re.compile(r"[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}")


def scripts():
    yield from recommendation_scripts()
    yield "counter N=1500", counter_script(1500)
    yield "ordinary N=1200", ordinary_script(1200)
    yield "chain N=1500", chain_script(1500)


class Places:
    """Replaces each distinct value by '<kind k>', k its place of first meeting."""

    def __init__(self):
        self.seen = {}

    def __call__(self, kind, value):
        key = (kind, value)
        if key not in self.seen:
            self.seen[key] = f"<{kind} {sum(1 for k in self.seen if k[0] == kind)}>"
        return self.seen[key]


def stack_of(places, stack):
    out = []
    for entry in stack:
        name, sep, tail = str(entry).rpartition(",")
        out.append(f"{name},{places('hash', tail)}" if sep and re.fullmatch(r"[0-9a-f]{16}", tail) else entry)
    return out


def dump(result):
    places = Places()
    states = list(result.values)
    place = {id(s): i for i, s in enumerate(states)}
    for i, s in enumerate(states):
        places("id", str(s.state_id).replace("-", ""))
        places("object", s.object_id)
    for i, s in enumerate(states):
        parents = sorted(place.get(id(p), -1) for p in s.parent)
        print(json.dumps({"i": i, "kind": type(s).__name__, "names": sorted(s.names), "line": s.line_no,
                          "stack": stack_of(places, s.func_stack), "parents": parents}))
    graph = json.loads(result.create_full_lineage_graph(graph_format="json"))

    def clean(v):
        if isinstance(v, dict):
            return {k: clean(x) for k, x in v.items()}
        if isinstance(v, list):
            return [clean(x) for x in v]
        if isinstance(v, str):
            v = UUID.sub(lambda m: places("id", m.group(0).replace("-", "")), v)
            return re.sub(r"(?<=,)[0-9a-f]{16}\b", lambda m: places("hash", m.group(0)), v)
        if isinstance(v, int) and not isinstance(v, bool) and ("object", v) in places.seen:
            return places.seen[("object", v)]
        return v

    print(json.dumps(clean(graph), sort_keys=True, default=repr))


def main():
    import pandas  # noqa: F401
    import sklearn  # noqa: F401
    from quor_lumbrel.engine.daemons import utils

    for name, result in scanned(utils.default_code_scanner_factory(None), scripts()):
        print(f"== {name}: {len(result.values)} states")
        dump(result)
        sys.stdout.flush()

if __name__ == "__main__":
    main()
