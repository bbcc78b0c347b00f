// Two-level set-up of a preconditioner (Preconditioner::buildTwo): agreement on the numbers of deflation
// vectors, the coarse level's option prefix, then the construction of a new coarse operator.
#ifndef QUORL_COARSE_SETUP_HPP_
#define QUORL_COARSE_SETUP_HPP_

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <mpi.h>

#include "QUORL_coarse_blocks.hpp"
#include "QUORL_coarse_operator"
#include "QUORL_coarse_placement.hpp"
#include "QUORL_option.hpp"
#include "QUORL_preconditioner.hpp"

namespace QUORL {
namespace coarse {

// Agreement record, combined slot by slot: 0 the neighbour count (maximum), 1 nu (maximum), 2 nu (bitwise
// AND), 3 ~nu (bitwise AND: the complement of the OR of all nu), 4 refusal flags (bitwise OR).
enum AgreementSlot { Neighbours, LargestNu, AndNu, AndNotNu, Refusals, agreementSlots };
enum Refusal : unsigned short { UnreadablePrefix = 1, TooManyVectors = 2 };

// The neighbour count travels in the low 12 bits of the block operator's packed maxima.
constexpr unsigned short neighbourCountLimit = 1u << 12;
// Numbers of vectors travel and are kept in 16 bits (agreement, set-up records, gathers of the coarse solve).
constexpr long long largestVectorCount = 0xFFFF;

inline void combineAgreement(void* in, void* inout, int* count, MPI_Datatype*) {
    const unsigned short* a = static_cast<const unsigned short*>(in);
    unsigned short* b = static_cast<unsigned short*>(inout);
    for(int e = 0; count && e < *count; ++e, a += agreementSlots, b += agreementSlots) {
        b[Neighbours] = std::max(a[Neighbours], b[Neighbours]);
        b[LargestNu] = std::max(a[LargestNu], b[LargestNu]);
        b[AndNu] &= a[AndNu];
        b[AndNotNu] &= a[AndNotNu];
        b[Refusals] |= a[Refusals];
    }
}

// The record travels as one element of a contiguous type, so MPI never splits it between slots.
inline void agree(unsigned short (&record)[agreementSlots], MPI_Comm comm) {
    MPI_Datatype type;
    MPI_Type_contiguous(agreementSlots, MPI_UNSIGNED_SHORT, &type);
    MPI_Type_commit(&type);
    MPI_Op op;
    MPI_Op_create(&combineAgreement, 1, &op);
    MPI_Allreduce(MPI_IN_PLACE, record, 1, type, op, comm);
    MPI_Op_free(&op);
    MPI_Type_free(&type);
}

// The two report lines of a set-up: time and number of main processes, then the criterion right-aligned
// under the first line.
inline std::string setupReport(unsigned short p, double seconds, unsigned short criterion) {
    std::ostringstream time;
    time.precision(3);
    time << seconds;
    const std::string first = " --- coarse operator transferred and factorized by " + std::to_string(p) + " process" +
                              (p == 1 ? "" : "es") + " (in " + time.str() + "s)";
    std::string second = "(criterion = " + std::to_string(criterion) + ")";
    if(second.size() < first.size())
        second.insert(0, first.size() - second.size(), ' ');
    return first + "\n" + second + "\n";
}

} // namespace coarse

template<template<class> class Solver, class Coarse, class K>
template<unsigned short excluded, class Block, class Operator>
std::pair<int, const K*>* Preconditioner<Solver, Coarse, K>::buildTwo(Operator* const& A, const MPI_Comm& comm) {
    const std::shared_ptr<Option> opt = Singleton::get<Option, 0>();
    const std::string S = opt->keyPrefix, P = A->ownPrefix ? A->ownPrefix : "";
    const auto fine = [&](const char* name) { return opt->libraryOptions.find((S.empty() ? P : S) + name); };
    const auto absent = opt->libraryOptions.end();

    // Own number of vectors, refused when it does not fit in 16 bits; a process contributes only vectors it
    // holds.
    long long claimed = 20;
    if(coarseOperator)
        claimed = coarseOperator->localNu;
    else {
        if(fine("geneo_threshold") != absent)
            claimed = 0;
        const auto given = fine("geneo_nu");
        if(given != absent)
            claimed = truncated(given->second);
    }
    const bool countFits = claimed >= 0 && claimed <= coarse::largestVectorCount;
    unsigned short nu = countFits ? static_cast<unsigned short>(claimed) : 0;
    if(A->localSize == 0 || !A->eigenvectors || !A->eigenvectors[0])
        nu = 0;
    std::string L;
    const bool readable = coarse::nextLevelPrefix(S, P, L);
    const std::size_t k = std::min<std::size_t>(this->neighbourMap.size(), 0xFFFF);

    // Agreement.
    const unsigned short refusals =
        (readable ? 0 : coarse::UnreadablePrefix) | (countFits ? 0 : coarse::TooManyVectors);
    unsigned short record[coarse::agreementSlots] = {static_cast<unsigned short>(k), nu, nu,
                                                     static_cast<unsigned short>(~nu), refusals};
    coarse::agree(record, comm);
    delete coarseOperator;
    coarseOperator = nullptr;
    // Nobody has vectors: one level, unless a number of vectors is refused (it counts as none above).
    if(record[coarse::AndNotNu] == 0xFFFF && !(record[coarse::Refusals] & coarse::TooManyVectors))
        return nullptr;
    if(record[coarse::Refusals] || record[coarse::Neighbours] >= coarse::neighbourCountLimit) {
        // Refused on every process; each process that holds a fault says why.
        if(!countFits)
            writeLine(std::cerr, "ERROR -- no coarse operator: " + std::to_string(claimed) +
                                     " deflation vectors on this process, the coarse assembly takes 0 to " +
                                     std::to_string(coarse::largestVectorCount));
        if(!readable)
            writeLine(std::cerr, "ERROR -- no coarse operator: the option prefix \"" + (S.empty() ? P : S) +
                                     "\" names no level from which the next one could follow");
        if(k >= coarse::neighbourCountLimit)
            writeLine(std::cerr, "ERROR -- no coarse operator: " + std::to_string(k) +
                                     " neighbours, the coarse assembly takes at most " +
                                     std::to_string(coarse::neighbourCountLimit - 1));
        return nullptr;
    }

    // Uniform when every process has nu vectors. Forced uniformity (geneo_force_uniformity) would give a
    // process more vectors than it holds unless all numbers are equal already, so it changes nothing.
    const bool uniform =
        record[coarse::AndNu] == nu && record[coarse::AndNotNu] == static_cast<unsigned short>(~nu);
    coarseOperator = new Coarse();
    coarseOperator->localNu = nu;
    const double t0 = MPI_Wtime();
    const auto verbosity = fine("verbosity");
    const unsigned short v = verbosity == absent ? 0 : static_cast<unsigned short>(truncated(verbosity->second));
    opt->keyPrefix = L;
    if(!opt->isSet("verbosity") && v != 0)
        (*opt)["verbosity"] = v;
    {
        const unsigned short neighbourCount = record[coarse::Neighbours];
        const unsigned int packed = (static_cast<unsigned int>(record[coarse::LargestNu]) << 12) + neighbourCount;
        Block B(*A, neighbourCount, packed);
        if(uniform)
            coarseOperator->template construction<1, excluded>(std::move(B), comm);
        else
            coarseOperator->template construction<0, excluded>(std::move(B), comm);
    }
    if(coarseOperator->worldRank == 0 &&
       static_cast<signed char>(static_cast<unsigned char>(truncated(opt->valueOr("verbosity", 0)))) >= 2) {
        const unsigned short p = static_cast<unsigned short>(truncated(opt->valueOr("p", 1)));
        std::cout << coarse::setupReport(p, MPI_Wtime() - t0, uniform ? nu : 0) << std::flush;
    }
    opt->keyPrefix = S;
    return nullptr;
}

} // namespace QUORL

#endif
