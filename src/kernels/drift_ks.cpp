#include "kernels/drift_ks.h"

#include "kernels/two_sample_ks.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>

namespace quor::kernels {

// ---- lower bounds ---------------------------------------------------------------------------

namespace {

// lgamma_r: bounds are formed while counts run on other threads, and lgamma
// writes a global.
double log_gamma(double v) {
    int sign;
    return ::lgamma_r(v, &sign);
}

// log of the sum of a run of terms: the first (log_first, at index k), then
// each the last times ratio(j) for j = k, k + step, ... up to `last`; a
// partial sum, stopped once the terms no longer count. NaN once the sum is
// shown to stay below `need` times the first term: the ratios of these tails
// only fall along them (the probabilities are log-concave), so what is left
// after a term is at most the term times r / (1 - r), r the last ratio.
template <typename Ratio>
double log_tail(double log_first, long long k, long long last, long long step, Ratio &&ratio, double need = 0) {
    double sum = 1.0, term = 1.0;
    int check = 16;
    for (long long j = k; j != last; j += step) {
        const double r = ratio(j);
        term *= r;
        sum += term;
        if (term < 1e-17 * sum) break;
        if (--check == 0) {
            check = 16;
            if (r < 1 && (sum + term * r / (1 - r)) * (1 + 1e-9) < need) return NAN;
        }
    }
    return log_first + std::log(sum);
}

// At least what log_tail gives from the same first term: the tail is at
// most the geometric series of its first ratio. The margin covers the
// rounding of the partial sum.
double log_tail_most(double log_first, double first_ratio) {
    return first_ratio < 1 ? log_first - std::log1p(-first_ratio) + 1e-9 : INFINITY;
}

// One position of a bound: the log of the sum of two disjoint tails, one
// rising from k_up (if has_up), one falling from k_down (if has_down), kept
// in `best` when larger. A position shown unable to beat the best (by its
// tails' geometric series, or by a partial sum and what can follow it) is
// not summed to its end: the bound is the same, at a fraction of the terms.
template <typename Up, typename Down>
void best_position(double &best, bool has_up, double first_up, long long k_up, long long last_up, Up &&up,
                   bool has_down, double first_down, long long k_down, long long last_down, Down &&down) {
    const double up_most = has_up ? log_tail_most(first_up, up(k_up)) : -INFINITY;
    const double down_most = has_down ? log_tail_most(first_down, down(k_down)) : -INFINITY;
    if (log_add(up_most, down_most) < best) return;
    double both = -INFINITY;
    if (has_up) {  // it must reach what the best less the other tail's most leaves
        both = log_tail(first_up, k_up, last_up, 1, up, std::exp(best - first_up) - std::exp(down_most - first_up));
        if (std::isnan(both)) return;
    }
    if (has_down) {
        const double tail =
            log_tail(first_down, k_down, last_down, -1, down, std::exp(best - first_down) - std::exp(both - first_down));
        if (std::isnan(tail)) return;
        both = log_add(both, tail);
    }
    best = std::max(best, both);
}

// log(k!) for the whole k the bounds mostly ask for, made once with the same
// lgamma_r: the same values, without its cost at every position.
constexpr size_t kLogFactorials = size_t(1) << 16;

const double *log_factorials() {
    static const std::vector<double> table = [] {
        std::vector<double> t(kLogFactorials);
        for (size_t k = 0; k < kLogFactorials; ++k) t[k] = log_gamma(double(k) + 1);
        return t;
    }();
    return table.data();
}

double log_factorial(double k) {
    static const double *table = log_factorials();
    return k >= 0 && k < double(kLogFactorials) && k == std::floor(k) ? table[size_t(k)] : log_gamma(k + 1);
}

}  // namespace

double log_choose(double a, double b) { return log_factorial(a) - log_factorial(b) - log_factorial(a - b); }

double log_add(double a, double b) {
    if (a < b) std::swap(a, b);
    return a == -INFINITY ? a : a + std::log1p(std::exp(b - a));
}

// Where the true distribution is u = k/N - d, a count of at least k puts the
// empirical one d above it, and a count below N(u - d) puts it d below. The
// two events are disjoint, so the sum of the binomial tails is a lower bound
// of P(D_N >= d).
double log_bound_one_sample(double d, double N, double enough, double floor, bool quick) {
    if (!(N >= 1)) return floor;
    const double lo = std::floor(N * d) + 1, hi = N;
    if (lo > hi) return floor;
    // A position is summed only while it can beat the best so far: starting
    // from `floor`, those that cannot reach it are passed over on their
    // first terms, and the ones summed are summed as from nothing.
    double best = floor;
    auto at = [&](double k) {
        if (k < lo || k > hi || best >= enough) return;
        const double u = k / N - d;
        if (!(u > 0 && u < 1)) return;
        const double lu = std::log(u), lv = std::log1p(-u), odds = u / (1 - u);
        auto log_pmf = [&](double j) { return log_choose(N, j) + j * lu + (N - j) * lv; };
        const double below = std::ceil(N * (u - d)) - 1;  // counts strictly below N(u - d)
        best_position(
            best, true, log_pmf(k), (long long)k, (long long)N,
            [&](long long j) { return (N - double(j)) / double(j + 1) * odds; }, below >= 0,
            below >= 0 ? log_pmf(below) : -INFINITY, (long long)below, 0,
            [&](long long j) { return double(j) / (N - double(j) + 1) / odds; });
    };
    // The positions where the largest tails mostly are first (around the
    // peak, then the spread ones from the middle out), so that most of the
    // others are not summed.
    const double peak = std::nearbyint(N * (1 + d) / 2);
    if (quick) {
        at(peak);
        return best;
    }
    for (int j : {0, -1, 1, -2, 2}) at(peak + j);
    for (int j : {8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15, 0}) at(std::floor(lo + (hi - lo) * j / 15.0));
    return best;
}

// The orderings of the two samples are equally likely: among the first s
// values, x of the first sample with x * (n1 + n2) >= h * g + s * n1 puts its
// empirical distribution h/lcm above the other's, and x * (n1 + n2) <=
// s * n1 - h * g puts it as far below. The hypergeometric tails of the two
// disjoint events at one s sum to a lower bound of the test's p-value.
double log_bound_two_samples(long long h, long long g, long long n1, long long n2, bool quick) {
    double best = -INFINITY;
    const long long total = n1 + n2, a = n1, b = n2;
    auto at = [&](int j) {
        const long long s = total * j / 16, least = std::max(0LL, s - b), most = std::min(a, s);
        auto log_pmf = [&](long long x) {
            return log_choose(double(a), double(x)) + log_choose(double(b), double(s - x)) -
                   log_choose(double(total), double(s));
        };
        const long long x0 = (h * g + s * a + total - 1) / total, room = s * a - h * g, x1 = room / total;
        const bool above = x0 >= least && x0 <= most, below = room >= 0 && x1 >= least && x1 <= most;
        best_position(
            best, above, above ? log_pmf(x0) : -INFINITY, x0, most,
            [&](long long x) { return double(a - x) * double(s - x) / (double(x + 1) * double(b - s + x + 1)); },
            below, below ? log_pmf(x1) : -INFINITY, x1, least,
            [&](long long x) { return double(x) * double(b - s + x) / (double(a - x + 1) * double(s - x + 1)); });
    };
    // From the middle out: the largest tails are mostly there.
    if (quick) {
        at(8);
        return best;
    }
    for (int j : {8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15}) at(j);
    return best;
}

// The terms of the Birnbaum-Tingey sum of P(D_N^+ >= d) (the one-sided tail
// SciPy's `smirnov` sums in double-double arithmetic over every term, O(N)),
// here in doubles through logarithms and only where they matter: from the
// largest term out to where they fall below 1e-20 of it. The value is
// within 1e-8 of SciPy's (a few 1e-10 mostly, 1.5e-9 at most in the tests
// for N up to 160,000), far inside the 1e-7 the callers allow.
//
// Over the range that matters the terms are a smooth bell in j, thousands
// of terms wide on large samples, and both ends of the sum are negligible:
// there the sum of every k-th term times k equals the sum of all (Poisson's
// summation: the error falls as exp(-2 pi^2 (width / k)^2), nothing at a
// width of 8 steps). The width is read from the bell's curvature at its top.
std::optional<double> log_twice_smirnov(double d, double N) {
    const double t = N * d;
    if (!(N > 140) || !(d > 0 && d < 0.5) || t <= 1.0 || t >= N - 1) return std::nullopt;
    if (const double nx_squared = t * d; nx_squared < 2.2 || nx_squared >= 370.0) return std::nullopt;
    // j runs while d + j/N < 1 (a term with 1 - d - j/N = 0 is 0)
    const double last = std::ceil(N * (1 - d)) - 1;
    if (last < 2) return std::nullopt;
    auto log_term = [&](double j, double log_c) {
        const double v = d + j / N;
        return log_c + (N - j) * std::log1p(-v) + (j - 1) * std::log(v);
    };
    auto at = [&](double j) { return log_term(j, log_choose(N, j)); };
    const double j0 = std::clamp(std::floor(N * (1 - d) / 2), 1.0, last - 1);
    const double top = at(j0);
    constexpr double kFar = -46.0;  // exp(-46) ~ 1e-20
    double step = 1;
    if (const double bend = at(j0 + 1) - 2 * top + at(j0 - 1); bend < 0)
        step = std::max(1.0, std::floor(std::sqrt(-1 / bend) / 8));
    if (step > 1 && (at(0) > top + 2 * kFar || at(last) > top + 2 * kFar)) step = 1;  // an end that matters
    double sum = 1.0;  // terms over exp(top)
    if (step > 1) {
        for (int dir : {1, -1}) {
            double prev = top;
            for (double j = j0 + dir * step; j >= 0 && j <= last; j += dir * step) {
                const double l = at(j);
                sum += std::exp(l - top);
                if (l < top + kFar && l < prev) break;
                prev = l;
            }
        }
        return std::log(2 * d) + top + std::log(sum * step);
    }
    // every term, the binomial coefficient carried from one to the next
    const double c0 = log_choose(N, j0);
    double c = c0, prev = top;
    for (double j = j0 + 1; j <= last; ++j) {
        c += std::log((N - j + 1) / j);
        const double l = log_term(j, c);
        sum += std::exp(l - top);
        if (l < top + kFar && l < prev) break;
        prev = l;
    }
    // downwards to j = 2; the first two terms whatever their size (the
    // terms are unimodal past them)
    c = c0, prev = top;
    for (double j = j0 - 1; j >= 2; --j) {
        c -= std::log((N - j) / (j + 1));
        const double l = log_term(j, c);
        sum += std::exp(l - top);
        if (l < top + kFar && l < prev) break;
        prev = l;
    }
    for (double j : {0.0, 1.0})
        if (j < j0) sum += std::exp(at(j) - top);
    return std::log(2 * d) + top + std::log(sum);
}

// SciPy's survival function where it is one less the Pelz-Good series of
// the distribution function: the same series (every coefficient, the same
// count of terms), summed in doubles without SciPy's order of operations.
// The survival function there is above 0.02 (N d^2 below 2.2) and the terms
// a few, each within a few units in the last place of SciPy's, so the value
// is SciPy's to far better than 1e-10 relative.
std::optional<double> log_pelz_good_sf(double d, double N) {
    const double t = N * d;
    if (!(N > 140) || !(d > 0 && d < 0.5) || t <= 1.0 || t >= N - 1 || !(t * d < 2.2)) return std::nullopt;
    // (SciPy's Durbin-Marsaglia-Tsang-Wang matrix below; a margin keeps off its edge)
    if (N <= 100000 && !(N * std::pow(d, 1.5) > 1.4 * (1 + 1e-12))) return std::nullopt;
    const double z = std::sqrt(N) * d, z2 = z * z, z3 = z2 * z, z4 = z2 * z2, z6 = z4 * z2;
    constexpr double kPi2 = M_PI * M_PI, kPi4 = kPi2 * kPi2, kPi6 = kPi4 * kPi2;
    const double qlog = -kPi2 / 8 / z2;
    if (qlog < -708) return std::nullopt;  // SciPy's value is 1: left to the bounds
    const double q = std::exp(qlog);
    const double k1a = -z2, k1b = kPi2 / 4;
    const double k2a = 6 * z6 + 2 * z4, k2b = (2 * z4 - 5 * z2) * kPi2 / 4, k2c = kPi4 * (1 - 2 * z2) / 16;
    const double k3d = kPi6 * (5 - 30 * z2) / 64, k3c = kPi4 * (-60 * z2 + 212 * z4) / 16;
    const double k3b = kPi2 * (135 * z4 - 96 * z6) / 4, k3a = -30 * z6 - 90 * z4 * z4;
    const int maxk = int(std::ceil(16 * z / M_PI));
    double k0 = 0, k1 = 0, k2 = 0, k3 = 0;
    for (int k = maxk; k > 0; --k) {
        const double m = 2.0 * k - 1, m2 = m * m, m4 = m2 * m2, m6 = m4 * m2;
        const double qp = std::pow(q, 8.0 * k);
        k0 = k0 * qp + 1.0;
        k1 = k1 * qp + (k1a + k1b * m2);
        k2 = k2 * qp + (k2a + k2b * m2 + k2c * m4);
        k3 = k3 * qp + (k3a + k3b * m2 + k3c * m4 + k3d * m6);
    }
    const double s2pi = std::sqrt(2 * M_PI) * q;
    k0 *= s2pi / z, k1 *= s2pi / (6 * z4), k2 *= s2pi / (72 * z4 * z3), k3 *= s2pi / (6480 * z6 * z4);
    const double qe = std::exp(-kPi2 / 2 / z2), sqrt3z = std::sqrt(3.0) * z;
    double extra2 = 0, extra3 = 0;
    for (int k = maxk; k > 0; --k) {
        const double kk = double(k) * k, qk = std::pow(qe, kk), kpi = M_PI * k;
        extra2 += kk * qk;
        extra3 += (sqrt3z + kpi) * (sqrt3z - kpi) * kk * qk;
    }
    k2 += extra2 * (kPi2 * std::sqrt(2 * M_PI) / (-36 * z3));
    k3 += extra3 * (kPi2 * std::sqrt(2 * M_PI) / (216 * z6));
    const double cdf = k0 + k1 / std::sqrt(N) + k2 / N + k3 / (N * std::sqrt(N));
    const double sf = std::clamp(1 - cdf, 0.0, 1.0);
    if (!(sf > 0)) return std::nullopt;
    return std::log(sf);
}

std::optional<double> log_asymptotic_estimate(double d, double N) {
    if (auto e = log_twice_smirnov(d, N)) return e;
    return log_pelz_good_sf(d, N);
}

double log_p_bound(double d, long long n1, long long n2, bool quick) {
    const double m = double(std::max(n1, n2)), n = double(std::min(n1, n2));
    const double N = std::nearbyint(m * n / (m + n));
    if (std::max(n1, n2) > kExactMaxRows) {
        // Where SciPy's value is 2 * smirnov(N, d), or one less the
        // Pelz-Good series, its estimate less its margin is a far tighter
        // bound than the binomial tails: near-ties (a node less a small
        // category, for each of thousands of categories; the candidates of
        // a node without drift, whose p-values are all large) are then
        // passed over without SciPy's value each. (The series' estimate
        // alone: the binomial tails, a bound of another distribution's
        // tail, would only cost their sums at every large side.)
        if (const auto e = log_twice_smirnov(d, N))
            return log_bound_one_sample(d, N, INFINITY, *e + std::log1p(-1e-7));
        if (const auto e = log_pelz_good_sf(d, N)) return *e + std::log1p(-1e-7);
        return log_bound_one_sample(d, N);
    }
    const long long g = std::gcd(n1, n2), lcm = (n1 / g) * n2;
    const long long h = (long long)std::nearbyint(d * double(lcm));
    if (h == 0) return 0.0;  // SciPy's p-value is then 1
    const double rounded = double(h) / double(lcm);
    // The smaller of the two: the one-sample bound stops once it reaches the
    // two-sample one.
    const double two = log_bound_two_samples(h, g, n1, n2, quick);
    return std::min(log_bound_one_sample(rounded, N, two, -INFINITY, quick), two);
}

// ---- SciPy's asymptotic p-value of large samples -----------------------------------------

// SciPy's branches for the survival function of large samples: kstwo.sf(d,
// round(en)) (1 at or below the support's low end 0.5/N, 0 at or above 1),
// then `_kolmogn`'s branches. Each test below is SciPy's, in SciPy's order, on
// the same doubles.
namespace {
enum class KsBranch {
    not_asymptotic,  // the exact sizes, or no statistic
    one,
    zero,
    far_tail,        // 0 past SciPy's far tail (nx^2 >= 370), once the Smirnov branches are taken
    twice_smirnov,   // 2 * smirnov(N, d), clipped to [0, 1]
    python_forms,    // Ruben-Gambino's forms, or Durbin's matrix / Pomeranz's recursion of N <= 140
    one_less_cdf,    // one less SciPy's distribution function
};

KsBranch ks_branch(double d, int64_t n1, int64_t n2, double &N) {
    if (std::max(n1, n2) <= kExactMaxRows || std::min(n1, n2) < 1 || !(d >= 0 && d <= 1)) return KsBranch::not_asymptotic;
    N = ks_asymptotic_size(n1, n2);  // at least 1: the larger sample has over 10,000 values
    if (d <= 0.5 / N) return KsBranch::one;
    if (d >= 1.0) return KsBranch::zero;
    const double t = N * d;
    if (t <= 1.0 || t >= N - 1) return KsBranch::python_forms;
    if (d >= 0.5) return KsBranch::twice_smirnov;
    const double nx_squared = t * d;
    if (N <= 140) return nx_squared <= 4 ? KsBranch::python_forms : KsBranch::twice_smirnov;
    if (nx_squared >= 370.0) return KsBranch::far_tail;
    if (nx_squared >= 2.2) return KsBranch::twice_smirnov;
    return KsBranch::one_less_cdf;
}
}  // namespace

// SciPy's asymptotic p-value, then the clip to [0, 1]; none where SciPy
// computes it in Python.
std::optional<double> ks_asymptotic_p(double d, int64_t n1, int64_t n2, Smirnov smirnov) {
    double N = 0;
    switch (ks_branch(d, n1, n2, N)) {
        case KsBranch::one: return 1.0;
        case KsBranch::zero: return 0.0;
        case KsBranch::far_tail: return smirnov == nullptr ? std::nullopt : std::optional<double>(0.0);
        case KsBranch::twice_smirnov: {
            if (smirnov == nullptr) return std::nullopt;
            const double p = 2 * smirnov(long(N), d, 0);
            return std::isnan(p) ? p : std::min(std::max(p, 0.0), 1.0);
        }
        default: return std::nullopt;
    }
}

// The branch whose distribution function SciPy forms by `_kolmogn_DMTW`
// (Durbin's matrix), its survival function one less that.
bool ks_durbin_matrix(double d, int64_t n1, int64_t n2) {
    double N = 0;
    return ks_branch(d, n1, n2, N) == KsBranch::one_less_cdf && N <= 100000 && N * std::pow(d, 1.5) <= 1.4;
}

// ---- work on several threads --------------------------------------------------------------

namespace {

// Helper threads kept from one call to the next: starting threads costs
// about as much as the work of a small node. Several callers at a time (the
// trees grown side by side each share out their nodes' work): each call's
// job is open to the helpers until its caller has taken the last of its
// work, and a free helper joins the oldest open job. The threads wait
// between jobs and are left to end with the process.
class Helpers {
public:
    // job() on up to `extra` helper threads and on this one; returns when
    // all that joined it are done.
    void run(size_t extra, const std::function<void()> &job) {
        Job mine{&job, 0};
        {
            std::lock_guard<std::mutex> hold(m_);
            while (threads_ < extra) {
                try {
                    std::thread([this] { serve(); }).detach();
                } catch (...) {
                    break;  // no more threads to be had: the ones there are do the work
                }
                ++threads_;
            }
            mine.wanted = std::min(extra, threads_);
            if (mine.wanted > 0) open_.push_back(&mine);
        }
        for (size_t k = 0; k < mine.wanted; ++k) wake_.notify_one();
        std::exception_ptr failed;
        try {
            job();
        } catch (...) {
            failed = std::current_exception();
        }
        // The work is all taken once job() returns here: helpers that have
        // not joined stay out (a child made by fork has none of its
        // parent's threads, and does the work on its own thread).
        std::unique_lock<std::mutex> hold(m_);
        close(&mine);
        done_.wait(hold, [&] { return mine.finished == mine.taken; });
        hold.unlock();
        if (failed) std::rethrow_exception(failed);
    }

private:
    struct Job {
        const std::function<void()> *fn;
        size_t wanted, taken = 0, finished = 0;
    };
    // No more helpers join `j` (`m_` held).
    void close(Job *j) {
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it == j) {
                open_.erase(it);
                return;
            }
    }
    void serve() {
        std::unique_lock<std::mutex> hold(m_);
        for (;;) {
            wake_.wait(hold, [&] { return !open_.empty(); });
            Job *j = open_.front();
            if (++j->taken == j->wanted) open_.pop_front();
            hold.unlock();
            (*j->fn)();  // catches what its tasks throw
            hold.lock();
            ++j->finished;
            done_.notify_all();  // its caller, among the callers waiting
        }
    }

    std::mutex m_;
    std::condition_variable wake_, done_;
    size_t threads_ = 0;
    std::deque<Job *> open_;
};

std::atomic<bool> forked{false};

Helpers &helpers() {
    static Helpers *kept = new Helpers();
    // A child made by fork has none of the helper threads, and one of them
    // may have held the pool's lock at the fork: it starts a pool of its own,
    // leaving the inherited one as it is.
    if (forked.exchange(false)) kept = new Helpers();
    return *kept;
}

}  // namespace

void forget_helpers_after_fork() { forked.store(true); }

unsigned cores() {
    static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    return count;
}

void on_workers(size_t n, unsigned workers, const std::function<void(size_t)> &task) {
    Helpers *pool = workers > 1 && n > 1 ? &helpers() : nullptr;
    if (!pool) {  // one thread's work
        for (size_t k = 0; k < n; ++k) task(k);
        return;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failing{false};
    std::exception_ptr failed;
    std::mutex first_failure;
    const std::function<void()> run = [&] {
        for (size_t k; !failing.load() && (k = next.fetch_add(1)) < n;) {
            try {
                task(k);
            } catch (...) {
                std::lock_guard<std::mutex> hold(first_failure);
                if (!failed) failed = std::current_exception();
                failing.store(true);
            }
        }
    };
    pool->run(std::min<size_t>(workers, n) - 1, run);
    if (failed) std::rethrow_exception(failed);
}

// ---- exact p-values of a batch ------------------------------------------------------------

void exact_p_values(std::vector<ExactJob> &jobs) {
    for (ExactJob &job : jobs) {
        if (std::max(job.n1, job.n2) > kExactMaxRows || job.n1 <= 0 || job.n2 <= 0) continue;
        try {
            job.p = ks_exact_p(job.d, job.n1, job.n2, job.stop_log, job.estimate);
        } catch (...) {
            job.p.reset();  // out of memory: SciPy settles it
        }
    }
}

// ---- the node's values in test order ------------------------------------------------------

void ks_order(const std::vector<double> &vx, const std::vector<double> &vy, KsOrder &n) {
    // Both samples as one (comparison rows after nx), sorted as
    // ascending_values sorts: equal values may come in any order, as the
    // statistic is read at the end of each run of them only.
    const size_t nx = vx.size();
    std::vector<double> both;
    both.reserve(nx + vy.size());
    both.insert(both.end(), vx.begin(), vx.end());
    both.insert(both.end(), vy.begin(), vy.end());
    Ascending sorted;
    ascending_values(both, sorted, false);
    n.order = std::move(sorted.order);
    const std::vector<double> &value = sorted.values;
    n.last.resize(n.order.size());
    n.comparison.resize(n.order.size());
    for (size_t k = 0; k < n.order.size(); ++k) {
        n.last[k] = k + 1 == n.order.size() || value[k] != value[k + 1];
        n.comparison[k] = n.order[k] >= nx;
    }
}

// ---- bin counts -----------------------------------------------------------------------------

BinSides bin_sides(const Sides &s, const std::vector<int32_t> &bin, size_t bins) {
    const size_t width = bins + 1, nb_ = s.candidates + 1;
    std::vector<std::vector<double>> acc(nb_ + 1, std::vector<double>(width, 0.0));
    for (size_t r = 0; r < s.bucket.size(); ++r) {
        auto &a = acc[s.bucket[r] < 0 ? nb_ : size_t(s.bucket[r])];
        if (bin[r] >= 0) a[size_t(bin[r])] += 1;
        a[bins] += 1;
    }
    std::vector<double> total(width, 0.0), present, below(width, 0.0);
    for (auto &a : acc)
        for (size_t k = 0; k < width; ++k) total[k] += a[k];
    present = total;
    for (size_t k = 0; k < width; ++k) present[k] -= acc[nb_][k];
    BinSides out;
    for (size_t i = 0; i < s.candidates; ++i) {
        std::vector<double> l(width), r(width);
        if (s.continuous) {
            for (size_t k = 0; k < width; ++k) below[k] += acc[i][k];
            l = below;
            for (size_t k = 0; k < width; ++k) r[k] = present[k] - l[k];
        } else {
            l = acc[i];
            for (size_t k = 0; k < width; ++k) r[k] = total[k] - l[k];
        }
        out.left.push_back(std::move(l));
        out.right.push_back(std::move(r));
    }
    return out;
}

std::vector<double> own_edges(double mn, double mx, size_t values) {
    const int64_t bins = std::max<int64_t>(10, (int64_t)std::nearbyint(1.0 + 3.322 * std::log10((double)values)));
    // the percentiles 0, 100 / bins, ..., 100 (the last one bins / bins * 100,
    // exactly 100) of the range, each scaled as its own number
    const double factor = (mx - mn) / ((double)bins / (double)bins * 100.0);
    std::vector<double> edges(size_t(bins) + 1);
    // a range beyond the largest float (values near both limits): laid out
    // on halves and doubled back, each step exact in halves as in the
    // values themselves, so the edges are those of the values scaled down
    // by a power of two, scaled back
    const bool beyond = std::isinf(mx - mn) && std::isfinite(mn) && std::isfinite(mx);
    const double half_factor = (mx / 2 - mn / 2) / ((double)bins / (double)bins * 100.0);
    for (int64_t i = 0; i <= bins; ++i) {
        const double p = (double)i / (double)bins * 100.0;
        edges[size_t(i)] = beyond ? (p * half_factor + mn / 2) * 2 : p * factor + mn;
    }
    edges.back() = mx;
    return edges;
}

// The present values' rows in ascending order, sorted on the values' bits
// made monotone (a negative number's bits inverted, a positive one's sign
// set): by comparison for a few thousand values, else by a least-significant-
// digit radix sort, 11 bits a pass, skipping the passes whose digit all
// values share (the high ones, mostly). Rows of equal values may come in any
// order: a count below or at most a bound never splits them (-0.0 and 0.0 too).
std::vector<uint32_t> ascending_present(const std::vector<double> &v) {
    Ascending a;
    ascending_values(v, a);
    return std::move(a.order);
}

// Below this many values a comparison sort of (key, row) pairs is quicker
// than the radix sort's passes over its 2,048 buckets, and gives the same
// order (the radix sort is stable: equal keys keep their rows' order).
constexpr size_t kComparisonSortBelow = 3072;

void ascending_values(const std::vector<double> &v, Ascending &out, bool with_grid) {
    auto key_of = [](double x) {
        uint64_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return bits >> 63 ? ~bits : bits | (uint64_t(1) << 63);
    };
    std::vector<uint32_t> &row = out.order;
    row.clear();
    if (v.size() < kComparisonSortBelow) {
        std::vector<std::pair<uint64_t, uint32_t>> keyed;
        keyed.reserve(v.size());
        for (size_t r = 0; r < v.size(); ++r)
            if (!std::isnan(v[r])) keyed.push_back({key_of(v[r]), uint32_t(r)});
        std::sort(keyed.begin(), keyed.end());
        const size_t n = keyed.size();
        row.resize(n), out.values.resize(n);
        for (size_t i = 0; i < n; ++i) row[i] = keyed[i].second, out.values[i] = v[keyed[i].second];
        out.grid = with_grid ? CutGrid(out.values.data(), n, 1) : CutGrid();
        return;
    }
    std::vector<uint64_t> key, key2;
    key.reserve(v.size()), row.reserve(v.size());
    for (size_t r = 0; r < v.size(); ++r) {
        if (std::isnan(v[r])) continue;
        key.push_back(key_of(v[r]));
        row.push_back(uint32_t(r));
    }
    const size_t n = key.size();
    constexpr int kDigit = 11;
    constexpr size_t kBuckets = size_t(1) << kDigit;
    std::vector<uint32_t> row2(n), count(kBuckets);
    key2.resize(n);
    for (int shift = 0; shift < 64; shift += kDigit) {
        std::fill(count.begin(), count.end(), 0u);
        for (size_t i = 0; i < n; ++i) count[(key[i] >> shift) & (kBuckets - 1)] += 1;
        if (n == 0 || count[(key[0] >> shift) & (kBuckets - 1)] == n) continue;  // one digit: already in order
        uint32_t at = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            const uint32_t c = count[b];
            count[b] = at, at += c;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint32_t k = count[(key[i] >> shift) & (kBuckets - 1)]++;
            key2[k] = key[i], row2[k] = row[i];
        }
        key.swap(key2), row.swap(row2);
    }
    out.values.resize(n);
    for (size_t i = 0; i < n; ++i) out.values[i] = v[row[i]];
    out.grid = with_grid ? CutGrid(out.values.data(), n, 1) : CutGrid();
}

SortedSample::SortedSample(const std::vector<double> &v, const Sides &sides, size_t slots, size_t missing) {
    ascending_values(v, kept);
    assign(kept, sides, slots, missing);
}

void SortedSample::assign(const Ascending &sorted, const Sides &sides, size_t slots, size_t missing_slot) {
    const std::vector<uint32_t> &order = sorted.order;
    const size_t n = order.size();
    vals = sorted.values.data(), count = n, missing = missing_slot;
    grid = sorted.grid.cells ? &sorted.grid : nullptr;
    const int32_t *bucket = sides.bucket.data();
    auto slot_of_row = [&](size_t p) {
        const int32_t b = bucket[order[p]];
        return b < 0 || size_t(b) >= missing ? missing : size_t(b);
    };
    const size_t words = (n + 63) / 64;
    start.assign(slots + 1, 0);
    uint32_t *counted = start.data() + 1;  // counts per slot, then their running sums
    by_position = sides.continuous && slots < kNoSlot;
    if (by_position) {
        slot_of.resize(words * 64);
        first.resize(slots), last.resize(slots);
        missing_at.clear();
        for (size_t p = 0; p < n; ++p) {
            const size_t s = slot_of_row(p);
            slot_of[p] = uint8_t(s);
            const uint32_t c = counted[s]++;
            if (c == 0) first[s] = uint32_t(p);
            last[s] = uint32_t(p);
            if (s == missing) missing_at.push_back(uint32_t(p));
        }
        std::fill(slot_of.begin() + std::ptrdiff_t(n), slot_of.end(), kNoSlot);
        for (size_t s = 0; s < slots; ++s) start[s + 1] += start[s];
    } else {
        // The slots laid out one after another, each in ascending order of
        // value (a counting sort by slot keeps that order).
        const bool own_values = !sides.continuous;  // a continuous side counts through the taken positions
        // (each position's slot is read twice rather than kept: a copy of
        // the node's size per sample and thread)
        pos.resize(n);
        if (own_values) own.resize(n);
        for (size_t p = 0; p < n; ++p) counted[slot_of_row(p)] += 1;
        for (size_t s = 0; s < slots; ++s) start[s + 1] += start[s];
        std::vector<uint32_t> next(start.begin(), start.end() - 1);
        if (own_values) {
            for (size_t p = 0; p < n; ++p) {
                const uint32_t k = next[slot_of_row(p)]++;
                pos[k] = uint32_t(p), own[k] = vals[p];
            }
        } else {
            for (size_t p = 0; p < n; ++p) pos[next[slot_of_row(p)]++] = uint32_t(p);
        }
    }
    bits.assign(words + 1, 0);
    before.assign(bits.size() + 1, 0);
}

void SortedSample::let_go_above(size_t values) {
    if (std::max({slot_of.capacity(), pos.capacity(), own.capacity(), kept.order.capacity()}) <= values) return;
    vals = nullptr, count = 0, grid = nullptr;
    for (auto *v : {&start, &first, &last, &missing_at, &pos, &before}) std::vector<uint32_t>().swap(*v);
    std::vector<uint8_t>().swap(slot_of);
    std::vector<double>().swap(own);
    std::vector<uint64_t>().swap(bits);
    kept = Ascending();
}

namespace {

// Bit b of the word: whether slot[b] is v, for the 64 slots of one word;
// eight slots at a time in a 64-bit word (the bytes equal to v made zero,
// each zero byte's top bit found without a carry between bytes, the eight
// top bits gathered into one byte by a multiplication).
uint64_t equal_bits(const uint8_t *slot, uint8_t v) {
    uint64_t bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL, kGather = 0x0102040810204080ULL;
        const uint64_t repeated = 0x0101010101010101ULL * v;
        for (int k = 0; k < 8; ++k) {
            uint64_t word;
            std::memcpy(&word, slot + 8 * k, sizeof word);
            const uint64_t x = word ^ repeated;
            const uint64_t zero = ~(((x & kLow) + kLow) | x | kLow);  // 0x80 in each zero byte
            bits |= (((zero >> 7) * kGather) >> 56) << (8 * k);
        }
    } else {
        for (int b = 0; b < 64; ++b) bits |= uint64_t(slot[b] == v) << b;
    }
    return bits;
}

}  // namespace

void SortedSample::take(size_t slot) {
    if (start[slot] == start[slot + 1]) return;
    size_t from;
    if (by_position) {
        from = first[slot] >> 6;
        for (size_t w = from, to = last[slot] >> 6; w <= to; ++w) bits[w] |= equal_bits(slot_of.data() + 64 * w, uint8_t(slot));
    } else {
        for (uint32_t k = start[slot]; k < start[slot + 1]; ++k) bits[pos[k] >> 6] |= uint64_t(1) << (pos[k] & 63);
        from = pos[start[slot]] >> 6;  // a slot's positions ascend
    }
    uint32_t n = before[from];
    for (size_t w = from; w < bits.size(); ++w) before[w] = n, n += uint32_t(__builtin_popcountll(bits[w]));
    before[bits.size()] = n;
}

// ---- Kolmogorov-Smirnov scores of every candidate -----------------------------------------

namespace {

// The side statistics of several candidates in one pass over the node's
// order: each lane of a vector follows one candidate, of its own split column
// or of one shared by all lanes, so a row's sample and run end are read once
// for all of them. A node offers most columns one or two candidates, so lanes
// of several columns fill one pass where a pass per column would leave most
// lanes spare. Per lane the operations are those of ks_statistic (counts,
// k * (1/n) as NumPy's linspace forms it, the differences at run ends, their
// extremes), so each statistic is the same double. A row only moves the
// counts, as integers (eight lanes fill one AVX2 register); the right counts
// are the totals so far less the left ones, and both become doubles at run
// ends, where they are the same whole numbers the statistic's arithmetic
// starts from. Built for three instruction sets; no multiply-add is formed
// (it would round the differences otherwise).
constexpr size_t kSideLanes = 8;
// The double work at run ends in two vectors of four: vectors of eight
// doubles, which AVX2 does not have, were compiled for it through the stack.
constexpr size_t kQuad = 4, kHalves = kSideLanes / kQuad;
typedef double Quad __attribute__((vector_size(kQuad * sizeof(double))));
typedef int32_t QuadInts __attribute__((vector_size(kQuad * sizeof(int32_t))));
typedef int32_t LaneInts __attribute__((vector_size(kSideLanes * sizeof(int32_t))));

struct SideLanes {
    LaneInts at;                                    // the candidate of each lane (-2: a spare lane, no bucket)
    const int32_t *bucket[kSideLanes];              // each lane's split column: its bucket per position in order
    bool shared = false;                            // every lane's column the first one's
    alignas(32) double n1[2][kSideLanes], n2[2][kSideLanes];  // values present per side: comparison, base
    alignas(32) double s1[2][kSideLanes], s2[2][kSideLanes];  // 1 / n (0 for an empty side)
    double d[2][kSideLanes];                        // out: the statistic of each side
};

template <bool Continuous, bool Shared>
__attribute__((always_inline)) inline void side_lanes_over(const uint8_t *comparison, const uint8_t *last, size_t n,
                                                          SideLanes &lanes) {
    const Quad one = Quad{} + 1.0, none = Quad{};
    const LaneInts at = lanes.at;
    const int32_t *const *bucket = lanes.bucket;
    LaneInts l1{}, l2{};  // comparison and base rows on the left of each lane's split so far
    LaneInts t1{}, t2{};  // comparison and base rows on either side of each lane's split so far
    Quad hi_l[kHalves], hi_r[kHalves], lo_l[kHalves], lo_r[kHalves];
    Quad n1l[kHalves], n2l[kHalves], n1r[kHalves], n2r[kHalves], a1[kHalves], a2[kHalves], b1[kHalves], b2[kHalves];
    for (size_t h = 0; h < kHalves; ++h) {
        hi_l[h] = hi_r[h] = none - INFINITY, lo_l[h] = lo_r[h] = none + INFINITY;
        const size_t o = h * kQuad, z = sizeof(Quad);
        std::memcpy(&n1l[h], lanes.n1[0] + o, z), std::memcpy(&n2l[h], lanes.n2[0] + o, z);
        std::memcpy(&n1r[h], lanes.n1[1] + o, z), std::memcpy(&n2r[h], lanes.n2[1] + o, z);
        std::memcpy(&a1[h], lanes.s1[0] + o, z), std::memcpy(&a2[h], lanes.s2[0] + o, z);
        std::memcpy(&b1[h], lanes.s1[1] + o, z), std::memcpy(&b2[h], lanes.s2[1] + o, z);
    }
    for (size_t k = 0; k < n; ++k) {
        // The row counts once, for its sample, on the side its bucket puts
        // it: of a continuous split left up to the candidate's bucket, right
        // above, and on neither without a bucket (-1); of a category split
        // left in the candidate's bucket, right otherwise.
        LaneInts b;
        if constexpr (Shared) b = LaneInts{} + bucket[0][k];
        else
            for (size_t j = 0; j < kSideLanes; ++j) b[j] = bucket[j][k];
        const int32_t is_c = comparison[k] ? 1 : 0;
        LaneInts on = LaneInts{} + 1;
        if constexpr (Continuous) on = (b >= 0) & 1;
        const LaneInts c = on & is_c, x = on - c;
        t1 += c, t2 += x;
        LaneInts left;  // all ones where the row is on the left of the lane's split
        if constexpr (Continuous) left = b <= at;
        else left = b == at;
        l1 += left & c, l2 += left & x;
        if (!last[k]) continue;
        const QuadInts l1q[kHalves] = {__builtin_shufflevector(l1, l1, 0, 1, 2, 3), __builtin_shufflevector(l1, l1, 4, 5, 6, 7)};
        const QuadInts l2q[kHalves] = {__builtin_shufflevector(l2, l2, 0, 1, 2, 3), __builtin_shufflevector(l2, l2, 4, 5, 6, 7)};
        const QuadInts t1q[kHalves] = {__builtin_shufflevector(t1, t1, 0, 1, 2, 3), __builtin_shufflevector(t1, t1, 4, 5, 6, 7)};
        const QuadInts t2q[kHalves] = {__builtin_shufflevector(t2, t2, 0, 1, 2, 3), __builtin_shufflevector(t2, t2, 4, 5, 6, 7)};
        for (size_t h = 0; h < kHalves; ++h) {
            const Quad dl1 = __builtin_convertvector(l1q[h], Quad), dl2 = __builtin_convertvector(l2q[h], Quad);
            const Quad dr1 = __builtin_convertvector(t1q[h], Quad) - dl1, dr2 = __builtin_convertvector(t2q[h], Quad) - dl2;
            const Quad pl = dl1 * a1[h], ql = dl2 * a2[h], pr = dr1 * b1[h], qr = dr2 * b2[h];
            const Quad dl = (dl1 == n1l[h] ? one : pl) - (dl2 == n2l[h] ? one : ql);
            const Quad dr = (dr1 == n1r[h] ? one : pr) - (dr2 == n2r[h] ? one : qr);
            hi_l[h] = hi_l[h] < dl ? dl : hi_l[h], lo_l[h] = dl < lo_l[h] ? dl : lo_l[h];
            hi_r[h] = hi_r[h] < dr ? dr : hi_r[h], lo_r[h] = dr < lo_r[h] ? dr : lo_r[h];
        }
    }
    for (size_t j = 0; j < kSideLanes; ++j) {
        const size_t h = j / kQuad, e = j % kQuad;
        const double hi[2] = {hi_l[h][e], hi_r[h][e]}, lo[2] = {lo_l[h][e], lo_r[h][e]};
        for (int side = 0; side < 2; ++side) {
            const double minus = std::clamp(-lo[side], 0.0, 1.0);
            lanes.d[side][j] = minus > hi[side] ? minus : hi[side];
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), optimize("fp-contract=off")))
#endif
void side_lanes(const uint8_t *comparison, const uint8_t *last, size_t n, bool continuous, SideLanes &lanes) {
    if (lanes.shared) {
        if (continuous) side_lanes_over<true, true>(comparison, last, n, lanes);
        else side_lanes_over<false, true>(comparison, last, n, lanes);
    } else {
        if (continuous) side_lanes_over<true, false>(comparison, last, n, lanes);
        else side_lanes_over<false, false>(comparison, last, n, lanes);
    }
}

// ---- category sides by the runs between a category's rows -----------------------------------
//
// A category candidate's left side is its own rows, few mostly; its right
// side is the node less those rows. Between two of the category's rows (in
// the node's order) its counts are constant, so the right side's difference
// at a run end j is, over a common denominator n1' n2' (its sizes),
//     G_j - (L1 n2' - L2 n1'),    G_j = T1_j n2' - T2_j n1',
// T the node's counts up to j, L the category's: an exact integer whose
// largest value over the runs between two category rows is the largest G_j
// there less a constant. One table of the largest G_j over any range serves
// every candidate of the same sizes (the same counts of category rows),
// and only the run ends near the node's own extremes need it: a category of
// k1 comparison and k2 base values moves each difference by at most
// k1 / n1' + k2 / n2', so a run end further below the node's own largest
// difference than twice that cannot hold the side's largest one.
//
// The statistic is then formed from doubles read at the run ends whose
// exact difference is the side's largest (or smallest): the same operations
// on the same counts as ks_statistic, at every run end that can hold the
// extreme. Differences of two run ends that are not equal differ by at
// least 1 / (n1' n2'), far more than the few units in the last place a
// double difference is off by (the sizes are bounded to keep it so), so a
// run end whose exact difference is smaller gives no larger a double.

// A side's difference of the two empirical distributions at a run end, as
// ks_statistic forms it (no multiply-add: this code is built for the base
// instruction set, which has none).
inline double ecdf_gap(long long c1, long long c2, long long n1, long long n2, double s1, double s2) {
    return (c1 == n1 ? 1.0 : double(c1) * s1) - (c2 == n2 ? 1.0 : double(c2) * s2);
}

// The statistic from a side's largest and smallest difference, as ks_statistic ends.
inline double ks_from(double hi, double lo) {
    const double minus = std::clamp(-lo, 0.0, 1.0);
    return minus > hi ? minus : hi;
}

// The leftmost largest of a fixed array of keys over any range, by a table of
// the leftmost largest over every range of a power of two.
class RangeLargest {
public:
    void build(const int64_t *key, size_t n) {
        key_ = key, n_ = n;
        size_t levels = 1;
        while ((size_t(2) << (levels - 1)) <= n) ++levels;
        at_.resize(levels * n);
        for (size_t i = 0; i < n; ++i) at_[i] = uint32_t(i);
        for (size_t l = 1; l < levels; ++l) {
            const size_t half = size_t(1) << (l - 1), end = n - (size_t(1) << l) + 1;
            const uint32_t *below = at_.data() + (l - 1) * n;
            uint32_t *here = at_.data() + l * n;
            for (size_t i = 0; i < end; ++i) {
                const uint32_t a = below[i], b = below[i + half];
                here[i] = key[a] >= key[b] ? a : b;
            }
        }
    }
    // lo < hi <= n
    uint32_t best(size_t lo, size_t hi) const {
        const size_t l = size_t(63 - __builtin_clzll(uint64_t(hi - lo)));
        const uint32_t a = at_[l * n_ + lo], b = at_[l * n_ + hi - (size_t(1) << l)];
        return key_[a] >= key_[b] ? a : b;
    }

private:
    const int64_t *key_ = nullptr;
    size_t n_ = 0;
    std::vector<uint32_t> at_;
};

// The node's run ends with the counts up to them, and each position's
// count of run ends before it.
struct RunEnds {
    std::vector<uint32_t> t1, t2;  // comparison and base values up to it (positions are 32 bits too)
    int64_t n1 = 0, n2 = 0;        // the node's comparison and base values

    explicit RunEnds(const KsOrder &data) {
        const size_t n = data.order.size();
        int64_t c1 = 0, c2 = 0;
        size_t ends = 0;
        for (size_t k = 0; k < n; ++k) ends += data.last[k] != 0;
        t1.reserve(ends), t2.reserve(ends);
        // Where every value is distinct (most numeric score features) each
        // position ends a run: positions and run ends are the same numbers,
        // and neither table is made.
        const bool distinct = ends == n;
        if (!distinct) before_.resize(n), pos_.reserve(ends);
        for (size_t k = 0; k < n; ++k) {
            if (!distinct) before_[k] = uint32_t(pos_.size());
            c1 += data.comparison[k], c2 += 1 - data.comparison[k];
            if (!data.last[k]) continue;
            if (!distinct) pos_.push_back(uint32_t(k));
            t1.push_back(uint32_t(c1)), t2.push_back(uint32_t(c2));
        }
        n1 = c1, n2 = c2;
    }
    size_t ends() const { return t1.size(); }
    // run end j's position
    uint32_t pos(size_t j) const { return pos_.empty() ? uint32_t(j) : pos_[j]; }
    // the run ends before position k
    uint32_t before(size_t k) const { return before_.empty() ? uint32_t(k) : before_[k]; }

private:
    std::vector<uint32_t> pos_, before_;  // empty where every position ends a run
};

// One category candidate: its positions in the node's order and how many
// of them are comparison values.
struct CategoryRows {
    const uint32_t *at;
    size_t count;
    int64_t k1;  // comparison values among them
    int64_t k2() const { return int64_t(count) - k1; }
};

// The left side of a category (its own rows): its difference is constant
// between two of its rows, so only the stretches holding a run end count.
double category_left(const RunEnds &runs, const CategoryRows &c, const uint8_t *comparison) {
    const int64_t n1 = c.k1, n2 = c.k2();
    const double s1 = 1.0 / double(n1), s2 = 1.0 / double(n2);
    double hi = -INFINITY, lo = INFINITY;
    auto take = [&](int64_t l1, int64_t l2) {
        const double g = ecdf_gap(l1, l2, n1, n2, s1, s2);
        hi = std::max(hi, g), lo = std::min(lo, g);
    };
    if (runs.before(c.at[0]) > 0) take(0, 0);  // run ends before its first row
    int64_t l1 = 0;
    for (size_t t = 0; t < c.count; ++t) {
        l1 += comparison[c.at[t]];
        const bool ends = t + 1 == c.count || runs.before(c.at[t + 1]) > runs.before(c.at[t]);
        if (ends) take(l1, int64_t(t + 1) - l1);
    }
    return ks_from(hi, lo);
}

// The run ends of a taken range between two of a category's rows: their
// range in a SizeGroup, the category's counts there, the largest key and the
// exact difference it gives.
struct Stretch {
    size_t lo, hi;
    int64_t l1, l2, top, value;
};

// The run ends near one extreme of the node's difference, for the candidates
// whose right sides have one size: `key` sign * G over them, ascending by
// position, with the table of its largest over any range.
struct SizeGroup {
    int64_t n1 = 0, n2 = 0;           // the right side's sizes
    std::vector<uint32_t> runs;       // run ends taken, ascending
    std::vector<uint32_t> pos;        // their positions
    std::vector<int64_t> key;
    RangeLargest largest;

    // sign +1: the largest difference, -1: the smallest; `near` the run ends
    // the node's own difference puts near that extreme.
    void build(const RunEnds &r, const uint32_t *near, size_t count, int64_t k1, int64_t k2, int sign) {
        n1 = r.n1 - k1, n2 = r.n2 - k2;
        int64_t top = INT64_MIN;
        for (size_t j = 0; j < count; ++j) top = std::max(top, sign * (r.t1[near[j]] * n2 - r.t2[near[j]] * n1));
        // a category moves G by at most k1 n2' + k2 n1'
        const int64_t floor = top - (k1 * n2 + k2 * n1);
        runs.clear();
        for (size_t j = 0; j < count; ++j)
            if (sign * (r.t1[near[j]] * n2 - r.t2[near[j]] * n1) >= floor) runs.push_back(near[j]);
        std::sort(runs.begin(), runs.end());
        pos.resize(runs.size()), key.resize(runs.size());
        for (size_t j = 0; j < runs.size(); ++j)
            pos[j] = r.pos(runs[j]), key[j] = sign * (r.t1[runs[j]] * n2 - r.t2[runs[j]] * n1);
        largest.build(key.data(), key.size());
    }

    // The candidate's right side's largest (sign +1) or smallest difference.
    double extreme(const RunEnds &r, const CategoryRows &c, const uint8_t *comparison, int sign,
                   std::vector<Stretch> &stretch) const {
        stretch.clear();
        int64_t best = INT64_MIN;
        size_t from = 0;
        int64_t l1 = 0;
        for (size_t t = 0; t <= c.count; ++t) {
            const size_t to =
                t == c.count ? pos.size()
                             : size_t(std::lower_bound(pos.begin() + long(from), pos.end(), c.at[t]) - pos.begin());
            if (to > from) {
                const int64_t l2 = int64_t(t) - l1;
                const int64_t top = key[largest.best(from, to)];
                const int64_t v = top - sign * (l1 * n2 - l2 * n1);
                best = std::max(best, v);
                stretch.push_back({from, to, l1, l2, top, v});
            }
            if (t < c.count) l1 += comparison[c.at[t]];
            from = to;
        }
        // the doubles at every run end whose exact difference is the extreme
        const double s1 = 1.0 / double(n1), s2 = 1.0 / double(n2);
        double out = sign > 0 ? -INFINITY : INFINITY;
        for (const Stretch &st : stretch) {
            if (st.value != best) continue;
            for (size_t at = st.lo; at < st.hi;) {
                const uint32_t j = largest.best(at, st.hi);
                if (key[j] != st.top) break;
                const double g = ecdf_gap(r.t1[runs[j]] - st.l1, r.t2[runs[j]] - st.l2, n1, n2, s1, s2);
                out = sign > 0 ? std::max(out, g) : std::min(out, g);
                at = size_t(j) + 1;
            }
        }
        return out;
    }
};

// The largest G over any range of all the node's run ends, for right sides
// of any sizes: G_j = T1_j n2' - T2_j n1' is linear in the point (T1_j, T2_j),
// so its largest over a range lies on that range's lower convex hull (and
// the smallest, on the upper one). A segment tree keeps both hulls of each
// of its ranges, collinear points included, so every run end that ties the
// largest lies on some hull: G along a hull rises, stays, then falls, and a
// binary search finds its first largest point. Ranges of kScan run ends or
// fewer keep no hulls: a query reads those run ends' counts in place. Where
// the node's difference stays near its extremes over many run ends (a node
// without drift, many rows), the tables of SizeGroup would each hold most of
// them; the tree is built once for every size.
class HullTree {
public:
    explicit HullTree(const RunEnds &r) : x_(r.t1.data()), y_(r.t2.data()), n_(r.t1.size()) {
        while (size_ < n_) size_ <<= 1;
        // Ranges of up to kScan run ends are read straight from the counts:
        // only the nodes above them (those numbered below size_ / kScan, the
        // width of node v being size_ over the power of two at or below v)
        // keep a hull.
        const size_t hulls = size_ / kScan;
        for (int side = 0; side < 2; ++side) {
            start_[side].assign(hulls, 0), len_[side].assign(hulls, 0);
            std::vector<Point> &pts = pts_[side];
            for (size_t v = hulls - 1; v >= 1; --v) {
                const size_t width = size_ / (size_t(1) << (63 - __builtin_clzll(uint64_t(v))));
                if (width <= kScan) continue;
                start_[side][v] = uint32_t(pts.size());
                auto add = [&](const Point q) {
                    // lower hull: a clockwise turn leaves the middle point above; upper: anticlockwise
                    while (pts.size() - start_[side][v] >= 2) {
                        const Point o = pts[pts.size() - 2], a = pts.back();
                        const int64_t cross = (a.x() - o.x()) * (q.y() - o.y()) - (a.y() - o.y()) * (q.x() - o.x());
                        if (side == 0 ? cross < 0 : cross > 0) pts.pop_back();
                        else break;
                    }
                    pts.push_back(q);
                };
                for (size_t child : {2 * v, 2 * v + 1}) {
                    if (width / 2 <= kScan) {
                        const size_t from = child * (width / 2) - size_, to = std::min(from + width / 2, n_);
                        for (size_t j = from; j < to; ++j) add({x_[j], y_[j], uint32_t(j)});
                    } else {
                        // read by place, each point a copy: the hull being built may move the array
                        for (uint32_t i = 0; i < len_[side][child]; ++i) add(pts[start_[side][child] + i]);
                    }
                }
                len_[side][v] = uint32_t(pts.size() - start_[side][v]);
                if (v == 1) break;
            }
        }
    }
    // The largest of sign * G (G with sizes n1', n2') over run ends [lo, hi),
    // and, if asked, every run end there that reaches it.
    int64_t largest(size_t lo, size_t hi, int64_t n1, int64_t n2, int sign, std::vector<uint32_t> *ties) const {
        const int side = sign > 0 ? 0 : 1;
        const int64_t ax = sign * n2, ay = -sign * n1;  // sign * G = ax T1 + ay T2
        int64_t top = INT64_MIN;
        size_t found = 0;
        std::array<std::pair<size_t, size_t>, 128> best;  // per node taken: the node and its first largest point
        std::array<std::pair<size_t, size_t>, 4> scans;    // run ends read straight
        size_t scanned = 0;
        auto scan = [&](size_t from, size_t to) {
            for (size_t j = from; j < to; ++j) top = std::max(top, ax * x_[j] + ay * y_[j]);
            scans[scanned++] = {from, to};
        };
        auto visit = [&](size_t v) {
            const Point *h = pts_[side].data() + start_[side][v];
            size_t a = 0, b = len_[side][v] - 1;  // the first point whose next does not rise
            while (a < b) {
                const size_t m = (a + b) / 2;
                if (ax * (h[m + 1].x() - h[m].x()) + ay * (h[m + 1].y() - h[m].y()) > 0) a = m + 1;
                else b = m;
            }
            top = std::max(top, ax * h[a].x() + ay * h[a].y());
            best[found++] = {v, a};
        };
        // the ends of the range up to a node's width of kScan, read straight
        const size_t head = std::min(hi, (lo + kScan - 1) / kScan * kScan), tail = std::max(head, hi / kScan * kScan);
        scan(lo, head);
        if (tail > head) {
            std::array<size_t, 64> right;
            size_t rights = 0;
            const size_t shift = size_t(__builtin_ctzll(uint64_t(kScan * 2)));
            // nodes of width 2 kScan and more over [head, tail): run ends in blocks of kScan
            size_t l = head / kScan, r = tail / kScan;
            if (l & 1) scan(l * kScan, (l + 1) * kScan), ++l;
            if (r & 1) --r, scan(r * kScan, (r + 1) * kScan);
            for (size_t L = (l >> 1) + (size_ >> shift), R = (r >> 1) + (size_ >> shift); L < R; L >>= 1, R >>= 1) {
                if (L & 1) visit(L++);
                if (R & 1) right[rights++] = --R;
            }
            while (rights) visit(right[--rights]);
        }
        scan(tail, hi);
        if (!ties) return top;
        ties->clear();
        for (size_t k = 0; k < scanned; ++k)
            for (size_t j = scans[k].first; j < scans[k].second; ++j)
                if (ax * x_[j] + ay * y_[j] == top) ties->push_back(uint32_t(j));
        for (size_t k = 0; k < found; ++k) {
            const auto [v, a] = best[k];
            const Point *h = pts_[side].data() + start_[side][v];
            for (size_t i = a; i < len_[side][v] && ax * h[i].x() + ay * h[i].y() == top; ++i) ties->push_back(h[i].at);
        }
        return top;
    }

private:
    static constexpr size_t kScan = 16;
    // (counts and positions fit 32 bits; they are read as 64-bit numbers)
    struct Point {
        uint32_t cx, cy, at;
        int64_t x() const { return cx; }
        int64_t y() const { return cy; }
    };
    const uint32_t *x_, *y_;
    size_t n_, size_ = kScan * 2;
    std::vector<Point> pts_[2];
    std::vector<uint32_t> start_[2], len_[2];
};

// A category candidate's right side's largest (sign +1) or smallest
// difference, as a double: per stretch between two of its rows (its
// counts constant there) the largest G, then the doubles at every run end
// of the stretches whose exact difference is the side's extreme.
double hull_extreme(const RunEnds &r, const HullTree &tree, const CategoryRows &c, const uint8_t *comparison,
                    int sign, std::vector<uint32_t> &ties, std::vector<Stretch> &stretch) {
    const int64_t n1 = r.n1 - c.k1, n2 = r.n2 - c.k2();
    stretch.clear();
    int64_t best = INT64_MIN;
    size_t from = 0;
    int64_t l1 = 0;
    for (size_t t = 0; t <= c.count; ++t) {
        const size_t to = t == c.count ? r.t1.size() : size_t(r.before(c.at[t]));
        if (to > from) {
            const int64_t l2 = int64_t(t) - l1;
            const int64_t top = tree.largest(from, to, n1, n2, sign, nullptr);
            const int64_t v = top - sign * (l1 * n2 - l2 * n1);
            best = std::max(best, v);
            stretch.push_back({from, to, l1, l2, top, v});
        }
        if (t < c.count) l1 += comparison[c.at[t]];
        from = std::max(from, to);
    }
    const double s1 = 1.0 / double(n1), s2 = 1.0 / double(n2);
    double out = sign > 0 ? -INFINITY : INFINITY;
    for (const Stretch &st : stretch) {
        if (st.value != best) continue;
        tree.largest(st.lo, st.hi, n1, n2, sign, &ties);
        for (uint32_t j : ties) {
            const double gap = ecdf_gap(r.t1[j] - st.l1, r.t2[j] - st.l2, n1, n2, s1, s2);
            out = sign > 0 ? std::max(out, gap) : std::min(out, gap);
        }
    }
    return out;
}

// Work of side_lanes per candidate and position (a pass serves kSideLanes
// candidates), against which the runs' work is weighed, in the same units.
constexpr double kLaneWork = 0.5;

}  // namespace

// The node's run ends, their own differences ascending and the hull tree, each
// made on first use.
struct KsNodeRuns::Impl {
    const KsOrder &data;
    std::once_flag runs_made, own_made, tree_made;
    std::optional<RunEnds> runs_;
    Ascending own_;
    std::optional<HullTree> tree_;

    explicit Impl(const KsOrder &d) : data(d) {}
    const RunEnds &runs() {
        std::call_once(runs_made, [&] { runs_.emplace(data); });
        return *runs_;
    }
    // The node's own difference at every run end, ascending (n1, n2: the
    // node's comparison and base values, both above 0).
    const Ascending &own(int64_t n1, int64_t n2) {
        std::call_once(own_made, [&] { own_differences(runs(), n1, n2, own_); });
        return own_;
    }
    const HullTree &tree() {
        std::call_once(tree_made, [&] { tree_.emplace(runs()); });
        return *tree_;
    }
    static void own_differences(const RunEnds &runs, int64_t n1, int64_t n2, Ascending &out) {
        const size_t ends = runs.ends();
        std::vector<double> z(ends);
        for (size_t r = 0; r < ends; ++r) z[r] = double(runs.t1[r]) / double(n1) - double(runs.t2[r]) / double(n2);
        ascending_values(z, out, false);
    }
};

KsNodeRuns::KsNodeRuns(const KsOrder &data) : impl_(std::make_unique<Impl>(data)) {}
KsNodeRuns::~KsNodeRuns() = default;

namespace {

// The statistics of the category candidates (indices into `asked`) that the
// runs measure for less work than side_lanes (all of them for
// KsMethod::Runs, none for KsMethod::Lanes); the others go to `rest`.
void category_runs(const KsOrder &data, const std::vector<int32_t> &bucket, size_t candidates,
                   const std::vector<size_t> &asked, const std::vector<std::array<long long, 2>> &n1s,
                   const std::vector<std::array<long long, 2>> &n2s, const std::vector<std::array<bool, 2>> &want,
                   KsMethod method, std::vector<std::array<double, 2>> &both_d, std::vector<size_t> &rest,
                   KsNodeRuns *shared) {
    rest.clear();
    const size_t n = data.order.size();
    auto all_to_lanes = [&] {
        rest.resize(asked.size());
        std::iota(rest.begin(), rest.end(), size_t(0));
    };
    if (method == KsMethod::Lanes || asked.empty()) return all_to_lanes();
    const uint8_t *comparison = data.comparison.data();
    int64_t n1 = 0;
    for (size_t k = 0; k < n; ++k) n1 += comparison[k];
    const int64_t n2 = int64_t(n) - n1;
    // Each candidate's sizes and the least work the runs could take for it
    // (a few steps a row): not worth their set-up, side_lanes does them all.
    std::vector<std::array<int64_t, 2>> k12(asked.size());
    double saved = 0;
    for (size_t a = 0; a < asked.size(); ++a) {
        k12[a] = want[a][0] ? std::array<int64_t, 2>{n1s[a][0], n2s[a][0]}
                            : std::array<int64_t, 2>{n1 - n1s[a][1], n2 - n2s[a][1]};
        saved += std::max(0.0, kLaneWork * double(n) - 20.0 * double(k12[a][0] + k12[a][1] + 2));
    }
    if (method == KsMethod::Auto && saved < 20.0 * double(n)) return all_to_lanes();

    // the candidates' positions, each ascending
    std::vector<uint32_t> start(candidates + 1, 0), at(n);
    for (size_t k = 0; k < n; ++k)
        if (bucket[k] >= 0 && size_t(bucket[k]) < candidates) start[size_t(bucket[k]) + 1] += 1;
    for (size_t c = 0; c < candidates; ++c) start[c + 1] += start[c];
    {
        std::vector<uint32_t> next(start.begin(), start.end() - 1);
        for (size_t k = 0; k < n; ++k)
            if (bucket[k] >= 0 && size_t(bucket[k]) < candidates) at[next[size_t(bucket[k])]++] = uint32_t(k);
    }
    std::optional<RunEnds> own_runs;  // without a shared one: this column's own
    const RunEnds &runs = shared ? shared->impl().runs() : own_runs.emplace(data);
    std::vector<CategoryRows> rows(asked.size());
    for (size_t a = 0; a < asked.size(); ++a) {
        const size_t i = asked[a];
        CategoryRows &c = rows[a];
        c.at = at.data() + start[i], c.count = start[i + 1] - start[i], c.k1 = 0;
        for (size_t t = 0; t < c.count; ++t) c.k1 += comparison[c.at[t]];
    }
    // The node's own difference at every run end, ascending, for the run ends
    // near its extremes.
    const size_t ends = runs.ends();
    Ascending own_local;
    const Ascending *own = &own_local;
    bool any_right = false;
    for (size_t a = 0; a < asked.size(); ++a) any_right = any_right || want[a][1];
    if (any_right && n1 > 0 && n2 > 0) {
        if (shared) own = &shared->impl().own(n1, n2);
        else KsNodeRuns::Impl::own_differences(runs, n1, n2, own_local);
    }
    // The right sides by groups of one size.
    std::unordered_map<uint64_t, std::vector<size_t>> groups;
    for (size_t a = 0; a < asked.size(); ++a) {
        const CategoryRows &c = rows[a];
        // sizes as the caller counted them, or side_lanes measures the candidate
        const bool fits = (!want[a][0] || (n1s[a][0] == c.k1 && n2s[a][0] == c.k2())) &&
                          (!want[a][1] || (n1s[a][1] == n1 - c.k1 && n2s[a][1] == n2 - c.k2()));
        if (!fits || c.count == 0) {
            rest.push_back(a);
            continue;
        }
        if (want[a][1]) {
            groups[(uint64_t(c.k1) << 32) | uint64_t(c.k2())].push_back(a);
            continue;
        }
        if (method == KsMethod::Auto && 4.0 * double(c.count) >= kLaneWork * double(n)) {
            rest.push_back(a);
            continue;
        }
        both_d[a] = {category_left(runs, c, comparison), 0.0};
    }
    SizeGroup high, low;
    std::vector<Stretch> stretch;
    std::vector<uint32_t> ties;
    std::optional<HullTree> own_tree;  // without a shared one: this column's own
    const HullTree *tree = nullptr;
    const double depth = std::log2(double(ends) + 2);
    for (const auto &[sizes, group] : groups) {
        const int64_t k1 = rows[group[0]].k1, k2 = rows[group[0]].k2(), m1 = n1 - k1, m2 = n2 - k2;
        // exact differences of run ends 1 / (n1' n2') apart stay apart as doubles
        if (double(m1) * double(m2) >= 0x1p45) {
            rest.insert(rest.end(), group.begin(), group.end());
            continue;
        }
        // The run ends whose own difference lies within twice the category's
        // reach of the node's extremes (with room for the doubles' rounding).
        const double reach = 2 * (double(k1) / double(m1) + double(k2) / double(m2)) * (1 + 1e-9) + 1e-12;
        const double *z = own->values.data();
        const size_t count_high = size_t(z + ends - std::lower_bound(z, z + ends, z[ends - 1] - reach));
        const size_t count_low = size_t(std::upper_bound(z, z + ends, z[0] + reach) - z);
        // The work of the table of those run ends for this group, against
        // that of the tree of all of them (built once, for every group).
        double near_work = 0, tree_work = 0, left_work = 0;
        for (size_t count : {count_high, count_low}) near_work += double(count) * (4 + std::log2(double(count) + 1));
        for (size_t a : group) {
            near_work += double(rows[a].count + 1) * 2 * (std::log2(double(count_high + count_low) + 2) + 6);
            tree_work += double(rows[a].count + 1) * 4 * depth * 8;
            left_work += want[a][0] ? 4.0 * double(rows[a].count) : 0.0;
        }
        const bool by_tree = tree_work < near_work;
        if (method == KsMethod::Auto &&
            std::min(near_work, tree_work) + left_work >= kLaneWork * double(n) * double(group.size())) {
            rest.insert(rest.end(), group.begin(), group.end());
            continue;
        }
        if (by_tree) {
            if (!tree) tree = shared ? &shared->impl().tree() : &own_tree.emplace(runs);
            for (size_t a : group) {
                const CategoryRows &c = rows[a];
                const double right = ks_from(hull_extreme(runs, *tree, c, comparison, 1, ties, stretch),
                                             hull_extreme(runs, *tree, c, comparison, -1, ties, stretch));
                both_d[a] = {want[a][0] ? category_left(runs, c, comparison) : 0.0, right};
            }
            continue;
        }
        high.build(runs, own->order.data() + (ends - count_high), count_high, k1, k2, 1);
        low.build(runs, own->order.data(), count_low, k1, k2, -1);
        for (size_t a : group) {
            const CategoryRows &c = rows[a];
            const double right = ks_from(high.extreme(runs, c, comparison, 1, stretch),
                                         low.extreme(runs, c, comparison, -1, stretch));
            both_d[a] = {want[a][0] ? category_left(runs, c, comparison) : 0.0, right};
        }
    }
    std::sort(rest.begin(), rest.end());
}

}  // namespace

namespace {

// One split column's part of a node's statistics while they are measured:
// its buckets in the node's order and the sides to measure.
struct ColumnSides {
    KsSides s;
    bool continuous = false;
    std::vector<int32_t> bucket;                    // per position in order
    std::vector<size_t> asked;                      // candidates with a side to measure
    std::vector<std::array<long long, 2>> n1s, n2s;  // their sides' sizes
    std::vector<std::array<double, 2>> both_d;      // their sides' statistics, as measured
    std::vector<size_t> lane;                       // those left to the lanes (indices into `asked`)
};

// The node's missing score values: 1 where a row's value is NaN.
std::vector<uint8_t> missing_of(const std::vector<double> &v) {
    std::vector<uint8_t> out(v.size());
    for (size_t r = 0; r < v.size(); ++r) out[r] = std::isnan(v[r]);
    return out;
}

// Row and present-value counts of every side: the test takes the values
// present, as the measure does; a side without any is NaN. Of a continuous
// split the rows without a bucket are on neither side; of a category split
// they are on the right.
struct SlotCounts {
    std::vector<long long> rows, present;
    SlotCounts(const Sides &s, const std::vector<uint8_t> &missing) : rows(s.candidates + 2), present(s.candidates + 2) {
        const size_t none = s.candidates + 1;
        for (size_t r = 0; r < s.bucket.size(); ++r) {
            const size_t slot = s.bucket[r] < 0 ? none : size_t(s.bucket[r]);
            rows[slot] += 1, present[slot] += 1 - missing[r];
        }
    }
};

ColumnSides column_sides(const KsOrder &data, const std::vector<uint8_t> &fx, const std::vector<uint8_t> &fy,
                         const Sides &sx, const Sides &sy, long long m, KsMethod method, KsNodeRuns *shared) {
    ColumnSides c;
    KsSides &s = c.s;
    c.continuous = sx.continuous;
    const size_t nx = sx.bucket.size();
    const SlotCounts cx(sx, fx), cy(sy, fy);
    const size_t n = data.order.size();
    c.bucket.resize(n);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t p = data.order[k];
        c.bucket[k] = p < nx ? sx.bucket[p] : sy.bucket[p - nx];
    }
    // per candidate the left side's and the right side's (rows, present) of both samples
    const size_t none = sx.candidates + 1;
    long long all_x[2] = {0, 0}, all_y[2] = {0, 0}, in_x[2] = {0, 0}, in_y[2] = {0, 0};
    for (size_t k = 0; k <= none; ++k) {
        all_x[0] += cx.rows[k], all_x[1] += cx.present[k], all_y[0] += cy.rows[k], all_y[1] += cy.present[k];
        if (k == none) continue;
        in_x[0] += cx.rows[k], in_x[1] += cx.present[k], in_y[0] += cy.rows[k], in_y[1] += cy.present[k];
    }
    long long below_x[2] = {0, 0}, below_y[2] = {0, 0};
    s.slot.assign(sx.candidates, {kKsNone, kKsNone});
    for (size_t i = 0; i < sx.candidates; ++i) {
        long long lx[2], ly[2], rx[2], ry[2];  // (rows, present)
        if (sx.continuous) {
            below_x[0] += cx.rows[i], below_x[1] += cx.present[i], below_y[0] += cy.rows[i], below_y[1] += cy.present[i];
            for (int j = 0; j < 2; ++j)
                lx[j] = below_x[j], ly[j] = below_y[j], rx[j] = in_x[j] - below_x[j], ry[j] = in_y[j] - below_y[j];
        } else {
            lx[0] = cx.rows[i], lx[1] = cx.present[i], ly[0] = cy.rows[i], ly[1] = cy.present[i];
            for (int j = 0; j < 2; ++j) rx[j] = all_x[j] - lx[j], ry[j] = all_y[j] - ly[j];
        }
        const long long nl = lx[0], nr = rx[0];
        s.rows_left.push_back(nl), s.rows_right.push_back(nr);
        if (nl < 2 || nr < 2) continue;
        s.scored.push_back(i);
        const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
        std::array<long long, 2> n1{}, n2{};
        bool any = false;
        for (int side = 0; side < 2; ++side) {
            if (!(both || (side == 0) == (nl >= m))) continue;  // a side that does not count is not scored
            // the values present: the comparison rows are the first sample
            n1[side] = side == 0 ? ly[1] : ry[1], n2[side] = side == 0 ? lx[1] : rx[1];
            if (n1[side] == 0 || n2[side] == 0) {
                s.slot[i][side] = kKsNan;
                continue;
            }
            s.slot[i][side] = 0;
            any = true;
        }
        if (!any) continue;
        c.asked.push_back(i), c.n1s.push_back(n1), c.n2s.push_back(n2);
    }
    // Category candidates by the runs between their rows where that is less
    // work; the rest by the lanes.
    c.both_d.resize(c.asked.size());
    if (sx.continuous) {
        c.lane.resize(c.asked.size());
        std::iota(c.lane.begin(), c.lane.end(), size_t(0));
    } else {
        std::vector<std::array<bool, 2>> want(c.asked.size());
        for (size_t a = 0; a < c.asked.size(); ++a)
            want[a] = {s.slot[c.asked[a]][0] == 0, s.slot[c.asked[a]][1] == 0};
        category_runs(data, c.bucket, sx.candidates, c.asked, c.n1s, c.n2s, want, method, c.both_d, c.lane, shared);
    }
    return c;
}

// The lanes of several columns of one kind (continuous or not), kSideLanes
// at a time in the columns' order; a pass of one column's lanes reads its
// buckets once for all of them.
void measure_lanes(const KsOrder &data, const std::vector<ColumnSides *> &columns) {
    std::vector<std::pair<ColumnSides *, size_t>> pool;  // (column, index into its `asked`)
    for (ColumnSides *c : columns)
        for (size_t a : c->lane) pool.push_back({c, a});
    if (pool.empty()) return;
    const bool continuous = columns.front()->continuous;
    SideLanes lanes;
    for (size_t from = 0; from < pool.size(); from += kSideLanes) {
        lanes.shared = true;
        for (size_t j = 0; j < kSideLanes; ++j) {
            const bool real = from + j < pool.size();  // a spare lane follows a candidate no bucket is
            const auto [c, a] = pool[real ? from + j : from];
            lanes.at[j] = real ? int32_t(c->asked[a]) : -2;
            lanes.bucket[j] = c->bucket.data();
            lanes.shared = lanes.shared && lanes.bucket[j] == lanes.bucket[0];
            for (int side = 0; side < 2; ++side) {
                const long long c1 = real ? c->n1s[a][side] : 0, c2 = real ? c->n2s[a][side] : 0;
                lanes.n1[side][j] = double(c1), lanes.n2[side][j] = double(c2);
                lanes.s1[side][j] = c1 > 0 ? 1.0 / double(c1) : 0.0, lanes.s2[side][j] = c2 > 0 ? 1.0 / double(c2) : 0.0;
            }
        }
        side_lanes(data.comparison.data(), data.last.data(), data.order.size(), continuous, lanes);
        for (size_t j = 0; j < kSideLanes && from + j < pool.size(); ++j) {
            const auto [c, a] = pool[from + j];
            c->both_d[a] = {lanes.d[0][j], lanes.d[1][j]};
        }
    }
}

// Both sides' statistics kept in the candidates' order.
KsSides finished(ColumnSides &&c) {
    KsSides s = std::move(c.s);
    for (size_t a = 0; a < c.asked.size(); ++a) {
        const size_t i = c.asked[a];
        for (int side = 0; side < 2; ++side) {
            if (s.slot[i][side] != 0) continue;
            s.slot[i][side] = (long long)s.d.size();
            s.d.push_back(c.both_d[a][side]);
            s.n1.push_back(c.n1s[a][side]);
            s.n2.push_back(c.n2s[a][side]);
        }
    }
    return s;
}

}  // namespace

KsSides ks_sides(const KsOrder &data, const std::vector<double> &vx, const std::vector<double> &vy, const Sides &sx,
                 const Sides &sy, long long m, KsMethod method) {
    return std::move(ks_sides_of_columns(data, vx, vy, {{&sx, &sy}}, m, method).front());
}

std::vector<KsSides> ks_sides_of_columns(const KsOrder &data, const std::vector<double> &vx,
                                         const std::vector<double> &vy,
                                         const std::vector<std::pair<const Sides *, const Sides *>> &columns,
                                         long long m, KsMethod method, KsNodeRuns *shared) {
    const std::vector<uint8_t> fx = missing_of(vx), fy = missing_of(vy);
    std::vector<ColumnSides> each;
    each.reserve(columns.size());
    for (const auto &[sx, sy] : columns) each.push_back(column_sides(data, fx, fy, *sx, *sy, m, method, shared));
    for (bool continuous : {true, false}) {
        std::vector<ColumnSides *> kind;
        for (ColumnSides &c : each)
            if (c.continuous == continuous) kind.push_back(&c);
        measure_lanes(data, kind);
    }
    std::vector<KsSides> out;
    out.reserve(each.size());
    for (ColumnSides &c : each) out.push_back(finished(std::move(c)));
    return out;
}

namespace {

using Score = std::optional<double>;

// The p-values of the scored sides, computed as the search asks for them.
struct KsPValues {
    const KsSides &s;
    const KsSettle &settle;
    std::vector<double> p = std::vector<double>(s.d.size(), NAN);
    std::vector<uint8_t> known = std::vector<uint8_t>(s.d.size());
    // Sides whose count stopped on showing the p-value above the limit it was
    // asked with. Limits only fall as the search goes on (the best value only
    // falls), so such a side stays above every later limit.
    std::vector<uint8_t> above = std::vector<uint8_t>(s.d.size());
    // Sides whose value is their exact count's (not SciPy's settle).
    std::vector<uint8_t> counted = std::vector<uint8_t>(s.d.size());
    // ks_p_estimate's values already formed (the first limit's), for their counts
    std::vector<std::optional<std::optional<double>>> estimate =
        std::vector<std::optional<std::optional<double>>>(s.d.size());
    // The first side of the same statistic and sizes, whose value is this
    // side's too: a node less one small category has about the same sides
    // for thousands of categories, and many are the same side (the rows of
    // the category lie off the point where the distributions differ most).
    std::vector<size_t> twin = twins();
    // Sides of the same sizes that the exact count settles: the p-value of
    // the larger statistic is the smaller (its event is part of the
    // other's), so a side shown above a limit shows every side of its sizes
    // with a statistic at most its own above it as well. Per side its
    // statistic on the count's lattice and its sizes' group; per group the
    // largest such statistic shown above (-1: none). (Only limits below 1/2:
    // a count of a p-value near 1 may leave [0, 1] and be settled otherwise.)
    std::vector<int64_t> lattice = std::vector<int64_t>(s.d.size(), -1);
    std::vector<int64_t> above_at;  // (before `group`, which sizes it)
    std::vector<size_t> group = size_groups();
    std::mutex lock;  // a side's entries once known, shared with its twins

    std::vector<size_t> size_groups() {
        std::vector<size_t> out(s.d.size(), SIZE_MAX);
        std::unordered_map<uint64_t, size_t> of;
        for (size_t k = 0; k < s.d.size(); ++k) {
            const int64_t n1 = s.n1[k], n2 = s.n2[k];
            if (std::max(n1, n2) > kExactMaxRows || n1 < 1 || n2 < 1 || !(s.d[k] >= 0 && s.d[k] <= 1)) continue;
            const int64_t g = std::gcd(n1, n2);
            lattice[k] = (int64_t)std::nearbyint(s.d[k] * (double)((n1 / g) * n2));  // as the count rounds it
            out[k] = of.try_emplace((uint64_t(n1) << 32) | uint64_t(n2), of.size()).first->second;
        }
        above_at.assign(of.size(), -1);
        return out;
    }
    // Side k shown above a limit (`lock` held).
    void shown_above(size_t k, double stop_log) {
        above[k] = 1;
        if (group[k] != SIZE_MAX && stop_log < std::log(0.5)) above_at[group[k]] = std::max(above_at[group[k]], lattice[k]);
    }
    // The search begins again without its limits.
    void forget_above() {
        std::fill(above.begin(), above.end(), uint8_t(0));
        std::fill(above_at.begin(), above_at.end(), int64_t(-1));
    }

    std::vector<size_t> twins() const {
        std::vector<size_t> out(s.d.size());
        std::unordered_map<uint64_t, std::vector<size_t>> seen;
        for (size_t k = 0; k < s.d.size(); ++k) {
            uint64_t bits;
            std::memcpy(&bits, &s.d[k], sizeof bits);
            const uint64_t key = bits ^ (uint64_t(s.n1[k]) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(s.n2[k]) << 29);
            out[k] = k;
            for (size_t j : seen[key])
                if (std::memcmp(&s.d[j], &s.d[k], sizeof(double)) == 0 && s.n1[j] == s.n1[k] && s.n2[j] == s.n2[k]) {
                    out[k] = j;
                    break;
                }
            if (out[k] == k) seen[key].push_back(k);
        }
        return out;
    }
    // Whether side k still needs a value: none known, not shown above by a
    // side of its sizes, and none its twin's (which it then takes).
    bool needs(size_t k) {
        std::lock_guard<std::mutex> held(lock);
        if (known[k] || above[k]) return false;
        if (group[k] != SIZE_MAX && lattice[k] <= above_at[group[k]]) {
            above[k] = 1;
            return false;
        }
        const size_t t = twin[k];
        if (t == k || (!known[t] && !above[t])) return true;
        p[k] = p[t], known[k] = known[t], above[k] = above[t], counted[k] = counted[t];
        return false;
    }
    // Hands a side's value on to its twin, unless the twin has one (`lock` held).
    void to_twin(size_t k) {
        const size_t t = twin[k];
        if (t == k) return;
        if (known[t] || above[t]) return;
        p[t] = p[k], known[t] = known[k], above[t] = above[k], counted[t] = counted[k];
    }

    // `stop_log` limits the counts of the sides asked for.
    void ask(const std::vector<size_t> &asked, double stop_log = INFINITY);
    // Of the sides given, those over kExactMaxRows a side (no count settles
    // them) in one call of the settle step, before anyone asks for them.
    void settle_large(const std::vector<size_t> &sides);
    // The settle step's values of the sides given (one call).
    void settle_now(const std::vector<size_t> &sides);
    Score score(long long at) const {
        if (at == kKsNone) return std::nullopt;
        if (at == kKsNan) return NAN;
        return p[size_t(at)];
    }
};

void KsPValues::ask(const std::vector<size_t> &asked, double stop_log) {
    std::vector<size_t> sides;
    for (size_t k : asked)
        if (needs(k)) sides.push_back(k);
    if (sides.empty()) return;
    std::vector<ExactJob> jobs;
    for (size_t j = 0; j < sides.size(); ++j)
        jobs.push_back({s.d[sides[j]], s.n1[sides[j]], s.n2[sides[j]], stop_log, {}, estimate[sides[j]]});
    exact_p_values(jobs);
    // SciPy for what the exact count does not settle (large samples, or
    // a count that leaves [0, 1], where SciPy falls back and warns).
    std::vector<size_t> rest;
    std::unique_lock<std::mutex> held(lock);
    for (size_t j = 0; j < sides.size(); ++j) {
        if (jobs[j].p && *jobs[j].p == INFINITY) shown_above(sides[j], stop_log);
        else if (jobs[j].p) p[sides[j]] = *jobs[j].p, known[sides[j]] = 1, counted[sides[j]] = 1;
        else rest.push_back(sides[j]);
        if (jobs[j].p) to_twin(sides[j]);
    }
    held.unlock();
    if (!rest.empty()) settle_now(rest);
}

void KsPValues::settle_large(const std::vector<size_t> &sides) {
    // (not the sides SciPy gives Durbin's matrix: each costs SciPy
    // milliseconds, and their p-values lie so near 1 that the best found
    // meanwhile mostly passes them over)
    std::vector<size_t> large;
    for (size_t k : sides)
        if (std::max(s.n1[k], s.n2[k]) > kExactMaxRows && !ks_durbin_matrix(s.d[k], s.n1[k], s.n2[k]) && needs(k))
            large.push_back(k);
    if (!large.empty()) settle_now(large);
}

void KsPValues::settle_now(const std::vector<size_t> &sides) {
    // one value per set of twins among them
    std::vector<double> dd, out;
    std::vector<int64_t> a, b;
    std::vector<size_t> asked, slot(sides.size());
    std::unordered_map<size_t, size_t> of_twin;
    for (size_t j = 0; j < sides.size(); ++j) {
        const size_t k = sides[j];
        const auto [at, fresh] = of_twin.try_emplace(twin[k], asked.size());
        slot[j] = at->second;
        if (!fresh) continue;
        asked.push_back(k);
        dd.push_back(s.d[k]), a.push_back(s.n1[k]), b.push_back(s.n2[k]);
    }
    settle(dd, a, b, out);
    std::lock_guard<std::mutex> held(lock);
    for (size_t j = 0; j < sides.size(); ++j) {
        p[sides[j]] = out.at(slot[j]), known[sides[j]] = 1;
        to_twin(sides[j]);
    }
}

// Smallest p-value first: candidates in the order of their bounds, until a
// bound exceeds the best value found (or, that being 0, until no p-value
// could underflow to 0 as well). Of a candidate whose two sides count, the
// side with the smaller bound is asked first, and the other only when it
// could still be smaller than both the first and the best.
//
// `best` is the best value already held (NaN: none): a candidate shown above
// it is passed over too. Returns the best value at the end.
//
// On `workers` threads the candidates are taken in the same order, each by
// the next thread free, and every count is limited by the best value at the
// time it is asked for. The best only falls, and each candidate is judged
// against a best value some candidate holds, so a candidate is passed over
// only when its score exceeds the final best; what else is scored depends
// on timing, and the caller keeps only the scores at most the final best.
// So every candidate that reaches or ties the final best is scored exactly
// in whatever order the threads take them and whatever limit each saw, and
// the caller's choice among them (the first smallest) is the same in every
// run. `shuffle` (not 0) takes the queue in a shuffled order instead.
double smallest_first(KsPValues &pv, long long m, std::vector<Score> &result, double best = NAN,
                      unsigned workers = 1, uint64_t shuffle = 0) {
    const KsSides &s = pv.s;
    const std::vector<double> &p = pv.p;
    const std::vector<uint8_t> &above = pv.above;
    auto limit_of = [](double v) { return v > 0 ? std::log(v) + 1e-6 * (1 + std::fabs(std::log(v))) : -700.0; };
    // Each side's quick bound orders the queue and passes over the sides far
    // from the best (on a node of many split columns nearly all of them);
    // its full bound, a tighter one, is formed only for the candidates
    // scored, when first asked. Both never exceed the p-value.
    std::vector<double> quick_bound(s.d.size());
    constexpr size_t kBoundsPerTask = 128;
    // (once per set of twins: a twin's bound is its first's)
    std::vector<size_t> firsts;
    for (size_t k = 0; k < s.d.size(); ++k)
        if (pv.twin[k] == k) firsts.push_back(k);
    on_workers((firsts.size() + kBoundsPerTask - 1) / kBoundsPerTask, workers, [&](size_t t) {
        for (size_t j = t * kBoundsPerTask, e = std::min(firsts.size(), j + kBoundsPerTask); j < e; ++j) {
            const size_t k = firsts[j];
            quick_bound[k] = log_p_bound(s.d[k], s.n1[k], s.n2[k], true);
        }
    });
    for (size_t k = 0; k < s.d.size(); ++k) quick_bound[k] = quick_bound[pv.twin[k]];
    std::unique_ptr<std::atomic<double>[]> full_bound(new std::atomic<double>[s.d.size()]);
    for (size_t k = 0; k < s.d.size(); ++k) full_bound[k].store(NAN, std::memory_order_relaxed);
    // (whichever thread asks first forms it; another asking meanwhile forms the same value)
    auto side_bound = [&](long long at) {
        std::atomic<double> &kept = full_bound[pv.twin[size_t(at)]];
        double b = kept.load(std::memory_order_relaxed);
        if (std::isnan(b)) {
            const size_t k = pv.twin[size_t(at)];
            b = log_p_bound(s.d[k], s.n1[k], s.n2[k]);
            kept.store(b, std::memory_order_relaxed);
        }
        return b;
    };
    // A candidate without a p-value to ask for is NaN (its counting side, or
    // a left side that counts with the right): first, and cheap.
    std::vector<double> bound(result.size(), -INFINITY);
    for (size_t i : s.scored) {
        const auto [l, r] = s.slot[i];
        if (l == kKsNan && r != kKsNone) continue;
        double b = INFINITY;
        for (long long at : {l, r})
            if (at >= 0) b = std::min(b, quick_bound[size_t(at)]);
        if (b != INFINITY) bound[i] = b;
    }
    std::vector<size_t> queue(s.scored);
    std::stable_sort(queue.begin(), queue.end(), [&](size_t a, size_t b) { return bound[a] < bound[b]; });
    // The places of the queue in the order they are taken: the queue's own,
    // or (to show that the answer does not depend on it) a shuffle of it.
    std::vector<size_t> taken(queue.size());
    std::iota(taken.begin(), taken.end(), size_t(0));
    if (shuffle) {
        uint64_t state = shuffle;
        for (size_t k = taken.size(); k > 1; --k) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            std::swap(taken[k - 1], taken[size_t((state >> 33) % k)]);
        }
    }
    // A count asked with a limit may stop once it shows its p-value above
    // it (`above`): such a side cannot give the best value, nor tie it.
    // Candidate i's score against the best value `best` (NaN: none), or
    // nothing when it is shown above it.
    // The candidate whose side set the first limit (below): most often the
    // node's best, whose other side then gives its child's score.
    size_t prime = SIZE_MAX;
    auto score = [&](size_t i, double best) -> Score {
        const double best_log = std::isnan(best) ? INFINITY : limit_of(best);
        const auto [l, r] = s.slot[i];
        const long long nl = s.rows_left[i], nr = s.rows_right[i];
        if (l == kKsNan && r != kKsNone) return NAN;
        if (l >= 0 && r >= 0) {
            const long long first = side_bound(l) <= side_bound(r) ? l : r, second = l + r - first;
            pv.ask({size_t(first)}, best_log);
            if (above[size_t(first)]) {
                // The first side exceeds the best: the candidate's score (the
                // smaller side) can reach the best only through the second.
                if (side_bound(second) > best_log) return std::nullopt;
                pv.ask({size_t(second)}, best_log);
                if (above[size_t(second)]) return std::nullopt;
                // A NaN left side is kept over any right one (see choose_side).
                const double ps = p[size_t(second)];
                if (!(ps <= best) && !(std::isnan(ps) && second == l)) return std::nullopt;
                return ps;
            }
            const double pf = p[size_t(first)];
            if (i == prime) {
                // Its other side in full, on this worker, while the others
                // go on: the child on that side would otherwise count it
                // alone once the split is made. (Unless a side of its sizes
                // was shown above a limit meanwhile, which shows this one
                // above it too: then as any other candidate.)
                pv.ask({size_t(second)});
                if (pv.known[size_t(second)] && !above[size_t(second)])
                    return choose_side(pv.score(l), pv.score(r), nl, nr, m, false);
            }
            const double cap = std::isnan(best) ? pf : std::min(pf, best);
            if (std::isnan(cap) || side_bound(second) <= limit_of(cap)) {
                pv.ask({size_t(second)}, std::isnan(cap) ? INFINITY : limit_of(cap));
                if (!above[size_t(second)]) return choose_side(pv.score(l), pv.score(r), nl, nr, m, false);
                if (!(pf > best)) return pf;  // the second exceeds the first
                return std::nullopt;           // both sides exceed the best: passed over
            }
            if (side_bound(second) > limit_of(pf)) return pf;  // the other side is larger: the first is the score
            return std::nullopt;  // both sides exceed the best: passed over
        }
        const long long k = l >= 0 ? l : r;
        if (k >= 0) {
            if (side_bound(k) > best_log) return std::nullopt;
            pv.ask({size_t(k)}, best_log);
            if (above[size_t(k)]) return std::nullopt;  // exceeds the best: passed over
        }
        return choose_side(pv.score(l), pv.score(r), nl, nr, m, false);
    };
    // With no best value yet, the first count would run alone and in full.
    // On several threads the first limit is instead a value that the final
    // best is sure not to exceed: the least ceiling (estimate plus its error
    // margin) of a side of the first candidates, estimated at once. Each such
    // candidate's score is at most that side's p-value (the smaller side, or
    // the only one that counts; a NaN left side would make it NaN, so those
    // are left out), and a candidate at or below the limit is scored in
    // full, so some candidate takes the limit's place before the end.
    double seed = NAN;
    if (std::isnan(best) && workers > 1) {
        std::vector<size_t> seeds, of;  // sides, and their candidates
        for (size_t i : queue) {
            if (seeds.size() + (prime == SIZE_MAX ? 0 : 1) >= workers) break;
            const auto [l, r] = s.slot[i];
            if (l == kKsNan || (l < 0 && r < 0)) continue;
            const long long first = r < 0 || (l >= 0 && side_bound(l) <= side_bound(r)) ? l : r;
            bool exact = true;  // a side past kExactMaxRows gets SciPy's value, not the count's
            for (long long at : {l, r})
                if (at >= 0 && std::max(s.n1[size_t(at)], s.n2[size_t(at)]) > kExactMaxRows) exact = false;
            if (!exact) {
                // A large side where SciPy's value is twice its smirnov, or
                // one less the Pelz-Good series, has an estimate within 1e-8:
                // its ceiling vouches as well. Left out, a node whose best
                // lies on large sides would start from a far looser limit,
                // and every large side below it would be settled by SciPy
                // before the best is known.
                const size_t f = size_t(first);
                if (std::max(s.n1[f], s.n2[f]) <= kExactMaxRows || prime != SIZE_MAX) continue;
                const auto e = log_asymptotic_estimate(s.d[f], ks_asymptotic_size(s.n1[f], s.n2[f]));
                if (!e || !(*e > -690)) continue;
                const double c = std::min(1.0, std::exp(*e) * (1 + 1e-7));
                if (!(c >= seed)) seed = c, prime = i;
                continue;
            }
            seeds.push_back(size_t(first)), of.push_back(i);
        }
        // (their counts later take these estimates instead of forming them again)
        on_workers(seeds.size(), workers, [&](size_t k) {
            const size_t at = seeds[k];
            pv.estimate[at] = ks_p_estimate(s.d[at], s.n1[at], s.n2[at]);
        });
        for (size_t k = 0; k < seeds.size(); ++k)
            if (const std::optional<double> c = ks_p_ceiling(*pv.estimate[seeds[k]]); c && !(*c >= seed))
                seed = *c, prime = of[k];
    }
    std::atomic<double> shared{std::isnan(seed) ? best : seed};
    // The first place of the queue found past the best (its bound above the
    // limit of the best at the time): the bounds only rise along the queue and
    // the best only falls, so no place after it can win or tie. A place before
    // it, taken by a helper that got to it later, is still scored: which
    // helper comes first must not change the answer.
    std::atomic<size_t> past{SIZE_MAX};
    auto take = [&](size_t place) {
        const size_t at = taken[place];
        if (at > past.load()) return;
        const size_t i = queue[at];
        const double now = shared.load();
        if (!std::isnan(now) && bound[i] > limit_of(now)) {
            size_t held = past.load();
            while (at < held && !past.compare_exchange_weak(held, at)) {
            }
            return;
        }
        const Score res = score(i, now);
        if (!res) return;
        result[i] = res;
        const double v = *res;
        if (std::isnan(v)) return;
        double held = shared.load();
        while ((std::isnan(held) || v < held) && !shared.compare_exchange_weak(held, v)) {
        }
    };
    auto search = [&] {
        // Until there is a best value, counts have no limit and run in full:
        // one at a time, so only the first is counted so.
        size_t head = 0;
        for (; head < queue.size() && std::isnan(shared.load()); ++head) take(head);
        // The sides over kExactMaxRows values the rest of the search may still
        // ask for (a side is asked only while its bound lies at or below the
        // limit of the best, which only falls) go to SciPy in one call now,
        // instead of one call each as they are asked: the search then finds
        // their values (the same values) ready.
        if (const double now = shared.load(); head < queue.size() && !std::isnan(now)) {
            const double limit = limit_of(now);
            std::vector<size_t> ahead;
            for (size_t at = head; at < queue.size() && bound[queue[at]] <= limit; ++at) {
                const auto [l, r] = s.slot[queue[at]];
                if (l == kKsNan && r != kKsNone) continue;  // NaN: nothing asked
                for (long long k : {l, r})
                    if (k >= 0 && quick_bound[size_t(k)] <= limit) ahead.push_back(size_t(k));
            }
            pv.settle_large(ahead);
        }
        on_workers(queue.size() - head, workers, [&](size_t k) { take(head + k); });
    };
    search();
    // The seed is no candidate's score. Had no candidate come in at or below
    // it after all (a count that SciPy settles instead), what was shown above
    // it proves nothing about the true best: the search runs again without.
    if (!std::isnan(seed) && shared.load() == seed &&
        std::none_of(result.begin(), result.end(), [&](const Score &r) { return r && *r == seed; })) {
        pv.forget_above();
        std::fill(result.begin(), result.end(), std::nullopt);
        shared.store(best);
        past.store(SIZE_MAX);
        search();
    }
    return shared.load();
}

}  // namespace

std::vector<std::vector<std::optional<double>>> ks_node_scores(const std::vector<KsSides> &columns, long long m,
                                                               const KsSettle &settle, unsigned workers,
                                                               std::vector<CountedSide> *counted, uint64_t shuffle) {
    // The columns' candidates one after another, as one search: the bounds
    // of all of them order the counts, so the node's best is found first
    // wherever it lies, and every other count is limited by it.
    KsSides all;
    std::vector<size_t> first;  // per column: its first candidate in `all`
    for (const KsSides &s : columns) {
        const size_t c0 = all.slot.size();
        const long long d0 = (long long)all.d.size();
        first.push_back(c0);
        for (auto [l, r] : s.slot) all.slot.push_back({l >= 0 ? l + d0 : l, r >= 0 ? r + d0 : r});
        all.d.insert(all.d.end(), s.d.begin(), s.d.end());
        all.n1.insert(all.n1.end(), s.n1.begin(), s.n1.end());
        all.n2.insert(all.n2.end(), s.n2.begin(), s.n2.end());
        all.rows_left.insert(all.rows_left.end(), s.rows_left.begin(), s.rows_left.end());
        all.rows_right.insert(all.rows_right.end(), s.rows_right.begin(), s.rows_right.end());
        for (size_t i : s.scored) all.scored.push_back(c0 + i);
    }
    first.push_back(all.slot.size());
    KsPValues pv{all, settle};
    std::vector<Score> result(all.slot.size());
    const double best = smallest_first(pv, m, result, NAN, workers, shuffle);
    if (counted && !std::isnan(best))
        for (size_t i : all.scored)
            if (result[i] && *result[i] == best)
                for (long long at : all.slot[i])
                    if (at >= 0 && pv.counted[size_t(at)])
                        counted->push_back({all.d[size_t(at)], all.n1[size_t(at)], all.n2[size_t(at)], pv.p[size_t(at)]});
    // What the search scored beyond the node's best is left out, so the
    // scores given do not depend on the order of its work.
    std::vector<std::vector<Score>> out;
    for (size_t k = 0; k < columns.size(); ++k) {
        std::vector<Score> &column = out.emplace_back(result.begin() + long(first[k]), result.begin() + long(first[k + 1]));
        for (Score &r : column)
            if (r && *r > best) r.reset();
    }
    return out;
}

std::vector<std::optional<double>> ks_scores(const KsSides &s, long long m, bool larger, bool smallest,
                                             const KsSettle &settle) {
    KsPValues pv{s, settle};
    std::vector<Score> result(s.slot.size());  // nothing: passed over
    if (!larger && smallest) {
        smallest_first(pv, m, result);
        return result;
    }
    std::vector<size_t> sides;
    for (size_t i : s.scored)
        for (long long at : s.slot[i])
            if (at >= 0) sides.push_back(size_t(at));
    pv.ask(sides);
    for (size_t i : s.scored)
        result[i] = choose_side(pv.score(s.slot[i][0]), pv.score(s.slot[i][1]), s.rows_left[i], s.rows_right[i], m,
                                larger);
    return result;
}

}  // namespace quor::kernels
