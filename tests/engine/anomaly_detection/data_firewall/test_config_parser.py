import pathlib
import re
import textwrap

import pytest

pd = pytest.importorskip("pandas")
yaml = pytest.importorskip("yaml")

from quor_lumbrel.engine.anomaly_detection.data_firewall.config_parser import ConfigParser  # noqa: E402


@pytest.fixture
def parse(tmp_path):
    def make(text):
        path = tmp_path / "firewall.yaml"
        path.write_text(textwrap.dedent(text))
        return ConfigParser(str(path))

    return make


EXAMPLE = """\
    tests:
      - name: IQRTest
      - name: ZScoreTest
        parameters: {threshold: 2.5}
      - name: DateRangeTest
        parameters: {date_range_threshold_years: 10}
    interpreters:
      - name: UnivariateThresholdInterpreter
        tests: [IQRTest, ZScoreTest]
      - name: DateRangeInterpreter
        test: DateRangeTest
    recommendations:
      analyze_numerical_outlier_recommendations: {interpreters: [UnivariateThresholdInterpreter]}
      analyze_date_results: {interpreters: [DateRangeInterpreter]}
    """


def test_example_builds_tests_interpreters_and_map(parse):
    p = parse(EXAMPLE)
    tests = p.initialize_tests()
    assert list(tests) == ["IQRTest", "ZScoreTest", "DateRangeTest"]
    assert tests["ZScoreTest"].threshold == 2.5
    df = pd.DataFrame({"a": [1, 2]})
    interpreters = p.initialize_interpreters(df)
    assert [type(i).__name__ for i in interpreters.values()] == ["UnivariateThresholdInterpreter",
                                                                 "DateRangeInterpreter"]
    assert interpreters["UnivariateThresholdInterpreter"].total_data_points == 2
    assert p.get_test_interpreter_mapping() == {"IQRTest": "UnivariateThresholdInterpreter",
                                                "ZScoreTest": "UnivariateThresholdInterpreter",
                                                "DateRangeTest": "DateRangeInterpreter"}
    # every call builds new objects
    assert p.initialize_tests()["IQRTest"] is not tests["IQRTest"]


def test_mapping_rules_and_late_failures(parse):
    p = parse("""\
        tests:
          - name: MissingValuesTest
          - name: PositiveValueTest
            parameters: {pattern_threshold: 1.5}
          - name: MissingValuesTest
        interpreters:
          - name: NumericRangeInterpreter
            test: PositiveValueTest
            tests: [MissingValuesTest]
          - name: MissingValuesInterpreter
            test: PositiveValueTest
        unrelated: 1
        """)
    assert list(p.get_test_interpreter_mapping().items()) == [("PositiveValueTest", "MissingValuesInterpreter")]
    with pytest.raises(ValueError, match="pattern_threshold must be between 0 and 1"):
        p.initialize_tests()


@pytest.mark.parametrize("text, message", [
    ("tests:\n  - name: missingValuesTest\n  - name: Nope\n",
     "Test class 'missingValuesTest' not found. Please ensure it is correctly defined."),
    ("tests:\n  - name: Nope\ninterpreters:\n  - name: Nada\n",
     "Test class 'Nope' not found. Please ensure it is correctly defined."),
    ("interpreters:\n  - name: Nada\n",
     "Interpreter class 'Nada' not found. Please ensure it is correctly defined."),
])
def test_unknown_names_fail_with_their_section(parse, text, message):
    with pytest.raises(ValueError) as e:
        parse(text)
    assert str(e.value) == message and isinstance(e.value.__cause__, ImportError)


@pytest.mark.parametrize("text, message", [
    # only test and interpreter classes may be named, not any other attribute of their modules
    ("tests:\n  - name: clean_rules\n", "Test class 'clean_rules' not found. Please ensure it is correctly defined."),
    ("tests:\n  - name: NumericRangeInterpreter\n",
     "Test class 'NumericRangeInterpreter' not found. Please ensure it is correctly defined."),
    ("interpreters:\n  - name: pd\n", "Interpreter class 'pd' not found. Please ensure it is correctly defined."),
    # only the recommendation operations, not any member of the firewall class
    ("recommendations:\n  nope: {}\n",
     "Recommendation function 'nope' not found in DataFirewall class. Please ensure it is correctly defined."),
    ("recommendations:\n  __init__: {}\n",
     "Recommendation function '__init__' not found in DataFirewall class. Please ensure it is correctly defined."),
    ("recommendations:\n  create_data_guardian: {}\n",
     "Recommendation function 'create_data_guardian' not found in DataFirewall class. "
     "Please ensure it is correctly defined."),
])
def test_names_outside_the_allowed_kinds_are_refused(parse, text, message):
    with pytest.raises(ValueError) as e:
        parse(text)
    assert str(e.value) == message


def test_import_class_searches_submodules_and_reports_misses(parse):
    p = parse("unrelated: true\n")
    from quor_lumbrel.engine.anomaly_detection.detectors import univariate_tests

    assert p._import_class("quor_lumbrel.engine.anomaly_detection.detectors", "MissingValuesTest") is \
        univariate_tests.MissingValuesTest
    with pytest.raises(ImportError, match=r"^Class 'X' not found in module 'no.such.module' or its submodules\.$"):
        p._import_class("no.such.module", "X")
    assert p.initialize_tests() == {} and p.get_test_interpreter_mapping() == {}


@pytest.mark.parametrize("text, error", [
    ("", AttributeError),                                     # an empty document is null
    ("- a\n- b\n", AttributeError),                           # not a mapping
    ("tests:\n  - parameters: {}\n", KeyError),              # no name
    ("tests: [\n", yaml.YAMLError),
    ("tests:\n  - name: !!python/object/apply:os.system [echo]\n", yaml.YAMLError),  # safe loading only
])
def test_documents_that_fail_to_load(parse, text, error):
    with pytest.raises(error):
        parse(text)


def test_missing_file_and_null_parameters(parse, tmp_path):
    with pytest.raises(FileNotFoundError):
        ConfigParser(str(tmp_path / "absent.yaml"))
    p = parse("tests:\n  - name: IQRTest\n    parameters:\n")
    with pytest.raises(TypeError, match="must be a mapping"):
        p.initialize_tests()
    p = parse("tests:\n  - name: IQRTest\n    parameters: {threshold: 1}\n")
    with pytest.raises(TypeError):
        p.initialize_tests()


def test_a_name_that_is_no_text_fails_as_hasattr_does_and_prints_nothing(parse, capfd):
    with pytest.raises(TypeError, match=r"^attribute name must be string, not 'NoneType'$"):
        parse("tests: [{name: ~}]")
    with pytest.raises(TypeError, match=r"^attribute name must be string, not 'int'$"):
        parse("interpreters: [{name: 5}]")
    assert capfd.readouterr().err == ""


LIBRARY_GUIDE = pathlib.Path(__file__).resolve().parents[4] / "docs" / "library.md"


def guide_firewall_mistakes():
    lines = LIBRARY_GUIDE.read_text().splitlines()
    start = lines.index("| configuration | error |") + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        config, error, words = re.fullmatch(r"\| `(.*?)`(?: \(.*\))? \| (\w+) (.*) \|", line).groups()
        rows.append((config, error, words[1:-1] if words.startswith('"') else words))
    return rows


@pytest.mark.parametrize("config, error, words", guide_firewall_mistakes())
def test_the_library_guide_names_the_error_of_each_configuration_mistake(tmp_path, config, error, words):
    from quor_lumbrel.engine.anomaly_detection.data_firewall import DataFirewall
    path = tmp_path / "firewall.yaml"
    path.write_text(config)
    firewall = DataFirewall(pd.DataFrame({"a": [1.0, 2.0, 3.0, 100.0]}), config_path=str(path))
    with pytest.raises(Exception) as info:
        firewall.run_all_from_config()
    shown = repr(info.value.args[0]) if isinstance(info.value, KeyError) else str(info.value)
    assert (type(info.value).__name__, shown) == (error, words)
