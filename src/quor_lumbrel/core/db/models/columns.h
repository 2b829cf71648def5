// Column and relationship shorthands for the library database's table modules.
//
//     nb::object owner_id = cols::column(cols::type("Integer"), {{"foreign_key", "users.id"}});
//     ql::Class("Project", m).bases({cols::base()})
//         .attr("id", cols::short_id(true))
//         .attr("owner", cols::relationship("User", {{"foreign_keys", nb::make_tuple(owner_id)}}))
//
// Keyword options are given as {name, value} pairs; "foreign_key" becomes the
// column's ForeignKey, every other name goes to Column/relationship as is.
#pragma once
#include "ql/classes.h"
#include "quor_lumbrel/db_store.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.db.models.
struct ColumnsState {
    ql::Ref Base{"Base", "quor_lumbrel.core.db.models.base", "Base"};
    ql::Ref orm{"orm", "sqlalchemy.orm"};
    ql::Ref shortuuid{"shortuuid", "shortuuid"};
    ql::Ref sqlalchemy{"sqlalchemy", "sqlalchemy"};
};
inline ql::ModuleState<ColumnsState> columns_state("quor_lumbrel.core.db.models");
}  // namespace quor

namespace quor::cols {
namespace nb = nanobind;

struct Opt {
    const char *name;
    nb::object value;
    Opt(const char *n, nb::handle v) : name(n), value(nb::borrow(v)) {}
    Opt(const char *n, const char *v) : name(n), value(nb::str(v)) {}
    Opt(const char *n, bool v) : name(n), value(nb::bool_(v)) {}
    Opt(const char *n, int v) : name(n), value(nb::int_(v)) {}
    Opt(const char *n, double v) : name(n), value(nb::float_(v)) {}
};
using Opts = std::initializer_list<Opt>;

inline nb::object sa() { return quor::columns_state.sqlalchemy.get(); }
inline nb::object base() { return quor::columns_state.Base.get(); }
// An instance of a SQLAlchemy type by name: type("String"), type("JSON"), ...
inline nb::object type(const char *name) { return sa().attr(name)(); }

inline nb::object column(nb::handle col_type, Opts opts = {}) {
    nb::list args;
    args.append(col_type);
    nb::dict kw;
    for (const Opt &o : opts) {
        if (std::string_view(o.name) == "foreign_key")
            args.append(sa().attr("ForeignKey")(o.value));
        else
            kw[o.name] = o.value;
    }
    return sa().attr("Column")(*nb::tuple(args), **kw);
}

inline nb::object relationship(const char *target, Opts opts = {}) {
    nb::dict kw;
    for (const Opt &o : opts) kw[o.name] = o.value;
    return quor::columns_state.orm().attr("relationship")(target, **kw);
}

// String primary key drawn from shortuuid's uuid at insert.
inline nb::object short_id(bool index = false) {
    return column(type("String"),
                  {{"primary_key", true}, {"index", index}, {"default", quor::columns_state.shortuuid().attr("uuid")}});
}
inline nb::object int_id() { return column(type("Integer"), {{"primary_key", true}, {"index", true}}); }

// `created`: naive UTC at insert; `modified`: naive UTC on every update, empty until then.
inline nb::object created(const char *module) {
    return column(type("TIMESTAMP"), {{"default", quor::store::utc_now_default(module)}});
}
inline nb::object modified(const char *module) {
    return column(type("TIMESTAMP"), {{"onupdate", quor::store::utc_now_default(module)}});
}

// The constant tuple of a row's JSON field names (`__json__`).
inline nb::object json_fields(nb::handle module, const char *qualname, std::initializer_list<const char *> names) {
    nb::list items;
    for (const char *n : names) items.append(nb::str(n));
    nb::tuple fields = nb::tuple(items);
    return ql::function("__json__", std::string(qualname) + ".__json__", nb::cast<std::string>(module.attr("__name__")),
                        [fields](nb::handle) { return fields; }, nb::arg("self"));
}

}  // namespace quor::cols
