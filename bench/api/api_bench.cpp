// api_bench: how much latency the native side adds to a chat-server API request when the page
// has many under way at once. Three runs against one loopback server that answers a small
// JSON body after a fixed think time:
//   raw, one at a time   - the HTTP client alone, sequentially (the floor)
//   raw, N at once       - the HTTP client alone from N threads of our own
//   api, one at a time   - `api` invocations through the dispatcher, sequentially
//   api, N at once       - N `api` invocations through the dispatcher, answered by the command
// Figures: median and 99th percentile per run; the added latency is the api run minus the raw
// run of the same kind. Every concurrent call must be answered (exit status 1 otherwise).
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/invocation.hpp"
#include "chat/api_call.hpp"
#include "chat/dispatch.hpp"
#include "chat/http_client.hpp"
#include "chat/server_address.hpp"
#include "chat/state.hpp"
#include "support/fake_app.hpp"
#include "support/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Notes when and how a call was answered.
class TimedReply : public lumra::base::Reply {
 public:
  void resolve_json(std::string json_text) override { finish(json_text.starts_with(R"({"status":200,)")); }
  void resolve_bytes(lumra::base::Bytes) override { finish(false); }
  void reject(std::string) override { finish(false); }

  // The answer's time and whether it was the server's 200, waiting up to `limit`.
  std::optional<std::pair<Clock::time_point, bool>> wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return done_.has_value(); })) return std::nullopt;
    return done_;
  }

 private:
  void finish(bool ok) {
    std::lock_guard lock(mutex_);
    if (!done_) done_.emplace(Clock::now(), ok);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::pair<Clock::time_point, bool>> done_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median;
  double p99;
};

Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  return {at(0.5), at(0.99)};
}

lumra::chat::HttpRequest raw_request(const std::string& url) {
  lumra::chat::HttpRequest r;
  r.method = "GET";
  r.url = url;
  r.user_agent = std::string(lumra::chat::CLIENT_USER_AGENT);
  r.headers.push_back("Authorization: Bearer bench");
  r.connect_timeout = std::chrono::seconds(10);
  r.stall_timeout = std::chrono::seconds(90);
  r.body_limit = lumra::chat::API_BODY_LIMIT;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  const auto think = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 20);

  lumra::testing::TestHttpServer server;
  lumra::testing::Scripted answer = lumra::testing::Scripted::json(200, R"({"messages":[{"id":1,"text":"x"}],"more":false})");
  answer.delay = think;
  server.always(answer);
  const std::string url = server.url() + "api/chat/v1/messages?limit=50";

  // Raw, sequential.
  std::vector<double> sequential;
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    const auto outcome = lumra::chat::http_exchange(raw_request(url));
    if (!outcome.response) return std::fprintf(stderr, "raw request failed\n"), 1;
    sequential.push_back(ms(Clock::now() - start));
  }

  // Raw, all at once from our own threads.
  std::vector<double> raw(calls);
  {
    std::vector<std::thread> threads;
    const auto go = Clock::now() + std::chrono::milliseconds(50);
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([&, i] {
        std::this_thread::sleep_until(go);
        const auto start = Clock::now();
        const auto outcome = lumra::chat::http_exchange(raw_request(url));
        raw[i] = outcome.response ? ms(Clock::now() - start) : 1e9;
      });
    }
    for (auto& t : threads) t.join();
  }

  // Through the dispatcher.
  // The program's own runtime sizes: its blocking pool carries every request.
  auto app = std::make_shared<lumra::testing::FakeAppHandle>(lumra::base::RuntimeOptions{});
  auto chat = std::make_shared<lumra::chat::ChatState>(*lumra::chat::normalize_base_url(server.url()), "/nonexistent",
                                                       lumra::chat::Session{"bench", "d1", 1});
  app->manage(chat);
  auto invoke = [&](std::shared_ptr<TimedReply> reply) {
    lumra::base::Invocation inv{"api", nlohmann::json{{"method", "GET"}, {"path", "messages?limit=50"}}, {}, app, reply};
    lumra::chat::invoke_dispatch(std::move(inv));
  };
  // One at a time, for the added cost of one call.
  std::vector<double> single;
  for (int i = 0; i < 50; ++i) {
    auto reply = std::make_shared<TimedReply>();
    const auto start = Clock::now();
    invoke(reply);
    const auto a = reply->wait(std::chrono::seconds(60));
    if (!a || !a->second) return std::fprintf(stderr, "api call failed\n"), 1;
    single.push_back(ms(a->first - start));
  }

  std::vector<std::shared_ptr<TimedReply>> replies;
  std::vector<Clock::time_point> starts;
  for (int i = 0; i < calls; ++i) {
    auto reply = std::make_shared<TimedReply>();
    replies.push_back(reply);
    starts.push_back(Clock::now());
    invoke(reply);
  }
  std::vector<double> through(calls);
  int answered = 0;
  for (int i = 0; i < calls; ++i) {
    const auto a = replies[i]->wait(std::chrono::seconds(120));
    if (a && a->second) ++answered;
    through[i] = a ? ms(a->first - starts[i]) : 1e9;
  }

  const Figures seq = figures(sequential);
  const Figures con = figures(raw);
  const Figures one = figures(single);
  const Figures api = figures(through);
  std::printf("loopback server think time: %lld ms, calls: %d\n", static_cast<long long>(think.count()), calls);
  std::printf("raw, one at a time : median %7.2f ms  p99 %7.2f ms\n", seq.median, seq.p99);
  std::printf("raw, %d at once   : median %7.2f ms  p99 %7.2f ms\n", calls, con.median, con.p99);
  std::printf("api, one at a time : median %7.2f ms  p99 %7.2f ms\n", one.median, one.p99);
  std::printf("added per call (api - raw, one at a time): median %+.2f ms  p99 %+.2f ms\n", one.median - seq.median,
              one.p99 - seq.p99);
  std::printf("api, %d at once   : median %7.2f ms  p99 %7.2f ms  (answered %d of %d)\n", calls, api.median, api.p99,
              answered, calls);
  std::printf("api at once - raw at once: median %+.2f ms  p99 %+.2f ms\n", api.median - con.median,
              api.p99 - con.p99);
  return answered == calls ? 0 : 1;
}
