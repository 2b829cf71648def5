// Where the model hooks of both scanners put a scored dataset in a model's
// validation list. The validation datasets and labels are read as pairs by
// position. Data scored with no labels found (new rows the script holds no
// labels for) has no pair: it is kept after the data that has one, so that
// each labels entry stays at the position of the data it belongs to and the
// rows without labels are the unpaired end of the longer list.
#pragma once
#include <nanobind/nanobind.h>

namespace quor::scanner {

// Moves the model's last validation dataset, whose labels are about to be
// appended, to the position those labels take.
inline void pair_last_with_next_labels(nanobind::handle model) {
    namespace nb = nanobind;
    nb::object validation = model.attr("validation_dataset");
    const size_t labelled = nb::len(nb::object(model.attr("validation_labels")));
    const size_t n = nb::len(validation);
    if (n == 0 || labelled + 1 >= n) return;
    nb::object last = validation.attr("pop")();
    validation.attr("insert")(labelled, last);
}

}  // namespace quor::scanner
