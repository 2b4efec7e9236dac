// One record's values in the order they were published, end to end: a burst
// of values of one record reaches a "data" subscriber in that order, and the
// last one is the value the refresh leaves in SQL.
#include <gtest/gtest.h>

#include "tests/system/system_fixture.h"

namespace {

using namespace tests::system;

TEST_F(System, OneRecordsValuesArriveInOrderAndTheLastLandsInSql) {
  service_->Start();
  const std::string& p = project_;
  const std::vector<std::string> topic = {"data", p, "meter", "r1"};
  auto c = Subscribe("data", "admin", R"([{"tableId":"meter","id":"r1","allTag":true}])");
  // Registered once its first value comes back.
  ASSERT_EQ(Value::parse(PublishUntilFrame(*c, topic, R"({"fields":{"a":-1,"b":-1}})"))["data"]["fields"]["b"], -1);

  constexpr int kCount = 3000;
  std::thread burst([&] {
    for (int i = 0; i < kCount; ++i) {
      const std::string v = std::to_string(i);
      Publish(topic, R"({"fields":{"a":)" + v + R"(,"b":)" + v + "}}");
    }
  });
  std::vector<int> got;
  try {
    while (got.empty() || got.back() < kCount - 1) {
      const int b = c->ReadJSON()["data"]["fields"]["b"].get<int>();
      if (b >= 0) got.push_back(b);  // a repeat of the first value may still come
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "after " << got.size() << " frames (the last " << (got.empty() ? -1 : got.back())
                  << "): " << e.what();
  }
  burst.join();
  std::size_t inversions = 0;
  for (std::size_t i = 1; i < got.size(); ++i) inversions += got[i] <= got[i - 1];
  EXPECT_EQ(inversions, 0u) << "values of one record out of order";
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), kCount - 1);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kCount)) << "values lost on the way";

  std::optional<Value> row;
  EXPECT_TRUE(Eventually([&] { return (row = Row("meter", "r1")) && (*row)["fa"] == kCount - 1; }))
      << "the refresh left " << (row ? row->dump() : "no row");
  // And it stays there: no older value lands after it.
  std::this_thread::sleep_for(1500ms);
  row = Row("meter", "r1");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["fa"], kCount - 1) << row->dump();
}

}  // namespace
