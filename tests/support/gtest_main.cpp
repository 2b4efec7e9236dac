// The main of every test binary. CTest learns of skipped cases from the exit
// code alone: a binary exits with VESPRIN_SKIP_EXIT_CODE only when some cases
// skipped and none failed, so a skipped case can never hide a failed one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (rc != 0) return rc;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (unit.failed_test_count() > 0 || unit.ad_hoc_test_result().Failed()) return 1;
  if (unit.skipped_test_count() > 0) return VESPRIN_SKIP_EXIT_CODE;
  return 0;
}
