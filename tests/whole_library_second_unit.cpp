/*
 * Reads an option from a second translation unit, -1 when unset.
 */
#include "QUORL.hpp"

double optionSeenFromOtherUnit(const std::string& name) {
    return QUORL::Singleton::get<QUORL::Option, 0>()->valueOr(name, -1.0);
}
