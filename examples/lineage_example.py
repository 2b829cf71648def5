"""Build states for a small pandas pipeline, link them and print the lineage graph as JSON."""
import json

import pandas as pd

from quor_lumbrel.engine.entities.scanner import DataStateFactory, FunctionMapping
from quor_lumbrel.engine.utils import create_lineage_graph_from_nodes

raw = pd.DataFrame({"user_id": range(6), "age": [21, 35, None, 52, 44, 29], "churn": [0, 1, 0, 1, 0, 1]})
clean = raw.dropna()
features = clean[["age"]]
labels = clean["churn"]


def state(line, value, name, stack=()):
    return DataStateFactory.create_datastate(line_no=line, value=value, names={name}, func_stack=stack)


s_raw = state(1, raw, "raw")
s_clean = state(2, clean, "clean", ("prepare",))
s_features = state(3, features, "features")
s_labels = state(4, labels, "labels")
for child, parent, fn in [(s_clean, s_raw, "dropna"), (s_features, s_clean, "select"), (s_labels, s_clean, "select")]:
    child.parent.add(parent)
    parent.children.add(child)
    child.parent_func_mapping = FunctionMapping(function_name=fn)

graph = create_lineage_graph_from_nodes({s_raw, s_clean, s_features, s_labels}, lineage_format="json")
print(json.dumps(json.loads(graph), indent=2))
