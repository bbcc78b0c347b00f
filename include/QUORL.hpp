// The whole QUORL library.
#ifndef QUORL_HPP_
#define QUORL_HPP_

#include "QUORL_option.hpp"

#endif
