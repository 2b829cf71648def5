// The checksums of the parts a builder cuts out of whole data, worked out on
// helper threads while the builder takes the rows of those parts.
//
// A part's checksum is the sum of its rows' digests, and a row's text depends
// only on its values and its columns' dtypes, which a part shares with the
// frame it was cut from. So the digests can be summed per part straight from
// the whole frame, before the parts exist. The sums are offered to the one
// dataset constructor that follows, for the very part objects the builder
// handed it; any other frame is hashed as before. Only rows that read without
// the interpreter are digested this way (no Python objects, no timestamps):
// such reading cannot fail, so a failing checksum still raises where the
// dataset hashes its part.
#pragma once
#include "ql/pch.h"
#include <memory>

namespace quor::datasets {
namespace nb = nanobind;

// The digests of one whole column's rows, summed per part.
struct PartChecksums;

// Starts digesting the rows of `column` (a frame, or a Series read as its
// one-column frame) at `positions` (three int64 arrays). Null when its rows
// need the interpreter to be read.
std::shared_ptr<PartChecksums> start_part_checksums(nb::handle column, const nb::object (&positions)[3]);

// Offers the sums of `job` for the three `parts` cut at its positions.
void offer_part_checksums(const std::shared_ptr<PartChecksums> &job, const nb::object (&parts)[3]);

// Withdraws every offer, waiting for its helper threads.
void withdraw_part_checksums();

// The checksum (a Python int) of `frame`, the stored form of `given`, when
// `given` is an offered part and `frame` has its rows and columns; an
// invalid object otherwise.
nb::object take_part_checksum(nb::handle given, nb::handle frame);

}  // namespace quor::datasets
