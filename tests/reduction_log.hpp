// Every MPI_Allreduce of a test program passes here: while `reductions` points to a list, the number of values of
// each one is appended (negated for other types than double). Include it in one translation unit per program.
#ifndef QUORL_TEST_REDUCTION_LOG_HPP_
#define QUORL_TEST_REDUCTION_LOG_HPP_

#include <mpi.h>
#include <vector>

namespace QUORL_test {
inline std::vector<int>* reductions = nullptr;
}

extern "C" int MPI_Allreduce(const void* in, void* out, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
    if(QUORL_test::reductions)
        QUORL_test::reductions->push_back(type == MPI_DOUBLE ? count : -count);
    return PMPI_Allreduce(in, out, count, type, op, comm);
}

#endif
