// quor_lumbrel.engine.utils.get_sample_data_path: package data folders, found
// beside the shared object that holds the package's code.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.utils.get_sample_data_path", m) {
    m.attr("_get_sample_data_path") = ql::function(
        "_get_sample_data_path", "_get_sample_data_path", "quor_lumbrel.engine.utils.get_sample_data_path",
        [](nb::handle folder_name) -> nb::object {
            nb::object engine = ql::imp("quor_lumbrel.engine");
            nb::object file = nb::getattr(engine, "__file__", nb::none());
            if (file.is_none())
                throw nb::value_error("Unable to find source for module \"quor_lumbrel\".");
            nb::object Path = ql::imp("pathlib").attr("Path");
            return Path(file).attr("parent").attr("joinpath")("quor_lumbrel", folder_name);
        },
        nb::arg("folder_name").none() = "sample_data");
}
