// zelnor-standin: serves Apple's identity, setup and photos services from a
// scenario on 127.0.0.1, for tests and the demo.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "standin/scenario.h"
#include "standin/server.h"

namespace {

// Turns the command line into one scenario source plus server settings, then either prints
// rendition sizes or runs the server until it is stopped. main blocks the stop signals before it
// starts a thread, builds the scenario and binds the port. Helper threads then wait for a signal
// or for the end of standard input, and each ends the run through server.stop(), while serve holds
// the main thread. The exit code is 2 for a bad command line, 1 for an exception and 0 otherwise.
constexpr const char* USAGE =
    "usage: zelnor-standin (--scenario FILE | --sample | --synthetic N) [--port P] [--log FILE]\n"
    "                      [--data-dir DIR] [--flaky-link JSON] [--exit-with-stdin] [--list-sizes]\n";

struct Options {
  std::optional<std::string> scenario;
  bool sample = false;
  std::optional<std::size_t> synthetic;
  int port = 0;
  zelnor::standin::ServerOptions server;
  bool exit_with_stdin = false;
  // Print each rendition's length and exit: benchmarks make files of the
  // served lengths without downloading them.
  bool list_sizes = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  int sources = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the operand by advancing i itself, so the loop does not read it again as an option.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // stoul, stoi and the JSON parser throw on malformed text; that counts as a bad command line
    // like an unknown option.
    try {
      if (arg == "--scenario") {
        o.scenario = value();
        if (!o.scenario) return std::nullopt;
        ++sources;
      } else if (arg == "--sample") {
        o.sample = true;
        ++sources;
      } else if (arg == "--synthetic") {
        auto v = value();
        if (!v) return std::nullopt;
        o.synthetic = std::stoul(*v);
        ++sources;
      } else if (arg == "--port") {
        auto v = value();
        if (!v) return std::nullopt;
        o.port = std::stoi(*v);
      } else if (arg == "--log") {
        auto v = value();
        if (!v) return std::nullopt;
        o.server.log_file = *v;
      } else if (arg == "--data-dir") {
        auto v = value();
        if (!v) return std::nullopt;
        o.server.data_dir = *v;
      } else if (arg == "--flaky-link") {
        auto v = value();
        if (!v) return std::nullopt;
        o.server.flaky_link = nlohmann::json::parse(*v);
      } else if (arg == "--exit-with-stdin") {
        o.exit_with_stdin = true;
      } else if (arg == "--list-sizes") {
        o.list_sizes = true;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Exactly one source is required: none gives 0, and "--sample --synthetic 5" gives 2, and both
  // print the usage.
  if (sources != 1 || o.port < 0 || o.port > 65535) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::cerr << USAGE;
    return 2;
  }
  // Signals are taken by one waiting thread; the server's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Threads inherit this mask when they are created, so it has to be set before the first one
  // starts.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Otherwise a write to a connection that the client has closed would end the process; now the
  // write fails instead.
  signal(SIGPIPE, SIG_IGN);

  try {
    // parse lets exactly one source through, so the last branch can rely on scenario being set.
    zelnor::standin::Scenario scenario =
        options->sample      ? zelnor::standin::sample_scenario()
        : options->synthetic ? zelnor::standin::synthetic_scenario(*options->synthetic)
                             : zelnor::standin::load_scenario_file(*options->scenario);
    if (options->list_sizes) {
      // One line per rendition: filename, field prefix, length.
      for (const auto& zone : scenario.zones) {
        const auto& assets = zone->assets();
        for (std::size_t i = 0; i < assets.size(); ++i) {
          const auto asset = assets.asset(i);
          for (const auto& rendition : asset.renditions) {
            std::printf("%s %s %llu\n", asset.filename.value_or("").c_str(), rendition.prefix.c_str(),
                        static_cast<unsigned long long>(rendition.content.length()));
          }
        }
      }
      return 0;
    }
    zelnor::standin::Server server(std::move(scenario), options->server);
    int port = server.bind(options->port);

    std::thread signal_waiter([&server, signals] {
      int received = 0;
      sigwait(&signals, &received);
      server.stop();
    });
    // Detached rather than joined, since sigwait is still waiting when the run ends through
    // standard input.
    signal_waiter.detach();
    if (options->exit_with_stdin) {
      // The launching test holds the other end; when it dies, so do we.
      std::thread([&server] {
        char buffer[256];
        // The input itself is thrown away; end of file or a read error ends the loop.
        while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        server.stop();
      }).detach();
    }
    std::printf("listening on 127.0.0.1:%d\n", port);
    // Standard output to a pipe is buffered, and serve blocks next, so without the flush a
    // launching program would wait for this line in vain.
    std::fflush(stdout);
    server.serve();
  } catch (const std::exception& e) {
    std::cerr << "zelnor-standin: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
