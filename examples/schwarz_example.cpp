// schwarz_example: every MPI process generates its box of the grid problem and the processes solve it
// together, with the overlapping Schwarz preconditioner and, on request, a GenEO coarse operator; one process
// solves directly, or with a Jacobi-preconditioned Krylov method when schwarz_method is none. The residual of
// every right-hand side is printed; the exit status is 1 when the iteration count or a residual is too large,
// the input is refused or the memory does not suffice.
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <ios>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "QUORL.hpp"
#include "generate.hpp"
#include "jacobi_operator.hpp"

namespace {

using Operator = QUORL::Schwarz<QUORL::MumpsSub, QUORL::Mumps, 'S', double>;
using Coarse = QUORL::CoarseOperator<QUORL::Mumps, 'S', double>;

// Pass criteria: the direct solve and the one-process Krylov solve must reach 1e-6 relative to the
// right-hand side, the parallel solve 1e-2, within these iteration counts.
constexpr double directRatio = 1.0e-6, parallelRatio = 1.0e-2;
constexpr int directIterations = 75, parallelIterations = 45, bfbcgIterations = 60;
constexpr double schwarzNone = 5, bfbcg = 6; // positions in the keyword lists of schwarz_method, krylov_method

// Everything the generator hands over, released together.
struct Problem {
    std::vector<int> neighbors;
    std::vector<std::vector<int>> connectivity;
    int n = 0;
    QUORL::MatrixCSR<double>* A = nullptr; // passed to the Schwarz object on the parallel road
    QUORL::MatrixCSR<double>* B = nullptr;
    double* d = nullptr;
    double* f = nullptr;
    double* sol = nullptr;

    Problem() { connectivity.reserve(8); }
    Problem(const Problem&) = delete;
    Problem& operator=(const Problem&) = delete;
    ~Problem() {
        delete[] d;
        delete B;
        delete[] sol;
        delete[] f;
        delete A;
    }
};

// " --- residual = r / b", sixteen blanks instead of the label after the first line, and the column number
// when there are several; norms in scientific notation with six digits.
void printResidual(int j, int mu, double residual, double norm) {
    const std::ios_base::fmtflags flags = std::cout.flags();
    const std::streamsize precision = std::cout.precision(6);
    std::cout << (j == 0 ? " --- residual = " : "                ") << std::scientific << residual << " / " << norm;
    if(mu >= 2)
        std::cout << " (rhs #" << j + 1 << ")";
    std::cout << std::endl;
    std::cout.flags(flags);
    std::cout.precision(precision);
}

// A ratio that is not a number (a solve that broke down) fails like one above the limit, except 0 / 0: a zero
// right-hand side solved exactly.
bool passes(double residual, double norm, double limit) {
    return residual / norm <= limit || (residual == 0 && norm == 0);
}

// Writes the matrix to the file `path`; a file that cannot be written is reported by one line.
void dump(const QUORL::MatrixCSR<double>& A, const std::string& path) {
    std::ofstream file(path);
    if(file)
        file << A << std::flush;
    if(!file)
        QUORL::writeLine(std::cerr, "schwarz_example: cannot write the local matrix to " + path);
}

// One process: a direct solve with the local solver, or a Jacobi-preconditioned Krylov solve.
int solveAlone(const std::string& prefix, int mu, Problem& p) {
    QUORL::Option& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    const QUORL::MatrixCSR<double>& A = *p.A;
    const std::size_t values = static_cast<std::size_t>(p.n) * mu;
    const std::string path = opt.prefix(prefix + "dump_matrices", true);
    if(!path.empty())
        dump(A, path);
    int iterations = 0;
    bool failed = false;
    if(QUORL::truncated(opt[prefix + "schwarz_method"]) != schwarzNone) {
        QUORL::MumpsSub<double> solver;
        std::copy_n(p.f, values, p.sol);
        failed = solver.numfact(p.A) != 0 || solver.solve(p.sol, static_cast<unsigned short>(mu)) != 0;
    }
    else {
        const example::CustomOperator op(p.A);
        iterations = QUORL::IterativeMethod::solve<false>(op, p.f, p.sol, mu, MPI_COMM_SELF);
    }

    std::vector<double> residual(values);
    const int n = p.n, one = 1;
    QUORL::Wrapper<double>::csrmm("N", &n, &mu, &n, &QUORL::Wrapper<double>::d_1, A.symmetric, A.a, A.ia, A.ja,
                                  p.sol, &QUORL::Wrapper<double>::d_0, residual.data());
    for(std::size_t i = 0; i < values; ++i)
        residual[i] -= p.f[i];
    for(int j = 0; j < mu; ++j) {
        const std::size_t column = static_cast<std::size_t>(j) * n;
        const double norm = QUORL::Blas<double>::nrm2(&n, p.f + column, &one);
        const double r = QUORL::Blas<double>::nrm2(&n, residual.data() + column, &one);
        printResidual(j, mu, r, norm);
        failed = failed || !passes(r, norm, directRatio);
    }
    return failed || iterations < 0 || iterations > directIterations ? 1 : 0;
}

// The deflation vectors of a coarse correction: GenEO eigenvectors of B, or one vector of ones when geneo_nu
// is 0 (a negative geneo_nu counts as 0), then the coarse operator.
void buildCoarseOperator(Operator& S, const std::string& prefix, int rank, const Problem& p) {
    QUORL::Option& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    double& nu = opt[prefix + "geneo_nu"];
    if(nu < 0)
        nu = 0;
    int K;
    if(static_cast<unsigned short>(QUORL::truncated(nu)) != 0) {
        const QUORL::Option::Map& app = *opt.applicationOptions;
        if(app.count("nonuniform")) {
            // a different request on each process: ν, ν - 1, ν + 2, ν - 3, ... (at least 1), none on rank 4
            if(rank == 4)
                nu = 0;
            else
                nu += std::max(QUORL::pow(-1, rank) * rank, static_cast<int>(QUORL::truncated(1 - nu)));
        }
        S.solveGEVP<QUORL::Arpack>(p.B);
        K = static_cast<int>(QUORL::truncated(opt[prefix + "geneo_nu"]));
    }
    else {
        K = 1;
        S.eigenvectors = new double*[1];
        S.eigenvectors[0] = new double[std::max(p.n, 1)];
        std::fill_n(S.eigenvectors[0], p.n, 1.0);
    }
    if(!S.coarseOperator) {
        S.coarseOperator = new Coarse();
        S.coarseOperator->localNu = static_cast<unsigned short>(K);
    }
    S.buildTwo<0, QUORL::MatrixMultiplication<Operator, double>>(&S, MPI_COMM_WORLD);
}

// Several processes: the Schwarz preconditioner on the boxes, a coarse operator when
// schwarz_coarse_correction is set, and the Krylov method of krylov_method.
int solveTogether(const std::string& prefix, int rank, int mu, Problem& p) {
    QUORL::Option& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    Operator S;
    if(!prefix.empty()) {
        S.ownPrefix = new char[prefix.size() + 1];
        std::strcpy(S.ownPrefix, prefix.c_str());
    }
    // A neighbour relation the subdomains refuse (on every process at once) would solve another problem.
    const bool related = S.initialize(p.A, p.neighbors, p.connectivity);
    p.A = nullptr; // the Schwarz object owns it now
    std::vector<std::vector<int>>().swap(p.connectivity);
    if(!related)
        return 1;
    S.multiplicityScaling(p.d);
    S.partitionWeights = p.d;
    if(mu != 0)
        S.exchange<true>(p.f, static_cast<unsigned short>(mu));
    else
        mu = 1;
    if(opt.isSet(prefix + "schwarz_coarse_correction"))
        buildCoarseOperator(S, prefix, rank, p);
    S.callNumfact();
    const int iterations = QUORL::IterativeMethod::solve<false>(S, p.f, p.sol, mu, S.communicator);

    std::vector<double> norms(2 * static_cast<std::size_t>(mu));
    S.computeResidual(p.sol, p.f, norms.data(), static_cast<unsigned short>(mu), 0);
    const int limit = opt.isSet(prefix + "krylov_method") && opt[prefix + "krylov_method"] == bfbcg
                          ? bfbcgIterations
                          : parallelIterations;
    bool failed = iterations < 0 || iterations > limit;
    for(int j = 0; j < mu; ++j) {
        if(rank == 0)
            printResidual(j, mu, norms[2 * j + 1], norms[2 * j]);
        failed = failed || !passes(norms[2 * j + 1], norms[2 * j], parallelRatio);
    }

    // Every process takes part in the statistics when rank 0's verbosity asks for them.
    signed char verbosity = static_cast<signed char>(QUORL::truncated(opt.valueOr("verbosity", 0)));
    MPI_Bcast(&verbosity, 1, MPI_CHAR, 0, S.communicator);
    if(verbosity > 3)
        S.statistics();
    S.partitionWeights = nullptr;
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    QUORL::Option& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    opt.parse(argc, argv, rank == 0,
              {{"overlap=<1>", "Number of grid points in the overlap.", QUORL::Option::Arg::positive},
               {"Nx=<100>", "Number of grid points in the x-direction.", QUORL::Option::Arg::positive},
               {"Ny=<100>", "Number of grid points in the y-direction.", QUORL::Option::Arg::positive},
               {"generate_random_rhs=<0>", "Number of generated random right-hand sides.",
                QUORL::Option::Arg::integer},
               {"symmetric_csr=(0|1)", "Assemble symmetric matrices.", QUORL::Option::Arg::argument},
               {"nonuniform=(0|1)", "Use a different number of eigenpairs to compute on each subdomain.",
                QUORL::Option::Arg::argument},
               {"prefix=<string>", "Use a prefix.", QUORL::Option::Arg::argument}});
    const std::string prefix = opt.prefix("prefix", false);
    if(rank != 0) {
        opt.remove("verbosity");
        if(!prefix.empty())
            opt.remove(prefix + "verbosity");
    }

    int status;
    try {
        Problem p;
        status = example::generate(rank, size, p.neighbors, p.connectivity, p.n, p.A, p.B, p.d, p.f, p.sol);
        if(status == 0) {
            const int mu = static_cast<int>((*opt.applicationOptions)["generate_random_rhs"]);
            status = size < 2 ? solveAlone(prefix, std::max(mu, 1), p) : solveTogether(prefix, rank, mu, p);
        }
    }
    catch(const std::bad_alloc&) {
        // Past the generator the others may be inside a collective step with this process: only the whole
        // job can end.
        QUORL::writeLine(std::cerr, "Rank " + std::to_string(rank) + " ran out of memory");
        if(size > 1)
            MPI_Abort(MPI_COMM_WORLD, 1);
        status = 1;
    }
    MPI_Finalize();
    return status;
}
