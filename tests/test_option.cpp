#include <gtest/gtest.h>

#include <limits>

#include "QUORL_option.hpp"

using QUORL::Option;
using QUORL::Singleton;

namespace {

// The store is process-wide: every test starts from an empty one.
struct OptionStore : ::testing::Test {
    Option& opt = *Singleton::get<Option, 0>();
    void SetUp() override {
        opt.libraryOptions.clear();
        opt.keyPrefix.clear();
    }
    void TearDown() override {
        opt.libraryOptions.clear();
        opt.keyPrefix.clear();
    }
};

struct Operator : QUORL::OptionsPrefix<double> {};

} // namespace

TEST_F(OptionStore, SingletonIsUniqueAndEmptyAtStart) {
    EXPECT_EQ((Singleton::get<Option, 0>().get()), &opt);
    EXPECT_EQ(opt.applicationOptions, nullptr);
    EXPECT_EQ(opt.libraryOptions.max_load_factor(), 1.0f);
}

TEST_F(OptionStore, LookupsInsertOnlyThroughSubscript) {
    EXPECT_EQ(opt.valueOr("tol", 0.5), 0.5);
    EXPECT_FALSE(opt.isSet("tol"));
    EXPECT_EQ(opt["tol"], 0.0);
    EXPECT_TRUE(opt.isSet("tol"));
    opt["tol"] = 1e-8;
    EXPECT_EQ(opt.valueOr("tol", 0.5), 1e-8);
    opt.remove("tol");
    opt.remove("tol");
    EXPECT_FALSE(opt.isSet("tol"));
}

TEST_F(OptionStore, ReferencesSurviveInsertionsAndRehash) {
    double& tol = opt["tol"];
    tol = 3.0;
    for(int i = 0; i < 5000; ++i)
        opt["key_" + std::to_string(i)] = i;
    EXPECT_EQ(&opt["tol"], &tol);
    tol = 4.0;
    EXPECT_EQ(opt.libraryOptions.at("tol"), 4.0);
}

TEST_F(OptionStore, KeyPrefixComesFirst) {
    opt.libraryOptions["tol"] = 1.0;
    opt.keyPrefix = "solver_";
    EXPECT_FALSE(opt.isSet("tol"));
    opt["tol"] = 2.0;
    EXPECT_EQ(opt.libraryOptions.at("solver_tol"), 2.0);
    EXPECT_EQ(opt.libraryOptions.at("tol"), 1.0);
    opt.remove("tol");
    EXPECT_TRUE(opt.libraryOptions.count("tol"));
    EXPECT_FALSE(opt.libraryOptions.count("solver_tol"));
}

TEST_F(OptionStore, StringEntries) {
    opt.libraryOptions["dump_matrices#out.txt"] = -(10000000 + 13);
    opt.libraryOptions["dump_matrix_12#m12.txt"] = -(10000000 + 14);
    opt.libraryOptions["dump_matrices"] = 1;
    EXPECT_EQ(opt.prefix("dump_matrices", true), "out.txt");
    EXPECT_EQ(opt.prefix("dump_matrix_", true), "");
    EXPECT_EQ(opt.prefix("dump_matrix_12", true), "m12.txt");
    EXPECT_EQ(opt.prefix("dump_matrices", false), "");
    opt.remove("dump_matrices");
    EXPECT_EQ(opt.prefix("dump_matrices", true), "out.txt");
    opt.keyPrefix = "dump_";
    EXPECT_EQ(opt.prefix("matrices", true), "out.txt");
}

TEST_F(OptionStore, OperatorPrefixAndRecyclingReset) {
    Operator A;
    EXPECT_EQ(A.recyclingStore, nullptr);
    EXPECT_EQ(A.prefix("tol"), "tol");
    A.ownPrefix = new char[4]{'a', 'b', '_', '\0'};
    EXPECT_EQ(A.prefix("tol"), "ab_tol");
    // (value before, value after) of recycle_same_system; NaN marks an absent key.
    const double absent = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, double> cases[] = {{3, 1}, {2, 1}, {1, 1}, {0, 0}, {-1, 1}, {absent, absent}};
    for(const auto& c : cases) {
        opt.libraryOptions.clear();
        if(c.first == c.first)
            opt.libraryOptions["ab_recycle_same_system"] = c.first;
        A.recyclingStore = new double[7];
        A.destroy<true>();
        EXPECT_EQ(A.recyclingStore, nullptr);
        if(c.second == c.second)
            EXPECT_EQ(opt.libraryOptions.at("ab_recycle_same_system"), c.second) << c.first;
        else
            EXPECT_TRUE(opt.libraryOptions.empty());
    }
}
