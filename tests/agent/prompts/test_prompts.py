import sys

import pytest

import quor_lumbrel.agent.prompts as prompts_pkg
from quor_lumbrel.agent.prompts import Prompt, PydanticPrompt, get_prompt
from quor_lumbrel.agent.prompts.utils import PromptLoader

HEAD = (
    "\nThe following code snippets (indexed by dataset id) produced datasets that resulted in a failed test as outlined in the test summary.\n\n"
    "Use the following rules to suggest a code fix.\n\n"
    "1. Fix only the issues shown in the test summary as having their root cause in the test and associated datasets.\n"
    "2. If you are unable to identify the root cause issue then consider all issues to have their root cause in the test and associated\n"
    "dataset.\n3. The suggested code fix should preserve the schema and integrity of any dataframe.\n"
    "4. Fix the issue at the original lines identified by the code snippet. Keep the code fix as specific the features (if any)\n"
    "associated with the issue as possible but under no circumstances violate the schema and integrity of any dataframes.\n\nImports:\n"
)
TAIL = (
    "\n\nDo not reinterpret the metadata; use the summaries exactly as written.\n\n"
    "Output the corrected Python code snippets and a short explanation explaining why the code was fixed.\n"
)


@pytest.mark.parametrize("args", [(), ("",), (None,)])
def test_code_fix_prompt_without_imports(args):
    p = PydanticPrompt(*args)
    assert p == HEAD + TAIL and p.count("\n") == 18
    assert isinstance(p, PydanticPrompt) and isinstance(p, Prompt) and isinstance(p, str)


def test_code_fix_prompt_names_the_imports():
    q = PydanticPrompt(imports="import a\nimport b")
    lines = q.split("\n")
    assert lines[13] == "These are the packages imported in my script: import a" and lines[14] == "import b"
    assert q == HEAD + "These are the packages imported in my script: import a\nimport b" + TAIL
    assert q == PydanticPrompt._create_prompt("import a\nimport b") == PydanticPrompt("import a\nimport b")
    assert type(PydanticPrompt._create_prompt("x")) is str
    assert PydanticPrompt(imports=3).endswith("script: 3" + TAIL)


def test_prompt_is_an_abstract_text_kind():
    assert Prompt.__abstractmethods__ == frozenset({"_create_prompt"})
    assert Prompt.__mro__[1:] == (str, __import__("abc").ABC, object)


def test_package_offers_three_names_and_no_template_engine(run_fresh):
    assert prompts_pkg.__all__ == ["Prompt", "PydanticPrompt", "get_prompt"]
    proc = run_fresh(
        "import sys, quor_lumbrel.agent.prompts as P\n"
        "print('jinja2' in sys.modules, hasattr(P, 'PromptLoader'))"
    )
    assert proc.stdout.split() == ["False", "False"]


# ------------------------------------------------------------------ shipped data


@pytest.mark.parametrize("name", ["system_prompt", "documentation_system_prompt", "assessment_system_prompt"])
def test_shipped_named_prompts(name):
    assert isinstance(get_prompt(name), str) and get_prompt(name).strip()


def test_shipped_reconciliation_templates():
    loader = PromptLoader("reconciliation_prompts.yml")
    assert loader.render("reconciliation_agent", "system").strip()
    user = loader.render("reconciliation_agent", "user", imports_description='x <y> "z" & \'q\'')
    assert "x &lt;y&gt; &#34;z&#34; &amp; &#39;q&#39;" in user


# ------------------------------------------------------------------ redirected data folder


@pytest.fixture
def data_dir(tmp_path, monkeypatch):
    """Points the resource package quor_lumbrel.data.agent at a temporary folder."""
    import importlib.resources

    real_files = importlib.resources.files

    def files(package):
        return tmp_path if package == "quor_lumbrel.data.agent" else real_files(package)

    monkeypatch.setattr(importlib.resources, "files", files)
    return tmp_path


@pytest.mark.parametrize(
    "content, name, expected",
    [("a: ''\n", "a", ""), ("a: 42\n", "a", 42), ("a: [1, 2]\n", "a", [1, 2]), ("a: true\n", "a", True)],
)
def test_get_prompt_returns_values_unconverted(data_dir, content, name, expected):
    (data_dir / "system_prompt.yml").write_text(content)
    assert get_prompt(name) == expected


@pytest.mark.parametrize("content", ["a: null\n", "b: x\n"])
def test_get_prompt_missing_name(data_dir, content):
    (data_dir / "system_prompt.yml").write_text(content)
    with pytest.raises(Exception, match=r"^Prompt 'a' not found in config$") as info:
        get_prompt("a")
    assert type(info.value) is Exception


@pytest.mark.parametrize("content", [None, "", "- a\n- b\n", "a: [unclosed\n"])
def test_get_prompt_unreadable_file_keeps_the_cause_as_context(data_dir, content):
    if content is not None:
        (data_dir / "system_prompt.yml").write_text(content)
    with pytest.raises(Exception, match=r"^Unable to open config$") as info:
        get_prompt("a")
    assert type(info.value) is Exception
    assert info.value.__context__ is not None and info.value.__cause__ is None


def test_get_prompt_sees_edits_while_a_loader_does_not(data_dir):
    (data_dir / "system_prompt.yml").write_text("a: one\n")
    (data_dir / "t.yml").write_text("k:\n  user: one {{ v }}\n")
    loader = PromptLoader("t.yml")
    assert get_prompt("a") == "one"
    (data_dir / "system_prompt.yml").write_text("a: two\n")
    (data_dir / "t.yml").write_text("k:\n  user: two\n")
    assert get_prompt("a") == "two"
    assert loader.render("k", "user", v=1, unused=2) == "one 1"
    assert loader.render("k", "user") == "one "


@pytest.mark.parametrize(
    "content, message",
    [
        ("", "YAML root must be a dictionary"),
        ("- a\n", "YAML root must be a dictionary"),
        ("first:\n  user: x\nsecond: [1]\n", "Agent 'second' must be a dictionary"),
        ("7: x\n", "Agent '7' must be a dictionary"),
    ],
)
def test_loader_refuses_wrong_structure(data_dir, content, message):
    (data_dir / "t.yml").write_text(content)
    with pytest.raises(TypeError, match=f"^{message}$"):
        PromptLoader("t.yml")


def test_loader_lookups_and_templates(data_dir):
    (data_dir / "t.yml").write_text("empty: {}\nk:\n  system: ''\n  user: 42\n  broken: '{{ x '\n  tail: \"a\\n\"\n")
    loader = PromptLoader("t.yml")
    assert loader.prompts == {"empty": {}, "k": {"system": "", "user": 42, "broken": "{{ x ", "tail": "a\n"}}
    assert loader.env.autoescape is True
    assert loader.render("k", "user") == "42"
    assert loader.render("k", "tail") == "a"
    with pytest.raises(ValueError, match=r"^Agent key 'empty' not found\.$"):
        loader.render("empty", "user")
    with pytest.raises(ValueError, match=r"^Agent key 'nope' not found\.$"):
        loader.render("nope", "user")
    with pytest.raises(ValueError, match=r"^Template type 'system' not found for agent 'k'\.$"):
        loader.render("k", "system")
    import jinja2

    with pytest.raises(jinja2.TemplateSyntaxError):
        loader.render("k", "broken")


def test_loader_passes_load_errors_unchanged(data_dir):
    import yaml

    with pytest.raises(FileNotFoundError):
        PromptLoader("missing.yml")
    (data_dir / "bad.yml").write_text("a: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        PromptLoader("bad.yml")
