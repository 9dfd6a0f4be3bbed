#include "app/auth/error_text.h"

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/exceptions.h"

namespace zelnor {
namespace {

using nlohmann::json;

// The longest reason shown as it is; longer ones are answers, not sentences.
constexpr std::size_t LONGEST_SENTENCE = 300;

void add_message(const json& item, std::vector<std::string>& words) {
  if (!item.is_object()) return;
  const auto found = item.find("message");
  if (found == item.end() || !found->is_string()) return;
  const std::string text = found->get<std::string>();
  if (text.empty()) return;
  for (const std::string& seen : words) {
    if (seen == text) return;
  }
  words.push_back(text);
}

// A reason that is the service's answer (a sign-in reply's body): the
// sentences it holds for people, joined; nothing when it holds none.
std::optional<std::string> sentences_in_answer(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  std::vector<std::string> words;
  for (const char* list : {"serviceErrors", "service_errors", "validationErrors"}) {
    const auto found = answer.find(list);
    if (found == answer.end() || !found->is_array()) continue;
    for (const json& item : *found) add_message(item, words);
  }
  if (words.empty()) {
    for (const char* field : {"errorMessage", "reason", "errorReason", "error"}) {
      const auto found = answer.find(field);
      if (found != answer.end() && found->is_string() && !found->get<std::string>().empty()) {
        words.push_back(found->get<std::string>());
        break;
      }
    }
  }
  if (words.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& text : words) joined += (joined.empty() ? "" : " ") + text;
  return joined;
}

bool is_answer_body(std::string_view reason) {
  return reason.size() > LONGEST_SENTENCE || reason.find('\n') != std::string_view::npos ||
         (!reason.empty() && (reason.front() == '{' || reason.front() == '[' || reason.front() == '<'));
}

// What the service said: its sentences, its reason and code as they are, or
// only the code when the reason is an answer without sentences (an HTML page).
std::string service_words(const TrelvaneAPIResponseException& error) {
  const std::string& reason = error.reason();
  if (!is_answer_body(reason)) return error.what();
  if (auto sentences = sentences_in_answer(json::parse(reason, nullptr, false))) return *sentences;
  const std::optional<std::string> code = error.code_as_text();
  return code ? "an answer without explanation, status " + *code : "an answer without explanation";
}

std::optional<std::string> cause_text(const TrelvaneException& error) {
  if (!error.cause()) return std::nullopt;
  try {
    std::rethrow_exception(error.cause());
  } catch (const std::exception& cause) {
    const std::string text = cause.what();
    if (!text.empty() && text != error.what()) return text;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

std::string readable_error(const std::exception& error) {
  if (const auto* login = dynamic_cast<const TrelvaneFailedLoginException*>(&error)) {
    return "Sign-in failed: " + login->message() + " (Apple: " + service_words(login->error()) + ")";
  }
  if (const auto* answer = dynamic_cast<const TrelvaneAPIResponseException*>(&error)) {
    if (!is_answer_body(answer->reason())) return answer->what();
    return "The iCloud service refused the request: " + service_words(*answer);
  }
  if (const auto* connection = dynamic_cast<const TrelvaneConnectionErrorException*>(&error)) {
    if (auto cause = cause_text(*connection)) return std::string(connection->what()) + " (" + *cause + ")";
  }
  return error.what();
}

}  // namespace zelnor
