// SPDX-License-Identifier: Apache-2.0
// The C interface, called as a C program calls it, against the test kit's fake server.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "orvane/error.h"
#include "orvane/orvane_c.h"
#include "orvane/testing/orvane_testing_c.h"
#include "platform/testing/temp_dir.h"

namespace {

using Response = std::unique_ptr<orvane_response, decltype(&orvane_response_destroy)>;
using Operation = std::unique_ptr<orvane_operation, decltype(&orvane_operation_destroy)>;
using ClientHandle = std::unique_ptr<orvane_client, decltype(&orvane_client_destroy)>;

// These two overloads hand each raw pointer from the C interface to a unique_ptr with its matching
// destroy function, so every response and operation is released when the test scope ends,
// including when a failed ASSERT returns early.
Response own(orvane_response* r) { return Response(r, &orvane_response_destroy); }
Operation own(orvane_operation* op) { return Operation(op, &orvane_operation_destroy); }

std::string valueOf(const orvane_response* r) {
  const char* v = orvane_response_value(r);
  return v == nullptr ? std::string("<none>") : std::string(v);
}

// A failure is described whole, so an assertion message says what came back.
std::string describe(const orvane_response* r) {
  // Building std::string from each accessor relies on all three returning a non-null string for
  // the response passed in, which is what the null-response test below shows for the error code.
  return std::string(orvane_response_error_code(r)) + ": " + orvane_response_error_message(r) + " (" +
         orvane_response_detail(r) + ")";
}

// Declines every check, whatever the prompt and context; set as config.user_check, it makes
// registration meet a user who says no, which the local-failures test expects as USER_CANCELLED.
int declineCheck(const char*, void*) { return ORVANE_USER_CHECK_FAILED; }
// Returns a number the check answers do not name; the local-failures test expects the signature to
// be refused as USER_CANCELLED rather than the number being taken as some answer.
int unknownAnswerCheck(const char*, void*) { return 42; }

// Each test gets a new temporary directory and a new fake server, and every client built here
// keeps its state in its own folder under that directory, so tests never share accounts.
class CInterface : public ::testing::Test {
 protected:
  // The fake server is created with no options; its destroy function runs through the unique_ptr
  // when the fixture ends.
  CInterface() : server_(orvane_fake_server_create(nullptr), &orvane_fake_server_destroy) {}

  // All clients use the client id "c-app" and default to the preset that approves the user check;
  // config only points into the local string `state`, which lives until this function returns.
  ClientHandle client(const std::string& folder, orvane_user_check_preset check = ORVANE_USER_CHECK_APPROVE) {
    // Starting from the header's initializer leaves every field not set below, such as size, at
    // the values the library expects.
    orvane_client_config config = ORVANE_CLIENT_CONFIG_INIT;
    config.client_id = "c-app";
    const std::string state = (dir_ / folder).string();
    config.state_directory = state.c_str();
    config.user_check_preset = check;
    return ClientHandle(orvane_fake_server_client(server_.get(), &config), &orvane_client_destroy);
  }
  // EXPECT is used instead of ASSERT because gtest's fatal assertions can only be used in
  // functions returning void, and this helper returns the client.
  ClientHandle registered(const std::string& folder, const char* username) {
    ClientHandle c = client(folder);
    Response r = own(orvane_register_as(c.get(), username, nullptr));
    EXPECT_TRUE(orvane_response_success(r.get())) << describe(r.get());
    return c;
  }

  // Members are destroyed in reverse order, so server_ goes before dir_; client handles are test
  // locals and are destroyed before either member.
  orvane::testing::TempDir dir_;
  std::unique_ptr<orvane_fake_server, decltype(&orvane_fake_server_destroy)> server_;
};

// Walks every value from 0 through credentialUnknown and checks that the C name for each number
// equals the C++ name for the same kind, so the two enums keep the same numbering.
TEST(CInterfaceKinds, EveryKindHasTheNumberAndNameOfItsCxxKind) {
  for (int k = 0; k <= static_cast<int>(orvane::ErrorKind::credentialUnknown); ++k) {
    EXPECT_EQ(std::string(orvane_error_kind_name(k)), orvane::errorKindName(static_cast<orvane::ErrorKind>(k))) << k;
  }
  // One below the range and one past ORVANE_ERROR_CREDENTIAL_UNKNOWN both fall outside it and must
  // yield "unknown" instead of reading past the name table.
  EXPECT_STREQ(orvane_error_kind_name(-1), "unknown");
  EXPECT_STREQ(orvane_error_kind_name(ORVANE_ERROR_CREDENTIAL_UNKNOWN + 1), "unknown");
  // The version string is compared exactly, so it must change together with the library's version.
  EXPECT_STREQ(orvane_version(), "0.1.0");
}

TEST(CInterfaceConfig, RefusesAMissingOrTooSmallConfiguration) {
  EXPECT_EQ(orvane_client_create(nullptr), nullptr);
  orvane_client_config config = ORVANE_CLIENT_CONFIG_INIT;
  // size is set to room for only one size_t and one pointer; create must refuse such a caller
  // struct and return null rather than read fields the caller may not have.
  config.size = sizeof(size_t) + sizeof(const char*);
  EXPECT_EQ(orvane_client_create(&config), nullptr);
}

TEST_F(CInterface, EveryCeremonyBlocking) {
  ClientHandle a = client("a");
  Response reg = own(orvane_register_as(a.get(), "ann", nullptr));
  ASSERT_TRUE(orvane_response_success(reg.get())) << describe(reg.get());
  // A success carries a value, and its error code and message are empty strings, not null.
  EXPECT_NE(valueOf(reg.get()), "<none>");
  EXPECT_STREQ(orvane_response_error_code(reg.get()), "");
  EXPECT_STREQ(orvane_response_error_message(reg.get()), "");

  Response login = own(orvane_login(a.get(), nullptr));
  ASSERT_TRUE(orvane_response_success(login.get())) << describe(login.get());
  // The stored access token equals the value login returned, so login's value is the token.
  Response token = own(orvane_access_token(a.get()));
  EXPECT_EQ(valueOf(token.get()), valueOf(login.get()));

  // A registration code from the first device lets a second client, with its own state folder,
  // register under the same name "ann".
  Response code = own(orvane_registration_code(a.get(), nullptr));
  ASSERT_TRUE(orvane_response_success(code.get())) << describe(code.get());
  ClientHandle b = client("b");
  Response second = own(orvane_register_with_code(b.get(), orvane_response_value(code.get()), "ann", nullptr));
  EXPECT_TRUE(orvane_response_success(second.get())) << describe(second.get());

  char session[256];
  // The fake server writes the session into the 256-byte buffer; a positive return is what this
  // test counts as a started remote login.
  ASSERT_GT(orvane_fake_server_start_remote_login(server_.get(), "ann", session, sizeof session), 0);
  Response approved = own(orvane_remote_login(a.get(), session, nullptr));
  ASSERT_TRUE(orvane_response_success(approved.get())) << describe(approved.get());
  EXPECT_NE(valueOf(approved.get()), "<none>");

  // A fresh session is started for the push-style approval.
  ASSERT_GT(orvane_fake_server_start_remote_login(server_.get(), "ann", session, sizeof session), 0);
  // keys and values are parallel arrays; a count of 2 passes both pairs, while a count of 1 passes
  // only "gcm.message_id", so no session reaches the call and it is refused as INVALID_ARGUMENT.
  const char* keys[] = {"gcm.message_id", "session"};
  const char* values[] = {"1", session};
  Response headless = own(orvane_approve_remote_login(a.get(), keys, values, 2, nullptr));
  EXPECT_TRUE(orvane_response_success(headless.get())) << describe(headless.get());
  Response noSession = own(orvane_approve_remote_login(a.get(), keys, values, 1, nullptr));
  EXPECT_EQ(orvane_response_kind(noSession.get()), ORVANE_ERROR_INVALID_ARGUMENT);

  // A name once taken is admitted again only with a code of its account.
  orvane_register_options replace = ORVANE_REGISTER_OPTIONS_INIT;
  // "ann" is already taken, so replacing without a code is refused by the server with HTTP 409.
  replace.username = "ann";
  Response taken = own(orvane_replace_account(a.get(), &replace, nullptr));
  EXPECT_EQ(orvane_response_kind(taken.get()), ORVANE_ERROR_SERVER_REFUSED) << describe(taken.get());
  EXPECT_EQ(orvane_response_http_status(taken.get()), 409);
  Response another = own(orvane_registration_code(a.get(), nullptr));
  // replace.code borrows the string owned by `another`, which stays alive to the end of the test,
  // past the replace call that reads it.
  replace.code = orvane_response_value(another.get());
  Response replaced = own(orvane_replace_account(a.get(), &replace, nullptr));
  ASSERT_TRUE(orvane_response_success(replaced.get())) << describe(replaced.get());
  // A successful replace reports the id of the credential it replaced, here a non-empty string.
  EXPECT_STRNE(orvane_response_replaced_credential_id(replaced.get()), "");
}

TEST_F(CInterface, RegistrationFormsAndAccounts) {
  ClientHandle c = client("s");
  // Passing null registers an account with no chosen name.
  Response anonymous = own(orvane_register(c.get(), nullptr));
  ASSERT_TRUE(orvane_response_success(anonymous.get())) << describe(anonymous.get());
  orvane_register_options bob = ORVANE_REGISTER_OPTIONS_INIT;
  bob.username = "bob";
  Response named = own(orvane_register_with_options(c.get(), &bob, nullptr));
  ASSERT_TRUE(orvane_response_success(named.get())) << describe(named.get());
  // Registering "bob" a second time on the same client comes back as an invalid argument, not as a
  // server refusal.
  Response again = own(orvane_register_with_options(c.get(), &bob, nullptr));
  EXPECT_EQ(orvane_response_kind(again.get()), ORVANE_ERROR_INVALID_ARGUMENT);

  Response list = own(orvane_accounts(c.get()));
  ASSERT_TRUE(orvane_response_success(list.get())) << describe(list.get());
  // Two accounts exist, the unnamed one and bob; index 2 is one past the end and yields null.
  ASSERT_EQ(orvane_response_account_count(list.get()), 2u);
  EXPECT_EQ(orvane_response_account(list.get(), 2), nullptr);
  std::string other;
  for (size_t i = 0; i < 2; ++i) {
    const orvane_account* a = orvane_response_account(list.get(), i);
    // Exactly the account named bob is selected after the registrations above, so the loop leaves
    // `other` holding the unnamed account's username.
    EXPECT_EQ(a->selected != 0, std::string(a->username) == "bob");
    EXPECT_STREQ(a->client_id, "c-app");
    if (!a->selected) other = a->username;
  }

  // Selecting by username switches the current account; current_account then returns a list of
  // exactly one.
  Response selected = own(orvane_select_account(c.get(), other.c_str(), nullptr));
  ASSERT_TRUE(orvane_response_success(selected.get())) << describe(selected.get());
  Response current = own(orvane_current_account(c.get()));
  ASSERT_EQ(orvane_response_account_count(current.get()), 1u);
  EXPECT_EQ(std::string(orvane_response_account(current.get(), 0)->username), other);
  // A name with no account on this client is refused as an invalid argument.
  Response nobody = own(orvane_select_account(c.get(), "nobody", nullptr));
  EXPECT_EQ(orvane_response_kind(nobody.get()), ORVANE_ERROR_INVALID_ARGUMENT);

  // The status describes the selected account, with its username as the value.
  Response status = own(orvane_account_status(c.get()));
  EXPECT_TRUE(orvane_response_has_account(status.get()));
  EXPECT_TRUE(orvane_response_logged_in(status.get()));
  EXPECT_EQ(valueOf(status.get()), other);

  // After logout, asking for the token still succeeds but has no value: being logged out is not an
  // error.
  Response out = own(orvane_logout(c.get()));
  ASSERT_TRUE(orvane_response_success(out.get())) << describe(out.get());
  Response token = own(orvane_access_token(c.get()));
  EXPECT_TRUE(orvane_response_success(token.get()));
  EXPECT_EQ(orvane_response_value(token.get()), nullptr);

  // Deletion removes the selected account only, leaving one of the two.
  Response deleted = own(orvane_delete_account(c.get()));
  ASSERT_TRUE(orvane_response_success(deleted.get())) << describe(deleted.get());
  Response afterDelete = own(orvane_accounts(c.get()));
  EXPECT_EQ(orvane_response_account_count(afterDelete.get()), 1u);
}

TEST_F(CInterface, ConfigureMovesTheClientToAnotherServer) {
  ClientHandle c = registered("c", "cy");
  // configure replaces the client id and base URL and itself reports success; the failure only
  // shows on the next request.
  Response moved = own(orvane_configure(c.get(), "c-app", "https://elsewhere.example.com/api"));
  ASSERT_TRUE(orvane_response_success(moved.get()));
  // The fake server answers only its own base URL; another one is not found.
  Response login = own(orvane_login(c.get(), nullptr));
  EXPECT_FALSE(orvane_response_success(login.get()));
  // Pointing back at the fake server's own base URL makes login work again.
  Response back = own(orvane_configure(c.get(), "c-app", orvane_fake_server_base_url(server_.get())));
  Response again = own(orvane_login(c.get(), nullptr));
  EXPECT_TRUE(orvane_response_success(again.get())) << describe(again.get());
}

// Every operation's async form: the completion runs once, off the caller's thread, with the
// outcome the wait gives too.
struct Completion {
  // Counts every invocation so a test can assert the completion ran exactly once; only the first
  // call sets the promise, since a second set_value would throw.
  std::atomic<int> calls{0};
  std::promise<std::string> outcome;
  static void record(const orvane_response* r, void* context) {
    auto* self = static_cast<Completion*>(context);
    if (self->calls.fetch_add(1) == 0) {
      // The outcome is "ok " plus the value, or the bare error code; the cancel test compares it
      // with "cancelled".
      self->outcome.set_value(orvane_response_success(r) ? "ok " + valueOf(r) : orvane_response_error_code(r));
    }
  }
};

// The cases run in vector order on shared clients, so order matters: remote_login spends the
// session before approve_remote_login uses it, and logout and delete_account come last.
TEST_F(CInterface, EveryOperationAsync) {
  ClientHandle a = registered("a", "ann");
  ClientHandle fresh = client("fresh");
  char session[256];
  ASSERT_GT(orvane_fake_server_start_remote_login(server_.get(), "ann", session, sizeof session), 0);
  const char* keys[] = {"session"};
  const char* values[] = {session};
  orvane_register_options dan = ORVANE_REGISTER_OPTIONS_INIT;
  dan.username = "dan";
  orvane_register_options ann = ORVANE_REGISTER_OPTIONS_INIT;
  ann.username = "ann-2";
  using Start = std::function<orvane_operation*(orvane_completion_fn, void*)>;
  struct Case {
    const char* name;
    Start start;
    bool succeeds;
  };
  // a is registered as "ann" and serves the account operations; fresh starts with no account and
  // takes the register forms.
  orvane_client* c = a.get();
  orvane_client* f = fresh.get();
  const std::vector<Case> cases = {
      {"register", [&](auto fn, void* cx) { return orvane_register_async(f, nullptr, fn, cx); }, true},
      {"register_as", [&](auto fn, void* cx) { return orvane_register_as_async(f, "eve", nullptr, fn, cx); }, true},
      {"register_with_code",
       [&](auto fn, void* cx) { return orvane_register_with_code_async(f, "0000000000", "fay", nullptr, fn, cx); },
       false},
      {"register_with_options",
       [&](auto fn, void* cx) { return orvane_register_with_options_async(f, &dan, nullptr, fn, cx); }, true},
      {"login", [&](auto fn, void* cx) { return orvane_login_async(c, nullptr, fn, cx); }, true},
      {"registration_code", [&](auto fn, void* cx) { return orvane_registration_code_async(c, nullptr, fn, cx); },
       true},
      {"remote_login", [&](auto fn, void* cx) { return orvane_remote_login_async(c, session, nullptr, fn, cx); }, true},
      {"approve_remote_login",
       [&](auto fn, void* cx) { return orvane_approve_remote_login_async(c, keys, values, 1, nullptr, fn, cx); },
       false},  // the session was spent by remote_login
      {"replace_account", [&](auto fn, void* cx) { return orvane_replace_account_async(c, &ann, nullptr, fn, cx); },
       true},
      {"accounts", [&](auto fn, void* cx) { return orvane_accounts_async(c, fn, cx); }, true},
      {"current_account", [&](auto fn, void* cx) { return orvane_current_account_async(c, fn, cx); }, true},
      {"account_status", [&](auto fn, void* cx) { return orvane_account_status_async(c, fn, cx); }, true},
      {"access_token", [&](auto fn, void* cx) { return orvane_access_token_async(c, fn, cx); }, true},
      {"select_account", [&](auto fn, void* cx) { return orvane_select_account_async(c, "ann", nullptr, fn, cx); },
       true},
      {"configure",
       [&](auto fn, void* cx) {
         // The fake server's own base URL keeps the client on the same server, so the cases after
         // this one still reach it.
         return orvane_configure_async(c, "c-app", orvane_fake_server_base_url(server_.get()), fn, cx);
       },
       true},
      {"update_push_token", [&](auto fn, void* cx) { return orvane_update_push_token_async(c, "t", nullptr, fn, cx); },
       true},
      // The fake server has no push stream: this fails, and says so.
      {"request_push_device_token",
       [&](auto fn, void* cx) { return orvane_request_push_device_token_async(c, nullptr, fn, cx); }, false},
      {"logout", [&](auto fn, void* cx) { return orvane_logout_async(c, fn, cx); }, true},
      {"delete_account", [&](auto fn, void* cx) { return orvane_delete_account_async(c, fn, cx); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new Completion per case starts the count at zero; it lives until after the wait and the
    // future are read.
    Completion done;
    Operation op = own(tc.start(&Completion::record, &done));
    ASSERT_NE(op, nullptr);
    // The count is asserted right after the wait, so the completion must have run by the time wait
    // returns.
    Response waited = own(orvane_operation_wait(op.get()));
    ASSERT_EQ(done.calls.load(), 1);
    const std::string got = done.outcome.get_future().get();
    // rfind("ok", 0) == 0 is a prefix test: the completion and the wait must agree on success.
    EXPECT_EQ(got.rfind("ok", 0) == 0, tc.succeeds) << got << " " << describe(waited.get());
    EXPECT_EQ(orvane_response_success(waited.get()) != 0, tc.succeeds);
    // A failed case must carry a real kind and a non-empty message.
    if (!tc.succeeds) {
      EXPECT_NE(orvane_response_kind(waited.get()), ORVANE_ERROR_NONE);
      EXPECT_STRNE(orvane_response_error_message(waited.get()), "");
    }
  }
}

TEST_F(CInterface, FaultsReachTheCallerAsTheirKinds) {
  ClientHandle c = registered("k", "kim");
  struct Case {
    const char* endpoint;
    orvane_fault_type fault;
    int64_t value;
    int64_t retryAfter;
    orvane_error_kind kind;
  };
  // Each row gives the endpoint, the fault, the HTTP status for STATUS faults, the expected
  // retry-after (-1 where none is expected), and the kind it must surface as.
  const Case cases[] = {
      {"/verifyRequest", ORVANE_FAULT_STATUS, 503, 7, ORVANE_ERROR_SERVER_UNAVAILABLE},
      {"/verifyRequest", ORVANE_FAULT_STATUS, 429, 3, ORVANE_ERROR_RATE_LIMITED},
      {"/verifyRequest", ORVANE_FAULT_STATUS, 400, -1, ORVANE_ERROR_SERVER_REFUSED},
      {"/verifyRequest", ORVANE_FAULT_MALFORMED, 0, -1, ORVANE_ERROR_BAD_SERVER_REPLY},
      {"/verifyRequest", ORVANE_FAULT_DROP, 0, -1, ORVANE_ERROR_NETWORK},
      {"/verifyRequest", ORVANE_FAULT_REFUSE, 0, -1, ORVANE_ERROR_NETWORK},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(orvane_error_kind_name(tc.kind)));
    // Every fault is armed with 1 in the same position, and the login after the loop succeeds, so
    // no fault carries over into the next row or past the loop.
    ASSERT_EQ(orvane_fake_server_fault(server_.get(), tc.endpoint, tc.fault, tc.value, 1, tc.retryAfter), 0);
    Response r = own(orvane_login(c.get(), nullptr));
    EXPECT_FALSE(orvane_response_success(r.get()));
    EXPECT_EQ(orvane_response_kind(r.get()), tc.kind) << describe(r.get());
    // The error code string is the kind's C name.
    EXPECT_STREQ(orvane_response_error_code(r.get()), orvane_error_kind_name(tc.kind));
    EXPECT_STRNE(orvane_response_error_message(r.get()), "");
    EXPECT_EQ(orvane_response_retry_after(r.get()), tc.retryAfter);
    EXPECT_EQ(orvane_response_value(r.get()), nullptr);
    // Only STATUS rows carry an HTTP status to compare.
    if (tc.fault == ORVANE_FAULT_STATUS) {
      EXPECT_EQ(orvane_response_http_status(r.get()), tc.value);
    }
  }
  Response recovered = own(orvane_login(c.get(), nullptr));
  EXPECT_TRUE(orvane_response_success(recovered.get())) << describe(recovered.get());
  // 99 names no fault type, and arming it returns -1.
  EXPECT_EQ(orvane_fake_server_fault(server_.get(), "/verifyRequest", 99, 0, 1, -1), -1);
}

TEST_F(CInterface, LocalFailuresReachTheCallerAsTheirKinds) {
  // A client whose folder holds no account fails login as NO_ACCOUNT.
  ClientHandle none = client("none");
  Response noAccount = own(orvane_login(none.get(), nullptr));
  EXPECT_EQ(orvane_response_kind(noAccount.get()), ORVANE_ERROR_NO_ACCOUNT) << describe(noAccount.get());

  // The REFUSE preset makes the user check unavailable, so registration fails before asking.
  ClientHandle refusing = client("refusing", ORVANE_USER_CHECK_REFUSE);
  Response unchecked = own(orvane_register_as(refusing.get(), "ray", nullptr));
  EXPECT_FALSE(orvane_response_success(unchecked.get()));
  EXPECT_EQ(orvane_response_kind(unchecked.get()), ORVANE_ERROR_USER_CHECK_UNAVAILABLE) << describe(unchecked.get());

  // The config is built by hand to set a user_check callback; each client still gets its own
  // folder, so earlier accounts do not interfere.
  orvane_client_config config = ORVANE_CLIENT_CONFIG_INIT;
  const std::string state = (dir_ / "declining").string();
  config.state_directory = state.c_str();
  config.client_id = "c-app";
  config.user_check = &declineCheck;
  ClientHandle declining(orvane_fake_server_client(server_.get(), &config), &orvane_client_destroy);
  Response declined = own(orvane_register_as(declining.get(), "dee", nullptr));
  EXPECT_EQ(orvane_response_kind(declined.get()), ORVANE_ERROR_USER_CANCELLED) << describe(declined.get());

  // Numbers a C caller passes where the header names an enum are checked, never trusted: an
  // answer or a preset this library does not know refuses the signature.
  const std::string odd = (dir_ / "odd").string();
  // The same config is reused, with only the folder and the callback changed.
  config.state_directory = odd.c_str();
  config.user_check = &unknownAnswerCheck;
  ClientHandle unknownAnswer(orvane_fake_server_client(server_.get(), &config), &orvane_client_destroy);
  Response refused = own(orvane_register_as(unknownAnswer.get(), "odd", nullptr));
  EXPECT_EQ(orvane_response_kind(refused.get()), ORVANE_ERROR_USER_CANCELLED) << describe(refused.get());
  const std::string oddPreset = (dir_ / "odd-preset").string();
  config.state_directory = oddPreset.c_str();
  // Clearing user_check makes the client fall back to the preset, and 99 names no preset.
  config.user_check = nullptr;
  config.user_check_preset = 99;
  ClientHandle unknownPreset(orvane_fake_server_client(server_.get(), &config), &orvane_client_destroy);
  Response unavailable = own(orvane_register_as(unknownPreset.get(), "odd-preset", nullptr));
  EXPECT_EQ(orvane_response_kind(unavailable.get()), ORVANE_ERROR_USER_CHECK_UNAVAILABLE)
      << describe(unavailable.get());

  // A state folder that is a file cannot hold an account: storage, never "no account".
  orvane::testing::writeFileBytes(dir_ / "file", orvane::Bytes{1, 2, 3});
  // client("file") points the state directory at the regular file written above, so both the
  // status and the token must report STORAGE.
  ClientHandle broken = client("file");
  Response status = own(orvane_account_status(broken.get()));
  EXPECT_EQ(orvane_response_kind(status.get()), ORVANE_ERROR_STORAGE) << describe(status.get());
  Response token = own(orvane_access_token(broken.get()));
  EXPECT_EQ(orvane_response_kind(token.get()), ORVANE_ERROR_STORAGE) << describe(token.get());
}

TEST_F(CInterface, ADeadlineEndsAStalledOperationWithTimeout) {
  ClientHandle c = registered("d", "dot");
  // Login goes through /verifyRequest, so stalling that endpoint leaves login hanging until
  // something ends it.
  ASSERT_EQ(orvane_fake_server_fault(server_.get(), "/verifyRequest", ORVANE_FAULT_STALL, 0, 1, -1), 0);
  orvane_call_options options = ORVANE_CALL_OPTIONS_INIT;
  // The 200 ms deadline ends the stalled login as TIMEOUT.
  options.timeout_ms = 200;
  Response r = own(orvane_login(c.get(), &options));
  EXPECT_EQ(orvane_response_kind(r.get()), ORVANE_ERROR_TIMEOUT) << describe(r.get());
}

TEST_F(CInterface, CancelEndsAStalledOperationOnce) {
  ClientHandle c = registered("x", "xan");
  ASSERT_EQ(orvane_fake_server_fault(server_.get(), "/verifyRequest", ORVANE_FAULT_STALL, 0, 1, -1), 0);
  Completion done;
  Operation op = own(orvane_login_async(c.get(), nullptr, &Completion::record, &done));
  // wait_for returns null when the operation has not finished within 50 ms.
  EXPECT_EQ(orvane_operation_wait_for(op.get(), 50), nullptr);  // still stalled
  // Cancelling twice must still end the operation once: the completion sees "cancelled" and its
  // count stays at 1.
  orvane_operation_cancel(op.get());
  orvane_operation_cancel(op.get());
  Response r = own(orvane_operation_wait(op.get()));
  EXPECT_EQ(orvane_response_kind(r.get()), ORVANE_ERROR_CANCELLED) << describe(r.get());
  // get_future may be called once per promise; each Completion calls it once.
  EXPECT_EQ(done.outcome.get_future().get(), "cancelled");
  EXPECT_EQ(done.calls.load(), 1);
  // The account keeps its state: the next login goes through.
  Response next = own(orvane_login(c.get(), nullptr));
  EXPECT_TRUE(orvane_response_success(next.get())) << describe(next.get());
}

// A signal handler receives only the signal number, so the operation to cancel is passed through
// this global; the handler calls only cancel.
const orvane_operation* gInFlight = nullptr;
void cancelOnSignal(int) { orvane_operation_cancel(gInFlight); }

TEST_F(CInterface, CancelFromASignalHandler) {
  ClientHandle c = registered("g", "gus");
  ASSERT_EQ(orvane_fake_server_fault(server_.get(), "/verifyRequest", ORVANE_FAULT_STALL, 0, 1, -1), 0);
  // Null completion and context are accepted: the outcome is read only through the wait.
  Operation op = own(orvane_login_async(c.get(), nullptr, nullptr, nullptr));
  // gInFlight is set before the handler is installed, so the raised signal cancels this operation.
  gInFlight = op.get();
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = &cancelOnSignal;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // raise runs the handler on this thread before it returns, so the cancel has been requested by
  // the time the previous handler is restored.
  ASSERT_EQ(raise(SIGUSR1), 0);
  // The previous handler is put back so SIGUSR1 behaves as before in later tests.
  sigaction(SIGUSR1, &previous, nullptr);
  Response r = own(orvane_operation_wait(op.get()));
  EXPECT_EQ(orvane_response_kind(r.get()), ORVANE_ERROR_CANCELLED) << describe(r.get());
}

// Waiting inside a completion would wait for the thread the wait runs on: it answers at once.
struct WaitInside {
  // The completion reports, through this promise, the kind its inner wait returned.
  std::promise<orvane_error_kind> kind;
  const orvane_operation* op = nullptr;
  // The completion may start before the test stores op; it blocks on `started` until the test has
  // set op.
  std::promise<void> started;
  static void record(const orvane_response*, void* context) {
    auto* self = static_cast<WaitInside*>(context);
    self->started.get_future().wait();
    // A wait on the operation from inside its own completion returns at once, here with
    // INVALID_ARGUMENT, instead of blocking.
    orvane_response* inner = orvane_operation_wait(self->op);
    self->kind.set_value(orvane_response_kind(inner));
    // The inner response is not wrapped by own, so it is destroyed by hand.
    orvane_response_destroy(inner);
  }
};

TEST_F(CInterface, AWaitInsideACompletionAnswersAtOnce) {
  ClientHandle c = registered("w", "wes");
  WaitInside inside;
  Operation op = own(orvane_login_async(c.get(), nullptr, &WaitInside::record, &inside));
  // op is stored before `started` is released, so the completion never reads a null op.
  inside.op = op.get();
  inside.started.set_value();
  EXPECT_EQ(inside.kind.get_future().get(), ORVANE_ERROR_INVALID_ARGUMENT);
  // The caller's own wait still receives the login's success.
  Response r = own(orvane_operation_wait(op.get()));
  EXPECT_TRUE(orvane_response_success(r.get())) << describe(r.get());
}

TEST_F(CInterface, NullArgumentsAreReportedNotFollowed) {
  Response r = own(orvane_login(nullptr, nullptr));
  EXPECT_EQ(orvane_response_kind(r.get()), ORVANE_ERROR_INVALID_ARGUMENT);
  // An async call with a null client returns no operation at all.
  EXPECT_EQ(orvane_login_async(nullptr, nullptr, nullptr, nullptr), nullptr);
  ClientHandle c = client("n");
  Response noSession = own(orvane_remote_login(c.get(), nullptr, nullptr));
  EXPECT_EQ(orvane_response_kind(noSession.get()), ORVANE_ERROR_INVALID_ARGUMENT);
  // A wait on a null operation returns null, and a cancel on null does nothing.
  EXPECT_EQ(orvane_operation_wait(nullptr), nullptr);
  orvane_operation_cancel(nullptr);
  // A null response reads as INVALID_ARGUMENT, with the code "invalid_argument".
  EXPECT_EQ(orvane_response_kind(nullptr), ORVANE_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(orvane_response_error_code(nullptr), "invalid_argument");
}

TEST_F(CInterface, AnOperationOutlivesItsClientAndItsHandle) {
  ClientHandle c = registered("o", "ora");
  Completion done;
  // The operation is held raw, not owned, so the test controls exactly when it is destroyed.
  orvane_operation* op = orvane_login_async(c.get(), nullptr, &Completion::record, &done);
  // The client handle and then the operation handle are released while login may still be running;
  // the completion must still deliver success, and get() blocks until it has.
  c.reset();
  orvane_operation_destroy(op);
  EXPECT_EQ(done.outcome.get_future().get().rfind("ok", 0), 0u);
}

}  // namespace
