/*
 * Pins down what the lazy sequence adaptors yield and how often they pull from their source. Tests
 * that care about pulls build on a generator that bumps a counter owned by the test, then read
 * that counter once collect has drained the result. The others run on plain vectors and check
 * values, padding and the end of a sequence.
 */
#include "functional/seq.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelnor::functional {
namespace {

// A source that counts how many elements it was asked for.
Seq<int> counting_source(int length, int* reads) {
  // The position sits behind a shared_ptr because a lambda capturing by value cannot change its
  // captures, and copies of it then share one position. The counter is captured as a raw pointer,
  // so it must outlive the sequence.
  auto next = std::make_shared<int>(0);
  return Seq<int>([=]() -> std::optional<int> {
    // The end check comes before the counter, so asking an exhausted source adds no read: taking 7
    // of 3 elements counts 3.
    if (*next >= length) return std::nullopt;
    ++*reads;
    return (*next)++;
  });
}

TEST(SeqTest, TakeNeverReadsPastItsLastElement) {
  // With take 2 of 5, an adaptor that pulled once more before noticing its limit would show 3
  // reads instead of 2.
  struct Case { int take, length, reads; std::vector<int> out; } cases[] = {
      {0, 5, 0, {}}, {2, 5, 2, {0, 1}}, {5, 5, 5, {0, 1, 2, 3, 4}}, {7, 3, 3, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    int reads = 0;
    EXPECT_EQ(collect(take(c.take, counting_source(c.length, &reads))), c.out) << c.take;
    EXPECT_EQ(reads, c.reads) << "take " << c.take;
  }
}

TEST(SeqTest, PipelinesAreLazyUntilConsumed) {
  int reads = 0;
  auto doubled = map_([](int x) { return x * 2; }, counting_source(100, &reads));
  auto multiples_of_four = filter_([](int x) { return x % 4 == 0; }, std::move(doubled));
  EXPECT_EQ(reads, 0);
  auto first = take(2, std::move(multiples_of_four));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(collect(std::move(first)), (std::vector<int>{0, 4}));
  // The source gives 0, 1, 2, doubled to 0, 2, 4; the filter drops 2, so two results cost three
  // reads.
  EXPECT_EQ(reads, 3);
}

TEST(SeqTest, SkipAndRanges) {
  std::vector<int> numbers{1, 2, 3, 4};
  EXPECT_EQ(collect(skip(2, numbers)), (std::vector<int>{3, 4}));
  EXPECT_TRUE(collect(skip(9, numbers)).empty());
  EXPECT_EQ(collect(filter_guarded([](int x) { return x > 2; }, numbers)),
            (std::vector<int>{3, 4}));
  int sum = 0;
  for (int x : map_([](int x) { return x * 10; }, std::vector<int>{1, 2})) sum += x;
  EXPECT_EQ(sum, 30);
}

TEST(SeqTest, ChainFromIterable) {
  std::vector<std::vector<std::string>> parts{{"a", "b"}, {}, {"c"}};
  EXPECT_EQ(collect(chain_from_iterable(parts)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(collect(chain_from_iterable(std::vector<std::vector<int>>{})).empty());
}

TEST(SeqTest, TeeReadsSourceOnceAndBothCopiesYieldEverything) {
  int reads = 0;
  auto [left, right] = tee_(counting_source(4, &reads));
  EXPECT_EQ(collect(std::move(left)), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(collect(std::move(right)), (std::vector<int>{0, 1, 2, 3}));
  // The left copy is drained before the right one starts, so all four values must be kept for the
  // right.
  EXPECT_EQ(reads, 4);
}

TEST(SeqTest, TeeCopiesCanInterleave) {
  auto [left, right] = tee_(std::vector<int>{1, 2, 3});
  EXPECT_EQ(left.next(), 1);
  EXPECT_EQ(right.next(), 1);
  EXPECT_EQ(right.next(), 2);
  EXPECT_EQ(left.next(), 2);
  EXPECT_EQ(left.next(), 3);
  EXPECT_EQ(right.next(), 3);
  EXPECT_EQ(left.next(), std::nullopt);
  EXPECT_EQ(right.next(), std::nullopt);
}

TEST(SeqTest, ZipLongestPadsTheShorterSide) {
  auto zipped = collect(zip_longest_(std::pair{std::vector<int>{1, 2},
                                               std::vector<std::string>{"a", "b", "c"}}));
  // An assertion that stops the test, since the lines below index up to element 2.
  ASSERT_EQ(zipped.size(), 3u);
  EXPECT_EQ(zipped[0], (std::pair{std::optional<int>{1}, std::optional<std::string>{"a"}}));
  EXPECT_EQ(zipped[2].first, std::nullopt);
  EXPECT_EQ(zipped[2].second, "c");
}

TEST(SeqTest, UnzipReadsInputOnce) {
  int reads = 0;
  auto pairs = map_([](int x) { return std::pair{x, std::to_string(x)}; },
                    counting_source(3, &reads));
  auto [firsts, seconds] = unzip(std::move(pairs));
  EXPECT_EQ(collect(std::move(firsts)), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(collect(std::move(seconds)), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(reads, 3);
}

TEST(SeqTest, ExhaustedSourceIsNotAskedAgain) {
  int calls = 0;
  Seq<int> seq([&calls]() -> std::optional<int> {
    ++calls;
    return std::nullopt;
  });
  EXPECT_EQ(seq.next(), std::nullopt);
  EXPECT_EQ(seq.next(), std::nullopt);
  // The sequence remembers the first nullopt and answers the second call without running the
  // lambda.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zelnor::functional
