// The Krylov methods over a user operator, built with MPI and BLAS/LAPACK only (no MUMPS, no ARPACK), as the
// Fortran binding builds them. Every method solves tridiag(-1, 2, -1) with two right-hand sides.
#include <mpi.h>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "QUORL_iterative"
#include "user_operator.hpp"

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    // Each process solves its own system on MPI_COMM_SELF: only the build matters here, the methods' parallel
    // behaviour is tested elsewhere.
    const int n = 12;
    std::vector<int> ia(n + 1), ja;
    std::vector<double> a;
    for(int i = 0; i < n; ++i) {
        for(int j = i - 1; j <= i + 1; ++j)
            if(j >= 0 && j < n) {
                ja.push_back(j);
                a.push_back(i == j ? 2.0 : -1.0);
            }
        ia[i + 1] = static_cast<int>(ja.size());
    }
    QUORL::MatrixCSR<double> A(n, n, static_cast<int>(ja.size()), a.data(), ia.data(), ja.data(), false);
    QUORL_test::UserOperator op(&A, [](const double* in, double* out, int m, int mu) {
        std::copy(in, in + static_cast<std::size_t>(m) * mu, out);
        return 0;
    });
    // x_i = (i + 1)(n - i) / 2 solves tridiag(-1, 2, -1) x = 1.
    std::vector<double> exact(n);
    for(int i = 0; i < n; ++i)
        exact[i] = 0.5 * (i + 1) * (n - i);
    auto& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    opt["tol"] = 1e-10;
    int failures = 0;
    for(const char* method : {"gmres", "bgmres", "cg", "bcg", "bfbcg", "gcrodr", "bgcrodr"}) {
        const std::vector<std::string> words = {"program", std::string("-quorl_krylov_method=") + method,
                                                "-quorl_recycle=2", "-quorl_gmres_restart=8"};
        std::vector<char*> args;
        for(const std::string& w : words)
            args.push_back(const_cast<char*>(w.c_str()));
        opt.parse(static_cast<int>(args.size()), args.data(), false, {});
        const int mu = 2;
        std::vector<double> b(static_cast<std::size_t>(n) * mu, 1.0), x(b.size(), 0.0);
        int count = mu;
        const int it = QUORL::IterativeMethod::solve<false>(op, b.data(), x.data(), count, MPI_COMM_SELF);
        double error = 0;
        for(int j = 0; j < mu; ++j)
            for(int i = 0; i < n; ++i)
                error = std::max(error, std::abs(x[j * n + i] - exact[i]));
        if(it < 0 || error > 1e-6) {
            std::printf("rank %d: %s returned %d with error %g\n", rank, method, it, error);
            ++failures;
        }
    }
    int total = 0;
    MPI_Allreduce(&failures, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Finalize();
    if(rank == 0)
        std::printf(total ? "FAILED\n" : "every method solved without the direct and eigen solvers\n");
    return total ? 1 : 0;
}
