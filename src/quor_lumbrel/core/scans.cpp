// quor_lumbrel.core.scans: objects to represent scan results to the end user.
//
// A stored scan row and its related rows are copied field by field into
// frozen dataclasses, so the records are immutable, compare by value and
// print every field; the only conversions are the scan type's name and the
// lists of related rows.
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // The first three refs give a source module to import from. Segment, Issue and Aggregate give
    // only a name, that of a class this module binds on itself while it loads, so they have
    // nothing to find until record() has made those classes.
    ql::Ref dataclasses{"dataclasses", "dataclasses"};
    ql::Ref datetime{"datetime", "datetime"};
    ql::Ref typing{"typing", "typing"};
    ql::Ref Segment{"Segment"};
    ql::Ref Issue{"Issue"};
    ql::Ref Aggregate{"Aggregate"};
};
ql::ModuleState<State> S("quor_lumbrel.core.scans");
}  // namespace

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.scans";


// Walks the fields of the dataclass, not the attributes of the record, so whatever else the record
// carries is ignored. The caller's `extra` is left unchanged, as the values are gathered in a new
// dict.
nb::object populate_record(nb::handle record_type, nb::handle record, nb::kwargs extra) {
    nb::dict params;
    for (nb::handle f : S.dataclasses().attr("fields")(record_type)) {
        nb::object name = f.attr("name");
        // The override is tested before the record is read, so a field given as a keyword needs no
        // usable attribute on the record. from_record relies on this for `type`, which on the row
        // is an object rather than its name.
        if (ql::contains(extra, name)) continue;
        params[name] = nb::steal(PyObject_GetAttr(record.ptr(), name.ptr()));
        if (!params[name].is_valid()) throw nb::python_error();
    }
    // Every keyword goes in, even one that names no field; the dataclass constructor then refuses
    // that one with TypeError instead of dropping it.
    for (auto [k, v] : extra) params[k] = v;
    return record_type(**params);
}

// Keeps the order of the relation. An empty relation gives an empty list, while None cannot be
// iterated and raises TypeError.
nb::list rows_of(nb::handle record, const char *relation, nb::handle type) {
    nb::list out;
    for (nb::handle row : record.attr(relation)) out.append(populate_record(type, row, nb::kwargs()));
    return out;
}

// A row with two segments and no issues gives a `segments` list of two records and an empty
// `issues` list. `cls` comes from the classmethod call, so a subclass of Scan builds its own kind.
nb::object from_record(nb::handle cls, nb::handle scan_record) {
    nb::kwargs extra;
    extra["type"] = scan_record.attr("type").attr("name");
    extra["segments"] = rows_of(scan_record, "segments", S.Segment());
    extra["issues"] = rows_of(scan_record, "issues", S.Issue());
    // The field and the relation have different names here, so a plain copy by field name would
    // not find these rows.
    extra["aggregates"] = rows_of(scan_record, "issuesaggregate", S.Aggregate());
    return populate_record(cls, scan_record, extra);
}

// `ns` holds further class members, such as methods. Frozen forbids assigning a field but not
// changing a list it holds, and a record holding lists, like Scan, cannot be hashed.
nb::object record(nb::module_ &m, const char *name, std::initializer_list<std::pair<const char *, nb::object>> fields,
                  nb::dict ns = nb::dict()) {
    nb::list specs;
    for (auto &[n, t] : fields) specs.append(nb::make_tuple(n, t));
    nb::dict options;
    options["frozen"] = true;
    nb::object cls = ql::make_dataclass(name, m, specs, options, ns);
    m.attr(name) = cls;
    return cls;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.scans", m) {
    m.attr("__doc__") = "Objects to represent scan results to the end user";
    nb::object typing = S.typing.get();
    // These types are hints: the generated constructors do not check or convert what they are
    // given.
    nb::object str = ql::optional(ql::builtin("str")), flt = ql::optional(ql::builtin("float"));
    nb::object dt = ql::optional(S.datetime().attr("datetime"));
    nb::object list_of = ql::builtin("list");
    nb::object any = typing.attr("Any");

    record(m, "Segment", {{"name", str}, {"business_rule", str}, {"volume", flt},
                          {"volume_percent_total", flt}, {"metric_tag", str}});
    record(m, "Issue", {{"issue", str}, {"feature", str}, {"metric", str}, {"metric_value", flt},
                        {"measure", str}, {"measure_value", flt}, {"lower_threshold", flt},
                        {"upper_threshold", flt}, {"value", str}, {"record", str}});
    record(m, "Aggregate", {{"issue_name", str}, {"feature_count", flt}, {"segment_count", flt},
                            {"issues_tested_count", flt}, {"issues_found_count", flt},
                            {"metric", str}, {"measure", str}, {"lower_threshold", flt},
                            {"upper_threshold", flt}});
    // The classmethod has to be in the namespace before the class is made. Its return hint is a
    // string because Scan does not exist yet.
    nb::dict ns;
    ns["from_record"] = ql::builtin("classmethod")(
        ql::function("from_record", "Scan.from_record", kMod, &from_record, nb::arg("cls"), nb::arg("scan_record"),
                     ql::hints({{"scan_record", nb::str("quor_lumbrel.core.db.models.scan.Scan")},
                                {"return", nb::str("Scan")}}),
                     "The scan a stored scan row describes, with its segments, issues and aggregates and the name "
                     "of its type."));
    // Comes last because its list types read the three classes bound above. The names `type`,
    // `segments`, `issues` and `aggregates` must match the keys from_record sets.
    record(m, "Scan", {{"id", str}, {"name", str}, {"created", dt}, {"modified", dt}, {"start_time", dt},
                       {"end_time", dt}, {"status", any}, {"log", str}, {"meta", any}, {"type", str},
                       {"segments", list_of[S.Segment()]}, {"issues", list_of[S.Issue()]},
                       {"aggregates", list_of[S.Aggregate()]}},
           ns);
    // With keywords such as `value="x"` for an Issue, `value` is taken from the call and the other
    // nine fields from the record.
    ql::def(m, "populate_record", &populate_record, nb::arg("record_type"), nb::arg("record"), nb::arg("extra_properties"),
            // any dataclass, filled from any object carrying its field names (a stored row, say)
            ql::hints({{"record_type", nb::str("type[Any]")}, {"record", nb::str("Any")},
                       {"extra_properties", nb::str("Any")}, {"return", nb::str("Any")}}),
            "An instance of the dataclass `record_type` whose fields are read from the attributes of the same name "
            "of `record`, those given as keywords taken from the keywords instead.");
}
