// quor_lumbrel.engine.implementations.db.storage_test_logs: test results as
// rows of the engine store's `test_logs` table, and the filters that read
// them back. Filter keys are checked against the table's columns and values
// are bound, so the SQL text holds nothing that the caller wrote.
#include <regex>

#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "quor_lumbrel/engine/entities/results/records.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref db{"db", "quor_lumbrel.engine.db.db"};
    ql::Ref model_test{"model_test", "quor_lumbrel.engine.db.models.model_test"};
    ql::Ref operator_{"operator", "operator"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref results{"results", "quor_lumbrel.engine.entities.results"};
    ql::Ref sqlalchemy{"sqlalchemy", "sqlalchemy"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.db.storage_test_logs");
}  // namespace


namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.engine.implementations.db.storage_test_logs";

// Goes through the module state on each call instead of keeping the class, so a replacement set on
// the module attribute is seen by the next lookup. The same holds for `entity_result`.
nb::object model_class() { return S.model_test().attr("ModelTestLogs"); }
nb::object entity_result() { return S.results().attr("EntityTestResult"); }

// A session passed in is kept as it is. With None, `get_session` runs once, here, and its result
// serves every later `store` and `get` of this object.
void init(nb::handle self, nb::handle db_session) {
    nb::object session = nb::borrow(db_session);
    if (session.is_none()) session = S.db().attr("get_session")();
    nb::setattr(self, "db_session", session);
}

// One table of the result triple in its record form, the form the test
// result's own JSON gives it (so an issue's metric is kept by its name).
nb::object table_records(nb::handle table, bool drop_mask) {
    nb::object pd = S.pd.get();
    bool frame = nb::isinstance(table, pd.attr("DataFrame")), series = nb::isinstance(table, pd.attr("Series"));
    // Anything but a frame or series, None included, becomes an empty dict, so the stored map
    // keeps its three keys even when a part of the triple has no table.
    if (!frame && !series) return nb::dict();
    nb::object t = nb::borrow(table);
    // `drop` returns a new object, so the caller's table keeps its mask. On a frame without a
    // "mask" column pandas raises `KeyError`, which makes that column a precondition for segments.
    if (drop_mask) t = t.attr("drop")(nb::arg("columns") = "mask");
    return quor::results::json_records(t);
}

// Turns one entity into an unsaved model row. A tuple result is taken as (segments, issues, issue
// summary) and becomes a dict of records; a result of any other type is handed to the model
// unchanged.
nb::object model_from_entity(nb::handle, nb::handle entity) {
    nb::object result = entity.attr("result");
    nb::object stored = result;
    if (PyTuple_Check(result.ptr())) {
        nb::dict map;
        // Only the segments table loses its mask; the other two are recorded with all their
        // columns.
        map["segments"] = table_records(result[0], true);
        map["issues"] = table_records(result[1], false);
        map["issue_summary"] = table_records(result[2], false);
        stored = map;
    }
    // `run_id` is stored by its `bytes` attribute, so the entity must carry an object that has
    // one, as `uuid.UUID` does. A filter on `run_id` is compared with that same form.
    return model_class()(nb::arg("run_id") = entity.attr("run_id").attr("bytes"), nb::arg("test_name") = entity.attr("test_name"),
                         nb::arg("test_params") = entity.attr("test_params"),
                         nb::arg("test_started") = entity.attr("test_started"),
                         nb::arg("test_finished") = entity.attr("test_finished"), nb::arg("result") = stored,
                         nb::arg("project") = entity.attr("project"), nb::arg("pipeline") = entity.attr("pipeline"));
}

// All rows are built before the session is touched, so an entity that fails to convert leaves
// nothing pending. The conversion is called through `self`, which lets a subclass override it.
void store(nb::handle self, nb::handle test_results) {
    nb::list rows;
    if (nb::isinstance(test_results, entity_result())) {
        rows.append(self.attr("_get_model_from_entity")(test_results));
    } else if (PyList_Check(test_results.ptr())) {
        // An empty list adds no rows but still reaches the commit. A tuple or other iterable does
        // not count as a list and ends in the error below.
        for (nb::handle r : test_results) rows.append(self.attr("_get_model_from_entity")(r));
    } else {
        // The type name is read from the object's type, so None is reported as 'NoneType'.
        std::string type = nb::cast<std::string>(nb::handle((PyObject *)Py_TYPE(test_results.ptr())).attr("__name__"));
        throw nb::value_error(("'EntityTestResult' required as input, '" + type + "' provided").c_str());
    }
    nb::object session = self.attr("db_session");
    try {
        for (nb::handle row : rows) session.attr("add")(row);
        session.attr("commit")();
    } catch (nb::python_error &) {
        // The session is shared by every engine-store user on this thread; a
        // failed flush would leave it refusing all later work until rolled back.
        session.attr("rollback")();
        // Rethrows the error that was caught, so the caller sees the database's reason. If the
        // rollback itself raises, that newer error leaves instead.
        throw;
    }
}

// Compares exactly, case included, with the column keys of the mapped table. They are read afresh
// on each call, so a new model column becomes filterable without a change here.
bool is_column(const std::string &name) {
    nb::object keys = model_class().attr("__table__").attr("columns").attr("keys")();
    for (nb::handle k : keys)
        if (nb::cast<std::string>(k) == name) return true;
    return false;
}

// Cuts at every underscore and keeps empty pieces: `test_name_eq` gives test, name, eq, and `a_`
// gives a and an empty string. There is at least one piece even for an empty key, so callers may
// use `back()` unchecked.
std::vector<std::string> split(const std::string &key) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = key.find('_', start);
        parts.push_back(key.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Reads the map through `self`, so a subclass with its own `operator_map` changes which suffixes
// are accepted.
bool is_operator(nb::handle self, const std::string &name) {
    return ql::contains(self.attr("operator_map"), name.c_str());
}

// Returns quietly for an acceptable key and throws `TypeError` otherwise. `bad` always throws, so
// each line after a check may rely on that check having passed.
void validate_key(nb::handle self, const std::string &arg) {
    static const std::regex head("^[a-zA-Z]+(_[a-zA-Z]+)*");
    auto bad = [&] { throw nb::type_error(("get() got unexpected keyword argument '" + arg + "'").c_str()); };
    // Demands a leading letter, which turns away a key such as `_eq`; the rest of the key is
    // judged by the column and operator checks below.
    if (!std::regex_search(arg, head)) bad();
    if (is_column(arg)) return;
    std::vector<std::string> parts = split(arg);
    if (parts.size() < 2 || !is_operator(self, parts.back())) bad();
    // Takes off the suffix and its underscore: `test_started_between` has 20 characters, less 7
    // and 1 leaves the 12 of `test_started`.
    std::string column = arg.substr(0, arg.size() - parts.back().size() - 1);
    if (!is_column(column)) bad();
}

// Makes one SQL expression per keyword, in keyword order. It calls `validate_key` directly, so
// overriding `_validate_query_kwarg` in Python does not alter the check made here.
nb::list kwargs_to_operators(nb::handle self, nb::kwargs kwargs) {
    nb::list out;
    nb::object cls = model_class();
    for (auto [k, value] : kwargs) {
        std::string key = nb::cast<std::string>(k);
        // Must come before the `getattr` below: it is what keeps a caller's key from naming an
        // arbitrary attribute of the model class.
        validate_key(self, key);
        std::vector<std::string> parts = split(key);
        std::string op = "eq", column = key;
        if (parts.size() > 1 && is_operator(self, parts.back())) {
            op = parts.back();
            column = key.substr(0, key.size() - op.size() - 1);
        }
        nb::object attr = nb::getattr(cls, column.c_str());
        // `attr` is the class-level column attribute, so the operator returns an SQL expression
        // and not a bool. The value goes in untouched; for `between` it is the pair of bounds.
        out.append(self.attr("operator_map")[op.c_str()](attr, value));
    }
    return out;
}

nb::object build_select(nb::handle self, nb::kwargs kwargs) {
    nb::object sa = S.sqlalchemy.get();
    nb::object query = sa.attr("select")(model_class());
    // Without filters the select covers the whole table. Returning here also avoids calling `and_`
    // with no arguments, which SQLAlchemy deprecates.
    if (nb::len(kwargs) == 0) return query;
    nb::list ops = ql::checked<nb::list>(self.attr("_kwargs_to_operators")(**kwargs), "_kwargs_to_operators()");
    return query.attr("where")(sa.attr("and_")(*ops));
}

// Positional arguments are accepted but have no effect; only keywords filter. The query sets no
// order, so callers must not rely on the order of the rows.
nb::list get(nb::handle self, nb::args, nb::kwargs kwargs) {
    nb::object query = self.attr("_build_select_query")(**kwargs);
    nb::list out;
    // A select of one entity yields one-element rows, so the first item is the model object
    // itself.
    for (nb::handle row : self.attr("db_session").attr("execute")(query)) out.append(row[0]);
    return out;
}

// Called once while the module is set up; the dict becomes a class attribute shared by all
// instances. A key must not contain an underscore, because only the last piece of a filter key is
// looked up: `not_in` would be searched for as `in`.
nb::dict operator_map() {
    nb::object op = S.operator_.get();
    nb::dict map;
    map["eq"] = op.attr("eq");  // SQLAlchemy renders `== None` as IS NULL
    map["ge"] = op.attr("ge");
    map["gt"] = op.attr("gt");
    map["le"] = op.attr("le");
    map["lt"] = op.attr("lt");
    // SQL BETWEEN includes both ends, so bounds (1, 5) match 1 and 5. The lower bound must come
    // first.
    map["between"] = ql::function("between", "between", kMod,
                                  [](nb::handle column, nb::handle bounds) { return column.attr("between")(bounds[0], bounds[1]); },
                                  nb::arg("column"), nb::arg("bounds"));
    // Wrapped because `operator` has no function that takes the column first for this test. An
    // empty collection matches no row.
    map["in"] = ql::function("in_", "in_", kMod, [](nb::handle column, nb::handle values) { return column.attr("in_")(values); },
                             nb::arg("column"), nb::arg("values"));
    return map;
}

}  // namespace

// A macro and not a constant, so that the compiler can join it with the neighbouring string
// literals in the type hints.
#define RESULT "quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult"

QL_MODULE("quor_lumbrel.engine.implementations.db.storage_test_logs", m) {
    nb::object base = ql::imp("quor_lumbrel.engine.interfaces.db.storage_test_logs").attr("StorageTestLogs");
    m.attr("StorageTestLogs") = base;
    m.attr("SQLiteStorageTestLogs") =
        ql::Class("SQLiteStorageTestLogs", m)
            .bases({base})
            .doc("Test results kept as rows of the engine store's `test_logs` table.\n\n"
                 "Made as ``SQLiteStorageTestLogs(db_session=None)`` (None: the engine store's session).")
            .attr("operator_map", operator_map())
            .method("__init__", &init, nb::arg("self"), nb::arg("db_session") = nb::none(),
                    ql::hints({{"db_session", nb::str("sqlalchemy.orm.Session | None")}, {"return", nb::none()}}))
            .method("store", &store, nb::arg("self"), nb::arg("test_results").none(),
                    ql::hints({{"test_results", nb::str(RESULT " | list[" RESULT "]")}, {"return", nb::none()}}),
                    "Store one `EntityTestResult` or a list of them as `test_logs` rows, in one commit.\n\n"
                    "Raises `ValueError` for anything else; a failed commit is rolled back and its error raised.")
            .method("_get_model_from_entity", &model_from_entity, nb::arg("self"), nb::arg("entity").none())
            .function_member("get", quor::typed::with_result(ql::make_function(
                                 nb::cpp_function(&get, nb::arg("self"), nb::arg("args"), nb::arg("kwargs")), "get",
                                 "SQLiteStorageTestLogs.get", "quor_lumbrel.engine.implementations.db.storage_test_logs",
                                 {{"self"}, quor::typed::typed("args", "Any", ql::Kind::VarPositional), quor::typed::typed("kwargs", "Any", ql::Kind::VarKeyword)},
                                 "The stored `test_logs` rows that match every filter given as a keyword.\n\n"
                             "A key is a column (equal to the value) or a column with a suffix `_eq`, `_ge`, `_gt`, "
                             "`_le`, `_lt`, `_between` (a pair of bounds) or `_in` (a collection); any other key "
                             "raises `TypeError`. Values are bound, never written into the SQL text."),
                                 nb::str("list[quor_lumbrel.engine.db.models.model_test.ModelTestLogs]")), 0)
            .function_member("_build_select_query", nb::cpp_function(&build_select, nb::arg("self"), nb::arg("kwargs")), 0,
                             {{"self"}, {"kwargs", ql::Kind::VarKeyword}})
            .method("_validate_query_kwarg",
                    [](nb::handle self, std::string arg) { validate_key(self, arg); }, nb::arg("self"), nb::arg("arg"))
            .function_member("_kwargs_to_operators",
                             nb::cpp_function(&kwargs_to_operators, nb::arg("self"), nb::arg("kwargs")), 0,
                             {{"self"}, {"kwargs", ql::Kind::VarKeyword}})
            .build();
}
