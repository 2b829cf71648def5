"""Tuple statements under both scanner back ends: each target's state comes from its own value element, whatever
the elements' own operators return while they are evaluated (the `~cut` of `df[~cut]`), and nothing of one
scan's tuple statements reaches the next."""
import ast
import json
import textwrap

import pytest

FRAME = """\
import pandas as pd
df = pd.DataFrame({'temp': [1.0, 2, 3, 4, 5, 6], 'rain': [0, 1, 0, 1, 0, 1]})
cut = df['temp'] > 3
"""
SPLIT_COLUMNS = """\
X_train, y_train = train[['temp']], train['rain']
X_test, y_test = test[['temp']], test['rain']
"""

# name: the text after FRAME
CASES = {
    "masks": "train, test = df[~cut], df[cut]\n" + SPLIT_COLUMNS,
    "compared_mask": "train, test = df[cut == False], df[cut]\n" + SPLIT_COLUMNS,
    "three_targets": "train, middle, test = df[~cut], df[(cut == False) & ~cut], df[cut]\n" + SPLIT_COLUMNS,
    "mask_beside_a_call": "train, head = df[~cut], df.head(2)\nfirst, test = df.tail(3).copy(), df[cut]\n"
                          + SPLIT_COLUMNS,
    "nested": "(train, test), head = (df[~cut], df[cut]), df.head(2)\n" + SPLIT_COLUMNS,
    "across_lines": "train, test = (df[~cut],\n               df[cut])\n" + SPLIT_COLUMNS,
    "masks_in_columns": "low, high = df[~cut]['temp'], df[cut][['rain']]\n",
    "by_position": "train, test = df.iloc[:3], df.iloc[3:]\n" + SPLIT_COLUMNS,
}


def pairs(target, value):
    """(target, value element) of an assignment, a tuple of targets split as the interpreter unpacks it."""
    if isinstance(target, ast.Tuple) and isinstance(value, ast.Tuple) and len(target.elts) == len(value.elts):
        for t, v in zip(target.elts, value.elts):
            yield from pairs(t, v)
    else:
        yield target, value


def expected_edges(text, ns):
    """For every name the text's tuple statements bind: the data names its own value element reads and the text
    of that element up to its first call, the lineage edge the script's text draws."""
    edges = {}
    for stmt in ast.parse(text).body:
        if isinstance(stmt, ast.Assign) and isinstance(stmt.targets[0], ast.Tuple):
            for target, value in pairs(stmt.targets[0], stmt.value):
                read = {n.id for n in ast.walk(value) if isinstance(n, ast.Name) and hasattr(ns.get(n.id), "shape")}
                edges[target.id] = (read, ast.unparse(value).split("(")[0])
    return edges


def by_name(result, name):
    found = [s for s in result.values if name in s.names]
    assert len(found) == 1, (name, [sorted(s.names) for s in result.values])
    return found[0]


def drawn_edges(result, names):
    out = {}
    for name in names:
        state = by_name(result, name)
        out[name] = ({p.state_name for p in state.parent}, state.parent_func_mapping.function_name)
    return out


@pytest.fixture(params=["tracer", "profiler"])
def scan(request, shared_scanner, skip_paths):
    """Scans a text with one back end: the code scanner's tracer, or the profiler."""
    if request.param == "tracer":
        return lambda text: shared_scanner.scan_code(text, {"__name__": "__main__"})
    from quor_lumbrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

    profiler = ProfilerScannerImplementation(skip_module_paths=skip_paths)
    return lambda text: profiler.scan(text, {})


@pytest.mark.parametrize("name", list(CASES))
def test_each_target_takes_its_own_value_element(scan, name):
    text = FRAME + CASES[name]
    result = scan(text)
    assert result.scan_errors is None
    ns = {}
    exec(compile(text, name, "exec"), ns)
    expected = expected_edges(text, ns)
    assert drawn_edges(result, expected) == expected
    # the states hold the values their names hold when the script has run
    for target in expected:
        assert by_name(result, target).value.equals(ns[target]), target
        assert by_name(result, target).node.as_string().startswith(f"{target} = "), target
    # the values the masks' own operators return have no state left
    assert all(s.names for s in result.values)


def test_values_of_user_functions_beside_a_mask(scan):
    text = FRAME + textwrap.dedent("""\
        def load_a():
            loaded = pd.DataFrame({'a': [1, 2]})
            return loaded
        def load_b():
            frame = pd.DataFrame({'b': [3]})
            return frame
        def split(frame, mask):
            left, right = frame[~mask], frame[mask]
            return left, right
        x, y = load_a(), load_b()
        test, z = df[cut], load_a()
        a, b = split(df, cut)
    """)
    result = scan(text)
    assert result.scan_errors is None
    x, y, z, test, a, b = (by_name(result, n) for n in ["x", "y", "z", "test", "a", "b"])
    assert x.value.columns.tolist() == ["a"] and y.value.columns.tolist() == ["b"] and z.value.columns.tolist() == ["a"]
    # a user function's value comes from its own state, one level deeper
    for state, inner, function in [(x, "loaded", "load_a"), (y, "frame", "load_b"), (z, "loaded", "load_a")]:
        [parent] = state.parent
        assert parent.state_name == inner and parent.func_stack[-1].startswith(function + ",")
        assert state.parent_func_mapping.function_name == "Assign"
    assert {p.state_name for p in test.parent} == {"df", "cut"}
    assert test.parent_func_mapping.function_name == "df[cut]" and test.value.equals(df_part(True))
    # `a, b = split(df)` is no tuple statement: each part comes from the function's own state of it
    [left] = a.parent
    [right] = b.parent
    assert (left.state_name, right.state_name) == ("left", "right")
    assert a.value.equals(df_part(False)) and b.value.equals(df_part(True))
    assert a.line_no == b.line_no == text.splitlines().index("a, b = split(df, cut)") + 1


def df_part(high):
    ns = {}
    exec(FRAME, ns)
    return ns["df"][ns["cut"] if high else ~ns["cut"]]


def lineage(result):
    return sorted((sorted(s.names), s.line_no, sorted(sorted(p.names) for p in s.parent),
                   s.parent_func_mapping.function_name if s.parent_func_mapping else None) for s in result.values)


@pytest.mark.parametrize("earlier", ["masks", "three_targets", "nested"])
def test_a_scan_after_another_has_the_lineage_of_a_first_scan(scanner_cls, shared_scanner, earlier):
    later = FRAME + CASES["by_position"] + "p, q = df.head(1), df.tail(1)\n"
    first = lineage(scanner_cls().scan_code(later, {"__name__": "__main__"}))
    shared_scanner.scan_code(FRAME + CASES[earlier], {"__name__": "__main__"})
    assert lineage(shared_scanner.scan_code(later, {"__name__": "__main__"})) == first


def test_code_without_columns_takes_the_targets_in_turn_and_leaves_nothing_to_the_next_scan(run_fresh):
    # Without column positions the returns are matched with the targets in order; what the masks' operators
    # shifted stays in that scan.
    proc = run_fresh(f"""
        import json
        import pandas, sklearn.linear_model
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

        def edges(result):
            return sorted((sorted(s.names), sorted(p.state_name for p in s.parent)) for s in result.values)

        loads = '''import pandas as pd
        def load_a():
            return pd.DataFrame({{'a': [1]}})
        def load_b():
            return pd.DataFrame({{'b': [2]}})
        x, y = load_a(), load_b()
        '''.replace('        ', '')
        later = {FRAME + CASES["by_position"]!r}
        first = edges(DebuggerCodeScanner().scan_code(later, {{"__name__": "__main__"}}))
        scanner = DebuggerCodeScanner()
        loaded = scanner.scan_code(loads, {{"__name__": "__main__"}})
        columns = {{n: list(s.value.columns) for s in loaded.values for n in s.names if n in ("x", "y")}}
        scanner.scan_code({FRAME + CASES["masks"]!r}, {{"__name__": "__main__"}})
        print(json.dumps([columns, first == edges(scanner.scan_code(later, {{"__name__": "__main__"}}))]))
    """, env={"PYTHONNODEBUGRANGES": "1"})
    assert proc.stdout.splitlines()[-1] == json.dumps([{"x": ["a"], "y": ["b"]}, True])
