#include "util/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tarvelnost {
namespace {

// A kind set where an error is made is what callers act on; it must stay
// recognisable however deeply the error is wrapped, and the text must stay
// the message chain, untouched by the kind.
TEST(ErrorKindTest, KindsSurviveWrapping) {
  const Error unavailable = Error::make(ErrorKind::controllerUnavailable, "不可达");
  const Error status = Error::make(ErrorKind::controllerStatus, "HTTP 504", 504);
  const Error plain = Error::make("普通错误");
  struct Case {
    const char* name;
    Error err;
    ErrorKind kind;
    bool is;
    std::string text;
  };
  const Case cases[] = {
      {"made", unavailable, ErrorKind::controllerUnavailable, true, "不可达"},
      {"wrapped", Error::wrap("外层", unavailable), ErrorKind::controllerUnavailable, true,
       "外层: 不可达"},
      {"twice", Error::wrap("a", Error::wrap("b", status)), ErrorKind::controllerStatus, true,
       "a: b: HTTP 504"},
      {"other kind", Error::wrap("外层", unavailable), ErrorKind::notRunning, false,
       "外层: 不可达"},
      {"no kind", Error::wrap("外层", plain), ErrorKind::controllerUnavailable, false,
       "外层: 普通错误"},
      {"success", Error(), ErrorKind::other, false, ""},
      {"errno", Error::wrap("外层", Error::fromErrno(ENOENT)), ErrorKind::timeout, false,
       "外层: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.is(c.kind), c.is);
    EXPECT_EQ(c.err.text(), c.text);
  }
  // A wrapper has no kind of its own: the kind belongs to the cause.
  EXPECT_EQ(Error::wrap("外层", unavailable).kind(), ErrorKind::other);
  // Wrapping a success keeps no kind.
  EXPECT_FALSE(Error::wrap("外层", Error()).is(ErrorKind::controllerUnavailable));
}

TEST(ErrorKindTest, CodeNarrowsTheKind) {
  const Error wrapped =
      Error::wrap("测速失败", Error::make(ErrorKind::controllerStatus, "HTTP 401", 401));
  EXPECT_TRUE(wrapped.is(ErrorKind::controllerStatus, 401));
  EXPECT_FALSE(wrapped.is(ErrorKind::controllerStatus, 504));
  EXPECT_FALSE(wrapped.is(ErrorKind::controllerUnavailable, 401));
  EXPECT_EQ(wrapped.cause()->code(), 401);
}

}  // namespace
}  // namespace tarvelnost
