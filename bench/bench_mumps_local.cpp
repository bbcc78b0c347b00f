// The local direct solver alone on one process: MumpsSub on the five-point Laplacian of a square grid, stored
// in full (unsymmetric factorisation) and as its lower triangle with operator_spd 1 (LL^T) and 0 (LDL^T).
// Prints per storage the time of the analysis (first factorisation minus a refactorisation), of a
// refactorisation (median of 3), of one solve with one right-hand side (median of the solves), the ordering
// MUMPS used (INFOG(7)), the entries of the factors (INFOG(29)) and the nodes of its elimination tree (KEEP(28),
// one pair of BLAS calls each per solve), and the BLAS the process runs.
// Usage: bench_mumps_local [side = 501] [solves = 30] [mumps_icntl_7, MUMPS's automatic choice when absent]
#include "QUORL_MUMPS"
#include "laplacian.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The same as a MatrixCSR that owns its arrays (lower: stored as the symmetric lower triangle).
QUORL::MatrixCSR<double>* laplacianMatrix(int side, bool lower) {
    const Laplacian L = laplacian(side, lower);
    const int nnz = static_cast<int>(L.ja.size());
    int* const ia = new int[L.n + 1];
    int* const ja = new int[nnz];
    double* const a = new double[nnz];
    std::copy(L.ia.begin(), L.ia.end(), ia);
    std::copy(L.ja.begin(), L.ja.end(), ja);
    std::copy(L.a.begin(), L.a.end(), a);
    return new QUORL::MatrixCSR<double>(L.n, L.n, nnz, a, ia, ja, lower, true);
}

// OpenBLAS's build line and kernel family when the process runs OpenBLAS, looked up without linking to it.
void printBlas() {
    using Text = char* (*)();
    const auto config = reinterpret_cast<Text>(dlsym(RTLD_DEFAULT, "openblas_get_config"));
    const auto core = reinterpret_cast<Text>(dlsym(RTLD_DEFAULT, "openblas_get_corename"));
    if(config && core)
        std::printf("BLAS: %s, kernels %s\n", config(), core());
    else
        std::printf("BLAS: not OpenBLAS\n");
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

struct Case {
    const char* name;
    bool lower;
    int spd;
};

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int side = argc > 1 ? std::atoi(argv[1]) : 501;
    const int solves = std::max(argc > 2 ? std::atoi(argv[2]) : 30, 1);
    const std::shared_ptr<QUORL::Option> opt = QUORL::Singleton::get<QUORL::Option, 0>();
    if(argc > 3)
        (*opt)["mumps_icntl_7"] = std::atoi(argv[3]);
    printBlas();
    std::printf("grid %d x %d, %d solves with one right-hand side, mumps_icntl_7 %s\n", side, side, solves,
                argc > 3 ? argv[3] : "absent");
    std::printf("%-14s %4s %9s %11s %9s %9s %15s %11s\n", "storage", "SYM", "ordering", "analysis s", "factor s",
                "solve ms", "factor entries", "tree nodes");
    const Case cases[] = {{"full", false, 0}, {"lower, spd 1", true, 1}, {"lower, spd 0", true, 0}};
    for(const Case& c : cases) {
        (*opt)["operator_spd"] = c.spd;
        QUORL::MatrixCSR<double>* const A = laplacianMatrix(side, c.lower);
        QUORL::MumpsSub<double> solver;
        double t = MPI_Wtime();
        const int first = solver.numfact(A);
        const double both = MPI_Wtime() - t;
        int status = first;
        std::vector<double> refactorisations(3);
        for(double& s : refactorisations) {
            t = MPI_Wtime();
            status |= solver.numfact(A);
            s = MPI_Wtime() - t;
        }
        const double factorisation = median(refactorisations);
        std::vector<double> x(A->n), times(solves);
        for(double& s : times) {
            std::fill(x.begin(), x.end(), 1.0);
            t = MPI_Wtime();
            status |= solver.solve(x.data(), 1);
            s = MPI_Wtime() - t;
        }
        std::printf("%-14s %4d %9d %11.3f %9.3f %9.2f %15lld %11d%s\n", c.name, solver.id_->sym, solver.id_->infog[6],
                    both - factorisation, factorisation, 1e3 * median(times),
                    static_cast<long long>(solver.id_->infog[28]), solver.id_->keep[27],
                    status ? "  (MUMPS reported a failure)" : "");
        solver.release();
        delete A;
    }
    opt->remove("operator_spd");
    MPI_Finalize();
    return 0;
}
