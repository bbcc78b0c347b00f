// The whole library in two translation units: a header that defines a non-inline function or
// variable fails to link here.
#include <gtest/gtest.h>
#include "QUORL.hpp"

double optionSeenFromOtherUnit(const std::string& name);

TEST(WholeLibrary, OneStoreAcrossTranslationUnits) {
    auto opt = QUORL::Singleton::get<QUORL::Option, 0>();
    (*opt)["whole_library_probe"] = 3.5;
    EXPECT_EQ(optionSeenFromOtherUnit("whole_library_probe"), 3.5);
    opt->remove("whole_library_probe");
}
