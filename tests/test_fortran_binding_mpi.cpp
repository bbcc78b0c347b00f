// libquorl_fortran called as a Fortran program calls it: every argument by address, the subroutines as the
// address of a procedure pointer, the communicator as a Fortran handle, strings ended by NUL. Each process
// holds its own tridiag(-1, 4, -1) block (none on world rank 1), preconditioned by the diagonal.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mpi_helpers.hpp"

using Subroutine = void (*)(const int* n, const double* in, double* out, const int* mu);
extern "C" {
int quorlparseconfig_(const char* name);
void quorloptionremove_(const char* name);
int quorlcustomoperatorsolve_(const int* n, Subroutine* mv, Subroutine* precond, const double* b, double* x,
                              const int* mu, const MPI_Fint* comm);
}

namespace {

using QUORL_test::captured;
using QUORL_test::worldRank;
using QUORL_test::worldSize;

constexpr double diagonal = 4.0;
// tridiag(-1, 4, -1) has its spectrum in (2, 6): cond <= 3, so a recomputed residual differs from the one the
// method tracked by rounding only, far below this margin.
constexpr double rounding = 1e-12;

void mv(const int* n, const double* x, double* y, const int* mu) {
    for(int j = 0; j < *mu; ++j)
        for(int i = 0; i < *n; ++i) {
            const std::size_t at = static_cast<std::size_t>(j) * *n + i;
            y[at] = diagonal * x[at] - (i > 0 ? x[at - 1] : 0.0) - (i + 1 < *n ? x[at + 1] : 0.0);
        }
}

void precond(const int* n, const double* x, double* y, const int* mu) {
    for(std::size_t k = 0; k < static_cast<std::size_t>(*n) * *mu; ++k)
        y[k] = x[k] / diagonal;
}

int localSize() { return worldRank() == 1 ? 0 : 7 + worldRank(); }

// Largest relative residual |b - A x| / |b| over the right-hand sides, norms summed over comm.
double relativeResidual(int n, int mu, const std::vector<double>& b, const std::vector<double>& x, MPI_Comm comm) {
    std::vector<double> Ax(b.size());
    mv(&n, x.data(), Ax.data(), &mu);
    std::vector<double> sums(2 * mu, 0.0);
    for(int j = 0; j < mu; ++j)
        for(int i = 0; i < n; ++i) {
            const std::size_t at = static_cast<std::size_t>(j) * n + i;
            sums[2 * j] += (b[at] - Ax[at]) * (b[at] - Ax[at]);
            sums[2 * j + 1] += b[at] * b[at];
        }
    MPI_Allreduce(MPI_IN_PLACE, sums.data(), 2 * mu, MPI_DOUBLE, MPI_SUM, comm);
    double worst = 0;
    for(int j = 0; j < mu; ++j)
        worst = std::max(worst, std::sqrt(sums[2 * j] / sums[2 * j + 1]));
    return worst;
}

std::vector<double> rightHandSides(int n, int mu) {
    std::vector<double> b(static_cast<std::size_t>(n) * mu);
    for(std::size_t k = 0; k < b.size(); ++k)
        b[k] = std::sin(1.0 + k + 13.0 * worldRank());
    return b;
}

// Writes a configuration file of this process and reads it through the binding.
int configure(const std::string& options) {
    // One file per process of each run: the runs at 1, 2 and 4 ranks share the working directory.
    const std::string name =
        "fortran_binding_" + std::to_string(worldRank()) + "_of_" + std::to_string(worldSize()) + ".cfg";
    std::ofstream(name) << options << "\n";
    const int r = quorlparseconfig_((name + '\0').c_str());
    std::remove(name.c_str());
    return r;
}

struct Solve {
    int result;
    std::vector<double> b, x;
};

Solve solve(int n, int mu, MPI_Comm comm) {
    Subroutine product = mv, preconditioner = precond;
    Solve s{0, rightHandSides(n, mu), std::vector<double>(static_cast<std::size_t>(n) * mu, 0.0)};
    const MPI_Fint handle = MPI_Comm_c2f(comm);
    s.result = quorlcustomoperatorsolve_(&n, &product, &preconditioner, s.b.data(), s.x.data(), &mu, &handle);
    return s;
}

TEST(FortranBinding, MethodsSolveOverTheCommunicatorWithAnEmptyProcess) {
    struct Case {
        const char* options;
        int mu;
    };
    const Case cases[] = {{"-quorl_krylov_method=gmres", 3},
                          {"-quorl_krylov_method=gmres -quorl_variant=right", 1},
                          {"-quorl_krylov_method=bgmres -quorl_variant=left", 2},
                          {"-quorl_krylov_method=cg", 2},
                          {"-quorl_krylov_method=gcrodr -quorl_recycle=2 -quorl_gmres_restart=4", 2}};
    const double tol = 1e-10;
    for(const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(configure(std::string(c.options) + " -quorl_tol=1e-10"), 0);
        const Solve s = solve(localSize(), c.mu, MPI_COMM_WORLD);
        EXPECT_GE(s.result, 1);
        EXPECT_LE(relativeResidual(localSize(), c.mu, s.b, s.x, MPI_COMM_WORLD), tol + rounding);
    }
    // none: the preconditioner once, exactly.
    ASSERT_EQ(configure("-quorl_krylov_method=none"), 0);
    const Solve s = solve(localSize(), 2, MPI_COMM_WORLD);
    EXPECT_EQ(s.result, 1);
    for(std::size_t k = 0; k < s.b.size(); ++k)
        EXPECT_EQ(s.x[k], s.b[k] / diagonal);
    quorloptionremove_("krylov_method");
    quorloptionremove_("variant");
}

// Each half of the processes solves its own system with its own number of right-hand sides: a solve that
// reduced over another communicator than the one given would mix the halves.
TEST(FortranBinding, SolvesOnTheGivenCommunicator) {
    MPI_Comm half;
    MPI_Comm_split(MPI_COMM_WORLD, worldRank() % 2, worldRank(), &half);
    const int mu = 1 + worldRank() % 2;
    const Solve s = solve(localSize(), mu, half);
    EXPECT_GE(s.result, 0);
    EXPECT_LE(relativeResidual(localSize(), mu, s.b, s.x, half), 1e-6 + rounding);
    MPI_Comm_free(&half);
}

// Refused on every process, and nothing written, when one process's arguments would break the solve or make
// it read as converged at once; rank 0 says what, in one line naming the value.
TEST(FortranBinding, RefusesArgumentsThatBreakTheCollectiveSolve) {
    const bool last = worldRank() == worldSize() - 1;
    struct Case {
        const char* what;
        int n, mu;
        bool associated;
        const char* named;
    };
    std::vector<Case> cases{{"negative n on the last process", last ? -1 : 5, 1, true, "n = -1"},
                            {"no right-hand side", 5, 0, true, "mu = 0"},
                            {"a negative number of right-hand sides", 5, -3, true, "mu = -3"},
                            {"mu above 65535", 5, 70000, true, "mu = 70000"},
                            {"a subroutine not associated", 3, 1, false, "subroutines must be given"}};
    if(worldSize() > 1)
        cases.push_back({"mu differs on the last process", 5, last ? 2 : 1, true, "differs"});
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Subroutine product = c.associated ? mv : nullptr, preconditioner = precond;
        const int size = std::max(c.n, 0) * std::clamp(c.mu, 0, 2);
        std::vector<double> b(size, 1.0), x(size, 0.5);
        const MPI_Fint handle = MPI_Comm_c2f(MPI_COMM_WORLD);
        testing::internal::CaptureStderr();
        const int r = quorlcustomoperatorsolve_(&c.n, &product, &preconditioner, b.data(), x.data(), &c.mu, &handle);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_LT(r, 0);
        EXPECT_EQ(x, std::vector<double>(size, 0.5));
        if(worldRank() == 0) {
            EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
            EXPECT_NE(message.find(c.named), std::string::npos) << message;
        }
        else
            EXPECT_EQ(message, "");
    }
}

// A missing file leaves a warning and the store as it was; a removed verbosity silences that process only.
TEST(FortranBinding, ConfigurationFilesAndRemovedOptions) {
    const std::string warning = captured([] { EXPECT_EQ(quorlparseconfig_("no_such_quorl_file.cfg\0"), 1); });
    EXPECT_EQ(warning, "WARNING -- could not parse the supplied config file\n");
    ASSERT_EQ(configure("-quorl_verbosity=1"), 0);
    if(worldRank() != 0)
        quorloptionremove_("verbosity\0");
    const std::string output = captured([] { EXPECT_GE(solve(localSize(), 1, MPI_COMM_WORLD).result, 1); });
    EXPECT_EQ(output.find("GMRES converges after") != std::string::npos, worldRank() == 0) << output;
    quorloptionremove_("verbosity");
    quorloptionremove_("tol");
}

} // namespace
