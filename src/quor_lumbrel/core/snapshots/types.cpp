// quor_lumbrel.core.snapshots.types: the kinds of scans stored with a snapshot.
#include "ql/classes.h"
#include "ql/module.h"

// Two loops fill one list of name and value pairs, which `make_enum` then turns into the Python
// enum, so a new kind must go into the loop that gives it the right value form.
QL_MODULE("quor_lumbrel.core.snapshots.types", m) {
    namespace nb = nanobind;
    std::vector<std::pair<std::string, nb::object>> members;
    // Most values are the name with blanks; the newer kinds keep their underscores.
    for (const char *name : {"ACCURACY_METRICS_RCA", "ACCURACY_METRICS", "BIAS_METRICS_RCA", "BIAS_METRICS",
                             "BIAS_SOURCES", "CONCEPT_DRIFT_METRICS_RCA", "CONCEPT_DRIFT_METRICS", "DATA_ISSUES",
                             "DRIFT_METRICS_RCA", "DRIFT_METRICS", "LEAKAGE_SOURCES", "RECOMMENDER_METRICS",
                             "SPARSITY", "MISSING_DATA", "OUTLIER"}) {
        // The member name itself stays intact and only this copy is changed: BIAS_METRICS_RCA gets
        // the value "BIAS METRICS RCA".
        std::string value = name;
        for (char &c : value)
            if (c == '_') c = ' ';
        members.emplace_back(name, nb::str(value.c_str()));
    }
    // Here name and value are equal, as in DUPLICATE_ROWS.
    for (const char *name : {"DISTRIBUTION_CHANGE", "DUPLICATE_ROWS", "MIXED_DATATYPES"})
        members.emplace_back(name, nb::str(name));
    nb::object type = ql::make_enum("SnapshotScanType", m, members);
    type.attr("__doc__") = "The kind of a scan, stored with each scan run of a snapshot.";
    m.attr("SnapshotScanType") = type;
}
