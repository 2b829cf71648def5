"""Every public class, function, method and property says what it is.

An editor shows these texts (from the running module or from the stubs made
of it), so a public name without one is a gap a user meets. Members inherit
the docstring of the member of this package they override.
"""
import importlib
import inspect

import pytest

import quor_lumbrel

from .test_stubs import MODULES


def has_text(doc):
    return isinstance(doc, str) and bool(doc.strip())


def member_doc(member):
    if isinstance(member, (staticmethod, classmethod)):
        member = member.__func__
    return getattr(member, "__doc__", None)


def is_documentable_member(member):
    if inspect.isclass(member):
        return False
    return isinstance(member, (staticmethod, classmethod, property)) or callable(member) or hasattr(member, "attrname")


# The records the models answer in: a docstring would become part of the
# schema each model is given as its answer format, so they keep none.
ANSWER_FORMATS = {
    "quor_lumbrel.agent.code_fix_base_agent": {"SingleCodeFix"},
    "quor_lumbrel.agent.code_reconciliation_base_agent": {"ReconciledSingleCodeFix"},
    "quor_lumbrel.agent.implementations.code_assessment_agents.code_report_output": {"CodeReportOutput"},
    "quor_lumbrel.agent.implementations.documentation_looping_agent": {"DocumentationOutput", "DocumentationBuilderOutput"},
}


def undocumented(module_name):
    module = importlib.import_module(module_name)
    missing = []
    lazy = set(getattr(module, "_lazy_names", ()))
    for name, value in sorted(vars(module).items()):
        if name.startswith("_") or name in lazy or inspect.ismodule(value):
            continue
        if getattr(value, "__module__", None) != module_name:
            continue  # documented where it is defined
        if inspect.isclass(value):
            if not has_text(value.__dict__.get("__doc__")) and name not in ANSWER_FORMATS.get(module_name, ()):
                missing.append(name)
            for attr, member in vars(value).items():
                if attr.startswith("_") or not is_documentable_member(member):
                    continue
                if not has_text(member_doc(member)):
                    missing.append(f"{name}.{attr}")
        elif callable(value) and not has_text(value.__doc__):
            missing.append(name)
    return missing


@pytest.mark.parametrize("module_name", MODULES)
def test_public_names_have_docstrings(module_name):
    assert undocumented(module_name) == []


def test_answer_formats_have_no_description_for_the_models():
    for module_name, names in ANSWER_FORMATS.items():
        module = importlib.import_module(module_name)
        for name in names:
            assert "description" not in getattr(module, name).model_json_schema(), name


def test_an_override_without_a_docstring_takes_the_one_it_overrides():
    from quor_lumbrel._toolkit_samples import Shape, Square

    for name in ("describe", "kind"):
        assert has_text(member_doc(vars(Shape)[name]))
        assert member_doc(vars(Square)[name]) == member_doc(vars(Shape)[name]), name
    assert Square.unit.__doc__ == "Square metres." != Shape.unit.__doc__
    # what it does is still its own
    assert (Square().describe(), Square().kind, Square.unit()) == ("a square", "Square", "m2")
    # a member the base does not document stays without a docstring, and so
    # does one that only a library outside the package documents
    assert not has_text(member_doc(vars(Square)["area"]))
