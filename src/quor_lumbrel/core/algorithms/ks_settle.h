// SciPy's p-values of the Kolmogorov-Smirnov sides that the exact count does
// not settle, for the drift tree's glue (and the tree kernels' test module,
// which runs the same search).
//
// Over 10,000 values a side SciPy's automatic mode takes the one-sample
// distribution of the effective size. Where SciPy's value there is a constant
// or twice its compiled `smirnov`, the kernels form it (ks_asymptotic_p) with
// that compiled function, found once in `scipy.special.cython_special`'s
// table of C functions: no interpreter, so no lock. Every other side goes to
// SciPy's own p-value function under the lock.
#pragma once
#include "kernels/drift_ks.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/import.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace quor::trees {

// The compiled `smirnov` of the fused variant taking a whole n (a long), told
// by the signature Cython records in the capsule's name; null when SciPy has
// none such.
inline quor::kernels::Smirnov scipy_smirnov() {
    static const quor::kernels::Smirnov found = []() -> quor::kernels::Smirnov {
        constexpr const char *kSignature = "double (long, double, int __pyx_skip_dispatch)";
        try {
            nanobind::object table = ql::import_module("scipy.special.cython_special").attr("__pyx_capi__");
            for (auto [key, value] : nanobind::cast<nanobind::dict>(table)) {
                Py_ssize_t size = 0;
                const char *text = PyUnicode_Check(key.ptr()) ? PyUnicode_AsUTF8AndSize(key.ptr(), &size) : nullptr;
                if (text == nullptr) {
                    PyErr_Clear();
                    continue;
                }
                std::string_view name(text, size_t(size));
                if (name.starts_with("__pyx_fuse_")) {  // __pyx_fuse_<k><name>: the k-th variant
                    name.remove_prefix(11);
                    while (!name.empty() && name.front() >= '0' && name.front() <= '9') name.remove_prefix(1);
                }
                if (name != "smirnov" || !PyCapsule_CheckExact(value.ptr())) continue;
                const char *signature = PyCapsule_GetName(value.ptr());
                if (signature == nullptr || std::strcmp(signature, kSignature) != 0) continue;
                void *f = PyCapsule_GetPointer(value.ptr(), signature);
                if (f != nullptr) return reinterpret_cast<quor::kernels::Smirnov>(f);
                PyErr_Clear();
            }
        } catch (nanobind::python_error &) {
        } catch (nanobind::cast_error &) {
        }
        return nullptr;
    }();
    return found;
}

// SciPy's two-sided one-sample survival function (`kstwo.sf`, which SciPy's
// p-value function calls over 10,000 values a side) and NumPy's `clip`, looked
// up as SciPy's p-value function finds them; nothing when either is missing.
inline std::pair<nanobind::object, nanobind::object> scipy_kstwo_sf() {
    try {
        return {ql::import_module("scipy.stats.distributions").attr("kstwo").attr("sf"),
                ql::import_module("numpy").attr("clip")};
    } catch (nanobind::python_error &) {
        return {};
    }
}

// The settle step of the kernels' search: the kernels' value where SciPy's is
// compiled, SciPy's p-value function `probability` (`_ks_2samp_prob`) for the
// rest, called under the lock. May run on any thread (made, copied and
// dropped under the lock: it holds Python objects).
//
// SciPy's p-value function settles one side per call of its scalar form, and
// the per-call work around the distribution's value is most of the time of a
// side over 10,000 values. Those sides are settled together instead: what
// its asymptotic branch forms for each -- the sorted sizes' effective size
// rounded, `kstwo.sf(d, size)`, clipped to [0, 1] -- in one call on arrays,
// which SciPy computes element by element with the same scalar function, so
// each value is the same bits. Sides SciPy would count exactly (here only
// when the count failed) still go to SciPy's p-value function. The
// distribution is looked up when such sides are settled (few nodes have
// any), as SciPy's p-value function would look it up then.
inline quor::kernels::KsSettle ks_settle(nanobind::handle probability) {
    const quor::kernels::Smirnov smirnov = scipy_smirnov();
    return [probability = nanobind::borrow(probability), smirnov](const std::vector<double> &d,
                                                                   const std::vector<int64_t> &n1,
                                                                   const std::vector<int64_t> &n2,
                                                                   std::vector<double> &p) {
        p.assign(d.size(), NAN);
        std::vector<double> rest_d, large_d, large_size;
        std::vector<int64_t> rest_n1, rest_n2;
        std::vector<size_t> rest, large;
        auto to_rest = [&](size_t j) {  // a side for SciPy's p-value function
            rest.push_back(j);
            rest_d.push_back(d[j]), rest_n1.push_back(n1[j]), rest_n2.push_back(n2[j]);
        };
        for (size_t j = 0; j < d.size(); ++j) {
            if (const auto v = quor::kernels::ks_asymptotic_p(d[j], n1[j], n2[j], smirnov)) {
                p[j] = *v;
            } else if (std::max(n1[j], n2[j]) > quor::kernels::kExactMaxRows && std::min(n1[j], n2[j]) >= 1) {
                large.push_back(j);
                large_d.push_back(d[j]), large_size.push_back(quor::kernels::ks_asymptotic_size(n1[j], n2[j]));
            } else {
                to_rest(j);
            }
        }
        if (rest.empty() && large.empty()) return;
        nanobind::gil_scoped_acquire gil;
        if (!large.empty()) {
            auto [survival, clip] = scipy_kstwo_sf();
            if (survival.is_valid()) {
                nanobind::object got =
                    clip(survival(ql::to_numpy(std::move(large_d)), ql::to_numpy(std::move(large_size))), 0, 1);
                for (size_t j = 0; j < large.size(); ++j) p[large[j]] = ql::to_double(got[nanobind::int_(j)]);
            } else {
                for (size_t j : large) to_rest(j);  // without the distribution, as SciPy's p-value function settles them
            }
        }
        if (rest.empty()) return;
        nanobind::object got = probability(ql::to_numpy(std::move(rest_d)), ql::to_numpy(std::move(rest_n1)),
                                           ql::to_numpy(std::move(rest_n2)), "auto", quor::kernels::kExactMaxRows,
                                           "two-sided");
        for (size_t j = 0; j < rest.size(); ++j) p[rest[j]] = ql::to_double(got[nanobind::int_(j)]);
    };
}

}  // namespace quor::trees
