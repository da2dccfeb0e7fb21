// SPDX-License-Identifier: Apache-2.0
#include "orvane/responses.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Typed suite: every test below runs once for each of the four record types in Records.
template <typename Record>
class ResultRecordTest : public ::testing::Test {};

// Reads each record's product field, whatever it is called.
std::string product(const RegisterResponse& r) { return r.jwt; }
std::string product(const LoginResponse& r) { return r.jwt; }
std::string product(const RemoteLoginResponse& r) { return r.accessCode; }
std::string product(const RegistrationCodeResponse& r) { return r.registrationCode; }

using Records = ::testing::Types<RegisterResponse, LoginResponse, RemoteLoginResponse, RegistrationCodeResponse>;
TYPED_TEST_SUITE(ResultRecordTest, Records);

TYPED_TEST(ResultRecordTest, FactoriesSetOnlyTheirFields) {
  const TypeParam fresh;
  EXPECT_FALSE(fresh.success);
  // Concatenating the three strings checks all of them with one assertion, since any non-empty one
  // makes the sum non-empty.
  EXPECT_EQ(fresh.errorCode + fresh.errorMessage + product(fresh), "");

  const TypeParam ok = TypeParam::buildSuccess("product");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(product(ok), "product");
  EXPECT_EQ(ok.errorCode + ok.errorMessage, "");

  // An empty product still counts as success: success is its own flag, not inferred from the
  // product field.
  const TypeParam empty = TypeParam::buildSuccess("");
  EXPECT_TRUE(empty.success);
  EXPECT_EQ(product(empty), "");

  const TypeParam failed = TypeParam::buildFailure("went wrong");
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.errorMessage, "went wrong");
  EXPECT_EQ(failed.errorCode + product(failed), "");
}

TYPED_TEST(ResultRecordTest, FailureFromAnErrorCarriesItsKindStatusAndDetail) {
  // The Error's message becomes errorMessage, its kind becomes the textual errorCode, and its HTTP
  // status and detail copy across; the domain and the number 1 are not checked here.
  Error error{"NSURLErrorDomain", 1, "parse response error", ErrorKind::serverUnavailable, 502};
  error.detail = "expected a JSON object from https://h/api/x, got text/html (3 bytes, status 502)";
  const TypeParam failed = TypeParam::buildFailure(error);
  EXPECT_EQ(failed.errorMessage, "parse response error");
  EXPECT_EQ(failed.errorCode, "server_unavailable");
  EXPECT_EQ(failed.httpStatus, 502);
  EXPECT_EQ(failed.detail, error.detail);
}

TYPED_TEST(ResultRecordTest, ReadableThroughTheSharedBase) {
  const TypeParam failed = TypeParam::buildFailure("m");
  // Binding a base reference shows each record derives from BaseResponse and keeps success and
  // errorMessage there.
  const BaseResponse& base = failed;
  EXPECT_FALSE(base.success);
  EXPECT_EQ(base.errorMessage, "m");
}

}  // namespace
}  // namespace orvane
