// An album page read by the lean reader and as a tree gives the same masters,
// names and sync token.

#include "client/album_page.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/listing_page.h"
#include "support/log_capture.h"

namespace zelnor {
namespace {

std::string record_pair(const std::string& n) {
  return R"({"recordName":"A)" + n + R"(","recordType":"CPLAsset","fields":{"masterRef":{"value":{"recordName":"M)" +
         n + R"("}}}},{"recordName":"M)" + n + R"(","recordType":"CPLMaster","fields":{}})";
}

TEST(AlbumPageTest, LeanAndTreePagesAgreeOnNamesAndSyncToken) {
  const std::string records = R"("records":[)" + record_pair("1") + "," + record_pair("2") +
                              R"(,{"recordType":"CPLMaster","fields":{}}])";
  const struct {
    const char* name;
    std::string page;
    std::optional<std::string> token;
  } cases[] = {
      {"token", R"({"syncToken":"T1",)" + records + "}", "T1"},
      {"token after the records", "{" + records + R"(,"syncToken":"T\u00e9"})", "T\xc3\xa9"},
      {"repeated token", R"({"syncToken":"old",)" + records + R"(,"syncToken":"new"})", "new"},
      {"token not a text", R"({"syncToken":5,)" + records + "}", std::nullopt},
      {"no token", "{" + records + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.page;
    auto lean_page = listing::read_page(body);
    ASSERT_NE(lean_page, nullptr);
    AlbumPage lean(std::move(lean_page));
    AlbumPage tree(nlohmann::ordered_json::parse(c.page));
    EXPECT_EQ(lean.sync_token(), c.token);
    EXPECT_EQ(tree.sync_token(), c.token);
    ASSERT_EQ(lean.size(), 3u);
    ASSERT_EQ(tree.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lean.master_name(i), tree.master_name(i)) << i;
    EXPECT_EQ(lean.master_name(2), "");
    testing::LogCapture log;
    EXPECT_EQ(lean.take_asset(1)->id(), "M2");
    EXPECT_EQ(tree.take_asset(1)->id(), "M2");
    EXPECT_FALSE(lean.take_asset(2));
    EXPECT_FALSE(tree.take_asset(2));
  }
}

}  // namespace
}  // namespace zelnor
