/*
 * Checks that call metadata and REST headers put into a context can be read back from it, with no
 * connection involved.
 */
#include "apiclient/apicontext/apicontext.h"

#include <gtest/gtest.h>

#include "apiclient/apitransport/apitransport.h"

namespace apiclient {
namespace {

TEST(ApiContextTest, TheMapReplacesEarlierOutgoingMetadataWithLowerCaseKeys) {
  auto first = apicontext::GetGrpcContext(service::context::Background(), {{"a", "1"}});
  auto ctx = apicontext::GetGrpcContext(first, {{"X-Request-Project", "p1"}, {"Authorization", "t"}});
  const apicontext::Metadata* md = apicontext::OutgoingMetadata(ctx);
  ASSERT_NE(md, nullptr);
  // Comparing the whole map also proves the replacement: a leftover "a" from first would make it
  // fail.
  EXPECT_EQ(*md, (apicontext::Metadata{{"authorization", "t"}, {"x-request-project", "p1"}}));
  EXPECT_EQ(apicontext::OutgoingMetadata(service::context::Background()), nullptr);
}

TEST(ApiTransportTest, TheTransportTravelsInTheContext) {
  EXPECT_EQ(apitransport::FromClientContext(service::context::Background()), nullptr);
  auto ctx = apitransport::NewClientContext(service::context::Background(), {{{"Request-Type", "user"}}});
  ASSERT_NE(apitransport::FromClientContext(ctx), nullptr);
  // The header name keeps its capitals here, unlike the metadata keys above, which are
  // lower-cased.
  EXPECT_EQ(apitransport::FromClientContext(ctx)->ReqHeader.at("Request-Type"), "user");
}

}  // namespace
}  // namespace apiclient
