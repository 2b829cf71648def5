// quor_lumbrel.core.pipelines.data_issues_pipeline.data_issues_pipeline: the
// data-issue steps and pipelines. A comparison pipeline turns the dataset
// comparison into issues on seven aggregates; a solo pipeline checks one
// dataset for violated column orderings, id features without a value and
// duplicate rows. The offending rows come from the dataset's own check
// operations; on the pandas datasets, whose operations these are, the steps
// scan the column buffers themselves and build the record texts natively,
// with the same rows, records and values, instead of walking one Series per
// offending row.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/pandas/pandas_common.h"
#include "quor_lumbrel/core/pipelines/data_issue_common.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref core{"core", "quor_lumbrel.core.pipelines.data_issues_pipeline.core"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref SimplePandasDataset{"SimplePandasDataset", "quor_lumbrel.core.datasets.pandas", "SimplePandasDataset"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref Issue{"Issue", "quor_lumbrel.core.issues", "Issue"};
    ql::Ref IssueAggregate{"IssueAggregate", "quor_lumbrel.core.issues", "IssueAggregate"};
    // These four carry a bare name and no module path. The init_steps functions build their steps
    // through them, and the names match the classes that the module function at the end binds, so
    // renaming a step class means changing it in both places.
    ql::Ref TestDataIssuesStep{"TestDataIssuesStep"};
    ql::Ref TestDataOrderingIssues{"TestDataOrderingIssues"};
    ql::Ref TestMissingIDIssues{"TestMissingIDIssues"};
    ql::Ref TestDataDuplicationIssues{"TestDataDuplicationIssues"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.data_issues_pipeline.data_issues_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::issue_steps;



// Builds a new aggregate for one kind of issue. Its threshold is nan_pair(), since the limits that
// apply to range issues differ per feature and are put on the single issues in comparison_execute.
nb::object make_aggregate(const char *name) {
    return S.IssueAggregate()(nb::arg("name") = name, nb::arg("threshold") = nan_pair());
}

// Builds the issue for one offending row. The segment is fixed to "all" because the single-dataset
// steps check the dataset as a whole; their execute functions call add_segment_all before any such
// issue is made. A None feature is passed for duplicates, which concern several columns at once.
nb::object row_issue(const char *name, nb::handle feature, nb::handle value, nb::handle record) {
    return S.Issue()(nb::arg("name") = name, nb::arg("feature") = feature, nb::arg("segment") = "all",
                   nb::arg("value") = value, nb::arg("threshold") = nan_pair(), nb::arg("record") = record);
}

// Hands the same issue object to both the pipeline and its aggregate. A row added to just one of
// them would make the list of issues and the aggregate's findings disagree, so the single-dataset
// steps go through here for each row.
void report(nb::handle pipeline, nb::handle aggregate, nb::handle issue) {
    pipeline.attr("add_issue")(issue);
    aggregate.attr("add_issue_found")(issue);
}

// ---- native scans -------------------------------------------------------------------------

// True when the dataset's check operation is the pandas datasets' own, whose
// results the native scans reproduce; any other dataset is asked directly.
bool pandas_operation(nb::handle dataset, const char *op) {
    // The operation is looked up on the dataset's type and compared by identity with the one on
    // SimplePandasDataset. A subclass that inherits the method yields the same function object and
    // gets the native scan; one that overrides it yields another object and is called through
    // Python. A type without the method gives None, which does not match either.
    nb::object simple = S.SimplePandasDataset.get();
    return nb::getattr(dataset.type(), op, nb::none()).is(nb::getattr(simple, op));
}

nb::object positions(const std::vector<Py_ssize_t> &rows) {
    // Row numbers are copied into 64-bit integers so that the array has the same element type on
    // each platform, whatever the width of Py_ssize_t.
    return ql::to_numpy(std::vector<int64_t>(rows.begin(), rows.end()));
}

// The column's values at `rows` as interpreter scalars.
nb::list values_at(nb::handle frame, nb::handle name, const std::vector<Py_ssize_t> &rows) {
    // take() selects by position, so the frame's index labels play no part, and tolist() turns
    // NumPy elements into plain Python objects that can go straight into an issue. The result is
    // parallel to `rows`: rows {4, 9} give a list whose item 0 comes from row 4 and item 1 from
    // row 9.
    return ql::checked<nb::list>(frame[name].attr("to_numpy")().attr("take")(positions(rows)).attr("tolist")(), "tolist()");
}

// Collects the positions, counted from 0 and ascending, at which the column has no value. They are
// positions and not index labels, which is what record_ids and values_at are given by the callers
// in this module.
std::vector<Py_ssize_t> missing_rows(nb::handle series) {
    ql::Column c = ql::column(series);
    std::vector<Py_ssize_t> out;
    for (Py_ssize_t i = 0; i < c.size(); ++i)
        if (c.missing(i)) out.push_back(i);
    return out;
}

// Tells which column kinds can be compared as numbers. Bool is among them, so an ordering pair of
// flags is scanned natively with true as 1 and false as 0: true in the first column and false in
// the second is a violation.
bool numeric(const ql::Column &c) {
    return c.kind == ql::ColKind::Float || c.kind == ql::ColKind::Int || c.kind == ql::ColKind::UInt ||
           c.kind == ql::ColKind::Bool;
}

// Values as long double (exact for every int64 and double), NaN where missing.
std::vector<long double> numbers(const ql::Column &c) {
    // The whole vector starts as NaN and the loop writes only the values that are present. A
    // missing row thus keeps NaN, and ordering_execute relies on that, because any `>` with NaN is
    // false and the row is not reported.
    std::vector<long double> out((size_t)c.size(), std::numeric_limits<long double>::quiet_NaN());
    ql::dispatch(c, [&](auto v) {
        for (Py_ssize_t i = 0; i < v.size(); ++i)
            if (!c.missing(i)) out[(size_t)i] = (long double)v[i];
    });
    return out;
}

// Rows that share their values in every column of `columns` with another row
// (rows with a missing value in any of them excluded), in row order. Numeric
// and categorical columns are hashed row by row from their buffers and equal
// hashes are confirmed value by value; other columns group through pandas'
// factorize codes.
std::vector<Py_ssize_t> duplicated_rows(nb::handle frame, nb::handle columns) {
    // The caller must pass at least one column. With none, each row would keep the same starting
    // hash and `same` would have nothing to compare, so all rows of a longer frame would count as
    // duplicates. duplication_execute returns on an empty subset before it gets here.
    std::vector<ql::Column> cols;
    for (nb::handle name : columns) {
        cols.push_back(ql::column(frame[name]));
        // One column that is neither numeric nor categorical sends the whole check through
        // row_groups, with all columns and not just this one, because rows must match on the full
        // set. The columns gathered so far are dropped.
        if (!numeric(cols.back()) && cols.back().kind != ql::ColKind::Category) {
            std::vector<int64_t> group = quor::datasets::row_groups(frame, columns);
            // Counts how many rows fall in each group; a negative code marks a row that takes no
            // part. Codes {0, 1, 0, -1} give counts of 2 for group 0 and 1 for group 1, so rows 0
            // and 2 are returned. The extra slot keeps the vector non-empty for a frame without
            // rows.
            std::vector<int64_t> count(group.size() + 1, 0);
            for (int64_t g : group)
                if (g >= 0) ++count[(size_t)g];
            std::vector<Py_ssize_t> rows;
            for (size_t i = 0; i < group.size(); ++i)
                if (group[i] >= 0 && count[(size_t)group[i]] > 1) rows.push_back((Py_ssize_t)i);
            return rows;
        }
    }
    const size_t n = (size_t)ql::to_long(frame.attr("shape")[nb::int_(0)]);
    // one key per value: equal values (0.0 and -0.0 included) give equal keys
    std::vector<std::function<uint64_t(Py_ssize_t)>> keys;
    for (const ql::Column &c : cols)
        ql::dispatch(c, [&](auto v) {
            // The closure holds its own copy of `v`, since the argument of the dispatch callback
            // ends with that call while the key is used later, both for hashing and for the exact
            // comparison. One closure per column is stored, in the order of `cols`, so keys[k]
            // belongs to cols[k].
            keys.push_back([v](Py_ssize_t i) -> uint64_t {
                using T = decltype(v[0]);
                T x = v[i];
                if constexpr (std::is_floating_point_v<T>) {
                    // 0.0 and -0.0 compare equal but differ in their sign bit. Replacing either
                    // with 0.0 before the bits are copied gives them one key; without this, two
                    // rows that differ only in the sign of a zero would not be found as
                    // duplicates.
                    double d = x == 0 ? 0.0 : (double)x;
                    uint64_t bits;
                    std::memcpy(&bits, &d, sizeof bits);
                    return bits;
                } else {
                    // The cast keeps distinct integers of one column distinct, negative ones
                    // included: -1 becomes the largest 64-bit unsigned value. Keys are compared
                    // only within a column, so it does not matter that a float column and an
                    // integer column encode the number 1 differently.
                    return (uint64_t)(int64_t)x;
                }
            });
        });
    std::vector<uint64_t> hash(n, 0x243F6A8885A308D3ull);
    // Marks rows that have a missing value in some compared column. Once marked, a row is skipped
    // for the remaining columns and left out of `order`, so two rows that are both missing the
    // same value are not reported as duplicates of each other.
    std::vector<uint8_t> gone(n, 0);
    for (size_t k = 0; k < cols.size(); ++k) {
        const ql::Column &c = cols[k];
        for (size_t i = 0; i < n; ++i) {
            if (gone[i]) continue;
            if (c.missing((Py_ssize_t)i)) {
                gone[i] = 1;
                continue;
            }
            // Mixes the column's key into the row's running hash. The earlier hash goes into each
            // round, so the order of the columns counts and (1, 2) is mixed differently from (2,
            // 1). Each step can be inverted modulo 2^64, so with a single column different keys
            // cannot collide; with several columns they can, which is why `same` is needed.
            uint64_t z = (hash[i] ^ keys[k]((Py_ssize_t)i)) + 0x9E3779B97F4A7C15ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            hash[i] = z ^ (z >> 31);
        }
    }
    std::vector<uint32_t> order;
    order.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (!gone[i]) order.push_back((uint32_t)i);
    // Sorting puts rows with equal hashes next to each other, so candidates can be found as runs.
    // The tie-break on the row number gives a strict total order and makes the layout the same on
    // each run.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return hash[a] != hash[b] ? hash[a] < hash[b] : a < b;
    });
    // Compares two rows key by key over all columns. The keys stand for the values themselves, not
    // for a hash of them, so a true result means the rows really agree and a chance collision of
    // the row hashes is rejected here.
    auto same = [&](uint32_t a, uint32_t b) {
        for (auto &key : keys)
            if (key(a) != key(b)) return false;
        return true;
    };
    std::vector<uint8_t> dup(n, 0);
    // Handles one run [s, e) of equal hashes at a time. Suppose rows 2, 5 and 7 share a hash but
    // only 2 and 7 hold the same values: the pairs (2, 5) and (5, 7) fail, (2, 7) passes, and rows
    // 2 and 7 are marked. A run of one row has no pair and marks nothing.
    for (size_t s = 0; s < order.size();) {
        size_t e = s + 1;
        while (e < order.size() && hash[order[e]] == hash[order[s]]) ++e;
        for (size_t a = s; a < e; ++a)
            for (size_t b = a + 1; b < e; ++b)
                if (same(order[a], order[b])) dup[order[a]] = dup[order[b]] = 1;
        s = e;
    }
    // The flags are read back by row number because `order` is sorted by hash. This gives
    // ascending positions, so the issues follow the order of the frame, and each row appears once
    // however many partners it has. The first occurrence is included along with the later ones.
    std::vector<Py_ssize_t> rows;
    for (size_t i = 0; i < n; ++i)
        if (dup[i]) rows.push_back((Py_ssize_t)i);
    return rows;
}

// ---- missing ids --------------------------------------------------------------------------

void missing_init(nb::handle self, nb::handle adataset, nb::handle filter_ids, nb::handle primary_ids, nb::kwargs) {
    self.attr("adataset") = adataset;
    self.attr("primary_ids") = primary_ids;
    // Only the local copy turns None into an empty list. The attribute keeps None, because
    // missing_execute reads it as a request to name each row by its other id features.
    nb::object primary = primary_ids.is_none() ? nb::object(nb::list()) : nb::borrow(primary_ids);
    // Keeps the dataset's own order of id features and drops requested names that are not id
    // features. With ids [a, b, c], filter_ids [a, b] and primary_ids [b], the result is [a].
    // Without filter_ids all three are kept, and primary_ids then excludes nothing.
    nb::list kept;
    for (nb::handle name : adataset.attr("id_feature_names"))
        if (filter_ids.is_none() || (ql::contains(filter_ids, name) && !ql::contains(primary, name))) kept.append(name);
    self.attr("filter_ids") = kept;
}

void missing_execute(nb::handle self, nb::handle, nb::handle pipeline, nb::kwargs) {
    nb::object aggregate = make_aggregate("missing_id");
    // The aggregate is added before the early return, so a dataset with no ids to check still gets
    // its "missing_id" entry. Issues found later are added to this same object.
    pipeline.attr("add_aggregate_issue")(aggregate);
    nb::object ids = self.attr("filter_ids");
    if (!ql::truth(ids)) return;
    nb::object dataset = self.attr("adataset");
    add_segment_all(pipeline, dataset.attr("number_of_samples"));
    nb::str record_key("missing_record_id");
    const bool native = pandas_operation(dataset, "check_missing_ids");
    nb::object frame = native ? nb::object(dataset.attr("all_features")) : nb::object();
    for (nb::handle name : ids) {
        if (native) {
            nb::object primary = self.attr("primary_ids");
            // With no primary ids, the row is named by the id features other than the one being
            // checked, as that one has no value in the reported rows. For ids [a, b, c] and name b
            // this gives [a, c]; the list is rebuilt for each name because the excluded one
            // changes.
            if (primary.is_none()) {
                nb::list others;
                for (nb::handle id : dataset.attr("id_feature_names"))
                    if (!id.equal(name) && !ql::contains(others, id)) others.append(id);
                primary = others;
            }
            // One scan of the column finds the rows, and the record texts are then built for all
            // of them in one call. If nothing is missing, `rows` is empty and the loop below
            // reports nothing.
            std::vector<Py_ssize_t> rows = missing_rows(frame[name]);
            nb::object records = quor::datasets::record_ids(frame, primary, rows, true, "|");
            for (nb::handle record : records) report(pipeline, aggregate, row_issue("missing_id", name, nb::none(), record));
            continue;
        }
        nb::object rows = dataset.attr("check_missing_ids")(nb::arg("id_feature") = name,
                                                            nb::arg("primary_ids") = self.attr("primary_ids"));
        // The dataset's operation yields pairs of a label and a row. The label is ignored and the
        // record text is read from the row under "missing_record_id", a column that the operation
        // has to supply.
        for (nb::handle pair : rows)
            report(pipeline, aggregate, row_issue("missing_id", name, nb::none(), pair[nb::int_(1)][record_key]));
    }
    // Each kept id is tested once per row, so the total is the product: 100 samples and 3 ids give
    // 300. The length is cast to a signed type to keep the multiplication signed.
    aggregate.attr("total_issues_tested") =
        nb::int_(ql::to_long(dataset.attr("number_of_samples")) * (long long)nb::len(ids));
}

// ---- orderings ----------------------------------------------------------------------------

void ordering_init(nb::handle self, nb::handle adataset, nb::handle orderings, nb::kwargs) {
    self.attr("adataset") = adataset;
    if (orderings.is_none()) {
        self.attr("orderings") = ql::builtin("set")();
        return;
    }
    // The pairs are copied into a list of two-item tuples, so an iterable that can be read only
    // once still serves execute later. Items after the second are not kept. Without orderings an
    // empty set is stored, which execute treats as nothing to check.
    nb::list kept;
    for (nb::handle item : orderings) kept.append(nb::make_tuple(item[nb::int_(0)], item[nb::int_(1)]));
    self.attr("orderings") = kept;
}

void ordering_execute(nb::handle self, nb::handle, nb::handle pipeline, nb::kwargs) {
    nb::object aggregate = make_aggregate("order_violation");
    pipeline.attr("add_aggregate_issue")(aggregate);
    nb::object orderings = self.attr("orderings");
    if (!ql::truth(orderings)) return;
    nb::object dataset = self.attr("adataset");
    add_segment_all(pipeline, dataset.attr("number_of_samples"));
    nb::str record_key("order_violation_id");
    for (nb::handle pair : orderings) {
        nb::object first = pair[nb::int_(0)], second = pair[nb::int_(1)];
        nb::object names = dataset.attr("all_feature_names");
        // A pair that names a column the dataset does not have is passed over without an issue or
        // an error, so one list of orderings can serve datasets with different columns. This has
        // to come before frame[first] is read, which needs the column to exist.
        if (!ql::contains(names, first) || !ql::contains(names, second)) continue;
        if (pandas_operation(dataset, "check_column_ordering_violations")) {
            nb::object frame = dataset.attr("all_features");
            ql::Column lo = ql::column(frame[first]), hi = ql::column(frame[second]);
            // Both columns must be numeric for the native scan. Dates, text and categories fall
            // through to the dataset's own operation below, even when the dataset is a pandas one.
            if (numeric(lo) && numeric(hi)) {
                // Both sides are widened to one type before they are compared, so mixed integer
                // and float columns work. In plain double, 9007199254740993 would round to
                // 9007199254740992 and a violation by 1 would be lost.
                std::vector<long double> a = numbers(lo), b = numbers(hi);
                std::vector<Py_ssize_t> rows;
                for (size_t i = 0; i < a.size(); ++i)
                    if (a[i] > b[i]) rows.push_back((Py_ssize_t)i);  // false whenever either is NaN
                // `records` and `values` are both built from `rows`, so index k means the same row
                // in all three. The value reported is the one in the first column, the side that
                // is too large.
                nb::object records = quor::datasets::record_ids(frame, dataset.attr("id_feature_names"), rows, true, "|");
                nb::list values = values_at(frame, first, rows);
                for (size_t k = 0; k < rows.size(); ++k)
                    report(pipeline, aggregate, row_issue("order_violation", first, values[k], records[k]));
                aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
                continue;
            }
        }
        nb::object rows = dataset.attr("check_column_ordering_violations")(nb::arg("lt_feature") = first,
                                                                         nb::arg("gt_feature") = second);
        for (nb::handle labelled : rows) {
            nb::object row = labelled[nb::int_(1)];
            report(pipeline, aggregate, row_issue("order_violation", first, row[first], row[record_key]));
        }
        aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
    }
}

// ---- duplicates ---------------------------------------------------------------------------

void duplication_init(nb::handle self, nb::handle dataset, nb::handle subset, nb::handle id_features, nb::kwargs) {
    self.attr("dataset") = dataset;
    // The ids are copied into a list, with the dataset's id features as the default. They name the
    // rows in the records and, when no subset is given, are also taken out of the columns
    // compared: otherwise a unique id would keep any two rows from matching.
    nb::list ids = ql::to_list(id_features.is_none() ? dataset.attr("id_feature_names") : id_features);
    self.attr("id_features") = ids;
    nb::object set = ql::builtin("set");
    // None and an empty subset are different cases. None means all features except the ids, while
    // an empty collection stays empty and makes duplication_execute stop after adding its
    // aggregate.
    if (!subset.is_none()) self.attr("duplicate_features_subset") = set(subset);
    else self.attr("duplicate_features_subset") = set(dataset.attr("all_feature_names")).attr("difference")(ids);
}

// The subset's names in the dataset's feature order, then any others in text
// order: the value tuples read the same from run to run, whatever the set's
// (hash-seeded) iteration order.
nb::list stable_subset(nb::handle dataset, nb::handle subset) {
    // With features [a, b, c] and the subset {c, z, a, y}, the first loop gives [a, c] and the
    // second collects z and y, which are sorted to [y, z], so the result is [a, c, y, z]. The sort
    // uses str as its key so that names of different types can be ordered too.
    nb::list out;
    for (nb::handle name : dataset.attr("all_feature_names"))
        if (ql::contains(subset, name) && !ql::contains(out, name)) out.append(name);
    nb::list rest;
    for (nb::handle name : subset)
        if (!ql::contains(out, name)) rest.append(name);
    rest.attr("sort")(nb::arg("key") = ql::builtin("str"));
    for (nb::handle name : rest) out.append(name);
    return out;
}

void duplication_execute(nb::handle self, nb::handle, nb::handle pipeline, nb::kwargs) {
    nb::object aggregate = make_aggregate("duplicate_record");
    pipeline.attr("add_aggregate_issue")(aggregate);
    nb::object subset = self.attr("duplicate_features_subset");
    if (!ql::truth(subset)) return;
    nb::object dataset = self.attr("dataset");
    add_segment_all(pipeline, dataset.attr("number_of_samples"));
    nb::list order = stable_subset(dataset, subset);
    nb::str record_key("duplicate_record_id");
    if (pandas_operation(dataset, "check_duplicate_row_violations")) {
        nb::object frame = dataset.attr("all_features"), ids = self.attr("id_features");
        bool known = true;
        // The native scan needs each compared name to be a column of the frame. If one is not, the
        // code leaves this branch and lets the dataset's own operation deal with the subset.
        for (nb::handle name : order) known = known && ql::contains(frame.attr("columns"), name);
        if (known) {
            if (nb::len(ids)) quor::datasets::check_ids(dataset, ids);
            // Rows are compared on the subset in sorted order, while the reported tuples use
            // `order`. The two may differ freely, since which rows are duplicates does not depend
            // on the order of the columns.
            nb::object compared = ql::sorted_names(subset);
            std::vector<Py_ssize_t> rows = duplicated_rows(frame, compared);
            std::vector<Py_ssize_t> numbered(rows.size());
            // Without ids there is no column to name a row by, so records are built from the count
            // of found rows and not from their place in the frame: duplicates at rows 4 and 9 are
            // passed on as 0 and 1.
            for (size_t k = 0; k < rows.size(); ++k) numbered[k] = (Py_ssize_t)k;
            nb::object records = nb::len(ids) ? quor::datasets::record_ids(frame, ids, rows, true, "|")
                                              : quor::datasets::record_ids(frame, nb::list(), numbered, true, "|");
            std::vector<nb::list> columns;
            // Values are fetched one column at a time, so each column needs a single take() call;
            // the loop below turns them round into one tuple per row. columns[j][k] is feature j
            // of the k-th duplicate row.
            for (nb::handle name : order) columns.push_back(values_at(frame, name, rows));
            for (size_t k = 0; k < rows.size(); ++k) {
                nb::tuple value = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)columns.size()));
                for (size_t j = 0; j < columns.size(); ++j) {
                    nb::object cell = columns[j][k];
                    // PyTuple_SET_ITEM takes over the reference it is given, hence release():
                    // without it the cell would be released twice. Each slot has to be filled
                    // before the tuple reaches Python code, as PyTuple_New leaves them null.
                    PyTuple_SET_ITEM(value.ptr(), (Py_ssize_t)j, cell.release().ptr());
                }
                report(pipeline, aggregate, row_issue("duplicate_record", nb::none(), value, records[k]));
            }
            aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
            return;
        }
    }
    nb::object rows = dataset.attr("check_duplicate_row_violations")(nb::arg("duplicate_features_subset") = subset,
                                                                   nb::arg("ids") = self.attr("id_features"));
    for (nb::handle labelled : rows) {
        nb::object row = labelled[nb::int_(1)];
        nb::list values;
        // Reads the cells in the same `order` as the native branch, so the value tuple has the
        // same layout whichever way the rows were found.
        for (nb::handle name : order) values.append(row[name]);
        report(pipeline, aggregate, row_issue("duplicate_record", nb::none(), nb::tuple(values), row[record_key]));
    }
    aggregate.attr("total_issues_tested") = dataset.attr("number_of_samples");
}

// ---- comparison step ----------------------------------------------------------------------

const char *kComparisonOptions[] = {"search_for_missing_features", "search_for_unknown_features",
                                    "identical_feature_filter",    "missing_category_feature_filter",
                                    "unknown_category_feature_filter", "range_feature_filter"};

// data issue name -> aggregate name, in the order the aggregates are reported
const std::pair<const char *, const char *> kAggregateMap[] = {
    {"Identical values", "identical_feature_values"},
    {"Missing feature", "missing_feature"},
    {"Unrecognized feature", "unrecognized_feature"},
    {"Missing Value", "missing_category"},
    {"Unrecognized Value", "unrecognized_category"},
    {"Min value below base", "feature_value_below_minimum"},
    {"Max value above base", "feature_value_above_maximum"},
};

void comparison_init(nb::handle self, nb::handle exemplar, nb::handle comparison, nb::handle search_missing,
                     nb::handle search_unknown, nb::handle identical, nb::handle missing_category,
                     nb::handle unknown_category, nb::handle range, nb::kwargs) {
    self.attr("exemplar_dataset") = exemplar;
    self.attr("comparison_dataset") = comparison;
    // These values are matched with kComparisonOptions by position. A new option must be added at
    // the same place in both arrays, and in the calls that pass the options on.
    nb::handle values[] = {search_missing, search_unknown, identical, missing_category, unknown_category, range};
    for (size_t i = 0; i < std::size(values); ++i) nb::setattr(self, kComparisonOptions[i], values[i]);
}

nb::object get_dataset_issues(nb::handle base, nb::handle comparison, nb::handle search_missing,
                              nb::handle search_unknown, nb::handle identical, nb::handle missing_category,
                              nb::handle unknown_category, nb::handle range) {
    // Forwards the options by keyword to `get_abstractdataset_issues`. The function is looked up
    // on the `core` module at each call, so a replacement bound there is the one that runs.
    return S.core.get()
        .attr("get_abstractdataset_issues")(base, comparison, nb::arg("search_for_missing_features") = search_missing,
                                            nb::arg("search_for_unknown_features") = search_unknown,
                                            nb::arg("identical_feature_filter") = identical,
                                            nb::arg("missing_category_feature_filter") = missing_category,
                                            nb::arg("unknown_category_feature_filter") = unknown_category,
                                            nb::arg("range_feature_filter") = range);
}

void comparison_execute(nb::handle self, nb::handle, nb::handle pipeline, nb::kwargs) {
    nb::object base = self.attr("exemplar_dataset"), comparison = self.attr("comparison_dataset");
    // Tested: the names the comparison checks on each side, every feature (id
    // and date features too) and the target. A Spark dataset's
    // `number_of_features` leaves its id and date features out, so it would
    // count fewer checks than were made.
    auto checked_names = [](nb::handle ds) { return nb::int_(nb::len(nb::object(ds.attr("all_feature_names"))) + 1); };
    nb::int_ base_count = checked_names(base);
    nb::int_ comparison_count = checked_names(comparison);
    // Called through the step's type and not directly, so a subclass that defines its own
    // get_dataset_issues is respected. The options go by position and have to stay in the order of
    // the static method's signature.
    nb::object found = self.type().attr("get_dataset_issues")(
        base, comparison, self.attr("search_for_missing_features"), self.attr("search_for_unknown_features"),
        self.attr("identical_feature_filter"), self.attr("missing_category_feature_filter"),
        self.attr("unknown_category_feature_filter"), self.attr("range_feature_filter"));
    add_segment_all(pipeline, base.attr("number_of_samples"));

    // Holds the exemplar's (min, max) for each feature that can have a range issue: the continuous
    // features, and the target unless it is categorical. The comparison dataset's own range is not
    // used here.
    nb::dict threshold_feature;
    auto add_range = [&](nb::handle name) {
        threshold_feature[name] = nb::make_tuple(base.attr("feature_min")(name), base.attr("feature_max")(name));
    };
    nb::object continuous = base.attr("continuous_features");
    for (nb::handle name : base.attr("feature_names"))
        if (ql::contains(continuous, name)) add_range(name);
    if (!ql::truth(base.attr("target_categorical"))) add_range(base.attr("target_name"));

    // Both dicts are filled in the order of kAggregateMap. Since dicts keep insertion order, the
    // aggregates reach the pipeline in that order at the end, and a kind with no findings still
    // has its aggregate.
    nb::dict names, aggregates;
    for (auto [issue_name, aggregate_name] : kAggregateMap) {
        names[issue_name] = aggregate_name;
        aggregates[aggregate_name] = make_aggregate(aggregate_name);
    }
    for (nb::handle data_issue : found) {
        nb::object kind = data_issue.attr("name");
        // Range issues carry the exemplar's whole (min, max) pair, whichever end was crossed: for
        // a range of 18 to 90, a maximum of 95 is reported with the threshold (18, 90). The
        // feature must be in `threshold_feature`, or the lookup raises KeyError. Other kinds have
        // no limits and get nan_pair().
        nb::object threshold = kind.equal(nb::str("Max value above base")) || kind.equal(nb::str("Min value below base"))
                                   ? nb::object(threshold_feature[data_issue.attr("feature")])
                                   : nan_pair();
        // The kind of the data issue picks the aggregate by exact text. A name that is not in
        // kAggregateMap raises KeyError here, so a new kind of issue needs its own row in that
        // table.
        nb::object aggregate_name = names[kind];
        nb::object issue = S.Issue()(nb::arg("name") = aggregate_name, nb::arg("feature") = data_issue.attr("feature"),
                                   nb::arg("segment") = data_issue.attr("segment"),
                                   nb::arg("value") = data_issue.attr("value"), nb::arg("threshold") = threshold);
        aggregates[aggregate_name].attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
        // The original data issue is kept next to the issue made from it, so the pipeline holds
        // both forms of each finding.
        pipeline.attr("add_dataissue")(data_issue);
    }
    // Totals follow the side whose names are walked: unrecognized features and categories are
    // counted against the comparison dataset, the other kinds against the exemplar. With 10 names
    // in the exemplar and 12 in the comparison these are 11 and 13, the target included. An
    // aggregate added to the table needs a total here as well.
    auto total = [&](const char *name, nb::handle count) { aggregates[name].attr("total_issues_tested") = count; };
    total("identical_feature_values", base_count);
    total("missing_feature", base_count);
    total("unrecognized_feature", comparison_count);
    for (auto [name, count] : {std::pair{"missing_category", base_count}, {"unrecognized_category", comparison_count}}) {
        total(name, count);
        // For the two category kinds, issues_found is replaced by the length of the aggregate's
        // `features`, so that it is measured in features like the total above it. This has to run
        // after the loop over `found`, which is what fills the aggregates.
        aggregates[name].attr("issues_found") = nb::int_(nb::len(nb::object(aggregates[name].attr("features"))));
    }
    total("feature_value_above_maximum", base_count);
    total("feature_value_below_minimum", base_count);
    for (nb::handle aggregate : aggregates.values()) pipeline.attr("add_aggregate_issue")(aggregate);
}

// The comparison step's docstring, with the aggregate of each kind of data issue from its table.
std::string comparison_doc() {
    // Built from the same table that comparison_execute uses, so the documented mapping follows
    // any change to it. Each kind adds one line, such as - "Missing feature": `missing_feature`.
    std::string doc =
        "A step that compares a comparison dataset with an exemplar dataset (`get_dataset_issues`) and adds each "
        "data issue found, as an issue on the aggregate of its kind:\n";
    for (auto [issue_name, aggregate_name] : kAggregateMap)
        doc += std::string("\n- \"") + issue_name + "\": `" + aggregate_name + "`";
    return doc;
}

// ---- pipelines ----------------------------------------------------------------------------

void data_pipeline_init(nb::handle self, nb::handle pipeline, nb::handle datasets, nb::handle store,
                        nb::handle filter_ids, nb::handle search_missing, nb::handle search_unknown,
                        nb::handle identical, nb::handle missing_category, nb::handle unknown_category,
                        nb::handle range, nb::kwargs kwargs) {
    // Catches None and an empty collection first, with a message about the pipeline itself. A
    // collection of the wrong length goes on to the check below.
    if (!ql::truth(datasets))
        throw nb::value_error(
            "An IdentifyDataIssuesPipeline object needs a pair of Dataset objects from which to read data.");
    nb::object first, second;
    {
        // Going through tuple() accepts any iterable of two items, not just a tuple. The errors
        // for other lengths are worded like Python's own unpacking errors: one dataset gives
        // "expected 2, got 1", and three give "too many values".
        nb::object items = ql::builtin("tuple")(datasets);
        if (nb::len(items) != 2) {
            if (nb::len(items) < 2)
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", nb::len(items));
            else PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            throw nb::python_error();
        }
        first = items[0];
        second = items[1];
    }
    self.attr("exemplar_dataset") = first;
    self.attr("comparison_dataset") = second;
    self.attr("filter_ids") = filter_ids;
    nb::handle values[] = {search_missing, search_unknown, identical, missing_category, unknown_category, range};
    const char *order[] = {"search_for_missing_features",     "search_for_unknown_features",
                           "identical_feature_filter",        "missing_category_feature_filter",
                           "unknown_category_feature_filter", "range_feature_filter"};
    // The option values are stored under the names that data_pipeline_init_steps reads back
    // through kComparisonOptions, so the names here and in that array must agree. They need to be
    // set before init_steps runs.
    for (size_t i = 0; i < std::size(values); ++i) nb::setattr(self, order[i], values[i]);
    init_pipeline_base(self, store, pipeline, kwargs);
}



void data_pipeline_init_steps(nb::handle self) {
    // Steps that are already there win, and nothing is added to them. An empty list counts as no
    // steps, so the default is still made. A second call therefore leaves the steps as they are.
    if (ql::truth(self.attr("steps"))) return;
    nb::dict kw;
    kw["exemplar_dataset"] = self.attr("exemplar_dataset");
    kw["comparison_dataset"] = self.attr("comparison_dataset");
    // The same strings serve as the pipeline's attribute names and as the step's keyword
    // arguments, so one loop carries all the options over. comparison_init has to accept each of
    // them under that name.
    for (const char *option : kComparisonOptions) kw[option] = nb::getattr(self, option);
    nb::list steps;
    steps.append(S.TestDataIssuesStep()(**kw));
    self.attr("steps") = steps;
}

void solo_pipeline_init(nb::handle self, nb::handle adataset, nb::handle pipeline, nb::handle store,
                        nb::handle filter_ids, nb::handle orderings, nb::handle subset, nb::handle primary_ids,
                        nb::kwargs kwargs) {
    // The settings are only stored here; the steps check and normalize them when
    // solo_pipeline_init_steps builds them. None is passed on as it is, because each step gives it
    // a meaning of its own.
    self.attr("dataset") = adataset;
    self.attr("filter_ids") = filter_ids;
    self.attr("orderings") = orderings;
    self.attr("duplicate_features_subset") = subset;
    self.attr("primary_ids") = primary_ids;
    init_pipeline_base(self, store, pipeline, kwargs);
}

void solo_pipeline_init_steps(nb::handle self) {
    if (ql::truth(self.attr("steps"))) return;
    nb::object dataset = self.attr("dataset");
    nb::list steps;
    // The three checks are listed in a fixed order: orderings, missing ids, duplicates. Each step
    // makes its own aggregate and reads nothing from the others, so they are linked only through
    // the pipeline they report to.
    steps.append(S.TestDataOrderingIssues()(nb::arg("adataset") = dataset, nb::arg("orderings") = self.attr("orderings")));
    steps.append(S.TestMissingIDIssues()(nb::arg("adataset") = dataset, nb::arg("filter_ids") = self.attr("filter_ids"),
                                nb::arg("primary_ids") = self.attr("primary_ids")));
    // No id_features are passed, so the step falls back to the dataset's id features, both to name
    // the duplicate rows and to work out the default subset.
    steps.append(S.TestDataDuplicationIssues()(nb::arg("dataset") = dataset,
                                    nb::arg("duplicate_features_subset") = self.attr("duplicate_features_subset")));
    self.attr("steps") = steps;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.data_issues_pipeline.data_issues_pipeline", m) {
    nb::object issues = S.issues.get();
    // The two base classes are fetched while the module is being set up because the classes below
    // derive from them, so `step` and `pipeline` must import without needing this module to be
    // complete.
    nb::object step = S.Step.get();
    nb::object pipeline = S.Pipeline.get();
    nb::object none = nb::none();

    nb::object missing = ql::Class("TestMissingIDIssues", m)
        .base(step)
        .doc("A step that reports each row of a dataset without a value in an id feature (those of `filter_ids` "
             "that are not `primary_ids`, or all) as a `missing_id` issue, the row named by its other ids.")
        .method("__init__", &missing_init, nb::arg("self"), nb::arg("adataset"), nb::arg("filter_ids") = none,
                nb::arg("primary_ids") = none, nb::arg("kwargs"), ql::var_keyword())
        .method("execute", &missing_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"), ql::var_keyword())
        .build();
    nb::object ordering = ql::Class("TestDataOrderingIssues", m)
        .base(step)
        .doc("A step that reports each row of a dataset where the first column of an ordering pair of "
             "`orderings` is greater than the second as an `order_violation` issue.")
        .method("__init__", &ordering_init, nb::arg("self"), nb::arg("adataset"), nb::arg("orderings"),
                nb::arg("kwargs"), ql::var_keyword())
        .method("execute", &ordering_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"), ql::var_keyword())
        .build();
    nb::object duplication = ql::Class("TestDataDuplicationIssues", m)
        .base(step)
        .doc("A step that reports each row of a dataset that shares its values in `duplicate_features_subset` "
             "(every non-id feature by default) with another row as a `duplicate_record` issue.")
        .method("__init__", &duplication_init, nb::arg("self"), nb::arg("dataset"),
                nb::arg("duplicate_features_subset") = none, nb::arg("id_features") = none, nb::arg("kwargs"), ql::var_keyword())
        .method("execute", &duplication_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"),
                nb::arg("kwargs"), ql::var_keyword())
        .build();
    // The text is held in a named string because doc() is given a bare pointer into it; a
    // temporary would be gone before build() runs. The pipeline's `data_doc` below is kept for the
    // same reason.
    std::string comparison_text = comparison_doc();
    nb::object comparison = ql::Class("TestDataIssuesStep", m)
        .base(step)
        .doc(comparison_text.c_str())
        .method("__init__", &comparison_init, nb::arg("self"), nb::arg("exemplar_dataset") = none,
                nb::arg("comparison_dataset") = none, nb::arg("search_for_missing_features") = true,
                nb::arg("search_for_unknown_features") = true, nb::arg("identical_feature_filter") = none,
                nb::arg("missing_category_feature_filter") = none, nb::arg("unknown_category_feature_filter") = none,
                nb::arg("range_feature_filter") = none, nb::arg("kwargs"), ql::var_keyword())
        .static_method("get_dataset_issues", &get_dataset_issues, nb::arg("base_dataset"),
                       nb::arg("comparison_dataset"), nb::arg("search_for_missing_features") = true,
                       nb::arg("search_for_unknown_features") = true, nb::arg("identical_feature_filter") = none,
                       nb::arg("missing_category_feature_filter") = none,
                       nb::arg("unknown_category_feature_filter") = none, nb::arg("range_feature_filter") = none,
                       "The data issues of a comparison dataset against a base dataset: "
                       "`get_abstractdataset_issues` with these options.")
        .method("execute", &comparison_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"),
                nb::arg("kwargs"), ql::var_keyword())
        .build();

    std::string data_doc =
        "A comparison of two datasets for data issues: features and category values one has and the other "
        "lacks, values beyond the exemplar's range and identical features, each kind counted in an aggregate "
        "issue.\n\n"
        "Parameters\n----------\n"
        "pipeline : Pipeline, default None\n"
        "    the parent pipeline.\n"
        "datasets : tuple of two Dataset\n"
        "    the exemplar dataset and the dataset compared with it.\n"
        "store : Store, default None\n"
        "    the store of the results.\n"
        "filter_ids : list of str, default None\n"
        "    kept as `filter_ids`.\n" +
        quor::issue_steps::comparison_option_params(
            {"search_for_missing_features", "search_for_unknown_features", "identical_feature_filter",
             "missing_category_feature_filter", "unknown_category_feature_filter", "range_feature_filter"}) +
        "**kwargs\n"
        "    passed on to `Pipeline`.\n\n"
        "Raises\n------\n"
        "ValueError\n    without two datasets.";
    nb::object data_pipeline = ql::Class("IdentifyDataIssuesPipeline", m)
        .base(pipeline)
        .attr("TYPE", nb::str("data"))
        .doc(data_doc.c_str())
        .method("__init__", &data_pipeline_init, nb::arg("self"), nb::arg("pipeline") = none,
                nb::arg("datasets") = none, nb::arg("store") = none, nb::arg("filter_ids") = none,
                nb::arg("search_for_missing_features") = true, nb::arg("search_for_unknown_features") = true,
                nb::arg("identical_feature_filter") = none, nb::arg("missing_category_feature_filter") = none,
                nb::arg("unknown_category_feature_filter") = none, nb::arg("range_feature_filter") = none,
                nb::arg("kwargs"), ql::var_keyword())
        .method("init_steps", &data_pipeline_init_steps, nb::arg("self"),
                "Makes the step when none was given: the comparison of the two datasets (`TestDataIssuesStep`).")
        .build();
    nb::object solo_pipeline = ql::Class("IdentifySoloDatasetIssuesPipeline", m)
        .base(pipeline)
        .attr("TYPE", nb::str("data"))
        .doc("A check of one dataset for data issues: rows that break a column ordering, rows without an id "
             "value and duplicate rows.\n\n"
             "Parameters\n----------\n"
             "adataset : Dataset\n"
             "    the dataset checked.\n"
             "pipeline : Pipeline, default None\n"
             "    the parent pipeline.\n"
             "store : Store, default None\n"
             "    the store of the results.\n"
             "filter_ids : list of str, default None\n"
             "    the id features checked for missing values; None checks all.\n"
             "orderings : list of (str, str), default None\n"
             "    pairs of columns whose first must not exceed the second.\n"
             "duplicate_features_subset : list of str, default None\n"
             "    the columns two rows must share to be duplicates; None takes every non-id feature.\n"
             "primary_ids : list of str, default None\n"
             "    the id features that name a row in the issues (the other ids by default); with `filter_ids` they "
             "are not checked.\n"
             "**kwargs\n"
             "    passed on to `Pipeline`.")
        .method("__init__", &solo_pipeline_init, nb::arg("self"), nb::arg("adataset"), nb::arg("pipeline") = none,
                nb::arg("store") = none, nb::arg("filter_ids") = none, nb::arg("orderings") = none,
                nb::arg("duplicate_features_subset") = none, nb::arg("primary_ids") = none, nb::arg("kwargs"), ql::var_keyword())
        .method("init_steps", &solo_pipeline_init_steps, nb::arg("self"),
                "Makes the steps when none were given: the ordering, missing-id and duplicate checks.")
        .build();

    m.attr("TestMissingIDIssues") = missing;
    m.attr("TestDataOrderingIssues") = ordering;
    m.attr("TestDataDuplicationIssues") = duplication;
    m.attr("TestDataIssuesStep") = comparison;
    m.attr("IdentifyDataIssuesPipeline") = data_pipeline;
    m.attr("IdentifySoloDatasetIssuesPipeline") = solo_pipeline;
    // Runs last, when all six classes are already bound on the module that it is given.
    quor::pipelines::fill_pipeline_hints(m);
}
