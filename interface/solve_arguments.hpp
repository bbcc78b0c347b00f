// The arguments of a solve with a caller's own operator, as the C and the Fortran bindings receive them,
// checked on every process of the solve's communicator and agreed by one reduction, so that either every
// process solves or none does. A negative number of unknowns, a missing callback, or numbers of right-hand
// sides outside the 16-bit column counts of the operators or different between processes would otherwise
// crash or hang the collective solve, or read as a solve that converged at once.
#ifndef QUORL_SOLVE_ARGUMENTS_HPP_
#define QUORL_SOLVE_ARGUMENTS_HPP_

#include <mpi.h>

#include <iostream>
#include <string>

#include "QUORL_option.hpp"

namespace QUORL {
namespace binding {

// Result of a solve refused before it starts.
constexpr int refusedSolve = -1;
// Most right-hand sides of one solve: the operators count columns in 16 bits.
constexpr long long mostColumns = 65535;

// True when every process may solve. Otherwise rank 0 of comm writes one line naming what is at fault,
// entry being the entry point and callbacks what the caller calls its product and preconditioner.
inline bool acceptedEverywhere(const char* entry, const char* callbacks, int n, bool given, int mu, MPI_Comm comm) {
    // maxima over the processes of: -n (the most negative n), a missing callback, mu, -mu (the smallest mu)
    long long seen[4] = {-static_cast<long long>(n), given ? 0 : 1, mu, -static_cast<long long>(mu)};
    MPI_Allreduce(MPI_IN_PLACE, seen, 4, MPI_LONG_LONG, MPI_MAX, comm);
    const long long least = -seen[3], most = seen[2];
    std::string faults;
    const auto add = [&faults](const std::string& fault) { faults += (faults.empty() ? "" : "; ") + fault; };
    if(seen[0] > 0)
        add("the number of local unknowns must not be negative (n = " + std::to_string(-seen[0]) + ")");
    if(seen[1] > 0)
        add(std::string("the product and preconditioner ") + callbacks + " must be given");
    if(least < 1 || most > mostColumns)
        add("the number of right-hand sides must be from 1 to " + std::to_string(mostColumns) +
            " (mu = " + std::to_string(least < 1 ? least : most) + ")");
    else if(least != most)
        add("the number of right-hand sides differs between processes (from " + std::to_string(least) + " to " +
            std::to_string(most) + ")");
    if(faults.empty())
        return true;
    int rank;
    MPI_Comm_rank(comm, &rank);
    if(rank == 0)
        writeLine(std::cerr, std::string(entry) + ": " + faults);
    return false;
}

} // namespace binding
} // namespace QUORL

#endif
