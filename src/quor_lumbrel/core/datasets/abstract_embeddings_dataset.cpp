// quor_lumbrel.core.datasets.abstract_embeddings_dataset: the interface of an
// item embeddings dataset (one vector per item), generic over the back end's
// frame type T and vector type V, and the back ends that report it.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/member_types.h"

namespace nb = nanobind;

// Publishes two type variables, an enumeration of back ends and an abstract generic class as
// attributes of the Python module. The class is put together in steps on one `ql::Class`: bases
// and metaclass first, then the members, which `AbstractMembers` declares from a table of names
// and docs. Only the call to `build` at the end yields the class object that is published, so a
// new member has to be declared before it.
QL_MODULE("quor_lumbrel.core.datasets.abstract_embeddings_dataset", m) {
    nb::object T = ql::typevar("T"), V = ql::typevar("V");
    m.attr("T") = T;
    m.attr("V") = V;
    m.attr("EmbeddingsDatasetBackend") = ql::make_enum(
        "EmbeddingsDatasetBackend", m, {{"PANDAS", nb::int_(0)}, {"SPARK", nb::int_(1)}, {"POLARS", nb::int_(2)}});
    m.attr("EmbeddingsDatasetBackend").attr("__doc__") = "The library whose frames hold an embeddings dataset.";

    ql::Class c("AbstractEmbeddingsDataset", m);
    // The frame type comes first in the subscript and the vector type second, so a subclass that
    // fills in the parameters must keep that order. `ABCMeta` is set as the metaclass directly,
    // without `abc.ABC` among the bases.
    c.bases({ql::generic({T, V})}).metaclass(ql::imp("abc").attr("ABCMeta"));
    c.doc("Item embeddings, one vector per item: the interface every back end's embeddings dataset implements.");
    quor::datasets::AbstractMembers members{c, {"T", "V", "V | None"}, quor::datasets::kEmbeddingsTypes};
    // Each row is a property's name and then its doc; a row added here becomes a member through
    // the loop below.
    const char *const properties[][2] = {
        {"backend", "The back end that holds the embeddings, an `EmbeddingsDatasetBackend`."},
        {"checksum", "The checksum of the items and their vectors, as text."},
        {"id", "The dataset's identifier, made from its checksum."},
        {"name", "The dataset's name."},
        {"item_identifier", "The name of the column of item ids."},
        {"items", "The item ids, a frame of the one item column."},
        {"number_of_items", "How many items (rows) the dataset holds."},
        {"embedding_values", "The item ids and their vectors, a frame of the item column and the column "
                             "\"embedding\"."}};
    for (auto &p : properties) members.property(p[0], p[1]);
    members.method("embedding_values_for", {{"self"}, {"item_id"}},
                      "The vector of the item `item_id`.\n\n"
                      "Parameters\n----------\nitem_id : object\n    The item's id.\n\n"
                      "Returns\n-------\nvector\n    The item's embedding vector.\n\n"
                      "Raises\n------\nValueError\n    When no item has that id.");
    m.attr("AbstractEmbeddingsDataset") = c.build();
}
