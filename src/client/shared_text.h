#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zelnor {

/// Immutable text whose bytes its copies share: a copy costs no allocation and
/// stays valid on its own, on any thread, however long the original lives.
class SharedText {
 public:
  SharedText() = default;
  // Implicit both ways, so it reads and is written like the text it holds;
  // a std::string of it is asked for by name (str()), being an allocation.
  /// A copy of `text` in a buffer of its own (none when it is empty).
  SharedText(std::string_view text);
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  /// `text` within bytes that `owner` keeps alive.
  /// REQUIRES: `text` lies in those bytes, and they never change.
  SharedText(std::shared_ptr<const void> owner, std::string_view text) noexcept
      : owner_(std::move(owner)), text_(text) {}

  [[nodiscard]] std::string_view view() const noexcept { return text_; }
  operator std::string_view() const noexcept { return text_; }
  [[nodiscard]] std::string str() const { return std::string(text_); }
  [[nodiscard]] bool empty() const noexcept { return text_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return text_.size(); }

  // One overload per kind of text, so that comparing with any of them is never ambiguous.
  friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.text_ == b.text_; }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.text_ == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.text_ == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.text_ == b; }

  friend std::string operator+(std::string a, const SharedText& b) {
    a += b.text_;
    return a;
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.text_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view text_;
};

}  // namespace zelnor
