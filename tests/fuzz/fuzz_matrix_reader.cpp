// Fuzz target: the CSR text reader on arbitrary bytes, then the writer and a second read of what it wrote.
#include "QUORL_matrix.hpp"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

// Sizes in the header are the reader's to refuse; allocations above 64 MB fail here (return null) so that
// absurd headers exercise the allocation-failure path instead of exhausting memory.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    QUORL::MatrixCSR<double> A(in);
    if (!A.ownsArrays)
        std::abort();
    if (!A.ia)
        return 0;
    // A matrix that was read is well formed: row starts non-decreasing from 0 to nnz, columns in range.
    if (A.ia[0] != 0 || A.ia[A.n] != A.nnz)
        std::abort();
    for (int i = 0; i < A.n; ++i)
        if (A.ia[i + 1] < A.ia[i])
            std::abort();
    for (int j = 0; j < A.nnz; ++j)
        if (A.ja[j] < 0 || A.ja[j] >= A.m)
            std::abort();
    std::ostringstream out;
    out << A;
    std::istringstream again(out.str());
    QUORL::MatrixCSR<double> B(again);
    if (B.n != A.n || B.m != A.m || B.nnz != A.nnz)
        std::abort();
    return 0;
}
