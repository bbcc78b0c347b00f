// libquorl_fortran: the Krylov methods for a Fortran caller's own operator and preconditioner, with options
// read from configuration files. Built with QUORL_FORTRAN: the option store has its 25-row table and the
// Fortran version box; no Schwarz preconditioner, direct solver or eigensolver is compiled in.
//
// Fortran passes every argument by reference. Strings are read up to their first NUL (the hidden length
// argument the compiler appends is not used), so callers end them with char(0). Procedure arguments arrive as
// the address of the caller's procedure pointer. The communicator is a Fortran handle.
#include <mpi.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "QUORL_iterative"
#include "QUORL_option.hpp"
#include "solve_arguments.hpp"

#define QUORL_FORTRAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace QUORL {

// A Fortran subroutine (n, in, out, mu) with in and out of shape (n, mu).
template<class K>
using FortranSubroutine = void (*)(const int* n, const K* in, K* out, const int* mu);

// The user operator of this binding: the caller's product and preconditioner subroutines on localSize
// unknowns. No weights, no start or end step, empty option prefix (settings under the bare option names).
template<class K>
struct CustomOperator : public OptionsPrefix<K> {
    int localSize;
    FortranSubroutine<K> mv;
    FortranSubroutine<K> precond;

    CustomOperator(int n, FortranSubroutine<K> product, FortranSubroutine<K> preconditioner)
        : localSize(n), mv(product), precond(preconditioner) {}

    // The subroutines get copies of the sizes: a Fortran callee may write to its arguments.
    int GMV(const K* in, K* out, const int& mu) const {
        const int n = localSize, columns = mu;
        mv(&n, in, out, &columns);
        return 0;
    }
    template<bool = false>
    int apply(const K* in, K* out, const unsigned short& mu, K* = nullptr) const {
        const int n = localSize, columns = mu;
        precond(&n, in, out, &columns);
        return 0;
    }
};

} // namespace QUORL

// Reads the options of a configuration file into the store, displaying the help when it asks for it;
// 0, or 1 after a warning when the file cannot be read.
QUORL_FORTRAN_EXPORT int quorlparseconfig_(const char* name) noexcept {
    const std::shared_ptr<QUORL::Option> opt = QUORL::Singleton::get<QUORL::Option, 0>();
    std::ifstream file; // opened only for regular files: a FIFO would block, a directory fail
    std::error_code error;
    if(std::filesystem::is_regular_file(name, error))
        file.open(name);
    return opt->parse(file, true);
}

// Erases a library option (under the store's key prefix); nothing happens when it is absent.
QUORL_FORTRAN_EXPORT void quorloptionremove_(const char* name) noexcept {
    QUORL::Singleton::get<QUORL::Option, 0>()->remove(name);
}

// Solves A x = b for mu right-hand sides of n local unknowns on a communicator, A and the preconditioner given
// by the caller's subroutines; returns the number of iterations, or a negative value when the arguments are
// refused on any process (a negative n, a missing subroutine, mu outside 1 to 65535 or different between
// processes).
QUORL_FORTRAN_EXPORT int quorlcustomoperatorsolve_(const int* n, QUORL::FortranSubroutine<double>* mv,
                                                   QUORL::FortranSubroutine<double>* precond, const double* b,
                                                   double* x, const int* mu, const MPI_Fint* comm) noexcept {
    const MPI_Comm communicator = MPI_Comm_f2c(*comm);
    const bool subroutines = mv && *mv && precond && *precond;
    if(!QUORL::binding::acceptedEverywhere("quorlcustomoperatorsolve", "subroutines", *n, subroutines, *mu,
                                           communicator))
        return QUORL::binding::refusedSolve;
    QUORL::CustomOperator<double> A(*n, *mv, *precond); // not const: GCRO-DR stores its recycled space in it
    return QUORL::IterativeMethod::solve<false>(A, b, x, *mu, communicator);
}
