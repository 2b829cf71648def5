"""Stand-ins shared by the agent tests: answers of the library's FunctionModel."""
import asyncio

from pydantic_ai.messages import ModelResponse, ToolCallPart, UserPromptPart


def user_prompt(messages):
    """The user prompt of the first request of a run."""
    return next(p.content for p in messages[0].parts if isinstance(p, UserPromptPart))


def answer(info, fields):
    """A structured answer through the run's output tool."""
    return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, fields)])


def overlap_probe(fields):
    """An async FunctionModel body that answers after a pause, and a record of
    how many of its calls were in flight at once (2 means two ran side by side)."""
    seen = {"now": 0, "most": 0}

    async def fn(messages, info):
        seen["now"] += 1
        seen["most"] = max(seen["most"], seen["now"])
        await asyncio.sleep(0.2)
        seen["now"] -= 1
        return answer(info, fields)

    return fn, seen


class Clf:
    """The least a fitted classifier offers, for model states."""

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return X

    def predict_proba(self, X):
        return X

    def score(self, X, y):
        return 0
