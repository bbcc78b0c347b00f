/*
 * Tests the process-wide option store reached through Singleton::get<Option, 0>: lookups and
 * insertion through subscript, the key prefix, string entries kept in keys, operator prefixes and
 * their recycling reset, the validators, the library option table and word matching by insert. The
 * OptionStore fixture clears the shared store before and after each test, so a test never sees
 * values left by another. The insert tests capture both streams to pin the exact diagnostics.
 * Notes about missing arguments, unregistered names and broken keyword expressions go to standard
 * output. Validator complaints and refused keyword values go to standard error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "QUORL_option.hpp"

using QUORL::Option;
using QUORL::OptionRow;
using QUORL::Singleton;
using Stored = std::map<std::string, double>;

namespace {

// The store is process-wide: every test starts from an empty one.
struct OptionStore : ::testing::Test {
    // Every test binds to this same instance; SetUp and TearDown reset it so results do not depend
    // on the order in which tests run.
    Option& opt = *Singleton::get<Option, 0>();
    void SetUp() override {
        opt.libraryOptions.clear();
        opt.keyPrefix.clear();
        // applicationOptions is a heap-allocated map held through a raw pointer; freeing and
        // nulling it here means each test starts with no application store, and a later
        // insert<false> must create one.
        delete opt.applicationOptions;
        opt.applicationOptions = nullptr;
    }
    void TearDown() override {
        opt.libraryOptions.clear();
        opt.keyPrefix.clear();
    }
};

// A concrete type over OptionsPrefix<double>, so the test can reach ownPrefix, recyclingStore,
// prefix() and destroy<true>() with no solver around them.
struct Operator : QUORL::OptionsPrefix<double> {};

} // namespace

TEST_F(OptionStore, SingletonIsUniqueAndEmptyAtStart) {
    // The extra parentheses keep the template argument's comma out of the macro; a second call
    // must yield the fixture's address.
    EXPECT_EQ((Singleton::get<Option, 0>().get()), &opt);
    EXPECT_EQ(opt.applicationOptions, nullptr);
    EXPECT_EQ(opt.libraryOptions.max_load_factor(), 1.0f);
}

// valueOr and isSet only read, so the first lookup falls back to 0.5 and adds nothing. operator[]
// inserts a zero on a miss, and removing an absent key a second time is accepted.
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

// operator[] returns a reference into the store. The 5000 further insertions make the table grow,
// and the test requires the element's address to stay the same. A write through the old reference
// must still land in the store.
TEST_F(OptionStore, ReferencesSurviveInsertionsAndRehash) {
    double& tol = opt["tol"];
    tol = 3.0;
    for(int i = 0; i < 5000; ++i)
        opt["key_" + std::to_string(i)] = i;
    EXPECT_EQ(&opt["tol"], &tol);
    tol = 4.0;
    EXPECT_EQ(opt.libraryOptions.at("tol"), 4.0);
}

// isSet, operator[] and remove prepend keyPrefix, while direct libraryOptions access does not.
// With the prefix solver_, 'tol' means solver_tol, so the unprefixed tol keeps 1.0 and only
// solver_tol is written and removed.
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

// A string entry lives in its key as name#text, with value -(10000000 + length of name): 13 for
// dump_matrices and 14 for dump_matrix_12. prefix(name, true) searches the library store and
// returns the text after '#' for that exact name, so the shorter dump_matrix_ finds nothing.
// prefix(name, false) searches the application store, which is absent here.
TEST_F(OptionStore, StringEntries) {
    opt.libraryOptions["dump_matrices#out.txt"] = -(10000000 + 13);
    opt.libraryOptions["dump_matrix_12#m12.txt"] = -(10000000 + 14);
    opt.libraryOptions["dump_matrices"] = 1;
    EXPECT_EQ(opt.prefix("dump_matrices", true), "out.txt");
    EXPECT_EQ(opt.prefix("dump_matrix_", true), "");
    EXPECT_EQ(opt.prefix("dump_matrix_12", true), "m12.txt");
    EXPECT_EQ(opt.prefix("dump_matrices", false), "");
    // remove deletes only the plain key dump_matrices; dump_matrices#out.txt is a different key
    // and survives.
    opt.remove("dump_matrices");
    EXPECT_EQ(opt.prefix("dump_matrices", true), "out.txt");
    // prefix() applies keyPrefix as well, so 'matrices' becomes dump_matrices.
    opt.keyPrefix = "dump_";
    EXPECT_EQ(opt.prefix("matrices", true), "out.txt");
}

TEST_F(OptionStore, OperatorPrefixAndRecyclingReset) {
    Operator A;
    EXPECT_EQ(A.recyclingStore, nullptr);
    // Without ownPrefix the name passes unchanged; with the buffer holding 'ab_' the name is
    // prepended with it.
    EXPECT_EQ(A.prefix("tol"), "tol");
    A.ownPrefix = new char[4]{'a', 'b', '_', '\0'};
    EXPECT_EQ(A.prefix("tol"), "ab_tol");
    // (value before, value after) of recycle_same_system; NaN marks an absent key.
    const double absent = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, double> cases[] = {{3, 1}, {2, 1}, {1, 1}, {0, 0}, {-1, 1}, {absent, absent}};
    // Each round clears the store, sets the option unless the case is absent, gives the operator a
    // fresh buffer and destroys it. destroy<true> frees the buffer, nulls the pointer and rewrites
    // ab_recycle_same_system. A value of 0 stays 0, each other value shown (3, 2, 1, -1) becomes
    // 1, and an absent key is not created.
    for(const auto& c : cases) {
        opt.libraryOptions.clear();
        // Only NaN compares unequal to itself, so this skips the absent case.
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

// Validators: accepted values, refused values and their exact line on standard error.
TEST(OptionValidators, AcceptRefuseAndReport) {
    // One call per row: the validator, the phrase its complaint puts after 'requires', the
    // candidate text, and whether it must be accepted.
    struct Case {
        QUORL::OptionValidator validator;
        const char* kind; // what the complaint requires, empty for a validator that never complains
        std::string value;
        bool accepted;
    };
    const char* integer = "an integer argument";
    const char* numeric = "a numeric argument";
    const char* argument = "a valid argument";
    const char* positive = "a positive integer argument";
    // Counts read into 16 bits: nothing that would wrap there.
    const QUORL::OptionValidator count16 = Option::Arg::range<0, 65535>, positive16 = Option::Arg::range<1, 65535>;
    const char* inCount16 = "an integer argument from 0 to 65535";
    const char* inPositive16 = "an integer argument from 1 to 65535";
    // integer accepts a sign or a leading blank and saturates overlong digits, but refuses
    // trailing text, decimals and empty input. numeric accepts exponent, sign, leading-dot, inf
    // and hex forms, but not nan. argument refuses empty text and text starting with '-'. positive
    // judges the low 32 bits as a signed int. A range refuses any value outside its bounds before
    // narrowing. anything accepts all input.
    const Case cases[] = {
        {Option::Arg::integer, integer, "12", true},
        {Option::Arg::integer, integer, "+12", true},
        {Option::Arg::integer, integer, " 12", true},
        {Option::Arg::integer, integer, "123456789012345678901234567890", true}, // saturates
        {Option::Arg::integer, integer, "12a", false},
        {Option::Arg::integer, integer, "1.5", false},
        {Option::Arg::integer, integer, "", false},
        {Option::Arg::numeric, numeric, "1e-6", true},
        {Option::Arg::numeric, numeric, "-3", true},
        {Option::Arg::numeric, numeric, ".5", true},
        {Option::Arg::numeric, numeric, "inf", true},
        {Option::Arg::numeric, numeric, "0x10", true},
        {Option::Arg::numeric, numeric, "nan", false},
        {Option::Arg::numeric, numeric, "1e-6x", false},
        {Option::Arg::numeric, numeric, "", false},
        {Option::Arg::argument, argument, "out.txt", true},
        {Option::Arg::argument, argument, "a-b", true},
        {Option::Arg::argument, argument, "-out.txt", false},
        {Option::Arg::argument, argument, "", false},
        {Option::Arg::positive, positive, "1", true},
        {Option::Arg::positive, positive, "4294967297", true}, // low 32 bits are 1
        {Option::Arg::positive, positive, "0", false},
        {Option::Arg::positive, positive, "-5", false},
        {Option::Arg::positive, positive, "2147483648", false}, // 2^31: negative in 32 bits
        {Option::Arg::positive, positive, "-4294967295", false}, // low 32 bits are 1, but negative
        {Option::Arg::positive, positive, "4294967296", false},  // low 32 bits are 0
        {Option::Arg::positive, positive, "", false},
        {count16, inCount16, "0", true},
        {count16, inCount16, "65535", true},
        {count16, inCount16, "+7", true},
        {count16, inCount16, "65536", false},
        {count16, inCount16, "-1", false},
        {count16, inCount16, "4294967296", false}, // low 32 bits are 0
        {count16, inCount16, "123456789012345678901234567890", false},
        {count16, inCount16, "1.5", false},
        {count16, inCount16, "", false},
        {positive16, inPositive16, "1", true},
        {positive16, inPositive16, "0", false},
        {positive16, inPositive16, "65537", false}, // low 16 bits are 1
        {Option::Arg::anything, "", "", true},
        {Option::Arg::anything, "", "-anything at all", true},
    };
    for(const Case& c : cases) {
        // Each case runs both silent and verbose. The verdict must not depend on verbosity, and
        // nothing may ever reach standard output.
        for(const bool verbose : {false, true}) {
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            EXPECT_EQ(c.validator("opt_name", c.value, verbose), c.accepted) << c.kind << " '" << c.value << "'";
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            // Only a verbose refusal writes, and it writes exactly one line. For integer and '12a'
            // that line is: 'opt_name' requires an integer argument ('12a' was supplied), followed
            // by a newline.
            const std::string expected = verbose && !c.accepted ? "'opt_name' requires " + std::string(c.kind) +
                                                                      " ('" + c.value + "' was supplied)\n"
                                                                : "";
            EXPECT_EQ(testing::internal::GetCapturedStderr(), expected) << c.value;
        }
    }
}

namespace {
// Linear search for the row with exactly this syntax. On a miss it records a failure and returns
// the first row so the caller can go on, which needs a non-empty table.
const OptionRow& rowOf(const std::vector<OptionRow>& table, const std::string& syntax) {
    for(const OptionRow& row : table)
        if(row.syntax == syntax)
            return row;
    ADD_FAILURE() << "no row " << syntax;
    return table.front();
}
} // namespace

TEST(OptionTable, RowsValidatorsAndFamilies) {
    const std::vector<OptionRow> table = Option::libraryOptionTable();
    // ASSERT stops the test on a wrong size, which keeps the fixed indexes below in range.
    ASSERT_EQ(table.size(), 47u);
    EXPECT_EQ(table.front().syntax, "help");
    EXPECT_EQ(table[13].syntax, "krylov_method=(gmres|bgmres|cg|bcg|gcrodr|bgcrodr|bfbcg|richardson|none)");
    EXPECT_EQ(table.back().syntax, "level_([2-9]|[1-9]\\d+)_exclude=(0|1)");
    // Section headings and the blank row sit at rows 25, 28, 31, 36, 38 and 41 (from 1).
    std::vector<std::size_t> empty;
    // Rows with empty syntax are section headings or the blank row; their positions are recorded
    // from 1 to match the comment above.
    for(std::size_t i = 0; i < table.size(); ++i)
        if(table[i].syntax.empty())
            empty.push_back(i + 1);
    EXPECT_EQ(empty, (std::vector<std::size_t>{25, 28, 31, 36, 38, 41}));
    // Index 40 is row 41, one of the empty-syntax rows, and its validator is anything.
    EXPECT_EQ(table[40].validator, QUORL::OptionValidator(Option::Arg::anything));

    // Validators compare as functions, so each listed row must carry exactly the validator given.
    // The range bounds mirror the integer width that the value is read into.
    const std::pair<const char*, QUORL::OptionValidator> validators[] = {
        {"tol=<1.0e-6>", Option::Arg::numeric},
        {"max_it=<100>", Option::Arg::range<1, 65535>},
        {"gmres_restart=<40>", Option::Arg::positive},
        {"verbosity(=<integer>)", Option::Arg::anything},
        {"config_file=<input_file>", Option::Arg::argument},
        {"mumps_cntl_([123457])=<val>", Option::Arg::numeric},
        // counts read into 16 bits, the topology into 8 and the others into an int: refused where they wrap
        {"geneo_nu=<20>", Option::Arg::range<0, 65535>},
        {"enlarge_krylov_subspace=<val>", Option::Arg::range<1, 65535>},
        {"recycle=<val>", Option::Arg::range<1, 65535>},
        {"level_([2-9]|[1-9]\\d+)_p=<1>", Option::Arg::range<1, 65535>},
        {"level_([2-9]|[1-9]\\d+)_assembly_hierarchy=<val>", Option::Arg::range<1, 65535>},
        {"level_([2-9]|[1-9]\\d+)_topology=(0|1|2)", Option::Arg::range<0, 2>},
        {"arpack_ncv=<val>", Option::Arg::range<-2147483648LL, 2147483647>},
        {"mumps_icntl_([678]|1[234]|2[34789]|3[567])=<val>", Option::Arg::range<-2147483648LL, 2147483647>},
    };
    for(const auto& v : validators)
        EXPECT_EQ(rowOf(table, v.first).validator, v.second) << v.first;

    // Name parts of the expression rows, anchored as the matcher anchors them.
    const auto family = [&](const std::string& syntax, const std::string& name) {
        // Takes the name part before '=' as a regular expression and anchors only its end, so a
        // prefixed name would match as well. With ([2-9]|[1-9]\d+), level_10_p matches through the
        // second branch, while level_1_p and level_01_p match neither branch.
        return std::regex_search(name, std::regex(syntax.substr(0, syntax.find('=')) + "$"));
    };
    EXPECT_TRUE(family(table[41].syntax, "level_2_p"));
    EXPECT_TRUE(family(table[41].syntax, "level_10_p"));
    EXPECT_FALSE(family(table[41].syntax, "level_1_p"));
    EXPECT_FALSE(family(table[41].syntax, "level_01_p"));
    // Rows 12 and 13 accept both their base name and the numbered form.
    EXPECT_TRUE(family(table[11].syntax, "dump_matrices"));
    EXPECT_TRUE(family(table[11].syntax, "dump_matrix_12"));
    EXPECT_TRUE(family(table[12].syntax, "dump_eigenvectors"));
    EXPECT_TRUE(family(table[12].syntax, "dump_eigenvectors_3"));
}

TEST(OptionTable, FortranSubset) {
    // The c table is the reference that the Fortran table is checked against, row by row.
    const std::vector<OptionRow> full = Option::libraryOptionTable(QUORL::Deliverable::c);
    const std::vector<OptionRow> fortran = Option::libraryOptionTable(QUORL::Deliverable::fortran);
    ASSERT_EQ(fortran.size(), 25u);
    std::vector<std::size_t> rows; // 1-based rows of the full table, in order
    // Rows kept for Fortran are 1 to 12, 14 to 24, 36 and 37. Row 13, the dump_eigenvectors
    // family, is among those left out.
    for(const int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 36, 37})
        rows.push_back(i);
    for(std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(fortran[i].syntax, full[rows[i] - 1].syntax) << i;
        EXPECT_EQ(fortran[i].validator, full[rows[i] - 1].validator) << i;
    }
    // No kept row may name any family that the Fortran table drops.
    for(const OptionRow& row : fortran)
        for(const char* absent : {"dump_eigenvectors", "schwarz_method", "mumps", "level_"})
            EXPECT_EQ(row.syntax.find(absent), std::string::npos) << row.syntax;
}

namespace {
// Inserts one word with the library table on an empty store; returns what insert returned.
struct Insertion {
    // Holds the last insert call's return, the store copied to an ordered map, and both captured
    // streams.
    bool consumed;
    Stored stored;
    std::string out, err;
};
// Clears the library store, then inserts each (word, next argument) pair in order with the library
// table, so an earlier word can set up state that a later word replaces. Only the last call's
// return is kept.
Insertion insertLibrary(Option& opt, const std::vector<std::pair<std::string, std::string>>& words) {
    // Built once and shared by every call.
    static const std::vector<OptionRow> table = Option::libraryOptionTable();
    opt.libraryOptions.clear();
    Insertion r{false, {}, "", ""};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for(const auto& w : words)
        r.consumed = opt.insert<true>(table, w.first, w.second);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    // Copying into std::map gives a comparison that does not depend on the store's iteration
    // order.
    r.stored = Stored(opt.libraryOptions.begin(), opt.libraryOptions.end());
    return r;
}
} // namespace

// Matching of a word to a row and the stored form of its value.
TEST_F(OptionStore, InsertMatchesAndEncodes) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> words; // (word, next argument); the last one is judged
        bool consumed;
        Stored stored;
        std::string out, err;
    };
    // A string entry stores s minus the name length: dump_matrix_3 gives s - 13 and config_file
    // gives s - 11.
    const double s = -10000000;
    // A value after '=' never consumes the next word. A flag whose next word is missing, starts
    // with '-' or is refused stores 1, while a numeric row complains instead. A name may carry a
    // prefix before a registered name, and p matches as the tail of help. A keyword row stores the
    // keyword's index, from gmres 0 to none 8. A (0|1) row also reads yes and true as 1 and no and
    // false as 0, and 10 passes.
    const Case cases[] = {
        {{{"help=0", "x"}}, false, {{"help", 1}}, "", ""},
        {{{"version", "2"}}, false, {{"version", 1}}, "", ""},
        {{{"p", "4"}}, false, {{"p", 1}}, "", ""}, // a tail of "help"
        {{{"verbosity", ""}}, false, {{"verbosity", 1}}, "", ""},
        {{{"verbosity", "2"}}, true, {{"verbosity", 2}}, "", ""},
        {{{"verbosity", "-quorl_tol"}}, false, {{"verbosity", 1}}, "", ""},
        {{{"verbosity=4", "5"}}, false, {{"verbosity", 4}}, "", ""},
        {{{"verbosity=x", ""}}, false, {{"verbosity", 1}}, "", ""},
        {{{"tol", "1e-8"}}, true, {{"tol", 1e-8}}, "", ""},
        {{{"tol=2.5", "3"}}, false, {{"tol", 2.5}}, "", ""},
        {{{"tol", ""}}, false, {}, "'tol' requires an argument\n", ""},
        {{{"tol", "-quorl_max_it"}},
         false,
         {},
         "",
         "'tol' requires a numeric argument ('-quorl_max_it' was supplied)\n"},
        {{{"tol=", ""}}, false, {}, "", "'tol' requires a numeric argument ('' was supplied)\n"},
        {{{"eigensolver_tol=1e-9", ""}}, false, {{"eigensolver_tol", 1e-9}}, "", ""},
        {{{"geneo_nu", "1.5"}},
         false,
         {},
         "",
         "'geneo_nu' requires an integer argument from 0 to 65535 ('1.5' was supplied)\n"},
        // counts that would wrap where they are read are refused, the largest that fits is stored
        {{{"geneo_nu", "65535"}}, true, {{"geneo_nu", 65535}}, "", ""},
        {{{"geneo_nu=65536", ""}},
         false,
         {},
         "",
         "'geneo_nu' requires an integer argument from 0 to 65535 ('65536' was supplied)\n"},
        {{{"level_2_p=65537", ""}},
         false,
         {},
         "",
         "'level_2_p' requires an integer argument from 1 to 65535 ('65537' was supplied)\n"},
        {{{"level_2_topology=258", ""}},
         false,
         {},
         "",
         "'level_2_topology' requires an integer argument from 0 to 2 ('258' was supplied)\n"},
        {{{"gmres_restart=0", ""}},
         false,
         {},
         "",
         "'gmres_restart' requires a positive integer argument ('0' was supplied)\n"},
        {{{"max_it", "-4294967295"}},
         false,
         {},
         "",
         "'max_it' requires an integer argument from 1 to 65535 ('-4294967295' was supplied)\n"},
        {{{"max_it", "32768"}}, true, {{"max_it", 32768}}, "", ""},
        {{{"max_it", "65535"}}, true, {{"max_it", 65535}}, "", ""},
        {{{"max_it=65536", ""}},
         false,
         {},
         "",
         "'max_it' requires an integer argument from 1 to 65535 ('65536' was supplied)\n"},
        {{{"operator_spd", ""}}, false, {{"operator_spd", 1}}, "", ""},
        {{{"operator_spd", "-quorl_tol"}}, false, {{"operator_spd", 1}}, "", ""},
        {{{"operator_spd", "0"}}, true, {{"operator_spd", 0}}, "", ""},
        {{{"operator_spd=1", ""}}, false, {{"operator_spd", 1}}, "", ""},
        {{{"operator_spd=yes", ""}}, false, {{"operator_spd", 1}}, "", ""},
        {{{"operator_spd=true", ""}}, false, {{"operator_spd", 1}}, "", ""},
        {{{"operator_spd=1", ""}, {"operator_spd=no", ""}}, false, {{"operator_spd", 0}}, "", ""},
        {{{"operator_spd=1", ""}, {"operator_spd=false", ""}}, false, {{"operator_spd", 0}}, "", ""},
        {{{"operator_spd=10", ""}}, false, {{"operator_spd", 10}}, "", ""},
        {{{"operator_spd=2", ""}},
         false,
         {},
         "",
         "'2' doesn't match the regular expression '(0|1)' for option 'operator_spd'\n"},
        {{{"krylov_method=gmres", ""}}, false, {{"krylov_method", 0}}, "", ""},
        {{{"krylov_method=bgmres", ""}}, false, {{"krylov_method", 1}}, "", ""},
        {{{"krylov_method", "bcg"}}, true, {{"krylov_method", 3}}, "", ""},
        {{{"krylov_method=none", ""}}, false, {{"krylov_method", 8}}, "", ""},
        {{{"krylov_method=BGMRES", ""}}, false, {}, "WARNING -- something is wrong with this regular expression\n", ""},
        {{{"krylov_method=xgmres", ""}}, false, {}, "WARNING -- something is wrong with this regular expression\n", ""},
        {{{"krylov_method", "foo"}},
         true,
         {},
         "",
         "'foo' doesn't match the regular expression "
         "'(gmres|bgmres|cg|bcg|gcrodr|bgcrodr|bfbcg|richardson|none)' for option 'krylov_method'\n"},
        {{{"a_krylov_method=cg", ""}}, false, {{"a_krylov_method", 2}}, "", ""},
        {{{"a_tol", "3"}}, true, {{"a_tol", 3}}, "", ""},
        {{{"level_2_distribution=sol", ""}}, false, {{"level_2_distribution", 1}}, "", ""},
        {{{"level_2_topology=2", ""}}, false, {{"level_2_topology", 2}}, "", ""},
        {{{"level_12_p=3", ""}}, false, {{"level_12_p", 3}}, "", ""},
        {{{"mumps_icntl_14", "30"}}, true, {{"mumps_icntl_14", 30}}, "", ""},
        {{{"level_1_p=3", ""}}, false, {}, "WARNING -- '-quorl_level_1_p' is not a registered QUORL option\n", ""},
        {{{"mumps_icntl_9=1", ""}}, false, {}, "WARNING -- '-quorl_mumps_icntl_9' is not a registered QUORL option\n",
         ""},
        {{{"dump_matrix_3=out", ""}}, false, {{"dump_matrix_3#out", s - 13}}, "", ""},
        {{{"dump_matrix_3=out", ""}, {"dump_matrix_3", "other"}}, true, {{"dump_matrix_3#other", s - 13}}, "", ""},
        {{{"config_file", "opts.txt"}}, true, {{"config_file#opts.txt", s - 11}}, "", ""},
        {{{"dump_eigenvectors=-e", ""}},
         false,
         {},
         "",
         "'dump_eigenvectors' requires a valid argument ('-e' was supplied)\n"},
        // a name far longer than any option is refused, not searched character by character
        {{{"level_1" + std::string(100000, '2') + "_p=3", ""}},
         false,
         {},
         "WARNING -- '-quorl_level_1" + std::string(100000, '2') + "_p' is not a registered QUORL option\n",
         ""},
    };
    // A mismatched keyword after '=' draws a warning on standard output. One given as the next
    // word is still consumed, then refused on standard error. In both cases nothing is stored, and
    // a later string value replaces an earlier one.
    for(const Case& c : cases) {
        const Insertion r = insertLibrary(opt, c.words);
        // Failures are labelled with the judged word, the last one of the case.
        const std::string& word = c.words.back().first;
        EXPECT_EQ(r.consumed, c.consumed) << word;
        EXPECT_EQ(r.stored, c.stored) << word;
        EXPECT_EQ(r.out, c.out) << word;
        EXPECT_EQ(r.err, c.err) << word;
    }
}

// insert<false> works on applicationOptions, creating it on first use, and never touches the
// library store.
TEST_F(OptionStore, InsertApplicationRows) {
    const std::vector<OptionRow> rows{{"Nx=<100>", "grid points", Option::Arg::integer},
                                      {"prefix=<string>", "a prefix", Option::Arg::argument},
                                      {"symmetric_csr=(0|1)", "symmetric", Option::Arg::argument}};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(opt.insert<false>(rows, "Nx", "20"));
    EXPECT_FALSE(opt.insert<false>(rows, "unknown=3", "4")); // silent for application names
    // A second string value for prefix replaces the first, so only prefix#xyz remains. Its value
    // is -10000006 because 'prefix' has 6 characters.
    EXPECT_FALSE(opt.insert<false>(rows, "prefix=abc", ""));
    EXPECT_FALSE(opt.insert<false>(rows, "prefix=xyz", ""));
    // A next word starting with '-' is not taken as the value, so the flag stores 1 and the call
    // returns false.
    EXPECT_FALSE(opt.insert<false>(rows, "symmetric_csr", "-Nx"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(opt.applicationOptions, nullptr);
    EXPECT_EQ(Stored(opt.applicationOptions->begin(), opt.applicationOptions->end()),
              (Stored{{"Nx", 20}, {"prefix#xyz", -10000006}, {"symmetric_csr", 1}}));
    EXPECT_TRUE(opt.libraryOptions.empty());
    // false reads string entries from the application store and true from the library store, which
    // holds none here.
    EXPECT_EQ(opt.prefix("prefix", false), "xyz");
    EXPECT_EQ(opt.prefix("prefix", true), "");
}
