// SPDX-License-Identifier: Apache-2.0
// The request core's costs: interpreting a reply (JSON parse and checks), and a whole
// exchange over loopback with the connection kept (one client) or made anew each time.

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "http/curl_transport.h"
#include "http/http_client.h"
#include "http/http_reply.h"

namespace {

using orvane::OrvaneHttpClient;
using orvane::ReplyDictionary;
using orvane::Result;

const std::string kLoginReply = R"({"challenge":"kXq3b1nV0mC2p8Zr4t6yH9wQeLsAaDdFfGgJjKkMmNn","rpId":"example.com"})";
const std::string kSignReply =
    R"({"jwt":"eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJiZW5jaCJ9.c2lnbmF0dXJl","username":"bench","uid":"uuuuuuuuuuuuuuuuuuuuuu"})";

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

// A login's sign request body (seven members, three of them base64url bytes), written
// directly, and through a JSON document built only to be printed, as it once was.
orvane::HttpBody signRequestBody() {
  return {{"clientId", "bench"},
          {"uid", std::string(22, 'u')},
          {"challenge", std::string(43, 'c')},
          {"keyHandle", std::string(48, 'k')},
          {"clientData", std::string(160, 'd')},
          {"authData", std::string(50, 'a')},
          {"signData", std::string(95, 's')}};
}

void BM_SignRequestBodyCompactJson(benchmark::State& state) {
  const orvane::HttpBody body = signRequestBody();
  for (auto _ : state) benchmark::DoNotOptimize(orvane::compactJson(body));
}
BENCHMARK(BM_SignRequestBodyCompactJson);

void BM_SignRequestBodyThroughJsonDocument(benchmark::State& state) {
  const orvane::HttpBody body = signRequestBody();
  for (auto _ : state) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : body) object[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    benchmark::DoNotOptimize(object.dump());
  }
}
BENCHMARK(BM_SignRequestBodyThroughJsonDocument);

class Stub {
 public:
  Stub() {
    server_.Post("/verifySign", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kSignReply, "application/json");
    });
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
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  orvane::HttpConfiguration configuration() const {
    const std::string base = baseURL();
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

// Every request on a connection of its own, as a load of clients spread over the Internet
// makes them: the server ends each connection after its reply.
class NewConnectionPerRequest final : public orvane::Transport {
 public:
  Result<orvane::HttpResponse> exchange(const orvane::HttpRequest& request,
                                        const orvane::CallContext& context) override {
    return inner_->exchange(closing(request), context);
  }
  void send(orvane::HttpRequest request, orvane::CallContext context, orvane::TransportCompletion completion) override {
    inner_->send(closing(std::move(request)), std::move(context), std::move(completion));
  }
  Result<orvane::HttpResponse> stream(const orvane::HttpRequest& request, const orvane::CallContext& context,
                                      orvane::StreamSink& sink) override {
    return inner_->stream(request, context, sink);
  }

 private:
  static orvane::HttpRequest closing(orvane::HttpRequest request) {
    request.headers.emplace_back("Connection: close");
    return request;
  }
  std::shared_ptr<orvane::Transport> inner_ = orvane::makeCurlTransport();
};

const std::string kCredential(22, 'u');
const orvane::Bytes kChallenge(43, 'c'), kClientData(120, 'd'), kAuthData(37, 'a'), kSignature(71, 's');

// A login's second request as a ceremony makes it: on the calling thread, to its end.
void BM_BlockingSignExchangeNewConnection(benchmark::State& state) {
  Stub stub;
  OrvaneHttpClient client(stub.configuration(), OrvaneHttpClient::kDefaultTimeout,
                          std::make_shared<NewConnectionPerRequest>());
  const orvane::CallOptions blocking{.blocking = true};
  for (auto _ : state) {
    bool ok = false;
    client.verifySign(
        kCredential, "key-handle", kChallenge, kClientData, kAuthData, kSignature,
        [&](const Result<orvane::VerifySignResponse>& r) { ok = r.ok(); }, blocking);
    if (!ok) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_BlockingSignExchangeNewConnection)->Unit(benchmark::kMicrosecond);

// What the exchange above cannot avoid: the same POST through libcurl alone, on a new
// connection each time.
void BM_BareCurlPostNewConnection(benchmark::State& state) {
  Stub stub;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* h :
       {"Content-Type: application/json", "X-Requested-With: XMLHttpRequest", "Expect:", "Connection: close"}) {
    headers = curl_slist_append(headers, h);
  }
  const std::string url = stub.baseURL() + "/verifySign";
  const std::string body(400, 'b');
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  for (auto _ : state) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("exchange failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_BareCurlPostNewConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
