"""The types the pipelines, steps, trees, issues and model wrappers declare for their members.

They are what an editor completes a user's data from, after the first call
on a pipeline, a tree or an issue builder.
"""
import builtins
import dataclasses
import importlib
import importlib.util
import inspect
import logging
import pkgutil
import typing

import pytest

import quor_lumbrel.core.algorithms as algorithms
import quor_lumbrel.core.issues as issues
import quor_lumbrel.core.models as models
import quor_lumbrel.core.pipelines as pipelines

PACKAGES = (pipelines, algorithms, issues, models)


def area_modules():
    for pkg in PACKAGES:
        yield pkg
        for info in pkgutil.walk_packages(pkg.__path__, pkg.__name__ + "."):
            yield importlib.import_module(info.name)


def own_functions(module):
    """(where, function) of every function the module and its own classes define."""
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != module.__name__:
            continue
        if inspect.isclass(value):
            for member, v in vars(value).items():
                for fn in (getattr(v, "__func__", None), getattr(v, "fget", None), getattr(v, "fset", None),
                           getattr(v, "func", None), v):
                    if callable(fn) and getattr(fn, "__module__", None) == module.__name__:
                        yield f"{module.__name__}.{name}.{member}", fn
                        break
        elif callable(value):
            yield f"{module.__name__}.{name}", value


class Path:
    """A dotted name that imports its modules as a hint written as text reaches them."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, part):
        full = f"{self._name}.{part}"
        try:
            if importlib.util.find_spec(full):
                return Path(full)
        except ModuleNotFoundError:
            pass
        return getattr(importlib.import_module(self._name), part)


class Names(dict):
    def __init__(self, module):
        super().__init__()
        self.module = module

    def __missing__(self, key):
        for space in (vars(self.module), vars(typing), vars(builtins)):
            if key in space:
                return space[key]
        if key in ("quor_lumbrel", "pandas", "numpy"):
            return Path(key)
        raise KeyError(key)


def resolve(text, module):
    return eval(text, {}, Names(module))  # noqa: S307 - the package's own hint texts


def test_every_hint_written_as_text_names_a_type_that_exists():
    seen, problems = 0, []
    for module in area_modules():
        for where, fn in own_functions(module):
            try:
                hints = dict(inspect.signature(fn).parameters)
                texts = {n: p.annotation for n, p in hints.items()}
                texts["return"] = inspect.signature(fn).return_annotation
            except (TypeError, ValueError):
                continue
            for name, text in texts.items():
                if not isinstance(text, str):
                    continue
                seen += 1
                try:
                    resolve(text, module)
                except Exception as e:  # noqa: BLE001 - every failure is reported
                    problems.append(f"{where} {name}: {text!r} ({e})")
    assert seen and not problems, "\n".join(problems)


def annotation(fn, name):
    sig = inspect.signature(fn)
    return sig.return_annotation if name == "return" else sig.parameters[name].annotation


def member(module, qualname):
    """The function `qualname` of `module` names (a property's getter, a static or class method's function)."""
    owner = importlib.import_module(module)
    *path, last = qualname.split(".")
    for part in path:
        owner = getattr(owner, part)
    raw = inspect.getattr_static(owner, last)
    return raw.fget if isinstance(raw, property) else getattr(raw, "__func__", raw)


P = "quor_lumbrel.core.pipelines"
A = "quor_lumbrel.core.algorithms"


@pytest.mark.parametrize(("module", "qualname", "name", "expected"), [
    # every step's execute
    ("step", "Step.execute", "log", logging.Logger),
    ("step", "Step.execute", "pipeline", f"{P}.pipeline.Pipeline"),
    ("step", "Step.execute", "return", "None"),
    ("identify_drift_pipeline", "TestDriftMeasureIssue.execute", "kwargs", "Any"),
    # a pipeline's settings and results
    ("pipeline", "Pipeline.__init__", "store", "quor_lumbrel.core.store.Store | None"),
    ("pipeline", "Pipeline.add_dataissue", "aissue", "quor_lumbrel.core.issues.data_issues.DataIssue"),
    ("pipeline", "Pipeline.add_issue", "aissue", "quor_lumbrel.core.issues.issues.Issue"),
    ("pipeline", "Pipeline.get_segments", "return", "list[quor_lumbrel.core.issues.issues.Segment]"),
    ("pipeline", "Pipeline.parent", "return", f"{P}.pipeline.Pipeline | None"),
    ("identify_rca_drift_pipeline", "RCAFeatureDriftSegmentsStep.__init__", "threshold_lookup",
     "dict[str, tuple[float, float]] | None"),
    ("debias_pipeline", "DebiasPipeline.get_profiler", "return", "pandas.DataFrame"),
    ("identify_pipeline", "IdentifyBiasSources.from_debias_pipeline", "return", typing.Self),
    # a module's own table over the shared one: these compare frames, not datasets
    ("data_issues_pipeline.utils", "continuous_feature_below_base_min", "base_dataset", "pandas.DataFrame"),
    ("fingerprint.fingerprint", "guess_table_relations", "original", "pandas.DataFrame"),
    ("data_issues_pipeline.core", "get_abstractdataset_issues", "base_dataset",
     "quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]"),
])
def test_pipelines_and_steps_declare_their_types(module, qualname, name, expected):
    assert annotation(member(f"{P}.{module}", qualname), name) == expected


@pytest.mark.parametrize(("module", "qualname", "name", "expected"), [
    ("abstract_decision_tree", "BaseDecisionTree.stop_split", "anode", f"{A}.abstract_decision_tree.TreeNode"),
    ("abstract_decision_tree", "BaseDecisionTree.create_split_node", "splitfunc", "Callable[[Any, Any], Any]"),
    ("abstract_decision_tree", "BaseDecisionTree.get_segments", "return",
     "dict[str, quor_lumbrel.core.algorithms.segment_types.SegmentSummary]"),
    ("abstract_decision_tree", "QuorBaseDecisionTree.score_split", "return", "float | None"),
    ("abstract_dataset_decision_tree", "BaseDecisionTree.stop_split", "anode",
     f"{A}.abstract_dataset_decision_tree.TreeNode"),
    ("abstract_dataset_decision_tree", "QuorBaseDecisionTree.score_split", "return", "tuple[Any, ...]"),
    ("drift_decision_tree", "QuorDriftDecisionTree.__init__", "x", "pandas.DataFrame"),
    ("drift_dataset_decision_tree", "QuorDriftDecisionTree.__init__", "base_dataset",
     "quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]"),
    ("metric_decision_tree", "QuorMetricDecisionTree.get_predictions", "return", "numpy.ndarray | None"),
])
def test_trees_declare_their_hooks_types(module, qualname, name, expected):
    assert annotation(member(f"{A}.{module}", qualname), name) == expected


@pytest.mark.parametrize(("cls", "member", "name", "expected"), [
    (issues.IssueBuilder, "add_issue_name", "return", "IssueBuilder"),
    (issues.IssueBuilder, "build", "return", "Issue"),
    (issues.SegmentBuilder, "add_tag", "return", "SegmentBuilder"),
    (issues.DataIssueBuilder, "add_value", "value", "str | float"),
    (models.BaseModel, "fit", "X", "pandas.DataFrame | numpy.ndarray"),
    (models.BaseModel, "fit", "return", typing.Self),
    (models.DefaultLogisticRegression, "predict", "return", "numpy.ndarray"),
])
def test_builders_give_themselves_back_and_models_take_frames(cls, member, name, expected):
    assert annotation(inspect.getattr_static(cls, member), name) == expected


def test_a_hint_the_member_declares_itself_is_kept():
    # the table says a bias parameter may be any value; this pipeline's reader gives none
    from quor_lumbrel.core.pipelines.data_pipeline import DataPipeline
    from quor_lumbrel.core.pipelines.identify_pipeline import IdentifyBiasSources
    assert inspect.signature(DataPipeline.get_debias_params_by_key).return_annotation is None
    assert inspect.signature(IdentifyBiasSources.get_debias_params_by_key).return_annotation == "Any"


def test_hints_show_in_annotations_as_in_the_signature():
    fn = inspect.getattr_static(pipelines.Pipeline, "add_segment")
    assert fn.__annotations__ == {"segment": "quor_lumbrel.core.issues.issues.Segment", "return": str}


def test_the_members_a_class_takes_from_a_library_are_left_alone():
    # dataclasses, typing and collections share these among every class that has them
    for _ in area_modules():
        pass
    shared = [dataclasses._replace, typing._no_init_or_replace_init]
    for fn in shared:
        assert "__signature__" not in vars(fn)
        assert fn.__annotations__ == {}
