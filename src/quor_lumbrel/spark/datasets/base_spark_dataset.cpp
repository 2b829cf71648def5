// quor_lumbrel.spark.datasets.base_spark_dataset: the Spark implementation of
// the tabular dataset interface, a plain mixin that the concrete Spark datasets
// put before SimpleDataset or BiasDataset over Spark frames.
//
// The dataset keeps one frame per part and the persisted union of the three;
// every operation reads one of them and hands out lazy selections. Row counts,
// segment data and condition counts are memoised with
// functools.lru_cache(maxsize=128), shared by every dataset and keyed by the
// dataset's identity and the arguments.
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Each entry names a Python object by module and attribute, or a whole module when no
    // attribute is given. An entry can be read as `S.x.get()` or called as `S.x()`; both forms are
    // used below.
    ql::Ref DataFrame{"DataFrame", "pyspark.sql.dataframe", "DataFrame"};
    ql::Ref dataprofile{"dataprofile", "quor_lumbrel.core.datasets.dataprofile"};
    ql::Ref datasets{"datasets", "quor_lumbrel.core.datasets"};
    ql::Ref datasets_utils{"datasets_utils", "quor_lumbrel.spark.datasets.utils"};
    ql::Ref functools{"functools", "functools"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref SparkSession{"SparkSession", "pyspark.sql", "SparkSession"};
    ql::Ref utils{"utils", "quor_lumbrel.core.datasets.utils"};
    ql::Ref uuid{"uuid", "uuid"};
    // Given by name alone, with no source module. publish_imports sets an attribute of this name
    // on the module, and init calls the type to build the empty schema.
    ql::Ref StructType{"StructType"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.base_spark_dataset");
}  // namespace

namespace quor::datasets {
// Declared here by hand because its definition lives in another module's source; the signature has
// to stay in step with that definition. assign_kind is the caller in this file.
void ensure_mutual_exclusion(nanobind::handle new_list, nanobind::handle other_lists);
}
namespace quor::spark_ds {
// These three add their operations to the class under construction, so QL_MODULE calls them before
// `c.build()`.
void add_mixin_operations(ql::Class &c, nb::handle lru);  // base_spark_dataset_ops.cpp
void add_split_tables(ql::Class &c);                      // split_tables.cpp
void add_drift_tables(ql::Class &c);                      // drift_tables.cpp
}

namespace {
namespace nb = nanobind;
using namespace quor::spark_ds;

constexpr const char *kMod = "quor_lumbrel.spark.datasets.base_spark_dataset";
// The limit itself is still allowed: init cuts the data only when the training part has more
// features than this, so exactly 1,000,000 features pass untouched.
constexpr Py_ssize_t kMaxFeatures = 1000000;


// A Python set drops duplicates and the given order, so a list made from the result has no order
// to rely on. The elements have to be hashable.
nb::object set_of(nb::handle h) { return ql::builtin("set")(h); }
// None becomes a fresh list, so no two datasets share a default. A given object is passed on as it
// is, not copied.
nb::object or_new_list(nb::handle h) { return h.is_none() ? nb::object(nb::list()) : nb::borrow(h); }
std::string display(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }

// Each distinct name once; the first missing from `known` is refused.
void check_kind_names(nb::handle names, nb::handle known, const std::string &prefix) {
    // With several unknown names, the set's iteration order decides which one the message reports.
    // `prefix` carries the opening part of the message, quotation mark included.
    for (nb::handle name : set_of(names))
        if (!contains(known, name)) refuse(prefix + text(name) + "\" not present in features.");
}

// `ending` follows the column name directly, so it has to begin with its own blank.
void check_column(nb::handle name, nb::handle part, const char *ending) {
    if (!contains(column_names(part), name)) refuse(text(name) + ending);
}

// The target column, and the prediction column when named, are in every part.
void check_target_and_prediction(nb::handle target, nb::handle prediction_name, nb::handle tr, nb::handle va,
                                 nb::handle te) {
    // The target is looked up in all three parts before the prediction, so when both are absent
    // the error names the target. The parts have to be real frames by now: init replaces absent
    // ones with empty frames first.
    check_column(target, tr, " not in training data");
    check_column(target, va, " not in validation data");
    check_column(target, te, " not in test data");
    if (!prediction_name.is_none()) {
        check_column(prediction_name, tr, " not in training data");
        check_column(prediction_name, va, " not in validation data");
        check_column(prediction_name, te, " not in test data");
    }
}

// The feature columns and their kinds, cut to the first kMaxFeatures features
// of wide training data (every part then keeps only those, the target and the prediction).
struct Features {
    // Python objects held by reference. keep_first_features assigns new objects to these fields
    // instead of changing the lists in place, and init copies the fields back to its own variables
    // afterwards.
    nb::object names, categorical, continuous, dates, ids;
};

// The three frames are references to init's variables and are replaced by narrower selections.
// `num_features` serves the printed message alone; the cut is made from the training part's
// columns.
void keep_first_features(Features &f, Py_ssize_t num_features, nb::handle target, nb::handle prediction_name,
                         nb::object &tr, nb::object &va, nb::object &te) {
    nb::object print = ql::builtin("print");
    print("The training dataset has " + std::to_string(num_features) + " features");
    nb::list feature_cols;
    // Without a prediction column `prediction_name` is None, which equals no column name, so the
    // test then leaves out just the target.
    for (nb::handle c : column_names(tr))
        if (!c.equal(prediction_name) && !c.equal(target)) feature_cols.append(c);
    // The names now follow the training part's column order, whatever order the caller gave them
    // in. The slice takes positions 0 to kMaxFeatures - 1.
    f.names = nb::object(feature_cols)[nb::slice(nb::none(), nb::int_(kMaxFeatures), nb::none())];
    // The target, and the prediction when there is one, go after the features. All three parts are
    // selected with this one list, which gives them the same columns in the same order, as
    // check_stored_layout and the union need.
    nb::list select_columns = ql::to_list(f.names);
    select_columns.append(target);
    if (!prediction_name.is_none()) select_columns.append(prediction_name);
    tr = tr.attr("select")(select_columns);
    va = va.attr("select")(select_columns);
    te = te.attr("select")(select_columns);
    // The kind lists may still name features that were cut. Intersecting with the kept names
    // removes those, and sorting gives lists with a stable order, which the sets alone would not.
    nb::object kept = set_of(f.names), sorted = ql::builtin("sorted");
    f.categorical = sorted(set_of(f.categorical) & kept);
    f.continuous = sorted(set_of(f.continuous) & kept);
    f.ids = sorted(set_of(f.ids) & kept);
    f.dates = sorted(set_of(f.dates) & kept);
    print("The training dataset has more than " + std::to_string(kMaxFeatures) +
          " features.We included only the first " + std::to_string(kMaxFeatures) + " features in the dataset");
}

// Every stored feature has a kind, and every part has the training part's columns.
void check_stored_layout(nb::handle self, nb::handle tr, nb::handle va, nb::handle te) {
    // Reads the stored fields instead of taking arguments, so init has to set the feature names
    // and all four kind lists before calling this.
    nb::object stored = self.attr("_feature_names");
    // What is left after taking away all four kinds has no kind. For names a, b, c with a
    // categorical and b an id, c remains and is refused.
    nb::object unspecified = set_of(stored) - set_of(self.attr("_categorical_features")) -
                             set_of(self.attr("_continuous_features")) - set_of(self.attr("_id_features")) -
                             set_of(self.attr("_date_features"));
    if (length(unspecified)) refuse("Category of features " + text(unspecified) + " not specified.");
    nb::list train_cols = column_names(tr);
    const std::string expecting = "Expecting " + std::to_string(length(train_cols));
    // The target is the one training column that is not counted among the stored names: 10 names
    // go with 11 columns. A prediction column has to be counted among the names for this to hold,
    // and all_feature_names and store_model_features leave it out again.
    if (length(stored) + 1 != length(train_cols))
        refuse(expecting + " feature names but you provided " + std::to_string(length(stored)) + ".");
    // The lists are compared element by element, so the same columns in another order are refused
    // as well, and the two counts in the message may then be equal. Order matters because Spark's
    // union pairs columns by position, not by name.
    nb::list valid_cols = column_names(va), test_cols = column_names(te);
    if (!valid_cols.equal(train_cols))
        refuse(expecting + " features in validationdata but you provided " + std::to_string(length(valid_cols)) + ".");
    if (!test_cols.equal(train_cols))
        refuse(expecting + " features in testdata but you provided " + std::to_string(length(test_cols)) + ".");
}

// All parts as one persisted frame.
void persist_union(nb::handle self, nb::handle tr, nb::handle va, nb::handle te) {
    // Spark's union keeps duplicate rows, so the row count of the result is the sum of the three
    // parts' counts.
    nb::object all = tr.attr("union")(va).attr("union")(te);
    // An empty validation part can report no partition at all, which coalesce
    // refuses: the union keeps at least one. A Connect session's frames
    // tell no partition count (they have no RDD); the server keeps the
    // union's own partitions.
    if (is_classic(va)) {
        // The validation part's partition count becomes the upper limit for the whole union. With
        // parts of 8, 4 and 4 partitions the union is brought down to 4; a count of 0 becomes 1.
        // Coalesce merges partitions without a shuffle and never raises their number.
        long partitions = ql::as_integer<long>(va.attr("rdd").attr("getNumPartitions")());
        all = all.attr("coalesce")(partitions < 1 ? 1 : partitions);
    }
    // Persisting only marks the frame: Spark computes and keeps the rows when the first action
    // runs over it. The frame that is stored has to be the marked one, as later operations read
    // `_all_data`.
    all = all.attr("persist")();
    self.attr("_all_data") = all;
}

// The features a model reads: neither ids, dates, the target nor the prediction.
void store_model_features(nb::handle self, nb::handle target, nb::handle prediction_name) {
    // Dates are read through the `date_feature_names` property, the other lists from their fields,
    // so this has to run after init has stored them. The result keeps the order of
    // `_feature_names`.
    nb::object stored = self.attr("_feature_names");
    nb::object id_set = set_of(self.attr("_id_features")), date_set = set_of(self.attr("date_feature_names"));
    nb::list model;
    // A missing prediction name is None and equals no feature name, so no separate test for it is
    // needed.
    for (nb::handle n : stored)
        if (!contains(id_set, n) && !contains(date_set, n) && !n.equal(target) && !n.equal(prediction_name))
            model.append(n);
    self.attr("_non_id_date_features") = model;
}

// Spark neither hashes nor groups nor orders a map, so the checksums and
// every check would fail on one, with an error that names no column: such a
// column (a map nested in another type too) is refused by name and type.
void refuse_map_columns(nb::handle schema) {
    if (schema.is_none()) return;  // a stand-in frame of the tests describes no columns
    nb::object fields = schema.attr("fields");
    // Only top-level fields are walked, which is enough: `simpleString` writes out the whole
    // nested type. A column of type `array<map<string,int>>` is found by its inner `map<`.
    for (nb::handle field : fields) {
        std::string type = text(field.attr("dataType").attr("simpleString")());
        if (type.find("map<") != std::string::npos)
            refuse("Column " + text(field.attr("name")) + " has the type " + type +
                   ", which a Spark dataset cannot hold: Spark does not hash, group or order maps.");
    }
}

// Works in a fixed order: settle the schema, replace absent parts by empty frames, check the
// names, cut very wide data, store the fields, then check the stored layout and build the union.
// The later helpers read the fields from `self`, so they cannot move ahead of the assignments.
void init(nb::handle self, nb::handle training, nb::handle validation, nb::handle testing,
          nb::handle feature_names_in, nb::handle categorical_in, nb::handle continuous_in, nb::handle date_in,
          nb::handle id_in, nb::handle history, nb::handle target_in, nb::handle prediction_name, nb::handle name,
          nb::handle target_categorical, nb::handle predictions_categorical) {
    if (feature_names_in.is_none()) refuse("No feature names specified.");
    // An absent kind list becomes an empty one here, so the set operations below need no test for
    // None.
    nb::object categorical = or_new_list(categorical_in), continuous = or_new_list(continuous_in);
    nb::object dates = or_new_list(date_in), ids = or_new_list(id_in);
    self.attr("_history") = or_new_list(history);

    // The first part given, in the order training, validation, testing, supplies the schema for
    // the absent ones. The object stays invalid when all three are None, which is what the check
    // after the loop tests.
    nb::object schema;
    for (nb::handle part : {training, validation, testing})
        if (!part.is_none()) {
            schema = part.attr("schema");
            break;
        }
    if (!schema.is_valid()) refuse("Expected training, validation or test data.");
    refuse_map_columns(schema);
    // Read at call time, so that the session lookup can be replaced in tests.
    nb::object session = S.SparkSession().attr("getActiveSession")();
    // `getActiveSession` returns None when no session is active; this code does not start one. The
    // session is needed even when all three parts are given, because `empty_pred` is made with it.
    if (session.is_none()) refuse("Unable to create spark session.");
    nb::object struct_type = S.StructType.get();
    // A frame with no rows and no columns, made once per dataset. prediction_of hands it out when
    // there are no predictions, so callers get a DataFrame in either case.
    self.attr("empty_pred") = session.attr("createDataFrame")(nb::list(), struct_type(nb::list()));
    // An absent part becomes a frame with no rows but with the columns of the part that supplied
    // the schema. The column checks, the union and the row counts then work on three frames
    // without special cases.
    auto or_empty = [&](nb::handle part) {
        return part.is_none() ? session.attr("createDataFrame")(nb::list(), nb::arg("schema") = schema)
                              : nb::borrow(part);
    };
    nb::object tr = or_empty(training), va = or_empty(validation), te = or_empty(testing);

    // The default target is the last training column. It is read from `tr`, not from `training`,
    // so it also works when the training part is absent and its columns come from another part's
    // schema.
    nb::object target = target_in.is_none() ? nb::object(nb::object(column_names(tr))[nb::int_(-1)]) : nb::borrow(target_in);
    check_target_and_prediction(target, prediction_name, tr, va, te);
    // Kinds are checked against the feature names the caller gave, not against the frames'
    // columns. A kind that names the target is refused unless the target is also listed as a
    // feature.
    nb::object known = set_of(feature_names_in);
    check_kind_names(categorical, known, "Categorical feature \"");
    check_kind_names(continuous, known, "Continuous feature\" ");
    check_kind_names(dates, known, "Date feature\" ");
    check_kind_names(ids, known, "ID feature\" ");
    // Tested before ids and dates are taken out below, so a feature listed as both categorical and
    // continuous is refused even when it is an id or a date as well.
    nb::list both = ql::to_list(set_of(categorical) & set_of(continuous));
    if (both.size()) refuse("Features " + display(both) + " are bothcategorical and continuous.");
    // The id and date kinds win over the model kinds. With categorical a, b and ids b, categorical
    // becomes a alone. The lists come from sets, so the caller's order is not kept.
    nb::object not_model = set_of(ids) | set_of(dates);
    categorical = ql::to_list(set_of(categorical) - not_model);
    continuous = ql::to_list(set_of(continuous) - not_model);

    nb::object feature_names = ql::to_list(feature_names_in);
    // Counts the training columns less the target, and less the prediction when one is named: 13
    // columns give 12 features without a prediction and 11 with one. The length of the given
    // feature list plays no part.
    const Py_ssize_t num_features = length(column_names(tr)) - 1 - (prediction_name.is_none() ? 0 : 1);
    if (num_features > kMaxFeatures) {
        // The struct takes the current lists in and brings the reduced ones out. All five have to
        // be copied back, or a stored kind list could still name a feature that the frames no
        // longer have.
        Features f{feature_names, categorical, continuous, dates, ids};
        keep_first_features(f, num_features, target, prediction_name, tr, va, te);
        feature_names = f.names;
        categorical = f.categorical;
        continuous = f.continuous;
        dates = f.dates;
        ids = f.ids;
    }

    // The frames stored here are the ones after any cut, the same ones that go into the union
    // below.
    self.attr("_training_data") = tr;
    self.attr("_validation_data") = va;
    self.attr("_testing_data") = te;
    self.attr("_feature_names") = ql::to_list(feature_names);
    self.attr("_categorical_features") = ql::to_list(categorical);
    self.attr("_continuous_features") = ql::to_list(continuous);
    self.attr("_date_features") = ql::to_list(dates);
    self.attr("_id_features") = ql::to_list(ids);
    self.attr("_target_categorical") = target_categorical;
    self.attr("_target_name") = target;
    self.attr("_prediction_name") = prediction_name;
    self.attr("_prediction_categorical") = predictions_categorical;
    self.attr("_id") = ql::to_str(S.uuid().attr("uuid4")());
    // The identifier has to be set first, because an unnamed dataset takes it as its name.
    self.attr("_name") = name.is_none() ? nb::object(self.attr("_id")) : nb::borrow(name);
    self.attr("_overall_checksum") = "";
    self.attr("_checksum") = nb::dict();

    // Runs before the union, so parts whose column names or order differ are refused before Spark
    // pairs their columns by position.
    check_stored_layout(self, tr, va, te);
    persist_union(self, tr, va, te);
    store_model_features(self, target, prediction_name);
}

// ---- accessors -----------------------------------------------------------------------------

nb::list restricted(nb::handle self) { return ql::to_list(self.attr("get_restricted_features")()); }

// `_feature_names` may contain the target or the prediction; they are filtered out at each reading
// through `get_restricted_features`, so a class that overrides that method changes this result
// too. The order of the stored names is kept.
nb::tuple all_feature_names(nb::handle self) {
    nb::list out;
    for (nb::handle n : self.attr("_feature_names"))
        if (!contains(self.attr("get_restricted_features")(), n)) out.append(n);
    return as_tuple(out);
}

// Worked out anew from the id and date lists at each reading, whereas the `features` selections
// use `_non_id_date_features`, which init stores once. Code that changes the id or date lists of a
// live dataset has to refresh that field as well.
nb::tuple feature_names(nb::handle self) {
    nb::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
    nb::list out;
    for (nb::handle n : self.attr("_feature_names")) {
        if (contains(ids, n) || contains(dates, n)) continue;
        if (contains(self.attr("get_restricted_features")(), n)) continue;
        out.append(n);
    }
    return as_tuple(out);
}

// Re-kinds the features: `assigned` gets exactly the given names (less the
// restricted ones), `other` every remaining feature that is no id or date.
void assign_kind(nb::handle self, nb::handle value, const char *assigned, const char *other) {
    // With features a, b, c, d, of which d is an id, setting categorical to a and the target gives
    // categorical a and continuous b, c. Ids and dates are not reassigned, so
    // `_non_id_date_features` stays valid.
    nb::object fresh = set_of(value);
    // The target and the prediction are accepted here and dropped two steps later, so a caller may
    // pass a list that contains them without an error. Any other unknown name is refused before a
    // field is changed.
    nb::object accepted = set_of(self.attr("_feature_names")) | set_of(restricted(self));
    nb::object missing = fresh - accepted;
    if (length(missing)) refuse("Feature(s) " + text(missing) + " not in dataset features.");
    fresh = fresh - set_of(restricted(self));
    nb::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
    nb::list kept = ql::to_list(fresh);
    self.attr(assigned) = kept;
    // The other kind is what remains of all features, not its former list, so a feature left out
    // of `value` changes kind. An empty `value` moves every feature that is no id or date to the
    // other kind.
    self.attr(other) = ql::to_list(set_of(self.attr("_feature_names")) - fresh - set_of(ids) - set_of(dates));
    nb::list others;
    others.append(ids);
    others.append(dates);
    // Receives the new list together with the id and date lists. These are the very list objects
    // the dataset's fields hold, not copies.
    quor::datasets::ensure_mutual_exclusion(kept, others);
}

// The mask is applied before the column is selected, so its condition may use columns other than
// `name`. `frame` is the attribute that holds the part to read.
nb::object feature_of(nb::handle self, const char *frame, nb::handle name, nb::handle mask, bool guarded) {
    nb::object data = self.attr(frame);
    if (empty_text(mask)) return select_one(data, name);
    // Unguarded accessors let Spark's own exception reach the caller unchanged. In this file only
    // `feature` is guarded.
    if (!guarded) return select_one(data.attr("filter")(mask), name);
    // Covers errors raised while the selection is being built. Spark evaluates rows later, when an
    // action runs, so an error that depends on the data appears there and is not wrapped.
    try {
        return select_one(data.attr("filter")(mask), name);
    } catch (nb::python_error &e) {
        // Raised while Spark's error is handled: it stays attached as the context.
        nb::object first = nb::borrow(e.value());
        std::string message = "Problem with mask \"" + text(mask) + "\" for feature \"" + text(name) + "\"";
        nb::object wrapped = nb::handle(PyExc_ValueError)(nb::str(message.c_str(), message.size()));
        // Both calls below take over the reference they are given, hence `release()`; keeping
        // ownership here would drop each reference twice. The final `throw` then picks up the
        // exception that was just set.
        PyException_SetContext(wrapped.ptr(), first.release().ptr());
        PyErr_SetRaisedException(wrapped.release().ptr());
        throw nb::python_error();
    }
}

// Answers from the schema alone, so no Spark job runs. The accepted type names are read through
// `self`, which lets a subclass replace `spark_numeric_types`.
nb::object is_numerical(nb::handle self, nb::handle afeature) {
    nb::object numeric = self.attr("spark_numeric_types");
    // The schema is held while its fields are read: a Connect frame hands
    // out a new schema object at each reading.
    nb::object schema = self.attr("_all_data").attr("schema");
    for (nb::handle field : schema.attr("fields"))
        if (field.attr("name").equal(afeature))
            return nb::bool_(contains(numeric, field.attr("dataType").attr("typeName")()));
    // None keeps an unknown column apart from a non-numeric one, but both are false in a plain
    // truth test.
    return nb::none();
}

nb::object prediction_of(nb::handle self, const char *frame) {
    // `has_predictions` is read through `self`, so a subclass may define it differently. The
    // second test keeps a None name from being used as a column.
    if (ql::truth(self.attr("has_predictions")) && !self.attr("_prediction_name").is_none())
        return select_one(self.attr(frame), self.attr("_prediction_name"));
    return self.attr("empty_pred");
}

// The names the module publishes from the libraries and modules it builds on.
void publish_imports(nb::module_ &m) {
    nb::object f = F(), t = types();
    m.attr("pd") = S.pd.get();
    m.attr("F") = f;
    nb::object dp = S.dataprofile.get();
    for (const char *n : {"DataProfile", "FeatureDataProfile", "FeatureType"}) m.attr(n) = dp.attr(n);
    nb::object ds = S.datasets.get();
    for (const char *n : {"AbstractDataset", "DataBackend", "DatasetSegment"}) m.attr(n) = ds.attr(n);
    m.attr("ensure_mutual_exclusion") = S.utils().attr("ensure_mutual_exclusion");
    m.attr("SparkSession") = S.SparkSession.get();
    m.attr("DataFrame") = S.DataFrame.get();
    for (const char *n : {"col", "format_string", "lit"}) m.attr(n) = f.attr(n);
    // Published under names of their own: `max`, `min` and the like would hide Python's builtins
    // in code that imports them from this module.
    const char *const aggregates[][2] = {
        {"spark_count", "count"}, {"spark_max", "max"}, {"spark_min", "min"}, {"spark_mean", "mean"}, {"spark_std", "stddev"}};
    for (auto &a : aggregates) m.attr(a[0]) = f.attr(a[1]);
    for (const char *n : {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType", "ShortType",
                          "StringType", "StructType"})
        m.attr(n) = t.attr(n);
    m.attr("computeNumericHistogram") = S.datasets_utils().attr("computeNumericHistogram");
}

// The data backend, the stored fields and the row counts (one Spark count per dataset, then memoised).
void add_stored_properties(ql::Class &c, nb::object DataBackend, nb::handle lru) {
    nb::object property = ql::builtin("property");
    // The getter holds its own reference to the enum, since it lives on after this function has
    // returned.
    c.property("data_backend", [DataBackend](nb::handle) { return DataBackend.attr("SPARK"); },
               ql::docstring{"The backend holding the data: always `DataBackend.SPARK`."}, spark_types("data_backend"));
    const char *const stored[][3] = {
        {"overall_checksum", "_overall_checksum", "The checksum of the whole dataset (empty until one is computed)."},
        {"checksum", "_checksum", "The checksums of the parts of the dataset, by part."},
        {"history", "_history", "The dataset's history, as given at creation (an empty list by default)."},
        {"id", "_id", "The dataset's identifier, a UUID given at creation."},
        {"name", "_name", "The dataset's name (its identifier when none was given)."}};
    for (auto &s : stored) {
        // Copied into the getter, which outlives this loop and its local table. The field is
        // looked up by name at each reading, so the property shows the current value.
        std::string field = s[1];
        c.property(s[0], [field](nb::handle self) { return self.attr(field.c_str()); }, ql::docstring{s[2]},
                   spark_types(s[0]));
    }
    // Counts the `feature_names` property, so ids, dates, the target and the prediction are not
    // included. The id and date counts below read the stored lists directly.
    c.property("number_of_features", [](nb::handle self) { return length(self.attr("feature_names")); },
               ql::docstring{"The number of model features (`feature_names`)."}, spark_types("number_of_features"));
    c.property("number_of_id_features", [](nb::handle self) { return length(self.attr("_id_features")); },
               ql::docstring{"The number of id features."}, spark_types("number_of_id_features"));
    c.property("number_of_date_features", [](nb::handle self) { return length(self.attr("_date_features")); },
               ql::docstring{"The number of date features."}, spark_types("number_of_date_features"));
    // Row counts: one Spark count per dataset, then served from the memo.
    const char *const counts[][3] = {{"number_of_samples", "_all_data", "all parts together"},
                                     {"number_of_training_samples", "_training_data", "the training part"},
                                     {"number_of_validation_samples", "_validation_data", "the validation part"},
                                     {"number_of_testing_samples", "_testing_data", "the testing part"}};
    for (auto &cnt : counts) {
        std::string frame = cnt[1];
        const std::string doc = std::string("The number of rows of ") + cnt[2] + " (counted once, then remembered).";
        // A plain function of `self` instead of a property getter, because the memo has to wrap a
        // callable and use the dataset as its key.
        nb::object fn = ql::function(
            cnt[0], std::string("BaseSparkDatasetMixin.") + cnt[0], kMod,
            [frame](nb::handle self) { return row_count(self.attr(frame.c_str())); }, nb::arg("self"), doc.c_str(),
            spark_types(cnt[0]));
        // The memo sits inside the property: reading the attribute calls the remembered function.
        // Each of the four counts gets a memo of its own, which holds a reference to a dataset
        // until the entry is pushed out. A frame field replaced later does not change a count
        // already remembered.
        c.attr(cnt[0], property(lru(fn)));
    }
}

// The rows a frame field holds, and the columns a name-list field names, in words.
std::string part_words(const std::string &frame) {
    // `_all_data` is handled first, since the rule below would turn it into "the all part". For
    // `_training_data`, "_data" is found at position 9, so 8 characters from position 1 are taken:
    // "training".
    if (frame == "_all_data") return "all parts";
    return "the " + frame.substr(1, frame.find("_data") - 1) + " part";
}

std::string columns_words(const std::string &names) {
    if (names == "_non_id_date_features") return "model feature columns (no id or date features)";
    if (names == "_id_features") return "id feature columns";
    if (names == "_date_features") return "date feature columns";
    // Reached for `all_feature_names`. A new names field in the selections table needs its own
    // words above, or its documentation will carry this text.
    return "feature columns (all but the target and the prediction)";
}

// Column selections and predictions from the whole data or one part.
void add_frame_selections(ql::Class &c) {
    // Column selections from the whole data or one part, in table order.
    const char *const selections[][3] = {
        {"all_features", "_all_data", "all_feature_names"},
        {"features", "_all_data", "_non_id_date_features"},
        {"id_features", "_all_data", "_id_features"},
        {"date_features", "_all_data", "_date_features"},
        {"features_training", "_training_data", "_non_id_date_features"},
        {"id_features_training", "_training_data", "_id_features"},
        {"date_features_training", "_training_data", "_date_features"},
        {"target_training", "_training_data", nullptr},
        {"features_validation", "_validation_data", "_non_id_date_features"},
        {"id_features_validation", "_validation_data", "_id_features"},
        {"date_features_validation", "_validation_data", "_date_features"},
        {"target_validation", "_validation_data", nullptr},
        {"features_testing", "_testing_data", "_non_id_date_features"},
        {"id_features_testing", "_testing_data", "_id_features"},
        {"date_features_testing", "_testing_data", "_date_features"},
        {"target_testing", "_testing_data", nullptr},
        {"target", "_all_data", nullptr}};
    for (auto &s : selections) {
        std::string frame = s[1];
        const std::string rows = part_words(s[1]);
        // A null third entry marks a target selection, which has no list of names; testing it
        // first also keeps the null pointer from being made into a string.
        if (s[2]) {
            std::string names = s[2];
            const std::string doc = "The " + columns_words(s[2]) + " of " + rows + ", as a Spark DataFrame.";
            c.property(s[0], [frame, names](nb::handle self) {
                nb::list cols;
                // The names are read from the dataset at each access. `all_feature_names` is
                // itself a property, while the other entries are stored lists; attribute lookup
                // treats both alike.
                for (nb::handle n : self.attr(names.c_str())) cols.append(column(n));
                return self.attr(frame.c_str()).attr("select")(cols);
            }, ql::docstring{doc.c_str()}, spark_types(s[0]));
        } else {
            const std::string doc = "The target column of " + rows + ", as a one-column Spark DataFrame.";
            c.property(s[0], [frame](nb::handle self) {
                return select_one(self.attr(frame.c_str()), self.attr("_target_name"));
            }, ql::docstring{doc.c_str()}, spark_types(s[0]));
        }
    }
    const char *const predictions[][2] = {{"prediction", "_all_data"},
                                          {"prediction_training", "_training_data"},
                                          {"prediction_validation", "_validation_data"},
                                          {"prediction_testing", "_testing_data"}};
    for (auto &p : predictions) {
        std::string frame = p[1];
        const std::string doc = "The prediction column of " + part_words(p[1]) +
                                ", as a one-column Spark DataFrame (an empty frame when the dataset has no predictions).";
        // The rows are chosen by the frame name; prediction_of decides whether there is a column
        // to select or the empty frame is returned.
        c.property(p[0], [frame](nb::handle self) { return prediction_of(self, frame.c_str()); },
                   ql::docstring{doc.c_str()}, spark_types(p[0]));
    }
    c.property("prediction_name", [](nb::handle self) { return self.attr("_prediction_name"); },
               ql::docstring{"The name of the prediction column, or None."}, spark_types("prediction_name"));
    c.property("prediction_categorical", [](nb::handle self) {
        // The stored `_prediction_categorical` defaults to true even for a dataset without
        // predictions, so it cannot be used in that case and the target's kind answers instead.
        if (!ql::truth(self.attr("has_predictions"))) return nb::object(self.attr("target_categorical"));
        return nb::object(self.attr("_prediction_categorical"));
    }, ql::docstring{"Whether the predictions are categorical (without predictions: whether the target is)."},
               spark_types("prediction_categorical"));
    c.property("has_predictions", [](nb::handle self) { return !self.attr("_prediction_name").is_none(); },
               ql::docstring{"Whether the dataset names a prediction column."}, spark_types("has_predictions"));
}

// The feature kinds: their properties, per-feature accessors and predicates.
void add_feature_kinds(ql::Class &c) {
    // The getter hands out a tuple, so the stored list cannot be edited through it. Changes go
    // through the setter, which keeps the two model kinds complementary.
    c.property(
        "categorical_features", [](nb::handle self) { return as_tuple(self.attr("_categorical_features")); },
        [](nb::handle self, nb::handle value) {
            assign_kind(self, value, "_categorical_features", "_continuous_features");
        },
        ql::docstring{"The categorical features.\n\nSetting it makes exactly the given features categorical (the target "
                      "and the prediction left out) and every other feature that is no id or date feature continuous; "
                      "a name that is not a feature raises `ValueError`."}, spark_types("categorical_features"));
    c.property(
        "continuous_features", [](nb::handle self) { return as_tuple(self.attr("_continuous_features")); },
        [](nb::handle self, nb::handle value) {
            assign_kind(self, value, "_continuous_features", "_categorical_features");
        },
        ql::docstring{"The continuous features.\n\nSetting it makes exactly the given features continuous (the target "
                      "and the prediction left out) and every other feature that is no id or date feature categorical; "
                      "a name that is not a feature raises `ValueError`."}, spark_types("continuous_features"));
    c.property("all_feature_names", &all_feature_names,
               ql::docstring{"The names of all features, id and date features included (not the target or the prediction)."},
               spark_types("all_feature_names"));
    c.property("feature_names", &feature_names,
               ql::docstring{"The names of the model features: no id or date features, not the target or the prediction."},
               spark_types("feature_names"));
    c.property("id_feature_names", [](nb::handle self) { return as_tuple(self.attr("_id_features")); },
               ql::docstring{"The names of the id features."}, spark_types("id_feature_names"));
    c.property("date_feature_names", [](nb::handle self) { return as_tuple(self.attr("_date_features")); },
               ql::docstring{"The names of the date features."}, spark_types("date_feature_names"));
    // Goes through the method instead of the field, so a subclass that overrides
    // `is_target_categorical` changes the property too.
    c.property("target_categorical", [](nb::handle self) { return self.attr("is_target_categorical")(); },
               ql::docstring{"Whether the target is categorical."}, spark_types("target_categorical"));
    c.property("target_name", [](nb::handle self) { return self.attr("_target_name"); },
               ql::docstring{"The name of the target column."}, spark_types("target_name"));
    const char *const features[][3] = {{"feature", "_all_data", "1"},
                                       {"feature_training", "_training_data", ""},
                                       {"feature_validation", "_validation_data", ""},
                                       {"feature_testing", "_testing_data", ""}};
    for (auto &fe : features) {
        std::string frame = fe[1];
        // The third entry is a flag: a non-empty string has a first character other than the
        // terminator and turns the guard on.
        bool guarded = *fe[2] != 0;
        std::string doc = "One column of " + part_words(fe[1]) +
                          ", as a one-column Spark DataFrame.\n\n"
                          "Parameters\n----------\nname : str\n    The column.\n" +
                          kMaskParam + "\nReturns\n-------\npyspark.sql.DataFrame\n    The selected column.\n";
        if (guarded) doc += "\nRaises\n------\nValueError\n    When Spark refuses the mask.\n";
        c.method(
            fe[0],
            [frame, guarded](nb::handle self, nb::handle name, nb::handle mask) {
                return feature_of(self, frame.c_str(), name, mask, guarded);
            },
            nb::arg("self"), nb::arg("name").none(), nb::arg("mask").none() = "", doc.c_str(), spark_types(fe[0]));
    }
    c.method("is_target_categorical", [](nb::handle self) { return self.attr("_target_categorical"); }, nb::arg("self"),
             "Whether the target is categorical.", spark_types("is_target_categorical"));
    c.method("is_numerical", &is_numerical, nb::arg("self"), nb::arg("afeature").none(),
             "Whether the column `afeature` has a numeric Spark type (None when the data has no such column).",
             spark_types("is_numerical"));
    const char *const kinds[][3] = {{"is_categorical_feature", "_categorical_features", "a categorical"},
                                    {"is_continuous_feature", "_continuous_features", "a continuous"},
                                    {"is_id_feature", "_id_features", "an id"},
                                    {"is_date_feature", "_date_features", "a date"}};
    auto add_kind = [&](const char *const (&k)[3]) {
        std::string field = k[1];
        const std::string doc = std::string("Whether the feature `afeature` is ") + k[2] + " feature.";
        // A plain membership test: a name the dataset does not know gives False, not an error.
        c.method(
            k[0], [field](nb::handle self, nb::handle a) { return contains(self.attr(field.c_str()), a); },
            nb::arg("self"), nb::arg("afeature").none(), doc.c_str(), spark_types(k[0]));
    };
    // Added one by one instead of in a loop, so that `is_target_continuous` is registered between
    // the feature predicates.
    add_kind(kinds[0]);
    add_kind(kinds[1]);
    c.method(
        "is_target_continuous", [](nb::handle self) { return !ql::truth(self.attr("_target_categorical")); },
        nb::arg("self"), "Whether the target is continuous.", spark_types("is_target_continuous"));
    add_kind(kinds[2]);
    add_kind(kinds[3]);
    c.method(
        "get_restricted_features",
        [](nb::handle self) {
            // A tuple with one or two names. The feature name accessors and the kind setters all
            // use it, so what counts as a feature is decided here for them.
            nb::object prediction = self.attr("prediction_name");
            if (prediction.is_none()) return nb::make_tuple(self.attr("_target_name"));
            return nb::make_tuple(self.attr("_target_name"), prediction);
        },
        nb::arg("self"), "The columns that are never features: the target, and the prediction when there is one.",
        spark_types("get_restricted_features"));
    c.method("to_dataframe", [](nb::handle self) { return self.attr("_all_data").attr("toPandas")(); }, nb::arg("self"),
             "All rows of all parts as one pandas DataFrame (collected to the driver).", spark_types("to_dataframe"));
}

}  // namespace

QL_MODULE("quor_lumbrel.spark.datasets.base_spark_dataset", m) {
    m.attr("__doc__") = "Define Abstract Dataset class";
    publish_imports(m);

    nb::object DataBackend = S.datasets().attr("DataBackend");
    // A decorator, not a single cache: each function it wraps gets a separate memo of 128 entries.
    // The same decorator goes to add_mixin_operations.
    nb::object lru = S.functools().attr("lru_cache")(nb::arg("maxsize") = 128);
    nb::object none = nb::none();
    ql::Class c("BaseSparkDatasetMixin", m);
    c.doc("Spark Dataset Mixin\n\nThe tabular dataset operations over Spark DataFrames: a concrete Spark dataset puts it "
          "before `SimpleDataset` or `BiasDataset` and is made from the training, validation and testing frames, the "
          "feature names and their kinds, and the target (the last column when not named). Selections are lazy Spark "
          "frames; row counts and segment data are remembered per dataset.");
    // A class attribute, which is_numerical finds through the instance.
    c.attr("spark_numeric_types", numeric_type_names());
    // All arguments but `self` may be left out as far as the signature goes, but init refuses a
    // call without feature names or without at least one of the three frames. None for
    // `target_categorical` is stored as None, not turned into true.
    c.method("__init__", &init, nb::arg("self"), nb::arg("training_data").none() = none,
             nb::arg("validation_data").none() = none, nb::arg("testing_data").none() = none,
             nb::arg("feature_names").none() = none, nb::arg("categorical_features").none() = none,
             nb::arg("continuous_features").none() = none, nb::arg("date_features").none() = none,
             nb::arg("id_features").none() = none, nb::arg("history").none() = none,
             nb::arg("target_name").none() = none, nb::arg("prediction_name").none() = none,
             nb::arg("name").none() = none, nb::arg("target_categorical").none() = true,
             nb::arg("predictions_categorical").none() = true, spark_types("__init__"));
    add_stored_properties(c, DataBackend, lru);
    add_frame_selections(c);
    add_feature_kinds(c);
    add_mixin_operations(c, lru);
    add_split_tables(c);
    add_drift_tables(c);
    // Built last, once every group of methods and properties has been added to `c`.
    m.attr("BaseSparkDatasetMixin") = c.build();
}
