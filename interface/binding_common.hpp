// What the C and the Python bindings share: the types behind their handles and the entry points that do the
// same thing in both.
#ifndef QUORL_BINDING_COMMON_HPP_
#define QUORL_BINDING_COMMON_HPP_

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include "QUORL.hpp"

namespace QUORL {
namespace binding {

using Matrix = MatrixCSR<double>;
using Schwarz = QUORL::Schwarz<MumpsSub, Mumps, 'S', double>;
using Coarse = CoarseOperator<Mumps, 'S', double>;
using Preconditioner = QUORL::Preconditioner<MumpsSub, Coarse, double>;

// n application option rows sharing one validator; n of 0 or less gives none.
inline std::vector<OptionRow> rows(int n, const char* const* syntaxes, const char* const* descriptions,
                                   OptionValidator validator) {
    std::vector<OptionRow> table;
    for(int i = 0; i < n; ++i)
        table.push_back({syntaxes[i], descriptions[i], validator});
    return table;
}

// The application option of that name, looked up without any prefix; 0 when absent.
inline double applicationValue(const Option& store, const char* name) {
    const Option::Map* const app = store.applicationOptions;
    if(!app)
        return 0;
    const auto it = app->find(name);
    return it == app->end() ? 0 : it->second;
}

// y = M x for mu columns, M taken as square (its row count is also the inner dimension); y is overwritten.
inline void csrmm(const Matrix* M, const double* x, double* y, int mu) {
    Wrapper<double>::csrmm("N", &M->n, &mu, &M->n, &Wrapper<double>::d_1, M->symmetric, M->a, M->ia, M->ja, x,
                           &Wrapper<double>::d_0, y);
}

// Attaches a coarse operator holding this process's number of deflation vectors, unless one is attached.
inline void attachCoarseOperator(Schwarz* P, unsigned short nu) {
    if(P->coarseOperator)
        return;
    P->coarseOperator = new Coarse();
    P->coarseOperator->localNu = nu;
}

// x = A^-1 b for mu columns with the local solver's factorisation (b and x may be the same array). Returns 0,
// or the negative status of the factorisation or of the solve; nothing is done without a factorisation.
inline int localSolve(MumpsSub<double>* solver, const double* b, double* x, int mu) {
    if(!solver->id_ || mu < 1)
        return 0;
    std::memmove(x, b, static_cast<std::size_t>(mu) * solver->id_->n * sizeof(double));
    return solver->solve(x, static_cast<unsigned short>(mu));
}

inline void buildCoarseOperator(Schwarz* P, MPI_Comm comm) {
    P->buildTwo<0, MatrixMultiplication<Schwarz, double>>(P, comm);
}

} // namespace binding
} // namespace QUORL

#endif
