// quor_lumbrel.spark.datasets.base_spark_embeddings_dataset: item embeddings
// over one Spark frame. The dimension columns are packed into one vector
// column "embedding"; the checksum is the decimal hash of that frame.
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/core/datasets/pandas/non_tabular_common.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // The entries without a module path, hash_spark_df and EmbeddingsDatasetBackend, carry names
    // that the module body below sets on this module itself. Those assignments have to stay in
    // step with the names here.
    ql::Ref abstract_embeddings_dataset{"abstract_embeddings_dataset", "quor_lumbrel.core.datasets.abstract_embeddings_dataset"};
    ql::Ref DataFrame{"DataFrame", "pyspark.sql.dataframe", "DataFrame"};
    ql::Ref DenseVector{"DenseVector", "pyspark.ml.linalg", "DenseVector"};
    ql::Ref utils{"utils", "quor_lumbrel.spark.datasets.utils"};
    ql::Ref VectorAssembler{"VectorAssembler", "pyspark.ml.feature", "VectorAssembler"};
    ql::Ref hash_spark_df{"hash_spark_df"};
    ql::Ref EmbeddingsDatasetBackend{"EmbeddingsDatasetBackend"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.base_spark_embeddings_dataset");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_ds;

// Python's mangled form of a private __dataset_name attribute in class SparkEmbeddingsDataset.
// Attribute access from C++ gets no mangling, so the full name is spelled out, and it would have
// to follow a renaming of the class.
constexpr const char *kName = "_SparkEmbeddingsDataset__dataset_name";

// Packs each column other than item_col into the vector, in frame order, so that order fixes the
// meaning of each vector position. With columns item_id, d0, d1 and item_col "item_id", the inputs
// are d0 and d1, and the stored frame has item_id and embedding. A name of None becomes
// "anonymous"; an empty string is kept as given.
void init(nb::handle self, nb::handle embeddings, nb::handle name, nb::handle item_col) {
    self.attr("_item_id") = item_col;
    self.attr(kName) = name.is_none() ? nb::object(nb::str("anonymous")) : nb::borrow(name);
    nb::list inputs;
    for (nb::handle c : embeddings.attr("columns"))
        if (!c.equal(item_col)) inputs.append(c);
    // The assembler takes numeric, boolean or vector columns, so a text column besides the item
    // column makes the transform fail. By default a null in a dimension raises an error once a job
    // evaluates the row, not here.
    nb::object assembler =
        S.VectorAssembler()(nb::arg("inputCols") = inputs, nb::arg("outputCol") = "embedding");
    // The select drops the separate dimension columns. Lookups below rely on the output column
    // being called "embedding".
    self.attr("data") = assembler.attr("transform")(embeddings).attr("select")(column(self.attr("_item_id")),
                                                                               F().attr("col")("embedding"));
}

// Read at call time, so that the hash function can be replaced in tests.
nb::object checksum(nb::handle self) { return ql::to_str(S.hash_spark_df()(self.attr("data"))); }

// Runs a Spark job on each call, since first() has to fetch a row. If several rows share the id,
// one of them is returned and the frame gives no promise which.
nb::object embedding_values_for(nb::handle self, nb::handle item_id) {
    nb::object data = self.attr("data");
    // Comparing two Spark columns yields a column expression, not a truth value, so the rich
    // comparison is called directly. lit makes the id a value; a string id would otherwise risk
    // being read as a column name. An id of None compares as null, matches no row and ends in the
    // error below.
    nb::object same = nb::steal(PyObject_RichCompare(column(self.attr("_item_id")).ptr(),
                                                     F().attr("lit")(item_id).ptr(), Py_EQ));
    // A null result means that Python has an exception pending, which python_error picks up and
    // carries on.
    if (!same.is_valid()) throw nb::python_error();
    // first() gives None on an empty result instead of raising, hence the check that follows.
    nb::object row = data.attr("filter")(same).attr("select")("embedding").attr("first")();
    if (row.is_none())
        refuse("No item with id \"" + nb::cast<std::string>(ql::builtin("format")(item_id, "")) + "\" in the dataset.");
    // The select left one field in the row, so index 0 is the vector.
    return row[nb::int_(0)];
}

// The type hints of a member of an embeddings dataset over Spark frames (its frames and vectors left open, as kSparkTypes says).
ql::hints emb_types(std::string_view member) {
    return quor::datasets::member_types(member, quor::datasets::kSparkTypes, {}, quor::datasets::kEmbeddingsTypes);
}
}  // namespace

QL_MODULE("quor_lumbrel.spark.datasets.base_spark_embeddings_dataset", m) {
    m.attr("__doc__") = "Spark implementation of AbstractEmbeddingsDataset class.";
    nb::object aed = S.abstract_embeddings_dataset.get();
    m.attr("AbstractEmbeddingsDataset") = aed.attr("AbstractEmbeddingsDataset");
    m.attr("EmbeddingsDatasetBackend") = aed.attr("EmbeddingsDatasetBackend");
    // Published under the name that checksum looks up, which differs from its name in utils.
    // Replacing this module attribute is what changes the hash.
    m.attr("hash_spark_df") = S.utils().attr("hash_df");
    m.attr("VectorAssembler") = S.VectorAssembler.get();
    nb::object dense = S.DenseVector.get();
    m.attr("DenseVector") = dense;
    nb::object frame = S.DataFrame.get();
    m.attr("SparkDataFrame") = frame;
    m.attr("col") = F().attr("col");

    ql::Class c("SparkEmbeddingsDataset", m);
    // The base is the generic class subscripted with the frame type and the vector type, in that
    // order.
    c.bases({ql::subscript(aed.attr("AbstractEmbeddingsDataset"), nb::make_tuple(frame, dense))});
    c.doc("Item embeddings held in one Spark DataFrame.\n\n"
          "Made from a frame `embeddings` with an item column `item_col` (default \"item_id\") and one column per "
          "dimension, which are packed into one vector column \"embedding\"; `name` defaults to \"anonymous\".");
    c.method("__init__", &init, nb::arg("self"), nb::arg("embeddings").none(), nb::arg("name").none() = nb::none(),
             nb::arg("item_col").none() = "item_id", emb_types("__init__"));
    c.property("backend", [](nb::handle) { return S.EmbeddingsDatasetBackend().attr("SPARK"); },
               ql::docstring{}, emb_types("backend"));
    c.property("checksum", &checksum, ql::docstring{}, emb_types("checksum"));
    // Calls the C++ function directly, so a subclass that overrides the checksum property does not
    // change its id. The frame hash is requested again on each read.
    c.property("id", [](nb::handle self) { return quor::datasets::dataset_id(checksum(self)); },
               ql::docstring{}, emb_types("id"));
    c.property("item_identifier", [](nb::handle self) { return self.attr("_item_id"); },
               ql::docstring{}, emb_types("item_identifier"));
    c.property("name", [](nb::handle self) { return self.attr(kName); }, ql::docstring{}, emb_types("name"));
    // Goes through the item_identifier property, so an override in a subclass takes effect. No
    // distinct is applied here, unlike the items of the recommender dataset.
    c.property("items",
               [](nb::handle self) { return select_one(self.attr("data"), self.attr("item_identifier")); },
               ql::docstring{}, emb_types("items"));
    c.property("number_of_items", [](nb::handle self) {
        return row_count(select_one(self.attr("data"), self.attr("item_identifier")));
    }, ql::docstring{}, emb_types("number_of_items"));
    c.property("embedding_values", [](nb::handle self) { return self.attr("data"); },
               ql::docstring{}, emb_types("embedding_values"));
    c.method("embedding_values_for", &embedding_values_for, nb::arg("self"), nb::arg("item_id").none(),
             emb_types("embedding_values_for"));
    nb::object cls = c.build();
    for (const char *p : {"backend", "checksum"}) {
        // A class's __dict__ is a read-only proxy, and its copy() gives a plain dict. The copy is
        // shallow, so member is the very property object on the class and the docstrings set below
        // show up there.
        nb::object member = ql::checked<nb::dict>(cls.attr("__dict__").attr("copy")(), "copy()")[p];
        // Wrapped in std::string because == on two const char pointers would compare addresses,
        // not text.
        const char *doc =
            std::string(p) == "backend" ? "Get the data processing backend." : "Provides checksum for the dataset.";
        // A property takes over its getter's docstring when it is created, not later, so getter
        // and property are both set.
        member.attr("fget").attr("__doc__") = doc;
        member.attr("__doc__") = doc;
    }
    m.attr("SparkEmbeddingsDataset") = cls;
}
