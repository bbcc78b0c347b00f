// Grid problem of the example programs: a five-point operator on an Nx × Ny grid over [0, 10] × [0, 10], cut
// into one overlapping box per process of MPI_COMM_WORLD. For the calling process it builds the local matrix,
// the neighbours with the local indices shared with each, the weights of the partition of unity, the
// right-hand sides, a zero initial guess and, for a GenEO coarse correction, the left-hand matrix of the local
// eigenproblem.
//
// Local numbering: the box holds the points (i, j) with xs <= i < xe and ys <= j < ye; point (i, j) is the
// local unknown (j - ys) dx + (i - xs), rows of constant j, bottom row first.
#ifndef QUORL_EXAMPLES_GENERATE_HPP_
#define QUORL_EXAMPLES_GENERATE_HPP_

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QUORL_matrix.hpp"
#include "QUORL_option.hpp"

namespace example {

// The application options of the grid, decoded once.
struct GridSettings {
    double Nx = 0, Ny = 0, overlap = 0, randomRhs = 0; // as stored: checked before any conversion to int
    bool symmetricStorage = false;                    // symmetric_csr stored with the value 1 exactly
};

// Largest number of random right-hand sides: the operators count columns in 16 bits.
constexpr double maxRandomRhs = 65535;

// The process grid and one process's box.
struct Box {
    int xGrid = 1, yGrid = 1; // processes along x and y; ranks run along x first
    int xi = 0, yi = 0;       // this process's column and row
    long long xs0 = 0, xe0 = 0, ys0 = 0, ye0 = 0; // bounds grown by the overlap, before clamping to the grid
    int xs = 0, xe = 0, ys = 0, ye = 0;           // the box: [xs ; xe) x [ys ; ye)
    bool left = false, right = false, bottom = false, top = false; // sides with a neighbour

    int dx() const { return xe - xs; }
    int dy() const { return ye - ys; }
    int size() const { return dx() * dy(); }
};

// From the application table of the store; absent entries are created with 0 (refused by checkSettings).
inline GridSettings readGridSettings() {
    QUORL::Option& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    GridSettings s;
    if(!opt.applicationOptions)
        return s;
    QUORL::Option::Map& app = *opt.applicationOptions;
    s.Nx = app["Nx"];
    s.Ny = app["Ny"];
    s.overlap = app["overlap"];
    s.randomRhs = app["generate_random_rhs"];
    const auto symmetric = app.find("symmetric_csr");
    s.symmetricStorage = symmetric != app.end() && symmetric->second == 1.0;
    return s;
}

// xGrid is the largest divisor of size not above its square root.
inline Box box(int Nx, int Ny, int overlap, int rank, int size) {
    Box b;
    b.xGrid = static_cast<int>(std::sqrt(static_cast<double>(size)));
    while(size % b.xGrid != 0)
        --b.xGrid;
    b.yGrid = size / b.xGrid;
    b.xi = rank % b.xGrid;
    b.yi = rank / b.xGrid;
    // Nx (xi + 1) may pass the int range; the clamped bounds do not.
    b.xs0 = static_cast<long long>(Nx) * b.xi / b.xGrid - overlap;
    b.xe0 = static_cast<long long>(Nx) * (b.xi + 1) / b.xGrid + overlap;
    b.ys0 = static_cast<long long>(Ny) * b.yi / b.yGrid - overlap;
    b.ye0 = static_cast<long long>(Ny) * (b.yi + 1) / b.yGrid + overlap;
    b.xs = static_cast<int>(std::max(b.xs0, 0LL));
    b.xe = static_cast<int>(std::min<long long>(b.xe0, Nx));
    b.ys = static_cast<int>(std::max(b.ys0, 0LL));
    b.ye = static_cast<int>(std::min<long long>(b.ye0, Ny));
    b.left = b.xs0 > 0;
    b.right = b.xe0 < Nx;
    b.bottom = b.ys0 > 0;
    b.top = b.ye0 < Ny;
    return b;
}

namespace detail {
inline std::string text(double x) {
    std::ostringstream s;
    s << std::setprecision(17) << x;
    return s.str();
}

// Along one axis of N points cut among G processes at c_k = N k / G: every cut must lie more than the overlap
// inside the grid, so that the processes on both sides are neighbours of each other, and every box between
// two others at least twice the overlap wide, so that boxes meet only their neighbours.
inline std::string checkAxis(const char* name, long long N, int G, long long overlap) {
    const auto cut = [N, G](int k) { return N * k / G; };
    for(int k = 1; k < G; ++k)
        if(cut(k) - overlap <= 0 || cut(k) + overlap >= N)
            return "the overlap " + std::to_string(overlap) + " reaches across a whole box along " + name + " (" +
                   std::to_string(N) + " points among " + std::to_string(G) +
                   " processes), so a neighbour relation would be one-sided";
    for(int k = 1; k + 1 < G; ++k)
        if(cut(k + 1) - cut(k) < 2 * overlap)
            return "the overlap " + std::to_string(overlap) + " is wider than half of a box of " +
                   std::to_string(cut(k + 1) - cut(k)) + " points along " + name +
                   ", so boxes that are not neighbours would share points";
    return std::string();
}

// What makes the grid, the overlap and the process count unsound, or nothing.
inline std::string gridProblem(const GridSettings& s, int size) {
    const double intMax = std::numeric_limits<int>::max();
    if(!(s.Nx >= 1 && s.Ny >= 1 && s.Nx <= intMax && s.Ny <= intMax))
        return "Nx and Ny must be positive 32-bit integers, not " + text(s.Nx) + " and " + text(s.Ny);
    if(!(s.overlap >= 0 && s.overlap <= intMax))
        return "the overlap must be a nonnegative 32-bit integer, not " + text(s.overlap);
    const long long Nx = static_cast<long long>(s.Nx), Ny = static_cast<long long>(s.Ny),
                    overlap = static_cast<long long>(s.overlap);
    const Box shape = box(1, 1, 0, 0, size);
    const std::string grid = std::to_string(Nx) + " x " + std::to_string(Ny);
    if(Nx * shape.xGrid > intMax || Ny * shape.yGrid > intMax)
        return "the grid of " + grid + " points is too large for 32-bit indices";
    if(Nx + overlap > intMax || Ny + overlap > intMax)
        return "the overlap " + std::to_string(overlap) + " is too large for 32-bit indices on a grid of " + grid +
               " points";
    if(Nx < shape.xGrid || Ny < shape.yGrid)
        return "a grid of " + grid + " points cannot give each of the " + std::to_string(shape.xGrid) + " x " +
               std::to_string(shape.yGrid) + " processes points of its own";
    if(overlap == 0 && size > 1)
        return "an overlap of 0 leaves the subdomains independent of each other";
    for(const std::string& axis : {checkAxis("x", Nx, shape.xGrid, overlap),
                                   checkAxis("y", Ny, shape.yGrid, overlap)})
        if(!axis.empty())
            return axis;
    for(int rank = 0; rank < size; ++rank) {
        const Box b = box(static_cast<int>(Nx), static_cast<int>(Ny), static_cast<int>(overlap), rank, size);
        if(static_cast<long long>(b.dx()) * b.dy() * 5 > intMax)
            return "the box of rank " + std::to_string(rank) + " has too many entries for 32-bit indices";
    }
    return std::string();
}
} // namespace detail

// Empty when the settings give every process of a job of `size` a sound box; otherwise the reason: each box
// holds points of its own, not only overlap; neighbour relations are mutual and boxes meet only their
// neighbours; subdomains of a parallel run overlap (without it they would be solved independently); every
// index and entry count fits in an int; the number of random right-hand sides fits the 16-bit column counts.
// The verdict depends only on the settings and the process count, so every process reaches it alone.
inline std::string checkSettings(const GridSettings& s, int size) {
    if(s.randomRhs < 0 || s.randomRhs > maxRandomRhs)
        return "Invalid number of random right-hand sides: generate_random_rhs is " + detail::text(s.randomRhs) +
               ", not a count from 0 to 65535";
    const std::string reason = detail::gridProblem(s, size);
    return reason.empty() ? reason : "Invalid grid dimensions or overlap for the subdomain: " + reason;
}

namespace detail {
// Right-hand side of the default problem at the point (x, y): 1, with bumps on three discs.
inline double source(double x, double y) {
    constexpr double halfPi = 1.5707963267948966;
    double v = 1.0;
    if(std::sqrt((x - 6.5) * (x - 6.5) + (y - 8) * (y - 8)) <= 0.3)
        v = std::cos((x - 6.5) * halfPi / 0.3) * (-0.3) * std::cos((y - 8) * halfPi / 0.3) + 1;
    if(std::sqrt((x - 2) * (x - 2) + (y - 7) * (y - 7)) <= 0.3)
        v = v + std::cos((x - 2) * halfPi / 0.3) * (-0.2) * std::cos((y - 7) * halfPi / 0.3);
    if(std::sqrt((x - 7) * (x - 7) + (y - 3) * (y - 3)) <= 0.4)
        v = v + std::cos((x - 7) * halfPi / 0.4) * 0.1 * std::cos((y - 3) * halfPi / 0.4);
    return v;
}

// Uniform values in [0, 1): two consecutive 32-bit outputs a, b of MT19937 give (a + b 2^32) 2^-64. The sum
// rounds to 2^64 for b close to 2^32, which would give 1: such a value becomes the largest double below 1.
inline void randomValues(double* f, std::size_t count) {
    std::random_device device("/dev/urandom");
    std::mt19937 generator(device());
    constexpr double below1 = 1.0 - std::numeric_limits<double>::epsilon() / 2;
    for(std::size_t i = 0; i < count; ++i) {
        const double a = generator(), b = generator();
        f[i] = std::min((a + b * 4294967296.0) * 5.421010862427522e-20, below1);
    }
}

// Entries of the five-point operator, with hx² and hy² formed as products.
struct Stencil {
    double x, y, diagonal; // -1/hx², -1/hy², 2/hy² + 2/hx²
    Stencil(int Nx, int Ny) {
        const double hx = 10.0 / Nx, hy = 10.0 / Ny, hx2 = hx * hx, hy2 = hy * hy;
        x = -1 / hx2;
        y = -1 / hy2;
        diagonal = 2 / hy2 + 2 / hx2;
    }
};

// A new matrix of n rows owning new arrays of n + 1 row starts and nnz entries.
inline QUORL::MatrixCSR<double>* newMatrix(int n, int nnz, bool symmetric) {
    return new QUORL::MatrixCSR<double>(n, n, nnz, new double[nnz], new int[n + 1], new int[nnz], symmetric, true);
}

// The rows of the local operator in local order, columns increasing; only k - dx, k - 1 and k when
// `symmetric`.
inline QUORL::MatrixCSR<double>* operatorMatrix(const Box& b, const Stencil& s, bool symmetric) {
    const int dx = b.dx(), dy = b.dy(), n = b.size();
    const int nnz = symmetric ? 3 * n - dx - dy : 5 * n - 2 * dx - 2 * dy;
    QUORL::MatrixCSR<double>* const A = newMatrix(n, nnz, symmetric);
    int e = 0;
    const auto add = [A, &e](int column, double value) {
        A->ja[e] = column;
        A->a[e++] = value;
    };
    A->ia[0] = 0;
    for(int r = 0; r < dy; ++r)
        for(int c = 0; c < dx; ++c) {
            const int k = r * dx + c;
            if(r > 0)
                add(k - dx, s.y);
            if(c > 0)
                add(k - 1, s.x);
            add(k, s.diagonal);
            if(!symmetric) {
                if(c < dx - 1)
                    add(k + 1, s.x);
                if(r < dy - 1)
                    add(k + dx, s.y);
            }
            A->ia[k + 1] = e;
        }
    return A;
}

// Left-hand matrix of the GenEO eigenproblem: the full operator with one more term on each edge of the box,
// -1/hy² along the bottom and top rows and -1/hx² along the left and right columns, in the entry that points
// along the edge (west on the bottom row, east on the top row, south on the left column, north on the right
// column).
inline QUORL::MatrixCSR<double>* eigenproblemMatrix(const Box& b, const Stencil& s) {
    QUORL::MatrixCSR<double>* const B = operatorMatrix(b, s, false);
    const int dx = b.dx(), dy = b.dy();
    const auto addTerm = [B](int k, int column, double value) {
        const int* const row = B->ja + B->ia[k];
        const int* const end = B->ja + B->ia[k + 1];
        const int* const entry = std::lower_bound(row, end, column);
        B->a[entry - B->ja] += value;
    };
    for(int c = 1; c < dx; ++c)
        addTerm(c, c - 1, s.y); // bottom row, west
    for(int c = 0; c + 1 < dx; ++c)
        addTerm((dy - 1) * dx + c, (dy - 1) * dx + c + 1, s.y); // top row, east
    for(int r = 1; r < dy; ++r)
        addTerm(r * dx, (r - 1) * dx, s.x); // left column, south
    for(int r = 0; r + 1 < dy; ++r)
        addTerm(r * dx + dx - 1, (r + 1) * dx + dx - 1, s.x); // right column, north
    return B;
}

// Weights: 1, ramped to t / overlap over the overlap layers next to each side with a neighbour, t being the
// distance to that side; where two ramps meet the smaller value holds.
inline void weights(const Box& b, int overlap, double* d) {
    const int dx = b.dx(), dy = b.dy();
    for(int r = 0; r < dy; ++r)
        for(int c = 0; c < dx; ++c) {
            double w = 1.0;
            const auto ramp = [&w, overlap](bool side, int t) {
                if(side && t < overlap)
                    w = std::min(w, static_cast<double>(t) / overlap);
            };
            ramp(b.left, c);
            ramp(b.right, dx - 1 - c);
            ramp(b.bottom, r);
            ramp(b.top, dy - 1 - r);
            d[r * dx + c] = w;
        }
}

// Neighbours in increasing rank order with the local indices of the rows [r0 ; r1) and columns [c0 ; c1)
// they share, row by row: both sides of a pair list the common points in the same global order.
inline void neighbours(const Box& b, int rank, int overlap, std::vector<int>& ranks,
                       std::vector<std::vector<int>>& lists) {
    const int dx = b.dx(), dy = b.dy(), w = 2 * overlap, g = b.xGrid;
    const auto add = [&](int neighbour, int r0, int r1, int c0, int c1) {
        ranks.push_back(neighbour);
        std::vector<int> list;
        list.reserve(static_cast<std::size_t>(r1 - r0) * (c1 - c0));
        for(int r = r0; r < r1; ++r)
            for(int c = c0; c < c1; ++c)
                list.push_back(r * dx + c);
        lists.push_back(std::move(list));
    };
    if(b.bottom && b.left)
        add(rank - g - 1, 0, w, 0, w);
    if(b.bottom)
        add(rank - g, 0, w, 0, dx);
    if(b.bottom && b.right)
        add(rank - g + 1, 0, w, dx - w, dx);
    if(b.left)
        add(rank - 1, 0, dy, 0, w);
    if(b.right)
        add(rank + 1, 0, dy, dx - w, dx);
    if(b.top && b.left)
        add(rank + g - 1, dy - w, dy, 0, w);
    if(b.top)
        add(rank + g, dy - w, dy, 0, dx);
    if(b.top && b.right)
        add(rank + g + 1, dy - w, dy, dx - w, dx);
}
} // namespace detail

namespace detail {
// Allocates and fills one process's share of the problem on its box (see generate); throws std::bad_alloc.
inline void build(const GridSettings& settings, const Box& b, int rank, int size, std::vector<int>& neighbors,
                  std::vector<std::vector<int>>& connectivity, int& n, QUORL::MatrixCSR<double>*& A,
                  QUORL::MatrixCSR<double>*& B, double*& d, double*& f, double*& sol) {
    const int Nx = static_cast<int>(settings.Nx), Ny = static_cast<int>(settings.Ny),
              overlap = static_cast<int>(settings.overlap), mu = static_cast<int>(settings.randomRhs);
    n = b.size();
    const std::size_t columns = mu >= 2 ? mu : 1, values = columns * static_cast<std::size_t>(n);
    f = new double[values];
    sol = new double[values]();

    const Stencil stencil(Nx, Ny);
    QUORL::Option& opt = *QUORL::Singleton::get<QUORL::Option, 0>();
    const std::string prefix = opt.prefix("prefix", false);
    if(size > 1 && opt.isSet(prefix + "schwarz_coarse_correction") && opt[prefix + "geneo_nu"] > 0)
        B = eigenproblemMatrix(b, stencil);
    A = operatorMatrix(b, stencil, settings.symmetricStorage);

    if(mu != 0)
        randomValues(f, static_cast<std::size_t>(mu) * n);
    else {
        const double hx = 10.0 / Nx, hy = 10.0 / Ny;
        for(int j = b.ys; j < b.ye; ++j)
            for(int i = b.xs; i < b.xe; ++i)
                f[(j - b.ys) * b.dx() + (i - b.xs)] = source((i + 0.5) * hx, (j + 0.5) * hy);
    }
    d = new double[n];
    weights(b, overlap, d);
    neighbours(b, rank, overlap, neighbors, connectivity);
}
} // namespace detail

// One process's share of the problem. Returns 0, or 1 when the options cannot give a sound decomposition
// (checkSettings's reason is then written to standard error by rank 0 and nothing is allocated) or some
// process cannot allocate its share (it says so on standard error); the result is the same on every process.
// The outputs are new arrays and matrices owning their arrays, for the caller to release (also what was
// allocated before a failure); B is built only with several processes, a coarse correction and geneo_nu above
// 0 (under the prefix of the application option prefix), and is otherwise left as it was. f and sol have
// max(generate_random_rhs, 1) columns. Every process must call it: the processes agree on the result of their
// allocations, and with several processes the description lines "rank:" and
// "xi x yi -- [xs ; xe] x [ys ; ye] -- n, nnz" are written in rank order between barriers.
inline int generate(int rank, int size, std::vector<int>& neighbors, std::vector<std::vector<int>>& connectivity,
                    int& n, QUORL::MatrixCSR<double>*& A, QUORL::MatrixCSR<double>*& B, double*& d, double*& f,
                    double*& sol) {
    const GridSettings settings = readGridSettings();
    const std::string invalid = checkSettings(settings, size);
    if(!invalid.empty()) {
        if(rank == 0)
            QUORL::writeLine(std::cerr, invalid);
        return 1;
    }
    const Box b = box(static_cast<int>(settings.Nx), static_cast<int>(settings.Ny),
                      static_cast<int>(settings.overlap), rank, size);
    int status = 0;
    try {
        detail::build(settings, b, rank, size, neighbors, connectivity, n, A, B, d, f, sol);
    }
    catch(const std::bad_alloc&) {
        const int mu = static_cast<int>(settings.randomRhs);
        QUORL::writeLine(std::cerr, "Rank " + std::to_string(rank) + " cannot allocate its share of the problem (" +
                                        std::to_string(b.size()) + " unknowns, " + std::to_string(mu >= 2 ? mu : 1) +
                                        " right-hand sides)");
        status = 1;
    }
    // agreed before the barriers below, which the others would otherwise wait in for ever
    MPI_Allreduce(MPI_IN_PLACE, &status, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if(status != 0)
        return 1;

    if(size > 1)
        for(int k = 0; k < size; ++k) {
            if(k == rank) {
                std::cout << rank << ":" << std::endl;
                std::cout << b.xi << "x" << b.yi << " -- [" << b.xs << " ; " << b.xe << "] x [" << b.ys << " ; "
                          << b.ye << "] -- " << n << ", " << A->nnz << std::endl;
            }
            MPI_Barrier(MPI_COMM_WORLD);
        }
    return 0;
}

} // namespace example

#endif
