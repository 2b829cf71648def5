"""Stand-ins shared by the agent tests: answers of the library's FunctionModel."""
import asyncio
import time

from pydantic_ai.messages import ModelResponse, ToolCallPart, UserPromptPart


def user_prompt(messages):
    """The user prompt of the first request of a run."""
    return next(p.content for p in messages[0].parts if isinstance(p, UserPromptPart))


def answer(info, fields):
    """A structured answer through the run's output tool."""
    return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, fields)])


def slow(seconds, fields):
    """An async FunctionModel body that takes `seconds` before answering."""

    async def fn(messages, info):
        await asyncio.sleep(seconds)
        return answer(info, fields)

    return fn


def timed(coro):
    start = time.perf_counter()
    result = asyncio.run(coro)
    return result, time.perf_counter() - start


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
