/*
 * Reports the state of the run in two forms, both read from the StatusExchange. metrics_text()
 * writes the Prometheus text format: pass counts by kind, then a table of per-account metrics that
 * a single loop prints, then two samples about the process itself. health_problem() gives one
 * sentence saying what is wrong, or nothing when there is no problem to tell; a question waiting
 * for an answer comes before any failed pass.
 */
#include "app/web/monitoring.h"

#include <ctime>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "app/settings/version_info.h"
#include "app/status/status.h"

namespace zelnor {
namespace {

// A label value as the text format wants it: backslash, quote and newline escaped.
std::string label_value(std::string_view text) {
  std::string out;
  // Escaping is done in one pass over the input, so a backslash added for a quote is not itself
  // escaped again: a"b becomes a\"b.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// One family of per-account samples; an account without a value has no sample.
struct AccountMetric {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  std::function<std::optional<std::string>(const AccountFigures&)> value;
};

// Always holds a value, so a count of zero is still printed as a sample; the optional is there to
// fit AccountMetric::value.
std::optional<std::string> whole(long long value) { return std::to_string(value); }

// Three decimals keep milliseconds: 12.5 is written as 12.500. A time that was never set stays
// absent and does not turn into 0, which would read as 1970.
std::optional<std::string> seconds(const std::optional<double>& value) {
  if (!value) return std::nullopt;
  return fmt::format("{:.3f}", *value);
}

// Goes out once for each family, ahead of its samples, so callers write it before they loop over
// the accounts.
void family_head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// "2026-01-02 03:04:05" in local time, as the log writes it.
std::string local_time(double seconds_since_epoch) {
  // The cast drops the fraction of a second.
  const auto when = static_cast<std::time_t>(seconds_since_epoch);
  std::tm local{};
  // localtime_r() fills the caller's own struct, where localtime() would share one between
  // threads. tm_year counts from 1900 and tm_mon from 0, so 126 and 0 come out as 2026-01.
  localtime_r(&when, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string_view awaited_text(Status status) {
  // Every status other than NEED_MFA reads as a password, so call this only for a status that
  // waits for one of the two.
  return status == Status::NEED_MFA ? "a verification code" : "a password";
}

}  // namespace

std::string metrics_text(const StatusExchange& exchange) {
  // The accounts are fetched once into a local list, so all families below describe the same
  // accounts with the same figures.
  const std::vector<AccountFigures> accounts = exchange.get_figures().accounts();
  const std::optional<AwaitedAnswer> awaited = exchange.awaited_answer();
  const std::vector<AccountMetric> metrics{
      {"zelnor_last_pass_start_timestamp_seconds", "gauge", "When the account's last pass started.",
       [](const AccountFigures& a) { return seconds(a.last_pass_start); }},
      {"zelnor_last_pass_end_timestamp_seconds", "gauge", "When the account's last pass ended.",
       [](const AccountFigures& a) { return seconds(a.last_pass_end); }},
      {"zelnor_last_pass_status", "gauge",
       "How the account's last pass ended: 0 well, 1 failed, 3 some files could not be downloaded.",
       [](const AccountFigures& a) -> std::optional<std::string> {
         // An account with no finished pass gets no sample, since a 0 here would claim that its
         // pass went well.
         if (!a.last_pass_status) return std::nullopt;
         return std::to_string(*a.last_pass_status);
       }},
      {"zelnor_files_downloaded_total", "counter", "Files downloaded.",
       [](const AccountFigures& a) { return whole(a.files.downloaded); }},
      {"zelnor_files_failed_total", "counter", "Files that could not be downloaded.",
       [](const AccountFigures& a) { return whole(a.files.failed); }},
      {"zelnor_files_present_total", "counter", "Files found already on disk.",
       [](const AccountFigures& a) { return whole(a.files.present); }},
      {"zelnor_cloud_deletions_total", "counter", "Assets deleted in iCloud.",
       [](const AccountFigures& a) { return whole(a.files.cloud_deletions); }},
      {"zelnor_local_deletions_total", "counter", "Local files deleted because their assets were deleted.",
       [](const AccountFigures& a) { return whole(a.files.local_deletions); }},
      {"zelnor_bytes_downloaded_total", "counter", "Bytes received in downloads.",
       [](const AccountFigures& a) { return std::optional<std::string>(std::to_string(a.bytes_downloaded)); }},
      {"zelnor_assets_seen_total", "counter", "Assets walked in the library.",
       [](const AccountFigures& a) { return whole(a.files.assets_seen); }},
      {"zelnor_awaiting_input", "gauge", "1 while the run waits for a password or code for the account.",
       [&awaited](const AccountFigures& a) {
         // A question that names no account matches none of them, so every account then shows 0.
         return whole(awaited && awaited->account == a.account ? 1 : 0);
       }},
  };

  std::string out;
  // Passes by kind: a delta read the library's changes, a full walk its whole
  // listing, and `other` ended before doing either (sign-in, listings).
  family_head(out, "zelnor_passes_total", "counter", "Account passes that have ended, by kind.");
  for (const AccountFigures& account : accounts) {
    const std::string name = label_value(account.account);
    out += fmt::format("zelnor_passes_total{{account=\"{}\",kind=\"delta\"}} {}\n", name, account.delta_passes);
    out += fmt::format("zelnor_passes_total{{account=\"{}\",kind=\"full\"}} {}\n", name, account.full_walks);
    // The remainder after the two known kinds: 10 passes with 6 deltas and 3 full walks leave 1.
    // The three samples therefore add up to the account's passes.
    out += fmt::format("zelnor_passes_total{{account=\"{}\",kind=\"other\"}} {}\n", name,
                       account.passes - account.delta_passes - account.full_walks);
  }
  // Families are the outer loop and accounts the inner one, because the format wants all samples
  // of a family together under its head.
  for (const AccountMetric& metric : metrics) {
    family_head(out, metric.name, metric.type, metric.help);
    for (const AccountFigures& account : accounts) {
      if (auto value = metric.value(account)) {
        out += fmt::format("{}{{account=\"{}\"}} {}\n", metric.name, label_value(account.account), *value);
      }
    }
  }
  family_head(out, "zelnor_start_time_seconds", "gauge", "When the process started.");
  out += fmt::format("zelnor_start_time_seconds {:.3f}\n", exchange.get_figures().start_time());
  family_head(out, "zelnor_build_info", "gauge", "The running version; the value is always 1.");
  // The version travels as a label because a sample's value can only be a number.
  out += fmt::format("zelnor_build_info{{version=\"{}\"}} 1\n", label_value(kVersionInfo.version));
  return out;
}

std::optional<std::string> health_problem(const StatusExchange& exchange) {
  // Without an account name the prefix is empty and the sentence starts at "waiting for".
  if (const std::optional<AwaitedAnswer> awaited = exchange.awaited_answer()) {
    return fmt::format("{}waiting for {} on the web page since {}",
                       awaited->account ? *awaited->account + ": " : std::string(), awaited_text(awaited->status),
                       local_time(awaited->since));
  }
  for (const AccountFigures& account : exchange.get_figures().accounts()) {
    // No finished pass, 0 and 3 are not problems here: 3 means the pass ended with some files not
    // downloaded. The first account with any other status is the one reported, so with statuses 0,
    // 3, 1, 1 the third is named and the fourth is not.
    if (!account.last_pass_status || *account.last_pass_status == 0 || *account.last_pass_status == 3) continue;
    return fmt::format("{}: last pass failed with status {} at {}", account.account, *account.last_pass_status,
                       local_time(account.last_pass_end.value_or(0)));
  }
  return std::nullopt;
}

}  // namespace zelnor
