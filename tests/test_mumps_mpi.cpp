// Direct solvers over MUMPS: local factorisations and solves on every rank (MPI_COMM_SELF), and the coarse
// factorisation distributed over all ranks. References: residuals and Schur complements from plain dense loops.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "QUORL_MUMPS"
#include "QUORL_coarse_operator"

namespace {

using QUORL::MatrixCSR;
using QUORL::Mumps;
using QUORL::MumpsSub;

// Row-major dense square matrix.
struct Dense {
    int n;
    std::vector<double> a;
    double operator()(int i, int j) const { return a[i * n + j]; }
};

// Builds an n-by-n zero matrix and places d on the diagonal, so the matrix has the order d.size();
// an empty d gives an empty 0-by-0 matrix.
Dense diagonal(const std::vector<double>& d) {
    const int n = static_cast<int>(d.size());
    Dense A{n, std::vector<double>(n * n, 0.0)};
    for(int i = 0; i < n; ++i)
        A.a[i * n + i] = d[i];
    return A;
}

// Symmetric: the listed (i, j, v) are mirrored.
Dense fromEntries(const std::vector<double>& d, const std::vector<std::vector<double>>& entries, bool mirror) {
    // Each (i, j, v) overwrites whatever is at that place, including a diagonal entry from d; when
    // mirror is false only (i, j) is set, which is how the nonsymmetric matrices are built.
    Dense A = diagonal(d);
    for(const auto& e : entries) {
        const int i = static_cast<int>(e[0]), j = static_cast<int>(e[1]);
        A.a[i * A.n + j] = e[2];
        if(mirror)
            A.a[j * A.n + i] = e[2];
    }
    return A;
}

// CSR arrays of a dense matrix, all nonzeros or (lower) the lower triangle with the diagonal last in each row.
struct Csr {
    std::vector<int> ia, ja;
    std::vector<double> a;
    std::unique_ptr<MatrixCSR<double>> matrix;
    // In lower mode the inner loop stops before the diagonal, which is then appended
    // unconditionally; in full mode the diagonal is kept even when zero. For spd, lower row 5
    // stores columns 0, 4 and then 5. Storing zero diagonals keeps the pattern fixed when values
    // change, as with the indefinite matrix and with B in the refactorisation test.
    Csr(const Dense& A, bool lower) : ia(A.n + 1, 0) {
        for(int i = 0; i < A.n; ++i) {
            for(int j = 0; j < (lower ? i : A.n); ++j)
                if(A(i, j) != 0.0 || (!lower && i == j)) {
                    ja.push_back(j);
                    a.push_back(A(i, j));
                }
            if(lower) {
                ja.push_back(i);
                a.push_back(A(i, i));
            }
            // ia[i + 1] is the running entry count, so ia[A.n] is the total number of stored
            // entries that is passed as the nonzero count below.
            ia[i + 1] = static_cast<int>(ja.size());
        }
        // The MatrixCSR is handed the data pointers of the vectors above together with the lower
        // flag, so these vectors are not touched afterwards.
        matrix.reset(new MatrixCSR<double>(A.n, A.n, ia[A.n], a.data(), ia.data(), ja.data(), lower));
    }
};

// max_j ||A x_j - b_j|| / ||b_j|| over mu columns.
double relativeResidual(const Dense& A, const std::vector<double>& x, const std::vector<double>& b, int mu) {
    double worst = 0.0;
    // Column c of x and b occupies entries c * n up to c * n + n - 1. The result is the largest
    // relative 2-norm residual over the mu columns.
    for(int c = 0; c < mu; ++c) {
        double r2 = 0.0, b2 = 0.0;
        for(int i = 0; i < A.n; ++i) {
            double s = -b[c * A.n + i];
            for(int j = 0; j < A.n; ++j)
                s += A(i, j) * x[c * A.n + j];
            r2 += s * s;
            b2 += b[c * A.n + i] * b[c * A.n + i];
        }
        worst = std::max(worst, std::sqrt(r2 / b2));
    }
    return worst;
}

std::vector<double> rightHandSides(int n, int mu) {
    std::vector<double> b(n * mu);
    for(int k = 0; k < n * mu; ++k)
        b[k] = 1.0 + std::sin(1.0 + 3.0 * k);
    return b;
}

// Options set for one test, removed at its end.
struct OptionGuard {
    std::vector<std::string> keys;
    ~OptionGuard() {
        for(const auto& k : keys)
            QUORL::Singleton::get<QUORL::Option, 0>()->remove(k);
    }
    void set(const std::string& key, double value) {
        (*QUORL::Singleton::get<QUORL::Option, 0>())[key] = value;
        keys.push_back(key);
    }
};

// Tridiagonal with -1 plus the corner pair (5, 0), so each row has two off-diagonal -1 entries
// against a diagonal of 4: strictly diagonally dominant with a positive diagonal, hence symmetric
// positive definite.
const Dense spd = fromEntries({4, 4, 4, 4, 4, 4}, {{1, 0, -1}, {2, 1, -1}, {3, 2, -1}, {4, 3, -1}, {5, 4, -1}, {5, 0, -1}},
                              true);
// Zero diagonal entries: the factorisation has to pivot.
const Dense indefinite = fromEntries({0, 0, 3, -2, 1, -4}, {{1, 0, 1}, {2, 1, 2}, {3, 0, 1}, {4, 3, 1}, {5, 2, 1}, {5, 4, 2}},
                                     true);
// mirror is false here, so for example (0, 3) = 1 is set while (3, 0) stays 0, and the stored
// pattern is unsymmetric as well.
const Dense nonsymmetric = fromEntries({4, 5, 6, 4, 5, 6},
                                       {{0, 3, 1}, {1, 0, 2}, {2, 5, -1}, {4, 1, 1.5}, {5, 2, 0.5}, {3, 4, -2}, {0, 5, 1}},
                                       false);

// A test case: lower chooses the Csr storage, and spdOption sets operator_spd to 1 for that case.
struct LocalCase {
    const char* name;
    const Dense* A;
    bool lower;
    bool spdOption;
};

// Each of the six storage cases is run with one and with three right-hand sides, so twelve
// factorisations in all, and each gets a fresh OptionGuard so that operator_spd from the third
// case does not carry over into the next ones.
TEST(MumpsSub, SolvesMatchDenseResidualForOneAndSeveralRightHandSides) {
    const LocalCase cases[] = {{"spd full", &spd, false, false},
                               {"spd lower", &spd, true, false},
                               {"spd lower, operator_spd", &spd, true, true},
                               {"indefinite full", &indefinite, false, false},
                               {"indefinite lower", &indefinite, true, false},
                               {"nonsymmetric", &nonsymmetric, false, false}};
    for(const auto& c : cases)
        for(int mu : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", mu = " + std::to_string(mu));
            OptionGuard options;
            if(c.spdOption)
                options.set("operator_spd", 1);
            Csr A(*c.A, c.lower);
            // The column indices are copied before numfact so the test can check afterwards that
            // the factorisation left A.ja as it found it.
            const std::vector<int> columns = A.ja;
            MumpsSub<double> solver;
            EXPECT_EQ(solver.numfact(A.matrix.get()), 0);
            EXPECT_EQ(A.ja, columns) << "column indices must be restored";
            const std::vector<double> b = rightHandSides(c.A->n, mu);
            // solve works in place: x enters as b and returns as the solution, column after
            // column.
            std::vector<double> x = b;
            EXPECT_EQ(solver.solve(x.data(), static_cast<unsigned short>(mu)), 0);
            EXPECT_LT(relativeResidual(*c.A, x, b, mu), 1e-12);
        }
}

// The table gives the MUMPS SYM value expected for each case: full storage gives 0 even with
// operator_spd 1; lower storage gives 1 only when operator_spd is exactly 1 and the detection flag
// is false. Absent, 0, 256, or detection set all give 2.
TEST(MumpsSub, SymmetryFollowsStorageDetectionAndOperatorSpd) {
    struct Case {
        bool lower, detection;
        double spdOption; // < 0: absent
        int sym;
    } cases[] = {{false, false, 1, 0}, {true, false, -1, 2}, {true, false, 0, 2},
                 {true, false, 1, 1},  {true, true, 1, 2},   {true, false, 256, 2}};
    for(const auto& c : cases) {
        SCOPED_TRACE("lower " + std::to_string(c.lower) + ", detection " + std::to_string(c.detection) +
                     ", operator_spd " + std::to_string(c.spdOption));
        OptionGuard options;
        if(c.spdOption >= 0)
            options.set("operator_spd", c.spdOption);
        Csr A(spd, c.lower);
        MumpsSub<double> solver;
        ASSERT_EQ(solver.numfact(A.matrix.get(), c.detection), 0);
        EXPECT_EQ(solver.id_->sym, c.sym);
    }
}

TEST(MumpsSub, OptionsOverrideDefaultsAndVerbosityStaysOffForSolves) {
    Csr A(spd, true);
    {
        MumpsSub<double> solver;
        ASSERT_EQ(solver.numfact(A.matrix.get(), true), 0);
        // The instance arrays are zero-based, so icntl[23] is the value the options call
        // mumps_icntl_24, and cntl[2] is mumps_cntl_3. This block records the defaults before the
        // options below override them.
        EXPECT_EQ(solver.id_->icntl[23], 1);
        EXPECT_EQ(solver.id_->cntl[2], -1e-6);
        EXPECT_EQ(solver.id_->icntl[13], 80);
        EXPECT_EQ(solver.id_->icntl[0], 0);
    }
    OptionGuard options;
    options.set("mumps_icntl_24", 0);
    options.set("mumps_cntl_3", 1e-3);
    options.set("mumps_icntl_14", 50);
    // 3e9 exceeds the int range, so the solver has to skip this option rather than convert it.
    options.set("mumps_icntl_7", 3e9); // outside the int range: ignored
    options.set("verbosity", 4);
    MumpsSub<double> solver;
    testing::internal::CaptureStdout();
    const int status = solver.numfact(A.matrix.get(), true);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(out.empty()) << "verbosity 4 lets MUMPS report the factorisation";
    EXPECT_EQ(solver.id_->icntl[23], 0);
    EXPECT_EQ(solver.id_->cntl[2], 1e-3);
    EXPECT_EQ(solver.id_->icntl[13], 50);
    // 3e9 - 2^32 is the value a 32-bit wrap-around of 3e9 would give, so the check fails only if
    // the out-of-range option was converted.
    EXPECT_NE(solver.id_->icntl[6], static_cast<int>(3e9 - 4294967296.0));
    // Even with verbosity 4 the output stream control is 0 once numfact returns, which is why the
    // following solve is expected to print nothing.
    EXPECT_EQ(solver.id_->icntl[2], 0);
    std::vector<double> x = rightHandSides(spd.n, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(solver.solve(x.data(), 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(solver.numfact(A.matrix.get(), true), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout(), "") << "every factorisation reports, the refactorisation too";
}

TEST(MumpsSub, RefactorisationReusesTheAnalysisAndANewShapeIsAnalysedAnew) {
    // B = -0.5 * spd + diag(1, 2, ..., 6) keeps every off-diagonal place of spd. Its diagonal is
    // -2 + 1 + i, which is 0 at i = 1, and Csr still stores that zero, so A2 has exactly the
    // pattern of A.
    Dense B = spd;
    for(double& v : B.a)
        v *= -0.5;
    for(int i = 0; i < B.n; ++i)
        B.a[i * B.n + i] += 1.0 + i;
    for(bool lower : {false, true}) {
        SCOPED_TRACE(lower ? "lower" : "full");
        Csr A(spd, lower), A2(B, lower);
        MumpsSub<double> solver;
        ASSERT_EQ(solver.numfact(A.matrix.get()), 0);
        // The row index buffer is remembered so the test can check that a refactorisation with an
        // unchanged pattern keeps it rather than building a new one.
        const int* rows = solver.rowIndices;
        ASSERT_EQ(solver.numfact(A2.matrix.get()), 0);
        // In MUMPS, JOB 2 is the numerical factorisation alone and JOB 4 is analysis followed by
        // factorisation.
        EXPECT_EQ(solver.id_->job, 2) << "factorisation only";
        EXPECT_EQ(solver.rowIndices, rows);
        const std::vector<double> b = rightHandSides(B.n, 2);
        std::vector<double> x = b;
        ASSERT_EQ(solver.solve(x.data(), 2), 0);
        EXPECT_LT(relativeResidual(B, x, b, 2), 1e-12);
        // The same order and entry count at other places: the old analysis does not fit either.
        const Dense moved = fromEntries({4, 4, 4, 4, 4, 4},
                                        {{1, 0, -1}, {2, 1, -1}, {3, 2, -1}, {4, 3, -1}, {5, 4, -1}, {4, 0, -1}}, true);
        Csr M(moved, lower);
        // moved differs from spd only in having (4, 0) instead of (5, 0), so the entry counts
        // agree and only the positions tell the two patterns apart.
        ASSERT_EQ(M.ja.size(), A.ja.size());
        ASSERT_EQ(solver.numfact(M.matrix.get()), 0);
        EXPECT_EQ(solver.id_->job, 4) << "analysed anew";
        std::vector<double> z = b;
        ASSERT_EQ(solver.solve(z.data(), 2), 0);
        EXPECT_LT(relativeResidual(moved, z, b, 2), 1e-12);
        // Another order: the old analysis does not fit.
        const Dense small = diagonal({2, -3, 5});
        Csr S(small, lower);
        ASSERT_EQ(solver.numfact(S.matrix.get()), 0);
        const std::vector<double> c = rightHandSides(3, 1);
        std::vector<double> y = c;
        ASSERT_EQ(solver.solve(y.data(), 1), 0);
        EXPECT_LT(relativeResidual(small, y, c, 1), 1e-12);
    }
}

TEST(MumpsSub, SchurComplementOfTheLastUnknowns) {
    // S = A22 - A21 A11^-1 A12 for the last two unknowns, by dense elimination of the first four.
    const Dense& A = nonsymmetric;
    // With n = 6 and t = 2, p = 4 unknowns are eliminated. After the loop below, the trailing
    // t-by-t block of M is A22 - A21 A11^-1 A12, since elimination without pivoting on the first p
    // columns updates that block by exactly this product.
    const int n = A.n, t = 2, p = n - t;
    std::vector<double> M = A.a;
    for(int k = 0; k < p; ++k)
        for(int i = k + 1; i < n; ++i) {
            const double l = M[i * n + k] / M[k * n + k];
            for(int j = k; j < n; ++j)
                M[i * n + j] -= l * M[k * n + j];
        }
    Csr C(A, false);
    std::vector<double> schur(t * t, 0.0);
    // The buffer is seeded with t = 2 and p + 1 = 5, the block size and the one-based index of its
    // first unknown. numfact then overwrites it with S in column-major order, which the loop below
    // compares.
    schur[0] = t;
    schur[1] = p + 1;
    MumpsSub<double> solver;
    ASSERT_EQ(solver.numfact(C.matrix.get(), false, schur.data()), 0);
    for(int i = 0; i < t; ++i)
        for(int j = 0; j < t; ++j) // column-major
            EXPECT_NEAR(schur[j * t + i], M[(p + i) * n + p + j], 1e-12) << i << ", " << j;
}

TEST(MumpsSub, InertiaCountsNegativeEigenvalues) {
    // Tridiagonal Toeplitz (d, e): eigenvalues d + 2 e cos(k pi / (n + 1)), k = 1..n. Summing both triangles
    // (e doubled) would give 4 negative eigenvalues instead of 3.
    const int n = 9;
    const double d = 0.9, e = 1.0;
    std::vector<std::vector<double>> off;
    int toeplitzNegative = 0;
    for(int k = 1; k <= n; ++k) {
        // The comparison yields a bool that adds 0 or 1. For n = 9 the terms for k = 7, 8 and 9
        // are about -0.28, -0.72 and -1.0, the only negative ones.
        toeplitzNegative += d + 2 * e * std::cos(k * M_PI / (n + 1)) < 0;
        if(k < n)
            off.push_back({static_cast<double>(k), static_cast<double>(k - 1), e});
    }
    const Dense toeplitz = fromEntries(std::vector<double>(n, d), off, true);
    const Dense diag = diagonal({-1, 2, -3, 4});
    struct Case {
        const char* name;
        const Dense* A;
        bool lower;
        int negative;
    } cases[] = {{"diag full", &diag, false, 2},
                 {"diag lower", &diag, true, 2},
                 {"toeplitz full", &toeplitz, false, toeplitzNegative},
                 {"toeplitz lower", &toeplitz, true, toeplitzNegative}};
    ASSERT_EQ(toeplitzNegative, 3);
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Csr A(*c.A, c.lower);
        const std::vector<int> columns = A.ja;
        MumpsSub<double> solver;
        // inertia factorises on its own and returns the count of negative eigenvalues. The column
        // indices are checked afterwards just as after numfact.
        EXPECT_EQ(solver.inertia(A.matrix.get()), c.negative);
        EXPECT_EQ(A.ja, columns);
        // A solver holding an unsymmetric factorisation counts as well.
        MumpsSub<double> used;
        ASSERT_EQ(used.numfact(A.matrix.get()), 0);
        EXPECT_EQ(used.inertia(A.matrix.get()), c.negative);
    }
}

// inertia is expected to set icntl[12] (ICNTL(13) in MUMPS numbering) to 1 on the instance. The
// global option is not created when absent, and an existing mumps_icntl_13 of 3 reads 1
// afterwards.
TEST(MumpsSub, InertiaSetsIcntl13OnlyForTheCount) {
    const auto opt = QUORL::Singleton::get<QUORL::Option, 0>();
    Csr A(diagonal({-1, 2, -3, 4}), true);
    {
        MumpsSub<double> solver;
        ASSERT_FALSE(opt->isSet("mumps_icntl_13"));
        EXPECT_EQ(solver.inertia(A.matrix.get()), 2);
        EXPECT_EQ(solver.id_->icntl[12], 1);
        EXPECT_FALSE(opt->isSet("mumps_icntl_13"));
    }
    OptionGuard options;
    options.set("mumps_icntl_13", 3);
    MumpsSub<double> solver;
    EXPECT_EQ(solver.inertia(A.matrix.get()), 2);
    EXPECT_EQ(opt->valueOr("mumps_icntl_13", 0), 1);
}

TEST(MumpsSub, NoLocalUnknownsSkipsFactorisationAndSolve) {
    // A 0-by-0 matrix needs only ia[0] = 0. The value and column arrays are null because there is
    // nothing to store.
    int ia[1] = {0};
    MatrixCSR<double> empty(0, 0, 0, nullptr, ia, nullptr, false);
    MumpsSub<double> solver;
    testing::internal::CaptureStderr();
    EXPECT_EQ(solver.numfact(&empty), 0);
    EXPECT_EQ(solver.solve(nullptr, 2), 0);
    EXPECT_EQ(solver.inertia(&empty), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // No MUMPS instance is created at all for zero local unknowns, yet numfact, solve and inertia
    // all return 0 and print nothing.
    EXPECT_EQ(solver.id_, nullptr);
}

TEST(MumpsSub, FailedFactorisationIsReportedAndSolvesRefuse) {
    // The matrix is [[1, 1, 0], [1, 1, 0], [0, 0, 2]], stored in full, so its first two rows
    // coincide and it is singular.
    Csr A(fromEntries({1, 1, 2}, {{0, 1, 1}}, true), false); // rows 0 and 1 equal
    MumpsSub<double> solver;
    testing::internal::CaptureStderr();
    const int status = solver.numfact(A.matrix.get());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_LT(status, 0);
    EXPECT_EQ(err, "BUG MUMPS, INFOG(1) = " + std::to_string(status) + "\n");
    std::vector<double> x = {1, 2, 3};
    // solve returns the stored negative INFOG(1) of the failed factorisation and leaves x
    // untouched.
    EXPECT_EQ(solver.solve(x.data(), 1), status);
    EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
    // A regular matrix of the same pattern factorises on the same solver.
    const Dense regular = fromEntries({2, 1, 2}, {{0, 1, 1}}, true);
    Csr R(regular, false);
    ASSERT_EQ(solver.numfact(R.matrix.get()), 0);
    const std::vector<double> b = x;
    ASSERT_EQ(solver.solve(x.data(), 1), 0);
    EXPECT_LT(relativeResidual(regular, x, b, 1), 1e-12);
}

// Five-point Laplacian on an m-by-m grid.
Dense laplacian(int m) {
    Dense A = diagonal(std::vector<double>(m * m, 4.0));
    for(int i = 0; i < m * m; ++i) {
        // i % m is nonzero unless i starts a grid row, so the left neighbour is linked only within
        // a row. i >= m links the neighbour one grid row up, and both assignments set the mirrored
        // entry too.
        if(i % m)
            A.a[i * A.n + i - 1] = A.a[(i - 1) * A.n + i] = -1.0;
        if(i >= m)
            A.a[i * A.n + i - m] = A.a[(i - m) * A.n + i] = -1.0;
    }
    return A;
}

// Orderings and analyses Debian's MUMPS builds may lack (METIS and ParMETIS always, SCOTCH and PT-SCOTCH in the
// plain build): MUMPS falls back to one it has or fails with its own code, and the solver carries on.
struct MissingOrdering {
    const char* name;
    std::vector<std::pair<const char*, double>> options;
    int status; // 0: used or fell back
};
// Each entry lists the options that request an ordering, with the expected numfact status.
// PT-SCOTCH depends on the QUORL_MUMPS_PTSCOTCH build flag, while ParMETIS always expects -38.
const MissingOrdering missingOrderings[] = {
    {"SCOTCH", {{"mumps_icntl_7", 3}}, 0},
    {"METIS", {{"mumps_icntl_7", 5}}, 0},
    {"PT-SCOTCH", {{"mumps_icntl_28", 2}, {"mumps_icntl_29", 1}}, QUORL_MUMPS_PTSCOTCH ? 0 : -38},
    {"ParMETIS", {{"mumps_icntl_28", 2}, {"mumps_icntl_29", 2}}, -38}};

TEST(MumpsSub, MissingOrderingFallsBackOrFailsWithMumpsCode) {
    const Dense A = laplacian(12);
    for(const auto& c : missingOrderings) {
        SCOPED_TRACE(c.name);
        OptionGuard options;
        for(const auto& o : c.options)
            options.set(o.first, o.second);
        Csr csr(A, true);
        MumpsSub<double> solver;
        testing::internal::CaptureStderr();
        EXPECT_EQ(solver.numfact(csr.matrix.get()), c.status);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::vector<double> b = rightHandSides(A.n, 1);
        std::vector<double> x = b;
        EXPECT_EQ(solver.solve(x.data(), 1), c.status);
        if(c.status == 0) {
            EXPECT_EQ(err, "");
            EXPECT_LT(relativeResidual(A, x, b, 1), 1e-12);
        }
        else {
            EXPECT_EQ(err, "BUG MUMPS, INFOG(1) = " + std::to_string(c.status) + "\n");
            // After a failed factorisation the solve returns the same status and leaves the
            // right-hand side in x.
            EXPECT_EQ(x, b);
            // With a sequential analysis asked for, the next factorisation analyses again and succeeds.
            options.set("mumps_icntl_28", 1);
            ASSERT_EQ(solver.numfact(csr.matrix.get()), 0);
            ASSERT_EQ(solver.solve(x.data(), 1), 0);
            EXPECT_LT(relativeResidual(A, x, b, 1), 1e-12);
        }
    }
}

// Coarse matrix of order N spread over all ranks: the upper-triangle entries go round robin.
struct CoarseFixture {
    int rank, size;
    MPI_Comm comm;
    CoarseFixture() {
        MPI_Comm_rank(MPI_COMM_WORLD, &rank);
        MPI_Comm_size(MPI_COMM_WORLD, &size);
    }
    // Sets up the solver on a duplicate of MPI_COMM_WORLD and factorises this rank's share of A.
    int factorise(Mumps<double>& solver, const Dense& A, std::vector<double>& values) const {
        MPI_Comm_dup(MPI_COMM_WORLD, &solver.mainComm);
        solver.coarseSize = A.n;
        solver.mainRank = rank;
        std::vector<int> rows, cols;
        int e = 0;
        for(int i = 0; i < A.n; ++i)
            for(int j = i; j < A.n; ++j)
                if(A(i, j) != 0.0 && e++ % size == rank) {
                    rows.push_back(i + 1);
                    cols.push_back(j + 1);
                    values.push_back(A(i, j));
                }
        const unsigned int nz = static_cast<unsigned int>(rows.size());
        // One buffer holds the nz row indices followed by the nz column indices, and numfact
        // receives its two halves.
        int* I = new int[2 * nz];
        std::copy(rows.begin(), rows.end(), I);
        std::copy(cols.begin(), cols.end(), I + nz);
        return solver.numfact(nz, I, I + nz, values.data());
    }
};

TEST(Mumps, CentralizedCoarseSolveOnAllRanks) {
    CoarseFixture f;
    // N = 3 * size + 2 gives at least five unknowns, for example 5 on one rank and 14 on four.
    const int N = 3 * f.size + 2;
    std::vector<double> d(N);
    std::vector<std::vector<double>> spdOff, indefOff;
    for(int i = 0; i < N; ++i) {
        d[i] = 4;
        if(i + 1 < N)
            spdOff.push_back({double(i + 1), double(i), -1});
        if(i + 2 < N)
            indefOff.push_back({double(i + 2), double(i), 0.5});
    }
    // The corner pair (N - 1, 0) = 1 adds one more off-diagonal entry per end row. Every row still
    // sums off-diagonals to 2 in absolute value against a diagonal of 4, so coarseSpd stays
    // diagonally dominant.
    spdOff.push_back({double(N - 1), 0, 1});
    const Dense coarseSpd = fromEntries(d, spdOff, true);
    std::vector<double> dIndef(N);
    for(int i = 0; i < N; ++i)
        dIndef[i] = i % 2 ? -3.0 : 2.0;
    // end() - 1 drops the corner, so the indefinite matrix gets the -1 tridiagonal and the 0.5
    // second subdiagonal on an alternating diagonal of 2 and -3.
    indefOff.insert(indefOff.end(), spdOff.begin(), spdOff.end() - 1);
    const Dense coarseIndefinite = fromEntries(dIndef, indefOff, true);
    struct Case {
        const char* name;
        const Dense* A;
        bool spdOption;
    } cases[] = {{"spd, operator_spd", &coarseSpd, true}, {"indefinite", &coarseIndefinite, false}};
    for(const auto& c : cases)
        for(int mu : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", mu = " + std::to_string(mu));
            OptionGuard options;
            if(c.spdOption)
                options.set("operator_spd", 1);
            Mumps<double> solver;
            std::vector<double> values;
            ASSERT_EQ(f.factorise(solver, *c.A, values), 0);
            // Only the upper triangle is passed, so the expected SYM is 1 with operator_spd and 2
            // otherwise.
            EXPECT_EQ(solver.mumpsInstance->sym, c.spdOption ? 1 : 2);
            const std::vector<double> b = rightHandSides(N, mu);
            // In the centralised solve only rank 0 supplies b and receives the solution, and the
            // other ranks pass a one-element buffer.
            std::vector<double> x = f.rank == 0 ? b : std::vector<double>(1);
            ASSERT_EQ(solver.solve<QUORL::DMatrix::CENTRALIZED>(x.data(), static_cast<unsigned short>(mu)), 0);
            if(f.rank == 0) {
                EXPECT_LT(relativeResidual(*c.A, x, b, mu), 1e-12);
            }
            // A second solve on the same factorisation.
            x = f.rank == 0 ? b : std::vector<double>(1);
            ASSERT_EQ(solver.solve<QUORL::DMatrix::CENTRALIZED>(x.data(), static_cast<unsigned short>(mu)), 0);
            if(f.rank == 0) {
                EXPECT_LT(relativeResidual(*c.A, x, b, mu), 1e-12);
            }
        }
}

// Solution of A x = b by Gaussian elimination with partial pivoting.
std::vector<double> denseSolve(Dense A, std::vector<double> b) {
    const int n = A.n;
    for(int k = 0; k < n; ++k) {
        int p = k;
        for(int i = k + 1; i < n; ++i)
            if(std::abs(A(i, k)) > std::abs(A(p, k)))
                p = i;
        for(int j = 0; j < n; ++j)
            std::swap(A.a[k * n + j], A.a[p * n + j]);
        std::swap(b[k], b[p]);
        for(int i = k + 1; i < n; ++i) {
            const double l = A(i, k) / A(k, k);
            for(int j = k; j < n; ++j)
                A.a[i * n + j] -= l * A(k, j);
            b[i] -= l * b[k];
        }
    }
    for(int i = n - 1; i >= 0; --i) {
        for(int j = i + 1; j < n; ++j)
            b[i] -= A(i, j) * b[j];
        b[i] /= A(i, i);
    }
    return b;
}

TEST(Mumps, DistributedCoarseSolveLeavesEachMainItsOwnRows) {
    CoarseFixture f;
    const int N = 3 * f.size + 2;
    std::vector<double> d(N);
    std::vector<std::vector<double>> off;
    for(int i = 0; i < N; ++i) {
        d[i] = i % 2 ? -3.0 : 2.0;
        if(i + 1 < N)
            off.push_back({double(i + 1), double(i), 1});
        if(i + 3 < N)
            off.push_back({double(i + 3), double(i), -0.5});
    }
    const Dense A = fromEntries(d, off, true);
    // Rows per main: uneven, none on main 1 when there are more than two.
    std::vector<int> rows(f.size);
    int assigned = 0;
    for(int j = 0; j + 1 < f.size; ++j)
        assigned += rows[j] = f.size > 2 && j == 1 ? 0 : 1 + j % 3;
    rows[f.size - 1] = N - assigned;
    int first = 0;
    // first is the global index of this rank's first row, the sum of the row counts of lower
    // ranks.
    for(int j = 0; j < f.rank; ++j)
        first += rows[j];
    const int own = rows[f.rank];
    std::vector<int> order(N);
    for(int h = 0; h < N; ++h)
        order[h] = h;
    // The generator is seeded identically everywhere, so every rank builds the same permutation
    // without any communication.
    std::shuffle(order.begin(), order.end(), std::mt19937(7)); // the same on every rank
    for(bool permuted : {false, true})
        for(int mu : {1, 3}) {
            SCOPED_TRACE(std::string(permuted ? "permuted" : "contiguous") + ", mu = " + std::to_string(mu));
            Mumps<double> solver;
            std::vector<double> values;
            ASSERT_EQ(f.factorise(solver, A, values), 0);
            // The distribution and permutation are given to the solver only after numfact, just
            // before the first distributed solve.
            solver.mainDistribution = new int[f.size];
            std::copy(rows.begin(), rows.end(), solver.mainDistribution);
            if(permuted) {
                solver.permutation = new int[N];
                std::copy(order.begin(), order.end(), solver.permutation);
            }
            for(int solve = 0; solve < 2; ++solve) { // the first solve builds the maps, the second uses them
                std::vector<double> b = rightHandSides(N, mu);
                // Adding the solve number shifts b, so the second solve cannot pass with a
                // leftover result from the first.
                for(double& v : b)
                    v += solve;
                // Rank 0 passes all N * mu right-hand-side values, and each rank receives own * mu
                // solution values in the same buffer.
                std::vector<double> x(std::max(N, own) * mu);
                if(f.rank == 0)
                    std::copy(b.begin(), b.end(), x.begin());
                ASSERT_EQ(solver.solve<QUORL::DMatrix::DISTRIBUTED_SOL>(x.data(), static_cast<unsigned short>(mu)), 0);
                ASSERT_NE(solver.recvMap, nullptr);
                // After the solve, entry 0 of mainDistribution is expected to hold this rank's own
                // row count.
                EXPECT_EQ(solver.mainDistribution[0], own);
                for(int c = 0; c < mu; ++c) {
                    const std::vector<double> reference =
                        denseSolve(A, std::vector<double>(b.begin() + c * N, b.begin() + (c + 1) * N));
                    for(int k = 0; k < own; ++k)
                        EXPECT_NEAR(x[c * own + k], reference[permuted ? order[first + k] : first + k], 1e-12)
                            << "solve " << solve << ", column " << c << ", local row " << k;
                }
            }
        }
}

TEST(Mumps, FailedCoarseFactorisationIsReportedOnceAndSolvesRefuse) {
    CoarseFixture f;
    const Dense singular = fromEntries({1, 1, 2}, {{0, 1, 1}}, true);
    Mumps<double> solver;
    std::vector<double> values;
    testing::internal::CaptureStderr();
    const int status = f.factorise(solver, singular, values);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_LT(status, 0);
    // The failure message is expected on rank 0 only, and the other ranks stay silent.
    EXPECT_EQ(err, f.rank == 0 ? "BUG MUMPS, INFOG(1) = " + std::to_string(status) + "\n" : "");
    std::vector<double> x = {1, 2, 3};
    EXPECT_EQ(solver.solve<QUORL::DMatrix::CENTRALIZED>(x.data(), 1), status);
    EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
    // Value-initialised to zeros, then main 0 is given all 3 rows, so the distributed solve is
    // asked to fill exactly the three entries of x.
    solver.mainDistribution = new int[f.size]();
    solver.mainDistribution[0] = 3;
    EXPECT_EQ(solver.solve<QUORL::DMatrix::DISTRIBUTED_SOL>(x.data(), 1), status);
    EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
    // recvMap staying null shows that the distributed solve returned before building its maps.
    EXPECT_EQ(solver.recvMap, nullptr) << "no maps from a failed factorisation";
}

TEST(Mumps, MissingOrderingFallsBackOrFailsWithMumpsCode) {
    CoarseFixture f;
    const Dense A = laplacian(6);
    for(const auto& c : missingOrderings) {
        SCOPED_TRACE(c.name);
        OptionGuard options;
        for(const auto& o : c.options)
            options.set(o.first, o.second);
        Mumps<double> solver;
        std::vector<double> values;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(f.factorise(solver, A, values), c.status);
        // The captured standard output is discarded so MUMPS messages from the ordering attempts
        // do not appear in the test output.
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.status != 0 && f.rank == 0 ? "BUG MUMPS, INFOG(1) = " + std::to_string(c.status) + "\n" : "");
        const std::vector<double> b = rightHandSides(A.n, 1);
        std::vector<double> x = f.rank == 0 ? b : std::vector<double>(1);
        EXPECT_EQ(solver.solve<QUORL::DMatrix::CENTRALIZED>(x.data(), 1), c.status);
        if(f.rank == 0) {
            if(c.status == 0) {
                EXPECT_LT(relativeResidual(A, x, b, 1), 1e-12);
            }
            else {
                EXPECT_EQ(x, b);
            }
        }
    }
}

TEST(Mumps, VerbosityThreeLetsTheCoarseFactorisationReport) {
    CoarseFixture f;
    for(int verbosity : {2, 3}) {
        SCOPED_TRACE("verbosity " + std::to_string(verbosity));
        OptionGuard options;
        options.set("verbosity", verbosity);
        Mumps<double> solver;
        std::vector<double> values;
        testing::internal::CaptureStdout();
        const int status = f.factorise(solver, diagonal({2, -3, 4, 5}), values);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, 0);
        if(f.rank == 0) {
            // Only rank 0 checks stdout: verbosity 2 is expected to print nothing and verbosity 3
            // to print the factorisation report.
            EXPECT_EQ(out.empty(), verbosity < 3);
        }
        // Whatever the verbosity, the output stream control is 0 after factorisation.
        EXPECT_EQ(solver.mumpsInstance->icntl[2], 0) << "solves stay silent";
    }
}

TEST(CoarseOperator, StartsEmptyWithTheNumberOfVectorsOnly) {
    // Only localNu is set, so every communicator, the MUMPS instance and the distribution are
    // expected to keep their initial null values, and the operator is deleted without ever being
    // set up.
    auto* coarse = new QUORL::CoarseOperator<Mumps, 'S', double>();
    coarse->localNu = 4;
    EXPECT_EQ(coarse->fullComm, MPI_COMM_NULL);
    EXPECT_EQ(coarse->groupComm, MPI_COMM_NULL);
    EXPECT_EQ(coarse->mainComm, MPI_COMM_NULL);
    EXPECT_EQ(coarse->mumpsInstance, nullptr);
    EXPECT_EQ(coarse->mainDistribution, nullptr);
    EXPECT_FALSE(coarse->distributedSolution);
    delete coarse;
}

} // namespace
