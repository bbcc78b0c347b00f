// A coarse operator destroyed after MPI_Finalize: it writes one line to standard error, frees nothing
// (no MPI call may run then) and the program goes on. Exit status 0 when the line is exactly as expected.
#include <mpi.h>

#include <iostream>
#include <regex>
#include <string>

#include "QUORL_coarse_operator"
#include "QUORL_schwarz.hpp"
#include "decomposition.hpp"
#include "standard_error.hpp"

using Preconditioner = QUORL::Schwarz<QUORL::MumpsSub, QUORL::Mumps, 'S', double>;
using Coarse = QUORL::CoarseOperator<QUORL::Mumps, 'S', double>;

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, size;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const QUORL_test::Decomposition d = QUORL_test::stripLaplacian(8 * size, size, 1, rank);
    Coarse* coarse = nullptr;
    {
        Preconditioner S;
        MPI_Comm comm = MPI_COMM_WORLD;
        S.initialize(d.newLocalMatrix<QUORL::MatrixCSR<double>>(), d.neighbours, d.shared, &comm);
        const int n = d.localSize();
        S.eigenvectors = new double*[1];
        S.eigenvectors[0] = new double[n];
        for(int i = 0; i < n; ++i)
            S.eigenvectors[0][i] = 1.0 + d.global[i];
        S.coarseOperator = new Coarse();
        S.coarseOperator->localNu = 1;
        S.buildTwo<0, QUORL::MatrixMultiplication<Preconditioner, double>>(&S, comm);
        coarse = S.coarseOperator; // kept beyond the preconditioner
        S.coarseOperator = nullptr;
    }
    const bool built = coarse && coarse->fullComm != MPI_COMM_NULL;
    MPI_Finalize();

    const std::string text = QUORL_test::standardError([&] { delete coarse; });
    const bool ok = built && std::regex_match(text, std::regex("Function ~CoarseOperator in ./include/QUORL_coarse_operator:"
                                                               "[0-9]+ should be called before MPI_Finalize\\(\\)\n"));
    if(!ok)
        std::cout << "rank " << rank << ": built " << built << ", standard error: \"" << text << "\"" << std::endl;
    return ok ? 0 : 1;
}
