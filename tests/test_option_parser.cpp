#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QUORL_option.hpp"
#include "whole_lines.hpp"

using QUORL::Option;
using QUORL::OptionRow;
using Stored = std::map<std::string, double>;

namespace {

const double entry = -10000000; // string entries hold entry - (length of the name)

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An empty store per test, a scratch directory for configuration files, COLUMNS unset.
struct Parser : ::testing::Test {
    Option& opt = *QUORL::Singleton::get<Option, 0>();
    std::string dir;
    void reset() {
        opt.libraryOptions.clear();
        opt.keyPrefix.clear();
        delete opt.applicationOptions;
        opt.applicationOptions = nullptr;
    }
    void SetUp() override {
        reset();
        char name[] = "/tmp/quorl_option_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        unsetenv("COLUMNS");
    }
    void TearDown() override {
        reset();
        std::filesystem::remove_all(dir);
        unsetenv("COLUMNS");
    }
    std::string file(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    Stored library() const { return Stored(opt.libraryOptions.begin(), opt.libraryOptions.end()); }
    Stored application() const {
        return opt.applicationOptions ? Stored(opt.applicationOptions->begin(), opt.applicationOptions->end())
                                      : Stored();
    }
    // Parses a text with the string form; returns standard output and error.
    std::pair<std::string, std::string> parse(const std::string& text, bool display = false,
                                              const std::vector<OptionRow>& rows = {}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(opt.parse(text, display, rows), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        return {testing::internal::GetCapturedStdout(), err};
    }
};

} // namespace

TEST_F(Parser, FormsAgree) {
    const std::vector<std::string> args{"./program", "-quorl_tol", "1e-3", "-quorl_krylov_method=cg", "-quorl_verbosity",
                                        "--quorl_max_it", "7"};
    EXPECT_EQ(opt.parse(args), 0);
    const Stored expected{{"tol", 1e-3}, {"krylov_method", 2}, {"verbosity", 1}, {"max_it", 7}};
    EXPECT_EQ(library(), expected);
    reset();
    std::vector<const char*> argv;
    for(const std::string& a : args)
        argv.push_back(a.c_str());
    EXPECT_EQ(opt.parse(static_cast<int>(argv.size()), argv.data()), 0);
    EXPECT_EQ(library(), expected);
    reset();
    EXPECT_EQ(opt.parse("./program -quorl_tol 1e-3 -quorl_krylov_method=cg -quorl_verbosity --quorl_max_it 7"), 0);
    EXPECT_EQ(library(), expected);
    reset();
    // A negative count or a null array is no argument at all.
    EXPECT_EQ(opt.parse(-3, argv.data(), true), 0);
    EXPECT_EQ(opt.parse(2, static_cast<const char* const*>(nullptr), true), 0);
    EXPECT_EQ(opt.parse(static_cast<const char*>(nullptr), true), 0);
    EXPECT_TRUE(library().empty());
    EXPECT_EQ(opt.applicationOptions, nullptr);
}

// Words, prefixes and the parser's own warnings.
TEST_F(Parser, WordsPrefixesAndWarnings) {
    struct Case {
        std::string text;
        Stored stored;
        std::string out, err;
    };
    const Case cases[] = {
        // two blanks give an empty word, which is no value; a tab separates nothing
        {"-quorl_tol  1e-3", {}, "'tol' requires an argument\n", ""},
        {" -quorl_tol 1e-3 ", {{"tol", 1e-3}}, "", ""},
        {"-quorl_tol\t1e-3", {}, "WARNING -- '-quorl_tol\t1e-3' is not a registered QUORL option\n", ""},
        {"--quorl_tol 2 x-quorl_max_it 3 -Nx 4 - --", {{"tol", 2}}, "", ""},
        {"-quorl_a_push_prefix -quorl_tol 1 -quorl_pop_prefix", {{"a_tol", 1}}, "", ""},
        {"-quorl_a_push_prefix -quorl_b_push_prefix -quorl_tol 1 -quorl_pop_prefix -quorl_max_it 3",
         {{"a_b_tol", 1}, {"a_max_it", 3}},
         "WARNING -- too many prefixes have been pushed\n",
         ""},
        {"-quorl_push_prefix -quorl_tol 1 -quorl_pop_prefix -quorl_max_it 2", {{"tol", 1}, {"max_it", 2}}, "", ""},
        {"-quorl_pop_prefix -quorl_tol 1", {{"tol", 1}}, "WARNING -- there is no prefix to pop right now\n", ""},
        {"-quorl_a_push_prefix -quorl_tol_prefix -quorl_pop_prefix",
         {},
         "WARNING -- '-quorl_a_tol_prefix' is not a registered QUORL option\n",
         ""},
        {"-quorl_a_push_prefix -quorl_krylov_method bgmres -quorl_eigensolver_tol=1e-9",
         {{"a_krylov_method", 1}, {"a_eigensolver_tol", 1e-9}},
         "WARNING -- too many prefixes have been pushed\n",
         ""},
        {"-quorl_tol -quorl_max_it 0 -quorl_unknown 3 -quorl_krylov_method=foo -quorl_dump_matrices out",
         {{"dump_matrices#out", entry - 13}},
         "WARNING -- '-quorl_unknown' is not a registered QUORL option\n",
         "'tol' requires a numeric argument ('-quorl_max_it' was supplied)\n"
         "'max_it' requires an integer argument from 1 to 65535 ('0' was supplied)\n"
         "'foo' doesn't match the regular expression "
         "'(gmres|bgmres|cg|bcg|gcrodr|bgcrodr|bfbcg|richardson|none)' for option 'krylov_method'\n"},
    };
    for(const Case& c : cases) {
        reset();
        const auto printed = parse(c.text);
        EXPECT_EQ(library(), c.stored) << c.text;
        EXPECT_EQ(printed.first, c.out) << c.text;
        EXPECT_EQ(printed.second, c.err) << c.text;
    }
    // Pushed prefixes end with their parse call.
    reset();
    parse("-quorl_a_push_prefix");
    parse("-quorl_tol 1");
    EXPECT_EQ(library(), (Stored{{"tol", 1}}));
    // The store's key prefix serves lookups only: parsing, configuration files included, neither adds nor
    // changes it.
    reset();
    opt.keyPrefix = "s_";
    const std::string path = file("keyprefix.cfg", "-quorl_max_it 2\n");
    parse("-quorl_a_push_prefix -quorl_tol 1 -quorl_pop_prefix -quorl_config_file " + path);
    EXPECT_EQ(opt.keyPrefix, "s_");
    EXPECT_EQ(library(), (Stored{{"a_tol", 1}, {"max_it", 2}, {"config_file#" + path, entry - 11}}));
}

// Every diagnostic of a parse is one whole line in one write, so that processes sharing a stream never cut
// into each other's lines: complaints of validators (application rows and their defaults too), missing
// values, keyword values, and the parser's warnings.
TEST_F(Parser, DiagnosticsAreWholeLinesInOneWrite) {
    const std::vector<OptionRow> rows{{"Nx=<x>", "points in x", Option::Arg::integer}};
    const std::vector<std::string> words{"-Nx", "30.7", "-quorl_tol", "x", "-quorl_unknown",
                                         "-quorl_krylov_method=BGMRES", "-quorl_krylov_method=foo",
                                         "-quorl_pop_prefix", "-quorl_tol_prefix", "-quorl_geneo_nu=65536",
                                         "-quorl_config_file", dir + "/missing.cfg", "-quorl_a_push_prefix",
                                         "-quorl_max_it"};
    const std::vector<std::string> writes = QUORL_test::writesDuring([&] { opt.parse(words, false, rows); });
    const std::vector<std::string> expected{
        "'Nx' requires an integer argument ('x' was supplied)\n",
        "'Nx' requires an integer argument ('30.7' was supplied)\n",
        "'tol' requires a numeric argument ('x' was supplied)\n",
        "WARNING -- '-quorl_unknown' is not a registered QUORL option\n",
        "WARNING -- something is wrong with this regular expression\n",
        "'foo' doesn't match the regular expression '(gmres|bgmres|cg|bcg|gcrodr|bgcrodr|bfbcg|richardson|none)' "
        "for option 'krylov_method'\n",
        "WARNING -- there is no prefix to pop right now\n",
        "WARNING -- '-quorl_tol_prefix' is not a registered QUORL option\n",
        "'geneo_nu' requires an integer argument from 0 to 65535 ('65536' was supplied)\n",
        "'a_max_it' requires an argument\n",
        "WARNING -- could not parse the supplied config file\n",
        "WARNING -- too many prefixes have been pushed\n",
    };
    EXPECT_EQ(writes, expected);
}

TEST_F(Parser, ApplicationRowsAndDefaults) {
    const std::vector<OptionRow> rows{{"Nx=<100>", "points in x", Option::Arg::integer},
                                      {"Ny=<100>", "points in y", Option::Arg::positive},
                                      {"symmetric_csr=(0|1)", "symmetric", Option::Arg::argument},
                                      {"prefix=<string>", "a prefix", Option::Arg::argument},
                                      {"scale=<x2>", "not a number", Option::Arg::anything},
                                      {"nonuniform", "a flag", Option::Arg::anything},
                                      {"e=<>", "no default", Option::Arg::anything}};
    // An empty argument vector with rows still stores the defaults.
    auto printed = parse("", false, rows);
    EXPECT_EQ(application(), (Stored{{"Nx", 100}, {"Ny", 100}}));
    EXPECT_EQ(printed, std::make_pair(std::string(), std::string()));

    printed = parse("prog -Nx 20 --Ny=30 -symmetric_csr -prefix=p_ -nonuniform -unknown 3 -quorl_tol 1", false, rows);
    EXPECT_EQ(application(), (Stored{{"Nx", 20},
                                     {"Ny", 30},
                                     {"symmetric_csr", 1},
                                     {"prefix#p_", entry - 6},
                                     {"nonuniform", 1}}));
    EXPECT_EQ(library(), (Stored{{"tol", 1}}));
    EXPECT_EQ(opt.prefix("prefix", false), "p_");
    EXPECT_EQ(printed.first, "");

    // Each parse with rows stores the defaults again; a refused value keeps the default.
    printed = parse("-Ny -3", false, rows);
    EXPECT_EQ(opt.applicationOptions->at("Nx"), 100);
    EXPECT_EQ(opt.applicationOptions->at("Ny"), 100);
    EXPECT_EQ(printed.second, "'Ny' requires a positive integer argument ('-3' was supplied)\n");

    // A default refused by its validator is reported on standard error every time.
    printed = parse("", false, {{"bad=(0|1)", "refused default", Option::Arg::integer}});
    EXPECT_EQ(printed.second, "'bad' requires an integer argument ('0|1' was supplied)\n");
    EXPECT_FALSE(opt.applicationOptions->count("bad"));
}

// Configuration files: comments, the eight-character rule, values on later lines, dropped config_file words,
// and values that override the command line.
TEST_F(Parser, ConfigurationFiles) {
    struct Case {
        std::string contents, commandLine;
        Stored stored; // config_file entry left out
    };
    const Case cases[] = {
        {"-quorl_tol 2\n", "-quorl_tol 1 -quorl_max_it 4", {{"tol", 2}, {"max_it", 4}}},
        {"# -quorl_max_it 7\n  // -quorl_gmres_restart 9\n-quorl_tol 3   # cut here\n", "", {{"tol", 3}}},
        {"-quorl_#x\n-quorl_p//8\n", "", {{"p", 1}}}, // comment at 7: skipped; at 8: read
        {"-quorl_krylov_method\n\n   gcrodr -quorl_recycle\n4\n", "", {{"krylov_method", 4}, {"recycle", 4}}},
        {"-quorl_dump_matrices my_config_file.txt out.txt -quorl_config_file=other\n",
         "",
         {{"dump_matrices#out.txt", entry - 13}}},
        {"-quorl_dump_matrices /tmp//x\n", "", {{"dump_matrices#/tmp", entry - 13}}},
        {"", "-quorl_tol 5", {{"tol", 5}}},
        {"// only a comment\n", "", {}},
        {std::string(5000, ' ') + "-quorl_tol 6 " + std::string(5000, 'x') + "\n", "", {{"tol", 6}}},
        {"-quorl_tol 7\r\n-quorl_max_it\t8\n", "", {{"tol", 7}, {"max_it", 8}}},
    };
    for(const Case& c : cases) {
        reset();
        const std::string path = file("options.cfg", c.contents);
        const auto printed = parse(c.commandLine + " -quorl_config_file " + path);
        Stored expected = c.stored;
        expected["config_file#" + path] = entry - 11;
        EXPECT_EQ(library(), expected) << c.contents;
        EXPECT_EQ(printed.first, "") << c.contents;
    }
    // Read under a pushed prefix too; the file's options carry no prefix.
    reset();
    const std::string path = file("prefixed.cfg", "-quorl_tol 9\n");
    parse("-quorl_a_push_prefix -quorl_config_file " + path + " -quorl_pop_prefix");
    EXPECT_EQ(library(), (Stored{{"a_config_file#" + path, entry - 13}, {"tol", 9}}));
}

// A path that is no readable regular file gets one warning and is skipped; nothing blocks or aborts.
TEST_F(Parser, UnreadableConfigurationFiles) {
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for(const std::string& path : {dir, dir + "/missing.cfg", fifo}) {
        reset();
        const auto printed = parse("-quorl_tol 1 -quorl_config_file " + path);
        EXPECT_EQ(printed.first, "WARNING -- could not parse the supplied config file\n") << path;
        EXPECT_EQ(library(), (Stored{{"tol", 1}, {"config_file#" + path, entry - 11}})) << path;
    }
    // The stream form: a directory opened as a stream, a stream never opened, and a usable one.
    std::ifstream directory(dir), closed, usable(file("ok.cfg", "-quorl_tol 4\n"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(opt.parse(directory, false), 1);
    EXPECT_EQ(opt.parse(closed, false), 1);
    EXPECT_EQ(opt.parse(usable, false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "WARNING -- could not parse the supplied config file\n"
                                                      "WARNING -- could not parse the supplied config file\n");
    EXPECT_EQ(opt.libraryOptions.at("tol"), 4);
}

// The help text against golden renderings: application rows at the default width of 200, and the library
// table alone at 100 columns, where most descriptions wrap.
TEST_F(Parser, HelpText) {
    const std::vector<OptionRow> rows{
        {"Nx=<100>", "Number of grid points in the x-direction.", Option::Arg::integer},
        {"a_very_long_application_option_name_that_is_wider_than_the_library_syntax_column=<0>",
         "An application option whose syntax is wider than every library syntax, so the left column grows.",
         Option::Arg::integer}};
    auto printed = parse("-quorl_help", true, rows);
    EXPECT_EQ(printed.first, readFile(QUORL_TEST_DATA "/help_app_200.txt"));
    EXPECT_TRUE(std::cout.flags() & std::ios_base::left); // left as the help text leaves it
    std::cout.setf(std::ios_base::right, std::ios_base::adjustfield);

    reset();
    setenv("COLUMNS", "100", 1);
    printed = parse("-quorl_help", true);
    EXPECT_EQ(printed.first, readFile(QUORL_TEST_DATA "/help_100.txt"));

    // Without display, or with an empty argument vector and no rows, nothing is printed.
    EXPECT_EQ(parse("-quorl_help", false).first, "");
    EXPECT_EQ(parse("", true).first, "");

    // A negative width never wraps; a width of 0 wraps at 10 characters.
    reset();
    setenv("COLUMNS", "-1", 1);
    printed = parse("-quorl_help", true);
    EXPECT_NE(printed.first.find("none) (Block) Generalized Minimal Residual Method, (Breakdown-Free Block) "
                                 "Conjugate Gradient, (Block) Generalized Conjugate Residual Method"),
              std::string::npos);
    setenv("COLUMNS", "0", 1);
    printed = parse("-quorl_help", true);
    EXPECT_NE(printed.first.find("  -quorl_help" + std::string(69, ' ') + "Display\n" + std::string(82, ' ') +
                                 "available\n" + std::string(82, ' ') + "options\n"),
              std::string::npos);
}

// With a configuration file read, the help text comes once from the file's words and once at the end.
TEST_F(Parser, HelpTwiceWithConfigurationFile) {
    const std::string path = file("help.cfg", "-quorl_tol 1\n");
    const auto printed = parse("-quorl_help -quorl_config_file " + path, true);
    const std::string& text = printed.first;
    ASSERT_EQ(text.size() % 2, 0u);
    const std::string half = text.substr(0, text.size() / 2);
    EXPECT_EQ(text, half + half);
    EXPECT_EQ(half.rfind("QUORL options:\n", 0), 0u);
    EXPECT_EQ(half.find("QUORL options:\n", 1), std::string::npos);
}
