/*
 * Exercises the error model from the outside: building ResponseErrors, matching with Is, wrapping
 * with Errorf, recording stacks and throwing stored errors. Tables of cases cover the
 * constructors, the predefined errors and the formats, with SCOPED_TRACE naming the failing row.
 * The stack tests compute the expected source line from __LINE__ and look for it in the detailed
 * text, so they depend on the layout of this file and on debug info being present.
 */
#include "service/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "service/errors/response_error.h"
#include "service/errors/stack.h"

namespace service::errors {
namespace {

using json::Value;

// Where the detailed form of a stack recorded on `line` of this file names it.
std::string Here(int line) { return "errors_test.cpp:" + std::to_string(line); }

// WithStack turns a null cause into null, so ERR stays empty, what() falls back to Message and
// there is no stack to print.
TEST(ResponseError, WrapWithoutCauseReadsAsTheMessage) {
  ResponseError e = WrapResponseWithField(nullptr, 403, "name", 100020001, Value{{"n", 2}}, "bad %s", "name");
  EXPECT_STREQ(e.what(), "bad name");
  EXPECT_EQ(e.Message, "bad name");
  EXPECT_EQ(e.ERR, nullptr);
  EXPECT_EQ(e.StatusCode, 403);
  EXPECT_EQ(e.Code, 100020001);
  EXPECT_EQ(e.Field, "name");
  EXPECT_EQ(e.Data, (Value{{"n", 2}}));
  EXPECT_EQ(Detailed(e), "bad name");
}

TEST(ResponseError, WrapWithCauseReadsAsTheCauseAndRecordsTheStack) {
  // Names the very next source line; anything inserted between this line and the call breaks the
  // check on the detailed text.
  const int line = __LINE__ + 1;
  ResponseError e = WrapResponse(New("disk full"), 500, 100010001, nullptr, "save %d failed", 7);
  EXPECT_STREQ(e.what(), "disk full");
  EXPECT_EQ(e.Message, "save 7 failed");
  EXPECT_TRUE(e.Data.is_null());
  EXPECT_EQ(e.Field, "");
  // WrapResponse puts a StackError between e and the original error, and As finds it by walking
  // the causes.
  ASSERT_NE(As<StackError>(e), nullptr);
  EXPECT_STREQ(e.ERR->what(), "disk full");

  const std::string detailed = Detailed(e);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // newline shows that a stack follows the text.
  EXPECT_EQ(detailed.rfind("disk full\n", 0), 0u) << detailed;
  // the stack starts where the error was made, not in the constructors
  const std::size_t first = detailed.find('\n') + 1;
  const std::string first_function = detailed.substr(first, detailed.find('\n', first) - first);
  // Leading frames from this module's sources are dropped when the stack is printed, but files
  // ending in _test.cpp are exempt, which is why the test's own frame comes first.
  EXPECT_NE(first_function.find("WrapWithCauseReadsAsTheCauseAndRecordsTheStack"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find(Here(line)), std::string::npos) << detailed;
  // fmtx asks the error itself for the same form
  EXPECT_EQ(static_cast<const fmtx::Detailed&>(e).DetailedText(), detailed);
}

TEST(ResponseError, ConstructorsFillTheirDefaults) {
  Error cause = New("row locked");
  // Message and what() have separate columns because they differ once a cause is wrapped:
  // Wrap400Response with "w%s" and "!" has Message "w!" but reads as "row locked".
  struct Case {
    const char* name;
    ResponseError e;
    int status;
    int code;
    std::string field;
    Value data;
    std::string message;
    std::string text;
  };
  const Value data{{"id", 1}};
  const Case cases[] = {
      {"NewResponse", NewResponse(401, 401, nullptr, "no %s", "perm"), 401, 401, "", nullptr, "no perm", "no perm"},
      {"NewResponse data", NewResponse(409, 100, data, "x"), 409, 100, "", data, "x", "x"},
      {"NewResponseWithField", NewResponseWithField(422, "age", 5, nullptr, "%d", 3), 422, 5, "age", nullptr, "3",
       "3"},
      {"New400ErrResponseWithField", New400ErrResponseWithField("f", 6, data, "m"), 400, 6, "f", data, "m", "m"},
      {"New400ErrResponse", New400ErrResponse(7, nullptr, "m%d", 1), 400, 7, "", nullptr, "m1", "m1"},
      {"New400Response", New400Response(8, "m"), 400, 8, "", Value::object(), "m", "m"},
      {"New400Response empty format", New400Response(9, ""), 400, 9, "", Value::object(), "", ""},
      {"Wrap400ResponseWithField", Wrap400ResponseWithField(cause, "g", 10, data, "w"), 400, 10, "g", data, "w",
       "row locked"},
      {"Wrap400Response", Wrap400Response(cause, 11, "w%s", "!"), 400, 11, "", nullptr, "w!", "row locked"},
      {"Wrap400ErrWithField", Wrap400ErrWithField(cause, "h", 12), 400, 12, "h", nullptr, "", "row locked"},
      {"Wrap400Err", Wrap400Err(cause, 13), 400, 13, "", nullptr, "", "row locked"},
      {"Wrap400Err no cause", Wrap400Err(nullptr, 14), 400, 14, "", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.StatusCode, c.status);
    EXPECT_EQ(c.e.Code, c.code);
    EXPECT_EQ(c.e.Field, c.field);
    // Keeps null Data apart from an empty object: New400Response supplies an object, while
    // Wrap400Response supplies null.
    EXPECT_EQ(c.e.Data.type(), c.data.type());
    EXPECT_EQ(c.e.Data, c.data);
    EXPECT_EQ(c.e.Message, c.message);
    // The text column is a std::string, so this compares characters and not pointers.
    EXPECT_EQ(c.e.what(), c.text);
  }
}

TEST(ResponseError, NewResponseCauseIsAPlainErrorWithTheMessage) {
  ResponseError e = NewResponse(400, 1, nullptr, "a %s b", "x");
  ASSERT_NE(e.ERR, nullptr);
  // typeid of the dereferenced pointer gives the dynamic type, so a StackError or WrapError here
  // would fail the test.
  EXPECT_EQ(typeid(*e.ERR), typeid(std::runtime_error));
  EXPECT_STREQ(e.ERR->what(), "a x b");
  EXPECT_EQ(Detailed(e), "a x b");  // no stack recorded
}

TEST(ResponseError, UnWrapResponseFindsOnlyTheErrorItself) {
  ResponseError direct = New400Response(1, "m");
  EXPECT_EQ(UnWrapResponse(direct), &direct);
  Error shared = std::make_shared<const ResponseError>(direct);
  EXPECT_EQ(UnWrapResponse(shared), shared.get());
  EXPECT_EQ(UnWrapResponse(*New("plain")), nullptr);
  EXPECT_EQ(UnWrapResponse(Error()), nullptr);
  // The outermost object is now a StackError. UnWrapResponse casts only that object and never
  // follows its cause, unlike As.
  EXPECT_EQ(UnWrapResponse(*WithStack(shared)), nullptr);
  EXPECT_EQ(UnWrapResponse(*Errorf("ctx: %w", shared)), nullptr);
}

TEST(ResponseError, PredefinedErrors) {
  struct Case {
    // A reference, so the checks run on the predefined objects themselves and not on copies.
    const ResponseError& e;
    int status;
    int code;
    const char* message;
    // True where Data is an empty object, false where it is null.
    bool empty_map_data;
  };
  const Case cases[] = {
      {ErrBadRequest, 400, 400, "请求发生错误", true},
      {ErrInvalidParent, 400, 400, "无效的父级节点", true},
      {ErrNotAllowDeleteWithChild, 400, 400, "含有子级，不能删除", true},
      {ErrNotAllowDelete, 400, 400, "资源不允许删除", true},
      {ErrInvalidUserName, 400, 400, "无效的用户名", true},
      {ErrInvalidPassword, 400, 400, "无效的密码", true},
      {ErrInvalidUser, 400, 400, "无效的用户", true},
      {ErrUserDisable, 400, 400, "用户被禁用，请联系管理员", true},
      {ErrNoPerm, 401, 401, "无访问权限", false},
      {ErrInvalidToken, 401, 401, "令牌失效", false},
      {ErrNotToken, 401, 401, "未找到令牌", false},
      {ErrNotFound, 400, 100030002, "资源不存在", false},
      {ErrMethodNotAllow, 405, 405, "方法不被允许", false},
      {ErrTooManyRequests, 429, 429, "请求过于频繁", false},
      {ErrInternalServer, 500, 500, "服务器发生错误", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.e.StatusCode, c.status);
    EXPECT_EQ(c.e.Code, c.code);
    EXPECT_EQ(c.e.Message, c.message);
    EXPECT_STREQ(c.e.what(), c.message);
    EXPECT_EQ(c.e.Field, "");
    if (c.empty_map_data) {
      EXPECT_EQ(c.e.Data, Value::object());
    } else {
      EXPECT_TRUE(c.e.Data.is_null());
    }
    ASSERT_NE(c.e.ERR, nullptr);
  }
  // ErrNotFound wraps a plain error of the same text with a stack.
  const auto* stack = dynamic_cast<const StackError*>(ErrNotFound.ERR.get());
  ASSERT_NE(stack, nullptr);
  // The stack sits directly around the plain error, with no other link between them.
  EXPECT_EQ(typeid(*stack->Cause()), typeid(std::runtime_error));
  EXPECT_STREQ(stack->Cause()->what(), "资源不存在");
}

TEST(Is, MatchesAThrownCopyOfAPredefinedError) {
  try {
    throw ErrNotFound;
  } catch (const std::exception& e) {
    // Throwing made a copy, so identity cannot match and the next check has to succeed by type,
    // text and codes.
    EXPECT_NE(&e, &ErrNotFound);
    EXPECT_TRUE(Is(e, ErrNotFound));
    // Both errors have status 400; their texts and codes tell them apart.
    EXPECT_FALSE(Is(e, ErrBadRequest));
    Error kept = CurrentError();
    EXPECT_EQ(kept.get(), &e);  // kept as it is, not sliced
    EXPECT_TRUE(Is(Errorf("lookup: %w", kept), ErrNotFound));
  }
}

TEST(Is, WalksTheChainAndComparesTypeTextAndCodes) {
  const Error inner = std::make_shared<const ResponseError>(ErrNoPerm);
  // From the outside in, the links are WrapError, StackError, WrapError, the ResponseError and its
  // plain cause.
  const Error chain = Errorf("outer: %w", WithStack(Errorf("middle %d: %w", 2, inner)));
  EXPECT_STREQ(chain->what(), "outer: middle 2: 无访问权限");
  EXPECT_TRUE(Is(chain, ErrNoPerm));
  // Errorf keeps a shared_ptr operand as it is, so this target is the very object in the chain and
  // matches by identity.
  EXPECT_TRUE(Is(chain, *inner));
  // ErrNotToken shares code and status 401 with ErrNoPerm, so only the text rules it out.
  EXPECT_FALSE(Is(chain, ErrNotToken));
  // same text as ErrNoPerm, other code or status
  EXPECT_FALSE(Is(chain, NewResponse(401, 999, nullptr, "无访问权限")));
  EXPECT_FALSE(Is(chain, NewResponse(403, 401, nullptr, "无访问权限")));
  // the cause of ErrNoPerm is a plain error with that text
  EXPECT_TRUE(Is(chain, std::runtime_error("无访问权限")));
  // same text, other type
  EXPECT_FALSE(Is(*New("outer: middle 2: 无访问权限"), *chain));
  EXPECT_FALSE(Is(Error(), ErrNoPerm));
}

TEST(Errorf, WrapsTheOperandOfW) {
  struct Case {
    const char* name;
    Error err;
    const char* text;
    const char* cause;  // nullptr: no cause
  };
  const Error base = New("base");
  // A %w whose operand yields no cause stays a 'w' in the format, and the formatter then prints
  // its bad-verb mark. With two error operands both are printed, but only the first becomes the
  // cause.
  const Case cases[] = {
      {"Error operand", Errorf("ctx %d: %w", 1, base), "ctx 1: base", "base"},
      {"exception by value", Errorf("%w!", std::runtime_error("rt")), "rt!", "rt"},
      {"exception pointer", Errorf("p %w", &ErrNoPerm), "p 无访问权限", "无访问权限"},
      {"exception_ptr", Errorf("e %w", std::make_exception_ptr(std::logic_error("lg"))), "e lg", "lg"},
      {"ResponseError by value", Errorf("r: %w", ErrTooManyRequests), "r: 请求过于频繁", "请求过于频繁"},
      {"star width takes an operand", Errorf("%*d|%w", 3, 7, base), "  7|base", "base"},
      {"percent literal", Errorf("100%% %w", base), "100% base", "base"},
      {"explicit index", Errorf("%[2]w %[1]d", 5, base), "base 5", "base"},
      {"first %w wraps", Errorf("%w %w", base, New("second")), "base second", "base"},
      {"no %w", Errorf("plain %v", 3), "plain 3", nullptr},
      {"%w of a non-error", Errorf("n %w", 4), "n %!w(int=4)", nullptr},
      {"%w of none", Errorf("n %w", Error()), "n %!w(<nil>)", nullptr},
      {"no operands", Errorf("100%"), "100%!(NOVERB)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.err, nullptr);
    if (c.text != nullptr) {
      EXPECT_STREQ(c.err->what(), c.text);
    }
    const std::exception* cause = Unwrap(*c.err);
    if (c.cause == nullptr) {
      EXPECT_EQ(cause, nullptr);
      // Without a cause Errorf falls back to New, so the result is exactly a std::runtime_error
      // and not a WrapError.
      EXPECT_EQ(typeid(*c.err), typeid(std::runtime_error));
    } else {
      ASSERT_NE(cause, nullptr);
      EXPECT_STREQ(cause->what(), c.cause);
    }
  }
  // the cause keeps its type and identity
  EXPECT_EQ(Unwrap(*Errorf("%w", base)), base.get());
  // An operand passed by value is copied under its own type, so it is still a ResponseError though
  // no longer the same object.
  EXPECT_NE(UnWrapResponse(*Unwrap(*Errorf("%w", ErrTooManyRequests))), nullptr);
  EXPECT_TRUE(Is(Errorf("%w", ErrTooManyRequests), ErrTooManyRequests));
}

TEST(Errorf, ExceptionCaughtByBaseReferenceKeepsItsType) {
  try {
    throw ErrInternalServer;
  } catch (const std::exception& e) {
    // Errorf sees the static type std::exception here. CauseOf notices that the dynamic type
    // differs and leaves the copy to CopyOf, which recognises a ResponseError.
    Error wrapped = Errorf("x: %w", e);
    ASSERT_NE(Unwrap(*wrapped), nullptr);
    EXPECT_NE(UnWrapResponse(*Unwrap(*wrapped)), nullptr);
    EXPECT_TRUE(Is(wrapped, ErrInternalServer));
  }
}

TEST(WithStack, KeepsTheTextAndNestsStacks) {
  EXPECT_EQ(WithStack(nullptr), nullptr);
  // Must stay directly above the call it counts to, as must line2 below.
  const int line1 = __LINE__ + 1;
  Error inner = WithStack(New("io"));
  const int line2 = __LINE__ + 1;
  Error outer = WithStack(Errorf("read: %w", inner));
  EXPECT_STREQ(inner->what(), "io");
  EXPECT_STREQ(outer->what(), "read: io");

  // The outer StackError prints its cause's detailed form first, which already ends with the inner
  // stack, and then appends its own.
  const std::string d = Detailed(*outer);
  EXPECT_EQ(d.rfind("read: io\n", 0), 0u) << d;
  // innermost stack first
  const auto at1 = d.find(Here(line1));
  const auto at2 = d.find(Here(line2));
  // Both positions must be asserted before they are compared: npos is the largest value, so a
  // missing second stack would otherwise pass the order check.
  ASSERT_NE(at1, std::string::npos) << d;
  ASSERT_NE(at2, std::string::npos) << d;
  EXPECT_LT(at1, at2) << d;
  // each frame: the function, then a tab and file:line
  EXPECT_NE(d.find("TestBody()\n\t"), std::string::npos) << d;

  // an error without a stack prints its text
  EXPECT_EQ(Detailed(*New("plain")), "plain");
  // Wrapping alone records no stack; only WithStack does.
  EXPECT_EQ(Detailed(*Errorf("a: %w", New("b"))), "a: b");
}

TEST(Throw, KeepsTypeTextAndCause) {
  const Error cause = New("disk full");
  try {
    Throw(Errorf("save failed: %w", cause));
    FAIL() << "nothing thrown";
  } catch (const WrapError& e) {
    EXPECT_STREQ(e.what(), "save failed: disk full");
    // The thrown WrapError is a copy, but copying it shares the cause pointer, so the address is
    // unchanged.
    EXPECT_EQ(Unwrap(e), cause.get());
  }
  try {
    // Throw picks the type from the object behind the pointer, so the catch below receives a
    // ResponseError although the parameter is a std::exception pointer.
    Throw(std::make_shared<ResponseError>(ErrNotFound));
    FAIL() << "nothing thrown";
  } catch (const ResponseError& e) {
    EXPECT_EQ(e.Code, 100030002);
    EXPECT_TRUE(Is(e, ErrNotFound));
  }
  EXPECT_THROW(Throw(New("plain")), std::runtime_error);
}

TEST(CurrentError, KeepsNonStandardExceptionsAsText) {
  try {
    // An int is no std::exception, so it ends in the catch-all of FromExceptionPtr.
    throw 42;
  } catch (...) {
    Error e = CurrentError();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->what(), "unknown exception");
  }
  // The handler has ended, so there is no current exception and the result is null.
  EXPECT_EQ(CurrentError(), nullptr);
}

}  // namespace
}  // namespace service::errors
