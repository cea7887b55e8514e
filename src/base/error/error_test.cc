#include "base/error/error.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

const Error& ErrProxy() {
  static const Error err = Error::New("outbound: proxy blocked or unavailable");
  return err;
}

TEST(ErrorTest, IdentitySeesThroughWrapsAndJoins) {
  Error wrapped = Error::Wrap("kiv-link: config /etc/x: ", ErrProxy());
  Error twice = Error::Wrap("run: ", wrapped);
  Error joined = Error::Join({Error::New("first"), twice});

  EXPECT_TRUE(Is(ErrProxy(), ErrProxy()));
  EXPECT_TRUE(Is(wrapped, ErrProxy()));
  EXPECT_TRUE(Is(twice, ErrProxy()));
  EXPECT_TRUE(Is(joined, ErrProxy()));
  EXPECT_TRUE(Is(joined, wrapped));
  EXPECT_FALSE(Is(ErrProxy(), wrapped));

  // Same text is not the same error.
  EXPECT_FALSE(Is(Error::New(ErrProxy().Text()), ErrProxy()));
  // Describe keeps the text only.
  Error described = Error::Describe("x: ", ErrProxy());
  EXPECT_EQ(described.Text(), "x: outbound: proxy blocked or unavailable");
  EXPECT_FALSE(Is(described, ErrProxy()));
}

TEST(ErrorTest, TextForms) {
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {Error::New("fixed text"), "fixed text"},
      {Error::Wrap("a: ", Error::New("b"), " (c)"), "a: b (c)"},
      {Error::Describe("", Error::New("b")), "b"},
      {Error::Join({Error::New("one"), Error::Wrap("two: ", Error::New("three"))}), "one\ntwo: three"},
      {Error::Coded("INVALID_SCHEMA", "schema", "/a/0"), "INVALID_SCHEMA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
  }
}

TEST(ErrorTest, CodedErrorsKeepStageAndPointer) {
  Error err = Error::Coded("INVALID_SCHEMA", "schema", "/members/2");
  EXPECT_EQ(err.Code(), "INVALID_SCHEMA");
  EXPECT_EQ(err.Stage(), "schema");
  EXPECT_EQ(err.Pointer(), "/members/2");

  Error outer = Error::Wrap("decode: ", err);
  auto found = FindCode(outer, "INVALID_SCHEMA");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Stage(), "schema");
  EXPECT_FALSE(HasCode(outer, "UNKNOWN_TRUSTED_ENTRY"));
}

TEST(ErrorTest, StageAndPointerCopiesKeepIdentity) {
  const Error sentinel = Error::New("value too large");
  Error at = sentinel.WithStage("pre-parse").WithPointer("/a/1");
  EXPECT_TRUE(Is(at, sentinel));
  EXPECT_TRUE(Is(Error::Wrap("decode: ", at), sentinel));
  EXPECT_EQ(at.Text(), "value too large");
  EXPECT_EQ(at.Stage(), "pre-parse");
  EXPECT_EQ(at.Pointer(), "/a/1");
  // The sentinel itself is unchanged.
  EXPECT_EQ(sentinel.Stage(), "");
  EXPECT_EQ(sentinel.Pointer(), "");
}

TEST(ErrorTest, OwnTextsThatKeepTheirCause) {
  const Error denied = Error::New("machine service denied");
  const Error cause = Error::New("token owner mismatch");
  struct Case {
    Error err;
    std::string text;
    bool is_denied;
  } cases[] = {
      {Error::WithCause("badge refused: stage=bind", cause), "badge refused: stage=bind", false},
      {denied.Because(cause), "machine service denied", true},
      {Error::Wrap("serve: ", denied.Because(cause)), "serve: machine service denied", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_TRUE(Is(c.err, cause)) << c.text;
    EXPECT_EQ(Is(c.err, denied), c.is_denied) << c.text;
  }
  // The sentinel itself gains no cause.
  EXPECT_FALSE(Is(denied, cause));
}

TEST(ErrorTest, PayloadKeepsIdentityAndIsFoundThroughTheChain) {
  struct CheckName {
    std::string check;
  };
  Error base = Error::New("ipc refused");
  Error tagged = base.WithPayload(CheckName{"peer-token"});
  EXPECT_TRUE(Is(tagged, base));
  EXPECT_TRUE(tagged.SameAs(base));
  Error outer = Error::Wrap("serve: ", tagged);
  const CheckName* p = As<CheckName>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->check, "peer-token");
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(ErrorTest, BoundaryKeepsFixedTextButPassesContextErrors) {
  const Error fixed = Error::New("outbound: dial failed");
  struct Case {
    Error in;
    const Error* expect_is;
    std::string text;
  } cases[] = {
      {Error::New("connection refused"), &fixed, "outbound: dial failed"},
      {Error::Wrap("dial: ", Canceled()), &Canceled(), "context canceled"},
      {Error::Wrap("dial: ", DeadlineExceeded()), &DeadlineExceeded(), "context deadline exceeded"},
      {Error::Wrap("again: ", fixed), &fixed, "again: outbound: dial failed"},
  };
  for (const auto& c : cases) {
    Error out = AtBoundary(c.in, fixed);
    EXPECT_TRUE(Is(out, *c.expect_is)) << c.in.Text();
    EXPECT_EQ(out.Text(), c.text);
  }
  // The original cause stays inspectable.
  Error original = Error::New("connection refused");
  Error out = AtBoundary(original, fixed);
  const Error* cause = As<Error>(out);
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(Is(*cause, original));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Error::New("odd"));
    return v / 2;
  };
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Text(), "odd");
  Status ok = Ok();
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace kiv
