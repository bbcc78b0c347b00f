// The five-point Laplacian of a square grid in CSR arrays, for the benchmarks.
#ifndef QUORL_BENCH_LAPLACIAN_HPP_
#define QUORL_BENCH_LAPLACIAN_HPP_

#include <vector>

struct Laplacian {
    int n;
    std::vector<int> ia, ja;
    std::vector<double> a;
};

// Rows sorted by column; the lower variant keeps columns up to the row, diagonal last.
inline Laplacian laplacian(int side, bool lower) {
    Laplacian L{side * side, {0}, {}, {}};
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int i = y * side + x;
            const auto add = [&](int j, double v) {
                if (!lower || j <= i) {
                    L.ja.push_back(j);
                    L.a.push_back(v);
                }
            };
            if (y > 0)
                add(i - side, -1.0);
            if (x > 0)
                add(i - 1, -1.0);
            add(i, 4.0);
            if (x < side - 1)
                add(i + 1, -1.0);
            if (y < side - 1)
                add(i + side, -1.0);
            L.ia.push_back(static_cast<int>(L.ja.size()));
        }
    return L;
}

#endif
