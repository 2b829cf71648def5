import os

import quor_lumbrel

# Spark's Python workers unpickle the prediction function from this package:
# they must find it wherever their working folder is.
_here = os.path.dirname(os.path.abspath(quor_lumbrel.__file__))
_paths = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
if _here not in _paths:
    _paths.insert(0, _here)
os.environ["PYTHONPATH"] = os.pathsep.join(_paths)
