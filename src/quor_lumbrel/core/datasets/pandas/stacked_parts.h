// A builder that splits whole data takes the rows of every part out of the
// whole frame in one go, already stacked in part order, and hands the parts to
// the dataset as row slices of that frame. The dataset's constructor would
// otherwise stack the parts again into its frame of all rows: a second copy of
// every feature value. The stacked frame is offered for the one constructor
// call that follows, and taken only when the parts handed in are the very
// frames cut from it, so any other call stacks its parts as before.
#pragma once
#include "ql/pch.h"
#include "quor_lumbrel/core/datasets/part_checksums.h"

namespace quor::datasets {
namespace nb = nanobind;

class StackedOffer {
public:
    // `stacked` numbered 0..n-1; `train`, `valid`, `test` its consecutive row slices.
    StackedOffer(nb::handle stacked, nb::handle train, nb::handle valid, nb::handle test);
    ~StackedOffer();  // withdraws the offer if the constructor did not take it, and the part checksums
    StackedOffer(const StackedOffer &) = delete;
    StackedOffer &operator=(const StackedOffer &) = delete;
};

// The offered stack when `train`, `valid` and `test` are the offered parts
// themselves (an invalid object otherwise). Either way the offer is gone.
nb::object take_stacked(nb::handle train, nb::handle valid, nb::handle test);

}  // namespace quor::datasets
