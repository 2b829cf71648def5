"""Every public class, function, method and property says what it is.

An editor shows these texts (from the running module or from the stubs made
of it), so a public name without one is a gap a user meets. Members inherit
the docstring of the member of this package they override.
"""
import ast
import importlib
import inspect
import re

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


# -- docstrings against signatures ---------------------------------------------

SECTION_UNDERLINE = re.compile(r"^-{3,}$")


def documented_parameters(doc):
    """[(names, default text or None)] of the numpydoc Parameters section, or None without one."""
    lines = inspect.cleandoc(doc).splitlines()
    for i in range(len(lines) - 1):
        if lines[i].strip() == "Parameters" and SECTION_UNDERLINE.match(lines[i + 1].strip()):
            break
    else:
        return None
    entries = []
    j = i + 2
    while j < len(lines):
        line = lines[j]
        if j + 1 < len(lines) and SECTION_UNDERLINE.match(lines[j + 1].strip()) and line.strip():
            break  # the next section
        if line.strip() and not line[0].isspace():
            head, _, kind = line.partition(" : ")
            names = [n.strip().lstrip("*") for n in head.split(",")]
            default = None
            match = re.search(r"default=(.*)$", kind)
            if match:
                default = match.group(1).strip()
            entries.append((names, default, line))
        j += 1
    return entries


def stated_default(text):
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError):
        return ...


def signature_problems(where, fn):
    doc = getattr(fn, "__doc__", None)
    if not isinstance(doc, str):
        return []
    entries = documented_parameters(doc)
    if not entries:
        return []
    try:
        params = inspect.signature(fn).parameters
    except (TypeError, ValueError):
        return []
    problems = []
    own = [p for i, p in enumerate(params.values()) if not (i == 0 and p.name in ("self", "cls"))]
    named = {p.name: p for p in own}
    catch_all = any(p.kind is inspect.Parameter.VAR_KEYWORD for p in own)
    documented = set()
    for names, default, line in entries:
        stated = ... if default is None else stated_default(default)
        # "a, b : str, default="x", "y"": one default each
        each = len(names) > 1 and isinstance(stated, tuple) and len(stated) == len(names)
        for k, name in enumerate(names):
            if name not in named:
                if not catch_all:  # a keyword the catch-all takes may be documented
                    problems.append(f"{where}: documents {name!r}, which the signature does not take ({line!r})")
                continue
            documented.add(name)
            p = named[name]
            if default is None:
                continue
            value = stated[k] if each else stated
            if p.default is inspect.Parameter.empty:
                problems.append(f"{where}: {name} is documented with default={default}, the signature has none")
            elif value is not ... and not (value == p.default and type(value) is type(p.default)):
                problems.append(f"{where}: {name} is documented with default={default}, "
                                f"the signature's is {p.default!r}")
    # a Parameters section names every parameter but the catch-alls
    left_out = [p.name for p in own if p.name not in documented
                and p.kind not in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD)]
    if left_out:
        problems.append(f"{where}: the Parameters section leaves out {left_out}")
    return problems


def docstring_signature_problems(module_name):
    module = importlib.import_module(module_name)
    lazy = set(getattr(module, "_lazy_names", ()))
    problems = []
    for name, value in sorted(vars(module).items()):
        if name.startswith("_") or name in lazy or inspect.ismodule(value):
            continue
        if getattr(value, "__module__", None) != module_name:
            continue
        if inspect.isclass(value):
            for attr, member in vars(value).items():
                if attr.startswith("_") and attr != "__init__":
                    continue
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                if isinstance(member, property) or not callable(member):
                    continue
                problems += signature_problems(f"{name}.{attr}", member)
        elif callable(value):
            problems += signature_problems(name, value)
    return problems


@pytest.mark.parametrize("module_name", MODULES)
def test_docstrings_name_the_parameters_and_defaults_of_the_signature(module_name):
    assert docstring_signature_problems(module_name) == []


def test_the_docstring_check_finds_a_parameter_the_signature_does_not_take():
    def f(condition=""):
        """What f does.

        Parameters
        ----------
        mask : str, default=""
            A row condition.

        Arguments left out are taken from the configuration section "f".
        """

    problems = signature_problems("f", f)
    assert any("'mask'" in p for p in problems) and any("leaves out ['condition']" in p for p in problems)

    def g(a, b=2):
        """What g does.

        Parameters
        ----------
        a : int
            One.
        b : int, default=3
            Two.
        Arguments left out are taken from the configuration section "g".
        """

    problems = signature_problems("g", g)
    assert any("default=3" in p for p in problems)
    assert any("'Arguments left out are taken from the configuration section \"g\".'" in p for p in problems)
