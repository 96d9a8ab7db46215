/*
 * Checks how an errno becomes an Error, and how Result and Status hold either a value or an Error
 * and convert implicitly from both.
 */
#include "platform/core/Result.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>

using platform::Error;
using platform::Result;
using platform::Status;

namespace {

TEST(Result, ErrorFromErrnoCarriesCodeDomainAndContext) {
    // The context goes in front of the system's text, joined by ": "; without a context the
    // message is the system's text alone.
    Error e = Error::fromErrno(ENOENT, "Could not read /x");
    EXPECT_EQ(e.code, ENOENT);
    EXPECT_EQ(e.domain, "posix");
    EXPECT_EQ(e.message, "Could not read /x: No such file or directory");
    EXPECT_EQ(Error::fromErrno(EACCES).message, "Permission denied");
}

Result<std::string> literal(bool fail) {
    if (fail) return Error("nope");
    return "text";  // converted in place
}

TEST(Result, HoldsAValueOrAnError) {
    auto good = literal(false);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, "text");
    EXPECT_EQ(good->size(), 4u);
    auto bad = literal(true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "nope");
    EXPECT_EQ(bad.valueOr("fallback"), "fallback");

    Result<std::unique_ptr<int>> moveOnly = std::make_unique<int>(3);
    // value() is called on an rvalue, so a type that cannot be copied is moved out of the Result.
    std::unique_ptr<int> taken = std::move(moveOnly).value();
    EXPECT_EQ(*taken, 3);

    Status ok = Status::success();
    EXPECT_TRUE(ok);
    Status failed = Error("broken", 5, "sim");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 5);
    EXPECT_EQ(failed.error().domain, "sim");
}

}  // namespace
