"""Main job until the daemon lands: show the package loads."""
import quor_lumbrel
from quor_lumbrel.engine.utils.cache_utils import LRUCache

cache = LRUCache(2)
cache["a"] = 1
print("quor_lumbrel loaded from", quor_lumbrel.__file__, "cache:", dict(cache.d))
