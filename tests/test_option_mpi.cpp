/*
 * Checks, on every rank of MPI_COMM_WORLD, that one command line leaves the same store. The line
 * nests prefixes, reads a configuration file from the test data directory and sets application
 * rows. Each rank gathers its values and checks them locally. It then compares them across ranks
 * through a minimum and a maximum reduction.
 */
#include <gtest/gtest.h>
#include <mpi.h>

#include <string>
#include <vector>

#include "QUORL_option.hpp"

using QUORL::Option;

// Every rank parses the same command line and configuration file and ends with the same store.
TEST(OptionMPI, SameCommandLineSameStoreOnEveryRank) {
    Option& opt = *QUORL::Singleton::get<Option, 0>();
    opt.libraryOptions.clear();
    const std::string file = std::string(QUORL_TEST_DATA) + "/options.cfg";
    // Two pushes and two pops bracket schwarz_method, which is stored as s_schwarz_method. The
    // configuration file is read after both pops.
    const std::vector<std::string> args{"program", "-quorl_tol", "1e-4", "-quorl_push_prefix", "-quorl_s_push_prefix",
                                        "-quorl_schwarz_method=asm", "-quorl_pop_prefix", "-quorl_pop_prefix",
                                        "-quorl_config_file", file, "-Nx", "30"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(opt.parse(args, false, {{"Nx=<100>", "points", Option::Arg::integer},
                                      {"Ny=<100>", "points", Option::Arg::integer}}),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // key -> expected value; file values override the command line
    const std::vector<std::pair<std::string, double>> expected{
        {"tol", 1e-10}, {"s_schwarz_method", 3}, {"krylov_method", 4}, {"recycle", 4}};
    std::vector<double> local;
    for(const auto& e : expected) {
        ASSERT_TRUE(opt.isSet(e.first)) << e.first;
        EXPECT_EQ(opt[e.first], e.second) << e.first;
        local.push_back(opt[e.first]);
    }
    local.push_back(opt.applicationOptions->at("Nx"));
    local.push_back(opt.applicationOptions->at("Ny"));
    local.push_back(static_cast<double>(opt.libraryOptions.size()));
    local.push_back(opt.prefix("config_file", true) == file ? 1.0 : 0.0);
    EXPECT_EQ(local[local.size() - 4], 30);
    EXPECT_EQ(local[local.size() - 3], 100);
    EXPECT_EQ(local[local.size() - 2], 5); // four options and the config_file entry
    EXPECT_EQ(local.back(), 1);

    std::vector<double> low(local.size()), high(local.size());
    // When the minimum and the maximum of each entry both equal this rank's value, all ranks hold
    // the same vector. Every rank builds a vector of the same length.
    MPI_Allreduce(local.data(), low.data(), static_cast<int>(local.size()), MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
    MPI_Allreduce(local.data(), high.data(), static_cast<int>(local.size()), MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    EXPECT_EQ(low, local);
    EXPECT_EQ(high, local);
    opt.libraryOptions.clear();
}
