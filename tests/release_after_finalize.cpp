// Objects still alive when the program calls MPI_Finalize: a one-level and a two-level Schwarz preconditioner,
// each after a solve, a local solver alone and a subdomain alone. Released afterwards, each calls no MPI
// routine (one would abort the job) and writes one line per part that held MPI resources; released before
// MPI_Finalize, their twins write nothing. Exit status 0 when every release wrote exactly what is expected.
#include <mpi.h>

#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "QUORL_coarse_operator"
#include "QUORL_iterative"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "standard_error.hpp"

using Preconditioner = QUORL::Schwarz<QUORL::MumpsSub, QUORL::Mumps, 'S', double>;
using Coarse = QUORL::CoarseOperator<QUORL::Mumps, 'S', double>;
using Block = QUORL::MatrixMultiplication<Preconditioner, double>;
using QUORL_test::standardError;

namespace {

const std::string localSolverLine = "Function ~MumpsSub in ./include/QUORL_MUMPS:[0-9]+ should be called before "
                                    "MPI_Finalize\\(\\)\n";
const std::string coarseLine = "Function ~CoarseOperator in ./include/QUORL_coarse_operator:[0-9]+ should be called "
                               "before MPI_Finalize\\(\\)\n";

QUORL::Option& store() { return *QUORL::Singleton::get<QUORL::Option, 0>(); }

// One process's share of an 8·size strip Laplacian, its partition of unity and a right-hand side of ones.
struct Problem {
    QUORL_test::Decomposition d;
    std::vector<double> D, b, x;
    explicit Problem(int rank, int size) : d(QUORL_test::stripLaplacian(8 * size, size, 1, rank)) {
        D = d.owned;
        b.assign(d.localSize(), 1.0);
        x.assign(d.localSize(), 0.0);
    }
};

// A Schwarz preconditioner of the problem, factorised, with a coarse operator of one vector per process when
// twoLevel (two main processes with a distributed solution where there are four processes or more), after one
// solve. Returns whether the solve succeeded.
bool schwarz(Preconditioner& S, Problem& p, bool twoLevel) {
    MPI_Comm comm = MPI_COMM_WORLD;
    S.initialize(p.d.newLocalMatrix<QUORL::MatrixCSR<double>>(), p.d.neighbours, p.d.shared, &comm);
    S.partitionWeights = p.D.data();
    if(twoLevel) {
        const int n = p.d.localSize();
        S.eigenvectors = new double*[1];
        S.eigenvectors[0] = new double[n];
        for(int i = 0; i < n; ++i)
            S.eigenvectors[0][i] = 1.0;
        S.coarseOperator = new Coarse();
        S.coarseOperator->localNu = 1;
        S.buildTwo<0, Block>(&S, comm);
        store()["schwarz_coarse_correction"] = 0;
    }
    else
        store().remove("schwarz_coarse_correction");
    S.callNumfact();
    std::fill(p.x.begin(), p.x.end(), 0.0);
    return QUORL::IterativeMethod::solve<false>(S, p.b.data(), p.x.data(), 1, comm) > 0;
}

// The objects of every case and the lines each writes when released after MPI_Finalize.
struct Objects {
    Problem one, two, alone;
    std::unique_ptr<Preconditioner> oneLevel{new Preconditioner()}, twoLevel{new Preconditioner()};
    std::unique_ptr<QUORL::MumpsSub<double>> localSolver{new QUORL::MumpsSub<double>()};
    std::unique_ptr<QUORL::Subdomain<double>> subdomain{new QUORL::Subdomain<double>()};
    std::unique_ptr<QUORL::MatrixCSR<double>> localMatrix;
    bool solved;

    Objects(int rank, int size) : one(rank, size), two(rank, size), alone(rank, size) {
        solved = schwarz(*oneLevel, one, false) && schwarz(*twoLevel, two, true);
        localMatrix.reset(alone.d.newLocalMatrix<QUORL::MatrixCSR<double>>());
        localSolver->numfact(localMatrix.get());
        MPI_Comm comm = MPI_COMM_WORLD;
        subdomain->initialize(alone.d.newLocalMatrix<QUORL::MatrixCSR<double>>(), alone.d.neighbours,
                              alone.d.shared, &comm);
    }

    struct Release {
        const char* name;
        std::function<void()> release;
        std::string lines; // after MPI_Finalize
    };
    std::vector<Release> releases() {
        return {{"one-level Schwarz", [this] { oneLevel.reset(); }, localSolverLine},
                {"two-level Schwarz", [this] { twoLevel.reset(); }, localSolverLine + coarseLine},
                {"local solver", [this] { localSolver.reset(); }, localSolverLine},
                {"subdomain", [this] { subdomain.reset(); }, ""}};
    }
};

} // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    store()["level_2_p"] = size >= 4 ? 2 : 1; // at most half the processes
    store()["level_2_distribution"] = 1;
    bool ok = true;
    const auto expect = [&](bool condition, const std::string& what) {
        if(!condition)
            std::cout << "rank " << rank << ": " << what << std::endl;
        ok = ok && condition;
    };
    {
        Objects before(rank, size);
        expect(before.solved, "a solve failed before MPI_Finalize");
        for(const Objects::Release& r : before.releases()) {
            const std::string text = standardError(r.release);
            expect(text.empty(), std::string(r.name) + " released before MPI_Finalize wrote \"" + text + "\"");
        }
    }
    Objects after(rank, size);
    expect(after.solved, "a solve failed");
    MPI_Finalize();
    for(const Objects::Release& r : after.releases()) {
        const std::string text = standardError(r.release);
        expect(std::regex_match(text, std::regex(r.lines)),
               std::string(r.name) + " released after MPI_Finalize wrote \"" + text + "\"");
    }
    return ok ? 0 : 1;
}
