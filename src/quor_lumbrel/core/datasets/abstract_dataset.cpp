// quor_lumbrel.core.datasets.abstract_dataset: the tabular dataset interface
// that every analysis of the library reads, generic over the frame type T and
// the column type S of its back end, and the interface of a prediction cache.
//
// Both are real generic ABCs (types.new_class with Generic[T, S] and ABCMeta),
// so AbstractDataset[pd.DataFrame, pd.Series] subscripts, subclasses combine
// with plain mixins, and an incomplete subclass fails with Python's own
// TypeError for abstract classes.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/member_types.h"

namespace {
namespace nb = nanobind;
using ql::Param;

constexpr const char *kMod = "quor_lumbrel.core.datasets.abstract_dataset";

// What each read-only property of a dataset holds, whatever the back end:
// frames are the back end's frame type, columns its column type.
constexpr const char *kProperties[][2] = {
    {"data_backend", "The back end that holds the dataset's data, a `DataBackend`."},
    {"overall_checksum", "The checksum of the whole dataset, as hexadecimal text: the same data gives the same checksum."},
    {"checksum", "The checksums of the dataset's stored parts, a dict from the part's name to hexadecimal text."},
    {"history", "The dataset's history: the entries handed on by the datasets it was derived from."},
    {"id", "The dataset's identifier."},
    {"name", "The dataset's name; None when it has none."},
    {"number_of_features", "How many features the dataset holds, id and date features included."},
    {"number_of_id_features", "How many id features the dataset holds."},
    {"number_of_date_features", "How many date features the dataset holds."},
    {"number_of_samples", "How many rows the dataset holds in its training, validation and testing parts together."},
    {"number_of_training_samples", "How many rows the training part holds."},
    {"number_of_validation_samples", "How many rows the validation part holds."},
    {"number_of_testing_samples", "How many rows the testing part holds."},
    {"all_features", "Every feature over all rows (training, validation and testing rows), id and date features included."},
    {"features", "The model features over all rows: every feature but the id and date features."},
    {"id_features", "The id features over all rows."},
    {"date_features", "The date features over all rows."},
    {"features_training", "The model features (no id or date features) of the training rows."},
    {"id_features_training", "The id features of the training rows."},
    {"date_features_training", "The date features of the training rows."},
    {"target_training", "The target values of the training rows."},
    {"features_validation", "The model features (no id or date features) of the validation rows."},
    {"id_features_validation", "The id features of the validation rows."},
    {"date_features_validation", "The date features of the validation rows."},
    {"target_validation", "The target values of the validation rows."},
    {"features_testing", "The model features (no id or date features) of the testing rows."},
    {"id_features_testing", "The id features of the testing rows."},
    {"date_features_testing", "The date features of the testing rows."},
    {"target_testing", "The target values of the testing rows."},
    {"target", "The target values over all rows."},
    {"prediction_name", "The name of the prediction column; None for a dataset without predictions."},
    {"has_predictions", "Whether the dataset holds a model's predictions."},
    {"prediction", "The predictions over all rows."},
    {"prediction_training", "The predictions of the training rows."},
    {"prediction_validation", "The predictions of the validation rows."},
    {"prediction_testing", "The predictions of the testing rows."},
    {"target_categorical", "Whether the target is categorical (otherwise it is continuous)."},
    {"prediction_categorical", "Whether the predictions are categorical; for a dataset without predictions, "
                               "whether the target is."}};
// The names, declared after the assignable feature kinds.
constexpr const char *kNameProperties[][2] = {
    {"target_name", "The name of the target column."},
    {"all_feature_names", "The names of every feature, id and date features included."},
    {"feature_names", "The names of the model features: every feature but the id and date features."},
    {"id_feature_names", "The names of the id features."},
    {"date_feature_names", "The names of the date features."}};

// The integrity checks' common ending: what they yield.
#define QL_VIOLATION_ROWS(id)                                                                  \
    "Returns\n-------\niterator\n    The offending rows, each carrying its record id (made of the " \
    "id features' values) in the column \"" id "\".\n\n"                                      \
    "Raises\n------\nValueError\n    When a name given is not a column of the dataset."

// The parameter order matters when calling by position, since the column expected to be greater
// comes first. With gt_feature at 5 and lt_feature at 7 a row is yielded; with 7 and 5, or with
// equal values, it is not, because the contract speaks of strictly greater. The macro argument
// must be a string literal, as it is pasted between neighbouring literals at compile time.
constexpr const char *kCheckColumnOrdering =
    "The rows where the value of `lt_feature` is greater than that of `gt_feature`.\n\n"
    "Parameters\n----------\ngt_feature : str\n    The feature (or target) expected to hold the greater value.\n"
    "lt_feature : str\n    The feature (or target) expected to hold the smaller value.\n"
    "ids : list of str, default=None\n    The id features that make the record id; None: every id feature.\n\n"
    QL_VIOLATION_ROWS("order_violation_id");
// Every member of a duplicate group counts as an offender, not just the repeats: of three rows A,
// A, B both A rows are yielded. The two None defaults mean different things, as the subset falls
// back to every feature for the comparison while ids falls back to the id features for building
// the record id.
constexpr const char *kCheckDuplicateRows =
    "The rows that have an equal row elsewhere in the dataset.\n\n"
    "Parameters\n----------\nduplicate_features_subset : list of str, default=None\n"
    "    The columns whose values are compared; None: every feature.\n"
    "ids : list of str, default=None\n    The id features that make the record id; None: every id feature.\n\n"
    QL_VIOLATION_ROWS("duplicate_record_id");
// The default for primary_ids differs from that of ids in the two other checks: it leaves out the
// checked feature itself. That feature has no value on the offending rows, so it could not help to
// identify them. With id features a and b, checking a builds the record id from b alone.
constexpr const char *kCheckMissingIds =
    "The rows whose id feature `id_feature` has no value.\n\n"
    "Parameters\n----------\nid_feature : str\n    The id feature checked.\n"
    "primary_ids : list of str, default=None\n"
    "    The id features that make the record id; None: every other id feature.\n\n"
    QL_VIOLATION_ROWS("missing_record_id");
#undef QL_VIOLATION_ROWS

// The result has four places whatever the dataset holds, so a caller can unpack it without testing
// its length. A dataset without predictions puts None in the second place instead of shortening
// the tuple, and the fourth place is None in every case. An implementation has to keep this order,
// because the places carry no names.
constexpr const char *kMetricParams =
    "The pieces a metric is computed from: the validation rows (those that meet `mask` when given).\n\n"
    "Parameters\n----------\nmask : str, default=\"\"\n    A row condition; empty for every validation row.\n\n"
    "Returns\n-------\ntuple\n    (features, predictions, target, None): the model features, the predictions "
    "(None for a dataset without predictions) and the target values of those rows.";

}  // namespace

// Fills the module from top to bottom, and the order counts. The type variables come first because
// both generic classes are based on them, and DatasetSegment comes before AbstractDataset because
// its ALL member is a default value in many signatures. Each class is described on a ql::Class
// object first and becomes a module attribute only through build(), so all of its members have to
// be registered before that call.
QL_MODULE("quor_lumbrel.core.datasets.abstract_dataset", m) {
    m.attr("__doc__") = "Define Abstract Dataset class";
    // One pair of type variables serves both classes: T stands for the frame type and S for the
    // column type. Both classes list them in the order T, S, so a subscript such as
    // AbstractDataset[pd.DataFrame, pd.Series] gives the frame first. Swapping the order in one of
    // them would silently change what its subscripts mean.
    nb::object T = ql::typevar("T"), S = ql::typevar("S");
    m.attr("T") = T;
    m.attr("S") = S;
    // Held once because both classes take ABCMeta from it as their metaclass. Without that
    // metaclass Python would not enforce the abstract members, and an incomplete subclass could be
    // instantiated.
    nb::object abc = ql::imp("abc");
    // This is the Python object None, used as a default value. A parameter entry that carries it
    // is optional, whereas an entry with just a name, such as {"condition"}, is required.
    nb::object none = nb::none();
    // The empty text is the default for masks and optional conditions, and it means that no row is
    // filtered out. One object can stand in many signatures because Python strings are immutable.
    // Implementations should therefore treat "" as the absence of a condition and not try to
    // evaluate it.
    nb::str empty("");

    // The values are written out, so reordering the entries does not renumber the members. ALL is
    // the training, validation and testing parts taken together and not a fourth part, so adding
    // up counts over all four members would count each row twice.
    m.attr("DatasetSegment") = ql::make_enum("DatasetSegment", m,
                                             {{"ALL", nb::int_(0)},
                                              {"TRAINING", nb::int_(1)},
                                              {"VALIDATION", nb::int_(2)},
                                              {"TESTING", nb::int_(3)}});
    // The documentation is set on the finished enumeration, since the call that makes it is given
    // just the name, the module and the members.
    m.attr("DatasetSegment").attr("__doc__") =
        "The rows of a dataset an operation reads: all of them, or those of the training, validation or testing part.";
    // Reads the member back from the module attribute, so this line must follow the creation of
    // the enumeration. Signatures then have the real DatasetSegment.ALL as their default and not
    // the bare number 0, which matters to an implementation that compares the argument with the
    // enumeration's members.
    nb::object ALL = m.attr("DatasetSegment").attr("ALL");
    // Makes DataBackend available from this module as the same object that the backend module
    // defines. If this line is what first loads the backend module, that module runs while this
    // one is half filled: DatasetSegment is already there, but PredictionCache and AbstractDataset
    // are not. It therefore cannot take those two from here at import time.
    m.attr("DataBackend") = ql::imp("quor_lumbrel.core.datasets.backend").attr("DataBackend");

    // Read side of the cache that a dataset fills with cache_predictions and hands out through
    // get_predictions_cache. It is generic over the same T and S as the dataset, so a back end can
    // give both the same frame and column types. It has no operation for storing rows; how they
    // get in is left to the concrete class.
    ql::Class cache("PredictionCache", m);
    cache.bases({ql::generic({T, S})})
        .metaclass(abc.attr("ABCMeta"))
        .doc("The predictions a dataset keeps beside its rows (see `AbstractDataset.cache_predictions`), "
             "with the target and protected values of the same rows.");
    // The wrapper is a temporary that lives until the end of this chained statement, and what it
    // declares ends up on cache, which is built afterwards. Note the uneven signatures: get_data
    // requires a condition, so reading every cached row means passing "" explicitly, while the
    // other three can be called without arguments. An implementation of get_protected must be
    // ready to return None, so callers have to test for it.
    quor::datasets::AbstractMembers{cache}
        .method("get_data", {{"self"}, {"condition"}},
                "The cached rows that meet `condition` (every cached row for an empty condition).")
            .method("get_target", {{"self"}, {"condition", ql::Kind::PositionalOrKeyword, empty}},
                             "The target values of the cached rows that meet `condition` (all of them when empty).")
            .method("get_protected", {{"self"}, {"condition", ql::Kind::PositionalOrKeyword, empty}},
                             "The protected values of the cached rows that meet `condition` (all of them when "
                             "empty); None for a dataset without a protected attribute.")
            .method("get_predicted", {{"self"}, {"condition", ql::Kind::PositionalOrKeyword, empty}},
                             "The predictions of the cached rows that meet `condition` (all of them when empty).");
    // The class comes into being here, so a member declared on cache must stand above this line.
    m.attr("PredictionCache") = cache.build();

    // The contract that a tabular dataset of any back end fulfils. Nearly all of it is abstract
    // and is declared through the members wrapper; get_predictions_cache alone has a body and is
    // added to ds directly. Both routes feed the same class description, which is built once at
    // the end. A new abstract member added here makes every concrete subclass that lacks it
    // impossible to instantiate, so the subclasses have to change together with this list.
    ql::Class ds("AbstractDataset", m);
    ds.bases({ql::generic({T, S})}).metaclass(abc.attr("ABCMeta")).doc("Abstract dataset class");
    // Identity, counts, frames, target and predictions: read-only abstract properties.
    quor::datasets::AbstractMembers members{ds};
    // Each row gives the property's name and then its documentation. A new read-only property
    // needs just a row in the table, but the concrete datasets must then implement it too.
    for (auto &p : kProperties) members.property(p[0], p[1]);
    // Feature kinds (assignable) and names.
    members.settable("categorical_features",
                              "The names of the categorical features. Assigning names makes them the categorical "
                              "features and every other model feature continuous.");
    // Mirror image of categorical_features: the two lists split the model features between them,
    // so setting one also rewrites the other. With model features a, b and c, assigning [a] here
    // makes b and c categorical; assigning [a] to categorical_features afterwards makes a
    // categorical and b and c continuous. The last assignment decides, and an implementation must
    // update both lists together. Id and date features take no part, as they are not model
    // features.
    members.settable("continuous_features",
                              "The names of the continuous features. Assigning names makes them the continuous "
                              "features and every other model feature categorical.");
    for (auto &p : kNameProperties) members.property(p[0], p[1]);
    // Shared by feature and its training, validation and testing variants, which differ in the
    // rows they read and not in how they are called. The mask comes directly after the name here,
    // so it can be passed as the second positional argument.
    const std::vector<Param> name_mask = {{"self"}, {"name"}, {"mask", ql::Kind::PositionalOrKeyword, empty}};
    // Shared by the seven methods that read one column of one part, from get_feature_categories to
    // feature_max. The segment stands before the mask, unlike in name_mask: a condition passed as
    // the second positional argument to median would land in dataset_segment, so it should be
    // passed by keyword. The methods quantiles and feature_combined_std spell out their own lists
    // because each has one more required parameter, after the name in the first and before it in
    // the second.
    const std::vector<Param> segment_stat = {{"self"}, {"name"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}, {"mask", ql::Kind::PositionalOrKeyword, empty}};
// Completes a docstring that so far has just its summary sentence. It opens with a blank line and
// already covers the return value and the error, so nothing should follow it. It is a macro and
// not a constant because adjacent string literals join at compile time, which a pointer variable
// cannot do.
#define QL_NAME_MASK                                                                                  \
    "\n\nParameters\n----------\nname : str\n    The feature's name.\n"                              \
    "mask : str, default=\"\"\n    A row condition over the dataset's columns; empty for every row.\n\n" \
    "Returns\n-------\ncolumn\n    The values, in the back end's column type.\n\n"                     \
    "Raises\n------\nValueError\n    When the dataset has no feature `name`."
// Unlike the macro above, this one stops after the parameters, because the return value differs
// between the methods. It ends with a single line break, so the text that follows has to begin
// with another one; otherwise the Returns heading would stick to the parameter list without a
// blank line.
#define QL_SEGMENT_PARAMS                                                                              \
    "\n\nParameters\n----------\nname : str\n    The feature's (or the target's) name.\n"             \
    "dataset_segment : DatasetSegment, default=DatasetSegment.ALL\n    The part whose rows are read.\n" \
    "mask : str, default=\"\"\n    A row condition over the dataset's columns; empty for every row of the part.\n"
    // Declares signatures and contracts, with no computation. Some edge cases bind every
    // implementation. The test in all_identical asks for exactly one distinct value, so a
    // selection without rows gives False. The result of quantiles follows the order asked for:
    // levels [0.5, 0.1] return the median first. Statistics such as mean and feature_min are
    // described over the present values, whereas get_feature_categories keeps missing values and
    // puts them last. In compare_feature two missing values count as equal, which a plain
    // comparison of NaN values would deny.
    members.method("feature", name_mask,
                         "The values of the feature `name` over every row (the rows of `mask` when given)." QL_NAME_MASK)
        .method("feature_training", name_mask,
                         "The values of the feature `name` over the training rows (those of `mask` when given)." QL_NAME_MASK)
        .method("feature_validation", name_mask,
                         "The values of the feature `name` over the validation rows (those of `mask` when given)." QL_NAME_MASK)
        .method("feature_testing", name_mask,
                         "The values of the feature `name` over the testing rows (those of `mask` when given)." QL_NAME_MASK)
        .method("filter", {{"self"}, {"condition"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}},
                         "The rows of `dataset_segment` that meet `condition`.\n\n"
                         "Parameters\n----------\ncondition : str\n    A row condition over the dataset's columns.\n"
                         "dataset_segment : DatasetSegment, default=DatasetSegment.ALL\n"
                         "    The part whose rows are filtered (every part for ALL).\n\n"
                         "Returns\n-------\ndataset\n    A new dataset of the same class, named after this one and "
                         "the condition, with the same feature kinds and history.")
        .method("filter_count", {{"self"}, {"condition"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}},
                         "How many rows of `dataset_segment` meet `condition`.\n\n"
                         "Parameters\n----------\ncondition : str\n    A row condition over the dataset's columns.\n"
                         "dataset_segment : DatasetSegment, default=DatasetSegment.ALL\n    The part whose rows are counted.\n\n"
                         "Returns\n-------\nint\n    The number of rows.")
        .method("is_target_categorical", {{"self"}},
                         "Whether the target is categorical.")
        .method("is_numerical", {{"self"}, {"afeature"}},
                         "Whether the feature `afeature` holds numbers.")
        .method("is_categorical_feature", {{"self"}, {"afeature"}},
                         "Whether `afeature` is a categorical feature.")
        .method("is_continuous_feature", {{"self"}, {"afeature"}},
                         "Whether `afeature` is a continuous feature.")
        .method("is_target_continuous", {{"self"}},
                         "Whether the target is continuous.")
        .method("is_id_feature", {{"self"}, {"afeature"}},
                         "Whether `afeature` is an id feature.")
        .method("is_date_feature", {{"self"}, {"afeature"}},
                         "Whether `afeature` is a date feature.")
        .method("get_restricted_features", {{"self"}},
                         "The names of the dataset's columns that are not features (the target's among them), "
                         "as a tuple.")
        .method("get_feature_profile", {{"self"}, {"afeature"}, {"feature_vals"}, {"atype"}},
                         "The data profile of one feature from its values `feature_vals`, read as the kind `atype`.\n\n"
                         "Parameters\n----------\nafeature : str\n    The feature's name.\n"
                         "feature_vals : list\n    The feature's values.\n"
                         "atype : FeatureType\n    The kind the values are read as (a continuous or a date "
                         "feature's profile has a minimum and a maximum).\n\n"
                         "Returns\n-------\nFeatureDataProfile\n    The profile.")
        .method("generate_data_profile", {{"self"}, {"group_by", ql::Kind::PositionalOrKeyword, none}},
                         "The data profile of the dataset (per group of the column `group_by` when given).\n\n"
                         "Parameters\n----------\ngroup_by : str, default=None\n"
                         "    A column whose distinct values make the groups; each "
                         "group's profiles carry the condition that selects it. None: one profile per column over "
                         "every row.\n\n"
                         "Returns\n-------\nDataProfile\n    One feature profile per column (and group), named and "
                         "hashed after the dataset.")
        .method("histogram", {{"self"}, {"feature_name"}, {"bins", ql::Kind::PositionalOrKeyword, nb::int_(15)}},
                         "The histogram of the feature `feature_name` in `bins` bins.\n\n"
                         "Parameters\n----------\nfeature_name : str\n"
                         "    A feature, the target, the predictions or the protected attribute.\n"
                         "bins : int, default=15\n    The number of bins of a numeric column; the values of other "
                         "columns are counted one by one.\n\n"
                         "Returns\n-------\nsequence\n    The pair (labels, counts): the bins' labels as text and the "
                         "number of present values in each.\n\n"
                         "Raises\n------\nValueError\n    When the dataset has no such column.")
        .method("get_feature_categories", segment_stat,
                         "The categories of the feature `name` in `dataset_segment` (the rows of `mask` when given)."
                         QL_SEGMENT_PARAMS "\nReturns\n-------\ntuple\n    The distinct values in ascending order, "
                         "missing values last.")
        .method("get_segment_data", segment_stat,
                         "The values of the feature `name` in `dataset_segment` (the rows of `mask` when given)."
                         QL_SEGMENT_PARAMS "\nReturns\n-------\ncolumn\n    The values, in the back end's column type.")
        .method("all_identical", segment_stat,
                         "Whether every value of the feature `name` in `dataset_segment` (the rows of `mask` when given) is the same."
                         QL_SEGMENT_PARAMS "\nReturns\n-------\nbool\n    True when the rows hold exactly one "
                         "distinct value.")
        .method("median", segment_stat,
                         "The median of the feature `name` in `dataset_segment` (the rows of `mask` when given)."
                         QL_SEGMENT_PARAMS "\nReturns\n-------\nfloat\n    The median of the present values.")
        .method("mean", segment_stat,
                         "The mean of the feature `name` in `dataset_segment` (the rows of `mask` when given)."
                         QL_SEGMENT_PARAMS "\nReturns\n-------\nfloat\n    The mean of the present values.")
        .method("quantiles",
                         {{"self"}, {"name"}, {"quantile_vals"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}, {"mask", ql::Kind::PositionalOrKeyword, empty}},
                         "The quantiles `quantile_vals` of the feature `name` in `dataset_segment` (the rows of `mask` when given).\n\n"
                         "Parameters\n----------\nname : str\n    The feature's (or the target's) name.\n"
                         "quantile_vals : list of float\n    The quantile levels, between 0 and 1.\n"
                         "dataset_segment : DatasetSegment, default=DatasetSegment.ALL\n    The part whose rows are read.\n"
                         "mask : str, default=\"\"\n    A row condition over the dataset's columns; empty for every row of the part.\n\n"
                         "Returns\n-------\nlist of float\n    One quantile per level, in the order given.")
        .method("feature_min", segment_stat,
                         "The smallest value of the feature `name` in `dataset_segment` (the rows of `mask` when given)."
                         QL_SEGMENT_PARAMS "\nReturns\n-------\nscalar\n    The smallest present value.")
        .method("feature_max", segment_stat,
                         "The largest value of the feature `name` in `dataset_segment` (the rows of `mask` when given)."
                         QL_SEGMENT_PARAMS "\nReturns\n-------\nscalar\n    The largest present value.")
        .method("feature_combined_std",
                         {{"self"}, {"other_dataset"}, {"name"}, {"dataset_segment", ql::Kind::PositionalOrKeyword, ALL}, {"mask", ql::Kind::PositionalOrKeyword, empty}},
                         "The standard deviation of the feature `name` over the rows of this dataset and of `other_dataset` together.\n\n"
                         "Parameters\n----------\nother_dataset : AbstractDataset\n    A dataset of the same back end.\n"
                         "name : str\n    The feature's (or the target's) name.\n"
                         "dataset_segment : DatasetSegment, default=DatasetSegment.ALL\n    The part read in both datasets.\n"
                         "mask : str, default=\"\"\n    A row condition applied in both datasets; empty for every row of the part.\n\n"
                         "Returns\n-------\nfloat\n    The standard deviation of the values of both datasets.\n\n"
                         "Raises\n------\nValueError\n    When the two datasets have different back ends.")
        .method("compare_feature", {{"self"}, {"other_dataset"}, {"afeature"}},
                         "Compare the feature `afeature` of this dataset with the same feature of `other_dataset`.\n\n"
                         "Parameters\n----------\nother_dataset : AbstractDataset\n    The dataset compared with.\n"
                         "afeature : str\n    A feature, the target or the protected attribute.\n\n"
                         "Returns\n-------\nbool\n    True when both datasets have as many rows and the same values "
                         "row by row (two missing values count as equal).")
        .method("check_column_ordering_violations",
                         {{"self"}, {"gt_feature"}, {"lt_feature"}, {"ids", ql::Kind::PositionalOrKeyword, none}},
                         kCheckColumnOrdering)
        .method("check_duplicate_row_violations",
                         {{"self"}, {"duplicate_features_subset", ql::Kind::PositionalOrKeyword, none}, {"ids", ql::Kind::PositionalOrKeyword, none}},
                         kCheckDuplicateRows)
        .method("check_missing_ids", {{"self"}, {"id_feature"}, {"primary_ids", ql::Kind::PositionalOrKeyword, none}},
                         kCheckMissingIds)
        .method("get_metric_calculation_params", {{"self"}, {"mask", ql::Kind::PositionalOrKeyword, empty}},
                         kMetricParams)
        .method("cache_predictions", {{"self"}, {"predictions"}, {"prediction_name"}, {"condition"}},
                         "Keep the predictions `predictions`, named `prediction_name`, for the rows that meet `condition`.\n\n"
                         "The cache is read back through `get_predictions_cache`.\n\n"
                         "Parameters\n----------\npredictions : frame\n    The rows with their predictions, in the "
                         "back end's frame type.\n"
                         "prediction_name : str\n    The name of the prediction column.\n"
                         "condition : str\n    A row condition; only the rows that meet it are kept (every row when "
                         "empty).");
#undef QL_NAME_MASK
#undef QL_SEGMENT_PARAMS
    // The one operation with a body: a dataset that never caches predictions has none.
    ds.method("get_predictions_cache", [](nb::handle) { return nb::none(); }, nb::arg("self"),
              "The dataset's cache of predictions; None for a dataset that keeps none.",
              quor::datasets::member_types("get_predictions_cache", quor::datasets::kGenericTypes));
    // Must stay last, after both the abstract members and get_predictions_cache have been
    // registered. A subclass that does not override that method inherits a body that ignores the
    // instance and returns None, so calling cache_predictions does not by itself make the cache
    // readable: a dataset that stores predictions has to override the reading side as well.
    // Callers must check for None before they use the cache.
    m.attr("AbstractDataset") = ds.build();
}
