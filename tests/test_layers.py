"""The package's layers: no module's declared collaborators name a higher layer.

Modules reach each other by name (`ql::Ref` declarations), which no compiler
sees. The toolkit records every declaration with the file that makes it; the
layer order is read from docs/architecture.md ("Layers"), so it is written once.
"""

import os
import re
from pathlib import Path

import pytest

import quor_lumbrel

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "quor_lumbrel"


def read_layers(text):
    """[(rank, [source folders])] from the numbered list of the "Layers" section."""
    section = text.split("\n## Layers\n", 1)[1].split("\n## ", 1)[0]
    layers = []
    for line in section.splitlines():
        m = re.match(r"^(\d+)\. ", line)
        if m:
            folders = re.findall(r"`(src/[^`]*/)`", line)
            assert folders, f"a layer without source folders: {line!r}"
            layers.append((int(m.group(1)), folders))
    return layers


LAYERS = read_layers((ROOT / "docs" / "architecture.md").read_text())


def rank_of_folder(path):
    """The rank of the layer whose folder holds `path` (a path under src/); the deepest folder wins."""
    best = None
    for rank, folders in LAYERS:
        for folder in folders:
            if path.startswith(folder) and (best is None or len(folder) > len(best[1])):
                best = (rank, folder)
    return None if best is None else best[0]


def rank_of_module(dotted):
    # A module's code lives under src/ at the path of its dotted name.
    return rank_of_folder("src/" + dotted.replace(".", "/") + "/")


def source_path(file):
    """A declaring file as a path under src/, as the compiler saw it."""
    file = os.path.normpath(file).replace(os.sep, "/")
    i = file.rfind("/src/")
    return file[i + 1:] if i >= 0 else file


def is_package_module(name):
    return name == PACKAGE or name.startswith(PACKAGE + ".")


def violations(declarations):
    out = []
    for name, target, file, owner in declarations:
        if target is None or not is_package_module(target):
            continue
        target_rank = rank_of_module(target)
        for where, rank in ((source_path(file), rank_of_folder(source_path(file))),
                            (owner, rank_of_module(owner) if owner and is_package_module(owner) else None)):
            if rank is not None and target_rank is not None and target_rank > rank:
                out.append(f"{where}: {name} names {target}")
    return sorted(set(out))


def test_the_order_is_written_lowest_first_and_places_every_package():
    ranks = [rank for rank, _ in LAYERS]
    assert ranks == sorted(ranks) and len(set(ranks)) == len(ranks)
    for sub in ("core", "engine", "agent", "spark"):
        assert rank_of_module(f"{PACKAGE}.{sub}.anything") is not None, sub
    # the kernels and the toolkit are below every module of the package
    assert rank_of_folder("src/kernels/x.cpp") < rank_of_module(PACKAGE)
    assert rank_of_folder("src/ql/x.cpp") < rank_of_module(PACKAGE)
    assert rank_of_module(f"{PACKAGE}.core.x") < rank_of_module(f"{PACKAGE}.engine.x")


def test_declarations_are_recorded_with_their_files():
    declared = quor_lumbrel._collaborators()
    files = {source_path(file) for _, _, file, _ in declared}
    assert any(f.startswith("src/quor_lumbrel/core/") for f in files)
    assert any(f.startswith("src/quor_lumbrel/engine/") for f in files)
    # a declaration the toolkit's own sample module makes, with its owner
    assert ("colorsys", "colorsys", "quor_lumbrel._toolkit_state") in {
        (n, t, o) for n, t, f, o in declared if f.endswith("_toolkit_state.cpp")}
    named = [t for _, t, _, _ in declared if t and is_package_module(t)]
    assert named, "no declaration names a module of the package"
    # every module a declaration names is placed in a layer
    assert all(rank_of_module(t) is not None for t in named)


def test_no_lower_layer_names_a_higher_one():
    assert violations(quor_lumbrel._collaborators()) == []


@pytest.mark.parametrize("declaration", [
    ("engine", f"{PACKAGE}.engine.db", "/x/src/quor_lumbrel/core/datasets/utils.cpp", f"{PACKAGE}.core.datasets.utils"),
    ("agent", f"{PACKAGE}.agent.base_agent", "/x/src/quor_lumbrel/core/x.h", None),
    ("spark", f"{PACKAGE}.spark.datasets", "/x/src/quor_lumbrel/core/y.cpp", f"{PACKAGE}.core"),
    ("core", f"{PACKAGE}.core.utils", "/x/src/ql/columns.cpp", None),
    ("settings", PACKAGE, "/x/src/kernels/sums.cpp", None),
    # a declaration in an engine file that a core package owns is still the core's
    ("owned", f"{PACKAGE}.engine.utils", "/x/src/quor_lumbrel/engine/helpers.h", f"{PACKAGE}.core.models"),
])
def test_a_planted_upward_name_is_found(declaration):
    assert violations([declaration]) != []


@pytest.mark.parametrize("declaration", [
    ("utils", f"{PACKAGE}.core.utils", "/x/src/quor_lumbrel/engine/a.cpp", f"{PACKAGE}.engine.a"),
    ("engine", f"{PACKAGE}.engine.db", "/x/src/quor_lumbrel/agent/b.cpp", f"{PACKAGE}.agent.b"),
    ("pd", "pandas", "/x/src/ql/columns.cpp", None),
    ("own", None, "/x/src/quor_lumbrel/core/c.cpp", f"{PACKAGE}.core.c"),
])
def test_a_downward_or_outside_name_passes(declaration):
    assert violations([declaration]) == []
