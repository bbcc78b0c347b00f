// The one-process operator of schwarz_example: a local CSR matrix preconditioned by its diagonal, for the
// Krylov methods as a user operator (no weights, no start or end of a solve).
#ifndef QUORL_EXAMPLES_JACOBI_OPERATOR_HPP_
#define QUORL_EXAMPLES_JACOBI_OPERATOR_HPP_

#include <algorithm>
#include <cstddef>
#include <vector>

#include "QUORL_matrix.hpp"
#include "QUORL_option.hpp"
#include "QUORL_wrapper.hpp"

namespace example {

class CustomOperator : public QUORL::OptionsPrefix<double> {
  public:
    int localSize = 0;
    const QUORL::MatrixCSR<double>* matrix = nullptr; // not owned

    // The reciprocal diagonal is taken once: the last entry of a row when only the lower triangle is stored,
    // else the last entry whose column is at most the row (ia[0] shifts a 1-based matrix).
    explicit CustomOperator(const QUORL::MatrixCSR<double>* A) : localSize(A ? A->n : 0), matrix(A) {
        inverseDiagonal_.resize(static_cast<std::size_t>(localSize));
        for(int i = 0; i < localSize; ++i) {
            const int* const begin = A->ja + A->ia[i] - A->ia[0];
            const int* const end = A->ja + A->ia[i + 1] - A->ia[0];
            const int* const diagonal = A->symmetric ? end - 1 : std::upper_bound(begin, end, i + A->ia[0]) - 1;
            inverseDiagonal_[i] = 1.0 / A->a[diagonal - A->ja];
        }
    }

    // out = A in for mu columns.
    int GMV(const double* in, double* out, const int& mu, QUORL::MatrixCSR<double>* const& = nullptr) const {
        QUORL::Wrapper<double>::csrmm("N", &localSize, &mu, &localSize, &QUORL::Wrapper<double>::d_1,
                                      matrix->symmetric, matrix->a, matrix->ia, matrix->ja, in,
                                      &QUORL::Wrapper<double>::d_0, out);
        return 0;
    }

    // out = diag(A)^-1 in for mu columns.
    template<bool = false>
    int apply(const double* in, double* out, const unsigned short& mu, double* = nullptr) const {
        const std::size_t n = inverseDiagonal_.size();
        for(std::size_t j = 0; j < mu; ++j)
            for(std::size_t i = 0; i < n; ++i)
                out[j * n + i] = in[j * n + i] * inverseDiagonal_[i];
        return 0;
    }

  private:
    std::vector<double> inverseDiagonal_;
};

} // namespace example

#endif
