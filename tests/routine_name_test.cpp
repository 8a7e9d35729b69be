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
                    // A member function's qualifiers, and the suffixes of
                    // the copies that the optimizer makes.
                    NameCase{"_ZNKO3Foo3barEv", "Foo::bar"},
                    NameCase{"_ZN7console5writeEPKcm.constprop.0.isra.0", "console::write"},
                    NameCase{"_ZN7console5writeEPKcm.cold", "console::write"},
                    // A template function's return type, of one word or
                    // several, and names with spaces of their own: an
                    // operator's, a conversion's.
                    NameCase{"_Z3maxIiET_S0_S0_", "max<int>"},
                    NameCase{"_Z3maxImET_S0_S0_", "max<unsigned long>"},
                    NameCase{"_Z4findIPKcEPKiS3_S3_", "find<char const*>"},
                    NameCase{"_ZN7testing7MessagelsIcEERS0_RKT_",
                             "testing::Message::operator<< <char>"},
                    NameCase{"_ZN3FoocvT_IiEEv", "Foo::operator int<int>"},
                    // Parameters within the name: a lambda's, and those of
                    // the function that holds a local class.
                    NameCase{"_ZZ4mainENKUlvE_clEv", "main::{lambda()#1}::operator()"},
                    NameCase{"_ZZ3fooiEN3Bar3bazEv", "foo(int)::Bar::baz"},
                    // Special names keep their whole text.
                    NameCase{"_ZThn16_N3Foo3barEv", "non-virtual thunk to Foo::bar()"},
                    NameCase{"_ZTIDn", "typeinfo for decltype(nullptr)"},
                    // Not mangled, or not a symbol at all: unchanged.
                    NameCase{"main", "main"},
                    NameCase{"__libc_start_call_main", "__libc_start_call_main"},
                    NameCase{"_Z99short", "_Z99short"},
                    // A C function that the demangler would read as a type,
                    // float.
                    NameCase{"f", "f"}),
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

// A name that fits, whose parameters would not: each S_ repeats the first.
TEST(RoutineName, LeavesASymbolWhoseDeclarationIsTooLongAsItIs) {
    std::string symbol = "_Z1f200" + std::string(200, 'x');
    for (int parameter = 0; parameter < 25; ++parameter) {
        symbol += "S_";
    }
    std::array<char, 128> buffer{};
    EXPECT_EQ(console::routine_name(symbol, buffer), symbol);
}

}  // namespace
