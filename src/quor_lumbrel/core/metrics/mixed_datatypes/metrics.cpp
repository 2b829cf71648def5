// quor_lumbrel.core.metrics.mixed_datatypes.metrics: column checks for
// values of mixed kinds (date formats, numbers among text, capitalisation,
// separators, encodings, identifiers, e-mail addresses).
//
// The checks read the column through the toolkit's column views (Arrow text
// buffers of pandas string columns, str cells of object columns, numeric
// buffers) in one native pass. Plain ASCII text is decided natively; the rare
// entries whose meaning depends on the interpreter's own parsers (non-ASCII
// digits, underscores in numbers, ...) are handed to those parsers, so every
// result equals the standard-library and pandas formulation. Missing and
// non-text entries never make a check fail: they simply are not text.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/checked.h"
#include "ql/columns.h"
#include "ql/context.h"
#include "ql/module.h"
#include "ql/state.h"
#include "ql/xxh64.h"
#include <array>
#include <bitset>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.core.metrics.mixed_datatypes.metrics";
struct State {
    ql::Ref get_proxy_metric_handler{"get_proxy_metric_handler"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref locale{"locale", "locale"};
    ql::Ref warnings{"warnings", "warnings"};
    ql::Ref datetime{"datetime", "datetime", "datetime"};
    ql::Ref functools{"functools", "functools"};
    ql::Ref uuid{"uuid", "uuid"};
};
ql::ModuleState<State> S(kMod);

const char *const kDateFormats[] = {"%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d",
                                    "%B %d, %Y", "%d %b %Y", "%Y%m%d", "%d/%m/%y"};
constexpr int kFormats = 9;

// --- entries of a column ----------------------------------------------------

struct Entry {
    enum Kind { Missing, Text, Number, Other } kind = Missing;
    std::string_view text;   // Text: UTF-8
    double number = 0;       // Number
    bool boolean = false;    // Number read from a bool column
    PyObject *object = nullptr;  // Other (borrowed), or the str cell of a Text entry when there is one
};

bool is_ascii(std::string_view s) {
    for (unsigned char ch : s)
        if (ch >= 0x80) return false;
    return true;
}

struct Cells {
    ql::Column c;
    nb::object source;
    explicit Cells(nb::handle dataset) {
        nb::handle pd = S.pd();
        source = nb::borrow(dataset);
        if (!nb::isinstance(source, pd.attr("Series")) && !nb::isinstance(source, S.np().attr("ndarray")))
            source = pd.attr("Series")(source, nb::arg("dtype") = "object");
        c = ql::column(source);
        if (c.kind == ql::ColKind::Category || c.kind == ql::ColKind::DateTime || c.kind == ql::ColKind::TimeDelta) {
            // Their entries are the category values or time stamps, as the column's own methods see them.
            source = S.np().attr("asarray")(source.attr("astype")("object"), nb::arg("dtype") = "object");
            c = ql::column(source);
        }
    }
    Py_ssize_t size() const { return c.n; }
    bool numeric() const {
        return c.kind == ql::ColKind::Float || c.kind == ql::ColKind::Int || c.kind == ql::ColKind::UInt || c.kind == ql::ColKind::Bool;
    }
    // Whether the column holds text at all (the string accessor's condition).
    bool textual() const { return c.kind == ql::ColKind::String || c.kind == ql::ColKind::Object; }

    template <typename F>
    void each(F &&f) const {
        const Py_ssize_t n = c.n;
        if (numeric()) {
            ql::dispatch(c, [&](auto values) {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    Entry e;
                    if (!c.missing(i)) {
                        e.kind = Entry::Number;
                        e.number = double(values[i]);
                        e.boolean = c.kind == ql::ColKind::Bool;
                    }
                    f(i, e);
                }
            });
            return;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            Entry e;
            PyObject *o = c.object(i);
            if (c.missing(i) || (c.mask_data() && c.mask_data()[i * c.mask_stride()])) {
                e.kind = Entry::Missing;
            } else if (c.kind == ql::ColKind::String) {
                e.kind = Entry::Text;
                e.text = c.text(i);
                e.object = o;
            } else if (o && PyUnicode_Check(o)) {
                Py_ssize_t len = 0;
                const char *s = PyUnicode_AsUTF8AndSize(o, &len);
                e.object = o;
                if (s) {
                    e.kind = Entry::Text;
                    e.text = std::string_view(s, size_t(len));
                } else {  // lone surrogates: text without a UTF-8 form
                    PyErr_Clear();
                    e.kind = Entry::Other;
                }
            } else {
                e.kind = Entry::Other;
                e.object = o;
            }
            f(i, e);
        }
    }
};

// A text entry of the column's text buffers or of an exact str: one the
// interpreter reads by its characters alone (a str subclass may redefine how
// it reads, so it is asked entry by entry).
bool plain_text(const Entry &e) { return e.kind == Entry::Text && (!e.object || PyUnicode_CheckExact(e.object)); }

// The most distinct texts a check keeps (some 70 MB of tables); beyond them
// an entry is decided by itself, as every entry was before.
constexpr size_t kMaxTexts = size_t(1) << 20;

// The distinct texts of a column in order of first appearance, each with the
// first entry holding it and the number of entries that do. A check that
// decides a text by its characters alone decides each distinct text once and
// weighs the answer by its count; taken in this order, the first text to fail
// is the one the row-by-row walk would have met first.
class DistinctTexts {
public:
    enum Added { Known, New, NotKept };
    std::vector<Entry> first;
    std::vector<int64_t> count;

    // `while_repeating`: stop keeping new texts when, after the first 65,536
    // entries, more than half of them were new (grouping then costs more than
    // a cheap native decision saves).
    explicit DistinctTexts(bool while_repeating = false) : while_repeating_(while_repeating) {}

    // Counts the entry's text: Known, New (kept from now on), or NotKept once
    // the table is closed (full, or not repeating).
    Added add(const Entry &e) {
        ++entries_;
        if (closed_) return NotKept;  // the caller decides the entry itself, known text or not
        const uint64_t h = ql::xxh64::hash(e.text.data(), e.text.size(), 0);
        if (!slots_.empty()) {
            for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
                const uint32_t k = slots_[i];
                if (k == kEmpty) break;
                if (hashes_[k] == h && first[k].text == e.text) return ++count[k], Known;
            }
        }
        if (first.size() >= kMaxTexts ||
            (while_repeating_ && entries_ >= 65536 && 2 * first.size() > entries_)) {
            closed_ = true;
            return NotKept;
        }
        if (2 * (first.size() + 1) > slots_.size()) grow();
        size_t i = h & (slots_.size() - 1);
        while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = (uint32_t)first.size();
        hashes_.push_back(h);
        first.push_back(e);
        count.push_back(1);
        return New;
    }
    size_t size() const { return first.size(); }

private:
    static constexpr uint32_t kEmpty = 0xffffffffu;
    std::vector<uint32_t> slots_;
    std::vector<uint64_t> hashes_;
    size_t entries_ = 0;
    bool while_repeating_, closed_ = false;

    void grow() {
        std::vector<uint32_t> slots(std::max<size_t>(64, 2 * slots_.size()), kEmpty);
        for (uint32_t k = 0; k < first.size(); ++k) {
            size_t i = hashes_[k] & (slots.size() - 1);
            while (slots[i] != kEmpty) i = (i + 1) & (slots.size() - 1);
            slots[i] = k;
        }
        slots_.swap(slots);
    }
};

// A test's answers on texts that the interpreter decides, each text asked once
// (up to kMaxTexts texts).
template <typename T>
struct TextMemo {
    std::unordered_map<std::string_view, T> known;

    template <typename Decide>
    T operator()(std::string_view text, Decide &&decide) {
        if (auto it = known.find(text); it != known.end()) return it->second;
        T answer = decide();
        if (known.size() < kMaxTexts) known.emplace(text, answer);
        return answer;
    }
};

// The entry as a Python object (a new reference), for the interpreter's parsers.
nb::object as_object(const Entry &e) {
    if (e.object) return nb::borrow(e.object);
    if (e.kind == Entry::Text) {
        PyObject *s = PyUnicode_DecodeUTF8(e.text.data(), (Py_ssize_t)e.text.size(), "strict");
        if (!s) throw nb::python_error();
        return nb::steal(s);
    }
    if (e.kind == Entry::Number) return e.boolean ? nb::object(nb::bool_(e.number != 0)) : nb::object(nb::float_(e.number));
    return nb::none();
}

// Whether test(entry) holds for every entry (stops testing at the first that
// fails). Without a column it fails as the column method `method` would on None.
template <typename Test>
bool every(nb::handle dataset, const char *method, Test &&test) {
    if (dataset.is_none()) throw nb::attribute_error(("'NoneType' object has no attribute '" + std::string(method) + "'").c_str());
    Cells cells(dataset);
    bool all = true;
    cells.each([&](Py_ssize_t, const Entry &e) {
        if (all) all = test(e);
    });
    return all;
}

// Calls fn(x); true when it returns without one of the given exceptions.
bool succeeds(nb::handle fn, nb::handle x, std::initializer_list<PyObject *> caught) {
    PyObject *r = PyObject_CallOneArg(fn.ptr(), x.ptr());
    if (r) {
        Py_DECREF(r);
        return true;
    }
    for (PyObject *exc : caught)
        if (PyErr_ExceptionMatches(exc)) {
            PyErr_Clear();
            return false;
        }
    throw nb::python_error();
}

bool ascii_space(unsigned char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r') || (ch >= 0x1c && ch <= 0x1f); }
bool digit(unsigned char ch) { return ch >= '0' && ch <= '9'; }
bool alnum(unsigned char ch) { return digit(ch) || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z'); }

// --- date formats -------------------------------------------------------------

// datetime.strptime of the nine formats on ASCII text, following the
// standard library's regular expressions: the first match in alternation
// order counts, then the whole text must be consumed and the date must exist.
struct DateMatcher {
    enum Tok { Y4, Y2, Mon, Day, FullName, AbbrName, Space, Lit };
    struct Token { Tok tok; char lit; };
    std::array<std::vector<Token>, kFormats> formats;
    std::vector<std::string> full, abbr;  // month names, longest first (stable)

    DateMatcher() {
        const char *names[] = {"january", "february", "march", "april", "may", "june", "july",
                               "august", "september", "october", "november", "december"};
        for (const char *n : names) full.emplace_back(n), abbr.emplace_back(std::string(n, 3));
        for (int f = 0; f < kFormats; ++f) {
            for (const char *p = kDateFormats[f]; *p; ++p) {
                if (*p == '%') {
                    ++p;
                    Tok t = *p == 'Y' ? Y4 : *p == 'y' ? Y2 : *p == 'm' ? Mon : *p == 'd' ? Day : *p == 'B' ? FullName : AbbrName;
                    formats[f].push_back({t, 0});
                } else if (*p == ' ') {
                    formats[f].push_back({Space, 0});
                } else {
                    formats[f].push_back({Lit, *p});
                }
            }
        }
    }

    struct Fields { int year = 0, month = 0, day = 0; };

    static int month_index(std::string_view s, size_t pos, const std::vector<std::string> &names, size_t &len) {
        int best = -1;
        len = 0;
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string &n = names[k];
            if (n.size() <= len || pos + n.size() > s.size()) continue;
            bool eq = true;
            for (size_t j = 0; j < n.size() && eq; ++j) eq = (char)std::tolower((unsigned char)s[pos + j]) == n[j];
            if (eq) best = (int)k, len = n.size();
        }
        return best;
    }

    bool match(const std::vector<Token> &toks, size_t t, std::string_view s, size_t pos, Fields &f, size_t &end) const {
        if (t == toks.size()) {
            end = pos;
            return true;
        }
        const Token &k = toks[t];
        auto num = [&](size_t at, size_t n) {
            int v = 0;
            for (size_t j = 0; j < n; ++j) v = v * 10 + (s[at + j] - '0');
            return v;
        };
        auto try_len = [&](size_t n, int &slot) {
            slot = num(pos, n);
            return match(toks, t + 1, s, pos + n, f, end);
        };
        auto ch = [&](size_t at) -> unsigned char { return at < s.size() ? (unsigned char)s[at] : 0; };
        switch (k.tok) {
        case Y4:
            if (digit(ch(pos)) && digit(ch(pos + 1)) && digit(ch(pos + 2)) && digit(ch(pos + 3))) return try_len(4, f.year);
            return false;
        case Y2:
            if (digit(ch(pos)) && digit(ch(pos + 1))) {
                int y = num(pos, 2);
                f.year = y < 69 ? 2000 + y : 1900 + y;
                return match(toks, t + 1, s, pos + 2, f, end);
            }
            return false;
        case Mon:
            if (ch(pos) == '1' && ch(pos + 1) >= '0' && ch(pos + 1) <= '2' && try_len(2, f.month)) return true;
            if (ch(pos) == '0' && ch(pos + 1) >= '1' && ch(pos + 1) <= '9' && try_len(2, f.month)) return true;
            if (ch(pos) >= '1' && ch(pos) <= '9' && try_len(1, f.month)) return true;
            return false;
        case Day:
            if (ch(pos) == '3' && (ch(pos + 1) == '0' || ch(pos + 1) == '1') && try_len(2, f.day)) return true;
            if ((ch(pos) == '1' || ch(pos) == '2') && digit(ch(pos + 1)) && try_len(2, f.day)) return true;
            if (ch(pos) == '0' && ch(pos + 1) >= '1' && ch(pos + 1) <= '9' && try_len(2, f.day)) return true;
            if (ch(pos) >= '1' && ch(pos) <= '9' && try_len(1, f.day)) return true;
            if (ch(pos) == ' ' && ch(pos + 1) >= '1' && ch(pos + 1) <= '9') {
                f.day = ch(pos + 1) - '0';
                return match(toks, t + 1, s, pos + 2, f, end);
            }
            return false;
        case FullName:
        case AbbrName: {
            size_t len = 0;
            int m = month_index(s, pos, k.tok == FullName ? full : abbr, len);
            if (m < 0) return false;
            f.month = m + 1;
            return match(toks, t + 1, s, pos + len, f, end);
        }
        case Space: {
            size_t n = 0;
            while (ascii_space(ch(pos + n))) ++n;
            for (; n >= 1; --n)
                if (match(toks, t + 1, s, pos + n, f, end)) return true;
            return false;
        }
        case Lit:
            return ch(pos) == (unsigned char)k.lit && match(toks, t + 1, s, pos + 1, f, end);
        }
        return false;
    }

    static bool exists(const Fields &f) {
        if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1) return false;
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
        return f.day <= days[f.month - 1] + (f.month == 2 && leap);
    }

    // Index of the first format that parses the ASCII text, or -1.
    int first_format(std::string_view s) const {
        for (int k = 0; k < kFormats; ++k) {
            Fields f;
            size_t end = 0;
            if (match(formats[(size_t)k], 0, s, 0, f, end) && end == s.size() && exists(f)) return k;
        }
        return -1;
    }
};

const DateMatcher &date_matcher() {
    static const DateMatcher m;
    return m;
}

// Month names are the C locale's; another LC_TIME locale is left to strptime.
bool english_month_names() {
    nb::object locale = S.locale.get();
    std::string name = nb::cast<std::string>(nb::str(locale.attr("setlocale")(locale.attr("LC_TIME"))));
    return name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0 || name.rfind("en_", 0) == 0;
}

// pandas' to_datetime of `values` (errors "coerce", format "mixed"), its
// warnings about inferred formats silenced. Dates of several time zones (or
// with and without one) are the same instants in UTC, as the library reads
// dates elsewhere; a column pandas parses as it is keeps that parse.
nb::object parse_dates(nb::handle values) {
    nb::object warnings = S.warnings.get();
    nb::object parsed;
    ql::with(warnings.attr("catch_warnings")(), [&] {
        warnings.attr("simplefilter")("ignore", ql::builtin("UserWarning"));
        nb::dict options;
        options["errors"] = "coerce";
        options["format"] = "mixed";
        parsed = ql::to_datetime_in_utc_if_mixed(values, options);
    });
    return parsed;
}

// invalid / rows as the parse result's numpy count divides by its length
// (NaN for no rows).
nb::object share(nb::handle invalid, nb::handle rows) {
    PyObject *r = PyNumber_TrueDivide(invalid.ptr(), rows.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_ZeroDivisionError)) throw nb::python_error();
        PyErr_Clear();
        return nb::float_(std::nan(""));
    }
    return nb::steal(r);
}

// The NaT count of a plain pandas text column (every present entry a str),
// parsed once per distinct text; nullopt for any other column, for more than
// kMaxTexts distinct texts, and when that parse fails (the whole column's
// parse then gives the error).
//
// pandas reads each text by itself. What entries do to each other depends
// only on which texts occur: the column takes the finest resolution of its
// texts (an entry out of its range is NaT), and offsets that do not all agree
// fail the parse. None, pandas' NA and NaT and a float NaN are NaT and touch
// neither (numpy's NaT carries a unit, which counts among the resolutions: a
// column holding one is parsed whole). So the distinct texts, in order of
// first appearance, are NaT exactly where their entries are, and fail exactly
// when the column fails.
std::optional<int64_t> invalid_dates_by_text(nb::handle dataset) {
    nb::handle pd = S.pd();
    if ((PyObject *)Py_TYPE(dataset.ptr()) != pd.attr("Series").ptr()) return std::nullopt;
    Cells cells(dataset);
    if (cells.c.kind != ql::ColKind::String || cells.size() == 0) return std::nullopt;
    const nb::object na = pd.attr("NA"), nat = pd.attr("NaT");
    auto no_date = [&](PyObject *o) { return !o || o == Py_None || o == na.ptr() || o == nat.ptr() || PyFloat_Check(o); };
    DistinctTexts texts;
    int64_t missing = 0;
    bool plain = true;
    cells.each([&](Py_ssize_t i, const Entry &e) {
        if (!plain) return;
        if (e.kind == Entry::Missing) return no_date(cells.c.object(i)) ? void(++missing) : void(plain = false);
        if (!plain_text(e) || texts.add(e) == DistinctTexts::NotKept) return void(plain = false);
    });
    if (!plain) return std::nullopt;
    int64_t invalid = missing;
    if (texts.size()) {
        nb::list items;
        for (const Entry &e : texts.first) items.append(as_object(e));
        nb::object values = S.np().attr("array")(items, nb::arg("dtype") = "object");
        nb::object invalid_at;
        try {
            invalid_at = S.np().attr("asarray")(parse_dates(values).attr("isna")(), nb::arg("dtype") = "bool");
        } catch (nb::python_error &) {
            return std::nullopt;
        }
        auto flags = nb::cast<nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(invalid_at);
        if (flags.shape(0) != texts.size()) return std::nullopt;
        const bool *f = flags.data();
        for (size_t k = 0; k < texts.size(); ++k) invalid += f[k] ? texts.count[k] : 0;
    }
    return invalid;
}

// The column with None in place of each text that has no UTF-8 form (a lone
// surrogate): such a text is no date, and pandas' parse of a column holding
// one fails while encoding it. A column without such a text is returned as
// it is, and so is what reads as no column (a frame of year, month and day
// columns is pandas' to parse).
nb::object encodable_texts(nb::handle dataset) {
    if (dataset.is_none() || !(nb::isinstance(dataset, S.pd().attr("Series")) || nb::isinstance<nb::list>(dataset) ||
                               (nb::isinstance(dataset, S.np().attr("ndarray")) && ql::as_integer<int>(dataset.attr("ndim")) == 1)))
        return nb::borrow(dataset);
    Cells cells(dataset);
    if (cells.c.kind != ql::ColKind::Object) return nb::borrow(dataset);
    std::vector<Py_ssize_t> unencodable;
    cells.each([&](Py_ssize_t i, const Entry &e) {
        if (e.kind == Entry::Other && e.object && PyUnicode_Check(e.object)) unencodable.push_back(i);
    });
    if (unencodable.empty()) return nb::borrow(dataset);
    nb::handle np = S.np(), pd = S.pd();
    nb::object values = np.attr("array")(cells.source, nb::arg("dtype") = "object");
    for (Py_ssize_t i : unencodable) values[nb::int_(i)] = nb::none();
    if (nb::isinstance(dataset, np.attr("ndarray"))) return values;
    nb::object index = nb::isinstance(dataset, pd.attr("Series")) ? nb::object(dataset.attr("index")) : nb::none();
    return pd.attr("Series")(values, nb::arg("index") = index, nb::arg("name") = nb::getattr(dataset, "name", nb::none()),
                             nb::arg("dtype") = "object");
}

nb::object proportion_of_invalid_dates(nb::handle given) {
    nb::object dataset = nb::borrow(given);
    std::optional<int64_t> by_text = invalid_dates_by_text(dataset);
    if (!by_text) {  // a plain text column holds no unencodable text: only the others are looked at
        nb::object encodable = encodable_texts(dataset);
        if (!encodable.is(dataset)) dataset = encodable, by_text = invalid_dates_by_text(dataset);
    }
    if (by_text) return share(S.np().attr("int64")(*by_text), nb::int_(nb::len(dataset)));
    nb::object parsed = parse_dates(dataset);
    nb::object invalid = parsed.attr("isna")().attr("sum")();  // before the length: None fails here
    return share(invalid, parsed.attr("shape")[0]);
}

// Distinct labels among: the first fitting format of each text entry, "None"
// for missing entries and "NaT" for entries that fit no format. Entries that
// are neither text nor missing (numbers, time stamps) are no date strings and
// count as "NaT". A label depends on the text alone: each distinct text is
// labelled once.
int64_t count_date_string_formats(nb::handle dataset) {
    if (dataset.is_none()) throw nb::attribute_error("'NoneType' object has no attribute 'apply'");
    Cells cells(dataset);
    const DateMatcher &dm = date_matcher();
    const bool native = english_month_names();
    nb::object strptime = S.datetime().attr("strptime");
    std::bitset<kFormats + 2> seen;  // formats, then "None", then "NaT"
    auto label = [&](const Entry &e) {
        if (native && is_ascii(e.text)) {
            const int k = dm.first_format(e.text);
            return void(seen.set(k < 0 ? kFormats + 1 : (size_t)k));
        }
        nb::object s = as_object(e);
        for (int k = 0; k < kFormats; ++k) {
            PyObject *r = PyObject_CallFunction(strptime.ptr(), "Os", s.ptr(), kDateFormats[k]);
            if (r) {
                Py_DECREF(r);
                return void(seen.set((size_t)k));
            }
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
        }
        seen.set(kFormats + 1);
    };
    // Texts whose label is in `seen`: those labelled natively while they
    // repeat, those strptime labels always.
    DistinctTexts native_texts(true), parsed_texts;
    cells.each([&](Py_ssize_t, const Entry &e) {
        if (e.kind == Entry::Missing) return void(seen.set(kFormats));
        if (e.kind != Entry::Text) return void(seen.set(kFormats + 1));
        DistinctTexts &texts = native && is_ascii(e.text) ? native_texts : parsed_texts;
        if (!plain_text(e) || texts.add(e) != DistinctTexts::Known) label(e);
    });
    return (int64_t)seen.count();
}

// --- numbers among text ---------------------------------------------------------

// A plain decimal number: [+-]digits[.digits][e[+-]digits] (or .digits).
bool plain_number(std::string_view s) {
    size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = 0;
    while (i < n && digit(s[i])) ++i, ++d;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && digit(s[i])) ++i, ++d;
    }
    if (d == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t e = 0;
        while (i < n && digit(s[i])) ++i, ++e;
        if (e == 0) return false;
    }
    return i == n;
}

// Whether an ASCII text may read as a number to some parser: only digits,
// signs, dots, white space, underscores and the letters of e, inf, infinity,
// nan. Anything else surely is no number.
bool maybe_number(std::string_view s) {
    for (unsigned char ch : s) {
        if (digit(ch) || ascii_space(ch) || ch == '+' || ch == '-' || ch == '.' || ch == '_') continue;
        switch (ch | 0x20) {
        case 'e': case 'i': case 'n': case 'f': case 't': case 'y': case 'a': continue;
        }
        return false;
    }
    return true;
}

// Share of entries that pandas' to_numeric (errors "coerce") turns into NaN.
nb::object check_mixed_numbers_characters(nb::handle dataset) {
    if (dataset.is_none()) return nb::int_(0);
    Cells cells(dataset);
    const Py_ssize_t n = cells.size();
    if (n == 0) return nb::int_(0);
    double missing = 0;
    std::vector<PyObject *> doubtful;  // entries left to to_numeric, texts once each
    std::vector<nb::object> keep;
    std::vector<double> weight;        // entries each of them stands for
    std::unordered_map<std::string_view, size_t> text_at;
    cells.each([&](Py_ssize_t, const Entry &e) {
        switch (e.kind) {
        case Entry::Missing: missing += 1; return;
        case Entry::Number: missing += std::isnan(e.number); return;
        case Entry::Text:
            if (is_ascii(e.text)) {
                if (plain_number(e.text)) return;
                if (!maybe_number(e.text)) return void(missing += 1);
            }
            if (!plain_text(e)) break;
            if (auto it = text_at.find(e.text); it != text_at.end()) return void(weight[it->second] += 1);
            if (text_at.size() < kMaxTexts) text_at.emplace(e.text, doubtful.size());
            break;
        case Entry::Other:
            // a text without a UTF-8 form holds a character no number has
            if (e.object && PyUnicode_Check(e.object)) return void(missing += 1);
            if (e.object && (PyLong_CheckExact(e.object) || PyFloat_CheckExact(e.object))) {
                missing += PyFloat_CheckExact(e.object) && std::isnan(PyFloat_AS_DOUBLE(e.object));
                return;
            }
            break;
        }
        keep.push_back(as_object(e));
        doubtful.push_back(keep.back().ptr());
        weight.push_back(1);
    });
    if (!doubtful.empty()) {
        nb::list items;
        for (PyObject *o : doubtful) items.append(nb::handle(o));
        nb::handle np = S.np();
        nb::object arr = np.attr("empty")(doubtful.size(), nb::arg("dtype") = "object");
        arr.attr("__setitem__")(nb::slice(nb::none(), nb::none(), nb::none()), items);
        nb::object converted = S.pd().attr("to_numeric")(S.pd().attr("Series")(arr), nb::arg("errors") = "coerce");
        nb::object nan = np.attr("asarray")(converted.attr("isna")(), nb::arg("dtype") = "bool");
        auto flags = nb::cast<nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(nan);
        for (size_t k = 0; k < doubtful.size(); ++k) missing += flags.data()[k] ? weight[k] : 0;
    }
    return nb::float_(missing / double(n));
}

// --- capitalisation, separators, encoding ---------------------------------------

// str.isupper / str.islower of one text entry.
std::pair<bool, bool> upper_lower(const Entry &e, TextMemo<std::pair<bool, bool>> &memo) {
    if (is_ascii(e.text)) {
        bool up = false, low = false;
        for (unsigned char ch : e.text) up |= ch >= 'A' && ch <= 'Z', low |= ch >= 'a' && ch <= 'z';
        return {up && !low, low && !up};
    }
    auto standard = [&] {
        nb::object s = as_object(e);
        return std::pair<bool, bool>{ql::truth(s.attr("isupper")()), ql::truth(s.attr("islower")())};
    };
    return plain_text(e) ? memo(e.text, standard) : standard();
}

int64_t check_mixed_capitalisation(nb::handle dataset) {
    if (dataset.is_none()) throw nb::attribute_error("'NoneType' object has no attribute 'str'");
    Cells cells(dataset);
    bool all_upper = true, all_lower = true;
    TextMemo<std::pair<bool, bool>> memo;
    cells.each([&](Py_ssize_t, const Entry &e) {
        if (e.kind != Entry::Text || (!all_upper && !all_lower)) return;
        auto [up, low] = upper_lower(e, memo);
        all_upper &= up, all_lower &= low;
    });
    return (all_upper || all_lower) ? 0 : 1;
}

// Code points of UTF-8 text that are not ASCII letters or digits, each once.
template <typename F>
void separators_of(std::string_view s, F &&f) {
    for (size_t i = 0; i < s.size();) {
        unsigned char ch = (unsigned char)s[i];
        uint32_t cp;
        size_t len;
        if (ch < 0x80) cp = ch, len = 1;
        else if (ch >> 5 == 0x6) cp = ch & 0x1f, len = 2;
        else if (ch >> 4 == 0xe) cp = ch & 0x0f, len = 3;
        else cp = ch & 0x07, len = 4;
        for (size_t j = 1; j < len && i + j < s.size(); ++j) cp = (cp << 6) | ((unsigned char)s[i + j] & 0x3f);
        i += len;
        if (cp < 0x80 && alnum((unsigned char)cp)) continue;
        f(cp);
    }
}

int64_t different_separators_count(nb::handle dataset) {
    if (dataset.is_none()) return 0;
    Cells cells(dataset);
    const Py_ssize_t n = cells.size();
    if (n == 0) return 0;
    std::array<int64_t, 128> ascii{};
    std::unordered_map<uint32_t, int64_t> other;
    std::unordered_set<uint32_t> row_other;
    // The separators of one entry, counted for `rows` rows (a text: all rows holding it).
    auto tally = [&](const Entry &e, int64_t rows) {
        std::bitset<128> row;
        row_other.clear();
        auto add = [&](uint32_t cp) { cp < 128 ? void(row.set(cp)) : void(row_other.insert(cp)); };
        if (e.kind == Entry::Text) {
            separators_of(e.text, add);
        } else if (e.kind == Entry::Other && e.object && PyUnicode_Check(e.object)) {
            const Py_ssize_t len = PyUnicode_GET_LENGTH(e.object);
            for (Py_ssize_t j = 0; j < len; ++j) {
                Py_UCS4 cp = PyUnicode_READ_CHAR(e.object, j);
                if (!(cp < 0x80 && alnum((unsigned char)cp))) add(cp);
            }
        }
        for (size_t k = 0; k < 128; ++k) ascii[k] += row[k] ? rows : 0;
        for (uint32_t cp : row_other) other[cp] += rows;
    };
    DistinctTexts texts(true);
    cells.each([&](Py_ssize_t, const Entry &e) {
        if (e.kind != Entry::Text || texts.add(e) == DistinctTexts::NotKept) tally(e, 1);
    });
    for (size_t k = 0; k < texts.size(); ++k) tally(texts.first[k], texts.count[k]);
    int64_t count = 0;
    for (int64_t rows : ascii) count += double(rows) / double(n) > 0.05;
    for (auto &[cp, rows] : other) count += double(rows) / double(n) > 0.05;
    return count;
}

int64_t check_utf_8_encoding(nb::handle dataset) {
    return every(dataset, "apply", [](const Entry &e) {
        if (e.kind == Entry::Text) return true;
        if (e.kind != Entry::Other || !e.object) return false;
        nb::object encode = nb::getattr(nb::handle(e.object), "encode", nb::none());
        if (encode.is_none()) return false;
        PyObject *r = PyObject_CallOneArg(encode.ptr(), nb::str("utf-8").ptr());
        if (r) {
            Py_DECREF(r);
            return true;
        }
        PyErr_Clear();
        return false;
    }) ? 1 : 0;
}

// --- identifiers ----------------------------------------------------------------

std::string replace_all(std::string s, std::string_view from) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, from.size(), from) == 0) i += from.size();
        else out += s[i++];
    }
    return out;
}

// uuid.UUID(text, version=4) on ASCII text: 1 valid, 0 invalid, -1 left to
// the standard parser (int(..., 16) also reads signs, "0x", "_" and spaces).
int ascii_uuid(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {  // no prefix to remove: decide in place
        const size_t b = text.find_first_not_of("{}"), e = text.find_last_not_of("{}");
        if (b == std::string_view::npos) return 0;
        size_t digits = 0;
        bool plain = true, bad = false;
        for (size_t i = b; i <= e; ++i) {
            const unsigned char ch = (unsigned char)text[i];
            if (ch == '-') continue;
            ++digits;
            if (std::isxdigit(ch)) continue;
            if (ascii_space(ch) || ch == '_' || ch == '+' || ch == 'x' || ch == 'X') plain = false;
            else bad = true;
        }
        if (digits != 32 || bad) return 0;
        return plain ? 1 : -1;
    }
    std::string hex = replace_all(replace_all(std::string(text), "urn:"), "uuid:");
    size_t b = hex.find_first_not_of("{}"), e = hex.find_last_not_of("{}");
    hex = b == std::string::npos ? std::string() : hex.substr(b, e - b + 1);
    hex = replace_all(hex, "-");
    if (hex.size() != 32) return 0;
    bool plain = true;
    for (unsigned char ch : hex) {
        if (std::isxdigit(ch)) continue;
        if (ascii_space(ch) || ch == '_' || ch == '+' || ch == 'x' || ch == 'X') plain = false;
        else return 0;
    }
    return plain ? 1 : -1;
}

int64_t check_valid_uuid(nb::handle dataset) {
    nb::object parse = S.functools().attr("partial")(S.uuid().attr("UUID"), nb::arg("version") = 4);
    TextMemo<bool> memo;
    return every(dataset, "apply", [&](const Entry &e) {
        if (e.kind == Entry::Missing || e.kind == Entry::Number) return false;
        auto standard = [&] { return succeeds(parse, as_object(e), {PyExc_ValueError, PyExc_AttributeError, PyExc_TypeError}); };
        if (e.kind != Entry::Text) return standard();
        if (is_ascii(e.text)) {
            const int v = ascii_uuid(e.text);
            if (v >= 0) return v == 1;
        }
        return plain_text(e) ? memo(e.text, standard) : standard();
    }) ? 1 : 0;
}

// The column's own is_unique, on its values as given (the text 42 and the number 42 differ).
bool unique(nb::handle dataset) {
    nb::handle pd = S.pd();
    nb::object series = nb::isinstance(dataset, pd.attr("Series")) ? nb::borrow(dataset) : pd.attr("Series")(dataset);
    return ql::truth(series.attr("is_unique"));
}

bool integral(double v) { return std::isfinite(v) && v == std::floor(v); }

int64_t check_unique_integers(nb::handle dataset) {
    nb::object to_float = ql::builtin("float");
    TextMemo<bool> memo;
    const bool all = every(dataset, "apply", [&](const Entry &e) {
        switch (e.kind) {
        case Entry::Missing: return false;
        case Entry::Number: return integral(e.number);
        case Entry::Text:
            if (is_ascii(e.text)) {
                if (plain_number(e.text)) return integral(std::strtod(std::string(e.text).c_str(), nullptr));
                if (!maybe_number(e.text)) return false;
            }
            break;
        case Entry::Other: break;
        }
        auto standard = [&] {
            PyObject *f = PyObject_CallOneArg(to_float.ptr(), as_object(e).ptr());
            if (!f) {
                PyErr_Clear();
                return false;
            }
            const bool ok = PyFloat_Check(f) && integral(PyFloat_AsDouble(f));
            Py_DECREF(f);
            return ok;
        };
        return plain_text(e) ? memo(e.text, standard) : standard();
    });
    return all && unique(dataset) ? 1 : 0;
}

// ^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$ with Python's `$`, which
// also matches before one final line break.
bool email(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    const size_t at = s.find('@');
    if (at == 0 || at == std::string_view::npos) return false;
    for (size_t i = 0; i < at; ++i) {
        const unsigned char ch = (unsigned char)s[i];
        if (!(alnum(ch) || ch == '_' || ch == '.' || ch == '+' || ch == '-')) return false;
    }
    size_t i = at + 1;
    const size_t label = i;
    while (i < s.size() && (alnum((unsigned char)s[i]) || s[i] == '-')) ++i;
    if (i == label || i >= s.size() || s[i] != '.') return false;
    ++i;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (!(alnum((unsigned char)s[i]) || s[i] == '-' || s[i] == '.')) return false;
    return true;
}

int64_t check_unique_emails(nb::handle dataset) {
    const bool all = every(dataset, "str", [](const Entry &e) { return e.kind == Entry::Text && email(e.text); });
    return all && unique(dataset) ? 1 : 0;
}

// --- the family's own dispatch ----------------------------------------------------

// Looks the handler up by the name it is given and the type of the keyword
// argument `dataset`; a handler gets the keyword arguments only.
nb::object with_handler(nb::handle metric_name) {
    nb::object name = nb::borrow(metric_name);
    return ql::function("decorator", "with_handler.<locals>.decorator", kMod, [name](nb::handle metric_func) {
        nb::object f = nb::borrow(metric_func);
        return ql::wraps(f, [f, name](nb::args args, nb::kwargs kwargs) {
            nb::object dataset = quor::metrics::kwarg(kwargs, "dataset");
            nb::object handler = S.get_proxy_metric_handler()(name, nb::handle((PyObject *)Py_TYPE(dataset.ptr())));
            if (handler.is_none()) return quor::metrics::call(f, args, kwargs);
            return quor::metrics::call(handler, nb::tuple(), kwargs);
        });
    }, nb::arg("metric_name"));
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.mixed_datatypes.metrics", m) {
    using namespace quor::metrics;
    declare_param_types(kMod, {{"dataset", "pandas.Series"}});
    Family fam{m, "MIXED_DATATYPES_METRICS_REGISTRY", "__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY", "MixedDatatypesMetric",
               "MIXED_DATATYPES_METRICS"};
    fam.install_registries();
    nb::list formats;
    for (const char *f : kDateFormats) formats.append(f);
    m.attr("DATE_FORMATS") = formats;
    frozen_record(fam);
    fam.install_proxy("proxy_mixed_datatypes_metric");
    fam.install_lookup();
    ql::def(m, "with_handler", &with_handler, nb::arg("metric_name"),
            ql::hints({{"metric_name", ql::builtin("str")},
                       {"return", nb::str("Callable[[Callable[..., Any]], Callable[..., Any]]")}}),
            kDatasetDispatchDoc);
    fam.install_register("register_mixed_datatypes_metric");
    fam.install_metric_wrapper("mixed_datatypes_metric");
    fam.install_reset("reset_metric_registry");

    // Each check takes one column (`dataset`) and gives its record (name, value).
    auto define = [&](const char *name, auto fn, const char *doc) {
        nb::object f = documented(body(kMod, name, {p_none("dataset")}, fn, nb::arg("dataset").none() = nb::none()), doc);
        // Handlers are looked up under the check's own name.
        m.attr(name) = fam.wrap_metric(with_handler(nb::str(name))(f));
    };
    define("proportion_of_invalid_dates", &proportion_of_invalid_dates,
           "The share of the entries of the column `dataset` that pandas cannot read as dates (NaN for no entry).");
    define("count_date_string_formats", &count_date_string_formats,
           "The number of different date formats (of `DATE_FORMATS`) among the entries of the column `dataset`; "
           "missing entries and entries of no format count as one kind each.");
    define("check_mixed_numbers_characters", &check_mixed_numbers_characters,
           "The share of the entries of the column `dataset` that are no numbers (missing ones included).");
    define("check_mixed_capitalisation", &check_mixed_capitalisation,
           "1 when the text entries of the column `dataset` are neither all upper case nor all lower case, else 0.");
    define("different_separators_count", &different_separators_count,
           "The number of separator characters (other than ASCII letters and digits) that more than 5% of the "
           "entries of the column `dataset` contain.");
    define("check_utf_8_encoding", &check_utf_8_encoding,
           "1 when every entry of the column `dataset` is text that has a UTF-8 form, else 0.");
    define("check_valid_uuid", &check_valid_uuid,
           "1 when every entry of the column `dataset` reads as a UUID, else 0.");
    define("check_unique_integers", &check_unique_integers,
           "1 when every entry of the column `dataset` is a whole number and no entry repeats, else 0.");
    define("check_unique_emails", &check_unique_emails,
           "1 when every entry of the column `dataset` is an e-mail address and no entry repeats, else 0.");
    // Counted after the built-in checks, so a reset keeps them.
    fam.record_count();
}
