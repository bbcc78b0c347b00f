// Solves the 1D Laplacian (2, -1) of 8 unknowns per process with a one-level Schwarz preconditioner (overlap 1)
// and right-preconditioned GMRES. Its residual is the true one up to a few eps kappa ||b||, kappa < 4 (8p + 1)²
// / pi² for p processes, far below tol ||b|| here: 10 tol bounds the true relative residual.
#include <QUORL.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const int N = 8 * size, first = std::max(8 * rank - 1, 0), last = std::min(8 * rank + 9, N), n = last - first;
    const double tol = 1e-8;
    {
        auto& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
        opt["tol"] = tol;
        opt["variant"] = 1; // right
        int* ia = new int[n + 1];
        int* ja = new int[3 * n];
        double* a = new double[3 * n];
        int nnz = 0;
        for(int i = 0; i < n; ++i) {
            ia[i] = nnz;
            for(int j = std::max(i - 1, 0); j <= std::min(i + 1, n - 1); ++j) {
                ja[nnz] = j;
                a[nnz++] = i == j ? 2.0 : -1.0;
            }
        }
        ia[n] = nnz;
        // Neighbours r ± 1 share the unknowns that both hold: the two around each cut.
        std::vector<int> neighbours;
        std::vector<std::vector<int>> shared;
        if(rank > 0) {
            neighbours.push_back(rank - 1);
            shared.push_back({0, 1});
        }
        if(rank < size - 1) {
            neighbours.push_back(rank + 1);
            shared.push_back({n - 2, n - 1});
        }
        QUORL::Schwarz<QUORL::MumpsSub, QUORL::Mumps, 'S', double> S;
        MPI_Comm comm = MPI_COMM_WORLD;
        S.initialize(new QUORL::MatrixCSR<double>(n, n, nnz, a, ia, ja, false, true), neighbours, shared, &comm);
        // Own weights 0 on the rows at a cut, whose local row misses a coupling.
        std::vector<double> d(n, 1.0), b(n, 1.0), x(n, 0.0);
        if(rank > 0)
            d[0] = 0.0;
        if(rank < size - 1)
            d[n - 1] = 0.0;
        S.multiplicityScaling(d.data());
        S.partitionWeights = d.data();
        S.callNumfact();
        const int iterations = QUORL::IterativeMethod::solve<false>(S, b.data(), x.data(), 1, comm);
        double norms[2];
        S.computeResidual(x.data(), b.data(), norms, 1, 0);
        const bool ok = iterations > 0 && norms[1] <= 10 * tol * norms[0];
        if(rank == 0)
            std::printf("%s: %d iterations, relative residual %.1e\n", ok ? "passed" : "FAILED", iterations,
                        norms[1] / norms[0]);
        if(!ok) {
            MPI_Finalize();
            return 1;
        }
    }
    MPI_Finalize();
    return 0;
}
