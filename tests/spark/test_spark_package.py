"""Importing the Spark back end fills the library's registries: every handler
under both Spark frame classes, exact class only; the model adapters only
when their package is imported."""
import pytest

pytest.importorskip("pyspark")

RECOMMENDER = ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse", "coverage",
               "personalisation", "intra_list_similarity", "concept_drift", "prediction_drift", "reconstruction_loss"]


def test_any_module_of_the_back_end_registers_the_whole_table(run_fresh):
    # Importing one family package runs the package initialisation first; no JVM is started.
    run_fresh(f"""
        import sys
        import quor_lumbrel.spark.metrics.encodings
        from pyspark.sql.dataframe import DataFrame as D
        from pyspark.sql.classic.dataframe import DataFrame as C
        import quor_lumbrel.core.calculation_handlers as ch, quor_lumbrel.spark as qs
        import quor_lumbrel.spark.calculation_handlers as sch
        import quor_lumbrel.spark.metrics.accuracy.metrics as am, quor_lumbrel.spark.metrics.bias.metrics as bm
        import quor_lumbrel.spark.metrics.encodings.metrics as em, quor_lumbrel.spark.metrics.recommender.metrics as rm
        from quor_lumbrel.core.metrics.accuracy.metrics import get_proxy_metric_handler as acc_h
        from quor_lumbrel.core.metrics.bias.metrics import get_proxy_metric_handler as bias_h
        from quor_lumbrel.core.metrics.encodings.metrics import get_proxy_metric_handler as enc_h
        from quor_lumbrel.core.metrics.recommender.metrics import get_proxy_metric_handler as rec_h
        assert "quor_lumbrel.spark.models" not in sys.modules
        for T in (C, D):
            assert ch.get_histogram_calculator(T) is qs.spark_histogram_handler is sch.spark_histogram_handler
            assert ch.get_calculation_handler("ks_2samp", T) is sch.spark_ks_2samp
            assert ch.get_calculation_handler("metric_diff", T) is bm.spark_metric_diff
            assert ch.get_calculation_handler("predictions", T) is None
            for n in ["accuracy", "true_pos_rate", "true_neg_rate"]:
                assert acc_h(n, T) is getattr(am, "spark_" + n)
            for n in ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness"]:
                assert bias_h(n, T) is getattr(bm, "spark_" + n)
            for n in ["encoding_drift", "hypercube_iou"]:
                assert enc_h(n, T) is getattr(em, "spark_" + n)
            for n in {RECOMMENDER!r}:
                assert rec_h(n, T) is getattr(rm, "spark_" + n)

        class Sub(C):
            pass
        assert ch.get_calculation_handler("ks_2samp", Sub) is None
        assert ch.get_histogram_calculator(Sub) is ch.default_histogram_handler
        assert acc_h("accuracy", Sub) is None

        import quor_lumbrel.spark.models as sm
        for T in (C, D):
            assert ch.get_calculation_handler("predictions", T) is sm.predictions_from_sklearn
    """)


def test_exported_names():
    import quor_lumbrel.spark as qs
    import quor_lumbrel.spark.metrics as M
    import quor_lumbrel.spark.models as sm

    assert len(M.__all__) == 23 and (M.__all__[0], M.__all__[-1]) == ("spark_accuracy", "spark_metric_diff")
    assert not {"spark_individual_fairness", "spark_reconstruction_loss"} & set(M.__all__)
    namespace = {}
    exec("from quor_lumbrel.spark.metrics import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(M.__all__)
    for pkg, first in [("accuracy", "spark_accuracy"), ("bias", "spark_equal_odds_tnr"),
                       ("encodings", "spark_hypercube_iou"), ("recommender", "spark_concept_drift")]:
        assert getattr(M, pkg).__all__[0] == first
    assert sm.__all__ == ["SparkPrecalculatedModel", "predictions_from_sklearn"]
    assert {"spark_histogram_handler", "register_histogram_handler", "SparkDataFrame",
            "SparkClassicDataFrame"} <= set(vars(qs))


def test_handler_signatures_take_the_callers_keywords():
    import inspect
    import typing

    import quor_lumbrel.spark.metrics.bias.metrics as bm
    import quor_lumbrel.spark.metrics.recommender.metrics as rm
    from quor_lumbrel.spark.calculation_handlers import spark_histogram_handler, spark_ks_2samp

    assert list(inspect.signature(spark_ks_2samp).parameters) == ["df1", "df2"]
    hist = inspect.signature(spark_histogram_handler).parameters
    assert list(hist)[-1] == "kwargs" and hist["bucket_type"].default == "bins"
    assert inspect.signature(rm.spark_map_at_k).parameters["relevance_threshold"].default == 3.5
    diff = inspect.signature(bm.spark_metric_diff)
    assert [(p.name, p.kind) for p in list(diff.parameters.values())[-2:]] == [
        ("args", inspect.Parameter.VAR_POSITIONAL), ("kwargs", inspect.Parameter.VAR_KEYWORD)]
    assert diff.return_annotation is float
    assert typing.get_type_hints(spark_ks_2samp)["return"] == typing.Tuple[float, float]
    # A missing argument is the interpreter's TypeError.
    with pytest.raises(TypeError):
        rm.spark_concept_drift(pred="p", label="a")


def test_a_missing_spark_module_fails_the_import_and_keeps_earlier_registrations(run_fresh):
    # Without PySpark's classic frames the back end cannot load; the library itself still does.
    run_fresh("""
        import quor_lumbrel.core.calculation_handlers as ch
        try:
            import quor_lumbrel.spark
        except ImportError as e:
            assert "pyspark.sql.classic" in str(e)
        else:
            raise AssertionError("imported")
        assert not ch.HISTOGRAM_CALCULATION_HANDLERS
    """, block=["pyspark.sql.classic"])
    # A failure part-way (here the recommender family) keeps what was registered before it,
    # and the histogram handler, registered last, is missing.
    run_fresh("""
        import quor_lumbrel.core.calculation_handlers as ch
        from pyspark.sql.dataframe import DataFrame as D
        try:
            import quor_lumbrel.spark
        except ImportError:
            pass
        else:
            raise AssertionError("imported")
        assert ch.get_calculation_handler("ks_2samp", D) is not None
        assert ch.get_calculation_handler("metric_diff", D) is not None
        assert ch.get_histogram_calculator(D) is ch.default_histogram_handler
    """, block=["pyspark.ml.feature"])
