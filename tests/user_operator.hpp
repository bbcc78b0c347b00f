// Test helper: a user operator as the bindings build one. A local CSR matrix applied through Wrapper::csrmm and
// a preconditioner callback; no start/end, no weights, quorl_method_id 0. Counts its calls, and can be told to
// fail (a negative GMV result) to exercise the failure paths of the methods.
#ifndef QUORL_TESTS_USER_OPERATOR_HPP_
#define QUORL_TESTS_USER_OPERATOR_HPP_

#include <cstring>
#include <functional>
#include <string>

#include "QUORL_matrix.hpp"
#include "QUORL_option.hpp"
#include "QUORL_wrapper.hpp"

namespace QUORL_test {

struct UserOperator : public QUORL::OptionsPrefix<double> {
    // precond(in, out, n, mu) -> negative on failure.
    using Preconditioner = std::function<int(const double* in, double* out, int n, int mu)>;

    int localSize = 0;
    const QUORL::MatrixCSR<double>* matrix = nullptr;
    Preconditioner precond;
    int gmvResult = 0;               // returned by GMV after the product (set negative to simulate a failure)
    mutable int gmvCalls = 0, applyCalls = 0;
    mutable int lastApplyColumns = -1;

    UserOperator(const QUORL::MatrixCSR<double>* A, Preconditioner M, const std::string& prefix = std::string())
        : localSize(A ? A->n : 0), matrix(A), precond(std::move(M)) {
        if(!prefix.empty()) {
            ownPrefix = new char[prefix.size() + 1];
            std::strcpy(ownPrefix, prefix.c_str());
        }
    }

    int GMV(const double* in, double* out, const int& mu, QUORL::MatrixCSR<double>* const& = nullptr) const {
        ++gmvCalls;
        QUORL::Wrapper<double>::csrmm("N", &matrix->n, &mu, &matrix->m, &QUORL::Wrapper<double>::d_1,
                                      matrix->symmetric, matrix->a, matrix->ia, matrix->ja, in,
                                      &QUORL::Wrapper<double>::d_0, out);
        return gmvResult;
    }
    template<bool = false>
    int apply(const double* in, double* out, const unsigned short& mu, double* = nullptr) const {
        ++applyCalls;
        lastApplyColumns = mu;
        return precond(in, out, localSize, mu);
    }
};

} // namespace QUORL_test

#endif
