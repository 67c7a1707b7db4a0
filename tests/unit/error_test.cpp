/*
 * Checks the Error type, which carries a message and the causes beneath it, and the text that
 * report() makes of them. context() puts a new message on top and moves the old one to the front
 * of the causes; with_context() does the same for a failed Result.
 */
#include "quillmere/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(Error, KeepsCausesOutermostFirst) {
  const Error root("No such file or directory (os error 2)");
  const Error wrapped = root.context("load config from /etc/q.toml").context("startup");
  EXPECT_EQ(wrapped.message(), "startup");
  EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"load config from /etc/q.toml",
                                                        "No such file or directory (os error 2)"}));
  // context() on a const Error returns a new one, so root keeps its message and gains no causes.
  EXPECT_EQ(root.message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(root.causes().empty());
}

TEST(WithContext, WrapsErrorsAndPassesValues) {
  const Result<int> value = with_context(Result<int>(7), "unused");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);

  const Result<int> failed =
      with_context(Result<int>(std::unexpected(Error("denied"))), "load config from x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "load config from x");
  EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"denied"});
}

TEST(ErrorReport, LaysOutCausesForTheErrorExit) {
  // A single cause is indented by four spaces without a number; two or more are numbered from 0.
  // Later lines of a cause line up under its text, seven spaces in for "    1: ". A message ending
  // in a newline therefore leaves a last line of spaces.
  const struct {
    const char* name;
    Error error;
    std::string report;
  } cases[] = {
      {"no cause", Error("bad"), "Error: bad"},
      {"one cause", Error("root").context("load config from a.toml"),
       "Error: load config from a.toml\n\nCaused by:\n    root"},
      {"one multi-line cause",
       Error("TOML parse error at line 1, column 3\n  |\n1 | x =\n").context("load"),
       "Error: load\n\nCaused by:\n    TOML parse error at line 1, column 3\n      |\n    1 | x "
       "=\n    "},
      {"two causes", Error("root\nmore").context("middle").context("top"),
       "Error: top\n\nCaused by:\n    0: middle\n    1: root\n       more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.report(), c.report);
  }
}

TEST(ErrorReport, NumbersManyCausesRightAligned) {
  Error error("cause 11");
  // Wrapping from 10 down to 0 leaves "cause 0" as the message and eleven causes, so number n
  // stands before "cause n+1".
  for (int i = 10; i >= 0; --i) error = std::move(error).context("cause " + std::to_string(i));
  const std::string report = error.report();
  EXPECT_NE(report.find("\n    9: cause 10\n   10: cause 11"), std::string::npos) << report;
  // rfind() with position 0 can match at the start alone, which makes this a prefix check.
  EXPECT_EQ(report.rfind("Error: cause 0\n\nCaused by:\n    0: cause 1\n", 0), 0u) << report;
}

}  // namespace
}  // namespace quillmere
