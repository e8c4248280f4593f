#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ulvane::base {
namespace {

class StatusDetail : public ErrorDetail {
 public:
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

TEST(ErrorTest, WrapBuildsMessageAndKeepsCauseKind) {
  const Error root = Error::FromErrno(ENOENT, "open /x/config");
  EXPECT_EQ(root.message(), "open /x/config: no such file or directory");
  const Error wrapped = Wrapf(root, "read repository root {}", "/x");
  EXPECT_EQ(wrapped.message(),
            "read repository root /x: open /x/config: no such file or directory");
  EXPECT_TRUE(wrapped.IsErrno(ENOENT));
  EXPECT_FALSE(wrapped.IsErrno(EACCES));
  EXPECT_FALSE(wrapped.IsCancelled());
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), root.message());
}

TEST(ErrorTest, DetailFoundThroughChainOnlyWhenPresent) {
  const Error api("http 401", std::make_shared<const StatusDetail>(401));
  const Error outer = api.Wrap("send full report");
  ASSERT_NE(outer.As<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.As<StatusDetail>()->status, 401);
  EXPECT_EQ(outer.errno_code(), 0);
  EXPECT_EQ(Errorf("plain {}", 1).As<StatusDetail>(), nullptr);
}

TEST(ErrorTest, CancellationIsAKind) {
  const Error e = Error::Cancelled().Wrap("post sync");
  EXPECT_TRUE(e.IsCancelled());
  EXPECT_EQ(e.message(), "post sync: operation cancelled");
}

TEST(ErrorTest, FormatsAsItsMessage) {
  EXPECT_EQ(fmt::format("poll failed: {}", Errorf("x: {}", "y")), "poll failed: x: y");
}

}  // namespace
}  // namespace ulvane::base
