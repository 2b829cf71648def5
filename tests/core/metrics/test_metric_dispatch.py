import pytest

from quor_lumbrel.core.metrics.utils import with_handler


class Frame:
    pass


class SubFrame(Frame):
    pass


@pytest.fixture
def dispatch():
    handlers, looked_up = {}, []

    def lookup(name, atype):
        looked_up.append((name, atype))
        return handlers.get((name, atype))

    def body(data=None, pred=None, *args, **kwargs):
        """The body."""
        return ("body", data, pred, args, kwargs)

    return handlers, looked_up, body, lookup


def test_type_comes_from_data_then_pred_then_the_first_positional(dispatch):
    handlers, looked_up, body, lookup = dispatch
    wrapped = with_handler(lookup)(body)
    assert wrapped.__name__ == "body" and wrapped.__doc__ == "The body." and wrapped.__wrapped__ is body
    wrapped(data=Frame(), pred=[1])
    wrapped(data=None, pred=[1])
    wrapped(7, label=1)
    assert looked_up == [("body", Frame), ("body", list), ("body", int)]
    with pytest.raises(ValueError, match=r"^None of the specified argument names \('data', 'pred'\) were found in kwargs\.$"):
        wrapped(label=1)


def test_a_handler_for_the_exact_type_runs_with_every_argument(dispatch):
    handlers, looked_up, body, lookup = dispatch
    handlers[("renamed", Frame)] = lambda *a, **k: ("handler", a, k)
    wrapped = with_handler(lookup, "renamed", ["x"])(body)
    f = Frame()
    assert wrapped(1, x=f, y=2) == ("handler", (1,), {"x": f, "y": 2})
    assert wrapped(1, x=SubFrame())[0] == "body"
    with pytest.raises(ValueError, match=r"\['x'\]"):
        wrapped(x=None)


@pytest.mark.parametrize("call, message", [
    (lambda w: w(data=[1]), "Argument data must be of type <class 'tuple'>."),
    (lambda w: w([1]), "First positional argument must be of type <class 'tuple'>."),
])
def test_enforced_type(dispatch, call, message):
    handlers, looked_up, body, lookup = dispatch
    wrapped = with_handler(lookup, enforce_type=tuple)(body)
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        call(wrapped)
    assert wrapped(data=(1,))[0] == "body"
    handlers[("body", list)] = lambda **k: "handled"
    assert wrapped(data=[1]) == "handled"
