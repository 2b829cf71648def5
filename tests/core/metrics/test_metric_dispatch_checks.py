import typing

import pytest

from quor_lumbrel.core.metrics import utils


class Frame:
    pass


class SubFrame(Frame):
    pass


def test_type_checks_and_aliases_of_the_dispatch_module():
    assert utils._verify_kwargs_type("pred", {"pred": SubFrame()}, Frame) is None
    with pytest.raises(TypeError, match=r"^Argument pred must be of type <class '.*Frame'>\.$"):
        utils._verify_kwargs_type("pred", {}, Frame)
    with pytest.raises(TypeError, match=r"^First positional argument must be of type <class 'int'>\.$"):
        utils._verify_type("1", int)
    assert utils.FloatFunctionOrNoneType == typing.Optional[typing.Callable[..., float]]
    assert utils.GetProxyHandlerType == typing.Callable[[str, type], utils.FloatFunctionOrNoneType]
