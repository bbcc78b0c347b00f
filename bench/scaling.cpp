// Scaling figures of the grid problem of the examples: every process generates its box, the processes solve
// with GMRES and the overlapping Schwarz preconditioner, one level (ras), two levels with one vector per
// subdomain (the constant, weighted by the partition of unity in the coarse operator) or two levels with GenEO.
// Each phase is timed with MPI_Wtime around the library calls (after a barrier, maximum over the processes);
// rank 0 prints one table row: processes, unknowns, method, iterations, phase times, time per iteration, peak
// resident memory per process (maximum over the processes) and the relative residual.
//
// Defaults, set before the command line so that it overrides them: right preconditioning, restart 40,
// tolerance 1e-6, at most 1000 iterations, b = 1. Further -quorl_ options pass through (mumps_icntl_7, ...).
#include <mpi.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QUORL.hpp"
#include "generate.hpp"

namespace {

using Operator = QUORL::Schwarz<QUORL::MumpsSub, QUORL::Mumps, 'S', double>;
using Coarse = QUORL::CoarseOperator<QUORL::Mumps, 'S', double>;

enum Method { ras = 0, ones = 1, geneo = 2 }; // positions in the keyword list of `method`
const char* const methodNames[] = {"ras", "ones", "geneo"};

// The settings of a run, decoded once.
struct Settings {
    Method method = ras;
    bool sourceRhs = false; // the examples' right-hand side instead of b = 1
    bool header = false;
    int nu = 0; // GenEO vectors per subdomain
};

// Seconds of each phase, maximum over the processes.
struct Phases {
    double generation = 0, factorisation = 0, eigenproblems = 0, coarse = 0, solve = 0;
};

// The generator's outputs; the local matrix passes to the Schwarz object.
struct Problem {
    std::vector<int> neighbors;
    std::vector<std::vector<int>> connectivity;
    int n = 0;
    std::unique_ptr<QUORL::MatrixCSR<double>> A, B;
    std::unique_ptr<double[]> d, f, sol;
};

// Times a phase: a barrier first, so that no process is charged for waiting on another's previous phase.
template<class Call>
double timed(Call&& call) {
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    call();
    return MPI_Wtime() - start;
}

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0; // kilobytes on Linux
}

// The words given to the option store: the benchmark's defaults, then the command line, which overrides them.
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> words{argv[0],      "-quorl_krylov_method", "gmres", "-quorl_variant", "right",
                                   "-quorl_gmres_restart", "40", "-quorl_tol", "1e-6", "-quorl_max_it", "1000"};
    words.insert(words.end(), argv + 1, argv + argc);
    return words;
}

// Decodes the application options and sets the coarse correction that the method asks for (GenEO vectors:
// geneo_nu as given, 10 by default; one vector: geneo_nu 0).
Settings decode() {
    QUORL::Option& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    QUORL::Option::Map& app = *opt.applicationOptions;
    Settings s;
    s.method = static_cast<Method>(std::min(std::max(static_cast<int>(app["method"]), 0), 2));
    s.sourceRhs = app["source_rhs"] == 1.0;
    s.header = app["header"] == 1.0;
    if(s.method == ras) {
        opt.remove("schwarz_coarse_correction");
        return s;
    }
    if(!opt.isSet("schwarz_coarse_correction"))
        opt["schwarz_coarse_correction"] = 0; // deflated
    if(s.method == ones)
        opt["geneo_nu"] = 0;
    else if(!opt.isSet("geneo_nu") || opt["geneo_nu"] < 1)
        opt["geneo_nu"] = 10;
    s.nu = static_cast<int>(opt["geneo_nu"]);
    return s;
}

// The generator's per-process description lines are not part of the table.
int generateQuietly(int rank, int size, Problem& p) {
    QUORL::MatrixCSR<double>* A = nullptr, *B = nullptr;
    double *d = nullptr, *f = nullptr, *sol = nullptr;
    std::ostringstream discard;
    std::streambuf* const out = std::cout.rdbuf(discard.rdbuf());
    const int status = example::generate(rank, size, p.neighbors, p.connectivity, p.n, A, B, d, f, sol);
    std::cout.rdbuf(out);
    p.A.reset(A);
    p.B.reset(B);
    p.d.reset(d);
    p.f.reset(f);
    p.sol.reset(sol);
    return status;
}

// The deflation vectors: GenEO eigenvectors, or the constant 1 on the subdomain.
void deflationVectors(Operator& S, const Settings& s, const Problem& p) {
    if(s.method == geneo) {
        S.solveGEVP<QUORL::Arpack>(p.B.get());
        return;
    }
    S.eigenvectors = new double*[1];
    S.eigenvectors[0] = new double[std::max(p.n, 1)];
    std::fill_n(S.eigenvectors[0], p.n, 1.0);
}

void coarseOperator(Operator& S, const Settings& s) {
    const QUORL::Option& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    S.coarseOperator = new Coarse();
    S.coarseOperator->localNu =
        static_cast<unsigned short>(s.method == geneo ? QUORL::truncated(opt.valueOr("geneo_nu", 0)) : 1);
    S.buildTwo<0, QUORL::MatrixMultiplication<Operator, double>>(&S, MPI_COMM_WORLD);
}

void printRow(int size, long long unknowns, const Settings& s, int iterations, const Phases& t, double peak,
              double relres) {
    if(s.header)
        std::printf("%5s %10s %-8s %5s %8s %8s %8s %8s %8s %8s %8s %7s %9s\n", "procs", "unknowns", "method", "its",
                    "gen_s", "fact_s", "eig_s", "coarse_s", "setup_s", "solve_s", "s/it", "peak_MB", "relres");
    const double setup = t.factorisation + t.eigenproblems + t.coarse;
    const std::string label = s.method == geneo ? "geneo" + std::to_string(s.nu) : methodNames[s.method];
    std::printf("%5d %10lld %-8s %5d %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.4f %7.0f %9.2e\n", size, unknowns,
                label.c_str(), iterations, t.generation, t.factorisation, t.eigenproblems, t.coarse, setup, t.solve,
                iterations > 0 ? t.solve / iterations : 0.0, peak, relres);
    std::fflush(stdout);
}

// The run itself; returns the exit status (1 when the solve fails).
int run(int rank, int size, const Settings& s) {
    const example::GridSettings grid = example::readGridSettings();
    const long long unknowns = static_cast<long long>(grid.Nx) * static_cast<long long>(grid.Ny);
    Phases t;
    Problem p;
    Operator S;
    int status = 0;
    bool related = false;
    t.generation = timed([&] {
        status = generateQuietly(rank, size, p); // the same on every process
        if(status != 0)
            return;
        if(!s.sourceRhs)
            std::fill_n(p.f.get(), p.n, 1.0);
        related = S.initialize(p.A.release(), p.neighbors, p.connectivity);
        S.multiplicityScaling(p.d.get());
        S.partitionWeights = p.d.get();
    });
    if(status != 0 || !related)
        return 1;
    if(s.method != ras) {
        t.eigenproblems = timed([&] { deflationVectors(S, s, p); });
        t.coarse = timed([&] { coarseOperator(S, s); });
    }
    t.factorisation = timed([&] { S.callNumfact(); });
    int iterations = 0;
    t.solve = timed(
        [&] { iterations = QUORL::IterativeMethod::solve<false>(S, p.f.get(), p.sol.get(), 1, S.communicator); });

    double norms[2] = {0, 0};
    S.computeResidual(p.sol.get(), p.f.get(), norms, 1, 0);
    double phases[] = {t.generation, t.factorisation, t.eigenproblems, t.coarse, t.solve, peakMegabytes()};
    MPI_Allreduce(MPI_IN_PLACE, phases, 6, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    t = {phases[0], phases[1], phases[2], phases[3], phases[4]};
    if(rank == 0)
        printRow(size, unknowns, s, iterations, t, phases[5], norms[1] / norms[0]);
    S.partitionWeights = nullptr;
    return iterations < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    QUORL::Option& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    opt.parse(arguments(argc, argv), rank == 0,
              {{"overlap=<1>", "Number of grid points in the overlap.", QUORL::Option::Arg::positive},
               {"Nx=<1000>", "Number of grid points in the x-direction.", QUORL::Option::Arg::positive},
               {"Ny=<1000>", "Number of grid points in the y-direction.", QUORL::Option::Arg::positive},
               {"method=(ras|ones|geneo)", "One level, two levels with one vector or with GenEO vectors per subdomain.",
                QUORL::Option::Arg::argument},
               {"symmetric_csr=(0|1)", "Store the local matrices as their lower triangle.",
                QUORL::Option::Arg::argument},
               {"source_rhs=(0|1)", "The examples' right-hand side instead of b = 1.", QUORL::Option::Arg::argument},
               {"header=(0|1)", "Print the header line of the table first.", QUORL::Option::Arg::argument}});
    if(rank != 0)
        opt.remove("verbosity");
    const Settings settings = decode();
    int status = 1;
    if(size < 2 && settings.method != ras) {
        if(rank == 0)
            std::cerr << "A coarse correction needs several subdomains: run " << methodNames[settings.method]
                      << " on two processes or more" << std::endl;
    }
    else
        status = run(rank, size, settings);
    MPI_Finalize();
    return status;
}
