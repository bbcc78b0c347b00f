// Test fixture: an overlapping decomposition of a Laplacian on a structured grid.
//
// The grid has nx × ny points numbered g = y·nx + x. It is cut into px × py non-overlapping blocks, block
// p = by·px + bx owning the points with x in [nx·bx/px, nx·(bx+1)/px) and y in [ny·by/py, ny·(by+1)/py).
// Subdomain p is its block grown by `overlap` points in each direction (clipped to the grid). Its local
// unknowns are the points of that box in increasing global order, its local matrix is the global matrix
// restricted to them (rows and columns: the Dirichlet matrix of the box). Two subdomains are neighbours when
// their boxes intersect; each lists the common points in increasing global order, so both sides agree.
// Ranks at or beyond px·py get an empty subdomain (no unknowns, no neighbours).
//
// The global matrix is the five-point Laplacian (4 on the diagonal, -1 to the grid neighbours) in 2D and the
// three-point one (2, -1) for a strip; both are symmetric positive definite.
#ifndef QUORL_TESTS_DECOMPOSITION_HPP_
#define QUORL_TESTS_DECOMPOSITION_HPP_

#include <algorithm>
#include <vector>

namespace QUORL_test {

struct Decomposition {
    // Global problem.
    int nx = 0, ny = 0;
    int globalSize = 0;
    std::vector<int> globalIa, globalJa; // full storage, 0-based, sorted columns
    std::vector<double> globalA;

    // This subdomain.
    int rank = 0;
    std::vector<int> global;             // global index of each local unknown (increasing)
    std::vector<double> owned;           // 1 where the unknown lies in this rank's block, 0 in the overlap
    std::vector<int> ia, ja;             // local matrix, 0-based, sorted columns
    std::vector<double> a;
    bool symmetric = false;              // local matrix stored as its lower triangle (diagonal last)
    std::vector<int> neighbours;         // increasing ranks
    std::vector<std::vector<int>> shared; // local indices shared with each neighbour, increasing global order

    int localSize() const { return static_cast<int>(global.size()); }

    // Global matrix as a dense row-major globalSize × globalSize array.
    std::vector<double> denseGlobal() const {
        std::vector<double> dense(static_cast<size_t>(globalSize) * globalSize, 0.0);
        for(int i = 0; i < globalSize; ++i)
            for(int k = globalIa[i]; k < globalIa[i + 1]; ++k)
                dense[static_cast<size_t>(i) * globalSize + globalJa[k]] = globalA[k];
        return dense;
    }

    // 1 for the local rows that the subdomain cuts (a column of the global row lies outside it), else 0.
    std::vector<char> cutRows() const {
        std::vector<char> inside(globalSize, 0), cut(global.size(), 0);
        for(int g : global)
            inside[g] = 1;
        for(size_t i = 0; i < global.size(); ++i)
            for(int k = globalIa[global[i]]; k < globalIa[global[i] + 1]; ++k)
                cut[i] = cut[i] || !inside[globalJa[k]];
        return cut;
    }

    // Partition-of-unity weights that keep exact rows only: 0 on cut rows, 1 elsewhere.
    std::vector<double> exactRowWeights() const {
        const std::vector<char> cut = cutRows();
        std::vector<double> w(cut.size());
        for(size_t i = 0; i < cut.size(); ++i)
            w[i] = cut[i] ? 0.0 : 1.0;
        return w;
    }

    // Local entries of a global vector.
    std::vector<double> localPart(const std::vector<double>& globalVector) const {
        std::vector<double> local(global.size());
        for(size_t i = 0; i < global.size(); ++i)
            local[i] = globalVector[global[i]];
        return local;
    }

    // The local matrix as a new matrix owning copies of the arrays, through the array constructor
    // (n, m, nnz, values, row starts, columns, symmetric, owns arrays); the caller releases it with delete.
    template<class Matrix>
    Matrix* newLocalMatrix() const {
        const int n = localSize(), nnz = static_cast<int>(ja.size());
        double* values = new double[nnz];
        int* rows = new int[n + 1];
        int* columns = new int[nnz];
        std::copy(a.begin(), a.end(), values);
        std::copy(ia.begin(), ia.end(), rows);
        std::copy(ja.begin(), ja.end(), columns);
        return new Matrix(n, n, nnz, values, rows, columns, symmetric, true);
    }
};

namespace detail {
struct Box {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0; // half-open
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

inline Box block(int nx, int ny, int px, int py, int p) {
    Box b;
    if(p >= px * py)
        return b;
    const int bx = p % px, by = p / px;
    b.x0 = static_cast<int>(static_cast<long long>(nx) * bx / px);
    b.x1 = static_cast<int>(static_cast<long long>(nx) * (bx + 1) / px);
    b.y0 = static_cast<int>(static_cast<long long>(ny) * by / py);
    b.y1 = static_cast<int>(static_cast<long long>(ny) * (by + 1) / py);
    return b;
}

inline Box grown(const Box& b, int nx, int ny, int overlap) {
    if(b.empty())
        return Box();
    return Box{std::max(b.x0 - overlap, 0), std::min(b.x1 + overlap, nx), std::max(b.y0 - overlap, 0),
               std::min(b.y1 + overlap, ny)};
}

inline Decomposition build(int nx, int ny, int px, int py, int overlap, int rank, bool symmetric, double diagonal) {
    Decomposition d;
    d.nx = nx;
    d.ny = ny;
    d.globalSize = nx * ny;
    d.rank = rank;
    d.symmetric = symmetric;

    // Global stencil matrix, columns increasing: south, west, centre, east, north.
    d.globalIa.push_back(0);
    for(int y = 0; y < ny; ++y)
        for(int x = 0; x < nx; ++x) {
            const int g = y * nx + x;
            auto add = [&](int column, double value) {
                d.globalJa.push_back(column);
                d.globalA.push_back(value);
            };
            if(y > 0)
                add(g - nx, -1.0);
            if(x > 0)
                add(g - 1, -1.0);
            add(g, diagonal);
            if(x + 1 < nx)
                add(g + 1, -1.0);
            if(y + 1 < ny)
                add(g + nx, -1.0);
            d.globalIa.push_back(static_cast<int>(d.globalJa.size()));
        }

    const Box own = block(nx, ny, px, py, rank);
    const Box box = grown(own, nx, ny, overlap);
    if(box.empty()) {
        d.ia.push_back(0);
        return d;
    }

    // Local unknowns: the box row by row, which is increasing global order.
    std::vector<int> local(d.globalSize, -1);
    for(int y = box.y0; y < box.y1; ++y)
        for(int x = box.x0; x < box.x1; ++x) {
            local[y * nx + x] = static_cast<int>(d.global.size());
            d.global.push_back(y * nx + x);
            d.owned.push_back(own.contains(x, y) ? 1.0 : 0.0);
        }

    // Restriction of the global matrix; columns stay sorted since the renumbering keeps the order.
    d.ia.push_back(0);
    for(size_t i = 0; i < d.global.size(); ++i) {
        const int g = d.global[i];
        for(int k = d.globalIa[g]; k < d.globalIa[g + 1]; ++k) {
            const int j = local[d.globalJa[k]];
            if(j >= 0 && (!symmetric || j <= static_cast<int>(i))) {
                d.ja.push_back(j);
                d.a.push_back(d.globalA[k]);
            }
        }
        d.ia.push_back(static_cast<int>(d.ja.size()));
    }

    // Neighbours: every other rank whose box meets this one; the common points in increasing global order.
    for(int q = 0; q < px * py; ++q) {
        if(q == rank)
            continue;
        const Box other = grown(block(nx, ny, px, py, q), nx, ny, overlap);
        std::vector<int> common;
        for(size_t i = 0; i < d.global.size(); ++i)
            if(other.contains(d.global[i] % nx, d.global[i] / nx))
                common.push_back(static_cast<int>(i));
        if(!common.empty()) {
            d.neighbours.push_back(q);
            d.shared.push_back(std::move(common));
        }
    }
    return d;
}
} // namespace detail

// Five-point Laplacian on an nx × ny grid cut into px × py blocks; subdomain of `rank`.
inline Decomposition gridLaplacian(int nx, int ny, int px, int py, int overlap, int rank, bool symmetric = false) {
    return detail::build(nx, ny, px, py, overlap, rank, symmetric, 4.0);
}

// Three-point Laplacian on a strip of n points cut into `parts` consecutive blocks; subdomain of `rank`.
inline Decomposition stripLaplacian(int n, int parts, int overlap, int rank, bool symmetric = false) {
    return detail::build(n, 1, parts, 1, overlap, rank, symmetric, 2.0);
}

} // namespace QUORL_test

#endif
