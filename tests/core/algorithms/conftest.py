import pytest


@pytest.fixture
def hooked():
    """A subclass whose score_split is its own, so the base scores every candidate through the hook."""

    def make(cls):
        class Hooked(cls):
            def score_split(self, *args, **kwargs):
                return super().score_split(*args, **kwargs)

        return Hooked

    return make


def same_tree(a, b, rel=1e-9):
    assert [n.segment_name for n in a.nodes] == [n.segment_name for n in b.nodes]
    for p, q in zip(a.nodes, b.nodes):
        if p.score is None or q.score is None:
            assert p.score is None and q.score is None
        elif p.score != p.score:
            assert q.score != q.score
        else:
            assert p.score == pytest.approx(q.score, rel=rel, abs=1e-12)
