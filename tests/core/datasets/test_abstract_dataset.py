import types

import pandas as pd
import pytest

from quor_lumbrel.core.datasets import AbstractDataset, DataBackend, DatasetSegment, PredictionCache
from quor_lumbrel.core.datasets.bias_dataset import BiasDataset
from quor_lumbrel.core.datasets.simple_dataset import SimpleDataset


def test_enumerations_have_fixed_values():
    assert [(m.name, m.value) for m in DatasetSegment] == [("ALL", 0), ("TRAINING", 1), ("VALIDATION", 2), ("TESTING", 3)]
    assert [(m.name, m.value) for m in DataBackend] == [("PANDAS", 0), ("SPARK", 1)]
    from quor_lumbrel.core.datasets.backend import DataBackend as own

    assert own is DataBackend


@pytest.mark.parametrize("cls", [AbstractDataset, PredictionCache, SimpleDataset, BiasDataset])
def test_abstract_classes_refuse_instances_with_pythons_own_error(cls):
    with pytest.raises(TypeError, match="Can't instantiate abstract class"):
        cls()


def test_generic_over_frame_and_column_types():
    alias = SimpleDataset[pd.DataFrame, pd.Series]
    assert alias.__origin__ is SimpleDataset and alias.__args__ == (pd.DataFrame, pd.Series)
    assert [t.__name__ for t in AbstractDataset.__parameters__] == ["T", "S"]
    assert issubclass(BiasDataset, SimpleDataset) and issubclass(SimpleDataset, AbstractDataset)
    assert AbstractDataset.__doc__ == "Abstract dataset class"
    assert SimpleDataset.__doc__ == "Abstract simple dataset class"
    assert BiasDataset.__doc__ == "Abstract bias dataset class"


def test_interface_members():
    abstract = AbstractDataset.__abstractmethods__
    assert len(abstract) == 77 and "get_predictions_cache" not in abstract
    assert {"categorical_features", "continuous_features", "filter", "cache_predictions"} <= abstract
    assert BiasDataset.__abstractmethods__ - abstract == {
        "protected_name", "protected_training", "protected_validation", "protected_testing", "protected",
        "get_protected_metric_calculation_params"}
    assert PredictionCache.__abstractmethods__ == {"get_data", "get_target", "get_protected", "get_predicted"}
    prop = AbstractDataset.__dict__["categorical_features"]
    assert prop.fget.__isabstractmethod__ and prop.fset.__isabstractmethod__


def test_a_complete_subclass_instantiates_and_has_no_prediction_cache():
    body = {n: (lambda self, *a, **k: None) for n in SimpleDataset.__abstractmethods__}
    Complete = types.new_class("Complete", (SimpleDataset[pd.DataFrame, pd.Series],), {}, lambda ns: ns.update(body))
    assert Complete().get_predictions_cache() is None
    partial = dict(body)
    partial.pop("histogram")
    Partial = types.new_class("Partial", (SimpleDataset,), {}, lambda ns: ns.update(partial))
    with pytest.raises(TypeError, match="histogram"):
        Partial()
    bias_body = {n: (lambda self, *a, **k: None) for n in BiasDataset.__abstractmethods__ - {"protected"}}
    NoProtected = types.new_class("NoProtected", (BiasDataset,), {}, lambda ns: ns.update(bias_body))
    with pytest.raises(TypeError, match="protected"):
        NoProtected()
