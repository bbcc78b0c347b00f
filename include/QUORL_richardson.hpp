// Damped Richardson iteration: max_it sweeps x <- x + omega M^-1 (b - A x), no convergence test, no output.
#ifndef QUORL_RICHARDSON_HPP_
#define QUORL_RICHARDSON_HPP_

#include "QUORL_QR.hpp"

namespace QUORL {

template<bool excluded, class Operator, class K>
inline int IterativeMethod::Richardson(const Operator& A, const K* b, K* x, const int& mu, const MPI_Comm& comm) {
    (void)comm; // every reduction happens inside the operator
    if(mu < 1)
        return 0;
    if(mu > 65535)
        return -1;
    real<K> omega;
    unsigned short maxIt;
    if(!options<7, K>(A, &omega, nullptr, &maxIt, nullptr))
        return failure;
    const int size = std::max(A.localSize, 0) * mu, one = 1;
    const K damping(omega);
    const unsigned short columns = static_cast<unsigned short>(mu);
    std::vector<K> block(2 * static_cast<std::size_t>(size)); // z, then r
    K* const z = block.data();
    K* const r = z + size;
    const bool allocated = start<excluded>(A, b, x, columns);
    int status = 0;
    for(unsigned int sweep = 0; sweep < maxIt && status >= 0; ++sweep) {
        status = A.GMV(x, r, mu);
        if(status < 0)
            break;
        for(int l = 0; l < size; ++l)
            r[l] = b[l] - r[l];
        status = A.template apply<excluded>(r, z, columns);
        if(status >= 0)
            Blas<K>::axpy(&size, &damping, z, &one, x, &one);
    }
    end(A, allocated);
    return status < 0 ? status : maxIt;
}

} // namespace QUORL

#endif
