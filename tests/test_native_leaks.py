"""nanobind's leak report at interpreter exit stays empty.

The report is printed only when a native instance outlives the interpreter,
so a fresh interpreter that imports the package and exercises a few modules
shows any reference that is owned twice or never released."""


def test_no_leak_report_at_exit(run_fresh, user_dirs):
    proc = run_fresh("""
        import numpy as np, pandas as pd
        import quor_lumbrel
        import quor_lumbrel.core.datasets, quor_lumbrel.core.algorithms, quor_lumbrel.core.snapshots
        import quor_lumbrel.core.metrics, quor_lumbrel.core.pipelines, quor_lumbrel.spark
        from quor_lumbrel.core.measures import drift_measures, measures
        from quor_lumbrel.core.config import get_config, load_config
        from quor_lumbrel.core.algorithms.decisiontree import SkewIssueDecisionTree
        x = pd.DataFrame({"c": list("uuuuuvvvvv"), "prot": list("PPUUUPPUUU")})
        y = np.array([1, 1, 0, 0, 0, 1, 0, 1, 1, 1])
        t = SkewIssueDecisionTree(x, y, categorical=["c"], min_samples=2, threshold=0.9, protected="prot",
                                  privileged="P", unprivileged="U", positive_class=1, negative_class=0)
        t.get_segments()
        a, b = pd.Series(np.arange(50.0)), pd.Series(np.arange(50.0) + 3)
        for name in dir(drift_measures):
            f = getattr(drift_measures, name)
            if callable(f) and not isinstance(f, type) and not name.startswith("_"):
                try:
                    f(a, b)
                except Exception:
                    pass
        get_config()
        print("done")
    """, env=user_dirs)
    assert "done" in proc.stdout
    assert "nanobind: leaked" not in proc.stderr, proc.stderr[-3000:]
