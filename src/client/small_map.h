#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace zelnor {

/// A map of a handful of entries that keeps insertion order (the order in which
/// versions and sizes are listed matters to callers). Lookups are linear.
template <typename K, typename V>
class SmallMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  SmallMap() = default;
  SmallMap(std::initializer_list<value_type> entries) {
    for (const auto& [key, value] : entries) insert_or_assign(key, value);
  }

  /// The value under `key`, or nullptr.
  [[nodiscard]] const V* find(const K& key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const value_type& entry) { return entry.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] V* find(const K& key) {
    return const_cast<V*>(static_cast<const SmallMap&>(*this).find(key));
  }
  [[nodiscard]] bool contains(const K& key) const { return find(key) != nullptr; }

  /// A new key goes to the end; an existing key keeps its place.
  void insert_or_assign(const K& key, V value) {
    for (auto& entry : entries_) {
      if (entry.first == key) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(key, std::move(value));
  }

  void reserve(size_t count) { entries_.reserve(count); }

  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }
  /// Keys must not be changed through these.
  [[nodiscard]] iterator begin() { return entries_.begin(); }
  [[nodiscard]] iterator end() { return entries_.end(); }

  friend bool operator==(const SmallMap& a, const SmallMap& b) = default;

 private:
  std::vector<value_type> entries_;
};

}  // namespace zelnor
