// quor_lumbrel.core.db.models: importing it registers every table of the
// library database on Base before a session can be requested.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Imports the submodules in a fixed order, then copies their public classes and session functions
// onto the package, so callers need not know which submodule defines a name. Two lists drive this,
// and a new table module needs an entry in both to be loaded and exported.
QL_MODULE("quor_lumbrel.core.db.models", m) {
    m.attr("__doc__") =
        "Define database records within the library.\n\n"
        "To tell the table objects from the matching data objects of the library, a module that uses a\n"
        "table class beside a class of the same name imports it with the suffix Record (ProjectRecord,\n"
        "SnapshotRecord, ScanRecord). The classes themselves and their tables have plain names.";
    // Relationships name their targets as strings, which SQLAlchemy resolves later, so contributor
    // may precede user and project here.
    const char *const order[] = {"base",    "charting", "config", "contributor",   "data",     "model", "migration",
                                 "project", "scan",     "schemaversion", "snapshot", "user",  "session"};
    for (const char *name : order) ql::imp((std::string("quor_lumbrel.core.db.models.") + name).c_str());
    // Pairs of exported name and submodule: {"Issue", "scan"} sets Issue from
    // quor_lumbrel.core.db.models.scan. A name its submodule lacks makes the package import fail.
    const char *const exports[][2] = {
        {"Base", "base"},          {"ChartSubmission", "charting"}, {"DataFeatureProfile", "charting"},
        {"Config", "config"},      {"Contributor", "contributor"},  {"Data", "data"},
        {"DataConfig", "data"},    {"Issue", "scan"},               {"IssueAggregate", "scan"},
        {"Metric", "scan"},        {"Migration", "migration"},      {"Model", "model"},
        {"Project", "project"},    {"Scan", "scan"},                {"ScanStatus", "scan"},
        {"ScanConfig", "scan"},    {"ScanType", "scan"},            {"SchemaVersion", "schemaversion"},
        {"Segment", "scan"},       {"Snapshot", "snapshot"},        {"User", "user"},
        {"get_engine", "session"}, {"get_session", "session"},      {"get_session_factory", "session"}};
    // Filled from the same pairs, so a star import matches the exports.
    nb::list all;
    for (auto &e : exports) {
        m.attr(e[0]) = ql::imp((std::string("quor_lumbrel.core.db.models.") + e[1]).c_str()).attr(e[0]);
        all.append(e[0]);
    }
    m.attr("__all__") = all;
}
