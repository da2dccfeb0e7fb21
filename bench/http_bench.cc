// SPDX-License-Identifier: Apache-2.0
// The request core's costs: interpreting a reply (JSON parse and checks), and a whole
// exchange over loopback with the connection kept (one client) or made anew each time.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "http/http_reply.h"

namespace {

using orvane::OrvaneHttpClient;
using orvane::ReplyDictionary;
using orvane::Result;

const std::string kLoginReply = R"({"challenge":"kXq3b1nV0mC2p8Zr4t6yH9wQeLsAaDdFfGgJjKkMmNn","rpId":"example.com"})";

std::string largeReply() {
  std::string body = "{\"items\":[";
  while (body.size() < (1u << 20) - 64) body += R"({"id":"0123456789","n":12345},)";
  body.back() = ']';
  return body + "}";
}

void BM_InterpretLoginReply(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvane::interpretReply(200, kLoginReply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLoginReply.size()));
}
BENCHMARK(BM_InterpretLoginReply);

void BM_InterpretOneMebibyteReply(benchmark::State& state) {
  const std::string body = largeReply();
  for (auto _ : state) benchmark::DoNotOptimize(orvane::interpretReply(200, body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_InterpretOneMebibyteReply)->Unit(benchmark::kMillisecond);

class Stub {
 public:
  Stub() {
    server_.Post(".*", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kLoginReply, "application/json");
    });
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Stub() {
    server_.stop();
    thread_.join();
  }
  orvane::HttpConfiguration configuration() const {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    return {[base] { return std::optional<std::string>(base); }, [] { return std::optional<std::string>("bench"); }};
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

bool loginRequest(const OrvaneHttpClient& client) {
  std::promise<bool> done;
  client.verifyRequest("credential", [&](Result<orvane::VerifyRequestResponse> r) { done.set_value(r.ok()); });
  return done.get_future().get();
}

void BM_LoopbackExchangeSharedClient(benchmark::State& state) {
  Stub stub;
  OrvaneHttpClient client(stub.configuration());
  for (auto _ : state) {
    if (!loginRequest(client)) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_LoopbackExchangeSharedClient)->Unit(benchmark::kMicrosecond);

void BM_LoopbackExchangeFreshClient(benchmark::State& state) {
  Stub stub;
  for (auto _ : state) {
    OrvaneHttpClient client(stub.configuration());
    if (!loginRequest(client)) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_LoopbackExchangeFreshClient)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
