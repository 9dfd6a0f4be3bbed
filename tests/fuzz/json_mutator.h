#pragma once

// A structure-aware mutator for targets whose input is one JSON document: it
// changes the tree (a value of another type, a member gone, a node copied
// elsewhere) so that every field gets tried missing and with the wrong type,
// which byte flips on JSON text rarely reach. Text that is not JSON falls
// back to libFuzzer's own byte mutations.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace zelnor::fuzz {

namespace detail {

using Json = nlohmann::ordered_json;

struct Node {
  Json* value;
  Json* parent;  // nullptr for the root
};

inline void collect(Json& value, Json* parent, std::vector<Node>& out) {
  out.push_back({&value, parent});
  if (value.is_structured()) {
    for (auto& child : value) collect(child, &value, out);
  }
}

inline Json interesting_scalar(std::mt19937& rng, const std::vector<Node>& nodes) {
  switch (rng() % 12) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return 0;
    case 3: return -1;
    case 4: return std::numeric_limits<std::int64_t>::max();
    case 5: return std::numeric_limits<std::int64_t>::min();
    case 6: return std::numeric_limits<std::uint64_t>::max();
    case 7: return (rng() % 2 == 0) ? 1e308 : -0.5;
    case 8: return "";
    case 9: return std::to_string(static_cast<std::int64_t>(rng()) - 0x7fffffff);
    case 10: {
      // A text that another node holds: names and values from the seeds.
      const Json& other = *nodes[rng() % nodes.size()].value;
      if (other.is_string()) return other;
      return other.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    default: return static_cast<std::int64_t>(rng() % 2000) - 1000;
  }
}

inline void mutate_tree(Json& root, std::mt19937& rng) {
  std::vector<Node> nodes;
  collect(root, nullptr, nodes);
  const Node target = nodes[rng() % nodes.size()];
  Json& value = *target.value;
  switch (rng() % 8) {
    case 0:  // drop the node from its parent
      if (target.parent != nullptr) {
        if (target.parent->is_object()) {
          for (auto it = target.parent->begin(); it != target.parent->end(); ++it) {
            if (&*it == &value) {
              target.parent->erase(it);
              break;
            }
          }
        } else {
          for (std::size_t i = 0; i < target.parent->size(); ++i) {
            if (&(*target.parent)[i] == &value) {
              target.parent->erase(i);
              break;
            }
          }
        }
        return;
      }
      value = nullptr;
      return;
    case 1:
      value = Json::array();
      return;
    case 2:
      value = Json::object();
      return;
    case 3: {  // the same value wrapped in a list or a map
      Json inner = value;
      value = (rng() % 2 == 0) ? Json::array({inner}) : Json{{"value", inner}};
      return;
    }
    case 4: {  // a copy of another node
      Json copy = *nodes[rng() % nodes.size()].value;
      value = std::move(copy);
      return;
    }
    case 5:  // byte mutations inside a text
      if (value.is_string()) {
        std::string text = value.get<std::string>();
        text.resize(text.size() + 16);
        text.resize(LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(text.data()), text.size() - 16, text.size()));
        value = text;
        return;
      }
      [[fallthrough]];
    default:
      value = interesting_scalar(rng, nodes);
      return;
  }
}

}  // namespace detail

/// Mutates `data` (a JSON text) in place; returns the new size.
inline size_t mutate_json(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::mt19937 rng(seed);
  if (rng() % 4 != 0) {
    auto root = detail::Json::parse(data, data + size, nullptr, false);
    if (!root.is_discarded()) {
      const unsigned rounds = 1 + rng() % 3;
      for (unsigned i = 0; i < rounds; ++i) detail::mutate_tree(root, rng);
      // A text mutated byte-wise need not be UTF-8 any more.
      const std::string text = root.dump(-1, ' ', false, detail::Json::error_handler_t::replace);
      if (text.size() <= max_size) {
        std::memcpy(data, text.data(), text.size());
        return text.size();
      }
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace zelnor::fuzz

/// Defines the custom mutator of a target whose input is JSON.
#define ZELNOR_FUZZ_JSON_MUTATOR                                                                  \
  extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,         \
                                            unsigned int seed) {                                 \
    return zelnor::fuzz::mutate_json(data, size, max_size, seed);                                 \
  }
