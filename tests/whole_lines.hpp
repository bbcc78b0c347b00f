// What a piece of code writes to standard output and standard error, one string per write(2) call: both
// streams go to a packet-mode pipe (O_DIRECT), in which every write of up to PIPE_BUF bytes stays one packet
// and every read returns one packet. A message split over several writes, which processes sharing one
// stream would interleave mid-line, shows as several packets.
#ifndef QUORL_TEST_WHOLE_LINES_HPP_
#define QUORL_TEST_WHOLE_LINES_HPP_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace QUORL_test {

template<class F>
std::vector<std::string> writesDuring(F&& f) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    int pipe[2];
    if(pipe2(pipe, O_DIRECT) != 0) {
        ADD_FAILURE() << "no packet-mode pipe";
        return {};
    }
    const int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
    dup2(pipe[1], STDOUT_FILENO);
    dup2(pipe[1], STDERR_FILENO);
    close(pipe[1]);
    std::vector<std::string> writes;
    std::thread reader([&] { // drained meanwhile: a pipe holds only 16 packets
        char packet[PIPE_BUF];
        for(ssize_t n; (n = read(pipe[0], packet, sizeof packet)) > 0;)
            writes.emplace_back(packet, static_cast<std::size_t>(n));
    });
    f();
    std::cout.flush();
    std::fflush(nullptr);
    dup2(out, STDOUT_FILENO); // the last write ends close here: the reader sees the end
    dup2(err, STDERR_FILENO);
    close(out);
    close(err);
    reader.join();
    close(pipe[0]);
    return writes;
}

} // namespace QUORL_test

#endif
