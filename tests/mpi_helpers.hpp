// Small helpers shared by the parallel tests.
#ifndef QUORL_TEST_MPI_HELPERS_HPP_
#define QUORL_TEST_MPI_HELPERS_HPP_

#include <gtest/gtest.h>
#include <mpi.h>
#include <iostream>
#include <string>
#include "QUORL_option.hpp"

namespace QUORL_test {

inline int worldRank() {
    int rank;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

inline int worldSize() {
    int size;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

inline QUORL::Option& store() { return *QUORL::Singleton::get<QUORL::Option, 0>(); }

// Standard output written while f runs.
template<class F>
std::string captured(F&& f) {
    testing::internal::CaptureStdout();
    f();
    std::cout.flush();
    return testing::internal::GetCapturedStdout();
}

} // namespace QUORL_test

#endif
