// quor_lumbrel.core.expectations: the bridge from the library's pandas
// datasets to the optional expectation library: one cached validator per
// dataset, JSON suites applied to validators, flattened run results and
// suites derived from feature profiles.
//
// The expectation library takes seconds to import, so the module only looks
// for it at load and imports it when the first validator is made. Its current
// releases name some calls differently from the older interface this bridge
// was first written against (data sources, suites, batch requests over a data
// frame, the expectation's `type`); both spellings are accepted where they
// differ.
#include "quor_lumbrel/core/registry.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"

#include <cmath>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // A name paired with a module path is looked up there when it is first needed, so loading this
    // module does not by itself pull in the expectation library.
    ql::Ref base{"base", "great_expectations.data_context.types.base"};
    ql::Ref BasePandasDatasetMixin{"BasePandasDatasetMixin", "quor_lumbrel.core.datasets.pandas.base_pandas_dataset", "BasePandasDatasetMixin"};
    ql::Ref EphemeralDataContext{"EphemeralDataContext", "great_expectations.data_context", "EphemeralDataContext"};
    ql::Ref FeatureType{"FeatureType", "quor_lumbrel.core.datasets.dataprofile", "FeatureType"};
    ql::Ref great_expectations{"great_expectations", "great_expectations"};
    ql::Ref GreatExpectationsError{"GreatExpectationsError", "great_expectations.exceptions", "GreatExpectationsError"};
    ql::Ref Mapping{"Mapping", "collections.abc", "Mapping"};
    ql::Ref typing{"typing", "typing"};
    ql::Ref util{"util", "importlib.util"};
    ql::Ref WeakValueDictionary{"WeakValueDictionary", "weakref", "WeakValueDictionary"};
    // These four are attributes of this module itself, set in the QL_MODULE block below, so the
    // functions that read them work only once that block has run.
    ql::Ref gx{"gx"};
    ql::Ref NO_GE_MODULE{"NO_GE_MODULE"};
    ql::Ref VALIDATORS_BY_DATASET{"_VALIDATORS_BY_DATASET"};
    ql::Ref ExpectationResult{"ExpectationResult"};
    // The module itself, for state it reads and writes by name.
    ql::Ref self_module{"sys.modules[__name__]", "quor_lumbrel.core.expectations"};
};
ql::ModuleState<State> S("quor_lumbrel.core.expectations");
}  // namespace

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.core.expectations";
// One name serves for both the data source and the data frame asset inside it. `get_batch_request`
// looks both up by it, so registering and finding must go on using the same constant.
constexpr const char *kDataset = "QUOR Dataset";
// Passed to the library only in the first form of the `get_validator` call; the second form leaves
// the asset to the batch request.
constexpr const char *kAsset = "dataset";
constexpr const char *kSuite = "quor-expectations";



// Gives the imported library or raises ImportError. The module attribute `gx` has three states:
// the NO_GE_MODULE marker when nothing was found, a string when the library was found but not
// imported yet, and the module itself after the first call that needs it.
nb::object gx() {
    nb::object gx = S.gx.get();
    // The marker is a plain `object()`, so only identity can recognise it. This test must come
    // before the string test, as it is the one that ends in an error.
    if (gx.is(S.NO_GE_MODULE())) {
        PyErr_SetString(PyExc_ImportError, "Great Expectations module must be installed to use this functionality");
        throw nb::python_error();
    }
    if (nb::isinstance<nb::str>(gx)) {  // found at load, imported on first use
        gx = S.great_expectations.get();
        // Written back to the module, so the attribute holds the library itself from here on and
        // no longer the placeholder string.
        S.self_module().attr("gx") = gx;
    }
    return gx;
}

// The fallback is read without a check: an object with neither attribute raises AttributeError for
// the fallback's name.
nb::object attr_or(nb::handle obj, const char *name, const char *fallback) {
    return nb::hasattr(obj, name) ? nb::object(obj.attr(name)) : nb::object(obj.attr(fallback));
}

nb::object new_context() {
    nb::object base = S.base.get();
    // The in-memory defaults keep suites and results out of the file system, so a context made
    // here leaves no project directory behind.
    nb::object config = base.attr("DataContextConfig")(nb::arg("store_backend_defaults") = base.attr("InMemoryStoreBackendDefaults")());
    // made through the library's factory so that the context is the active one its suites need
    nb::object g = gx();
    if (nb::hasattr(g, "get_context")) {
        // A TypeError is taken to mean that this `get_context` does not accept these keywords, and
        // control falls through to the direct constructor below. Any other error is passed on
        // unchanged.
        try {
            return g.attr("get_context")(nb::arg("mode") = "ephemeral", nb::arg("project_config") = config);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw;
        }
    }
    return S.EphemeralDataContext()(nb::arg("project_config") = config);
}

// Either spelling must give a collection that supports both `in` and indexing by name, because
// `get_batch_request` uses it in both ways.
nb::object datasource_names(nb::handle context) {
    if (nb::hasattr(context, "datasources")) return context.attr("datasources");
    return context.attr("data_sources").attr("all")();
}

// Registers source and asset in `context` on the first call, finds them again on later calls, and
// returns a request that carries the dataset's data frame. The lookups before each `add_...` make
// repeated calls with one context possible, since a second registration under the same name is
// skipped.
nb::object get_batch_request(nb::object dataset, nb::object context) {
    nb::object sources = attr_or(context, "data_sources", "sources");
    // PySequence_Contains gives 1 for present, 0 for absent and -1 with a Python error set.
    // Comparing with 1 treats a failed lookup as absent.
    if (PySequence_Contains(datasource_names(context).ptr(), nb::str(kDataset).ptr()) != 1) {
        // After a -1 the error is still pending and would disturb the next Python call; after a 0
        // there is nothing to clear and this does nothing.
        PyErr_Clear();
        sources.attr("add_pandas")(nb::arg("name") = kDataset);
    }
    // The collection is read again and not kept from the check above, so that a source added just
    // now is found in it.
    nb::object source = datasource_names(context)[kDataset];
    if (PySequence_Contains(source.attr("get_asset_names")().ptr(), nb::str(kDataset).ptr()) != 1) {
        PyErr_Clear();
        // Some releases bind the frame to the asset, others refuse the `dataframe` keyword with a
        // TypeError. The second form then registers the name alone.
        try {
            source.attr("add_dataframe_asset")(nb::arg("dataframe") = dataset.attr("to_dataframe")(), nb::arg("name") = kDataset);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            source.attr("add_dataframe_asset")(nb::arg("name") = kDataset);  // data given with each batch request
        }
    }
    nb::object asset = source.attr("get_asset")(kDataset);
    // The frame goes into the request even if the asset was registered earlier, so the request
    // describes the dataset passed to this call.
    nb::object frame = dataset.attr("to_dataframe")();
    // The frame is offered as a keyword of its own first; a release that refuses it with a
    // TypeError gets the same frame inside an `options` dict.
    try {
        return asset.attr("build_batch_request")(nb::arg("dataframe") = frame);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        nb::dict options;
        options["dataframe"] = frame;
        return asset.attr("build_batch_request")(nb::arg("options") = options);
    }
}

// Must run before the validator is requested, because `get_validator` refers to the suite by name
// and expects the context to know it.
void add_or_update_suite(nb::handle context) {
    if (nb::hasattr(context, "add_or_update_expectation_suite")) {
        context.attr("add_or_update_expectation_suite")(nb::arg("expectation_suite_name") = kSuite);
        return;
    }
    context.attr("suites").attr("add_or_update")(gx().attr("ExpectationSuite")(nb::arg("name") = kSuite));
}

// The order of steps matters: library check, type check, cache, then context, batch request, suite
// and validator. `context` is used only when a validator has to be made; for a dataset with a live
// cached validator the argument has no effect.
nb::object get_validator(nb::object dataset, nb::object context) {
    // Called for its error alone: without the library the caller gets the ImportError first, even
    // if `dataset` is also of the wrong type.
    gx();
    nb::object mixin = S.BasePandasDatasetMixin.get();
    if (!nb::isinstance(dataset, mixin)) throw nb::type_error("We can only operate on QUOR Pandas datasets");
    // The lookup needs a hashable dataset. It gives None both for a dataset never seen and for one
    // whose validator has since been collected.
    nb::object cached = S.VALIDATORS_BY_DATASET().attr("get")(dataset);
    if (!cached.is_none()) return cached;
    if (context.is_none()) context = new_context();
    nb::object request = get_batch_request(dataset, context);
    add_or_update_suite(context);
    nb::object validator;
    // The first form names source and asset beside the request. Only the three error types tested
    // below lead to the second form; anything else, such as a failure to read data, reaches the
    // caller.
    try {
        validator = context.attr("get_validator")(nb::arg("datasource_name") = kDataset, nb::arg("data_asset_name") = kAsset,
                                                  nb::arg("batch_request") = request,
                                                  nb::arg("expectation_suite_name") = kSuite);
    } catch (nb::python_error &e) {
        // newer releases refuse names beside a batch request: the request names the asset
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
            !e.matches(S.GreatExpectationsError.get()))
            throw;
        validator = context.attr("get_validator")(nb::arg("batch_request") = request,
                                                  nb::arg("expectation_suite_name") = kSuite);
    }
    // With interactive evaluation off, calling an `expect_...` method records the expectation
    // without computing it. `add_json_suite` can thus add a long suite cheaply, and the work is
    // done when the validator is run.
    validator.attr("interactive_evaluation") = false;
    // Stored last, so a failure in an earlier step leaves no half-prepared validator in the cache.
    // The dictionary holds its values weakly: the entry lasts only while someone else keeps the
    // validator, so callers must hold on to the result.
    S.VALIDATORS_BY_DATASET()[dataset] = validator;
    return validator;
}

// Each entry is a dict of expectation name to arguments, and each pair becomes one method call on
// the validator. Entries are handled one by one: when one is refused, those before it have already
// been added.
void add_json_suite(nb::object validator, nb::object json_suite) {
    nb::object mapping = S.Mapping.get();
    for (nb::handle entry : json_suite) {
        for (nb::handle item : entry.attr("items")()) {
            nb::object name = item[0], args = item[1];
            // only expectations: a suite never reaches the validator's other methods
            std::string n = nb::cast<std::string>(nb::str(name));
            // `rfind` with position 0 can match only at the start, so this is a prefix test:
            // "expect_column_to_exist" gives 0 and passes, while "validate" or "my_expect_x" gives
            // npos and is refused.
            if (n.rfind("expect_", 0) != 0)
                throw nb::value_error(("Not an expectation: " + n).c_str());
            // A bare value is the short form for a column: {"expect_column_to_exist": "age"}
            // becomes expect_column_to_exist(column="age").
            if (!nb::isinstance(args, mapping)) {
                nb::dict d;
                d["column"] = args;
                args = d;
            }
            // PyObject_Call needs a real dict for keywords, while `args` may be any Mapping. The
            // copy also keeps the called method from changing the caller's suite.
            nb::dict kw;
            kw.update(args);
            // The raw call returns a new reference, or null with the Python error set. The result
            // is not used, so it is released at once; the error is turned into a C++ exception.
            PyObject *r = PyObject_Call(validator.attr(n.c_str()).ptr(), nb::tuple().ptr(), kw.ptr());
            if (!r) throw nb::python_error();
            Py_DECREF(r);
        }
    }
}

// Goes by the prefix of the key, so it serves expectations whatever they call their bounds:
// {"min_value": 0, "max_value": 5, "mostly": 0.9} gives (0, 5), and {"max_value": 5} gives (NaN,
// 5). If several keys share a prefix, the last in iteration order wins.
nb::tuple min_max(nb::handle kwargs) {
    nb::object lo = nb::float_(std::nan("")), hi = nb::float_(std::nan(""));
    for (nb::handle kv : kwargs.attr("items")()) {
        nb::object key = kv[0];
        // Keys that are not text cannot carry the prefix, and converting them to a C++ string
        // would fail, so they are passed over.
        if (!nb::isinstance<nb::str>(key)) continue;
        std::string k = nb::cast<std::string>(key);
        if (k.rfind("min_", 0) == 0) lo = kv[1];
        else if (k.rfind("max_", 0) == 0) hi = kv[1];
    }
    return nb::make_tuple(lo, hi);
}

// Brings three shapes of run result to one sequence: an object that lists its validations, one
// that keeps them as the values of a mapping, and a single validation. The last is recognised only
// by lacking the attributes of the other two, so it must stay the final case.
nb::object validation_results(nb::handle run_results) {
    if (nb::hasattr(run_results, "list_validation_results")) return run_results.attr("list_validation_results")();
    // Copied into a list because the caller takes the first element by index, which a dict's
    // values view does not support.
    if (nb::hasattr(run_results, "run_results")) return ql::to_list(run_results.attr("run_results").attr("values")());
    nb::list one;  // a suite's validation result itself
    one.append(run_results);
    return one;
}

// Flattens only the first validation; further ones in the same run are not looked at. This fits
// runs of one validator with one suite, as `get_validator` sets them up.
nb::list expectation_results(nb::object run_results) {
    nb::list out;
    nb::object all = validation_results(run_results);
    // A run without validations gives an empty list; without this check the index 0 below would
    // raise.
    if (!nb::len(all)) return out;
    for (nb::handle r : all[nb::int_(0)].attr("results")) {
        nb::object config = r.attr("expectation_config");
        nb::object kwargs = config.attr("kwargs");
        // Stays None for an expectation about the table as a whole. One over several columns gets
        // their names joined: ["a", "b"] becomes "a, b".
        nb::object column = nb::none();
        if (ql::contains(kwargs, "column")) column = kwargs["column"];
        else if (ql::contains(kwargs, "column_list"))
            column = nb::str(", ").attr("join")(kwargs["column_list"]);
        // Read through `get`, since not every kind of expectation reports counts. A missing one
        // becomes None, which the optional `count` and `failed` fields allow.
        nb::object result = r.attr("result");
        nb::object name = nb::hasattr(config, "expectation_type") ? nb::object(config.attr("expectation_type"))
                                                                   : nb::object(config.attr("type"));
        // The arguments are positional and must follow the field order given to the NamedTuple in
        // the QL_MODULE block: success, name, column, count, failed, threshold.
        out.append(S.ExpectationResult()(r.attr("success"), name, column, result.attr("get")("element_count"),
                                        result.attr("get")("unexpected_count"), min_max(kwargs)));
    }
    return out;
}

// Turns one feature's profile into two entries of the form `add_json_suite` reads: first a range
// or distinct-count expectation, then one on missing values. `margin` is a fraction, not a
// percentage: 0.1 means a tenth.
nb::list from_profile(nb::object record, nb::object margin) {
    double m = ql::to_double(nb::float_(margin));
    nb::object continuous = S.FeatureType().attr("Continuous");
    nb::list out;
    nb::object feature = record.attr("feature"), condition = record.attr("condition");
    nb::dict first;
    first["column"] = feature;
    // `type` is compared by identity, which suits enum members. Whatever is not the Continuous
    // member is handled as categorical.
    if (record.attr("type").is(continuous)) {
        first["min_value"] = record.attr("minimum");
        first["max_value"] = record.attr("maximum");
        // The bounds are the profile's own extremes, unwidened; the tolerance lies in the share of
        // rows. With a margin of 0.1 at least 0.9 of them must fall inside.
        first["mostly"] = 1.0 - m;
    } else {
        double distinct = ql::to_double(nb::float_(record.attr("distinct_values")));
        // Here the margin widens the count instead: 20 distinct values with margin 0.1 give an
        // error of 2 and the bounds 18 to 22. The absolute value keeps the interval in the right
        // order even for a negative margin.
        double error = std::abs(distinct * m);
        // A count cannot be negative, so a large margin stops at zero: 3 distinct values with
        // margin 2 give an error of 6 and the bounds 0 to 9.
        first["min_value"] = std::max(0.0, distinct - error);
        first["max_value"] = std::max(distinct, distinct + error);
    }
    first["row_condition"] = condition;
    // Asks the library for its fullest result.
    first["result_format"] = "COMPLETE";
    nb::dict e1;
    // The name must match the arguments chosen above: both branches fill min_value and max_value,
    // but the first bounds the values and the second the number of distinct values.
    e1[record.attr("type").is(continuous) ? "expect_column_values_to_be_between"
                                          : "expect_column_unique_value_count_to_be_between"] = first;
    out.append(e1);
    double p = ql::to_double(nb::float_(record.attr("missing_values_percentage")));
    nb::dict nn;
    nn["column"] = feature;
    // The profile's share is used as a fraction: 0.05 missing requires 0.95 to be present. With no
    // missing values the margin takes its place, so margin 0.1 gives 0.9 and a few gaps in new
    // data are still accepted.
    nn["mostly"] = 1.0 - (p != 0.0 ? p : m);
    nb::dict e2;
    e2["expect_column_values_to_not_be_null"] = nn;
    out.append(e2);
    return out;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.expectations", m) {
    m.attr("DATASET_NAME") = kDataset;
    m.attr("DATA_ASSET_NAME") = kAsset;
    m.attr("EXPECTATION_SUITE_NAME") = kSuite;
    // A fresh object equals nothing but itself, so the marker cannot be confused with an imported
    // module or with the placeholder string.
    m.attr("NO_GE_MODULE") = ql::builtin("object")();
    // For a top-level name `find_spec` only locates the package and gives None if there is none;
    // it does not run the package's code.
    nb::object found = S.util().attr("find_spec")("great_expectations");
    m.attr("gx") = found.is_none() ? nb::object(m.attr("NO_GE_MODULE")) : nb::object(nb::str("great_expectations"));
    m.attr("_VALIDATORS_BY_DATASET") = S.WeakValueDictionary()();
    nb::object typing = S.typing.get();
    // The order of these fields is the order in which `expectation_results` passes its values, so
    // a field moved here must be moved there too.
    nb::list fields;
    nb::object opt_str = ql::optional(ql::builtin("str")), opt_int = ql::optional(ql::builtin("int"));
    fields.append(nb::make_tuple("success", ql::builtin("bool")));
    fields.append(nb::make_tuple("name", ql::builtin("str")));
    fields.append(nb::make_tuple("column", opt_str));
    fields.append(nb::make_tuple("count", opt_int));
    fields.append(nb::make_tuple("failed", opt_int));
    fields.append(nb::make_tuple("threshold", typing.attr("Tuple")[nb::make_tuple(ql::builtin("float"), ql::builtin("float"))]));
    nb::object cls = typing.attr("NamedTuple")("ExpectationResult", fields);
    // The class is created by a call from C++, so its module is set by hand; pickling, for one,
    // finds a class again through its module and name.
    cls.attr("__module__") = kMod;
    cls.attr("__doc__") = "Normalised expectation result";
    quor::registry::declare_record_members(cls);
    m.attr("ExpectationResult") = cls;
    m.attr("JsonExpectation") = typing.attr("Dict")[nb::make_tuple(ql::builtin("str"), typing.attr("Any"))];
    // Registers a C++ function on the module under the same name and qualified name; `extra`
    // carries its arguments, type hints and doc text.
    auto def = [&](const char *name, auto fn, auto... extra) {
        m.attr(name) = ql::function(name, name, kMod, fn, extra...);
    };
    // The validator and the context are the optional expectation library's own objects.
    const nb::object dataset_t = nb::str("quor_lumbrel.core.datasets.abstract_dataset.AbstractDataset[Any, Any]"),
                     any_t = nb::str("Any"), suite_t = nb::str("list[dict[str, Any]]");
    def("get_validator", &get_validator, nb::arg("dataset"), nb::arg("context") = nb::none(),
        ql::hints({{"dataset", dataset_t}, {"context", any_t}, {"return", any_t}}),
        "The expectation validator of a pandas dataset, made once and kept while it is in use.\n\n"
        "Parameters\n----------\n"
        "dataset : pandas dataset\n"
        "    The dataset whose data the validator checks.\n"
        "context : data context, optional\n"
        "    The expectation library's context to make it in; by default a new one.\n\n"
        "Returns\n-------\n"
        "validator\n"
        "    The validator of the suite `EXPECTATION_SUITE_NAME`, evaluating nothing until it is run.\n\n"
        "Raises\n------\n"
        "ImportError\n"
        "    If the expectation library is not installed.\n"
        "TypeError\n"
        "    If `dataset` is not a pandas dataset of the library.");
    // The validator is held while its context is read: the cache keeps it only weakly.
    def("get_context", [](nb::object dataset) -> nb::object {
            nb::object validator = get_validator(dataset, nb::none());
            return validator.attr("data_context");
        },
        nb::arg("dataset"), ql::hints({{"dataset", dataset_t}, {"return", any_t}}), "The data context of the validator of `dataset` (see `get_validator`).");
    def("_get_batch_request", &get_batch_request, nb::arg("dataset"), nb::arg("context"));
    def("add_json_suite_to_validator", &add_json_suite, nb::arg("validator"), nb::arg("json_suite"),
        ql::hints({{"validator", any_t}, {"json_suite", suite_t}}),
        "Adds the expectations of a JSON suite to `validator`.\n\n"
        "Parameters\n----------\n"
        "validator : validator\n"
        "    The validator to add them to.\n"
        "json_suite : list of dict\n"
        "    Entries {expectation name: keyword arguments}; a bare value stands for {\"column\": value}.\n\n"
        "Raises\n------\n"
        "ValueError\n"
        "    For a name that is not an expectation (does not start with \"expect_\").");
    def("get_expectation_results", &expectation_results, nb::arg("run_results"),
        ql::hints({{"run_results", any_t}, {"return", nb::str("list[ExpectationResult]")}}),
        "The results of the first validation in `run_results`, one `ExpectationResult` per expectation.");
    def("get_min_max_threshold", &min_max, nb::arg("kwargs"),
        ql::hints({{"kwargs", nb::str("Mapping[str, Any]")}, {"return", nb::str("tuple[float, float]")}}),
        "The (minimum, maximum) bounds among an expectation's keyword arguments (`min_...`, `max_...`), NaN where "
        "one is not given.");
    def("expectations_from_data_profile", &from_profile, nb::arg("record"), nb::arg("margin") = 0.1,
        ql::hints({{"record", nb::str("quor_lumbrel.core.datasets.dataprofile.FeatureDataProfile")},
                   {"margin", ql::builtin("float")}, {"return", suite_t}}),
        "The expectations a feature profile implies, as a JSON suite.\n\n"
        "Parameters\n----------\n"
        "record : feature profile\n"
        "    The profile of one feature (under its row condition).\n"
        "margin : float, default 0.1\n"
        "    The share of rows (for a continuous feature's range) or of distinct values (for a categorical "
        "feature's count) allowed outside the profile.\n\n"
        "Returns\n-------\n"
        "list of dict\n"
        "    The range or distinct-count expectation, and the not-null expectation at the profile's share of "
        "missing values (or `margin` where it has none).");
}
