// The error report's reading of mangled routine names.
#include "routine_name.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

struct NameCase {
    const char* symbol;
    const char* routine;
};

void PrintTo(const NameCase& name, std::ostream* out) { *out << name.symbol; }

class RoutineName : public testing::TestWithParam<NameCase> {};

TEST_P(RoutineName, DropsTheParametersAndKeepsTheQualifiedName) {
    std::array<char, 128> buffer{};
    EXPECT_EQ(console::routine_name(GetParam().symbol, buffer), GetParam().routine);
}

INSTANTIATE_TEST_SUITE_P(
    Symbols, RoutineName,
    testing::Values(
        NameCase{"_Z22PROCEDURADRUHEHOVLAKNAPv", "PROCEDURADRUHEHOVLAKNA"},
        NameCase{"_ZN7console12_GLOBAL__N_120flush_output_at_exitEv",
                 "console::(anonymous namespace)::flush_output_at_exit"},
        NameCase{"_ZN5fiber6FibersINS_13AsmX64BackendEE3runEPv", "fiber::Fibers<...>::run"},
        NameCase{"_ZN7console10write_itemERNS_10TextOutputEi", "console::write_item"},
        NameCase{"_ZNK5shape4areaEv", "shape::area"}, NameCase{"_ZN5shapeC2Ev", "shape::shape"},
        NameCase{"_ZN5shapeD1Ev", "shape::~shape"}, NameCase{"_ZSt9terminatev", "std::terminate"},
        NameCase{"_ZNSt6vectorIiSaIiEE9push_backEOi", "std::vector<...>::push_back"},
        NameCase{"_Z3maxIiET_S0_S0_", "max<...>"},
        // Not mangled, or beyond this reader: unchanged.
        NameCase{"main", "main"}, NameCase{"__libc_start_call_main", "__libc_start_call_main"},
        NameCase{"_ZN1AplERKS_", "_ZN1AplERKS_"},
        NameCase{"_ZZ4mainENKUlvE_clEv", "_ZZ4mainENKUlvE_clEv"},
        NameCase{"_Z99short", "_Z99short"}, NameCase{"_ZN3fooIiE", "_ZN3fooIiE"}),
    [](const auto& param_info) { return "Case" + std::to_string(param_info.index); });

TEST(RoutineName, CutsANameLongerThanTheBuffer) {
    std::array<char, 8> buffer{};
    EXPECT_EQ(console::routine_name("_ZN7console10write_itemEv", buffer), "console:");
}

}  // namespace
