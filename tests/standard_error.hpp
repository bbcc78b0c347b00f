// Standard error written while a callable runs, caught at the file descriptor, so that lines written by C,
// C++ or MPI all land in it.
#ifndef QUORL_TESTS_STANDARD_ERROR_HPP_
#define QUORL_TESTS_STANDARD_ERROR_HPP_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace QUORL_test {

template<class F>
std::string standardError(F&& f) {
    char name[] = "/tmp/quorl_standard_error_XXXXXX";
    const int file = mkstemp(name);
    std::cerr.flush();
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(file, 2);
    f();
    std::cerr.flush();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
    std::ifstream in(name);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(name);
    return text;
}

} // namespace QUORL_test

#endif
