import pydantic
import pytest
from semver import Version

from quor_lumbrel.engine.utils import QuorSemanticVersion
from quor_lumbrel.engine.utils import semver_pydantic


class Rec(pydantic.BaseModel):
    version: QuorSemanticVersion
    other: QuorSemanticVersion | None = None


@pytest.mark.parametrize("text", ["2.0.0", "1.4.0-rc.1+build.7"])
def test_text_round_trip(text):
    r = Rec(version=text)
    assert isinstance(r.version, Version) and str(r.version) == text
    assert r.model_dump_json() == f'{{"version":"{text}","other":null}}'
    assert Rec.model_validate_json(r.model_dump_json()) == r


def test_version_object_is_kept():
    v = Version(2, 0, 0)
    r = Rec(version=v)
    assert r.version is v and r.model_dump()["version"] is v
    assert (r.version.major, r.version.minor, r.version.patch) == (2, 0, 0)


@pytest.mark.parametrize("bad", ["2.0", "v2.0.0", 2, None])
def test_rejected_values(bad):
    with pytest.raises(pydantic.ValidationError):
        Rec(version=bad)


def test_json_number_is_rejected_at_the_string_step():
    with pytest.raises(pydantic.ValidationError) as info:
        Rec.model_validate_json('{"version": 2}')
    assert info.value.errors()[0]["type"] == "string_type"


def test_schema_and_annotation():
    assert pydantic.TypeAdapter(QuorSemanticVersion).json_schema() == {"type": "string"}
    assert Rec.model_json_schema()["properties"]["version"] == {"title": "Version", "type": "string"}
    ann = semver_pydantic._VersionPydanticAnnotation
    assert QuorSemanticVersion.__origin__ is Version and QuorSemanticVersion.__metadata__ == (ann,)
    assert ann.__module__ == semver_pydantic.__name__ and ann.__doc__ is None
