// SPDX-License-Identifier: Apache-2.0
// The request core and the nine endpoints against a stub server on a loopback port: every
// outcome, what goes over the wire, and the lifetime rules of the client's thread.

#include "http/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/testdata.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// How long a test waits for a completion before it calls the exchange lost.
constexpr auto kPatience = 10s;

// What the stub saw of one request.
struct Received {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  // The client's source port as the stub saw it. Two requests with the same value came over the
  // same TCP connection, which is how the reuse checks tell a kept-alive connection from a new
  // one.
  int remotePort = 0;
};

// A loopback HTTP server that records every request and answers with the reply it was told.
// hold() makes it keep requests waiting until release() (or its destruction).
class StubServer {
 public:
  // Plain HTTP by default; pass an httplib::SSLServer to speak TLS.
  explicit StubServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>(),
                      std::string scheme = "http")
      : server_(std::move(server)), scheme_(std::move(scheme)) {
    // The handler captures `this`, so the server thread must stop before the stub's members go
    // away. The destructor stops and joins it first.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      serve(request, response);
    };
    // Only POST and PUT are routed, for every path: the two methods the client is asked to send
    // here.
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    // Each kept-alive connection occupies a worker; enough workers for every test's fan-out.
    server_->new_task_queue = [] { return new httplib::ThreadPool(40); };
    // Without it, the reply's header and body segments wait on delayed ACKs (40 ms each).
    server_->set_tcp_nodelay(true);
    // Binding to port 0 lets the system pick a free loopback port. Binding before the thread
    // starts means baseURL() is already valid when the constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks on this thread until stop() is called. The loop below waits for it
    // to run, so no request can race the listener's start.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // The order matters. release() first wakes every handler parked in serve(); otherwise stop() and
  // join() could wait on workers that are still held.
  ~StubServer() {
    release();
    server_->stop();
    thread_.join();
  }

  std::string baseURL() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  // The reply applies to every later request until it is replaced. It also turns chunked mode off,
  // so a plain reply() after replyChunked() sends a Content-Length again.
  void reply(int status, std::string body, std::string contentType = testdata::kJSON) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
    chunked_ = false;
  }
  // Sends the body in chunks, without a Content-Length.
  void replyChunked(int status, std::string body) {
    // reply() resets chunked_, so the flag can only be set after it, under a second lock.
    reply(status, std::move(body));
    std::lock_guard lock(mutex_);
    chunked_ = true;
  }
  // While holding, requests are still accepted and recorded; only their answers wait.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // The notification is sent after the lock is dropped, so woken handlers do not block straight
  // away on the mutex.
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    released_.notify_all();
  }
  // Waits until `count` requests have arrived.
  bool awaitRequests(size_t count) {
    std::unique_lock lock(mutex_);
    // The wait gives up after kPatience and returns false, so a caller can assert instead of
    // hanging forever.
    return arrived_.wait_for(lock, kPatience, [&] { return received_.size() >= count; });
  }
  // This returns a copy taken under the lock, so callers can read it while handlers keep
  // appending.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Runs on a pool worker, one per request. The request is recorded before the hold, so
  // awaitRequests() sees requests that are still waiting for an answer.
  void serve(const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(mutex_);
    received_.push_back({request.method, request.path, request.headers, request.body, request.remote_port});
    arrived_.notify_all();
    // Waiting releases mutex_, so other handlers can record their requests and release() can take
    // the lock. status_ and body_ are read only after the wait, so a reply() set while holding
    // still applies.
    released_.wait(lock, [this] { return !holding_; });
    response.status = status_;
    if (!chunked_) {
      response.set_content(body_, contentType_);
      return;
    }
    // The body is copied into a shared_ptr owned by the provider. The provider may run after
    // serve() returns, and a later reply() may change body_.
    auto body = std::make_shared<std::string>(body_);
    response.set_chunked_content_provider(contentType_, [body](size_t offset, httplib::DataSink& sink) {
      // httplib calls the provider with the offset of the bytes already sent. Reaching the end
      // ends the chunked stream.
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      // Chunks are at most 64 KiB. A body of 1 MiB + 1 byte goes as 16 chunks of 65536 bytes and a
      // last chunk of 1 byte.
      const size_t length = std::min<size_t>(64 * 1024, body->size() - offset);
      // sink.write's result is passed back; false aborts the response instead of writing further
      // chunks.
      return sink.write(body->data() + offset, length);
    });
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  // mutex_ guards received_, holding_, status_, body_, contentType_ and chunked_. Both condition
  // variables wait on it.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable released_;
  std::vector<Received> received_;
  bool holding_ = false;
  // The default reply is 200 with "{}", so cases that never call reply() get a successful empty
  // object.
  int status_ = 200;
  std::string body_ = "{}";
  std::string contentType_ = testdata::kJSON;
  bool chunked_ = false;
};

// Collects the calls of one completion: how many, on which thread, with what.
template <typename... Args>
class Recorder {
 public:
  // Each completion holds its own copy of the shared State, so a call that comes after the
  // Recorder is gone still writes to live memory.
  std::function<void(Args...)> completion() {
    return [state = state_](Args... args) {
      std::lock_guard lock(state->mutex);
      ++state->calls;
      state->thread = std::this_thread::get_id();
      // emplace replaces any earlier value, so value holds the arguments of the latest call, while
      // calls counts every one.
      state->value.emplace(std::move(args)...);
      state->called.notify_all();
    };
  }
  // The arguments of the first call, once it came.
  const std::tuple<Args...>& await() {
    // If no call comes within kPatience this throws. gtest reports the exception as a failure of
    // the running test rather than hanging it.
    std::unique_lock lock(state_->mutex);
    const bool came = state_->called.wait_for(lock, kPatience, [&] { return state_->calls > 0; });
    if (!came) throw std::runtime_error("the completion was never called");
    // The reference points into State and stays valid while this Recorder lives and no further
    // call replaces the value.
    return *state_->value;
  }
  int calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  std::thread::id thread() const {
    std::lock_guard lock(state_->mutex);
    return state_->thread;
  }

 private:
  // Shared between the Recorder and every completion it handed out. mutex guards calls, thread and
  // value.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    std::thread::id thread;
    std::optional<std::tuple<Args...>> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A recorder for completions that take one Result<T>, such as the request core's and the
// endpoints'.
template <typename T>
using ResultRecorder = Recorder<Result<T>>;

// Both functions return the captured copies on every call. The security function is left empty,
// which the configuration reads as the defaults. The default client id "client-7" is the one the
// wire cases expect.
HttpConfiguration configured(std::optional<std::string> baseURL, std::optional<std::string> clientId = "client-7") {
  return {[baseURL] { return baseURL; }, [clientId] { return clientId; }};
}

// How an exchange runs: on the transport's thread, or to its end on the caller's
// (CallOptions::blocking). Every outcome must be the same either way.
enum class Mode { background, blocking };
// Every over-the-wire case runs once in each mode; the outcome must be identical.
constexpr Mode kModes[] = {Mode::background, Mode::blocking};
// Used only to label SCOPED_TRACE output.
const char* nameOf(Mode mode) { return mode == Mode::background ? "background" : "blocking"; }

// One request through the core; returns its outcome after checking it came exactly once,
// on the client's thread, or on this one before the call returned.
Result<ReplyDictionary> exchange(const std::string& baseURL, const std::string& path = "/p",
                                 std::chrono::milliseconds timeout = 60s, Mode mode = Mode::background) {
  // The recorder outlives the client in the inner block, so the checks after its destruction still
  // have something to read.
  ResultRecorder<ReplyDictionary> recorder;
  {
    // The client lives only in this block. Its destruction ends anything still in flight, so the
    // counts checked after the block are final.
    OrvaneHttpClient client(configured(baseURL), timeout);
    // The designated initializer sets only `blocking`; stop, deadline and log keep their defaults.
    client.httpRequest(path, "POST", {{"a", "b"}}, recorder.completion(), {.blocking = mode == Mode::blocking});
    // In blocking mode the completion must already have run when httpRequest returns, before any
    // waiting.
    if (mode == Mode::blocking) {
      EXPECT_EQ(recorder.calls(), 1);
    }
    // Waits here, while the client still exists, for the background case's completion.
    recorder.await();
  }  // destroying the client guarantees that no further call can come
  // Checked after destruction: a second call, if any, would have come by now.
  EXPECT_EQ(recorder.calls(), 1);
  if (mode == Mode::blocking) {
    EXPECT_EQ(recorder.thread(), std::this_thread::get_id());
  } else {
    EXPECT_NE(recorder.thread(), std::this_thread::get_id());
  }
  // Copies the outcome out of the recorder's tuple before the recorder goes away.
  return std::get<0>(recorder.await());
}

// Success maps to "(success)", so one string comparison covers both outcomes. Every failure is
// also checked for the fixed domain and code.
std::string messageOf(const Result<ReplyDictionary>& outcome) {
  if (outcome.ok()) return "(success)";
  EXPECT_EQ(outcome.error().domain, "NSURLErrorDomain");
  EXPECT_EQ(outcome.error().code, 1);
  return outcome.error().message;
}

// One stub serves every case; its reply is replaced before each exchange, and both modes run the
// whole table.
TEST(HttpRequestTest, EveryReplyOverTheWire) {
  StubServer stub;
  for (const Mode mode : kModes) {
    for (const auto& c : testdata::kReplyCases) {
      SCOPED_TRACE(std::string(nameOf(mode)) + ": " + c.name);
      stub.reply(static_cast<int>(c.status), c.body, c.contentType);
      const Result<ReplyDictionary> outcome = exchange(stub.baseURL(), "/p", 60s, mode);
      if (!c.error) {
        ASSERT_TRUE(outcome.ok()) << outcome.error().message;
        // A success must carry exactly the object the body parses to.
        EXPECT_EQ(outcome.value(), ReplyDictionary::parse(c.body));
      } else {
        EXPECT_EQ(messageOf(outcome), *c.error);
      }
    }
  }
}

// A bound socket that never listens: connecting to its port is refused at once.
class RefusingPort {
 public:
  // Binding to port 0 gets a free loopback port, read back with getsockname. Without listen(), a
  // connect to that port is refused at once.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The socket stays open for the object's lifetime, which keeps the port from being handed to
    // any other socket.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Two transport failures in each mode: an immediate refusal, and a server that accepts the
// connection but never answers.
TEST(HttpRequestTest, TransportFailuresCarryTheTransportText) {
  RefusingPort refusing;
  StubServer silent;
  // While held, the silent stub never answers, so the 200 ms client time-out is what ends the
  // exchange.
  silent.hold();
  for (const Mode mode : kModes) {
    SCOPED_TRACE(nameOf(mode));
    EXPECT_EQ(messageOf(exchange(refusing.baseURL(), "/p", 60s, mode)), "Couldn't connect to server");
    EXPECT_EQ(messageOf(exchange(silent.baseURL(), "/p", 200ms, mode)), "Timeout was reached");
  }
}

// The first six cases fail before anything is sent. In the last one the https scheme passes the
// scheme check, so the failure comes from the transport.
TEST(HttpRequestTest, URLsThatCannotCarryTheExchange) {
  struct Case {
    const char* name;
    const char* baseURL;
    const char* message;
  };
  // An empty base leaves just "/p", which is not an absolute URL.
  const Case kCases[] = {
      {"not a URL", "not a url", "invalid URL"},
      {"space in the host", "http://exa mple.com", "invalid URL"},
      {"empty base", "", "invalid URL"},
      {"file scheme", "file:///tmp", "unsupported URL scheme"},
      {"ftp scheme", "ftp://127.0.0.1:1", "unsupported URL scheme"},
      {"unknown scheme", "orvane://host", "unsupported URL scheme"},
      {"https to a plain-HTTP port", "https://127.0.0.1:1", "Couldn't connect to server"},
  };
  for (const Mode mode : kModes) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(nameOf(mode)) + ": " + c.name);
      EXPECT_EQ(messageOf(exchange(c.baseURL, "/p", 60s, mode)), c.message);
    }
  }
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A self-signed certificate for 127.0.0.1 (subject and IP address match) and its key, as PEM
// files that live as long as the object.
class SelfSignedCertificate {
 public:
  SelfSignedCertificate() {
    // A P-256 key pair that serves both as the certificate's key and as its signing key.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Version field 2 means an X.509 v3 certificate, needed for the subjectAltName extension.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago to an hour ahead, so the validity dates never cause the refusal.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equals subject, so the certificate is self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are both this certificate, which the extension builder needs.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    // The IP SAN makes the address check pass. The only check left to fail is trust in the signer.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    // Writes the certificate and the key as PEM, because httplib loads them by file path.
    certPath_ = writeTemp([cert](FILE* f) { PEM_write_X509(f, cert); });
    keyPath_ = writeTemp([key](FILE* f) { PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr); });
    // Both objects are freed once written; the server uses only the files.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // Deletes both temporary files when the object goes.
  ~SelfSignedCertificate() {
    std::remove(certPath_.c_str());
    std::remove(keyPath_.c_str());
  }
  const std::string& certPath() const { return certPath_; }
  const std::string& keyPath() const { return keyPath_; }

 private:
  // mkstemp replaces the XXXXXX in place and creates the file. fdopen wraps the descriptor, and
  // fclose closes both.
  static std::string writeTemp(const std::function<void(FILE*)>& write) {
    char path[] = "/tmp/orvane_http_test_XXXXXX";
    const int fd = mkstemp(path);
    FILE* file = fdopen(fd, "w");
    write(file);
    std::fclose(file);
    return path;
  }
  std::string certPath_;
  std::string keyPath_;
};

TEST(HttpRequestTest, TLSCertificatesAreVerified) {
  const SelfSignedCertificate certificate;
  // is_valid() is false when the certificate or key could not be loaded, which the ASSERT on the
  // next line catches.
  auto tls = std::make_unique<httplib::SSLServer>(certificate.certPath().c_str(), certificate.keyPath().c_str());
  ASSERT_TRUE(tls->is_valid());
  StubServer stub(std::move(tls), "https");
  StubServer plain;
  // The plain-HTTP stub's address with the scheme switched to https.
  const std::string https = "https://" + plain.baseURL().substr(std::string("http://").size());
  for (const Mode mode : kModes) {
    SCOPED_TRACE(nameOf(mode));
    // The server answers fine over TLS, but no trusted authority signed its certificate.
    EXPECT_EQ(messageOf(exchange(stub.baseURL(), "/p", 60s, mode)),
              "SSL peer certificate or SSH remote key was not OK");
    // The stub saw no request: the exchange ended in the handshake, before any HTTP was sent.
    EXPECT_TRUE(stub.received().empty());
    // Plain HTTP where TLS was asked for is a failed handshake, not a reply.
    EXPECT_EQ(messageOf(exchange(https, "/p", 60s, mode)), "SSL connect error");
  }
}
#endif  // CPPHTTPLIB_OPENSSL_SUPPORT

// Two ways to be unconfigured: no functions at all, and a function that returns no base URL.
TEST(HttpRequestTest, MissingBaseURLIsReportedBeforeReturning) {
  const HttpConfiguration kUnconfigured[] = {
      {},                        // default: no functions at all
      configured(std::nullopt),  // the configuration holds no base URL
  };
  for (const auto& configuration : kUnconfigured) {
    OrvaneHttpClient client(configuration);
    ResultRecorder<ReplyDictionary> recorder;
    client.httpRequest("/verifyRequest", "POST", {}, recorder.completion());
    // The completion already ran on this thread, even though the call was not blocking.
    EXPECT_EQ(recorder.calls(), 1);  // already, before any waiting
    EXPECT_EQ(recorder.thread(), std::this_thread::get_id());
    EXPECT_EQ(messageOf(std::get<0>(recorder.await())), "baseURL not configured!");
  }
  // The default-constructed client takes the same synchronous path through an endpoint.
  OrvaneHttpClient plain;
  ResultRecorder<VerifyRequestResponse> recorder;
  plain.verifyRequest("c", recorder.completion());
  ASSERT_EQ(recorder.calls(), 1);
  // The whole Error is compared, so the kind invalidArgument is checked too.
  EXPECT_EQ(std::get<0>(recorder.await()).error(),
            (Error{"NSURLErrorDomain", 1, "baseURL not configured!", ErrorKind::invalidArgument}));
}

// Each case shows the path joined to the base without normalisation. Even "/a/../b" reaches the
// stub unchanged.
TEST(HttpRequestTest, PathIsAppendedAsPlainText) {
  StubServer stub;
  const struct {
    std::string suffix;
    const char* path;
  } kCases[] = {
      {"", "/verifyRequest"},           {"/api", "/api/verifyRequest"},       {"/", "//verifyRequest"},
      {"/api/", "/api//verifyRequest"}, {"/a/../b", "/a/../b/verifyRequest"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(exchange(stub.baseURL() + c.suffix, "/verifyRequest").ok());
    EXPECT_EQ(stub.received().back().path, c.path);
  }
}

TEST(HttpRequestTest, RequestCarriesMethodHeadersAndCompactBody) {
  StubServer stub;
  OrvaneHttpClient client(configured(stub.baseURL()));
  ResultRecorder<ReplyDictionary> recorder;
  client.httpRequest("/p", "POST", {{"present", "v\xC3\xA9"}, {"absent", std::nullopt}}, recorder.completion());
  ASSERT_TRUE(std::get<0>(recorder.await()).ok());

  const Received request = stub.received().at(0);
  EXPECT_EQ(request.method, "POST");
  // Headers match their names case-insensitively on the wire, but the values exactly.
  EXPECT_EQ(request.headers.find("Content-Type")->second, "Application/json");
  EXPECT_EQ(request.headers.find("X-Requested-With")->second, "XMLHttpRequest");
  // None of these headers may appear on the request.
  for (const char* absent : {"Accept", "Authorization", "Expect", "User-Agent", "Cookie"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(request.headers.count(absent), 0u);
  }
  EXPECT_EQ(request.body, "{\"absent\":null,\"present\":\"v\xC3\xA9\"}");
}

// The stub is primed with a 400 and a message. If the body had been sent, the outcome would be "no
// body" rather than kBodyNotSerialisable.
TEST(HttpRequestTest, BodyThatCannotBeSerialisedIsNotSent) {
  StubServer stub;
  stub.reply(400, R"({"message":"no body"})");
  OrvaneHttpClient client(configured(stub.baseURL()));
  ResultRecorder<ReplyDictionary> recorder;
  client.httpRequest("/p", "POST", {{"uid", "\xFF\xFE"}}, recorder.completion());
  EXPECT_EQ(messageOf(std::get<0>(recorder.await())), kBodyNotSerialisable);
  // Nothing reached the stub.
  EXPECT_TRUE(stub.received().empty());
}

// The body writer against the JSON library it stands in for: the same bytes for every text,
// and a refusal exactly where the library refuses (not UTF-8: a stray, overlong, surrogate,
// too large or cut-short sequence), in keys as in values.
TEST(RequestBodyTest, CompactJsonPrintsWhatTheJsonLibraryPrints) {
  // The reference serialiser. nlohmann::json's dump() throws on strings that are not UTF-8; that
  // becomes nullopt here.
  const auto library = [](const HttpBody& body) -> std::optional<std::string> {
    nlohmann::json object = nlohmann::json::object();
    // nlohmann::json objects keep their keys sorted, the same order as HttpBody's std::map, so
    // member order agrees too.
    for (const auto& [key, value] : body) object[key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    try {
      return object.dump();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  };
  std::vector<std::string> texts = {
      "", "plain", "quote \" and backslash \\", "\b\f\n\r\t", std::string("nul \0 inside", 12), "\x01\x1F\x7F",
      "/slash", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
      "\xED\x9F\xBF",
      // Refused by both:
      "\xFF", "\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x80\x80\xAF", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "ok\xC3(", "\xE2\x28\xA1"};
  // Every byte value alone, and each lead byte before every continuation byte.
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  // 64 lead bytes times 88 second bytes gives 5632 four-byte texts, each ending in two
  // continuation bytes. Together with the 256 single bytes, these cover the edges of valid lead
  // and continuation ranges.
  for (int lead = 0xC0; lead < 0x100; ++lead) {
    for (int next = 0x70; next < 0xC8; ++next) {
      texts.push_back(std::string{static_cast<char>(lead), static_cast<char>(next), '\x80', '\x80'});
    }
  }
  size_t refused = 0;
  for (const std::string& text : texts) {
    // Each text is tried as a lone value, as a key next to a null, and as a value between other
    // members.
    for (const HttpBody& body : {HttpBody{{"k", text}}, HttpBody{{text, "v"}, {"z", std::nullopt}},
                                 HttpBody{{"a", std::nullopt}, {"b", text}, {"c", "x"}}}) {
      const std::optional<std::string> expected = library(body);
      if (!expected) ++refused;
      // The message reports the size and the first byte instead of printing raw bytes that might
      // not display. For an empty text, text[0] reads the terminating 0.
      ASSERT_EQ(compactJson(body), expected) << "text of " << text.size() << " bytes, first " << int(text[0] & 0xFF);
    }
  }
  // At least one text must have been refused, so the refusal path was really exercised.
  EXPECT_GT(refused, 0u);
  // An empty body is the empty object.
  EXPECT_EQ(compactJson({}), "{}");
}

// The method string goes out as given; the stub routes PUT as well as POST.
TEST(HttpRequestTest, MethodIsSentAsGiven) {
  StubServer stub;
  OrvaneHttpClient client(configured(stub.baseURL()));
  ResultRecorder<ReplyDictionary> recorder;
  client.httpRequest("/p", "PUT", {{"a", "b"}}, recorder.completion());
  ASSERT_TRUE(std::get<0>(recorder.await()).ok());
  EXPECT_EQ(stub.received().at(0).method, "PUT");
  EXPECT_EQ(stub.received().at(0).body, R"({"a":"b"})");
}

TEST(HttpRequestTest, ReplyBodyIsCappedAtOneMebibyte) {
  constexpr size_t kCap = size_t{1} << 20;
  // A JSON object of exactly `size` bytes.
  const auto objectOfSize = [](size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; };
  StubServer stub;
  struct Case {
    const char* name;
    bool chunked;
    size_t size;
    bool accepted;
  };
  // Each size is tried with a Content-Length and chunked, where no length is known in advance.
  const Case kCases[] = {
      {"at the cap", false, kCap, true},
      {"one byte over", false, kCap + 1, false},
      {"far over", false, 16 * kCap, false},
      {"chunked at the cap", true, kCap, true},
      {"chunked one byte over", true, kCap + 1, false},
      {"chunked far over", true, 16 * kCap, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string body = objectOfSize(c.size);
    ASSERT_EQ(body.size(), c.size);
    if (c.chunked) {
      stub.replyChunked(200, body);
    } else {
      stub.reply(200, body);
    }
    const Result<ReplyDictionary> outcome = exchange(stub.baseURL());
    // At the cap the body is read; one byte more is "parse response error".
    EXPECT_EQ(messageOf(outcome), c.accepted ? "(success)" : "parse response error");
  }
}

// Three sequential exchanges on one client must share a single TCP connection.
TEST(HttpRequestTest, ConnectionsAreReused) {
  StubServer stub;
  OrvaneHttpClient client(configured(stub.baseURL()));
  for (int i = 0; i < 3; ++i) {
    ResultRecorder<ReplyDictionary> recorder;
    client.httpRequest("/p", "POST", {}, recorder.completion());
    ASSERT_TRUE(std::get<0>(recorder.await()).ok());
  }
  const std::vector<Received> requests = stub.received();
  ASSERT_EQ(requests.size(), 3u);
  // The same source port means the same connection.
  EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
  EXPECT_EQ(requests[1].remotePort, requests[2].remotePort);
}

// Each thread that blocks borrows a connection of its own and keeps it for its next
// exchange; a stop aborts the exchange in flight at once.
TEST(HttpRequestTest, BlockingExchangesReuseConnectionsAndStopInFlight) {
  StubServer stub;
  OrvaneHttpClient client(configured(stub.baseURL()));
  // Two blocking exchanges on the calling thread. The completion has already run by the time
  // httpRequest returns.
  const auto twice = [&] {
    for (int i = 0; i < 2; ++i) {
      ResultRecorder<ReplyDictionary> recorder;
      client.httpRequest("/p", "POST", {}, recorder.completion(), {.blocking = true});
      ASSERT_EQ(recorder.calls(), 1);
      EXPECT_TRUE(std::get<0>(recorder.await()).ok());
    }
  };
  // The two threads run one after the other, so the second can pick up the connection the first
  // left behind.
  std::thread first(twice);
  first.join();
  std::thread second(twice);
  second.join();
  std::vector<Received> requests = stub.received();
  ASSERT_EQ(requests.size(), 4u);
  // All four requests came over one connection, across both threads.
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].remotePort, requests[0].remotePort);

  stub.hold();
  std::stop_source stop;
  ResultRecorder<ReplyDictionary> held;
  std::thread caller([&] {
    // A fifth blocking exchange on its own thread, while the stub holds answers back.
    client.httpRequest("/held", "POST", {}, held.completion(), {.stop = stop.get_token(), .blocking = true});
  });
  // Waits for five requests in total, the four earlier ones plus this one. The stop therefore
  // comes while the request is in flight.
  ASSERT_TRUE(stub.awaitRequests(5));
  stop.request_stop();
  // The join returns only because the stop aborted the exchange; the stub would never have
  // answered.
  caller.join();  // returns while the stub still holds the request
  EXPECT_EQ(held.calls(), 1);
  const Result<ReplyDictionary>& outcome = std::get<0>(held.await());
  EXPECT_EQ(messageOf(outcome), "request cancelled");
  EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled);
}

// 24 threads each start one exchange with its own path. The stub's pool of 40 workers covers every
// connection.
TEST(HttpRequestTest, ManyExchangesInFlightEachCompleteOnce) {
  StubServer stub;
  constexpr int kCount = 24;
  std::vector<ResultRecorder<ReplyDictionary>> recorders(kCount);
  {
    OrvaneHttpClient client(configured(stub.baseURL()));
    std::vector<std::thread> callers;
    for (int i = 0; i < kCount; ++i) {
      callers.emplace_back(
          [&, i] { client.httpRequest("/n" + std::to_string(i), "POST", {}, recorders[i].completion()); });
    }
    for (auto& caller : callers) caller.join();
    // All completions must arrive before the client is destroyed.
    for (auto& recorder : recorders) EXPECT_TRUE(std::get<0>(recorder.await()).ok());
  }
  // Checked after destruction: no exchange completed twice.
  for (const auto& recorder : recorders) EXPECT_EQ(recorder.calls(), 1);
}

// The held request is still in flight when the client is destroyed, so destruction has to cancel
// it instead of waiting.
TEST(HttpClientLifetimeTest, DestroyingCancelsExchangesInFlight) {
  StubServer stub;
  stub.hold();
  ResultRecorder<ReplyDictionary> held;
  {
    OrvaneHttpClient client(configured(stub.baseURL()));
    client.httpRequest("/p", "POST", {}, held.completion());
    ASSERT_TRUE(stub.awaitRequests(1));
  }  // must return while the stub still holds the request
  // The completion ran before the destructor returned.
  EXPECT_EQ(held.calls(), 1);
  EXPECT_EQ(messageOf(std::get<0>(held.await())), "request cancelled");
}

// The "threadsafe" death-test style re-runs the test binary for the child. The client, the stub
// and their threads are then created there from scratch.
TEST(HttpClientLifetimeTest, StaticClientCancelsAtProcessExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StubServer stub;
  stub.hold();
  const std::string baseURL = stub.baseURL();
  EXPECT_EXIT(
      {
        static OrvaneHttpClient client(configured(baseURL));
        client.httpRequest("/p", "POST", {}, [](Result<ReplyDictionary> outcome) {
          // The static client is destroyed at exit, and its cancellation prints this line.
          // EXPECT_EXIT matches it on stderr.
          std::fprintf(stderr, "completed: %s\n", outcome.ok() ? "ok" : outcome.error().message.c_str());
        });
        stub.awaitRequests(1);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "completed: request cancelled");
}

// Twenty rounds of destroying right after sending, to catch ordering races between sending and
// destruction.
TEST(HttpClientLifetimeTest, DestroyingRightAfterSendingStillCompletesOnce) {
  StubServer stub;
  for (int round = 0; round < 20; ++round) {
    std::vector<ResultRecorder<ReplyDictionary>> recorders(4);
    ResultRecorder<ReplyDictionary> badURL;
    {
      OrvaneHttpClient client(configured(stub.baseURL()));
      for (auto& recorder : recorders) client.httpRequest("/p", "POST", {}, recorder.completion());
      // A second client whose base URL is not a URL, destroyed in the same scope as the first.
      OrvaneHttpClient other(configured("bad url"));
      other.httpRequest("/p", "POST", {}, badURL.completion());
    }
    // Each either finished or was cancelled, before the destructors returned.
    for (auto& recorder : recorders) EXPECT_EQ(recorder.calls(), 1);
    EXPECT_EQ(badURL.calls(), 1);
    // Its outcome is the URL error, not a cancellation.
    EXPECT_EQ(messageOf(std::get<0>(badURL.await())), "invalid URL");
  }
}

// The client sits in a shared unique_ptr, so the completion, which holds its own copy, can reset
// it. That destroys the client from inside its own completion.
TEST(HttpClientLifetimeTest, CompletionMayDestroyTheClient) {
  StubServer stub;
  auto client = std::make_shared<std::unique_ptr<OrvaneHttpClient>>(
      std::make_unique<OrvaneHttpClient>(configured(stub.baseURL())));
  std::mutex mutex;
  std::condition_variable done;
  bool destroyed = false;
  (*client)->httpRequest("/p", "POST", {}, [&, client](Result<ReplyDictionary>) {
    // Destroys the client while this completion is still running.
    client->reset();
    std::lock_guard lock(mutex);
    destroyed = true;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  // The flag is set only after reset() has returned; reaching it shows destruction from inside a
  // completion does not hang.
  EXPECT_TRUE(done.wait_for(lock, kPatience, [&] { return destroyed; }));
}

TEST(HttpClientLifetimeTest, CompletionMayStartTheNextExchange) {
  StubServer stub;
  OrvaneHttpClient client(configured(stub.baseURL()));
  ResultRecorder<ReplyDictionary> second;
  // The second exchange starts from inside the first one's completion.
  client.httpRequest("/first", "POST", {}, [&](Result<ReplyDictionary> first) {
    if (first.ok()) client.httpRequest("/second", "POST", {}, second.completion());
  });
  EXPECT_TRUE(std::get<0>(second.await()).ok());
  // The second request reached the stub after the first.
  EXPECT_EQ(stub.received().at(1).path, "/second");
}

// Destruction cancels the held request. Its completion then starts /q while cancellation is under
// way, and that exchange must also complete once, cancelled.
TEST(HttpClientLifetimeTest, ExchangesStartedWhileCancellingAreCancelledToo) {
  StubServer stub;
  stub.hold();
  ResultRecorder<ReplyDictionary> followUp;
  {
    OrvaneHttpClient client(configured(stub.baseURL()));
    client.httpRequest("/p", "POST", {},
                       [&](Result<ReplyDictionary>) { client.httpRequest("/q", "POST", {}, followUp.completion()); });
    ASSERT_TRUE(stub.awaitRequests(1));
  }
  // The follow-up completed before the destructor returned.
  EXPECT_EQ(followUp.calls(), 1);
  EXPECT_EQ(messageOf(std::get<0>(followUp.await())), "request cancelled");
}

// ---- The nine endpoints ----

// Sample arguments, with what they become on the wire.
const std::string kKeyHandle = "KH-1";    // sent as "S0gtMQ"
const Bytes kChallenge = bytesOf("abc");  // sent as "abc"
const Bytes kClientData = {0xfb, 0xff};   // sent as "-_8"
const Bytes kAuthObject = {0x00};         // sent as "AA"
const Bytes kSignature = bytesOf("abc");  // sent as "YWJj"
const Bytes kAttestObject = {0xa0};       // sent as "oA"
const Bytes kNotUTF8 = {0x61, 0xff};      // no text: sent as null

// Calls one endpoint on `client`; `done` receives the outcome as text: the record's fields
// joined by "|", or the error message.
using Done = std::function<void(std::string)>;
using Call = std::function<void(const OrvaneHttpClient&, Done)>;

// Turns any endpoint's Result into one string, so every endpoint's outcome can be compared as
// text.
template <typename Record, typename Show>
ResponseCompletion<Record> reportWith(Done done, Show show) {
  return [done, show](Result<Record> outcome) {
    done(outcome.ok() ? show(outcome.value()) : "error: " + outcome.error().message);
  };
}
// Generic over every record that has token, username and credId.
const auto showToken = [](const auto& r) { return r.token + "|" + r.username + "|" + r.credId; };
// textOf turns the challenge bytes into text, so the challenge can be compared as a string.
const auto showChallenge = [](const auto& r) { return r.rpId + "|" + textOf(r.challenge); };
const auto showCode = [](const auto& r) { return r.code; };
const auto showRegisterRequest = [](const RegisterRequestResponse& r) {
  return r.uid + "|" + r.rpId + "|" + textOf(r.challenge);
};

// Shows both arguments, so a false success without an error would be visible too.
RegisterDeviceCompletion reportDevice(Done done) {
  return [done](bool success, std::optional<Error> error) {
    done(std::string(success ? "success" : "failure") + (error ? ": " + error->message : ""));
  };
}

// The wire cases expect this call's "uid" and "devicetoken" members as strings.
const Call kRegisterDevice = [](const OrvaneHttpClient& c, Done d) { c.registerDevice("c1", "tok", reportDevice(d)); };
const Call kRegisterDeviceWithNothing = [](const OrvaneHttpClient& c, Done d) {
  c.registerDevice(std::nullopt, std::nullopt, reportDevice(d));
};
const Call kRegisterRequestBare = [](const OrvaneHttpClient& c, Done d) {
  c.registerRequest(std::nullopt, std::nullopt, reportWith<RegisterRequestResponse>(d, showRegisterRequest));
};
const Call kRegisterRequestFull = [](const OrvaneHttpClient& c, Done d) {
  c.registerRequest("ann", "RC-9", reportWith<RegisterRequestResponse>(d, showRegisterRequest));
};
const Call kRegisterRequestCodeOnly = [](const OrvaneHttpClient& c, Done d) {
  c.registerRequest(std::nullopt, "RC-9", reportWith<RegisterRequestResponse>(d, showRegisterRequest));
};
const Call kRegisterAttestBare = [](const OrvaneHttpClient& c, Done d) {
  c.registerAttest("u1", std::nullopt, std::nullopt, kKeyHandle, kChallenge, kClientData, kAttestObject,
                   reportWith<RegisterAttestResponse>(d, showToken));
};
const Call kRegisterAttestFull = [](const OrvaneHttpClient& c, Done d) {
  c.registerAttest("u1", "ann", "RC-9", kKeyHandle, kChallenge, kClientData, kAttestObject,
                   reportWith<RegisterAttestResponse>(d, showToken));
};
const Call kVerifyRequest = [](const OrvaneHttpClient& c, Done d) {
  c.verifyRequest("c1", reportWith<VerifyRequestResponse>(d, showChallenge));
};
const Call kVerifySign = [](const OrvaneHttpClient& c, Done d) {
  c.verifySign("c1", kKeyHandle, kChallenge, kClientData, kAuthObject, kSignature,
               reportWith<VerifySignResponse>(d, showToken));
};
// The empty spans go out as empty strings, while the non-UTF-8 challenge goes as null.
const Call kVerifySignBadChallenge = [](const OrvaneHttpClient& c, Done d) {
  c.verifySign("c1", kKeyHandle, kNotUTF8, {}, {}, {}, reportWith<VerifySignResponse>(d, showToken));
};
const Call kRemoteRequest = [](const OrvaneHttpClient& c, Done d) {
  c.remoteRequest("c1", "S-5", reportWith<RemoteRequestResponse>(d, showChallenge));
};
const Call kRemoteSign = [](const OrvaneHttpClient& c, Done d) {
  c.remoteSign("c1", "S-5", kKeyHandle, kChallenge, kClientData, kAuthObject, kSignature,
               reportWith<RemoteSignResponse>(d, showCode));
};
const Call kCodeRequest = [](const OrvaneHttpClient& c, Done d) {
  c.registrationCodeRequest("c1", reportWith<RegistrationCodeRequestResponse>(d, showChallenge));
};
const Call kCodeSign = [](const OrvaneHttpClient& c, Done d) {
  c.registrationCodeSign("c1", kKeyHandle, kChallenge, kClientData, kAuthObject, kSignature,
                         reportWith<RegistrationCodeSignResponse>(d, showCode));
};

// Runs one call against the stub and returns its outcome text, checking it came once.
std::string callOnce(const std::string& baseURL, const Call& call, std::optional<std::string> clientId = "client-7") {
  Recorder<std::string> recorder;
  {
    OrvaneHttpClient client(configured(baseURL, std::move(clientId)));
    call(client, recorder.completion());
    // Waits inside the scope, so the completion has come before the client is destroyed.
    recorder.await();
  }
  EXPECT_EQ(recorder.calls(), 1);
  return std::get<0>(recorder.await());
}

// One endpoint call with the path and the members it must send.
struct WireCase {
  const char* name;
  Call call;
  const char* path;
  const char* body;  // every member, "clientId" included; compared as JSON
};

const WireCase kWireCases[] = {
    {"device", kRegisterDevice, "/registerDevice",
     R"({"clientId":"client-7","uid":"c1","devicetoken":"tok","devicename":"ios"})"},
    {"device without id or token", kRegisterDeviceWithNothing, "/registerDevice",
     R"({"clientId":"client-7","uid":null,"devicetoken":null,"devicename":"ios"})"},
    {"registration request, bare", kRegisterRequestBare, "/registerRequest", R"({"clientId":"client-7"})"},
    {"registration request, full", kRegisterRequestFull, "/registerRequest",
     R"({"clientId":"client-7","udata":"ann","registerCode":"RC-9"})"},
    {"registration request, code only", kRegisterRequestCodeOnly, "/registerRequest",
     R"({"clientId":"client-7","registerCode":"RC-9"})"},
    {"registration attestation, bare", kRegisterAttestBare, "/registerAttest",
     R"({"clientId":"client-7","uid":"u1","keyHandle":"S0gtMQ","challenge":"abc",
         "clientData":"-_8","attestData":"oA"})"},
    {"registration attestation, full", kRegisterAttestFull, "/registerAttest",
     R"({"clientId":"client-7","uid":"u1","keyHandle":"S0gtMQ","challenge":"abc",
         "clientData":"-_8","attestData":"oA","udata":"ann","registerCode":"RC-9"})"},
    {"login request", kVerifyRequest, "/verifyRequest", R"({"clientId":"client-7","uid":"c1"})"},
    {"login signature", kVerifySign, "/verifySign",
     R"({"clientId":"client-7","uid":"c1","challenge":"abc","keyHandle":"S0gtMQ",
         "clientData":"-_8","authData":"AA","signData":"YWJj"})"},
    {"login signature, challenge not UTF-8", kVerifySignBadChallenge, "/verifySign",
     R"({"clientId":"client-7","uid":"c1","challenge":null,"keyHandle":"S0gtMQ",
         "clientData":"","authData":"","signData":""})"},
    {"remote request", kRemoteRequest, "/remoteVerifyRequest", R"({"clientId":"client-7","uid":"c1","session":"S-5"})"},
    {"remote signature", kRemoteSign, "/remoteVerifySign",
     R"({"clientId":"client-7","session":"S-5","uid":"c1","challenge":"abc",
         "keyHandle":"S0gtMQ","clientData":"-_8","authData":"AA","signData":"YWJj"})"},
    {"registration-code request", kCodeRequest, "/registrationCodeRequest", R"({"clientId":"client-7","uid":"c1"})"},
    {"registration-code signature", kCodeSign, "/registrationCodeSign",
     R"({"clientId":"client-7","uid":"c1","challenge":"abc","keyHandle":"S0gtMQ",
         "clientData":"-_8","authData":"AA","signData":"YWJj"})"},
};

// The whole table runs twice: with a client id, and without one, where "clientId" must be null.
TEST(EndpointWireTest, PathsAndMembers) {
  StubServer stub;
  for (const std::optional<std::string>& clientId :
       {std::optional<std::string>("client-7"), std::optional<std::string>()}) {
    for (const auto& c : kWireCases) {
      SCOPED_TRACE(std::string(c.name) + (clientId ? "" : ", no client id"));
      callOnce(stub.baseURL(), c.call, clientId);
      const Received request = stub.received().back();
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, c.path);
      EXPECT_EQ(request.headers.find("Content-Type")->second, "Application/json");
      EXPECT_EQ(request.headers.find("X-Requested-With")->second, "XMLHttpRequest");
      ReplyDictionary expected = ReplyDictionary::parse(c.body);
      if (!clientId) expected["clientId"] = nullptr;
      // Parsed so that member order does not matter in the comparison.
      const ReplyDictionary sent = ReplyDictionary::parse(request.body, nullptr, false);
      EXPECT_EQ(sent, expected) << request.body;
      // The raw body must also equal its own compact re-serialisation, so no whitespace is
      // allowed.
      EXPECT_EQ(request.body, sent.dump()) << "not compact";
    }
  }
}

TEST(EndpointWireTest, ChallengeGoesBackAsTheServerSentIt) {
  StubServer stub;
  const std::string challenge = "ch\xC3\xA4ll/+=_-\\u00e9";  // JSON escape, decoded by the parse
  stub.reply(200, "{\"challenge\":\"" + challenge + "\",\"rpId\":\"example.com\"}");
  OrvaneHttpClient client(configured(stub.baseURL()));
  ResultRecorder<VerifyRequestResponse> login;
  client.verifyRequest("c1", login.completion());
  const Result<VerifyRequestResponse>& reply = std::get<0>(login.await());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(textOf(reply.value().challenge), "ch\xC3\xA4ll/+=_-\xC3\xA9");

  ResultRecorder<VerifySignResponse> sign;
  // The challenge bytes go straight back in the signature request. The text sent must be the
  // decoded form, with no escape and no re-encoding.
  client.verifySign("c1", kKeyHandle, reply.value().challenge, {}, {}, {}, sign.completion());
  sign.await();
  const auto sent = ReplyDictionary::parse(stub.received().back().body);
  EXPECT_EQ(sent["challenge"], "ch\xC3\xA4ll/+=_-\xC3\xA9");
}

struct EndpointReplyCase {
  const char* name;
  Call call;
  int status;
  const char* reply;
  const char* outcome;  // the record as text, or "error: " and the message
};

// Covers the per-endpoint rules: members read under exact names and types, a 201 treated as
// failure, and HTML on 502 as "parse response error".
const EndpointReplyCase kEndpointReplies[] = {
    {"device, 200 empty object", kRegisterDevice, 200, "{}", "success"},
    {"device, 200 with members is not read", kRegisterDevice, 200, R"({"message":"x"})", "success"},
    {"device, 500 with message", kRegisterDevice, 500, R"({"message":"no such device"})", "failure: no such device"},
    {"device, 200 array", kRegisterDevice, 200, "[]", "failure: parse response error"},
    {"registration request", kRegisterRequestBare, 200, R"({"uid":"u9","challenge":"c","rp":{"id":"example.com"}})",
     "u9|example.com|c"},
    {"registration request, top-level rpId only", kRegisterRequestBare, 200,
     R"({"uid":"u9","challenge":"c","rpId":"example.com"})", "error: no valid response"},
    {"registration attestation", kRegisterAttestFull, 200, R"({"jwt":"h.p.s","username":"ann","uid":"u9"})",
     "h.p.s|ann|u9"},
    {"registration attestation, numeric uid", kRegisterAttestFull, 200, R"({"jwt":"h.p.s","username":"ann","uid":9})",
     "error: no valid response"},
    {"registration attestation, refused", kRegisterAttestFull, 400, R"({"message":"signature does not verify"})",
     "error: signature does not verify"},
    {"login request", kVerifyRequest, 200, R"({"challenge":"abc","rpId":"example.com","x":1})", "example.com|abc"},
    {"login request, 200 lacking every member", kVerifyRequest, 200, "{}", "error: no valid response"},
    {"login request, 201", kVerifyRequest, 201, R"({"challenge":"abc","rpId":"example.com"})",
     "error: parse server response error"},
    {"login signature", kVerifySign, 200, R"({"jwt":"t","username":"ann","uid":"c1"})", "t|ann|c1"},
    {"login signature, HTML", kVerifySign, 502, "<html></html>", "error: parse response error"},
    {"remote request", kRemoteRequest, 200, R"({"challenge":"q","rpId":"r"})", "r|q"},
    {"remote signature", kRemoteSign, 200, R"({"accesscode":"482913"})", "482913"},
    {"remote signature under code", kRemoteSign, 200, R"({"code":"482913"})", "error: no valid response"},
    {"registration-code request", kCodeRequest, 200, R"({"challenge":"q","rpId":"r"})", "r|q"},
    {"registration-code signature", kCodeSign, 200, R"({"code":"RC-1"})", "RC-1"},
    {"registration-code signature, refused", kCodeSign, 401, R"({"message":"expired"})", "error: expired"},
};

TEST(EndpointReplyTest, RecordsAndErrors) {
  StubServer stub;
  for (const auto& c : kEndpointReplies) {
    SCOPED_TRACE(c.name);
    stub.reply(c.status, c.reply);
    // Each call uses a new client against the same stub with its current reply.
    EXPECT_EQ(callOnce(stub.baseURL(), c.call), c.outcome);
  }
}

// Every endpoint, against the refusing port.
TEST(EndpointReplyTest, TransportErrorsPassUnchanged) {
  RefusingPort refusing;
  for (const auto& c : kWireCases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = callOnce(refusing.baseURL(), c.call);
    // Searched for rather than compared exactly: registerDevice prefixes "failure: " and the other
    // endpoints "error: ".
    EXPECT_NE(outcome.find("Couldn't connect to server"), std::string::npos) << outcome;
  }
}

}  // namespace
}  // namespace orvane
