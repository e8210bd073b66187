/*
 * Joins the header's major, minor and patch numbers with dots, then checks the header's version
 * string and the library's compiled-in one against the result.
 */
#include <string>

#include <gtest/gtest.h>

#include "tamberline/Version.h"

namespace {

TEST(Version, LibraryAndHeadersAgree) {
    const std::string expected = std::to_string(TAMBERLINE_VERSION_MAJOR) + "." +
                                 std::to_string(TAMBERLINE_VERSION_MINOR) + "." +
                                 std::to_string(TAMBERLINE_VERSION_PATCH);
    EXPECT_EQ(expected, TAMBERLINE_VERSION_STRING);
    EXPECT_EQ(std::string(tamberline::version()), expected);
}

}  // namespace
