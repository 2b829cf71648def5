// C++20 coroutines that are Python awaitables.
//
//     ql::Coro handle(nb::object request) {
//         nb::object reply = co_await ql::await(agent.attr("query_async")(request));
//         co_return reply;
//     }
//     m.attr("handle") = ql::coroutine_function("handle", "handle", "pkg.mod",
//         [](nb::object r) { return ql::to_python(handle(r)); }, nb::arg("request"));
//
// ql::to_python turns a Coro into a Python object that implements the
// coroutine protocol (__await__, send, throw, close), so asyncio tasks, `await`
// in Python code and asyncio.run accept it. `co_await ql::await(x)` drives the
// `__await__` iterator of any Python awaitable: values it yields go out to the
// event loop, what is sent or thrown in comes back to it, and its result (or
// its exception, CancelledError included) is what the co_await gives. Every
// step runs with the GIL held, from the thread that drives the awaitable.
#pragma once
#include "ql/function.h"
#include <coroutine>
#include <exception>

namespace ql {
namespace nb = nanobind;

struct Coro {
    struct promise_type {
        nb::object result;             // value of co_return
        std::exception_ptr error;      // exception that left the body
        nb::object delegate;           // __await__ iterator of the pending co_await
        nb::object sent;               // result handed to the pending co_await
        nb::object sent_error;         // exception instance handed to it instead
        Coro get_return_object() {
            return Coro{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::object v) { result = std::move(v); }
        void unhandled_exception() { error = std::current_exception(); }
    };

    explicit Coro(std::coroutine_handle<promise_type> h) : h(h) {}
    Coro(Coro &&o) noexcept : h(o.h) { o.h = {}; }
    Coro(const Coro &) = delete;
    ~Coro() { if (h) h.destroy(); }
    std::coroutine_handle<promise_type> release() { auto r = h; h = {}; return r; }

    std::coroutine_handle<promise_type> h;
};

// Awaiter of one Python awaitable; made by ql::await.
struct PyAwaiter {
    nb::object iter;
    std::coroutine_handle<Coro::promise_type> h;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<Coro::promise_type> hh) {
        h = hh;
        hh.promise().delegate = iter;
    }
    nb::object await_resume();
};

// The iterator is taken at once, so a value that is not awaitable fails at the co_await.
PyAwaiter await(nb::handle awaitable);

// Hands the coroutine to a new Python awaitable object that owns it.
nb::object to_python(Coro c);

// A ql.Function marked as a coroutine function (inspect.iscoroutinefunction is true).
template <typename F, typename... Extra>
nb::object coroutine_function(const std::string &name, const std::string &qualname,
                              const std::string &module, F &&f, const Extra &...extra) {
    nb::object fn = function(name, qualname, module, std::forward<F>(f), extra...);
    nb::module_::import_("inspect").attr("markcoroutinefunction")(fn);
    return fn;
}

}  // namespace ql
