#include "client/listing_pool.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>

#include "client/backoff.h"
#include "client/cookie_jar.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/session.h"

namespace zelnor {
namespace {

using Clock = RefusalGate::Clock;
using std::chrono::milliseconds;

// New tries of a query whose body broke off, before it fails.
constexpr int PAGE_RETRIES = 3;
// The first back-off after a refusal without Retry-After, in back-off units.
constexpr int REFUSAL_BACKOFF_UNITS = 5;

Logger& photos_logger() { return Logger::get(PHOTOS_LOGGER); }

double jitter() {
  thread_local std::mt19937 generator(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

double seconds(milliseconds pause) { return static_cast<double>(pause.count()) / 1000.0; }

// Thrown out of a worker's exchange before any error mapping, so that nothing
// on the way logs a refusal as a failure: the query is tried again.
class ListingRefused : public std::runtime_error {
 public:
  ListingRefused(int status, std::optional<milliseconds> retry_after)
      : std::runtime_error("listing query refused"), status_(status), retry_after_(retry_after) {}
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] std::optional<milliseconds> retry_after() const { return retry_after_; }

 private:
  int status_;
  std::optional<milliseconds> retry_after_;
};

// What a worker's session answers for the account, taken on the run thread.
struct AccountFacts {
  std::shared_ptr<TrelvanePasswordFilter> password_filter;
  std::optional<double> http_timeout;
  bool requires_2sa = false;
  std::string apple_id;
  std::string public_home_url;
  std::string logger_name;
  Rules trace_rules;
  std::function<bool(std::string_view)> allows_plain_http;
};

// A worker's session owner: the account's facts, a session data of its own,
// and no files.
class ListingConnection final : public SessionOwner {
 public:
  explicit ListingConnection(std::shared_ptr<const AccountFacts> facts) : facts_(std::move(facts)) {}

  [[nodiscard]] std::shared_ptr<TrelvanePasswordFilter> password_filter() const override {
    return facts_->password_filter;
  }
  [[nodiscard]] std::optional<double> http_timeout() const override { return facts_->http_timeout; }
  [[nodiscard]] bool requires_2sa() const override { return facts_->requires_2sa; }
  [[nodiscard]] const std::string& apple_id() const override { return facts_->apple_id; }
  nlohmann::ordered_json& session_data() override { return session_data_; }
  [[nodiscard]] std::string public_home_url() const override { return facts_->public_home_url; }
  [[nodiscard]] std::string logger_name() const override { return facts_->logger_name; }
  [[nodiscard]] const Rules& trace_rules() const override { return facts_->trace_rules; }
  // The session and cookie files belong to the account's session alone.
  void persist(const CookieJar& /*cookies*/) override {}
  [[nodiscard]] bool allows_plain_http(std::string_view origin) const override {
    return facts_->allows_plain_http(origin);
  }

 private:
  std::shared_ptr<const AccountFacts> facts_;
  nlohmann::ordered_json session_data_ = nlohmann::ordered_json::object();
};

std::shared_ptr<const AccountFacts> account_facts(TrelvaneSession& session) {
  SessionOwner& owner = session.service();
  auto facts = std::make_shared<AccountFacts>();
  facts->password_filter = owner.password_filter();
  facts->http_timeout = owner.http_timeout();
  facts->requires_2sa = owner.requires_2sa();
  facts->apple_id = owner.apple_id();
  facts->public_home_url = owner.public_home_url();
  facts->logger_name = owner.logger_name();
  facts->trace_rules = owner.trace_rules();
  facts->allows_plain_http = [&owner](std::string_view origin) { return owner.allows_plain_http(origin); };
  return facts;
}

}  // namespace

struct ListingPool::SessionCopy {
  std::uint64_t generation = 0;
  Headers headers;
  CookieJar cookies;
};

struct ListingPool::Ticket {
  enum class State { QUEUED, RUNNING, ENDED };

  PageQuery query;
  bool count = false;
  int priority = 0;
  std::uint64_t sequence = 0;
  std::shared_ptr<const SessionCopy> copy;
  // The rest under the pool's lock.
  State state = State::QUEUED;
  bool cancelled = false;
  Clock::time_point due{};
  int refusals = 0;
  int breaks = 0;
  std::optional<AlbumPage> page;
  std::int64_t count_value = 0;
  std::exception_ptr failure;
};

// One worker's connection; touched by that worker only once it runs.
struct ListingPool::Worker {
  Worker(std::shared_ptr<const AccountFacts> facts, bool verify) : owner(std::move(facts)) {
    session = std::make_unique<TrelvaneSession>(owner, [](const Response& response) {
      const int status = response.status_code();
      if (status == 429 || status == 503) {
        throw ListingRefused(status, retry_after_delay(response.header("Retry-After")));
      }
    });
    session->set_verify(verify);
  }

  void take(const SessionCopy& copy) {
    if (copy.generation == generation) return;
    session->headers() = copy.headers;
    session->cookies() = copy.cookies;
    generation = copy.generation;
  }

  ListingConnection owner;
  std::unique_ptr<TrelvaneSession> session;
  std::uint64_t generation = 0;
};

ListingPool::ListingPool(TrelvaneSession& session, std::size_t in_flight)
    : session_(session),
      in_flight_(std::clamp<std::size_t>(in_flight, 1, MAX_PARALLEL_LISTING)),
      gate_(in_flight_, milliseconds(backoff_unit().count() * REFUSAL_BACKOFF_UNITS), jitter) {
  const auto facts = account_facts(session);
  for (std::size_t i = 0; i < in_flight_; ++i) workers_.push_back(std::make_unique<Worker>(facts, session.verify()));
  threads_.reserve(in_flight_);
  for (std::size_t i = 0; i < in_flight_; ++i) threads_.emplace_back([this, i] { worker_loop(i); });
}

ListingPool::~ListingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

std::size_t ListingPool::limit() const {
  std::lock_guard lock(mutex_);
  return gate_.limit();
}

ListingPool::TicketPtr ListingPool::submit_page(PageQuery query, int priority) {
  return submit(std::move(query), false, priority);
}

ListingPool::TicketPtr ListingPool::submit_count(PageQuery query, int priority) {
  return submit(std::move(query), true, priority);
}

ListingPool::TicketPtr ListingPool::submit(PageQuery query, bool count, int priority) {
  hand_over_replies();
  // The queries go out with the account's headers and cookies as they are now.
  if (!copy_ || copy_->headers != session_.headers() || !(copy_->cookies == session_.cookies())) {
    auto copy = std::make_shared<SessionCopy>();
    copy->generation = copy_ ? copy_->generation + 1 : 1;
    copy->headers = session_.headers();
    copy->cookies = session_.cookies();
    copy_ = std::move(copy);
  }
  auto ticket = std::make_shared<Ticket>();
  ticket->query = std::move(query);
  ticket->count = count;
  ticket->priority = priority;
  ticket->copy = copy_;
  {
    std::lock_guard lock(mutex_);
    ticket->sequence = next_sequence_++;
    queue_.push_back(ticket);
  }
  work_ready_.notify_one();
  return ticket;
}

bool ListingPool::wait(const Ticket& ticket, const std::function<bool()>& cancelled) {
  for (;;) {
    hand_over_replies();
    {
      std::unique_lock lock(mutex_);
      if (ended_ready_.wait_for(lock, milliseconds(100), [&] { return ticket.state == Ticket::State::ENDED; })) {
        break;
      }
    }
    if (cancelled && cancelled()) return false;
  }
  hand_over_replies();
  return true;
}

bool ListingPool::ended(const Ticket& ticket) const {
  std::lock_guard lock(mutex_);
  return ticket.state == Ticket::State::ENDED;
}

AlbumPage ListingPool::take_page(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket.failure) std::rethrow_exception(ticket.failure);
  AlbumPage page = std::move(*ticket.page);
  ticket.page.reset();
  return page;
}

std::int64_t ListingPool::take_count(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket.failure) std::rethrow_exception(ticket.failure);
  return ticket.count_value;
}

void ListingPool::cancel(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  ticket.cancelled = true;
  ticket.page.reset();
  if (ticket.state == Ticket::State::QUEUED) {
    std::erase_if(queue_, [&](const TicketPtr& queued) { return queued.get() == &ticket; });
    ticket.state = Ticket::State::ENDED;
  }
}

ListingPool::TicketPtr ListingPool::ready_ticket(Clock::time_point now) {
  if (running_ >= gate_.limit() || now < gate_.not_before()) return nullptr;
  auto best = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if ((*it)->due > now) continue;
    if (best == queue_.end() || std::pair((*it)->priority, (*it)->sequence) < std::pair((*best)->priority, (*best)->sequence)) {
      best = it;
    }
  }
  if (best == queue_.end()) return nullptr;
  TicketPtr ticket = *best;
  queue_.erase(best);
  return ticket;
}

std::optional<Clock::time_point> ListingPool::next_wakeup() const {
  if (queue_.empty() || running_ >= gate_.limit()) return std::nullopt;
  std::optional<Clock::time_point> earliest;
  for (const auto& ticket : queue_) {
    if (!earliest || ticket->due < *earliest) earliest = ticket->due;
  }
  return std::max(*earliest, gate_.not_before());
}

void ListingPool::worker_loop(std::size_t index) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    TicketPtr ticket = ready_ticket(Clock::now());
    if (!ticket) {
      if (const auto wakeup = next_wakeup()) {
        work_ready_.wait_until(lock, *wakeup);
      } else {
        work_ready_.wait(lock);
      }
      continue;
    }
    ticket->state = Ticket::State::RUNNING;
    ++running_;
    const std::uint64_t round = gate_.round();
    lock.unlock();
    run(*workers_[index], ticket, round);
    lock.lock();
  }
}

void ListingPool::run(Worker& worker, const TicketPtr& shared, std::uint64_t round) {
  Ticket& ticket = *shared;
  std::optional<AlbumPage> page;
  std::int64_t count = 0;
  ReplyHead head;
  std::exception_ptr failure;
  std::optional<ListingRefused> refused;
  std::optional<HttpTransferError> broken;
  worker.take(*ticket.copy);
  try {
    if (ticket.count) {
      Response response = worker.session->post(ticket.query.url, photos_post_options(ticket.query.body));
      head = ReplyHead{response.url(), response.headers()};
      count = album_count(response.json());
    } else {
      page = fetch_album_page(*worker.session, ticket.query, &head, &reader_);
    }
  } catch (const ListingRefused& refusal) {
    refused = refusal;
  } catch (const HttpTransferError& error) {
    broken = error;
  } catch (...) {
    failure = std::current_exception();
  }

  const auto now = Clock::now();
  std::unique_lock lock(mutex_);
  --running_;
  bool again = false;
  if (refused) {
    const auto due = gate_.on_refused(now, round, ++ticket.refusals, refused->retry_after());
    if (ticket.refusals >= MAX_REFUSALS) {
      failure = std::make_exception_ptr(
          TrelvaneServiceUnavailableException("Apple iCloud is temporary refusing to serve zelnor"));
    } else {
      photos_logger().warning("The photos service refused a listing query ({}); asking again in {:.1f} s, {} in flight",
                              refused->status(), seconds(std::chrono::duration_cast<milliseconds>(due - now)),
                              gate_.limit());
      ticket.due = due;
      again = true;
    }
  } else if (broken) {
    if (++ticket.breaks > PAGE_RETRIES) {
      failure = std::make_exception_ptr(*broken);
    } else {
      const auto pause = backoff_pause(ticket.breaks, jitter(), backoff_unit());
      photos_logger().warning("A listing page broke off ({}); asking again in {:.1f} s, try {} of {}", broken->what(),
                              seconds(pause), ticket.breaks + 1, PAGE_RETRIES + 1);
      ticket.due = now + pause;
      again = true;
    }
  } else if (!failure) {
    gate_.on_success();
    if (!head.headers.empty()) replies_.push_back(Reply{std::move(head.url), std::move(head.headers)});
  }
  if (again && !ticket.cancelled) {
    ticket.state = Ticket::State::QUEUED;
    queue_.push_back(shared);
  } else {
    ticket.state = Ticket::State::ENDED;
    ticket.failure = failure;
    if (!ticket.cancelled) {
      ticket.page = std::move(page);
      ticket.count_value = count;
    }
  }
  lock.unlock();
  ended_ready_.notify_all();
  work_ready_.notify_all();
}

void ListingPool::hand_over_replies() {
  std::vector<Reply> replies;
  {
    std::lock_guard lock(mutex_);
    replies.swap(replies_);
  }
  for (const Reply& reply : replies) session_.take_reply(reply.url, reply.headers);
}

}  // namespace zelnor
