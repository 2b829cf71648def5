import pytest


@pytest.fixture
def keep():
    """Restore process-wide registries (lists, and dicts of dicts one level deep) after the test."""
    saved = []

    def keep_(registry):
        if isinstance(registry, list):
            saved.append((registry, list(registry)))
        else:
            saved.append((registry, {k: dict(v) if isinstance(v, dict) else v for k, v in registry.items()}))
        return registry

    yield keep_
    for registry, copy in reversed(saved):
        registry.clear()
        if isinstance(registry, list):
            registry.extend(copy)
        else:
            registry.update(copy)
