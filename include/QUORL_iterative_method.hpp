// Krylov methods: the class IterativeMethod (declarations of every method and shared step), the method
// settings, the convergence tests and reports. The methods are defined in their own headers.
#ifndef QUORL_ITERATIVE_METHOD_HPP_
#define QUORL_ITERATIVE_METHOD_HPP_

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "QUORL_BLAS.hpp"
#include "QUORL_option.hpp"
#include "QUORL_wrapper.hpp"

namespace QUORL {

// Static function templates over the operator and the scalar, no state. The leading bool of the methods is
// handed unchanged to the operator's start and apply.
//
// Operator contract: OptionsPrefix base (prefix, recyclingStore), localSize, GMV(in, out, mu) and
// apply<excluded>(in, out, mu, work) returning a negative int on failure. When quorl_method_id is not 0
// (Schwarz), also start<excluded>(b, x, mu) -> bool, end(bool), partitionWeights, boundaryCond(i),
// computeResidual(x, b, storage, mu, norm), communicator, neighbourMap.
class IterativeMethod {
  public:
    // Real type of the scalar: tolerances, norms and weights.
    template<class K>
    using real = std::remove_cv_t<decltype(std::abs(std::declval<K>()))>;

    // The largest iteration limit, that of the 16-bit count slot; marks (-limit while iterating) and step
    // counters (up to limit + 1) are int.
    static constexpr int maxIterations = std::numeric_limits<unsigned short>::max();
    // The longest restart cycle: a basis of at most 32767 vectors per right-hand side, whatever the limit.
    static constexpr int maxRestart = std::numeric_limits<short>::max();
    // Result of a method that does not run (settings it cannot honour) or that breaks down without a solution (a
    // preconditioned vector zero or not a number, a preconditioner that is not positive definite for CG).
    // Failures of the operator's own calls are passed up as they are.
    static constexpr int failure = -1;

    // ---- solve entry ----
    template<bool excluded, class Operator, class K>
    static int solve(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm);

    // ---- methods: result is the iteration count or the negative value of a failing operator call ----
    template<bool excluded, class Operator, class K>
    static int GMRES(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm);
    template<bool excluded, class Operator, class K>
    static int BGMRES(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm);
    template<bool excluded, class Operator, class K>
    static int CG(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm);
    template<bool excluded, class Operator, class K>
    static int BCG(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm);
    template<bool excluded, class Operator, class K>
    static int BFBCG(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm);
    template<bool excluded, class Operator, class K>
    static int GCRODR(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm);
    template<bool excluded, class Operator, class K>
    static int BGCRODR(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm);
    template<bool excluded, class Operator, class K>
    static int Richardson(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm);

    // ---- shared steps of the methods ----
    template<bool excluded, class K>
    static void orthogonalization(char id, int n, int k, int mu, const K* V, K* v, K* h, const real<K>* D,
                                  K* work, const MPI_Comm& comm);
    template<bool excluded, class K>
    static void Arnoldi(char orth, unsigned short m, K* const* H, K* const* V, K* s, real<K>* sn, int n, int i,
                        int mu, const real<K>* D, K* work, const MPI_Comm& comm, K* const* save = nullptr,
                        unsigned short k = 0);
    template<bool excluded, class K>
    static bool BlockArnoldi(char id, unsigned short m, K* const* H, K* const* V, K* tau, K* s, int lwork,
                             int n, int i, int d, const real<K>* D, K* work, const MPI_Comm& comm,
                             K* const* save = nullptr, unsigned short k = 0);
    template<class K>
    static void computeMin(K* const* H, K* s, const int* marks, const int& mu, const int& d,
                           const int& shift = 0);
    template<bool excluded, class Operator, class K, class T>
    static int addSol(const Operator& A, char variant, const int& n, K* x, const int& ldh, const K* s,
                      T* const* V, const int* marks, const int& mu, K* work, const int& d);
    template<bool excluded, class Operator, class K, class T>
    static int updateSolRecycling(const Operator& A, char variant, const int& n, K* x, K* const* H, K* s,
                                  T* const* V, K* sn, const K* C, const K* U, const int* marks, int k, int mu,
                                  K* work, const MPI_Comm& comm, const int& d);
    template<bool excluded, class K>
    static void VR(int n, int k, int mu, const K* V, K* R, int ldr, const real<K>* D, K* work,
                   const MPI_Comm& comm);
    template<bool excluded, class K>
    static int QR(char variant, int n, int k, K* Q, K* R, int ldr, const real<K>* D, K* work,
                  const MPI_Comm& comm, bool update = true, int mu = 1);
    template<bool excluded, class K>
    static bool RRQR(char variant, int n, int mu, K* V, K* R, int& rank, const real<K>& tol, int* piv,
                     const real<K>* D, K* work, const MPI_Comm& comm);
    template<bool excluded, class K>
    static void blockOrthogonalization(char id, int n, int k, int mu, const K* V, K* v, K* h, int ldh,
                                       const real<K>* D, K* work, const MPI_Comm& comm);

    // ---- enlarged Krylov subspace (one right-hand side split into k columns) ----
    template<bool excluded, class Operator, class K>
    static void preprocess(const Operator& A, const K* b, K*& sb, K* x, K*& sx, const int& mu,
                           unsigned short& k, const MPI_Comm& comm);
    template<bool excluded, class K, class Finder>
    static void equilibrate(int n, K* sb, K* sx, Finder& nextMovable, unsigned* columnCounts, unsigned short k,
                            int rank, int q, const MPI_Comm& comm);
    template<class Operator>
    static void checkEnlargedMethod(const Operator& A, const unsigned short& k);

    // ---- settings ----
    // Method N's settings under the operator's prefix: reals (tolerances, damping), ints (recycled vectors),
    // counts (restart, enlarged columns, max_it), codes (verbosity, variant or qr, orthogonalization + 4 qr,
    // recycle_target, recycle_strategy + 4 min(recycle_same_system, 2)). Slots a method does not use stay as
    // they are.
    // False, with a warning where the verbosity is not 0, for a max_it outside 0 to maxIterations or a
    // gmres_restart below 1 (values put into the store directly): the method then returns failure.
    template<char N, class K, class Operator>
    static bool options(const Operator& A, real<K>* reals, int* ints, unsigned short* counts, char* codes);

    // ---- convergence tests and reports ----
    // Marks: -m while a right-hand side iterates, i once it converged; lines above verbosity 2.
    template<char N, class K>
    static void checkConvergence(char verbosity, int j, int i, const real<K>& tol, const int& mu,
                                 const real<K>* norm, const K* res, int* convergedAt, int m);
    // t times the number of converged units (columns, or the one right-hand side split into t columns).
    // res: the d x mu triangular least-squares residual (ids 1, 5) or the mu / t squared norms (ids 3, 6).
    template<char N, class K>
    static unsigned short checkBlockConvergence(char verbosity, int i, const real<K>& tol, int mu, int d,
                                                const real<K>* norm, const K* res, int ldr, real<K>* work,
                                                unsigned short t);
    // Start of a block cycle of method N: the rank-revealing QR of the residual block v = Q R (R into s, rank d,
    // pivoted when the qr code allows), its diagonal line, the t = 1 reference norms in the pivoted order.
    // Returns 0 to go on, 1 for a block of rank 0 in the first cycle (x solves the system when b - A x is zero,
    // which the caller checks), -1 for the hand-over to the per-right-hand-side method (a rank loss without
    // pivoting, or a later zero block).
    template<char N, bool excluded, class K>
    static int blockCycleStart(char code, int n, int mu, int t, K* v, K* s, int& d, const real<K>& dtol, int* piv,
                               const real<K>* D, K* work, real<K>* norm, char verbosity, bool first, bool& pivoting,
                               const MPI_Comm& comm);
    // A block cycle that converged with deflated columns, confirmed on the residuals v of the next cycle start
    // (work: n + 1 values): true when the solve ends, every right-hand side within tol or the limit reached
    // (then j = maxIt + 1); otherwise the new cycle counts one iteration.
    template<class K>
    static bool confirmConvergence(int n, int mu, int t, const real<K>* D, const K* v, K* work,
                                   const real<K>& tol, const real<K>* norm, int& j, int maxIt,
                                   const MPI_Comm& comm);
    template<char N, class K>
    static void diagonal(char verbosity, const K* R, int k, const real<K>& dtol, const int* piv);
    template<char N>
    static void convergence(char verbosity, int j, int maxIt);
    // The final line of a method that broke down without a solution at step j.
    template<char N>
    static void breakdown(char verbosity, int j);
    // Calls start (allocate: its result), then the local squared reference norm of each group of k columns in
    // norm. v: n x mu output of M^-1 b (left preconditioning), work: n x mu scratch.
    template<bool excluded, class Operator, class K>
    static int initializeNorm(const Operator& A, char variant, const K* b, K* x, K* v, int n, K* work,
                              real<K>* norm, unsigned short mu, unsigned short k, bool& allocate);
    template<class Operator, class K>
    static void computeResidual(const Operator& A, const K* b, const K* x, real<K>* storage, unsigned short mu,
                                unsigned short norm);
    template<class Operator, class K>
    static void printResidual(const Operator& A, const K* b, const K* x, unsigned short mu, unsigned short norm,
                              const MPI_Comm& comm);

    // ---- operator contract, with the Schwarz-only members selected on quorl_method_id ----
    template<class Operator>
    static constexpr bool isSchwarz() {
        return quorl_method_id<Operator>::value != 0;
    }
    // Partition-of-unity weights of inner products, or null for plain products.
    template<class K, class Operator>
    static const real<K>* weights(const Operator& A) {
        if constexpr(isSchwarz<Operator>())
            return A.partitionWeights;
        else {
            (void)A;
            return nullptr;
        }
    }
    // start at the beginning of a method: whether the operator allocated its exchange buffer.
    template<bool excluded, class Operator, class K>
    static bool start(const Operator& A, const K* b, K* x, unsigned short mu) {
        if constexpr(isSchwarz<Operator>())
            return A.template start<excluded>(b, x, mu);
        else {
            (void)A, (void)b, (void)x, (void)mu;
            return false;
        }
    }
    template<class Operator>
    static void end(const Operator& A, bool allocated) {
        if constexpr(isSchwarz<Operator>())
            A.end(allocated);
        else
            (void)A, (void)allocated;
    }

  private:
    template<char N>
    static constexpr const char* name() {
        constexpr const char* names[] = {"GMRES", "BGMRES", "CG", "BCG", "GCRODR", "BGCRODR", "BFBCG"};
        static_assert(N >= 0 && N < 7, "no method name for this id");
        return names[static_cast<int>(N)];
    }
    // Tolerance test of a residual w against its reference norm r: relative for tol > 0, absolute for tol < 0.
    template<class T>
    static bool passes(const T& tol, const T& w, const T& r) {
        return (tol > T(0) && tol >= w / r) || (tol < T(0) && w <= -tol);
    }
    template<class K, class Operator>
    static int dispatch(unsigned char id, const Operator& A, const K* b, K* x, const int& mu,
                        const MPI_Comm& comm);
    template<bool excluded, class Operator, class K>
    static int none(const Operator& A, const K* b, K* x, unsigned short mu);
};

// ---------------------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------------------

template<char N, class K, class Operator>
inline bool IterativeMethod::options(const Operator& A, real<K>* reals, int* ints, unsigned short* counts,
                                     char* codes) {
    static_assert(N >= 0 && N <= 7, "method ids are 0 to 7");
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    const auto lookup = [&](const char* key) { return opt->libraryOptions.find(opt->keyPrefix + A.prefix(key)); };
    const auto value = [&](const char* key, double fallback) -> real<K> {
        const auto it = lookup(key);
        return static_cast<real<K>>(it == opt->libraryOptions.end() ? fallback : it->second);
    };
    // Integer settings: truncated toward zero to 32 bits, then narrowed to the slot by the caller.
    const auto integer = [&](const char* key, int fallback) -> int {
        const auto it = lookup(key);
        return it == opt->libraryOptions.end() ? fallback
                                               : static_cast<int>(static_cast<std::uint32_t>(truncated(it->second)));
    };
    // Counts that must not wrap: truncated toward zero, whole.
    const auto whole = [&](const char* key, long long fallback) -> long long {
        const auto it = lookup(key);
        return it == opt->libraryOptions.end() ? fallback : truncated(it->second);
    };
    constexpr bool restarted = N == 0 || N == 1 || N == 4 || N == 5; // GMRES family: restart, variant, codes[2]
    constexpr bool deflated = N == 1 || N == 5 || N == 6;              // reals: deflation_tol, then tol
    constexpr bool recycling = N == 4 || N == 5;
    constexpr int maxItSlot = N == 1 || N == 5 ? 2 : N == 2 || N == 7 ? 0 : 1;
    const long long limit = whole("max_it", 100);
    const bool limitHonoured = limit >= 0 && limit <= maxIterations;
    const unsigned short maxIt = static_cast<unsigned short>(limitHonoured ? limit : 0);
    counts[maxItSlot] = maxIt;
    long long restart = 1;
    if constexpr(N == 7) {
        reals[0] = value("richardson_damping_factor", 1.0);
        (void)ints, (void)codes;
    }
    else {
        real<K>& tol = reals[deflated ? 1 : 0];
        tol = value("tol", 1.0e-6);
        codes[0] = static_cast<char>(integer("verbosity", 0));
        if constexpr(deflated) {
            reals[0] = value("deflation_tol", -1.0);
            counts[N == 6 ? 0 : 1] = static_cast<unsigned short>(integer("enlarge_krylov_subspace", 1));
        }
        if constexpr(N == 3 || N == 6)
            codes[1] = static_cast<char>(integer("qr", 0));
        if constexpr(restarted) {
            const int orthogonalization = integer("orthogonalization", 0);
            const char qr = static_cast<char>(integer("qr", 0));
            codes[2] = static_cast<char>(orthogonalization + 4 * qr);
            // A restart longer than the limit is no restart: the clamp honours any positive length.
            restart = whole("gmres_restart", 40);
            counts[0] = static_cast<unsigned short>(
                std::max(std::min<long long>({restart, maxIt, maxRestart}), 0LL));
        }
        if constexpr(restarted || N == 2)
            codes[1] = static_cast<char>(integer("variant", 1));
        if constexpr(recycling) {
            ints[0] = std::min(integer("recycle", 0), static_cast<int>(counts[0]) - 1);
            codes[3] = static_cast<char>(integer("recycle_target", 0));
            const int strategy = integer("recycle_strategy", 0);
            const unsigned short same = static_cast<unsigned short>(integer("recycle_same_system", 0));
            codes[4] = static_cast<char>(strategy + 4 * std::min<unsigned short>(same, 2));
        }
        else
            (void)ints;
        // A relative tolerance below machine epsilon is raised to 4 epsilon; an absolute one (negative) is kept.
        constexpr real<K> eps = std::numeric_limits<real<K>>::epsilon();
        if(!(tol < 0) && tol < eps) {
            if(codes[0])
                std::cout << "WARNING -- the tolerance of the iterative method was set to " << tol
                          << " which is lower than the machine epsilon for type " << demangle(typeid(K).name())
                          << ", forcing the tolerance to " << 4 * eps << std::endl;
            tol = 4 * eps;
        }
    }
    // Values put into the store past the option checks: refused, rather than narrowed into other values.
    const char* refused = !limitHonoured ? "max_it" : restart < 1 ? "gmres_restart" : nullptr;
    if(refused && integer("verbosity", 0)) {
        std::ostringstream line;
        // A restart above max_it is clamped to it, so only a restart below 1 is refused.
        if(refused[0] == 'm')
            line << "WARNING -- max_it " << limit << " is out of range (0 to " << maxIterations << ")";
        else
            line << "WARNING -- gmres_restart " << restart << " is below 1";
        line << ", the iterative method does not run";
        writeLine(std::cout, line.str());
    }
    return refused == nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Convergence tests and reports
// ---------------------------------------------------------------------------------------------------------

template<char N, class K>
inline void IterativeMethod::checkConvergence(char verbosity, int j, int i, const real<K>& tol, const int& mu,
                                              const real<K>* norm, const K* res, int* convergedAt, int m) {
    for(unsigned short nu = 0; nu < mu; ++nu)
        if(convergedAt[nu] == -m && passes(tol, std::abs(res[nu]), norm[nu]))
            convergedAt[nu] = i;
    if(verbosity < 3 || mu < 1)
        return;
    // Show the largest residual among those still iterating, starting from the first right-hand side.
    unsigned short shown = 0;
    real<K> r = std::abs(res[0]);
    int converged = 0;
    for(unsigned short nu = 0; nu < mu; ++nu) {
        if(convergedAt[nu] != -m)
            ++converged;
        else if(std::abs(res[nu]) > r) {
            shown = nu;
            r = std::abs(res[nu]);
        }
    }
    std::cout << name<N>() << ": " << std::setw(3) << j << " " << r;
    if(tol > 0)
        std::cout << " " << norm[shown] << " " << r / norm[shown] << " < " << tol;
    else
        std::cout << " < " << -tol;
    if(mu > 1) {
        std::cout << " (rhs #" << shown + 1;
        if(converged)
            std::cout << ", " << converged << " converged rhs";
        std::cout << ")";
    }
    std::cout << std::endl;
}

template<char N, class K>
inline unsigned short IterativeMethod::checkBlockConvergence(char verbosity, int i, const real<K>& tol, int mu,
                                                             int d, const real<K>* norm, const K* res, int ldr,
                                                             real<K>* work, unsigned short t) {
    static_assert(N == 1 || N == 3 || N == 5 || N == 6, "block methods only");
    constexpr bool triangular = N == 1 || N == 5;
    int count = 0;  // converged units (columns, or groups of t columns)
    int tested = 0; // of them, those that passed the test (the deflated columns excluded)
    if constexpr(triangular) {
        if(t <= 1) {
            for(int kappa = 0; kappa < d; ++kappa) {
                const int one = 1, len = kappa + 1;
                work[kappa] = Blas<K>::nrm2(&len, res + static_cast<std::size_t>(kappa) * ldr, &one);
                if(passes(tol, work[kappa], norm[kappa]))
                    ++tested;
            }
            count = mu - d + tested;
        }
        else {
            // One right-hand side split into t columns: its residual is the sum of the t columns, whose
            // rows below d do not exist in the deflated block.
            std::fill_n(work, d, real<K>(0));
            const int one = 1;
            for(int kappa = 0; kappa < t; ++kappa) {
                const int len = std::min(kappa + 1, d);
                Blas<K>::axpy(&len, &Wrapper<K>::d_1, res + static_cast<std::size_t>(kappa) * ldr, &one, work,
                              &one);
            }
            work[0] = Blas<K>::nrm2(&d, work, &one);
            tested = count = passes(tol, work[0], norm[0]) ? 1 : 0;
        }
    }
    else {
        (void)ldr;
        for(int kappa = 0; kappa < mu / t; ++kappa) {
            work[kappa] = std::sqrt(res[kappa]);
            if(passes(tol, work[kappa], norm[kappa]))
                ++count;
        }
        tested = count;
    }
    const unsigned short result = static_cast<unsigned short>(t * count);
    if(verbosity < 3)
        return result;
    const int q = d / t;
    int h = 0;
    for(int kappa = 1; kappa < q; ++kappa)
        if(tol > 0 ? work[kappa] / norm[kappa] > work[h] / norm[h] : work[kappa] > work[h])
            h = kappa;
    std::cout << name<N>() << ": " << std::setw(3) << i << " " << work[h];
    if(tol > 0)
        std::cout << " " << norm[h] << " " << work[h] / norm[h] << " < " << tol;
    else
        std::cout << " < " << -tol;
    if(d != t || mu != t) {
        std::cout << " (rhs #" << h + 1;
        if(tested)
            std::cout << ", " << tested << " converged rhs";
        if(d != mu)
            std::cout << ", " << mu - d << " deflated rhs";
        std::cout << ")";
    }
    std::cout << std::endl;
    return result;
}

template<char N, class K>
inline void IterativeMethod::diagonal(char verbosity, const K* R, int k, const real<K>& dtol, const int* piv) {
    if(verbosity < 4 || k < 1)
        return;
    const K last = R[static_cast<std::size_t>(k - 1) * (k + 1)];
    if(dtol < -0.9) {
        std::cout << name<N>() << " diag(R), QR = block residual: " << R[0];
        if(k >= 2)
            std::cout << (k > 2 ? "\t..." : "") << "\t" << last;
    }
    else {
        std::cout << name<N>() << " diag(R), QR = block residual, with pivoting: " << R[0] << " (" << piv[0]
                  << ")";
        if(k >= 2)
            std::cout << (k > 2 ? "\t..." : "") << "\t" << last << " (" << piv[k - 1] << ")";
    }
    std::cout << std::endl;
}

template<char N>
inline void IterativeMethod::convergence(char verbosity, int j, int maxIt) {
    if(!verbosity)
        return;
    std::ostringstream line;
    if(j == maxIt + 1)
        line << name<N>() << " does not converge after " << maxIt << " iteration" << (maxIt >= 2 ? "s" : "");
    else
        line << name<N>() << " converges after " << j << " iteration" << (j >= 2 ? "s" : "");
    writeLine(std::cout, line.str());
}

template<char N>
inline void IterativeMethod::breakdown(char verbosity, int j) {
    if(!verbosity)
        return;
    std::ostringstream line;
    line << name<N>() << " breaks down without a solution after " << j << " iteration" << (j >= 2 ? "s" : "");
    writeLine(std::cout, line.str());
}

// Local squared reference norms, one per group of k columns: of the sum of the k preconditioned columns for
// left preconditioning, of the sum of the k columns of b otherwise. Weighted by the partition of unity, and
// for the Schwarz operator a penalised Dirichlet entry (above 1e18) of b counts divided by 1e30.
template<bool excluded, class Operator, class K>
inline int IterativeMethod::initializeNorm(const Operator& A, char variant, const K* b, K* x, K* v, int n,
                                           K* work, real<K>* norm, unsigned short mu, unsigned short k,
                                           bool& allocate) {
    allocate = start<excluded>(A, b, x, mu);
    const real<K>* const D = weights<K>(A);
    const int one = 1;
    const std::size_t N = n > 0 ? static_cast<std::size_t>(n) : 0;
    const K* source = b;
    if(variant == 0) {
        const int r = A.template apply<excluded>(b, v, mu, work);
        if(r < 0)
            return r;
        source = v;
    }
    // k > mu: v = M^-1 b is still formed, but there is no whole group to measure.
    for(int g = 0; k != 0 && g < mu / k; ++g) {
        const K* y = source + g * k * N;
        if(k > 1) {
            std::fill_n(work, N, K(0));
            for(unsigned short c = 0; c < k; ++c)
                Blas<K>::axpy(&n, &Wrapper<K>::d_1, y + c * N, &one, work, &one);
            y = work;
        }
        real<K> sum = 0;
        for(std::size_t l = 0; l < N; ++l) {
            real<K> e = std::abs(y[l]);
            if constexpr(isSchwarz<Operator>())
                if(variant != 0 && e > 1.0e+18 && std::abs(A.boundaryCond(l)) > 1.0e-12)
                    e /= 1.0e+30;
            sum += D ? D[l] * e * e : e * e;
        }
        norm[g] = sum;
    }
    return 0;
}

// Local norms of b and of A x - b per right-hand side: slot 2j for b_j (penalised entries above 1e18 count
// divided by 1e30), slot 2j + 1 for the residual; sums of magnitudes (l1), maxima (linfty) or sums of squares.
template<class Operator, class K>
inline void IterativeMethod::computeResidual(const Operator& A, const K* b, const K* x, real<K>* storage,
                                             unsigned short mu, unsigned short norm) {
    const int n = A.localSize;
    const std::size_t N = n > 0 ? static_cast<std::size_t>(n) : 0;
    std::vector<K> r(N * mu);
    A.GMV(x, r.data(), mu);
    const int size = static_cast<int>(N * mu), one = 1;
    Blas<K>::axpy(&size, &Wrapper<K>::d_2, b, &one, r.data(), &one);
    std::fill_n(storage, 2 * mu, real<K>(0));
    for(std::size_t i = 0; i < N; ++i)
        for(unsigned short j = 0; j < mu; ++j) {
            real<K> beta = std::abs(b[j * N + i]);
            if(beta > 1.0e+18)
                beta /= 1.0e+30;
            const real<K> rho = std::abs(r[j * N + i]);
            if(norm == 1) {
                storage[2 * j] += beta;
                storage[2 * j + 1] += rho;
            }
            else if(norm == 2) {
                storage[2 * j] = std::max(storage[2 * j], beta);
                storage[2 * j + 1] = std::max(storage[2 * j + 1], rho);
            }
            else {
                storage[2 * j] += beta * beta;
                storage[2 * j + 1] += rho * rho;
            }
        }
}

template<class Operator, class K>
inline void IterativeMethod::printResidual(const Operator& A, const K* b, const K* x, unsigned short mu,
                                           unsigned short norm, const MPI_Comm& comm) {
    if(mu == 0)
        return;
    std::vector<real<K>> storage(2 * mu);
    if constexpr(isSchwarz<Operator>())
        A.computeResidual(x, b, storage.data(), mu, norm); // reduced over the operator's communicator
    else {
        computeResidual(A, b, x, storage.data(), mu, norm);
        MPI_Allreduce(MPI_IN_PLACE, storage.data(), 2 * mu, MPI_DOUBLE, norm >= 2 ? MPI_MAX : MPI_SUM, comm);
        if(norm == 0)
            std::for_each(storage.begin(), storage.end(), [](real<K>& v) { v = std::sqrt(v); });
    }
    int rank;
    MPI_Comm_rank(comm, &rank);
    if(rank != 0)
        return;
    std::string label = mu != 1 ? "Final residuals" : "Final residual";
    const std::string prefix = A.prefix("");
    if(!prefix.empty())
        label += " (" + prefix + ")";
    label += ": ";
    std::cout << label << storage[1] << " / " << storage[0] << (mu == 1 ? "\n" : " (rhs #1)\n");
    const std::string blanks(label.size(), ' ');
    for(unsigned short j = 2; j <= mu; ++j)
        std::cout << blanks << storage[2 * j - 1] << " / " << storage[2 * j - 2] << " (rhs #" << j << ")\n";
}

} // namespace QUORL

#endif
