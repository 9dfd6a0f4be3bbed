// A walk with listing pages in flight, run as a user runs it: the same
// decisions as one page at a time, and never a pass that passes for complete
// with assets missing.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

std::string name_of(int index) { return "P" + std::to_string(10000 + index); }

// 2,350 photos a minute apart (pages of 100 and a short last page), and 3
// newer ones that start in Recently Deleted.
json growing_library() {
  json assets = json::array();
  for (int i = 0; i < 2350; ++i) {
    assets.push_back(text_asset(name_of(i), "IMG_" + std::to_string(10000 + i) + ".JPG", BASE_MS - i * 60'000LL,
                                {{"original", text_version("photo " + std::to_string(i))}}));
  }
  for (int i = 0; i < 3; ++i) {
    json arriving = text_asset("NEW" + std::to_string(i), "NEW_" + std::to_string(i) + ".JPG",
                               BASE_MS + (i + 1) * 60'000LL, {{"original", text_version("new")}});
    arriving["deleted"] = true;
    assets.push_back(arriving);
  }
  return assets;
}

json change_before_page(int skip, const json& changes) {
  return {{"kind", "change"}, {"path", "/records/query"}, {"body_contains", "startRank"},
          {"skip", skip}, {"changes", changes}};
}

TEST_F(EndToEndTest, PagesInFlightPrintTheFilesOfOnePageAtATime) {
  std::vector<std::string> printed;
  for (const char* in_flight : {"1", "4"}) {
    start(growing_library());
    // A new stand-in knows no earlier session: each run signs in afresh.
    for (const auto& entry : fs::directory_iterator(cookies_.path())) fs::remove_all(entry.path());
    // Three photos arrive at the top, then the two newest leave, while the
    // walk is under way: the ranks of later pages move, once up, once down.
    standin_->add_fault(json::array(
        {change_before_page(10, {{{"op", "restore"}, {"assets", {"NEW0", "NEW1", "NEW2"}}}}),
         change_before_page(20, {{{"op", "delete"}, {"assets", {name_of(0), name_of(1)}}}})}));
    const ZelnorResult result = zelnor({"--parallel-listing", in_flight}, {"--only-print-filenames"});
    EXPECT_EQ(result.status, 0) << in_flight << result.err;
    printed.push_back(result.out);
  }
  EXPECT_EQ(count_lines_with(printed[0], "IMG_"), 2350);
  EXPECT_EQ(count_lines_with(printed[1], "IMG_"), 2350);
  EXPECT_TRUE(printed[0] == printed[1]) << "the files printed at 1 and 4 pages in flight differ";
}

TEST_F(EndToEndTest, AWalkThatMissedAssetsSaysSoEndsThreeAndKeepsNoToken) {
  json assets = json::array();
  for (int i = 0; i < 350; ++i) {
    assets.push_back(text_asset(name_of(i), "IMG_" + std::to_string(10000 + i) + ".JPG", BASE_MS - i * 60'000LL,
                                {{"original", text_version("photo " + std::to_string(i))}}));
  }
  start(assets);
  // Every answer to the page that starts at rank 198 is empty.
  standin_->add_fault({{"path", "/records/query"}, {"body_contains", R"("type": "INT64", "value": 198})"},
                       {"status", 200}, {"body", {{"records", json::array()}}}, {"times", 0}});
  const ZelnorResult missed = zelnor({"--parallel-listing", "4"});
  EXPECT_EQ(missed.status, 3) << missed.out;
  EXPECT_EQ(count_lines_with(missed.out, "ERROR    Listing incomplete: "), 1) << missed.out;
  EXPECT_EQ(count_lines_with(missed.out, " of 350 assets seen"), 1) << missed.out;
  // No change token came of it: the next pass walks again, and with the
  // listing whole it completes.
  standin_->clear_faults();
  const ZelnorResult again = zelnor({});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(count_lines_with(again.out, "Walking the whole library"), 1) << again.out;
  EXPECT_EQ(tree().size(), 350u);
}

}  // namespace
}  // namespace zelnor::testing
