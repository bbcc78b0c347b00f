// The whole QUORL library.
#ifndef QUORL_HPP_
#define QUORL_HPP_

#include "QUORL_option.hpp"
#include "QUORL_BLAS.hpp"
#include "QUORL_matrix.hpp"
#include "QUORL_wrapper.hpp"
#include "QUORL_subdomain.hpp"
#include "QUORL_dmatrix.hpp"
#include "QUORL_MUMPS"
#include "QUORL_coarse_operator"
#include "QUORL_eigensolver.hpp"
#include "QUORL_ARPACK"
#include "QUORL_preconditioner.hpp"
#include "QUORL_schwarz.hpp"
#include "QUORL_iterative"

#endif
