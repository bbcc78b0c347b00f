// Local eigensolver base: settings, selection of the eigenpairs kept, and the eigenpair dump.
// Needs no ARPACK: the free selectNu orders the small dense eigenproblems of the recycling Krylov methods.
#ifndef QUORL_EIGENSOLVER_HPP_
#define QUORL_EIGENSOLVER_HPP_

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <fstream>
#include <ios>
#include <iomanip>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "QUORL_BLAS.hpp"
#include "QUORL_option.hpp"

namespace QUORL {

template<class K>
class Eigensolver {
  public:
    K tolerance; // given to the eigensolver
    K threshold; // eigenvalues up to it are kept; > 0 enables the selection
    int n;       // order of the eigenproblem
    int nu;      // eigenpairs requested; after the solve, the number kept

    // A positive threshold asks for tight eigenpairs near it, hence 1e-12; otherwise eigensolver_tol.
    Eigensolver(K threshold, int n, int nu)
        : tolerance(threshold > 0 ? K(1e-12) : K(Singleton::get<Option, 0>()->valueOr("eigensolver_tol", 1e-6))),
          threshold(threshold), n(n), nu(std::min(n, nu)) {}

    // Keeps the eigenvectors whose (ascending) eigenvalues lie up to the threshold, at least the first one;
    // geneo_force_uniformity min or max then makes the count the same on every process of comm, max
    // completing the missing vectors with random ones orthogonalised against those already there.
    // Collective over comm when uniformity is asked for.
    void selectNu(const K* values, K**& vectors, const MPI_Comm& comm) {
        unsigned short c = 0;
        if(nu > 0)
            c = static_cast<unsigned short>(std::upper_bound(values + 1, values + nu, threshold) - values);
        const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
        const int uniformity = opt->isSet("geneo_force_uniformity")
                                   ? static_cast<unsigned char>(truncated(opt->valueOr("geneo_force_uniformity", 0)))
                                   : -1;
        if(uniformity == 0)
            MPI_Allreduce(MPI_IN_PLACE, &c, 1, MPI_UNSIGNED_SHORT, MPI_MIN, comm);
        else if(uniformity == 1) {
            const bool hasVectors = vectors && vectors[0];
            if(!hasVectors)
                c = 0;
            MPI_Allreduce(MPI_IN_PLACE, &c, 1, MPI_UNSIGNED_SHORT, MPI_MAX, comm);
            if(nu < c)
                complete(vectors, hasVectors, c,
                         static_cast<unsigned char>(truncated(opt->valueOr("orthogonalization", 0))));
        }
        nu = std::min(nu, static_cast<int>(c));
        if(nu == 0) {
            if(vectors)
                delete[] vectors[0];
            delete[] vectors;
            vectors = new K*[1]();
        }
    }

    // Writes the eigenpairs to "base_rank_size.txt", base being dump_eigenvectors or, without it,
    // dump_eigenvectors_<rank>; returns the name of the file, or an empty string when nothing was asked for.
    // A file that cannot be written is named in one line on standard error.
    std::string dump(const K* values, const K* const* vectors, const MPI_Comm& comm,
                     std::ios_base::openmode mode) const {
        if(n < 1 || nu < 1)
            return std::string();
        const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
        std::string base = opt->prefix("dump_eigenvectors", true);
        if(base.empty() && !hasRankedDump(*opt))
            return std::string(); // nothing asked for: no need to know the rank
        int rank, size;
        MPI_Comm_rank(comm, &rank);
        MPI_Comm_size(comm, &size);
        if(base.empty())
            base = opt->prefix("dump_eigenvectors_" + std::to_string(rank), true);
        if(base.empty())
            return std::string();
        const std::string name = base + "_" + std::to_string(rank) + "_" + std::to_string(size) + ".txt";
        std::ofstream file(name, mode);
        file << std::scientific << std::right;
        for(int g = 0; g < nu; g += 5) {
            const int last = std::min(nu, g + 5);
            for(int j = g; j < last; ++j)
                file << std::setw(13) << j + 1 << "\t";
            file << "\n";
            for(int j = g; j < last; ++j)
                file << std::setw(13) << values[j] << "\t";
            file << "\n\n";
            for(int i = 0; i < n; ++i) {
                for(int j = g; j < last; ++j)
                    file << std::setw(13) << vectors[j][i] << "\t";
                file << "\n";
            }
            file << "\n";
        }
        file.close();
        if(!file)
            writeLine(std::cerr, "WARNING -- the local eigenvectors could not be written to " + name);
        return name;
    }

  private:
    static bool hasRankedDump(const Option& opt) {
        const std::string key = opt.keyPrefix + "dump_eigenvectors_";
        for(const auto& entry : opt.libraryOptions)
            if(entry.first.compare(0, key.size(), key) == 0)
                return true;
        return false;
    }

    // Grows the nu vectors to f: new entries uniform in [lo, hi), the range of the existing entries
    // ([0, 1) without any), each new vector orthogonalised against all vectors before it.
    void complete(K**& vectors, bool hasVectors, int f, unsigned char orthogonalization) {
        K** grown = new K*[f];
        grown[0] = new K[static_cast<std::size_t>(f) * n];
        for(int i = 1; i < f; ++i)
            grown[i] = grown[0] + static_cast<std::size_t>(i) * n;
        std::random_device device("/dev/urandom");
        std::minstd_rand generator(device());
        K lo = 0, hi = 1;
        const std::size_t kept = hasVectors ? static_cast<std::size_t>(nu) * n : 0;
        if(hasVectors) {
            std::copy_n(vectors[0], kept, grown[0]);
            if(kept > 0) {
                const auto range = std::minmax_element(grown[0], grown[0] + kept);
                lo = *range.first;
                hi = *range.second;
            }
            delete[] vectors[0];
        }
        delete[] vectors;
        vectors = grown;
        std::uniform_real_distribution<K> uniform(lo, hi);
        for(std::size_t i = kept; i < static_cast<std::size_t>(f) * n; ++i)
            vectors[0][i] = uniform(generator);
        const int one = 1;
        if(!hasVectors) {
            const K norm = Blas<K>::nrm2(&n, vectors[0], &one);
            if(norm > 0) {
                const K scale = K(1) / norm;
                Blas<K>::scal(&n, &scale, vectors[0], &one);
            }
            nu = 1;
        }
        std::vector<K> h(f);
        for(int i = nu; i < f; ++i)
            gramSchmidt(orthogonalization, i, vectors[0], vectors[i], h.data());
        nu = f;
    }

    // v -= V (V^T v) for the k columns of V (leading dimension n): classical in one pass, modified column by
    // column (orthogonalization 1).
    void gramSchmidt(unsigned char orthogonalization, int k, const K* V, K* v, K* h) const {
        if(n == 0 || k == 0)
            return;
        const int one = 1;
        const K plus = 1, minus = -1, zero = 0;
        if(orthogonalization == 1)
            for(int l = 0; l < k; ++l) {
                const K coefficient = -Blas<K>::dot(&n, V + static_cast<std::size_t>(l) * n, &one, v, &one);
                Blas<K>::axpy(&n, &coefficient, V + static_cast<std::size_t>(l) * n, &one, v, &one);
            }
        else {
            Blas<K>::gemv("T", &n, &k, &plus, V, &n, v, &one, &zero, h, &one);
            Blas<K>::gemv("N", &n, &k, &minus, V, &n, h, &one, &plus, v, &one);
        }
    }
};

// Real type under a scalar type (K itself for real scalars).
template<class K>
struct underlying_type_spec {
    using type = K;
};
template<class T>
struct underlying_type_spec<std::complex<T>> {
    using type = T;
};

// Eigenvalue of a real dense eigenproblem of the recycling methods.
template<class T>
using complex_spec = std::complex<T>;

// Appends the n eigenvalues (re + i im) / beta (beta may be null) with their positions to p and orders all of
// p by the recycle_target criterion: 1 LM, 2 SR, 3 LR, 4 SI, 5 LI, anything else SM.
template<class K>
void selectNu(unsigned short target,
              std::vector<std::pair<unsigned short, complex_spec<typename underlying_type_spec<K>::type>>>& p,
              unsigned short n, const typename underlying_type_spec<K>::type* re,
              const typename underlying_type_spec<K>::type* im, const typename underlying_type_spec<K>::type* beta) {
    using T = typename underlying_type_spec<K>::type;
    using Pair = std::pair<unsigned short, complex_spec<T>>;
    for(unsigned short i = 0; i < n; ++i) {
        complex_spec<T> z(re[i], im[i]);
        if(beta)
            z = complex_spec<T>(re[i] / beta[i], im[i] / beta[i]);
        p.emplace_back(i, z);
    }
    // squared modulus, +inf as soon as a part is infinite
    const auto modulus = [](const complex_spec<T>& z) {
        if(std::isinf(z.real()) || std::isinf(z.imag()))
            return std::numeric_limits<T>::infinity();
        return z.real() * z.real() + z.imag() * z.imag();
    };
    switch(target) {
    case 1:
        std::sort(p.begin(), p.end(), [&](const Pair& a, const Pair& b) { return modulus(a.second) > modulus(b.second); });
        break;
    case 2:
        std::sort(p.begin(), p.end(), [](const Pair& a, const Pair& b) { return a.second.real() < b.second.real(); });
        break;
    case 3:
        std::sort(p.begin(), p.end(), [](const Pair& a, const Pair& b) { return a.second.real() > b.second.real(); });
        break;
    case 4:
        std::sort(p.begin(), p.end(), [](const Pair& a, const Pair& b) { return a.second.imag() < b.second.imag(); });
        break;
    case 5:
        std::sort(p.begin(), p.end(), [](const Pair& a, const Pair& b) { return a.second.imag() > b.second.imag(); });
        break;
    default:
        std::sort(p.begin(), p.end(), [&](const Pair& a, const Pair& b) { return modulus(a.second) < modulus(b.second); });
    }
}

} // namespace QUORL

#endif
