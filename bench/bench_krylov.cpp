// Distributed QR and GMRES figures, run under mpiexec: time of the three QR variants of a tall block, and time per
// iteration of GMRES (cgs, mgs) and block GMRES for a growing number of right-hand sides. The operator is one
// independent 1D convection-diffusion matrix per rank, so that only the methods' own reductions communicate.
#include "QUORL_BGMRES.hpp"
#include "QUORL_GMRES.hpp"

#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// GMV applies the local matrix with 2 on the diagonal, -1.2 below and -0.8 above to mu contiguous
// columns of localSize entries each; apply copies its input to its output, so it acts as an
// identity preconditioner.
struct Tridiagonal : public QUORL::OptionsPrefix<double> {
    int localSize;
    explicit Tridiagonal(int n) : localSize(n) {}
    int GMV(const double* in, double* out, const int& mu) const {
        for(int j = 0; j < mu; ++j) {
            const double* x = in + static_cast<std::size_t>(j) * localSize;
            double* y = out + static_cast<std::size_t>(j) * localSize;
            // The terms beyond the ends are dropped: with localSize 3, row 0 gives 2 x0 - 0.8 x1
            // and row 2 gives 2 x2 - 1.2 x1.
            for(int i = 0; i < localSize; ++i)
                y[i] = 2.0 * x[i] - (i > 0 ? 1.2 * x[i - 1] : 0.0) - (i + 1 < localSize ? 0.8 * x[i + 1] : 0.0);
        }
        return 0;
    }
    template<bool = false>
    int apply(const double* in, double* out, const unsigned short& mu, double* = nullptr) const {
        // One copy covers all mu columns: 200000 rows and mu 4 give 800000 values.
        std::copy_n(in, static_cast<std::size_t>(localSize) * mu, out);
        return 0;
    }
};

// Elapsed wall time since start, in seconds.
double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    using QUORL::IterativeMethod;
    if(rank == 0)
        std::printf("%8s %4s %4s %8s %12s\n", "rows", "k", "mu", "qr", "ms/QR");
    for(int n : {20000, 200000})
        for(int mu : {1, 4}) {
            const int k = 8;
            // With n 20000, k 8 and mu 4: Q holds 640000 values, R 256, and work 256 + 80000.
            std::vector<double> Q(static_cast<std::size_t>(n) * k * mu), R(static_cast<std::size_t>(k) * k * mu),
                work(static_cast<std::size_t>(k) * k * mu + static_cast<std::size_t>(n) * mu);
            for(const char variant : {0, 1, 2}) {
                const int repeats = 20;
                double total = 0;
                for(int r = 0; r < repeats; ++r) {
                    // The block is rebuilt outside the timed region, so every repeat starts from
                    // the same values; the rank term makes the blocks differ between processes.
                    for(std::size_t i = 0; i < Q.size(); ++i)
                        Q[i] = std::sin(0.37 * static_cast<double>(i) + rank);
                    const auto start = std::chrono::steady_clock::now();
                    // Only this call is timed; variants 0, 1 and 2 are labelled cholqr, cgs and
                    // mgs in the table.
                    IterativeMethod::QR<false>(variant, n, k, Q.data(), R.data(), k, nullptr, work.data(),
                                               MPI_COMM_WORLD, true, mu);
                    total += seconds(start);
                }
                if(rank == 0)
                    std::printf("%8d %4d %4d %8s %12.4f\n", n, k, mu, variant == 0 ? "cholqr" : variant == 1 ? "cgs" : "mgs",
                                1e3 * total / repeats);
            }
        }
    // These settings stay in the shared option store for every GMRES and BGMRES run below; only
    // orthogonalization changes per case.
    const std::shared_ptr<QUORL::Option> opt = QUORL::Singleton::get<QUORL::Option, 0>();
    (*opt)["max_it"] = 200;
    (*opt)["tol"] = 1e-12;
    if(rank == 0)
        std::printf("\n%8s %4s %8s %6s %12s %16s\n", "rows", "mu", "method", "orth", "iterations", "ms/iteration/rhs");
    for(int n : {20000, 200000})
        for(int mu : {1, 4, 16})
            for(int method : {0, 1})
                for(int orthogonalization : {0, 1}) {
                    (*opt)["orthogonalization"] = orthogonalization;
                    Tridiagonal A(n);
                    // x starts at zero in every case, so each solve begins from the same initial
                    // guess.
                    std::vector<double> b(static_cast<std::size_t>(n) * mu), x(b.size(), 0.0);
                    for(std::size_t i = 0; i < b.size(); ++i)
                        b[i] = std::cos(0.01 * static_cast<double>(i));
                    const auto start = std::chrono::steady_clock::now();
                    const int it = method ? IterativeMethod::BGMRES<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD)
                                          : IterativeMethod::GMRES<false>(A, b.data(), x.data(), mu, MPI_COMM_WORLD);
                    const double t = seconds(start);
                    if(rank == 0)
                        std::printf("%8d %4d %8s %6s %12d %16.4f\n", n, mu, method ? "bgmres" : "gmres",
                                    orthogonalization ? "mgs" : "cgs", it, 1e3 * t / std::max(it, 1) / mu);
                }
    MPI_Finalize();
    return 0;
}
