"""The sizes of the methods Spark generates for each query a call runs, read in the JVM of a local session.

Every class Spark generates (a whole stage's, and a projection's or predicate's outside whole stages) is
compiled through one cache of its code generator, which keeps each class's byte-code statistics beside it.
Emptying that cache before a query and reading it after gives the largest method of every class the query
compiled. The JVM compiles no method above `JIT_LIMIT` bytes of byte code (its default `HugeMethodLimit`), so
such a method runs interpreted. Used by tests/spark and bench/spark_drift_codegen.py.
"""
import contextlib
import threading

JIT_LIMIT = 8000


def plan_kind(plan):
    """Which query of a drift depth a physical plan is: its histogram counts, its tables, or another."""
    plan = plan or ""
    if "width_bucket" in plan:
        return "histograms"
    if "__quor_drift_" in plan:
        return "tables"
    return "other"


class CompiledMethods:
    """Per query (each `collect` of a frame) its kind and the largest method of each class it compiled."""

    def __init__(self, spark):
        jvm = spark._jvm
        owner = jvm.java.lang.Class.forName("org.apache.spark.sql.catalyst.expressions.codegen.CodeGenerator$")
        field = owner.getDeclaredField("cache")
        field.setAccessible(True)
        self._jvm = jvm
        self._cache = field.get(None).loadingCache()
        self._lock = threading.Lock()
        self.queries = []  # (kind, [(largest method, characters of source) of each class compiled])

    def _compiled(self):
        entries = self._jvm.java.util.ArrayList(self._cache.asMap().entrySet())
        return [(int(e.getValue()._2().maxMethodCodeSize()), len(e.getKey()._3().body())) for e in entries]

    @contextlib.contextmanager
    def watching(self):
        """Records every query run inside; queries of several threads run one at a time meanwhile."""
        from pyspark.sql.classic.dataframe import DataFrame

        collect = DataFrame.collect
        methods = self

        def counted(frame):
            with methods._lock:
                methods._cache.invalidateAll()
                rows = collect(frame)
                plan = frame._jdf.queryExecution().executedPlan().toString()
                methods.queries.append((plan_kind(plan), methods._compiled()))
            return rows

        DataFrame.collect = counted
        try:
            yield self
        finally:
            DataFrame.collect = collect

    def summary(self, kind):
        """(queries of that kind, those with a method above the JVM's limit, the largest method)."""
        sizes = [max((m for m, _ in s), default=0) for k, s in self.queries if k == kind]
        return len(sizes), sum(s > JIT_LIMIT for s in sizes), max(sizes, default=0)

    def source_chars(self, kind):
        """The largest source of one query of that kind: the characters of every class it compiled."""
        return max((sum(c for _, c in s) for k, s in self.queries if k == kind), default=0)
