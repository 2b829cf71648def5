import dataclasses
import json

import pytest

from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.config import DataclassEnhancedJSONEncoder

FIELDS = ["protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"]


def test_record_shape():
    assert dataclasses.is_dataclass(BiasParams) and [f.name for f in dataclasses.fields(BiasParams)] == FIELDS
    assert BiasParams.__module__ == "quor_lumbrel.core.biasparams"
    record = BiasParams(None, None, None, 1, 0)
    assert repr(record) == ("BiasParams(protected=None, privileged=None, unprivileged=None, "
                            "positive_outcome_label=1, negative_outcome_label=0)")
    with pytest.raises(TypeError, match="negative_outcome_label"):
        BiasParams("g", "m", "f", 1)


def test_equality_mutability_and_no_hash():
    a = BiasParams("gender", ["m"], ["f", "x"], 1, 0)
    b = BiasParams(protected="gender", privileged=["m"], unprivileged=["f", "x"], positive_outcome_label=1,
                   negative_outcome_label=0)
    assert a == b
    b.privileged = "m"
    assert a != b
    with pytest.raises(TypeError):
        {a}
    with pytest.raises(TypeError):
        a < b


def test_from_a_configuration_object_and_back_to_json():
    member = dict(zip(FIELDS, ["gender", "m", "f", 1, 0]))
    record = BiasParams(**member)
    assert record == BiasParams("gender", "m", "f", 1, 0)
    text = json.dumps(record, cls=DataclassEnhancedJSONEncoder)
    assert list(json.loads(text).items()) == list(member.items())
