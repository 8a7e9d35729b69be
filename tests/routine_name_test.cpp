// The error report's routine names, read from mangled symbols.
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
    testing::Values(NameCase{"_Z22PROCEDURADRUHEHOVLAKNAPv", "PROCEDURADRUHEHOVLAKNA"},
                    NameCase{"_ZN7console12_GLOBAL__N_120flush_output_at_exitEv",
                             "console::(anonymous namespace)::flush_output_at_exit"},
                    NameCase{"_ZN7console10write_itemERNS_10TextOutputEi", "console::write_item"},
                    NameCase{"_ZNSt6vectorIiSaIiEE9push_backEOi",
                             "std::vector<int, std::allocator<int> >::push_back"},
                    // Not mangled, or not a symbol at all: unchanged.
                    NameCase{"main", "main"},
                    NameCase{"__libc_start_call_main", "__libc_start_call_main"},
                    NameCase{"_Z99short", "_Z99short"}),
    [](const auto& param_info) { return "Case" + std::to_string(param_info.index); });

TEST(RoutineName, CutsANameLongerThanTheBuffer) {
    std::array<char, 8> buffer{};
    EXPECT_EQ(console::routine_name("_ZN7console10write_itemEv", buffer), "console:");
}

TEST(RoutineName, LeavesASymbolTooLongToCopyAsItIs) {
    const std::string symbol = "_Z2000" + std::string(2000, 'x') + "v";
    std::array<char, 128> buffer{};
    EXPECT_EQ(console::routine_name(symbol, buffer), symbol);
}

}  // namespace
