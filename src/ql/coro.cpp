/*
 * Runs a C++ coroutine behind Python's coroutine protocol. `await` finds the iterator of a Python
 * awaitable, and suspending on it leaves that iterator in the promise as `delegate`.
 * NativeCoroutine::step feeds the delegate until it finishes, puts its outcome in `sent` or
 * `sent_error` and resumes the body, where await_resume collects it. The promise is the mailbox
 * between both sides and dies with the frame. to_python hands the frame to a NativeCoroutine,
 * whose Python type is made on the first call.
 */
#include "ql/coro.h"

namespace ql {
namespace {

// Raises StopIteration carrying `value` (an instance, so tuples and exceptions are not unpacked).
[[noreturn]] void raise_stop(nb::handle value) {
    // Given the bare tuple (1, 2) as the error value, Python would build StopIteration(1, 2) and
    // its `value` would be 1; the ready instance keeps the whole tuple.
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (!stop) throw nb::python_error();
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    throw nb::python_error();
}

// Takes the pending error off the thread state as an owned instance; with none pending the object
// is invalid.
nb::object take_raised() {
    return nb::steal(PyErr_GetRaisedException());
}

// The Python face of a C++ coroutine.
struct NativeCoroutine {
    std::coroutine_handle<Coro::promise_type> h;
    bool started = false;
    bool finished = false;

    explicit NativeCoroutine(std::coroutine_handle<Coro::promise_type> h) : h(h) {}
    NativeCoroutine(const NativeCoroutine &) = delete;
    ~NativeCoroutine() { destroy(); }

    void destroy() {
        // The handle is cleared before the frame goes: destroying it releases Python objects,
        // which can run code that comes back here, and that second entry must find nothing left to
        // destroy.
        if (h) {
            auto hh = h;
            h = {};
            hh.destroy();
        }
        finished = true;
    }

    // One step: deliver `value` (or throw `exc`) to the coroutine and run it to
    // its next suspension. Returns what the awaited iterator yields; raises
    // StopIteration with the result when the coroutine completes.
    nb::object step(nb::object value, nb::object exc) {
        // After the end, a thrown exception goes straight back to the caller, while a send gets
        // the RuntimeError.
        if (finished || !h) {
            if (exc.is_valid()) {
                PyErr_SetRaisedException(exc.release().ptr());
                throw nb::python_error();
            }
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            throw nb::python_error();
        }
        auto &p = h.promise();
        // The body has not run yet, so no handler in it could catch the exception: the frame is
        // dropped and the exception leaves at once.
        if (!started && exc.is_valid()) {
            destroy();
            PyErr_SetRaisedException(exc.release().ptr());
            throw nb::python_error();
        }
        started = true;
        // Each turn first settles the pending delegate, then resumes the body. A body that
        // suspends on another awaitable is served in the next turn without going out to the event
        // loop; the first turn has no delegate and just starts the body.
        for (;;) {
            if (p.delegate.is_valid()) {
                // A reference of its own keeps the iterator alive while it is called, even once
                // p.delegate is reset.
                nb::object d = p.delegate;
                if (exc.is_valid()) {
                    nb::object thrower = nb::getattr(d, "throw", nb::none());
                    // An iterator without `throw` cannot handle the error, so it is dropped and
                    // the error is raised at the co_await.
                    if (thrower.is_none()) {
                        p.delegate = nb::object();
                        p.sent_error = exc;
                    } else {
                        PyObject *r = PyObject_CallOneArg(thrower.ptr(), exc.ptr());
                        // The delegate caught the exception and yielded again, so it stays
                        // pending.
                        if (r) return nb::steal(r);
                        p.delegate = nb::object();
                        // StopIteration out of `throw` means the delegate finished normally, and
                        // its value is the result of the co_await.
                        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                            nb::object stop = take_raised();
                            p.sent = nb::getattr(stop, "value", nb::none());
                        } else {
                            p.sent_error = take_raised();
                        }
                    }
                    exc = nb::object();
                } else {
                    // PyIter_Send reports a finished iterator as PYGEN_RETURN with the result in
                    // r, so no StopIteration has to be unpacked here.
                    PyObject *r = nullptr;
                    PySendResult st = PyIter_Send(d.ptr(), value.is_valid() ? value.ptr() : Py_None, &r);
                    if (st == PYGEN_NEXT) return nb::steal(r);
                    p.delegate = nb::object();
                    if (st == PYGEN_RETURN) p.sent = nb::steal(r);
                    else p.sent_error = take_raised();
                }
            } else if (exc.is_valid()) {
                p.sent_error = exc;
                exc = nb::object();
            }
            h.resume();
            if (h.done()) {
                // Error and result are copied out first because destroy() frees the promise that p
                // refers to.
                std::exception_ptr err = p.error;
                nb::object result = p.result.is_valid() ? p.result : nb::none();
                destroy();
                if (err) std::rethrow_exception(err);
                raise_stop(result);
            }
            // The sent value belonged to the delegate just served; a new iterator has to be
            // started with None.
            value = nb::none();
            if (!p.delegate.is_valid()) return nb::none();  // a bare suspension: yield to the loop
        }
    }
};

// Built once and held by an extra reference, so the type outlives the removal of its module
// attribute. Registering it with collections.abc.Coroutine is what makes isinstance checks,
// asyncio's among them, accept it.
nb::handle coroutine_type() {
    static nb::handle tp;
    if (tp.is_valid()) return tp;
    nb::module_ scope = nb::borrow<nb::module_>(nb::module_::import_("quor_lumbrel"));
    nb::class_<NativeCoroutine> cls(scope, "NativeCoroutine");
    cls.def("__await__", [](nb::handle self) { return nb::borrow(self); })
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", [](NativeCoroutine &c) { return c.step(nb::none(), nb::object()); })
        .def("send", [](NativeCoroutine &c, nb::object v) { return c.step(v, nb::object()); }, nb::arg("value").none())
        .def("throw", [](NativeCoroutine &c, nb::object typ, nb::object val, nb::object) {
                // Covers throw(ValueError), throw(ValueError, "x") and throw(ValueError("x")): a
                // class is turned into an instance, an instance goes on as it is.
                nb::object exc = typ;
                if (PyType_Check(typ.ptr()) && PyType_IsSubtype((PyTypeObject *)typ.ptr(), (PyTypeObject *)PyExc_BaseException)) {
                    if (val.is_none()) exc = typ();
                    else if (nb::isinstance(val, typ)) exc = val;
                    else exc = typ(val);
                }
                return c.step(nb::none(), exc);
            }, nb::arg("typ").none(), nb::arg("val").none() = nb::none(), nb::arg("tb").none() = nb::none())
        .def("close", [](NativeCoroutine &c) {
                // The delegate is closed before the frame that waits on it. Destroying the frame
                // runs the destructors of its live locals, but the body sees no exception.
                if (c.h && c.h.promise().delegate.is_valid()) {
                    nb::object d = c.h.promise().delegate;
                    nb::object closer = nb::getattr(d, "close", nb::none());
                    if (!closer.is_none()) closer();
                }
                c.destroy();
            })
        .def_prop_ro("cr_running", [](NativeCoroutine &) { return false; })
        .def_prop_ro("cr_await", [](NativeCoroutine &c) -> nb::object {
                if (c.h && c.h.promise().delegate.is_valid()) return c.h.promise().delegate;
                return nb::none();
            });
    tp = cls;
    tp.inc_ref();
    // Made on the first native coroutine; the class is held here, and the
    // package's namespace stays as it was at import (its stubs describe it).
    if (PyObject_DelAttrString(scope.ptr(), "NativeCoroutine") != 0) PyErr_Clear();
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(tp);
    return tp;
}

}  // namespace

nb::object PyAwaiter::await_resume() {
    auto &p = h.promise();
    // An error takes precedence over a value, and both slots are emptied so that the next co_await
    // cannot read this one's outcome.
    if (p.sent_error.is_valid()) {
        nb::object e = std::move(p.sent_error);
        p.sent_error = nb::object();
        p.sent = nb::object();
        PyErr_SetRaisedException(e.release().ptr());
        throw nb::python_error();
    }
    nb::object r = p.sent.is_valid() ? std::move(p.sent) : nb::none();
    p.sent = nb::object();
    return r;
}

PyAwaiter await(nb::handle awaitable) {
    PyAwaiter a;
    // PyIter_Send drives an exact Python coroutine directly, so it serves as its own iterator.
    if (PyCoro_CheckExact(awaitable.ptr())) {
        a.iter = nb::borrow(awaitable);
    } else {
        nb::object method = nb::getattr(awaitable, "__await__", nb::none());
        if (method.is_none()) {
            PyErr_Format(PyExc_TypeError, "object %s can't be used in 'await' expression",
                         Py_TYPE(awaitable.ptr())->tp_name);
            throw nb::python_error();
        }
        a.iter = method();
    }
    return a;
}

nb::object to_python(Coro c) {
    // The class has to be registered before nb::cast can find a Python type for NativeCoroutine.
    nb::handle tp = coroutine_type();
    (void)tp;
    // Python owns the new object; collecting it destroys an unfinished frame through the
    // destructor.
    return nb::cast(new NativeCoroutine(c.release()), nb::rv_policy::take_ownership);
}

}  // namespace ql
