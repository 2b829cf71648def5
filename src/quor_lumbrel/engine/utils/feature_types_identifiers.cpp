// quor_lumbrel.engine.utils.feature_types_identifiers: does one column hold
// identifiers (integer ids, UUIDs, SHA-512 or SHA-256 digests) or dates?
//
// Every test looks at all values when it has to, in the column's own order,
// and stops at the first value that decides; there is no sampling. Two
// decorators give the predicates their shared preconditions: a non-empty
// column, and (for identifiers) all values distinct.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"

namespace {
namespace nb = nanobind;

const char *const MOD = "quor_lumbrel.engine.utils.feature_types_identifiers";

// Plain handles do not count references. Each object stays alive because the module body gives up
// its reference through keep, so no destructor touches Python objects at process exit.
struct Libs {
    nb::handle Series, ndarray, UUID, compile, issubdtype, datetime64, date, parse, ParserError;
};
Libs libs;  // filled (and kept) when the module loads

using ql::truth;

// The C call answers -1 when the check itself raises, for example in a custom __instancecheck__.
// That must surface as an exception, not as a plain no.
bool is_instance(nb::handle v, nb::handle cls) {
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Walks the column; `fails` returns true to stop the walk with a false answer.
template <typename F>
bool all_pass(nb::handle iterable, F &&fails) {
    // The callback's meaning is inverted: returning true rejects the value and ends the walk. An
    // iterable without values passes, which is why the public predicates are wrapped in
    // check_collection_not_null.
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object v = nb::steal(raw);
        if (fails(v)) return false;
    }
    // PyIter_Next returns null both at the end and on failure; without this check an exception
    // halfway would be taken for a column that passed.
    if (PyErr_Occurred()) throw nb::python_error();
    return true;
}

// ---- preconditions ------------------------------------------------------------

nb::object check_collection_not_null(nb::object func) {
    // The lambda captures func by value, so the decorated function lives as long as its wrapper.
    return ql::function("wrapper", "check_collection_not_null.<locals>.wrapper", MOD,
                        [func](nb::object iterable) -> nb::object {
                            // An object without a length gives -1, not 0, so it goes past this
                            // test and is raised by the next line.
                            if (PyObject_Length(iterable.ptr()) == 0) return nb::bool_(false);
                            if (PyErr_Occurred()) throw nb::python_error();
                            return func(iterable);
                        },
                        nb::arg("iterable").none());
}

nb::object check_all_elements_unique(nb::object func) {
    return ql::function("wrapper", "check_all_elements_unique.<locals>.wrapper", MOD,
                        [func](nb::object iterable) -> nb::object {
                            // Equal values collapse as they do in a Python set: 1 and True give
                            // one distinct value against a length of 2, so the answer is False.
                            // The whole column is hashed before the predicate runs, and an
                            // unhashable value raises TypeError.
                            PyObject *values = PySet_New(iterable.ptr());
                            if (!values) throw nb::python_error();
                            // The size must be read before the reference is dropped, since that
                            // frees the set.
                            Py_ssize_t distinct = PySet_GET_SIZE(values);
                            Py_DECREF(values);
                            Py_ssize_t n = PyObject_Length(iterable.ptr());
                            if (n < 0) throw nb::python_error();
                            if (distinct != n) return nb::bool_(false);
                            return func(iterable);
                        },
                        nb::arg("iterable").none());
}

// ---- predicates ---------------------------------------------------------------

bool is_integer_id(nb::handle iterable) {
    // For these three integer dtypes the dtype settles the answer and no value is visited. Any
    // other dtype, object included, falls through to the check of each value.
    if (is_instance(iterable, libs.Series) || is_instance(iterable, libs.ndarray)) {
        nb::object dtype = iterable.attr("dtype");
        for (const char *name : {"int16", "int32", "int64"})
            if (dtype.equal(nb::str(name))) return true;
    }
    // Exactly the interpreter's integers (bool included); NumPy scalars and 2.0 are not.
    return all_pass(iterable, [](nb::handle v) { return !PyLong_Check(v.ptr()); });
}

// UUID objects pass directly and texts pass if the UUID constructor accepts them, which includes
// forms without hyphens or within braces. A value of any other type rejects the column.
bool is_uuid(nb::handle iterable) {
    return all_pass(iterable, [](nb::handle v) {
        if (is_instance(v, libs.UUID)) return false;
        if (!PyUnicode_Check(v.ptr())) return true;
        PyObject *u = PyObject_CallOneArg(libs.UUID.ptr(), v.ptr());
        if (u) {
            Py_DECREF(u);
            return false;
        }
        // A constructor error means that the text is not a UUID. KeyboardInterrupt and SystemExit
        // do not derive from Exception, so they still reach the caller.
        if (PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
            return true;
        }
        throw nb::python_error();
    });
}

// Expects a compiled pattern. Its match method anchors at the start only, so text after the
// matching part is accepted.
bool pattern_match(nb::handle iterable, nb::handle re_pattern) {
    nb::object match = re_pattern.attr("match");
    return all_pass(iterable, [&](nb::handle v) { return !truth(match(v)); });
}

// A digest column: every value begins with `digits` lower-case hexadecimal
// digits. Texts are checked here directly; anything else goes to the compiled
// pattern, which answers (or raises) as the regular-expression matcher does.
bool is_sha(nb::handle iterable, const char *pattern, Py_ssize_t digits) {
    nb::object match = libs.compile(pattern).attr("match");
    return all_pass(iterable, [&](nb::handle v) {
        // The patterns are texts, so for values such as bytes or None the matcher raises TypeError
        // instead of answering no.
        if (!PyUnicode_Check(v.ptr())) return !truth(match(v));
        // Must come before the loop, which reads exactly that many characters without checking the
        // end of the text.
        if (PyUnicode_GET_LENGTH(v.ptr()) < digits) return true;
        const int kind = PyUnicode_KIND(v.ptr());
        const void *data = PyUnicode_DATA(v.ptr());
        for (Py_ssize_t i = 0; i < digits; ++i) {
            // Reads through the string's own storage width, so it works for any text; upper-case A
            // to F and characters outside ASCII reject the value.
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return true;
        }
        return false;
    });
}

bool dtype_is_datetime(nb::handle dtype) {
    return truth(libs.issubdtype(dtype, libs.datetime64)) || truth(libs.issubdtype(dtype, libs.date));
}

// Arrays and Series are judged by dtype alone. In any other collection each value has to be a text
// that the date parser accepts.
bool is_datetime(nb::handle iterable) {
    if (is_instance(iterable, libs.ndarray)) return dtype_is_datetime(iterable.attr("dtype"));
    if (is_instance(iterable, libs.Series)) {
        // NumPy's dtype test does not understand pandas extension dtypes such as category, so the
        // NumPy form of the column is asked instead.
        nb::object series_as_nparray = iterable.attr("to_numpy")();
        return dtype_is_datetime(series_as_nparray.attr("dtype"));
    }
    return all_pass(iterable, [](nb::handle v) {
        if (!PyUnicode_Check(v.ptr())) return true;
        PyObject *parsed = PyObject_CallOneArg(libs.parse.ptr(), v.ptr());
        if (parsed) {
            Py_DECREF(parsed);
            return false;
        }
        // These two errors mean that the text is not a date, the second for numbers too large to
        // convert. Anything else the parser raises is passed on.
        if (PyErr_ExceptionMatches(libs.ParserError.ptr()) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return true;
        }
        throw nb::python_error();
    });
}

// Releases ownership without dropping the reference count, so the handle stays valid for the rest
// of the process.
nb::handle keep(nb::object o) { return o.release(); }

}  // namespace

QL_MODULE("quor_lumbrel.engine.utils.feature_types_identifiers", m) {
    nb::object np = ql::imp("numpy");
    nb::object dateutil_parser = ql::imp("dateutil.parser");
    libs.Series = keep(ql::imp("pandas").attr("Series"));
    libs.ndarray = keep(np.attr("ndarray"));
    libs.UUID = keep(ql::imp("uuid").attr("UUID"));
    libs.compile = keep(ql::imp("re").attr("compile"));
    libs.issubdtype = keep(np.attr("issubdtype"));
    libs.datetime64 = keep(np.attr("datetime64"));
    libs.date = keep(ql::imp("datetime").attr("date"));
    libs.parse = keep(dateutil_parser.attr("parse"));
    libs.ParserError = keep(dateutil_parser.attr("ParserError"));
    m.attr("datetime_parse") = libs.parse;
    m.attr("Collection") = ql::imp("collections.abc").attr("Collection");

    // Returns the function as well as publishing it, because the two decorators are applied
    // further down in this same body.
    auto def = [&](const char *name, auto &&f, auto... args) {
        nb::object fn = ql::function(name, name, MOD, f, args...);
        m.attr(name) = fn;
        return fn;
    };
    ql::hints predicate_to_predicate({{"func", nb::str("Callable[..., bool]")}, {"return", nb::str("Callable[..., bool]")}});
    nb::object not_null = def("check_collection_not_null", &check_collection_not_null, nb::arg("func"),
                              "Decorates a column predicate so that an empty column answers False.", predicate_to_predicate);
    nb::object unique = def("check_all_elements_unique", &check_all_elements_unique, nb::arg("func"),
                            "Decorates a column predicate so that a column with a repeated value answers False.",
                            predicate_to_predicate);
    // Takes a plain function pointer, so the bodies given as lambdas must not capture anything.
    auto predicate = [&](const char *name, bool (*body)(nb::handle)) {
        return ql::function(name, name, MOD, [body](nb::object it) { return body(it); },
                            nb::arg("iterable").none(),
                            ql::hints({{"iterable", nb::str("Collection[Any]")}, {"return", ql::builtin("bool")}}));
    };
    // Decorated as a def statement would be: the outermost decorator is listed first.
    // The docstring goes on the outermost wrapper, the object the name holds.
    auto decorated = [&](const char *name, bool (*body)(nb::handle), const char *doc) {
        // With the empty check outermost, an empty column is answered before a set is built. The
        // uniqueness check could not catch it, as 0 distinct values equal a length of 0.
        m.attr(name) = not_null(unique(predicate(name, body)));
        m.attr(name).attr("__doc__") = doc;
    };
    decorated("is_integer_id", &is_integer_id,
              "Whether a non-empty column of distinct values holds integer ids (an integer dtype, or Python "
              "integers only).");
    decorated("is_uuid", &is_uuid, "Whether a non-empty column of distinct values holds UUIDs or UUID texts only.");
    // Published without the two preconditions, so an empty column answers True here and repeated
    // values are allowed.
    def("_pattern_match", [](nb::object it, nb::object re_pattern) { return pattern_match(it, re_pattern); },
        nb::arg("iterable").none(), nb::arg("re_pattern").none());
    decorated("is_sha_512", [](nb::handle it) { return is_sha(it, "[0-9a-f]{128}", 128); },
              "Whether a non-empty column of distinct values holds SHA-512 digests (128 lower-case hexadecimal "
              "digits first) only.");
    decorated("is_sha_256", [](nb::handle it) { return is_sha(it, "[0-9a-f]{64}", 64); },
              "Whether a non-empty column of distinct values holds SHA-256 digests (64 lower-case hexadecimal "
              "digits first) only.");
    // Only the non-empty check applies, since dates may well repeat within a column.
    m.attr("is_datetime") = not_null(predicate("is_datetime", &is_datetime));
    m.attr("is_datetime").attr("__doc__") =
        "Whether a non-empty column holds dates: a date or datetime dtype, or texts that all parse as dates.";

    // Each identifier test runs with its own preconditions; the first that holds answers.
    nb::object tests = nb::make_tuple(m.attr("is_integer_id"), m.attr("is_uuid"), m.attr("is_sha_512"),
                                      m.attr("is_sha_256"));
    def("is_id",
        [tests](nb::object iterable) {
            // A column of 64-digit digests fails the integer and UUID tests, then the 128-digit
            // one by length, and is accepted by the last. Empty columns and columns with repeats
            // fail all four.
            for (nb::handle test : tests)
                if (truth(test(iterable))) return true;
            return false;
        },
        nb::arg("iterable").none(), ql::hints({{"iterable", nb::str("Collection[Any]")}, {"return", ql::builtin("bool")}}),
        "Whether the column holds identifiers of any kind: integer ids, UUIDs, SHA-512 or SHA-256 digests.");
}
