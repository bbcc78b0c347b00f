#include "QUORL_matrix.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using QUORL::Allocator;
using QUORL::MatrixCSR;

// Owned arrays are released with the deallocator that matches their allocation (AddressSanitizer reports
// a malloc/delete[] mismatch); arrays not owned are left alone.
TEST(MatrixOwnership, ReleasesWithMatchingDeallocator) {
    {
        auto* ia = static_cast<int*>(std::malloc(3 * sizeof(int)));
        auto* ja = static_cast<int*>(std::malloc(2 * sizeof(int)));
        auto* a = static_cast<double*>(std::malloc(2 * sizeof(double)));
        MatrixCSR<double> A(2, 2, 2, a, ia, ja, false, true, Allocator::cMalloc);
        EXPECT_EQ(A.allocator, Allocator::cMalloc);
    }
    {
        MatrixCSR<double> A(2, 2, 2, new double[2], new int[3], new int[2], false, true);
        EXPECT_EQ(A.allocator, Allocator::newArray);
    }
    int ia[3] = {0, 1, 2}, ja[2] = {0, 1};
    double a[2] = {1.0, 2.0};
    {
        MatrixCSR<double> A(2, 2, 2, a, ia, ja, false);
        EXPECT_FALSE(A.ownsArrays);
    }
    EXPECT_EQ(ia[2], 2);
    EXPECT_EQ(a[1], 2.0);
}
