// quor_lumbrel.core.datasets.abstract_embeddings_dataset: the interface of an
// item embeddings dataset (one vector per item), generic over the back end's
// frame type T and vector type V, and the back ends that report it.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.core.datasets.abstract_embeddings_dataset", m) {
    nb::object T = ql::typevar("T"), V = ql::typevar("V");
    m.attr("T") = T;
    m.attr("V") = V;
    m.attr("EmbeddingsDatasetBackend") = ql::make_enum(
        "EmbeddingsDatasetBackend", m, {{"PANDAS", nb::int_(0)}, {"SPARK", nb::int_(1)}, {"POLARS", nb::int_(2)}});

    ql::Class c("AbstractEmbeddingsDataset", m);
    c.bases({ql::generic({T, V})}).metaclass(ql::imp("abc").attr("ABCMeta"));
    for (const char *name :
         {"backend", "checksum", "id", "name", "item_identifier", "items", "number_of_items", "embedding_values"})
        c.abstract_property(name);
    c.abstract_method("embedding_values_for", {{"self"}, {"item_id"}});
    m.attr("AbstractEmbeddingsDataset") = c.build();
}
