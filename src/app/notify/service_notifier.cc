#include "app/notify/service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include "app/status/status.h"
#include "app/status/transfers.h"

namespace zelnor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto STATUS_SPACING = std::chrono::seconds(1);
constexpr auto PING_SPACING = std::chrono::seconds(1);

// What a status line is about; lines of one kind replace each other quickly.
enum LineKind { SIGNING_IN, AWAITING, ASSETS, PAUSE };

// The STOPPING=1 that a SIGTERM sends on its way: only what a signal
// handler may do (sendto on a socket opened beforehand).
int stop_socket = -1;
// Filled before the handler is installed and left alone afterwards, because the handler may read
// it at any moment and cannot take a lock.
sockaddr_un stop_address{};
socklen_t stop_address_length = 0;

extern "C" void stop_on_signal(int signal_number) {
  static constexpr char MESSAGE[] = "STOPPING=1";
  ::sendto(stop_socket, MESSAGE, sizeof MESSAGE - 1, MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&stop_address), stop_address_length);
  // The handler was reset on entry: the signal now ends the process as it would have.
  ::raise(signal_number);
}

// NOTIFY_SOCKET names a path or, after "@", an abstract socket.
bool prepare_stop_message(const char* socket_name) {
  // A lone "/" or "@" names nothing, and the upper bound leaves room for a closing NUL in
  // sun_path.
  const std::size_t length = std::strlen(socket_name);
  if (length < 2 || length >= sizeof stop_address.sun_path) return false;
  if (socket_name[0] != '/' && socket_name[0] != '@') return false;
  stop_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (stop_socket < 0) return false;
  stop_address.sun_family = AF_UNIX;
  std::memcpy(stop_address.sun_path, socket_name, length);
  if (socket_name[0] == '@') stop_address.sun_path[0] = '\0';
  // Counts only the bytes of the name. In an abstract address every counted byte belongs to the
  // name, so passing the full structure size would address a different socket.
  stop_address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  struct sigaction action {};
  action.sa_handler = stop_on_signal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // Last step on purpose: once this succeeds a signal may come at any time, and it needs the
  // socket and the address complete.
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// "14:00", the local time of the next pass.
std::string local_clock_in(long long seconds) {
  const std::time_t then = std::time(nullptr) + seconds;
  std::tm local{};
  localtime_r(&then, &local);
  return fmt::format("{:02d}:{:02d}", local.tm_hour, local.tm_min);
}

}  // namespace

// The last ping is dated one spacing back, so the first alive() may send at once instead of
// waiting a second.
ServiceNotifier::ServiceNotifier(Send send, bool watchdog, Now now)
    : send_(std::move(send)), watchdog_(watchdog), now_(std::move(now)),
      last_ping_((now_() - PING_SPACING).time_since_epoch().count()) {}

std::unique_ptr<ServiceNotifier> ServiceNotifier::from_environment() {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || *socket_name == '\0') return nullptr;
  prepare_stop_message(socket_name);
  std::uint64_t interval = 0;
  // The first argument 0 leaves the environment variables in place; sd_notify needs NOTIFY_SOCKET
  // again for each message.
  const bool watchdog = sd_watchdog_enabled(0, &interval) > 0;
  return std::make_unique<ServiceNotifier>(
      [](const std::string& message) { sd_notify(0, message.c_str()); }, watchdog);
}

void ServiceNotifier::ready() {
  // exchange() returns the former value, so only the first caller sends, whichever thread it is
  // on.
  if (!ready_sent_.exchange(true)) send_("READY=1");
}

void ServiceNotifier::stopping() {
  if (!stopping_sent_.exchange(true)) send_("STOPPING=1");
}

void ServiceNotifier::alive() {
  if (!watchdog_) return;
  const Clock::rep now = now_().time_since_epoch().count();
  // The swap succeeds only if the stored time is still the one read here. When two threads both
  // read 10 s at 11 s, one stores 11 s and sends; the other's swap fails and it returns.
  Clock::rep last = last_ping_.load();
  const Clock::rep spacing = std::chrono::duration_cast<Clock::duration>(PING_SPACING).count();
  // One thread wins each second; the others have nothing to add.
  if (now - last < spacing || !last_ping_.compare_exchange_strong(last, now)) return;
  send_("WATCHDOG=1");
}

void ServiceNotifier::status(const std::string& line, int kind) {
  std::lock_guard lock(status_lock_);
  if (line == last_line_) return;
  const Clock::time_point now = now_();
  // A line that comes too soon after one of its own kind is dropped and not queued. A line of
  // another kind goes out at once, so a pause shows directly after an asset count.
  if (kind == last_kind_ && now - last_status_ < STATUS_SPACING) return;
  last_line_ = line;
  last_kind_ = kind;
  last_status_ = now;
  send_("STATUS=" + line);
}

void ServiceNotifier::watch(StatusExchange& exchange, bool ready_with_page) {
  // The callback holds this object and the exchange by reference, so both must live as long as
  // events can arrive.
  exchange.set_watcher([this, &exchange](RunEvent event) { heard(exchange, event); });
  if (!ready_with_page) ready();
}

void ServiceNotifier::heard(StatusExchange& exchange, RunEvent event) {
  if (event == RunEvent::PAGE) {
    // From the web server's thread: it says nothing about the run's progress.
    ready();
    return;
  }
  alive();
  // Steps come with every few kilobytes of a download: they change no line.
  if (event == RunEvent::STEP) return;
  // Fetched once for the whole event, so the test and the text use the same name. Without a user
  // the sign-in and asset lines are left out.
  const std::optional<std::string> user = exchange.get_current_user();
  switch (event) {
    case RunEvent::ACCOUNT:
    case RunEvent::INPUT:
      switch (exchange.get_status()) {
        case Status::NEED_MFA:
          status("waiting for a verification code on the web page", AWAITING);
          return;
        case Status::NEED_PASSWORD:
          status("waiting for a password on the web page", AWAITING);
          return;
        default:
          if (user) status(*user + ": signing in", SIGNING_IN);
          return;
      }
    case RunEvent::ASSETS: {
      if (!user) return;
      const Progress& progress = exchange.get_progress();
      std::string line = *user + ": " + grouped(progress.photos_counter());
      // A total of zero or less is left out, so the line reads "ann: 1,200 assets" without it and
      // "ann: 1,200 of 5,000 assets" with it.
      if (progress.photos_count() > 0) line += " of " + grouped(progress.photos_count());
      line += " assets";
      if (const long long downloading = transfers_in_flight(); downloading > 0) {
        line += ", " + grouped(downloading) + " downloading";
      }
      status(line, ASSETS);
      return;
    }
    case RunEvent::PAUSE:
      status("waiting: next pass at " + local_clock_in(exchange.get_progress().waiting()), PAUSE);
      return;
    case RunEvent::STEP:
    case RunEvent::PAGE:
      return;
  }
}

}  // namespace zelnor
