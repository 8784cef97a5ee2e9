/*
 * Checks the success, temporary or permanent result that carries a reply code and a reason, and
 * the Result wrapper that holds either a value or such a failure. The tests read each object back
 * through its accessors, which must agree with one another.
 */
#include "common/outcome.h"

#include <string>

#include <gtest/gtest.h>

TEST(OutcomeTest, KindsCodesAndReasons) {
    struct Case {
        Outcome outcome;
        Outcome::Kind kind;
        int code;
        const char* reason;
    };
    // A default Outcome equals Success(), with code 250 and no reason. The "lock held" row gives
    // no code and must report 0, not some default temporary code.
    const Case cases[] = {
        {Outcome(), Outcome::Kind::Success, 250, ""},
        {Outcome::Success(), Outcome::Kind::Success, 250, ""},
        {Outcome::Temporary("storage is full", 452), Outcome::Kind::Temporary, 452,
         "storage is full"},
        {Outcome::Temporary("lock held"), Outcome::Kind::Temporary, 0, "lock held"},
        {Outcome::Permanent("no mailbox path", 552), Outcome::Kind::Permanent, 552,
         "no mailbox path"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.outcome.Which(), c.kind) << c.reason;
        EXPECT_EQ(c.outcome.Ok(), c.kind == Outcome::Kind::Success) << c.reason;
        // Failed() must be the exact opposite of Ok(), for temporary and permanent kinds alike.
        EXPECT_EQ(c.outcome.Failed(), !c.outcome.Ok()) << c.reason;
        EXPECT_EQ(c.outcome.IsTemporary(), c.kind == Outcome::Kind::Temporary) << c.reason;
        EXPECT_EQ(c.outcome.IsPermanent(), c.kind == Outcome::Kind::Permanent) << c.reason;
        EXPECT_EQ(c.outcome.ReplyCode(), c.code) << c.reason;
        EXPECT_EQ(c.outcome.Reason(), c.reason);
    }
}

TEST(OutcomeTest, WithinLeadsTheReasonAndKeepsKindAndCode) {
    const Outcome failed = Outcome::Temporary("Permission denied", 451).Within("alias file");
    EXPECT_TRUE(failed.IsTemporary());
    EXPECT_EQ(failed.ReplyCode(), 451);
    EXPECT_EQ(failed.Reason(), "alias file: Permission denied");
    // A success has no reason to lead, so the context is dropped instead of becoming a reason of
    // its own.
    EXPECT_TRUE(Outcome::Success().Within("alias file").Reason().empty());
}

TEST(OutcomeTest, ResultHoldsAValueOrTheFailure) {
    Result<std::string> found(std::string("/srv/mail/bob/"));
    ASSERT_TRUE(found.Ok());
    EXPECT_EQ(found.Value(), "/srv/mail/bob/");

    Result<std::string> missing(Outcome::Permanent("no such user", 550));
    EXPECT_FALSE(missing.Ok());
    EXPECT_EQ(missing.Status().ReplyCode(), 550);
    EXPECT_EQ(missing.Status().Reason(), "no such user");

    // A success without a value is no value: callers test Ok() before Value().
    Result<int> empty(Outcome::Success());
    EXPECT_FALSE(empty.Ok());
    // The success passed in is turned into a permanent failure, so Status() never contradicts Ok()
    // here.
    EXPECT_TRUE(empty.Status().IsPermanent());
}
