// The run-time loader behind libcurl and libmosquitto, against the C library, which
// every POSIX machine here has under its soname.

#include "platform/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(SharedLibrary, NoNameOpensAndTheFailureNamesEachTried) {
    const platform::shared_library none({"libdecoder-none.so.7", "libdecoder-other.so.3"});
    EXPECT_FALSE(none.opened());
    EXPECT_NE(none.failure().find("libdecoder-none.so.7"), std::string::npos) << none.failure();
    EXPECT_NE(none.failure().find("libdecoder-other.so.3"), std::string::npos) << none.failure();
    // Nothing to look in: every symbol is missing, none is called.
    platform::shared_library still({"libdecoder-none.so.7"});
    decltype(&std::strlen) length = &std::strlen;
    EXPECT_FALSE(still.find("strlen", length));
    EXPECT_EQ(length, nullptr);
    EXPECT_EQ(still.missing(), "strlen");
}

TEST(SharedLibrary, TheFirstNameThatOpensAndItsSymbols) {
    platform::shared_library libc({"libdecoder-none.so.7", "libc.so.6"});
    ASSERT_TRUE(libc.opened()) << libc.failure();
    EXPECT_TRUE(libc.failure().empty());
    decltype(&std::strlen) length = nullptr;
    ASSERT_TRUE(libc.find("strlen", length));
    EXPECT_EQ(length("abc"), 3U);
    EXPECT_TRUE(libc.missing().empty());
}

TEST(SharedLibrary, AMissingSymbolIsNamedTheFirstOneOnly) {
    platform::shared_library libc({"libc.so.6"});
    ASSERT_TRUE(libc.opened()) << libc.failure();
    decltype(&std::strlen) bogus = &std::strlen;
    decltype(&std::strlen) length = nullptr;
    decltype(&std::strlen) other = &std::strlen;
    const bool whole = libc.find("decoder_no_such_function", bogus) && libc.find("strlen", length);
    EXPECT_FALSE(whole);
    EXPECT_EQ(bogus, nullptr);
    EXPECT_FALSE(libc.find("decoder_nor_this_one", other));
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(libc.missing(), "decoder_no_such_function");
    // One lacking symbol leaves the others found.
    EXPECT_TRUE(libc.find("strlen", length));
}

}  // namespace
