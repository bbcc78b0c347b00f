// Option store: one process-wide map of named settings, its parsers, help text and exit reports, and the
// base of every operator.
//
// Deliverable variants are chosen by compile definitions: QUORL_FORTRAN (25-row table, Fortran numbering and
// solver placeholders in the version box) and QUORL_PYTHON (version box with the Python headers' version).
#ifndef QUORL_OPTION_HPP_
#define QUORL_OPTION_HPP_

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(QUORL_PYTHON) && !defined(PY_VERSION)
#include <patchlevel.h>
#endif

namespace QUORL {

enum class Deliverable { c, python, fortran };
#if defined(QUORL_FORTRAN)
constexpr Deliverable thisDeliverable = Deliverable::fortran;
#elif defined(QUORL_PYTHON)
constexpr Deliverable thisDeliverable = Deliverable::python;
#else
constexpr Deliverable thisDeliverable = Deliverable::c;
#endif
#if defined(QUORL_PYTHON)
constexpr const char* pythonHeadersVersion = PY_VERSION;
#else
constexpr const char* pythonHeadersVersion = "";
#endif

// Truncation toward zero of a stored double, saturated to the 64-bit range (NaN reads as 0).
inline long long truncated(double value) {
    if(!(value == value))
        return 0;
    if(value >= 9.2233720368547758e18)
        return std::numeric_limits<long long>::max();
    if(value <= -9.2233720368547758e18)
        return std::numeric_limits<long long>::min();
    return static_cast<long long>(value);
}

// A message line: the text and its end of line in one write, then a flush, so that lines written by several
// processes into one stream never mix within a line.
inline void writeLine(std::ostream& stream, const std::string& text) {
    const std::string line = text + '\n';
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.flush();
}

// One instance per (type, tag), created on first use and kept until process exit.
class Singleton {
  public:
    template<class T, int N, class... Args>
    static std::shared_ptr<T> get(Args&&... args) {
        static std::shared_ptr<T> instance(new T(std::forward<Args>(args)...));
        return instance;
    }
};

// Validator of an option row: (name, value, verbose) -> accepted.
using OptionValidator = bool (*)(const std::string&, const std::string&, bool);

// One row of an option table. Syntax forms: "name", "name=<default>", "name=(key|words)", "name(=<value>)";
// the name part may be an ECMAScript expression naming a family. Empty syntax: section heading or blank row.
struct OptionRow {
    std::string syntax;
    std::string description;
    OptionValidator validator;
};

namespace detail {
inline bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The whole text is a number for strtod (leading blanks allowed) and not NaN.
inline bool number(const std::string& text, double& value) {
    if(text.empty())
        return false;
    char* end;
    value = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && !std::isnan(value);
}

// Order of report lines: bytes, except that the first digit run compares as one symbol by its value, placed
// between '/' and ':'; lines equal up to that run tie-break by their bytes. A lexicographic order over a
// totally ordered alphabet, hence a strict weak ordering (mumps_icntl_7 before mumps_icntl_14).
inline bool lineBefore(const std::string& a, const std::string& b) {
    const auto firstDigit = [](const std::string& s) {
        return std::find_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) - s.begin();
    };
    const std::size_t da = firstDigit(a), db = firstDigit(b);
    const std::size_t common = std::min(da, db);
    for(std::size_t i = 0; i < common; ++i)
        if(a[i] != b[i])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    const bool digitA = da < a.size(), digitB = db < b.size();
    if(da != db) {
        // The shorter head ends on its digit run or on the end of the line; the longer one goes on with a
        // character c that is no digit.
        const bool aShort = da < db;
        const bool shortHasDigit = aShort ? digitA : digitB;
        const unsigned char c = static_cast<unsigned char>(aShort ? b[da] : a[db]);
        const bool shortFirst = !shortHasDigit || c > '9';
        return aShort == shortFirst;
    }
    if(digitA != digitB)
        return digitB;
    if(digitA) {
        const auto run = [](const std::string& s, std::size_t from) {
            std::size_t begin = from;
            while(begin + 1 < s.size() && s[begin] == '0' && s[begin + 1] >= '0' && s[begin + 1] <= '9')
                ++begin;
            std::size_t end = begin;
            while(end < s.size() && s[end] >= '0' && s[end] <= '9')
                ++end;
            return s.substr(begin, end - begin);
        };
        const std::string na = run(a, da), nb = run(b, db);
        if(na.size() != nb.size())
            return na.size() < nb.size();
        if(na != nb)
            return na < nb;
    }
    return a < b;
}
} // namespace detail

// Options are doubles keyed by name; keywords hold their 0-based position, switches and flags 0 or 1,
// string values live in the key as "name#text" with value -(10000000 + name length).
class Option : public Singleton {
    friend class Singleton;

  public:
    using Map = std::unordered_map<std::string, double>;

    Map libraryOptions;
    Map* applicationOptions = nullptr;
    std::string keyPrefix;

    Option(const Option&) = delete;
    Option& operator=(const Option&) = delete;
    ~Option() {
        const auto verbosity = libraryOptions.find("verbosity");
        if(verbosity != libraryOptions.end()) {
            if(verbosity->second > 1) {
                if(applicationOptions)
                    optionsUsedBox(*applicationOptions, "Application-specific");
                optionsUsedBox(libraryOptions, "QUORL");
            }
            if(verbosity->second > 0 && libraryOptions.count("version"))
                version();
        }
        delete applicationOptions;
    }

    // Reference to keyPrefix + name, inserted as 0 when absent; the map is node-based, so the reference
    // survives later insertions and rehashes.
    double& operator[](const std::string& name) {
        return keyPrefix.empty() ? libraryOptions[name] : libraryOptions[keyPrefix + name];
    }
    void remove(const std::string& name) {
        if(keyPrefix.empty())
            libraryOptions.erase(name);
        else
            libraryOptions.erase(keyPrefix + name);
    }
    bool isSet(const std::string& name) const { return find(name) != libraryOptions.end(); }
    double valueOr(const std::string& name, double fallback) const {
        const auto it = find(name);
        return it == libraryOptions.end() ? fallback : it->second;
    }

    // Text of the string option keyPrefix + name: the first entry "keyPrefix name # text" (or a key one
    // character longer than keyPrefix + name), in map order; empty when none.
    std::string prefix(const std::string& name, bool internal) const {
        if(!internal && !applicationOptions)
            return std::string();
        const Map& map = internal ? libraryOptions : *applicationOptions;
        const std::string key = keyPrefix + name;
        for(const auto& entry : map) {
            const std::string& k = entry.first;
            if(k.size() > key.size() && k.compare(0, key.size(), key) == 0 &&
               (k.size() == key.size() + 1 || k[key.size()] == '#'))
                return k.substr(key.size() + 1);
        }
        return std::string();
    }

    // The validators of option rows; a refused value is reported on standard error when verbose.
    struct Arg {
        static bool integer(const std::string& name, const std::string& value, bool verbose) {
            long long n;
            return judge(toInteger(value, n), name, value, verbose, "an integer");
        }
        static bool numeric(const std::string& name, const std::string& value, bool verbose) {
            double x;
            return judge(detail::number(value, x), name, value, verbose, "a numeric");
        }
        static bool argument(const std::string& name, const std::string& value, bool verbose) {
            return judge(!value.empty() && value[0] != '-', name, value, verbose, "a valid");
        }
        static bool anything(const std::string&, const std::string&, bool) { return true; }
        // Positive both as the low 32 bits (so 2^32 + 1 passes) and as the whole 64-bit value.
        static bool positive(const std::string& name, const std::string& value, bool verbose) {
            long long n;
            const bool ok = toInteger(value, n) && n > 0 &&
                            static_cast<std::int32_t>(static_cast<std::uint32_t>(n)) > 0;
            return judge(ok, name, value, verbose, "a positive integer");
        }
        // An integer from lo to hi: a count read into a narrower field must not wrap there.
        template<long long lo, long long hi>
        static bool range(const std::string& name, const std::string& value, bool verbose) {
            static_assert(lo <= hi, "an empty range");
            long long n;
            const bool ok = toInteger(value, n) && n >= lo && n <= hi;
            if(!ok && verbose)
                writeLine(std::cerr, "'" + name + "' requires an integer argument from " + std::to_string(lo) +
                                         " to " + std::to_string(hi) + " ('" + value + "' was supplied)");
            return ok;
        }

      private:
        // Whole text converted by strtoll in base 10; out-of-range values saturate and still count.
        static bool toInteger(const std::string& value, long long& n) {
            if(value.empty())
                return false;
            char* end;
            n = std::strtoll(value.c_str(), &end, 10);
            return end != value.c_str() && *end == '\0';
        }
        static bool judge(bool ok, const std::string& name, const std::string& value, bool verbose,
                          const char* kind) {
            if(!ok && verbose)
                writeLine(std::cerr, "'" + name + "' requires " + kind + " argument ('" + value + "' was supplied)");
            return ok;
        }
    };

    // The library's own options, in help-text order; libquorl_fortran has a 25-row subset.
    static std::vector<OptionRow> libraryOptionTable(Deliverable build = thisDeliverable) {
        const OptionValidator argument = Arg::argument, numeric = Arg::numeric, positive = Arg::positive,
                              anything = Arg::anything;
        // Integers that the library reads into 16 bits, into an int or (the topology) into 8 bits: refused
        // where they would wrap.
        constexpr long long largest16 = std::numeric_limits<std::uint16_t>::max();
        const OptionValidator count16 = Arg::range<0, largest16>, positive16 = Arg::range<1, largest16>,
                              int32 = Arg::range<std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()>,
                              topology = Arg::range<0, 2>;
        std::vector<OptionRow> table{
            {"help", "Display available options", anything},
            {"version", "Display information about QUORL", anything},
            {"config_file=<input_file>", "Load options from a file saved on disk", argument},
            {"tol=<1.0e-6>", "Relative decrease in residual norm", numeric},
            {"max_it=<100>", "Maximum number of iterations", positive16},
            {"verbosity(=<integer>)", "Level of output (higher means more displayed information)", anything},
            {"compute_residual=(l2|l1|linfty)", "Print the residual after convergence", argument},
            {"push_prefix", "Prepend the according prefix for all following options (use -quorl_pop_prefix when done)",
             anything},
            {"reuse_preconditioner=(0|1)", "Do not factorize again the local matrices when solving subsequent systems",
             argument},
            {"operator_spd=(0|1)", "Assume the operator is symmetric positive definite", argument},
            {"orthogonalization=(cgs|mgs)", "Classical (faster) or Modified (more robust) Gram--Schmidt process",
             argument},
            {"dump_matri(ces|x_[[:digit:]]+)=<output_file>", "Save either one or all local matrices to disk",
             argument},
            {"dump_eigenvectors(_[[:digit:]]+)?=<output_file>", "Save either one or all local eigenvectors to disk",
             argument},
            {"krylov_method=(gmres|bgmres|cg|bcg|gcrodr|bgcrodr|bfbcg|richardson|none)",
             "(Block) Generalized Minimal Residual Method, (Breakdown-Free Block) Conjugate Gradient, (Block) "
             "Generalized Conjugate Residual Method With Inner Orthogonalization and Deflated Restarting, or "
             "Richardson iterations",
             argument},
            {"enlarge_krylov_subspace=<val>", "Split the initial right-hand side into multiple vectors", positive16},
            {"gmres_restart=<40>", "Maximum number of Arnoldi vectors generated per cycle", positive},
            {"variant=(left|right|flexible)", "Left, right, or variable preconditioning", argument},
            {"qr=(cholqr|cgs|mgs)",
             "Distributed QR factorizations computed with Cholesky QR, Classical or Modified Gram--Schmidt process",
             argument},
            {"deflation_tol=<val>", "Tolerance when deflating right-hand sides inside block methods", numeric},
            {"recycle=<val>", "Number of harmonic Ritz vectors to compute", positive16},
            {"recycle_same_system=(0|1)",
             "Assume the system is the same as the one for which Ritz vectors have been computed", argument},
            {"recycle_strategy=(A|B)", "Generalized eigenvalue problem to solve for recycling", argument},
            {"recycle_target=(SM|LM|SR|LR|SI|LI)", "Criterion to select harmonic Ritz vectors", argument},
            {"richardson_damping_factor=<1.0>", "Damping factor used in Richardson iterations", numeric},
            {"", "",
             [](const std::string&, const std::string&, bool) {
                 std::cout << std::endl << " Overlapping Schwarz methods options:";
                 return true;
             }},
            {"schwarz_method=(ras|oras|soras|asm|osm|none)", "Symmetric or not, Optimized or Additive, Restricted or not",
             argument},
            {"schwarz_coarse_correction=(deflated|additive|balanced)", "Switch to a multilevel preconditioner",
             argument},
            {"", "",
             [](const std::string&, const std::string&, bool) {
                 std::cout << std::endl << " Substructuring methods options:";
                 return true;
             }},
            {"substructuring_scaling=(multiplicity|stiffness|coefficient)",
             "Type of scaling used for the preconditioner", argument},
            {"eigensolver_tol=<1.0e-6>", "Tolerance for computing eigenvectors by ARPACK or LAPACK", numeric},
            {"", "",
             [](const std::string&, const std::string&, bool) {
                 std::cout << std::endl << " GenEO options:";
                 return true;
             }},
            {"geneo_nu=<20>", "Number of local eigenvectors to compute for adaptive methods", count16},
            {"geneo_threshold=<eps>", "Threshold for selecting local eigenvectors for adaptive methods", numeric},
            {"geneo_estimate_nu=(0|1)",
             "Estimate the number of eigenvalues below a threshold using the inertia of the stencil", argument},
            {"geneo_force_uniformity=(min|max)",
             "Ensure that the number of local eigenvectors is the same for all subdomains", argument},
            {"", "",
             [](const std::string&, const std::string&, bool) {
                 std::cout << std::endl << " ARPACK-specific options:";
                 return true;
             }},
            {"arpack_ncv=<val>", "Number of Lanczos basis vectors generated in one iteration", int32},
            {"", "",
             [](const std::string&, const std::string&, bool) {
                 std::cout << std::endl << " MUMPS-specific options:";
                 return true;
             }},
            {"mumps_icntl_([678]|1[234]|2[34789]|3[567])=<val>", "Integer control parameters", int32},
            {"mumps_cntl_([123457])=<val>", "Real control parameters", numeric},
            {"", "", anything},
            {"level_([2-9]|[1-9]\\d+)_p=<1>", "Number of main processes", positive16},
            {"level_([2-9]|[1-9]\\d+)_distribution=(centralized|sol)",
             "Distribution of coarse right-hand sides and solution vectors", argument},
            {"level_([2-9]|[1-9]\\d+)_topology=(0|1|2)", "Distribution of the main processes", topology},
            {"level_([2-9]|[1-9]\\d+)_assembly_hierarchy=<val>", "Hierarchy used for the assembly of the coarse operator",
             positive16},
            {"level_([2-9]|[1-9]\\d+)_dump_matrix=<output_file>", "Save the coarse operator to disk", argument},
            {"level_([2-9]|[1-9]\\d+)_exclude=(0|1)", "Exclude the main processes from the domain decomposition",
             argument}};
        if(build == Deliverable::fortran) {
            // Rows 1-12, 14-24 and the ARPACK section (36, 37), counted from 1.
            std::vector<OptionRow> fortran(table.begin(), table.begin() + 12);
            fortran.insert(fortran.end(), table.begin() + 13, table.begin() + 24);
            fortran.insert(fortran.end(), table.begin() + 35, table.begin() + 37);
            return fortran;
        }
        return table;
    }

    // Parse of an argument vector: library options behind "-quorl_", application options behind "-", prefixes
    // pushed and popped in between; then configuration files, which override the command line, and the help.
    int parse(const std::vector<std::string>& args, bool display = false,
              const std::vector<OptionRow>& rows = {}) {
        return parseWords(args, display, rows, true);
    }
    int parse(const std::vector<std::string>& args, bool display, std::initializer_list<OptionRow> rows) {
        return parse(args, display, std::vector<OptionRow>(rows));
    }
    // Words of a text, split at every blank.
    int parse(const std::string& text, bool display = false, const std::vector<OptionRow>& rows = {}) {
        std::vector<std::string> words;
        std::string word;
        for(const char c : text) {
            if(c == ' ') {
                words.push_back(std::move(word));
                word.clear();
            }
            else
                word += c;
        }
        if(!word.empty())
            words.push_back(std::move(word));
        return parse(words, display, rows);
    }
    int parse(const std::string& text, bool display, std::initializer_list<OptionRow> rows) {
        return parse(text, display, std::vector<OptionRow>(rows));
    }
    int parse(const char* text, bool display = false, const std::vector<OptionRow>& rows = {}) {
        return parse(std::string(text ? text : ""), display, rows);
    }
    int parse(const char* text, bool display, std::initializer_list<OptionRow> rows) {
        return parse(text, display, std::vector<OptionRow>(rows));
    }
    // argv[0] to argv[argc - 1]; a negative count or a null array reads as no arguments.
    int parse(int argc, const char* const* argv, bool display = false, const std::vector<OptionRow>& rows = {}) {
        std::vector<std::string> args;
        if(argv && argc > 0) {
            args.reserve(argc);
            for(int i = 0; i < argc; ++i)
                args.emplace_back(argv[i] ? argv[i] : "");
        }
        return parse(args, display, rows);
    }
    int parse(int argc, const char* const* argv, bool display, std::initializer_list<OptionRow> rows) {
        return parse(argc, argv, display, std::vector<OptionRow>(rows));
    }

    // Configuration file: library options as on the command line; "#" and "//" start comments, and a line
    // whose comment starts within its first eight characters is skipped whole. 1 when unreadable.
    int parse(std::ifstream& file, bool display) {
        // Read in chunks until the end: no length is taken from a stream position, and a read error (a
        // directory, say) leaves the stream bad instead of throwing.
        std::string text;
        const bool usable = file.is_open() && file.good();
        if(usable) {
            char chunk[4096];
            while(file.read(chunk, sizeof chunk) || file.gcount() > 0)
                text.append(chunk, static_cast<std::size_t>(file.gcount()));
        }
        if(!usable || file.bad()) {
            writeLine(std::cout, "WARNING -- could not parse the supplied config file");
            return 1;
        }
        std::vector<std::string> words;
        words.reserve(text.size() / 2 + 1); // a word and its separator take two characters at least
        std::istringstream lines(text);
        std::string line, word;
        while(std::getline(lines, line)) {
            const std::size_t comment = std::min(line.find("//"), line.find('#'));
            if(comment < 8)
                continue;
            std::istringstream in(line.substr(0, comment));
            while(in >> word)
                if(word.find("config_file") == std::string::npos)
                    words.push_back(word);
        }
        return parseWords(words, display, {}, false);
    }

    // Matches one option word ("name" or "name=value") to a row and stores its value: in libraryOptions for
    // the library table (library true), in applicationOptions for application rows. True when the value was
    // taken from next, which the parser then skips.
    template<bool library>
    bool insert(const std::vector<OptionRow>& rows, std::string word, const std::string& next) {
        if(!library && !applicationOptions)
            createApplicationOptions(0);
        Map& map = library ? libraryOptions : *applicationOptions;
        const std::size_t equal = word.find('=');
        const bool inlineValue = equal != std::string::npos;
        const std::string value = inlineValue ? word.substr(equal + 1) : std::string();
        if(inlineValue)
            word.resize(equal);
        const std::string& name = word;
        const OptionRow* row = match(rows, name);
        if(!row) {
            if(library)
                writeLine(std::cout, "WARNING -- '-quorl_" + name + "' is not a registered QUORL option");
            return false;
        }
        const std::string& syntax = row->syntax;
        const bool optional = syntax.find("(=") != std::string::npos;
        const bool isSwitch = syntax.size() > 6 && detail::endsWith(syntax, "=(0|1)");
        if(!optional && row->validator(name, std::string(), false)) { // a flag
            map[name] = 1;
            return false;
        }
        double x;
        if(!inlineValue) {
            if(next.empty()) {
                if(optional || isSwitch)
                    map[name] = 1;
                else
                    writeLine(std::cout, "'" + name + "' requires an argument");
                return false;
            }
            if(optional) {
                const bool given = detail::number(next, x);
                map[name] = given ? x : 1;
                return given;
            }
            if(!row->validator(name, next, !isSwitch)) {
                if(isSwitch) // a switch followed by a word that is not its value is switched on
                    map[name] = 1;
                return false;
            }
            store(map, *row, name, next, isSwitch);
            return true;
        }
        if(optional) {
            map[name] = detail::number(value, x) ? x : 1;
            return false;
        }
        if(row->validator(name, value, true))
            store(map, *row, name, value, isSwitch);
        return false;
    }

    // Draws a box: the first line closed by "┐", the middle lines padded to width + 2 bytes and closed by "│",
    // the last line closed by "┘"; width is the largest byte length of the lines. Used by every boxed report.
    static void output(const std::vector<std::string>& lines, std::size_t width) {
        std::cout << lines.front() << std::setfill('-') << std::right << std::setw(width + 1) << "┐" << std::endl;
        std::cout << std::setfill(' ');
        for(std::size_t i = 1; i + 1 < lines.size(); ++i)
            std::cout << std::left << std::setw(width + 2) << lines[i] << "│" << std::endl;
        std::cout << std::right << lines.back() << std::setfill('-') << std::setw(width + 1) << "┘" << std::endl;
        std::cout << std::setfill(' ');
    }

    // Lines of the compilation-options box of a deliverable.
    static std::vector<std::string> compilationOptions(Deliverable build = thisDeliverable,
                                                       const std::string& python = pythonHeadersVersion) {
        const bool fortran = build == Deliverable::fortran;
        const std::string on = fortran ? "false" : "true";
        std::vector<std::string> lines{" ┌", " │ QUORL compilation options: ", " │  QUORL version: 2.4.1"};
        if(build == Deliverable::python)
            lines.push_back(" │  Python.h version: " + python);
        for(const std::string& line :
            {std::string("epsilon: 1.0e-12"), std::string("penalization: 1.0e+30"),
             std::string("OpenMP granularity: 50000"), std::string("OpenMP activated: false"),
             std::string("numbering: '") + (fortran ? "F" : "C") + "'",
             std::string("regular expression support: true"), std::string("C++ RTTI support: true"),
             std::string("MPI support: true"), std::string("MKL support: false"),
             "Schwarz module activated: " + on, "FETI module activated: " + on, "BDD module activated: " + on,
             std::string("Dense module activated: false"), std::string("PETSc module activated: false"),
             std::string("PETSc compiled with SLEPc: false"), std::string("Inexact coarse spaces: false"),
             std::string("QR algorithm: 2"), std::string("asynchronous collectives: false"),
             std::string("mixed precision arithmetic: false"),
             std::string("subdomain solver: ") + (fortran ? "SUBDOMAIN" : "QUORL::MumpsSub"),
             std::string("coarse operator solver: ") + (fortran ? "COARSEOPERATOR" : "QUORL::Mumps"),
             std::string("eigensolver: ") + (fortran ? "EIGENSOLVER" : "QUORL::Arpack")})
            lines.push_back(" │  " + line);
        lines.push_back(" └");
        return lines;
    }
    void version() const {
        const std::vector<std::string> lines = compilationOptions();
        std::size_t width = 0;
        for(const std::string& line : lines)
            width = std::max(width, line.size());
        output(lines, width);
    }

  private:
    Option() { libraryOptions.max_load_factor(1.0); }

    Map::const_iterator find(const std::string& name) const {
        return keyPrefix.empty() ? libraryOptions.find(name) : libraryOptions.find(keyPrefix + name);
    }

    void createApplicationOptions(std::size_t rows) {
        applicationOptions = new Map;
        applicationOptions->max_load_factor(1.0);
        applicationOptions->reserve(rows);
    }

    // Name part of a syntax: up to its first "=", or to the "(" right before it.
    static std::string namePart(const std::string& syntax) {
        const std::size_t equal = syntax.find('=');
        if(equal == std::string::npos)
            return syntax;
        return syntax.substr(0, equal > 0 && syntax[equal - 1] == '(' ? equal - 1 : equal);
    }

    // The standard library's matcher recurses once per character: a name no option can have is not searched.
    static constexpr std::size_t longestSearchedName = 1024;

    static bool regexSearch(const std::string& text, const std::string& expression, bool icase) {
        if(text.size() > longestSearchedName)
            return false;
        try {
            auto flags = std::regex::ECMAScript;
            if(icase)
                flags |= std::regex::icase;
            return std::regex_search(text, std::regex(expression, flags));
        } catch(const std::regex_error&) {
            return false;
        }
    }

    // First row, in table order, whose syntax ends with name, whose name part ends name, or whose name part,
    // read as an expression anchored at the end, is found in name. Plain name parts need no expression.
    static const OptionRow* match(const std::vector<OptionRow>& rows, const std::string& name) {
        for(const OptionRow& row : rows) {
            if(row.syntax.empty())
                continue;
            if(detail::endsWith(row.syntax, name))
                return &row;
            const std::string part = namePart(row.syntax);
            if(detail::endsWith(name, part))
                return &row;
            if(part.find_first_of("^$\\.*+?()[]{}|") != std::string::npos && regexSearch(name, part + "$", false))
                return &row;
        }
        return nullptr;
    }

    // Stores an accepted value: a string entry, a number, or the position of a keyword in the row's list.
    static void store(Map& map, const OptionRow& row, const std::string& name, const std::string& value,
                      bool isSwitch) {
        const std::size_t equal = row.syntax.find('=');
        const std::string keywords =
            equal == std::string::npos || row.syntax.compare(equal + 1, 1, "<") == 0 ? std::string()
                                                                                     : row.syntax.substr(equal + 1);
        double x;
        if(keywords.empty()) {
            if(row.validator == OptionValidator(Arg::argument)) {
                const std::string head = name + "#";
                for(auto it = map.begin(); it != map.end(); ++it)
                    if(it->first.compare(0, head.size(), head) == 0) {
                        map.erase(it);
                        break;
                    }
                map[head + value] = -(10000000.0 + static_cast<double>(name.size()));
            }
            else if(detail::number(value, x))
                map[name] = x;
            return;
        }
        std::ptrdiff_t matches = 0;
        try {
            const std::regex list(keywords + "$", std::regex::ECMAScript | std::regex::icase);
            matches = std::distance(std::sregex_iterator(value.begin(), value.end(), list), std::sregex_iterator());
        } catch(const std::regex_error&) {
        }
        if(matches == 1) {
            if(detail::number(value, x))
                map[name] = x;
            else {
                const std::size_t at = keywords.find(value);
                if(at != std::string::npos)
                    map[name] = static_cast<double>(std::count(keywords.begin(), keywords.begin() + at, '|'));
                else
                    writeLine(std::cout, "WARNING -- something is wrong with this regular expression");
            }
        }
        else if(isSwitch && (value == "true" || value == "yes"))
            map[name] = 1;
        else if(isSwitch && (value == "false" || value == "no"))
            map[name] = 0;
        else
            writeLine(std::cerr, "'" + value + "' doesn't match the regular expression '" + keywords +
                                     "' for option '" + name + "'");
    }

    // The parse itself; the top level also reads configuration files and rehashes the library map.
    int parseWords(const std::vector<std::string>& args, bool display, const std::vector<OptionRow>& rows,
                   bool topLevel) {
        if(args.empty() && rows.empty())
            return 0;
        const std::vector<OptionRow> table = libraryOptionTable();
        if(!rows.empty()) {
            if(!applicationOptions)
                createApplicationOptions(rows.size());
            else
                applicationOptions->reserve(rows.size());
            for(const OptionRow& row : rows) {
                const std::string& syntax = row.syntax;
                const std::size_t equal = syntax.find('=');
                if(equal == std::string::npos || equal + 2 >= syntax.size())
                    continue;
                const std::string key = syntax.substr(0, equal);
                const std::string fallback = syntax.substr(equal + 2, syntax.size() - equal - 3);
                if(row.validator(key, fallback, true) && row.validator != OptionValidator(Arg::argument)) {
                    char* end;
                    const double x = std::strtod(fallback.c_str(), &end);
                    if(end != fallback.c_str())
                        (*applicationOptions)[key] = x;
                }
            }
        }
        static const std::string marker = "-quorl_", prefixTail = "_prefix";
        std::vector<std::string> prefixStack;
        std::string current; // concatenation of prefixStack
        for(std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            const std::string& next = i + 1 < args.size() ? args[i + 1] : emptyWord();
            const std::size_t p = a.find(marker);
            if(p == std::string::npos) {
                if(rows.empty() || a.empty() || a[0] != '-')
                    continue;
                const std::size_t start = a.find_first_not_of('-');
                if(start == std::string::npos)
                    continue;
                if(insert<false>(rows, a.substr(start), next))
                    ++i;
                continue;
            }
            if(a.find_first_not_of('-') < p)
                continue;
            const std::string name = a.substr(p + marker.size());
            if(detail::endsWith(name, prefixTail)) {
                const std::string b = name.substr(0, name.size() - prefixTail.size());
                if(detail::endsWith(b, "push")) {
                    prefixStack.push_back(b.substr(0, b.size() - 4));
                    current += prefixStack.back();
                }
                else if(b == "pop") {
                    if(prefixStack.empty())
                        writeLine(std::cout, "WARNING -- there is no prefix to pop right now");
                    else {
                        current.resize(current.size() - prefixStack.back().size());
                        prefixStack.pop_back();
                    }
                }
                else
                    writeLine(std::cout, "WARNING -- '-quorl_" + current + name + "' is not a registered QUORL option");
                continue;
            }
            if(insert<true>(table, current + name, next))
                ++i;
        }
        if(topLevel) {
            std::vector<std::string> files;
            for(const auto& entry : libraryOptions) {
                const std::size_t hash = stringEntryName(entry.first, entry.second);
                if(hash != std::string::npos && detail::endsWith(entry.first.substr(0, hash), "config_file"))
                    files.push_back(entry.first.substr(hash + 1));
            }
            for(const std::string& file : files) {
                std::error_code error;
                std::ifstream stream; // opened only for regular files: a FIFO would block, a directory fail
                if(std::filesystem::is_regular_file(file, error))
                    stream.open(file);
                parse(stream, display);
            }
            libraryOptions.rehash(libraryOptions.size());
        }
        if(!prefixStack.empty())
            writeLine(std::cout, "WARNING -- too many prefixes have been pushed");
        if(display && libraryOptions.count("help"))
            help(rows, table);
        return 0;
    }

    static const std::string& emptyWord() {
        static const std::string empty;
        return empty;
    }

    // Position of the "#" of a string entry (value -(10000000 + position)), npos for any other entry.
    static std::size_t stringEntryName(const std::string& key, double value) {
        if(!(value < -10000000.0))
            return std::string::npos;
        const double at = -10000000.0 - value;
        if(!(at < static_cast<double>(key.size())))
            return std::string::npos;
        const std::size_t p = static_cast<std::size_t>(at);
        return key[p] == '#' ? p : std::string::npos;
    }

    // Two columns: syntax padded to the widest syntax + 4, description wrapped to the terminal width.
    static void help(const std::vector<OptionRow>& rows, const std::vector<OptionRow>& table) {
        long long width = 200;
        if(const char* columns = std::getenv("COLUMNS")) {
            char* end;
            errno = 0;
            const long long w = std::strtoll(columns, &end, 10);
            if(end != columns && errno == 0 && w >= std::numeric_limits<std::int32_t>::min() &&
               w <= std::numeric_limits<std::int32_t>::max())
                width = w;
        }
        std::size_t syntaxWidth = 0;
        for(const OptionRow& row : table)
            syntaxWidth = std::max(syntaxWidth, row.syntax.size() + 6);
        for(const OptionRow& row : rows)
            syntaxWidth = std::max(syntaxWidth, row.syntax.size());
        const std::size_t column = syntaxWidth + 4;
        const long long wrap = std::max(10LL, width - static_cast<long long>(column));
        std::cout << std::left;
        const auto write = [&](const OptionRow& row, const std::string& head) {
            const std::string left = head + row.syntax;
            if(row.syntax.empty()) {
                row.validator(left, left, true);
                std::cout << std::string(column, ' ');
            }
            else
                std::cout << left << std::string(column - left.size(), ' ');
            const std::string& text = row.description;
            if(static_cast<std::uint64_t>(text.size() + column) < static_cast<std::uint64_t>(width)) {
                std::cout << text << std::endl;
                return;
            }
            std::istringstream words(text);
            std::string wrapped, word;
            long long room = 0;
            while(words >> word) {
                const long long length = static_cast<long long>(word.size());
                if(wrapped.empty())
                    wrapped = word;
                else if(room >= length + 1) {
                    wrapped += ' ' + word;
                    room -= length + 1;
                    continue;
                }
                else
                    wrapped += '\n' + std::string(column, ' ') + word;
                room = std::max(0LL, wrap - length);
            }
            std::cout << wrapped << std::endl;
        };
        if(!rows.empty()) {
            std::cout << "Application-specific options:" << std::endl;
            for(const OptionRow& row : rows)
                write(row, "  -");
            std::cout << std::endl;
        }
        std::cout << "QUORL options:" << std::endl;
        for(const OptionRow& row : table)
            write(row, "  -quorl_");
    }

    // Box of the options set in one map, sorted with numbers inside keys in numeric order.
    static void optionsUsedBox(const Map& map, const std::string& name) {
        std::vector<std::string> lines{" ┌", " │ " + name + " option" + (map.size() > 1 ? "s" : "") + " used:"};
        std::size_t width = lines.back().size();
        for(const auto& entry : map) {
            const std::string& key = entry.first;
            const double x = entry.second;
            const std::size_t hash = stringEntryName(key, x);
            std::string line = " │  ";
            if(hash != std::string::npos)
                line += key.substr(0, hash) + ": " + key.substr(hash + 1);
            else if(x < 1000 && x >= std::numeric_limits<std::int32_t>::min() && x == std::trunc(x))
                line += key + ": " + std::to_string(static_cast<std::int32_t>(x));
            else {
                std::ostringstream number;
                number << std::scientific << std::setprecision(1) << x;
                line += key + ": " + number.str();
            }
            width = std::max(width, line.size());
            lines.push_back(std::move(line));
        }
        std::sort(lines.begin() + 2, lines.end(), detail::lineBefore);
        lines.push_back(" └");
        output(lines, width);
    }
};

// First base of every operator: its own option prefix and the recycled subspace of GCRO-DR methods.
template<class K>
struct OptionsPrefix {
    K* recyclingStore = nullptr;
    char* ownPrefix = nullptr;

    OptionsPrefix() = default;
    OptionsPrefix(const OptionsPrefix&) = delete;
    OptionsPrefix& operator=(const OptionsPrefix&) = delete;
    ~OptionsPrefix() {
        delete[] recyclingStore;
        delete[] ownPrefix;
        recyclingStore = nullptr;
        ownPrefix = nullptr;
    }

    std::string prefix(const std::string& name) const {
        return ownPrefix ? std::string(ownPrefix) + name : name;
    }

    // Frees the recycled subspace; a recycle_same_system state of 2 or more (read as unsigned 16 bits)
    // falls back to 1, so the next solve rebuilds the subspace on the same system.
    template<bool release>
    void destroy() {
        static_assert(release, "only destroy<true>() is defined");
        delete[] recyclingStore;
        recyclingStore = nullptr;
        const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
        const std::string name = prefix("recycle_same_system");
        const auto it = opt->libraryOptions.find(opt->keyPrefix + name);
        if(it != opt->libraryOptions.end() && static_cast<std::uint16_t>(truncated(it->second)) >= 2)
            (*opt)[name] = 1;
    }
};

// Compile-time operator id of the Krylov methods: 0 for user operators, specialised by the Schwarz operator.
template<class Operator>
struct quorl_method_id : std::integral_constant<int, 0> {};

} // namespace QUORL

#endif
