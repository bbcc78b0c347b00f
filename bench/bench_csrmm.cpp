// Time per sparse product y = A x with Wrapper::csrmm on the 5-point Laplacian of a square grid, stored in full
// and as its lower triangle, for a few grid sizes and block widths.
#include "QUORL_wrapper.hpp"
#include "laplacian.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

int main() {
    using W = QUORL::Wrapper<double>;
    std::printf("%8s %9s %4s %10s %14s %14s\n", "side", "rows", "mu", "storage", "ms/product", "ns/entry/vec");
    for (int side : {100, 300, 1000})
        for (bool lower : {false, true}) {
            const Laplacian L = laplacian(side, lower);
            for (int mu : {1, 4, 16}) {
                std::vector<double> x(static_cast<size_t>(L.n) * mu, 1.0), y(static_cast<size_t>(L.n) * mu);
                const int repeats = std::max(1, 20000000 / (static_cast<int>(L.a.size()) * mu));
                const auto start = std::chrono::steady_clock::now();
                for (int r = 0; r < repeats; ++r)
                    W::csrmm("N", &L.n, &mu, &L.n, &W::d_1, lower, L.a.data(), L.ia.data(), L.ja.data(), x.data(),
                             &W::d_0, y.data());
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const double perProduct = seconds / repeats;
                std::printf("%8d %9d %4d %10s %14.4f %14.3f\n", side, L.n, mu, lower ? "lower" : "full",
                            1e3 * perProduct, 1e9 * perProduct / (static_cast<double>(L.a.size()) * mu));
            }
        }
    return 0;
}
