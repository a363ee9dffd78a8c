#include "fit/battery_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include <Eigen/Dense>
#include <unsupported/Eigen/NonLinearOptimization>

#include "fit/fit_common.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// A bin of samples is at most this share of its distance from the nearest
// current edge long: the fit sees the fast part of every edge sample by
// sample and the slow part in a few dozen bins per decade of time.
constexpr double BIN_SHARE = 0.1;
// The state of charge of two OCV points closer than this is one point.
constexpr double OCV_MERGE_PERCENT = 0.5;
// Pulses whose temperatures are this close are one temperature.
constexpr double TEMP_GROUP_C = 2.5;
// The time-constant grid the fit starts from, points per decade.
constexpr double TAU_GRID_PER_DECADE = 6;
// tau2 is at least this many times tau.
constexpr double TAU_RATIO_MIN = 3;
// A value is loosely determined beyond this relative error.
constexpr double LOOSE_SHARE = 0.1;
// Samples drawn per pulse, at most.
constexpr std::size_t PLOT_POINTS_MAX = 400;

} // namespace

// --- The log ---------------------------------------------------------------------

namespace {

// Each sample's state of charge counted from the start by the charge drawn:
// dSoC = -100 % * I dt / (3600 * capacity), I in mA and t in s, the charge
// between samples taken as a trapezoid. false and *error where the count
// leaves 0 to 100 % by more than a point.
bool count_soc(pulse_log* L, const battery_fit_options& o, bench_csv_error* error)
{
    L->soc_percent.resize(L->t_s.size());
    double soc = *o.soc_start;
    for (std::size_t k = 0; k < L->t_s.size(); ++k) {
        if (k > 0)
            soc -= 100.0 * 0.5 * (L->current_ma[k] + L->current_ma[k - 1]) * (L->t_s[k] - L->t_s[k - 1]) /
                   (3600.0 * *o.capacity_mah);
        L->soc_percent[k] = soc;
    }
    for (std::size_t k = 0; k < L->t_s.size(); ++k)
        if (L->soc_percent[k] < -1 || L->soc_percent[k] > 101) {
            *error = {L->file, L->lines[k], 0,
                      "the state of charge counted from " + fit_fixed(*o.soc_start) + " % on " +
                          fit_fixed(*o.capacity_mah, 0) + " mAh reaches " + fit_fixed(L->soc_percent[k]) +
                          " % here: check the start and the capacity"};
            return false;
        }
    return true;
}

} // namespace

bool pulse_log_from_text(const std::string& text, const std::string& file, const battery_fit_options& o,
                         pulse_log* log, bench_csv_error* error)
{
    const std::vector<bench_csv_column> columns = {
        {"time_s", true, -1e9, 1e9},
        {"current_ma", true, -PULSE_CURRENT_MAX_MA, PULSE_CURRENT_MAX_MA},
        {"voltage_mv", true, 0, PULSE_VOLTAGE_MAX_MV},
        {"temp_c", true, BATTERY_TEMP_MIN_C, BATTERY_TEMP_MAX_C},
        {"soc_percent", false, 0, 100},
    };
    bench_csv_table t;
    if (!bench_csv_read_text(text, file, columns, 0, &t, error))
        return false;
    pulse_log L;
    L.file = file;
    L.soc_logged = t.present[4];
    bench_csv_take(t, {&L.t_s, &L.current_ma, &L.voltage_mv, &L.temp_c, &L.soc_percent}, &L.lines);
    if (L.soc_logged && o.soc_start) {
        *error = {file, 0, 0, "the log has a soc_percent column: a starting state of charge is not used with it"};
        return false;
    }
    if (!L.soc_logged && (!o.soc_start || !o.capacity_mah)) {
        *error = {file, 0, 0, "the log has no soc_percent column: the state of charge is counted from a stated "
                              "start and capacity (--soc-start and --capacity-mah)"};
        return false;
    }
    if (!L.soc_logged && !count_soc(&L, o, error))
        return false;
    *log = std::move(L);
    return true;
}

bool pulse_log_read(const std::string& path, const battery_fit_options& o, pulse_log* log, bench_csv_error* error)
{
    std::string bytes;
    return bench_csv_load(path, &bytes, error) && pulse_log_from_text(bytes, path, o, log, error);
}

// --- Pulses ---------------------------------------------------------------------

namespace {

// 0 at rest, 1 discharging, -1 charging.
std::vector<int> sample_states(const pulse_log& L, double rest_ma)
{
    std::vector<int> s(L.t_s.size());
    for (std::size_t k = 0; k < s.size(); ++k)
        s[k] = std::fabs(L.current_ma[k]) <= rest_ma ? 0 : L.current_ma[k] > 0 ? 1 : -1;
    return s;
}

struct run {
    std::size_t first, last;
    int state;
};

std::vector<run> runs_of(const std::vector<int>& s)
{
    std::vector<run> out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (out.empty() || out.back().state != s[k])
            out.push_back({k, k, s[k]});
        else
            out.back().last = k;
    }
    return out;
}

double rest_limit(const pulse_log& L)
{
    double top = 0;
    for (double i : L.current_ma)
        top = std::max(top, std::fabs(i));
    return std::max(PULSE_REST_MIN_MA, PULSE_REST_SHARE * top);
}

} // namespace

namespace {

// The pulse whose load is the runs a..b, between the rests a - 1 and b + 1.
fit_pulse pulse_of(const pulse_log& L, const std::vector<run>& runs, std::size_t a, std::size_t b, double edge_lo,
                   double edge_hi)
{
    const std::vector<double>& t = L.t_s;
    const std::size_t load_first = runs[a].first, load_last = runs[b].last;
    fit_pulse p;
    p.load_first = load_first;
    p.load_last = load_last;
    p.last = runs[b + 1].last;
    p.first = runs[a - 1].first;
    while (p.first + PULSE_REST_MIN_SAMPLES < load_first && t[p.first] < edge_lo - PULSE_REST_BEFORE_S)
        ++p.first;
    p.line = L.lines[load_first];
    p.soc_percent = L.soc_percent[load_first - 1];
    double isum = 0, tsum = 0;
    for (std::size_t k = load_first; k <= load_last; ++k) {
        isum += L.current_ma[k];
        tsum += L.temp_c[k];
    }
    double n = static_cast<double>(load_last + 1 - load_first);
    p.current_ma = isum / n;
    p.temp_c = tsum / n;
    p.duration_s = edge_hi - edge_lo;
    p.rest_s = t[p.last] - edge_hi;
    p.sample_ms = (t[load_first] - t[load_first - 1]) * 1000;
    double on = (L.voltage_mv[load_first - 1] - L.voltage_mv[load_first]) /
                ((L.current_ma[load_first] - L.current_ma[load_first - 1]) / 1000);
    double off = (L.voltage_mv[load_last + 1] - L.voltage_mv[load_last]) /
                 ((L.current_ma[load_last] - L.current_ma[load_last + 1]) / 1000);
    p.step_mohm = 0.5 * (on + off);
    return p;
}

} // namespace

std::vector<fit_pulse> fit_find_pulses(const pulse_log& L, double* rest_ma_out)
{
    double rest_ma = rest_limit(L);
    *rest_ma_out = rest_ma;
    std::vector<run> runs = runs_of(sample_states(L, rest_ma));
    std::vector<fit_pulse> out;
    const std::vector<double>& t = L.t_s;
    std::size_t prev_load = SIZE_MAX; // the first sample of the load run before the present rest
    for (std::size_t r = 0; r < runs.size();) {
        if (runs[r].state == 0) {
            ++r;
            continue;
        }
        // A run of loads (a charge straight after a discharge is one pulse).
        std::size_t a = r, b = r;
        while (b + 1 < runs.size() && runs[b + 1].state != 0)
            ++b;
        std::size_t load_first = runs[a].first, load_last = runs[b].last;
        bool rest_before = a > 0 && runs[a - 1].last + 1 - runs[a - 1].first >= PULSE_REST_MIN_SAMPLES;
        bool rest_after = b + 1 < runs.size() && runs[b + 1].last + 1 - runs[b + 1].first >= PULSE_REST_MIN_SAMPLES;
        double edge_lo = load_first > 0 ? 0.5 * (t[load_first - 1] + t[load_first]) : t[load_first];
        double edge_hi = load_last + 1 < t.size() ? 0.5 * (t[load_last] + t[load_last + 1]) : t[load_last];
        if (rest_before && rest_after && edge_hi - edge_lo <= PULSE_MAX_S) {
            fit_pulse p = pulse_of(L, runs, a, b, edge_lo, edge_hi);
            p.history = prev_load == SIZE_MAX ? p.first : prev_load;
            out.push_back(p);
        }
        prev_load = load_first;
        r = b + 1;
    }
    return out;
}

// --- The model over a stretch of the log -------------------------------------------

namespace {

// Samples averaged into one point: the fit's unit. A bin never spans a
// change of the current, so the current between bins is linear.
struct bin {
    double t, i_a, v, soc;
    double f; // the charge drawn since the pulse began, over the most it drew: the OCV moves with it
};

struct series {
    std::vector<bin> bins;
    std::size_t eval_begin = 0; // the bins from here on are fitted; those before only carry the history
    double soc_ref = 0;         // the state of charge the pulse's OCV belongs to
    double most = 0;            // the most the pulse moved the charge from it, %
};

// Where the current of samples from..to changes: between two samples of
// another state (rest, discharge, charge), or of a step of more than the
// rest limit.
struct current_edges {
    const pulse_log* L;
    std::size_t from;
    double rest_ma;
    std::vector<int> state;   // per sample from from on
    std::vector<double> at_s; // the edges' times, sorted, with the stretch's ends
};

// Whether the current changes just before sample k.
bool edge_before(const current_edges& e, std::size_t k)
{
    return k == e.from || e.state[k - e.from] != e.state[k - 1 - e.from] ||
           std::fabs(e.L->current_ma[k] - e.L->current_ma[k - 1]) > e.rest_ma;
}

current_edges edges_of(const pulse_log& L, std::size_t from, std::size_t to, double rest_ma)
{
    current_edges e{&L, from, rest_ma, std::vector<int>(to + 1 - from), {}};
    for (std::size_t k = from; k <= to; ++k)
        e.state[k - from] = std::fabs(L.current_ma[k]) <= rest_ma ? 0 : L.current_ma[k] > 0 ? 1 : -1;
    e.at_s.push_back(L.t_s[from]);
    for (std::size_t k = from + 1; k <= to; ++k)
        if (edge_before(e, k))
            e.at_s.push_back(0.5 * (L.t_s[k - 1] + L.t_s[k]));
    e.at_s.push_back(L.t_s[to]);
    return e;
}

// The time from t to the nearest edge.
double edge_distance(const current_edges& e, double t)
{
    auto hi = std::lower_bound(e.at_s.begin(), e.at_s.end(), t);
    double d = INF;
    if (hi != e.at_s.end())
        d = std::min(d, *hi - t);
    if (hi != e.at_s.begin())
        d = std::min(d, t - *(hi - 1));
    return d;
}

// The mean of samples k..j.
bin bin_of(const pulse_log& L, std::size_t k, std::size_t j)
{
    bin b{0, 0, 0, 0, 0};
    for (std::size_t q = k; q <= j; ++q) {
        b.t += L.t_s[q];
        b.i_a += L.current_ma[q] / 1000;
        b.v += L.voltage_mv[q];
        b.soc += L.soc_percent[q];
    }
    double n = static_cast<double>(j + 1 - k);
    b.t /= n, b.i_a /= n, b.v /= n, b.soc /= n;
    return b;
}

// Bins of samples from..to, fitted from eval_from on. share 0: one sample a bin.
series make_series(const pulse_log& L, std::size_t from, std::size_t eval_from, std::size_t to, double rest_ma,
                   double share)
{
    const std::vector<double>& t = L.t_s;
    const current_edges edges = edges_of(L, from, to, rest_ma);
    series s;
    std::size_t k = from;
    while (k <= to) {
        std::size_t j = k;
        if (share > 0) {
            double dk = edge_distance(edges, t[k]);
            while (j + 1 <= to && !edge_before(edges, j + 1) && j + 1 != eval_from &&
                   t[j + 1] - t[k] <= share * std::min(dk, edge_distance(edges, t[j + 1])))
                ++j;
        }
        if (k < eval_from)
            s.eval_begin = s.bins.size() + 1;
        s.bins.push_back(bin_of(L, k, j));
        k = j + 1;
    }
    return s;
}

// Each bin's share of the most charge the pulse drew (negative for charge
// put back), from soc_ref.
// most: the most it drew, when another series of the same samples found it.
void set_charge_share(series* s, double most = -1)
{
    if (most < 0) {
        most = 0;
        for (std::size_t k = s->eval_begin; k < s->bins.size(); ++k)
            most = std::max(most, std::fabs(s->soc_ref - s->bins[k].soc));
    }
    s->most = most;
    for (bin& b : s->bins)
        b.f = most > 1e-9 ? (s->soc_ref - b.soc) / most : 0;
}

// The RC branch of unit resistance driven by the series' current, at each
// bin, with its derivative by tau (s). The current is linear between bins,
// for which the exponential update is exact.
void branch_response(const series& s, double tau, std::vector<double>* x, std::vector<double>* dx)
{
    const std::vector<bin>& b = s.bins;
    x->assign(b.size(), 0);
    if (dx != nullptr)
        dx->assign(b.size(), 0);
    for (std::size_t k = 1; k < b.size(); ++k) {
        double h = b[k].t - b[k - 1].t;
        double e = -std::expm1(-h / tau); // 1 - a
        double a = 1 - e;
        double sl = (b[k].i_a - b[k - 1].i_a) / h;
        double lin = h - tau * e;
        double xp = (*x)[k - 1];
        (*x)[k] = xp * a + b[k - 1].i_a * e + sl * lin;
        if (dx != nullptr) {
            double da = a * h / (tau * tau);
            (*dx)[k] = (*dx)[k - 1] * a + (xp - b[k - 1].i_a) * da + sl * (-e + tau * da);
        }
    }
}

// One least-squares problem: pulses of some temperatures sharing the time
// constants. Parameters: ln tau (s) [, ln tau2], then per temperature R0,
// R1 [, R2] (mOhm), then per pulse its OCV at its start and the OCV's
// change over the charge it draws (mV).
struct problem {
    std::vector<const series*> s;
    std::vector<int> group; // per series
    int groups = 0;
    bool two = true;
    int n_tau() const { return two ? 2 : 1; }
    int n_r() const { return two ? 3 : 2; }
    int r_index(int g, int which) const { return n_tau() + g * n_r() + which; }
    int ocv_index(std::size_t w) const { return n_tau() + groups * n_r() + 2 * static_cast<int>(w); }
    int params() const { return n_tau() + groups * n_r() + 2 * static_cast<int>(s.size()); }
    int residuals() const
    {
        std::size_t m = 0;
        for (const series* x : s)
            m += x->bins.size() - x->eval_begin;
        return static_cast<int>(m);
    }
};

// Residuals (model less measured, mV), and with jac their Jacobian.
void evaluate(const problem& P, const Eigen::VectorXd& x, Eigen::VectorXd* res, Eigen::MatrixXd* jac)
{
    double tau1 = std::exp(x[0]), tau2 = P.two ? std::exp(x[1]) : 1;
    if (jac != nullptr)
        jac->setZero(P.residuals(), P.params());
    res->resize(P.residuals());
    std::vector<double> x1, d1, x2, d2;
    int row = 0;
    for (std::size_t w = 0; w < P.s.size(); ++w) {
        const series& s = *P.s[w];
        int g = P.group[w];
        double r0 = x[P.r_index(g, 0)], r1 = x[P.r_index(g, 1)], r2 = P.two ? x[P.r_index(g, 2)] : 0;
        double ocv = x[P.ocv_index(w)], docv = x[P.ocv_index(w) + 1];
        branch_response(s, tau1, &x1, jac != nullptr ? &d1 : nullptr);
        if (P.two)
            branch_response(s, tau2, &x2, jac != nullptr ? &d2 : nullptr);
        for (std::size_t k = s.eval_begin; k < s.bins.size(); ++k, ++row) {
            const bin& b = s.bins[k];
            double model = ocv - docv * b.f - r0 * b.i_a - r1 * x1[k] - (P.two ? r2 * x2[k] : 0);
            (*res)[row] = model - b.v;
            if (jac != nullptr) {
                (*jac)(row, 0) = -r1 * d1[k] * tau1;
                (*jac)(row, P.r_index(g, 0)) = -b.i_a;
                (*jac)(row, P.r_index(g, 1)) = -x1[k];
                if (P.two) {
                    (*jac)(row, 1) = -r2 * d2[k] * tau2;
                    (*jac)(row, P.r_index(g, 2)) = -x2[k];
                }
                (*jac)(row, P.ocv_index(w)) = 1;
                (*jac)(row, P.ocv_index(w) + 1) = -b.f;
            }
        }
    }
}

struct lm_functor {
    using Scalar = double;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    using InputType = Eigen::VectorXd;
    using ValueType = Eigen::VectorXd;
    using JacobianType = Eigen::MatrixXd;
    const problem* P;
    int inputs() const { return P->params(); }
    int values() const { return P->residuals(); }
    int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& f) const
    {
        evaluate(*P, x, &f, nullptr);
        return 0;
    }
    int df(const Eigen::VectorXd& x, Eigen::MatrixXd& j) const
    {
        Eigen::VectorXd f;
        evaluate(*P, x, &f, &j);
        return 0;
    }
};

struct solved {
    Eigen::VectorXd x;
    std::vector<double> sigma; // per parameter, in its own unit (ln tau for the time constants)
    double ssr = 0;
    int evaluations = 0;
    int residuals = 0;
};

// Standard errors from the Jacobian at the solution: the residuals' variance
// times (J'J)^-1, through an eigen-decomposition of the column-scaled J'J so
// that a direction the data do not see gives an infinite error, not a
// meaningless large one.
std::vector<double> standard_errors(const Eigen::MatrixXd& J, double ssr)
{
    const Eigen::Index m = J.rows(), n = J.cols();
    std::vector<double> out(static_cast<std::size_t>(n), INF);
    if (m <= n)
        return out;
    double s2 = ssr / static_cast<double>(m - n);
    Eigen::VectorXd d = J.colwise().norm().transpose();
    for (Eigen::Index c = 0; c < n; ++c)
        if (!(d[c] > 0))
            d[c] = 1;
    Eigen::MatrixXd Jn = J * d.cwiseInverse().asDiagonal();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(Jn.transpose() * Jn);
    const Eigen::VectorXd& lam = es.eigenvalues();
    const Eigen::MatrixXd& V = es.eigenvectors();
    double limit = lam.maxCoeff() * 1e-12;
    for (Eigen::Index p = 0; p < n; ++p) {
        if (J.col(p).norm() == 0)
            continue;
        double var = 0, blind = 0;
        for (Eigen::Index k = 0; k < n; ++k) {
            if (lam[k] > limit)
                var += V(p, k) * V(p, k) / lam[k];
            else
                blind += V(p, k) * V(p, k);
        }
        if (blind < 1e-6)
            out[static_cast<std::size_t>(p)] = std::sqrt(s2 * var) / d[p];
    }
    return out;
}

solved solve(const problem& P, const Eigen::VectorXd& start)
{
    lm_functor f{&P};
    Eigen::LevenbergMarquardt<lm_functor> lm(f);
    lm.parameters.maxfev = 2000;
    lm.parameters.xtol = 1e-12;
    lm.parameters.ftol = 1e-12;
    solved out;
    out.x = start;
    lm.minimize(out.x);
    out.evaluations = static_cast<int>(lm.nfev);
    Eigen::VectorXd res;
    Eigen::MatrixXd J;
    evaluate(P, out.x, &res, &J);
    out.ssr = res.squaredNorm();
    out.residuals = static_cast<int>(res.size());
    out.sigma = standard_errors(J, out.ssr);
    return out;
}

// --- Where the fit starts: a grid of time constants ----------------------------------

// For fixed time constants the model is linear in R0, R1, R2 and the OCVs.
// Each pair of the grid is solved so, the OCVs taken out as each pulse's
// mean; the best pair starts the nonlinear fit.
struct grid {
    std::vector<double> taus;                 // s
    // Per temperature: the residual sum of squares of each pair (a, b),
    // a < b, or of a alone (one branch: b == a), and its resistances.
    std::vector<std::vector<double>> ssr;     // [group][a * n + b]
    std::vector<std::vector<Eigen::Vector3d>> r; // [group][a * n + b]: R0, R1, R2
};

struct group_data {
    std::vector<double> y;                 // measured, the pulse's OCV and its change taken out
    std::vector<double> i;                 // current, the same
    std::vector<std::vector<double>> x;    // per grid tau: the unit branch, the same
};

// Each column with the pulse's OCV and its change taken out: projected,
// pulse by pulse, off the constant and the charge share.
group_data centred(const std::vector<const series*>& ws, const std::vector<double>& taus)
{
    group_data g;
    g.x.resize(taus.size());
    std::vector<double> xr;
    for (const series* s : ws) {
        std::size_t n0 = g.y.size();
        std::vector<double> f;
        for (std::size_t k = s->eval_begin; k < s->bins.size(); ++k) {
            const bin& b = s->bins[k];
            g.y.push_back(b.v);
            g.i.push_back(b.i_a);
            f.push_back(b.f);
        }
        for (std::size_t a = 0; a < taus.size(); ++a) {
            branch_response(*s, taus[a], &xr, nullptr);
            g.x[a].insert(g.x[a].end(), xr.begin() + static_cast<long>(s->eval_begin), xr.end());
        }
        // An orthonormal basis of {1, f} over the pulse's bins.
        const std::size_t n = f.size();
        std::vector<double> e1(n, 1 / std::sqrt(static_cast<double>(n))), e2(n);
        double along = 0;
        for (std::size_t k = 0; k < n; ++k)
            along += f[k] * e1[k];
        double norm = 0;
        for (std::size_t k = 0; k < n; ++k) {
            e2[k] = f[k] - along * e1[k];
            norm += e2[k] * e2[k];
        }
        norm = std::sqrt(norm);
        bool has_f = norm > 1e-9 * std::sqrt(static_cast<double>(n));
        for (double& v : e2)
            v = has_f ? v / norm : 0;
        auto project = [&](std::vector<double>& v) {
            double c1 = 0, c2 = 0;
            for (std::size_t k = 0; k < n; ++k) {
                c1 += v[n0 + k] * e1[k];
                c2 += v[n0 + k] * e2[k];
            }
            for (std::size_t k = 0; k < n; ++k)
                v[n0 + k] -= c1 * e1[k] + c2 * e2[k];
        };
        project(g.y);
        project(g.i);
        for (std::vector<double>& v : g.x)
            project(v);
    }
    return g;
}

double dot(const std::vector<double>& a, const std::vector<double>& b)
{
    double s = 0;
    for (std::size_t k = 0; k < a.size(); ++k)
        s += a[k] * b[k];
    return s;
}

grid search_grid(const std::vector<std::vector<const series*>>& by_group, double tau_lo, double tau_hi)
{
    grid G;
    double step = std::pow(10.0, 1.0 / TAU_GRID_PER_DECADE);
    for (double tau = tau_lo; tau <= tau_hi * 1.0001; tau *= step)
        G.taus.push_back(tau);
    const std::size_t n = G.taus.size();
    for (const std::vector<const series*>& ws : by_group) {
        group_data d = centred(ws, G.taus);
        double yy = dot(d.y, d.y), ii = dot(d.i, d.i), iy = dot(d.i, d.y);
        std::vector<double> ix(n), xy(n);
        for (std::size_t a = 0; a < n; ++a) {
            ix[a] = dot(d.i, d.x[a]);
            xy[a] = dot(d.x[a], d.y);
        }
        std::vector<double> ssr(n * n, INF);
        std::vector<Eigen::Vector3d> rs(n * n, Eigen::Vector3d::Zero());
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a; b < n; ++b) {
                if (b != a && G.taus[b] < TAU_RATIO_MIN * G.taus[a])
                    continue;
                Eigen::Vector3d sol = Eigen::Vector3d::Zero();
                double fit = 0;
                if (b == a) {
                    Eigen::Matrix2d N;
                    N << ii, ix[a], ix[a], dot(d.x[a], d.x[a]);
                    Eigen::Vector2d rhs(iy, xy[a]);
                    Eigen::Vector2d beta = N.ldlt().solve(rhs);
                    fit = rhs.dot(beta);
                    sol << -beta[0], -beta[1], 0;
                } else {
                    Eigen::Matrix3d N;
                    double ab = dot(d.x[a], d.x[b]);
                    N << ii, ix[a], ix[b], ix[a], dot(d.x[a], d.x[a]), ab, ix[b], ab, dot(d.x[b], d.x[b]);
                    Eigen::Vector3d rhs(iy, xy[a], xy[b]);
                    Eigen::Vector3d beta = N.ldlt().solve(rhs);
                    fit = rhs.dot(beta);
                    sol = -beta;
                }
                // Resistances below zero are not a cell.
                if (!std::isfinite(fit) || sol[0] < 0 || sol[1] < 0 || sol[2] < 0)
                    continue;
                ssr[a * n + b] = yy - fit;
                rs[a * n + b] = sol;
            }
        G.ssr.push_back(std::move(ssr));
        G.r.push_back(std::move(rs));
    }
    return G;
}

// The best pair of the grid for the given groups (one branch: b == a).
bool best_pair(const grid& G, const std::vector<int>& groups, bool two, std::size_t* a_out, std::size_t* b_out)
{
    const std::size_t n = G.taus.size();
    double best = INF;
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a; b < n; ++b) {
            if ((b != a) != two)
                continue;
            double sum = 0;
            for (int g : groups)
                sum += G.ssr[static_cast<std::size_t>(g)][a * n + b];
            if (sum < best) {
                best = sum;
                *a_out = a;
                *b_out = b;
            }
        }
    return std::isfinite(best);
}

// The start of a fit of the groups (indices into the grid's) from the pair.
Eigen::VectorXd start_at(const problem& P, const grid& G, const std::vector<int>& grid_group, std::size_t a,
                         std::size_t b)
{
    Eigen::VectorXd x = Eigen::VectorXd::Zero(P.params());
    const std::size_t n = G.taus.size();
    x[0] = std::log(G.taus[a]);
    if (P.two)
        x[1] = std::log(G.taus[b]);
    for (int g = 0; g < P.groups; ++g) {
        const Eigen::Vector3d& r = G.r[static_cast<std::size_t>(grid_group[static_cast<std::size_t>(g)])][a * n + b];
        x[P.r_index(g, 0)] = r[0];
        x[P.r_index(g, 1)] = r[1];
        if (P.two)
            x[P.r_index(g, 2)] = r[2];
    }
    // Each OCV and its change: a straight-line fit, over the charge share,
    // of what the rest of the model leaves.
    std::vector<double> x1, x2;
    for (std::size_t w = 0; w < P.s.size(); ++w) {
        const series& s = *P.s[w];
        int g = P.group[w];
        branch_response(s, G.taus[a], &x1, nullptr);
        branch_response(s, G.taus[b], &x2, nullptr);
        Eigen::Matrix2d N = Eigen::Matrix2d::Zero();
        Eigen::Vector2d rhs = Eigen::Vector2d::Zero();
        for (std::size_t k = s.eval_begin; k < s.bins.size(); ++k) {
            const bin& q = s.bins[k];
            double left = q.v + x[P.r_index(g, 0)] * q.i_a + x[P.r_index(g, 1)] * x1[k] +
                          (P.two ? x[P.r_index(g, 2)] * x2[k] : 0);
            Eigen::Vector2d row(1, -q.f);
            N += row * row.transpose();
            rhs += row * left;
        }
        Eigen::Vector2d sol = N.completeOrthogonalDecomposition().solve(rhs);
        x[P.ocv_index(w)] = sol[0];
        x[P.ocv_index(w) + 1] = sol[1];
    }
    return x;
}

// Puts tau < tau2 in that order, their resistances with them.
void order_branches(const problem& P, solved* s)
{
    if (!P.two || s->x[0] <= s->x[1])
        return;
    std::swap(s->x[0], s->x[1]);
    std::swap(s->sigma[0], s->sigma[1]);
    for (int g = 0; g < P.groups; ++g) {
        std::size_t i1 = static_cast<std::size_t>(P.r_index(g, 1)), i2 = static_cast<std::size_t>(P.r_index(g, 2));
        std::swap(s->x[static_cast<Eigen::Index>(i1)], s->x[static_cast<Eigen::Index>(i2)]);
        std::swap(s->sigma[i1], s->sigma[i2]);
    }
}

fit_value resistance(double v, double sigma)
{
    fit_value f;
    f.value = v;
    f.sigma = sigma;
    f.determined = std::isfinite(sigma) && sigma <= std::max(0.5 * std::fabs(v), 1.0);
    return f;
}

// A time constant in ms from ln tau (s) and its error.
fit_value time_constant(double u, double sigma_u)
{
    fit_value f;
    f.value = std::exp(u) * 1000;
    f.sigma = std::isfinite(sigma_u) ? f.value * sigma_u : INF;
    f.determined = std::isfinite(f.sigma) && f.sigma <= 0.5 * f.value;
    return f;
}

} // namespace

// --- The whole fit -------------------------------------------------------------------

namespace {

struct branch_values {
    double tau1_s = 1, tau2_s = 1, r0 = 0, r1 = 0, r2 = 0, ocv = 0, docv = 0;
};

// The model at each fitted bin of a series.
std::vector<double> model_at(const series& s, const branch_values& p)
{
    std::vector<double> x1, x2, out;
    branch_response(s, p.tau1_s, &x1, nullptr);
    branch_response(s, p.tau2_s, &x2, nullptr);
    for (std::size_t k = s.eval_begin; k < s.bins.size(); ++k) {
        const bin& b = s.bins[k];
        out.push_back(p.ocv - p.docv * b.f - p.r0 * b.i_a - p.r1 * x1[k] - p.r2 * x2[k]);
    }
    return out;
}

struct rest_point {
    double soc, v, temp;
    std::size_t last; // sample
};

// The voltage at the end of every rest: the OCV there, once the cell has
// settled.
std::vector<rest_point> rest_ends(const pulse_log& L, double rest_ma)
{
    std::vector<rest_point> out;
    for (const run& r : runs_of(sample_states(L, rest_ma)))
        if (r.state == 0 && r.last + 1 - r.first >= PULSE_REST_MIN_SAMPLES)
            out.push_back({L.soc_percent[r.last], L.voltage_mv[r.last], L.temp_c[r.last], r.last});
    return out;
}

std::string value_text(const fit_value& f, const char* unit, int decimals)
{
    if (!f.fitted)
        return fit_fixed(f.value, decimals) + " " + unit + " (not fitted)";
    return fit_fixed(f.value, decimals) + " " + unit + " \u00b1 " +
           (std::isfinite(f.sigma) ? fit_figures(f.sigma) : "?") + " " + unit;
}

// The base's temperature dependence scaled to one fitted value.
std::vector<battery_resistance_point> scaled(const std::vector<battery_resistance_point>& shape, double temp_c,
                                             double value)
{
    battery_model m;
    m.r0 = shape;
    double at = battery_r0_mohm(m, temp_c);
    std::vector<battery_resistance_point> out;
    for (const battery_resistance_point& p : shape)
        out.push_back({p.temp_c, at > 0 ? fit_round_to(p.r_mohm * value / at, 0.01) : fit_round_to(value, 0.01)});
    return out;
}

// --- Pulses and temperatures

// The loads that are not pulses, in notes: those long enough only to move
// the state of charge, and those without a rest before and after.
void note_other_loads(const pulse_log& L, battery_fit_result* R)
{
    std::vector<run> runs = runs_of(sample_states(L, R->rest_ma));
    std::size_t long_loads = 0, unrested = 0;
    long unrested_line = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (runs[r].state == 0 || (r > 0 && runs[r - 1].state != 0))
            continue;
        bool used = false;
        for (const fit_pulse& p : R->pulses)
            used = used || p.load_first == runs[r].first;
        if (used)
            continue;
        std::size_t b = r;
        while (b + 1 < runs.size() && runs[b + 1].state != 0)
            ++b;
        if (L.t_s[runs[b].last] - L.t_s[runs[r].first] > PULSE_MAX_S)
            ++long_loads;
        else if (unrested++ == 0)
            unrested_line = L.lines[runs[r].first];
    }
    if (long_loads > 0)
        R->notes.push_back(std::to_string(long_loads) + (long_loads == 1 ? " load" : " loads") + " longer than " +
                           fit_fixed(PULSE_MAX_S, 0) + " s only move the state of charge");
    if (unrested > 0)
        R->notes.push_back(std::to_string(unrested) + (unrested == 1 ? " load" : " loads") + " without " +
                           std::to_string(PULSE_REST_MIN_SAMPLES) +
                           " samples of rest before and after (the first at line " + std::to_string(unrested_line) +
                           ") are not fitted");
}

// The temperatures: pulses within TEMP_GROUP_C of the coldest of a group
// are one; each pulse's group, and each group's mean temperature.
void group_temperatures(battery_fit_result* R)
{
    std::vector<fit_pulse>& pulses = R->pulses;
    std::vector<std::size_t> order(pulses.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&pulses](std::size_t a, std::size_t b) { return pulses[a].temp_c < pulses[b].temp_c; });
    double group_start = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        fit_pulse& p = pulses[order[k]];
        if (k == 0 || p.temp_c > group_start + TEMP_GROUP_C) {
            group_start = p.temp_c;
            R->temperatures.emplace_back();
        }
        p.group = static_cast<int>(R->temperatures.size()) - 1;
        R->temperatures.back().pulses++;
        R->temperatures.back().temp_c += p.temp_c;
    }
    for (fit_temperature& g : R->temperatures)
        g.temp_c = fit_round_to(g.temp_c / static_cast<double>(g.pulses), 0.1);
}

// --- The fits

// What every fit of some of the temperatures starts from: each pulse's
// series and temperature, and the grid of time constants from 1 ms to the
// longest pulse and rest.
struct fit_setup {
    std::vector<series> ser;
    std::vector<int> group; // per pulse
    double tau_hi = 0;      // s
    grid G;
};

void set_up(const pulse_log& L, const battery_fit_result& R, fit_setup* F)
{
    F->ser.reserve(R.pulses.size());
    double span = 0;
    for (const fit_pulse& p : R.pulses) {
        series s = make_series(L, p.history, p.first, p.last, R.rest_ma, BIN_SHARE);
        s.soc_ref = p.soc_percent;
        set_charge_share(&s);
        F->ser.push_back(std::move(s));
        F->group.push_back(p.group);
        span = std::max(span, p.duration_s + p.rest_s);
    }
    F->tau_hi = std::min(1000.0, std::max(span, 0.01));
    std::vector<std::vector<const series*>> by_group(R.temperatures.size());
    for (std::size_t w = 0; w < R.pulses.size(); ++w)
        by_group[static_cast<std::size_t>(R.pulses[w].group)].push_back(&F->ser[w]);
    F->G = search_grid(by_group, 0.001, F->tau_hi);
}

// The problem of the pulses at the temperatures gs.
problem make_problem(const fit_setup& F, const std::vector<int>& gs, bool two)
{
    problem P;
    P.two = two;
    P.groups = static_cast<int>(gs.size());
    for (std::size_t w = 0; w < F.ser.size(); ++w) {
        auto at = std::find(gs.begin(), gs.end(), F.group[w]);
        if (at == gs.end())
            continue;
        P.s.push_back(&F.ser[w]);
        P.group.push_back(static_cast<int>(at - gs.begin()));
    }
    return P;
}

// The temperatures gs fitted together, from the grid's best pair (one
// branch: its best single time constant); false when there is none or
// the fit does not converge to a finite residual.
bool fit_groups(const fit_setup& F, const std::vector<int>& gs, bool two, problem* P, solved* out)
{
    std::size_t a = 0, b = 0;
    if (!best_pair(F.G, gs, two, &a, &b))
        return false;
    *P = make_problem(F, gs, two);
    *out = solve(*P, start_at(*P, F.G, gs, a, b));
    order_branches(*P, out);
    return std::isfinite(out->ssr);
}

// Every temperature together: with two branches where the data show the
// second (R2 beyond two standard errors of 0 at some temperature), else
// with one. false, and why in R->error, when neither fits.
bool fit_every_temperature(const fit_setup& F, problem* P, solved* S, battery_fit_result* R)
{
    const int groups = static_cast<int>(R->temperatures.size());
    std::vector<int> all(static_cast<std::size_t>(groups));
    std::iota(all.begin(), all.end(), 0);
    bool two = fit_groups(F, all, true, P, S);
    if (two) {
        bool seen = false;
        for (int g = 0; g < groups; ++g) {
            double r2 = S->x[P->r_index(g, 2)], s2 = S->sigma[static_cast<std::size_t>(P->r_index(g, 2))];
            seen = seen || (std::isfinite(s2) && r2 > 2 * s2);
        }
        two = seen;
    }
    if (!two && !fit_groups(F, all, false, P, S)) {
        R->error = "the pulses cannot be fitted: no time constant from 1 ms to " + fit_fixed(F.tau_hi * 1000, 0) +
                   " ms gives positive resistances";
        return false;
    }
    R->second_branch = two;
    R->evaluations = S->evaluations;
    return true;
}

// The fit's time constants, resistances and OCVs into the result; without
// a second branch, tau2 is the base's and R2 is not fitted.
void take_fit(const problem& P, const solved& S, const battery_fit_options& o, battery_fit_result* R)
{
    const bool two = R->second_branch;
    R->tau_ms = time_constant(S.x[0], S.sigma[0]);
    if (two) {
        R->tau2_ms = time_constant(S.x[1], S.sigma[1]);
    } else {
        R->tau2_ms.value = o.base.tau2_ms;
        R->tau2_ms.sigma = 0;
        R->tau2_ms.fitted = false;
    }
    for (int g = 0; g < P.groups; ++g) {
        fit_temperature& T = R->temperatures[static_cast<std::size_t>(g)];
        auto sig = [&](int which) { return S.sigma[static_cast<std::size_t>(P.r_index(g, which))]; };
        T.r0_mohm = resistance(S.x[P.r_index(g, 0)], sig(0));
        T.r1_mohm = resistance(S.x[P.r_index(g, 1)], sig(1));
        if (two) {
            T.r2_mohm = resistance(S.x[P.r_index(g, 2)], sig(2));
        } else {
            T.r2_mohm.fitted = false;
            T.r2_mohm.sigma = 0;
        }
    }
    for (std::size_t w = 0; w < R->pulses.size(); ++w) {
        R->pulses[w].ocv_mv = S.x[P.ocv_index(w)];
        R->pulses[w].ocv_sigma_mv = S.sigma[static_cast<std::size_t>(P.ocv_index(w))];
    }
}

// Each temperature alone, for its own time constants (with one
// temperature, there is nothing to compare).
void fit_each_temperature_alone(const fit_setup& F, battery_fit_result* R)
{
    const int groups = static_cast<int>(R->temperatures.size());
    if (groups <= 1)
        return;
    const bool two = R->second_branch;
    for (int g = 0; g < groups; ++g) {
        problem Pg;
        solved Sg;
        fit_temperature& T = R->temperatures[static_cast<std::size_t>(g)];
        if (!fit_groups(F, {g}, two, &Pg, &Sg))
            continue;
        T.tau_alone_ms = time_constant(Sg.x[0], Sg.sigma[0]);
        if (two)
            T.tau2_alone_ms = time_constant(Sg.x[1], Sg.sigma[1]);
        else
            T.tau2_alone_ms.fitted = false;
    }
}

// --- Residuals

// The fitted model of pulse w (of the fit of every temperature, P and S).
branch_values values_of(const battery_fit_result& R, const problem& P, const solved& S, std::size_t w)
{
    const bool two = R.second_branch;
    const fit_pulse& p = R.pulses[w];
    const fit_temperature& T = R.temperatures[static_cast<std::size_t>(p.group)];
    branch_values v;
    v.tau1_s = R.tau_ms.value / 1000;
    v.tau2_s = two ? R.tau2_ms.value / 1000 : 1;
    v.r0 = T.r0_mohm.value;
    v.r1 = T.r1_mohm.value;
    v.r2 = two ? T.r2_mohm.value : 0;
    v.ocv = p.ocv_mv;
    v.docv = S.x[P.ocv_index(w) + 1];
    return v;
}

// The time of a pulse's start: between the last sample of rest and its first.
double pulse_start_s(const pulse_log& L, const fit_pulse& p)
{
    return 0.5 * (L.t_s[p.load_first - 1] + L.t_s[p.load_first]);
}

// The model against every sample of the pulse (binned is its fitted
// series): its RMS and worst residual, with their sum of squares and count
// added to *sum2 and *count.
void pulse_residual(const pulse_log& L, const series& binned, const branch_values& v, double rest_ma, fit_pulse* p,
                    double* sum2, std::size_t* count)
{
    series raw = make_series(L, p->history, p->first, p->last, rest_ma, 0);
    raw.soc_ref = binned.soc_ref;
    set_charge_share(&raw, binned.most);
    std::vector<double> m = model_at(raw, v);
    double s2 = 0;
    double t0 = pulse_start_s(L, *p);
    for (std::size_t k = 0; k < m.size(); ++k) {
        double r = m[k] - raw.bins[raw.eval_begin + k].v;
        s2 += r * r;
        if (std::fabs(r) > std::fabs(p->worst_mv)) {
            p->worst_mv = r;
            p->worst_t_s = raw.bins[raw.eval_begin + k].t - t0;
        }
    }
    p->rms_mv = std::sqrt(s2 / static_cast<double>(m.size()));
    *sum2 += s2;
    *count += m.size();
}

// The pulse drawn from its fitted bins, at most PLOT_POINTS_MAX of them.
void pulse_plot(const pulse_log& L, const series& binned, const branch_values& v, fit_pulse* p)
{
    double t0 = pulse_start_s(L, *p);
    std::vector<double> mb = model_at(binned, v);
    std::size_t stride = (mb.size() + PLOT_POINTS_MAX - 1) / PLOT_POINTS_MAX;
    for (std::size_t k = 0; k < mb.size(); k += std::max<std::size_t>(stride, 1)) {
        const bin& b = binned.bins[binned.eval_begin + k];
        p->plot_t_s.push_back(b.t - t0);
        p->plot_measured_mv.push_back(b.v);
        p->plot_fitted_mv.push_back(mb[k]);
    }
}

// Every sample of every pulse against the fitted model.
void residuals(const pulse_log& L, const fit_setup& F, const problem& P, const solved& S, battery_fit_result* R)
{
    double sum2 = 0;
    std::size_t count = 0;
    for (std::size_t w = 0; w < R->pulses.size(); ++w) {
        const branch_values v = values_of(*R, P, S, w);
        fit_pulse& p = R->pulses[w];
        pulse_residual(L, F.ser[w], v, R->rest_ma, &p, &sum2, &count);
        R->worst_mv = std::max(R->worst_mv, std::fabs(p.worst_mv));
        pulse_plot(L, F.ser[w], v, &p);
    }
    R->rms_mv = std::sqrt(sum2 / static_cast<double>(count));
}

// --- The OCV table

// The OCV's points at the temperature nearest 25 C (which becomes the
// table's): each pulse's OCV there, and the end of each rest there that
// no pulse follows; by state of charge.
std::vector<fit_ocv_point> ocv_points(const pulse_log& L, battery_fit_result* R)
{
    std::size_t ref = 0;
    for (std::size_t g = 1; g < R->temperatures.size(); ++g)
        if (std::fabs(R->temperatures[g].temp_c - 25) < std::fabs(R->temperatures[ref].temp_c - 25))
            ref = g;
    R->ocv_temp_c = R->temperatures[ref].temp_c;
    std::vector<fit_ocv_point> pts;
    for (const fit_pulse& p : R->pulses)
        if (static_cast<std::size_t>(p.group) == ref)
            pts.push_back({p.soc_percent, p.ocv_mv, p.ocv_sigma_mv, 1, false});
    for (const rest_point& q : rest_ends(L, R->rest_ma)) {
        bool before_pulse = false;
        for (const fit_pulse& p : R->pulses)
            before_pulse = before_pulse || (q.last + 1 == p.load_first);
        if (!before_pulse && std::fabs(q.temp - R->ocv_temp_c) <= TEMP_GROUP_C)
            pts.push_back({q.soc, q.v, 0, 1, true});
    }
    std::sort(pts.begin(), pts.end(),
              [](const fit_ocv_point& a, const fit_ocv_point& b) { return a.soc_percent < b.soc_percent; });
    return pts;
}

// Points within OCV_MERGE_PERCENT of the one before are merged into it.
std::vector<fit_ocv_point> merged(const std::vector<fit_ocv_point>& pts)
{
    std::vector<fit_ocv_point> out;
    for (const fit_ocv_point& q : pts) {
        if (!out.empty() && q.soc_percent - out.back().soc_percent < OCV_MERGE_PERCENT) {
            fit_ocv_point& m = out.back();
            double n = static_cast<double>(m.from);
            m.soc_percent = (m.soc_percent * n + q.soc_percent) / (n + 1);
            m.ocv_mv = (m.ocv_mv * n + q.ocv_mv) / (n + 1);
            m.sigma_mv = std::sqrt(m.sigma_mv * m.sigma_mv * n * n + q.sigma_mv * q.sigma_mv) / (n + 1);
            m.from_rest = m.from_rest && q.from_rest;
            m.from += 1;
        } else {
            out.push_back(q);
        }
    }
    return out;
}

// The OCV never falls as the charge rises: neighbours that do are pooled.
// Whether any were.
bool pool_falling(std::vector<fit_ocv_point>* ocv)
{
    std::vector<fit_ocv_point>& q = *ocv;
    bool pooled = false;
    for (bool again = true; again;) {
        again = false;
        for (std::size_t k = 0; k + 1 < q.size(); ++k)
            if (q[k + 1].ocv_mv < q[k].ocv_mv) {
                double n1 = static_cast<double>(q[k].from), n2 = static_cast<double>(q[k + 1].from);
                double mean = (q[k].ocv_mv * n1 + q[k + 1].ocv_mv * n2) / (n1 + n2);
                q[k].ocv_mv = q[k + 1].ocv_mv = mean;
                again = pooled = true;
            }
    }
    return pooled;
}

// The OCV table: its points merged, pooled where they fall, and their states
// of charge rounded as the file holds them (two of one rounded state are
// one). Whether any were pooled.
bool ocv_table(const pulse_log& L, battery_fit_result* R)
{
    R->ocv = merged(ocv_points(L, R));
    bool pooled = pool_falling(&R->ocv);
    for (fit_ocv_point& q : R->ocv)
        q.soc_percent = std::clamp(fit_round_to(q.soc_percent, 0.01), 0.0, 100.0);
    for (std::size_t k = 1; k < R->ocv.size();)
        if (R->ocv[k].soc_percent <= R->ocv[k - 1].soc_percent)
            R->ocv.erase(R->ocv.begin() + static_cast<long>(k));
        else
            ++k;
    return pooled;
}

// --- What the data could not determine

// A fitted value the data do not determine (named in R->undetermined too),
// or determine only loosely, in a warning.
void warn_if_undetermined(const std::string& what, const fit_value& f, const char* unit, int decimals,
                          battery_fit_result* R)
{
    if (!f.fitted)
        return;
    if (!f.determined) {
        R->undetermined.push_back(what);
        R->warnings.push_back(what + " is not determined by the data: " + value_text(f, unit, decimals));
    } else if (f.sigma > LOOSE_SHARE * std::fabs(f.value) && f.sigma > 1) {
        R->warnings.push_back(what + " is only loosely determined: " + value_text(f, unit, decimals));
    }
}

// Samples too far apart, rests too short or pulses too short to see the
// time constants.
void warn_of_timing(battery_fit_result* R)
{
    const bool two = R->second_branch;
    double longest_rest = 0, longest_pulse = 0, coarsest_ms = 0;
    for (const fit_pulse& p : R->pulses) {
        longest_rest = std::max(longest_rest, p.rest_s);
        longest_pulse = std::max(longest_pulse, p.duration_s);
        coarsest_ms = std::max(coarsest_ms, p.sample_ms);
    }
    const double tau = R->tau_ms.value;
    if (R->tau_ms.fitted && coarsest_ms > tau / 3)
        R->warnings.push_back("samples " + fit_figures(coarsest_ms) + " ms apart at the pulses' edges are too far "
                              "apart to see tau (" + fit_figures(tau) + " ms): R0 and R1 are not told apart; log the "
                              "edges at " + fit_figures(tau / 10) + " ms or finer");
    double slow = two ? R->tau2_ms.value : tau;
    if (longest_rest * 1000 < 3 * slow)
        R->warnings.push_back(std::string("the longest rest after a pulse, ") + fit_figures(longest_rest) +
                              " s, is too short to see " + (two ? "tau2" : "tau") + " (" + fit_figures(slow / 1000) +
                              " s): rest at least " + fit_figures(5 * slow / 1000) + " s after each pulse");
    if (two && longest_pulse * 1000 < slow)
        R->warnings.push_back("the longest pulse, " + fit_figures(longest_pulse) + " s, is shorter than tau2 (" +
                              fit_figures(slow / 1000) + " s): its branch barely charges");
}

// A time constant of one temperature's pulses alone that differs from the
// model's one for every temperature.
void warn_if_alone_differs(const std::string& at, const fit_value& alone, const fit_value& all, const char* name,
                           battery_fit_result* R)
{
    if (alone.fitted && alone.value > 0 && alone.determined &&
        std::fabs(alone.value - all.value) > std::max(3 * alone.sigma, 0.2 * all.value))
        R->warnings.push_back(std::string("the pulses") + at + " alone give " + name + " = " +
                              fit_figures(alone.value) + " ms; the model's one " + name + " for every temperature is " +
                              fit_figures(all.value) + " ms");
}

void warn_of_values(battery_fit_result* R)
{
    warn_if_undetermined("tau", R->tau_ms, "ms", 1, R);
    warn_if_undetermined("tau2", R->tau2_ms, "ms", 0, R);
    for (const fit_temperature& T : R->temperatures) {
        std::string at = " at " + fit_fixed(T.temp_c) + " C";
        warn_if_undetermined("R0" + at, T.r0_mohm, "mOhm", 2, R);
        warn_if_undetermined("R1" + at, T.r1_mohm, "mOhm", 2, R);
        warn_if_undetermined("R2" + at, T.r2_mohm, "mOhm", 2, R);
        warn_if_alone_differs(at, T.tau_alone_ms, R->tau_ms, "tau", R);
        if (R->second_branch)
            warn_if_alone_differs(at, T.tau2_alone_ms, R->tau2_ms, "tau2", R);
    }
}

// Where the file's tables come from, and what they leave out.
void note_tables(bool pooled, battery_fit_result* R)
{
    const bool two = R->second_branch;
    if (!two)
        R->notes.push_back("the data show no second RC branch (R2 within two standard errors of 0 at every "
                           "temperature): the file has one (no [r2])");
    if (R->temperatures.size() == 1)
        R->warnings.push_back("one temperature only (" + fit_fixed(R->temperatures[0].temp_c) + " C): the [r0], [r1]" +
                              (two ? ", [r2]" : "") + " tables are the base battery's temperature dependence scaled to "
                              "the values fitted there; measure at other temperatures to determine it");
    else
        R->notes.push_back("the resistance tables hold the fitted temperatures, " +
                           fit_fixed(R->temperatures.front().temp_c) + " to " +
                           fit_fixed(R->temperatures.back().temp_c) + " C, and their end values beyond");
    if (R->ocv.size() < 2) {
        R->warnings.push_back("the OCV is not determined: fewer than two states of charge at " +
                              fit_fixed(R->ocv_temp_c) + " C; the file keeps the base battery's OCV table");
    } else {
        if (R->ocv.front().soc_percent > 0 || R->ocv.back().soc_percent < 100)
            R->warnings.push_back("the OCV table covers " + fit_fixed(R->ocv.front().soc_percent) + " to " +
                                  fit_fixed(R->ocv.back().soc_percent) +
                                  " % only; beyond that the model holds its end values");
        if (R->temperatures.size() > 1)
            R->notes.push_back("the OCV table is the pulses and rests at " + fit_fixed(R->ocv_temp_c) +
                               " C: the model's OCV does not depend on temperature");
    }
    if (pooled)
        R->warnings.push_back("the OCV fell where the charge rose between some neighbouring points; they were pooled");
}

// --- The battery file

// v within what a battery file holds; a warning names a value it was not.
double clamped(double v, double lo, double hi, const std::string& what, battery_fit_result* R)
{
    if (v < lo || v > hi)
        R->warnings.push_back(what + " " + fit_figures(v) + " is outside a battery file's " + fit_figures(lo) + " to " +
                              fit_figures(hi) + ": written as " + fit_figures(std::clamp(v, lo, hi)));
    return std::clamp(v, lo, hi);
}

// One resistance table: the fitted temperatures, or with one only, the
// shape's temperature dependence scaled to it.
std::vector<battery_resistance_point> resistance_table(fit_value fit_temperature::*which,
                                                       const std::vector<battery_resistance_point>& shape,
                                                       battery_fit_result* R)
{
    if (R->temperatures.size() == 1)
        return scaled(shape, R->temperatures[0].temp_c, std::clamp((R->temperatures[0].*which).value, 0.0, 10000.0));
    std::vector<battery_resistance_point> t;
    for (const fit_temperature& T : R->temperatures)
        t.push_back({T.temp_c, clamped(fit_round_to((T.*which).value, 0.01), 0, 10000,
                                       "a resistance (mOhm) at " + fit_fixed(T.temp_c) + " C", R)});
    return t;
}

// "fitted from pulses.csv", at most 100 bytes, not cut inside a UTF-8
// character.
std::string model_name(const std::string& log_file)
{
    std::string name = "fitted from " + fit_file_name(log_file);
    std::size_t cut = std::min<std::size_t>(name.size(), 100);
    while (cut < name.size() && cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut);
}

// The base with the fitted parameters, rounded and clamped as the file
// holds them.
void fitted_model(const pulse_log& L, const battery_fit_options& o, battery_fit_result* R)
{
    const bool two = R->second_branch;
    battery_model& m = R->model;
    m = o.base;
    m.name = model_name(L.file);
    if (o.capacity_mah)
        m.capacity_mah = *o.capacity_mah;
    m.tau_ms = clamped(fit_round_to(R->tau_ms.value, 0.1), 1, 100000, "tau (ms)", R);
    if (two)
        m.tau2_ms = clamped(fit_round_to(R->tau2_ms.value, 1), 1, 1000000, "tau2 (ms)", R);
    m.r0 = resistance_table(&fit_temperature::r0_mohm, o.base.r0, R);
    m.r1 = resistance_table(&fit_temperature::r1_mohm, o.base.r1, R);
    if (two)
        m.r2 = resistance_table(&fit_temperature::r2_mohm, o.base.r2.size() >= 2 ? o.base.r2 : o.base.r1, R);
    else
        m.r2.clear();
    if (R->ocv.size() >= 2) {
        m.ocv.clear();
        for (const fit_ocv_point& q : R->ocv)
            m.ocv.push_back({q.soc_percent, std::clamp(fit_round_to(q.ocv_mv, 0.1), 1000.0, 5000.0)});
    }
}

// A comment line of a battery file for each line of text, broken within
// the file's line length (not inside a UTF-8 character).
std::string comment_lines(const std::string& text)
{
    std::string out;
    std::string rest = text;
    while (rest.size() > 150) {
        std::size_t cut = rest.rfind(' ', 150);
        if (cut == std::string::npos || cut == 0)
            cut = 150;
        while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80)
            --cut;
        out += "# " + rest.substr(0, cut) + "\n";
        rest = "  " + rest.substr(cut + (rest[cut] == ' ' ? 1 : 0));
    }
    return out + "# " + rest + "\n";
}

} // namespace

battery_fit_result battery_fit(const pulse_log& L, const battery_fit_options& o)
{
    battery_fit_result R;
    R.pulses = fit_find_pulses(L, &R.rest_ma);
    note_other_loads(L, &R);
    if (R.pulses.empty()) {
        R.error = "no pulse: the log has no load of at most " + fit_fixed(PULSE_MAX_S, 0) + " s with " +
                  std::to_string(PULSE_REST_MIN_SAMPLES) + " samples of rest (current within " + fit_fixed(R.rest_ma) +
                  " mA of zero) before and after it";
        return R;
    }
    group_temperatures(&R);
    fit_setup F;
    set_up(L, R, &F);
    problem P;
    solved S;
    if (!fit_every_temperature(F, &P, &S, &R))
        return R;
    take_fit(P, S, o, &R);
    fit_each_temperature_alone(F, &R);
    residuals(L, F, P, S, &R);
    const bool pooled = ocv_table(L, &R);
    warn_of_timing(&R);
    warn_of_values(&R);
    note_tables(pooled, &R);
    fitted_model(L, o, &R);
    R.error = fit_model_problem(R.model, "the fitted model is not a valid battery: ");
    return R;
}

std::string battery_fit_file_text(const battery_fit_result& r, const std::string& log_file)
{
    std::string head = comment_lines("Fitted by glintbeacon fit battery from " + fit_file_name(log_file) + ": " +
                                     std::to_string(r.pulses.size()) + " pulses, RMS residual " +
                                     fit_fixed(r.rms_mv, 2) + " mV, worst " + fit_fixed(r.worst_mv, 2) + " mV.");
    head += comment_lines("Standard errors: tau " + value_text(r.tau_ms, "ms", 1) + "; tau2 " +
                          value_text(r.tau2_ms, "ms", 0) + ".");
    for (const fit_temperature& T : r.temperatures)
        head += comment_lines(fit_fixed(T.temp_c) + " C: R0 " + value_text(T.r0_mohm, "mOhm", 2) + ", R1 " +
                              value_text(T.r1_mohm, "mOhm", 2) +
                              (r.second_branch ? ", R2 " + value_text(T.r2_mohm, "mOhm", 2) : std::string()) + ".");
    for (const std::string& w : r.warnings)
        head += comment_lines("Warning: " + w);
    return head + battery_write_ini(r.model);
}
