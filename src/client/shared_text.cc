/*
 * Copies text into one reference-counted buffer, which copies of the SharedText then share; empty
 * text allocates nothing.
 */
#include "client/shared_text.h"

#include <algorithm>

namespace zelnor {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  auto buffer = std::make_shared_for_overwrite<char[]>(text.size());
  std::copy(text.begin(), text.end(), buffer.get());
  // Must precede the move below, which empties `buffer`.
  text_ = std::string_view(buffer.get(), text.size());
  owner_ = std::move(buffer);
}

}  // namespace zelnor
