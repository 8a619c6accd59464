#include "base/error.h"

#include <gtest/gtest.h>

namespace mv::base {
namespace {

TEST(MultiErrorTest, Texts) {
  MultiError none;
  EXPECT_TRUE(none.ErrorOrNil().has_value());

  MultiError one;
  one.Append(Error("bad a"));
  EXPECT_EQ(one.Text(), "1 error occurred:\n\t* bad a\n\n");
  ASSERT_FALSE(one.ErrorOrNil().has_value());
  EXPECT_EQ(one.ErrorOrNil().error().message(), "1 error occurred:\n\t* bad a\n\n");

  MultiError two;
  two.Append(Error("bad a"));
  two.Append(Status(Fail("bad b")));
  two.Append(Status(Ok()));
  EXPECT_EQ(two.Text(), "2 errors occurred:\n\t* bad a\n\t* bad b\n\n");

  // A gathered error appended to another is spliced in item by item, never nested.
  MultiError outer;
  outer.Append(Error("first"));
  outer.Append(two.ErrorOrNil());
  outer.Append(one.ErrorOrNil().error());
  EXPECT_EQ(outer.Text(), "4 errors occurred:\n\t* first\n\t* bad a\n\t* bad b\n\t* bad a\n\n");
  // A plain error whose text merely looks gathered stays one item.
  MultiError look_alike;
  look_alike.Append(Error(two.Text()));
  EXPECT_EQ(look_alike.size(), 1u);
}

TEST(ErrorTest, WrapKeepsKinds) {
  Error timeout("deadline passed", std::string(kKindTimeout));
  Error wrapped = Error::Context("Failed to fetch", timeout);
  EXPECT_EQ(wrapped.message(), "Failed to fetch, err: deadline passed");
  EXPECT_TRUE(wrapped.Is(kKindTimeout));
  EXPECT_FALSE(wrapped.Is(kKindCanceled));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "deadline passed");
}

}  // namespace
}  // namespace mv::base
