#pragma once

// Lazy sequences. A Seq pulls one element at a time from its source and asks
// for the next element only when the consumer does, so a pipeline over a paged
// query fetches only the pages that are consumed.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelnor::functional {

/// A single-pass lazy sequence of T. Move-only: two owners of one source would
/// each see part of it (use tee_ for two independent passes).
template <typename T>
class Seq {
 public:
  using value_type = T;
  using Pull = std::function<std::optional<T>()>;

  Seq() = default;
  /// REQUIRES: `pull` returns the next element, or nothing at the end.
  explicit Seq(Pull pull) : pull_(std::move(pull)) {}

  Seq(Seq&&) noexcept = default;
  Seq& operator=(Seq&&) noexcept = default;
  Seq(const Seq&) = delete;
  Seq& operator=(const Seq&) = delete;

  /// The next element, or nothing once exhausted. The source is never asked
  /// again after it has said it is exhausted.
  std::optional<T> next() {
    if (done_ || !pull_) return std::nullopt;
    auto element = pull_();
    if (!element) {
      done_ = true;
      pull_ = nullptr;  // releases the source early
    }
    return element;
  }

  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;

    iterator() = default;
    explicit iterator(Seq* seq) : seq_(seq), current_(seq->next()) {}
    const T& operator*() const { return *current_; }
    const T* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = seq_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.current_; }

   private:
    Seq* seq_ = nullptr;
    std::optional<T> current_;
  };

  /// Reads the first element. A Seq is iterated once.
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  Pull pull_;
  bool done_ = false;
};

template <typename T>
struct is_seq : std::false_type {};
template <typename T>
struct is_seq<Seq<T>> : std::true_type {};

/// The element type of a Seq or of any other input range.
template <typename R>
using element_t = std::ranges::range_value_t<std::remove_cvref_t<R>>;

/// Turns any input range into a Seq. An lvalue range is borrowed (it must
/// outlive the Seq); an rvalue range is moved into the Seq. A Seq is passed on.
template <typename R>
Seq<element_t<R>> as_seq(R&& range) {
  using T = element_t<R>;
  using Range = std::remove_cvref_t<R>;
  if constexpr (is_seq<Range>::value && !std::is_lvalue_reference_v<R>) {
    return std::move(range);
  } else {
    // A borrowed range keeps its constness; an owned one is ours to iterate.
    using Stored = std::conditional_t<std::is_lvalue_reference_v<R>, std::remove_reference_t<R>, Range>;
    std::shared_ptr<Stored> owned;
    Stored* source;
    if constexpr (std::is_lvalue_reference_v<R>) {
      source = &range;
    } else {
      owned = std::make_shared<Stored>(std::move(range));
      source = owned.get();
    }
    using It = std::ranges::iterator_t<Stored&>;
    struct State {
      std::shared_ptr<Stored> owned;
      Stored* source;
      std::optional<It> it;
    };
    auto state = std::make_shared<State>(State{std::move(owned), source, std::nullopt});
    // The iterator is advanced only when the next element is asked for, so
    // the element after the last one consumed is never produced.
    return Seq<T>([state]() -> std::optional<T> {
      if (!state->it) {
        state->it = std::ranges::begin(*state->source);
      } else {
        ++*state->it;
      }
      if (*state->it == std::ranges::end(*state->source)) return std::nullopt;
      return T(**state->it);
    });
  }
}

/// f applied to each element, in order.
template <typename F, typename R>
auto map_(F f, R&& seq) {
  using U = std::decay_t<std::invoke_result_t<F&, const element_t<R>&>>;
  auto source = std::make_shared<Seq<element_t<R>>>(as_seq(std::forward<R>(seq)));
  return Seq<U>([f, source]() mutable -> std::optional<U> {
    auto element = source->next();
    if (!element) return std::nullopt;
    return f(*element);
  });
}

/// The elements for which pred is true, in order.
template <typename P, typename R>
Seq<element_t<R>> filter_(P pred, R&& seq) {
  using T = element_t<R>;
  auto source = std::make_shared<Seq<T>>(as_seq(std::forward<R>(seq)));
  return Seq<T>([pred, source]() mutable -> std::optional<T> {
    while (auto element = source->next()) {
      if (pred(*element)) return element;
    }
    return std::nullopt;
  });
}

/// Same as filter_; the types already say what the predicate guarantees.
template <typename P, typename R>
Seq<element_t<R>> filter_guarded(P pred, R&& seq) {
  return filter_(std::move(pred), std::forward<R>(seq));
}

/// The first n elements; the element after the n-th is never read.
template <typename R>
Seq<element_t<R>> take(std::ptrdiff_t n, R&& seq) {
  using T = element_t<R>;
  auto source = std::make_shared<Seq<T>>(as_seq(std::forward<R>(seq)));
  auto taken = std::make_shared<std::ptrdiff_t>(0);
  return Seq<T>([n, source, taken]() -> std::optional<T> {
    if (*taken >= n) return std::nullopt;
    ++*taken;
    return source->next();
  });
}

/// All elements after the first n (none if the sequence is shorter).
template <typename R>
Seq<element_t<R>> skip(std::ptrdiff_t n, R&& seq) {
  using T = element_t<R>;
  auto source = std::make_shared<Seq<T>>(as_seq(std::forward<R>(seq)));
  auto skipped = std::make_shared<bool>(false);
  return Seq<T>([n, source, skipped]() -> std::optional<T> {
    if (!*skipped) {
      *skipped = true;
      for (std::ptrdiff_t i = 0; i < n; ++i) {
        if (!source->next()) return std::nullopt;
      }
    }
    return source->next();
  });
}

/// The elements of each inner sequence in turn.
template <typename R>
auto chain_from_iterable(R&& seqs) {
  using Inner = element_t<R>;
  using T = element_t<Inner>;
  auto outer = std::make_shared<Seq<Inner>>(as_seq(std::forward<R>(seqs)));
  auto inner = std::make_shared<std::optional<Seq<T>>>();
  return Seq<T>([outer, inner]() -> std::optional<T> {
    while (true) {
      if (*inner) {
        if (auto element = (*inner)->next()) return element;
      }
      auto next_inner = outer->next();
      if (!next_inner) return std::nullopt;
      inner->emplace(as_seq(std::move(*next_inner)));
    }
  });
}

/// Two independent sequences that both yield every element of seq. The source
/// is read once; an element is kept until both copies have passed it.
template <typename R>
std::pair<Seq<element_t<R>>, Seq<element_t<R>>> tee_(R&& seq) {
  using T = element_t<R>;
  struct State {
    Seq<T> source;
    std::deque<T> buffer;
    std::size_t first_index = 0;  // index in the source of buffer.front()
    std::size_t position[2] = {0, 0};
  };
  auto state = std::make_shared<State>(State{as_seq(std::forward<R>(seq)), {}, 0, {0, 0}});
  auto side = [state](int me) {
    return Seq<T>([state, me]() -> std::optional<T> {
      std::size_t& pos = state->position[me];
      std::size_t offset = pos - state->first_index;
      std::optional<T> element;
      if (offset < state->buffer.size()) {
        element = state->buffer[offset];
      } else {
        element = state->source.next();
        if (!element) return std::nullopt;
        state->buffer.push_back(*element);
      }
      ++pos;
      std::size_t slowest = std::min(state->position[0], state->position[1]);
      while (state->first_index < slowest) {
        state->buffer.pop_front();
        ++state->first_index;
      }
      return element;
    });
  };
  return {side(0), side(1)};
}

/// Pairs of corresponding elements until both sides are exhausted; the
/// shorter side is padded with nothing.
template <typename P>
auto zip_longest_(P&& pair_of_seqs) {
  using A = element_t<decltype(std::get<0>(std::forward<P>(pair_of_seqs)))>;
  using B = element_t<decltype(std::get<1>(std::forward<P>(pair_of_seqs)))>;
  using Out = std::pair<std::optional<A>, std::optional<B>>;
  auto left = std::make_shared<Seq<A>>(as_seq(std::get<0>(std::forward<P>(pair_of_seqs))));
  auto right = std::make_shared<Seq<B>>(as_seq(std::get<1>(std::forward<P>(pair_of_seqs))));
  return Seq<Out>([left, right]() -> std::optional<Out> {
    auto a = left->next();
    auto b = right->next();
    if (!a && !b) return std::nullopt;
    return Out{std::move(a), std::move(b)};
  });
}

/// A pair of sequences: the first elements and the second elements. The
/// input is read once.
template <typename R>
auto unzip(R&& pairs) {
  auto [left, right] = tee_(std::forward<R>(pairs));
  auto firsts = map_([](const auto& p) { return std::get<0>(p); }, std::move(left));
  auto seconds = map_([](const auto& p) { return std::get<1>(p); }, std::move(right));
  return std::pair{std::move(firsts), std::move(seconds)};
}

/// Reads a whole sequence into a container (vector by default).
template <template <typename...> class C = std::vector, typename R>
auto collect(R&& seq) {
  C<element_t<R>> out;
  for (auto&& element : as_seq(std::forward<R>(seq))) out.push_back(element);
  return out;
}

}  // namespace zelnor::functional
