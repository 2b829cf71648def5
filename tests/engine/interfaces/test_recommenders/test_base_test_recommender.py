"""The recommender interface: abstract `recommend`, the catalogue and the logger it keeps."""
import logging

import pytest

import quor_lumbrel.engine.interfaces.test_recommenders as interfaces_pkg
from quor_lumbrel.engine.interfaces.test_recommenders import BaseTestRecommender
from quor_lumbrel.engine.interfaces.test_recommenders import base_test_recommender

OWN_LOGGER = "quor_lumbrel.engine.interfaces.test_recommenders.base_test_recommender"


class Concrete(BaseTestRecommender):
    input_state_type = object

    def recommend(self, state, target_state=None):
        return [state, target_state]


def test_package_exports_only_the_interface():
    assert interfaces_pkg.__all__ == ["BaseTestRecommender"]
    assert interfaces_pkg.BaseTestRecommender is base_test_recommender.BaseTestRecommender


def test_interface_is_abstract():
    assert BaseTestRecommender.__abstractmethods__ == frozenset({"recommend"})
    with pytest.raises(TypeError):
        BaseTestRecommender(object())
    assert BaseTestRecommender.__bases__ == (object,)
    assert not hasattr(BaseTestRecommender, "input_state_type")


def test_without_logger_the_module_logger_at_info():
    pool = object()
    rec = Concrete(pool)
    assert rec.test_pool_config is pool
    assert rec.logger is logging.getLogger(OWN_LOGGER)
    assert rec.logger.level == logging.INFO
    assert rec.recommend("s") == ["s", None]


def test_given_logger_is_kept():
    logger = logging.getLogger("some.caller")
    assert Concrete(None, logger).logger is logger
    assert Concrete(test_pool_config=None, logger=None).logger is logging.getLogger(OWN_LOGGER)
