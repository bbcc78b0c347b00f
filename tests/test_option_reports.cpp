/*
 * Tests the reports an `Option` store prints on standard output when it is destroyed at process
 * exit. Each scenario runs in a forked child through `atExit`, and its output is captured through
 * a shared temporary file. The cases cover which boxes appear for given verbosity and version
 * flags, how values are formatted and keys ordered, the compilation-options box of each
 * deliverable, and the `Option::output` box helper. A final brute-force check confirms that
 * `QUORL::detail::lineBefore` is a strict weak ordering, which sorting the report lines requires.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "QUORL_option.hpp"

using QUORL::Option;

namespace {

// Runs body in a child process that then exits normally, so the store is destroyed and its exit reports
// are printed; returns the child's standard output.
std::string atExit(const std::function<void(Option&)>& body) {
    // Flushing both C and C++ streams before fork keeps pending parent output from being copied
    // into the child and flushed into the capture at its exit.
    std::fflush(stdout);
    std::cout.flush();
    // The file is opened before fork, so parent and child share one open file description, and the
    // parent can read what the child wrote.
    FILE* capture = std::tmpfile();
    const pid_t pid = fork();
    if(pid == 0) {
        dup2(fileno(capture), STDOUT_FILENO);
        // The child inherits whatever the singleton holds in the parent. Clearing the library
        // options and dropping the application map makes the report depend only on body.
        Option& opt = *QUORL::Singleton::get<Option, 0>();
        opt.libraryOptions.clear();
        delete opt.applicationOptions;
        opt.applicationOptions = nullptr;
        body(opt);
        // std::exit runs static destructors, which destroy the store and print its reports.
        // Returning instead would let the child go on running the test program.
        std::exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    // A crash or a nonzero exit in the child fails here, but whatever it printed is still
    // returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string text;
    // The child's writes moved the shared file offset to the end, so it must be rewound before
    // reading.
    std::rewind(capture);
    for(int c; (c = std::fgetc(capture)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

// This is the expected box for the C deliverable. Its inner width follows the longest line, and
// every line is padded to that width.
const std::string versionC = " ┌----------------------------------------┐\n"
                             " │ QUORL compilation options:             │\n"
                             " │  QUORL version: 2.4.1                  │\n"
                             " │  epsilon: 1.0e-12                      │\n"
                             " │  penalization: 1.0e+30                 │\n"
                             " │  OpenMP granularity: 50000             │\n"
                             " │  OpenMP activated: false               │\n"
                             " │  numbering: 'C'                        │\n"
                             " │  regular expression support: true      │\n"
                             " │  C++ RTTI support: true                │\n"
                             " │  MPI support: true                     │\n"
                             " │  MKL support: false                    │\n"
                             " │  Schwarz module activated: true        │\n"
                             " │  FETI module activated: true           │\n"
                             " │  BDD module activated: true            │\n"
                             " │  Dense module activated: false         │\n"
                             " │  PETSc module activated: false         │\n"
                             " │  PETSc compiled with SLEPc: false      │\n"
                             " │  Inexact coarse spaces: false          │\n"
                             " │  QR algorithm: 2                       │\n"
                             " │  asynchronous collectives: false       │\n"
                             " │  mixed precision arithmetic: false     │\n"
                             " │  subdomain solver: QUORL::MumpsSub     │\n"
                             " │  coarse operator solver: QUORL::Mumps  │\n"
                             " │  eigensolver: QUORL::Arpack            │\n"
                             " └----------------------------------------┘\n";

} // namespace

// The box of the Part's example, and the three conditions on verbosity and version.
TEST(ExitReports, OptionsUsedAndVersionBoxes) {
    // Keys are listed alphabetically. The method name bgmres is reported as 1, tol as 1.0e-06, and
    // the string value out verbatim.
    const std::string example = " ┌----------------------┐\n"
                                " │ QUORL options used:  │\n"
                                " │  dump_matrices: out  │\n"
                                " │  krylov_method: 1    │\n"
                                " │  tol: 1.0e-06        │\n"
                                " │  verbosity: 2        │\n"
                                " └----------------------┘\n";
    // Verbosity 2 prints the options-used box alone, because -quorl_version is absent.
    EXPECT_EQ(atExit([](Option& opt) { opt.parse("-quorl_verbosity 2 -quorl_tol 1e-6 -quorl_krylov_method bgmres "
                                                 "-quorl_dump_matrices out"); }),
              example);
    // With no verbosity, or verbosity 0 as on the next line, nothing is printed even with
    // -quorl_version.
    EXPECT_EQ(atExit([](Option& opt) { opt.parse("-quorl_tol 1e-6 -quorl_version"); }), "");
    EXPECT_EQ(atExit([](Option& opt) { opt.parse("-quorl_verbosity=0 -quorl_version"); }), "");
    // Verbosity 1 does not print the options-used box; comparing with verbosity 2 above shows it
    // needs more than 1.
    EXPECT_EQ(atExit([](Option& opt) { opt.parse("-quorl_verbosity=1 -quorl_tol 1e-6"); }), "");
    // Verbosity 1 with -quorl_version prints only the version box.
    EXPECT_EQ(atExit([](Option& opt) { opt.parse("-quorl_verbosity=1 -quorl_version"); }), versionC);
    // The application box comes before the QUORL box, the flag appears as version: 1, and the
    // version box follows both.
    const std::string both = " ┌------------------------------------┐\n"
                             " │ Application-specific option used:  │\n"
                             " │  Nx: 100                           │\n"
                             " └------------------------------------┘\n"
                             " ┌----------------------┐\n"
                             " │ QUORL options used:  │\n"
                             " │  verbosity: 2        │\n"
                             " │  version: 1          │\n"
                             " └----------------------┘\n";
    EXPECT_EQ(atExit([](Option& opt) {
                  // Nx is reported as 100 although the parsed string never sets it.
                  opt.parse("-quorl_verbosity=2 -quorl_version", false, {{"Nx=<100>", "x", Option::Arg::integer}});
              }),
              both + versionC);
    // An application map that exists but is empty still gets its box.
    EXPECT_EQ(atExit([](Option& opt) {
                  opt.applicationOptions = new Option::Map;
                  // Setting verbosity through operator[] rather than parse still leads to a
                  // report. A single entry gives the singular header.
                  opt["verbosity"] = 3;
              }),
              " ┌------------------------------------┐\n"
              " │ Application-specific option used:  │\n"
              " └------------------------------------┘\n"
              " ┌---------------------┐\n"
              " │ QUORL option used:  │\n"
              " │  verbosity: 3       │\n"
              " └---------------------┘\n");
}

// Numbered keys are ordered by the value of their digit runs, so level_2_p precedes level_10_p.
// Integral values such as 999 and -3 print as integers, while 1000 and 0.5 print in scientific
// form here.
TEST(ExitReports, ValuesAndKeyOrder) {
    const std::string text = atExit([](Option& opt) {
        opt["verbosity"] = 2;
        opt["mumps_icntl_14"] = 999;
        opt["mumps_icntl_7"] = -3;
        opt["mumps_icntl_27"] = 1000;
        opt["level_10_p"] = 0.5;
        opt["level_2_p"] = 2;
        opt["abc"] = -10000005;         // below the string marker, but no "#" there: a number
        opt["b#note"] = -10000001;      // string entry
        opt["tol"] = -2147483649.0;     // integral, below 32 bits: scientific
        opt["zeta"] = 1e300;
    });
    EXPECT_EQ(text, " ┌---------------------------┐\n"
                    " │ QUORL options used:       │\n"
                    " │  abc: -10000005           │\n"
                    " │  b: note                  │\n"
                    " │  level_2_p: 2             │\n"
                    " │  level_10_p: 5.0e-01      │\n"
                    " │  mumps_icntl_7: -3        │\n"
                    " │  mumps_icntl_14: 999      │\n"
                    " │  mumps_icntl_27: 1.0e+03  │\n"
                    " │  tol: -2.1e+09            │\n"
                    " │  verbosity: 2             │\n"
                    " │  zeta: 1.0e+300           │\n"
                    " └---------------------------┘\n");
}

// The version box of each deliverable, and the box helper with one line only.
TEST(ExitReports, VersionBoxVariants) {
    // The width is the longest line's length, and the lambda returns what Option::output prints
    // for it.
    const auto box = [](const std::vector<std::string>& lines) {
        std::size_t width = 0;
        for(const std::string& line : lines)
            width = std::max(width, line.size());
        testing::internal::CaptureStdout();
        Option::output(lines, width);
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(box(Option::compilationOptions(QUORL::Deliverable::c)), versionC);
    // Calling without a deliverable gives the same lines as the C deliverable.
    EXPECT_EQ(Option::compilationOptions(QUORL::Deliverable::c), Option::compilationOptions());

    std::string python = versionC;
    // The Python.h line fits the existing width, so only one line is inserted and no line grows.
    python.insert(python.find(" │  epsilon"), " │  Python.h version: 3.11.2              │\n");
    EXPECT_EQ(box(Option::compilationOptions(QUORL::Deliverable::python, "3.11.2")), python);

    std::string fortran = versionC;
    const std::pair<std::string, std::string> changes[] = {
        {"'C'", "'F'"},
        {"Schwarz module activated: true ", "Schwarz module activated: false"},
        {"FETI module activated: true ", "FETI module activated: false"},
        {"BDD module activated: true ", "BDD module activated: false"},
        {"QUORL::MumpsSub", "SUBDOMAIN      "},
        {"coarse operator solver: QUORL::Mumps  ", "coarse operator solver: COARSEOPERATOR"},
        {"QUORL::Arpack", "EIGENSOLVER  "}};
    // Each replacement keeps its line's length, so the only change in width is the one applied by
    // the loop below.
    for(const auto& c : changes)
        fortran.replace(fortran.find(c.first), c.first.size(), c.second);
    // Two bytes wider (W = 44): every line gains two characters before its right edge.
    std::string wide;
    std::size_t start = 0;
    for(std::size_t end; (end = fortran.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = fortran.substr(start, end - start);
        // The right edge is the last corner on a border line, or the last bar on a content line.
        // Lines start with " │", so rfind skips the leading bar.
        const std::size_t edge = line.rfind(line.find("┌") != std::string::npos   ? "┐"
                                            : line.find("└") != std::string::npos ? "┘"
                                                                                  : "│");
        // Content lines get two spaces before their edge, and border lines get two hyphens.
        line.insert(edge, line.find(" │") == 0 ? "  " : "--");
        wide += line + "\n";
    }
    EXPECT_EQ(box(Option::compilationOptions(QUORL::Deliverable::fortran)), wide);

    // With one line of width 4, that line is printed twice, closed once by ┐ and once by ┘, each
    // time with 4 - 2 = 2 hyphens.
    EXPECT_EQ(box({" one"}), " one--┐\n one--┘\n"); // W - 2 hyphens
}

// The order of report lines is a strict weak ordering, also on lines where a byte order and a numeric order of
// the first digit run disagree, and it gives numeric order for numbered keys.
TEST(ExitReports, LineOrderIsStrictWeak) {
    // These lines are chosen where byte and numeric order disagree: a05 against a5, a10 against
    // a5, an empty line, and a digit run too long for a 64-bit integer.
    const std::vector<std::string> lines{" │  a!5", " │  a!z", " │  a5",  " │  a10", " │  a",     " │  a:",
                                         " │  a05", " │  a-",  " │  a 3", " │  b",   " │  a5x",   " │  a5 ",
                                         "",        "7",       "07",      "x99999999999999999999", "x100"};
    const auto less = QUORL::detail::lineBefore;
    // Checking every triple of the 17 lines covers irreflexivity, asymmetry, transitivity and
    // transitivity of incomparability, the properties that std::sort requires.
    for(const std::string& a : lines) {
        EXPECT_FALSE(less(a, a)) << a;
        for(const std::string& b : lines) {
            EXPECT_FALSE(less(a, b) && less(b, a)) << a << " | " << b;
            for(const std::string& c : lines) {
                if(less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << a << " < " << b << " < " << c;
                }
                const bool ab = !less(a, b) && !less(b, a), bc = !less(b, c) && !less(c, b);
                if(ab && bc) {
                    EXPECT_TRUE(!less(a, c) && !less(c, a)) << a << " ~ " << b << " ~ " << c;
                }
            }
        }
    }
    const std::vector<std::string> ordered{" │  level_2_p: 1", " │  level_10_p: 1", " │  mumps_icntl_7: 1",
                                           " │  mumps_icntl_14: 1", " │  mumps_icntl_27: 1", " │  tol: 1.0e-06",
                                           " │  x: abc", " │  x: abd"};
    // Each consecutive pair must be strictly ordered, so numbered keys fall in numeric order, and
    // equal keys fall back to comparing their values.
    for(std::size_t i = 0; i + 1 < ordered.size(); ++i)
        EXPECT_TRUE(less(ordered[i], ordered[i + 1])) << ordered[i];
    // A line without digits is ordered by its bytes against any other line.
    EXPECT_TRUE(less(" │  x: ./out", " │  x: 1"));
    // "1" precedes "out" because the digit byte is below 'o'.
    EXPECT_TRUE(less(" │  x: 1", " │  x: out"));
}
