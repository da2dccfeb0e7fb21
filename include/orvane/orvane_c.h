// SPDX-License-Identifier: Apache-2.0
#pragma once
// The library in plain C (C99), for C programs and for the bindings of other languages.
//
//   orvane_client_config config = ORVANE_CLIENT_CONFIG_INIT;
//   config.client_id = "my-client-id";
//   config.base_url = "https://auth.example.com/api";
//   config.state_directory = "/var/lib/myapp/orvane";
//   config.user_check_preset = ORVANE_USER_CHECK_TERMINAL;
//   orvane_client* client = orvane_client_create(&config);
//   orvane_response* r = orvane_login(client, NULL);
//   if (orvane_response_success(r)) use(orvane_response_value(r));
//   else report(orvane_response_error_code(r), orvane_response_error_message(r));
//   orvane_response_destroy(r);
//   orvane_client_destroy(client);
//
// Handles. Three opaque handles: a client (an instance of the library with settings of its
// own, as orvane::Client), an operation (one call in flight) and a response (its outcome).
// Everything made by a function of this header is released by its matching *_destroy
// function, never with free(). Every string it returns is NUL-terminated and owned by the
// handle it came from: it stays valid until that handle is destroyed.
//
// Calls. Every operation comes in two forms:
//   orvane_X(client, ..., options)                         blocks, returns a response;
//   orvane_X_async(client, ..., options, completion, ctx)  returns an operation at once and
//                                                          calls completion(response, ctx)
//                                                          exactly once, on a library thread.
// The response a completion receives belongs to the library and lives only during the call;
// orvane_operation_wait() gives one of the caller's own. A blocking form returns NULL only
// when memory runs out; a required argument that is NULL gives a response of kind
// ORVANE_ERROR_INVALID_ARGUMENT. An async form returns NULL then instead, and never calls
// the completion.
//
// Threads. Every function may be called from any thread. A blocking call, or a wait, made
// where the operation may need the calling thread (inside a completion) does not wait: it
// answers at once with kind ORVANE_ERROR_INVALID_ARGUMENT, as the C++ interface does.
//
// Cancel and deadline. orvane_call_options.timeout_ms bounds a whole operation (kind
// ORVANE_ERROR_TIMEOUT when it passes). orvane_operation_cancel() ends an operation with kind
// ORVANE_ERROR_CANCELLED unless it has ended already; nothing is signed or sent after it.
//
// Async-signal-safe (may be called from a signal handler): orvane_operation_cancel() (as long
// as the same handle is not being destroyed meanwhile), orvane_error_kind_name() and
// orvane_version(). No other function of this header is.

#include <stddef.h>
#include <stdint.h>

#include "orvane/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The major version of the library this header came with.
#define ORVANE_C_VERSION_MAJOR 0
// Its minor version: a 0.x library may change its ABI with each.
#define ORVANE_C_VERSION_MINOR 1
// Its patch version.
#define ORVANE_C_VERSION_PATCH 0
// The version of the library loaded, "0.1.0". Static storage. Async-signal-safe.
ORVANE_EXPORT const char* orvane_version(void);

// Why an operation failed: the numbers of orvane::ErrorKind. Values are only ever added.
typedef enum orvane_error_kind {
  ORVANE_ERROR_NONE = 0,                    // "": no failure
  ORVANE_ERROR_USER_CANCELLED = 1,          // "user_cancelled"
  ORVANE_ERROR_USER_CHECK_UNAVAILABLE = 2,  // "user_check_unavailable"
  ORVANE_ERROR_NO_ACCOUNT = 3,              // "no_account"
  ORVANE_ERROR_KEY_MISSING = 4,             // "key_missing"
  ORVANE_ERROR_KEY_UNAVAILABLE = 5,         // "key_unavailable"
  ORVANE_ERROR_NETWORK = 6,                 // "network"
  ORVANE_ERROR_TIMEOUT = 7,                 // "timeout"
  ORVANE_ERROR_CANCELLED = 8,               // "cancelled"
  ORVANE_ERROR_SERVER_REFUSED = 9,          // "server_refused"
  ORVANE_ERROR_BAD_SERVER_REPLY = 10,       // "bad_server_reply"
  ORVANE_ERROR_STORAGE = 11,                // "storage"
  ORVANE_ERROR_COUNTER_EXHAUSTED = 12,      // "counter_exhausted"
  ORVANE_ERROR_INVALID_ARGUMENT = 13,       // "invalid_argument"
  ORVANE_ERROR_RATE_LIMITED = 14,           // "rate_limited"
  ORVANE_ERROR_SERVER_UNAVAILABLE = 15,     // "server_unavailable"
  ORVANE_ERROR_CREDENTIAL_UNKNOWN = 16      // "credential_unknown"
} orvane_error_kind;

// The kind's stable snake_case name ("user_cancelled"); "" for none, "unknown" for a number
// this version does not know. Static storage. Async-signal-safe.
ORVANE_EXPORT const char* orvane_error_kind_name(int kind);

// --- Configuration -------------------------------------------------------------------

// The owner's check before a key signs, when no callback is given.
typedef enum orvane_user_check_preset {
  ORVANE_USER_CHECK_REFUSE = 0,    // every signature is refused (the default)
  ORVANE_USER_CHECK_TERMINAL = 1,  // asks on the controlling terminal
  ORVANE_USER_CHECK_APPROVE = 2    // approves every use: for scripts and headless agents
} orvane_user_check_preset;

// The owner's answer to a user check.
typedef enum orvane_user_check_outcome {
  ORVANE_USER_CHECK_APPROVED = 0,
  ORVANE_USER_CHECK_CANCELLED = 1,   // the owner dismissed the check
  ORVANE_USER_CHECK_FAILED = 2,      // the owner declined or failed it
  ORVANE_USER_CHECK_UNAVAILABLE = 3  // nobody could be asked
} orvane_user_check_outcome;

// Asks the owner to approve a use of the device key; called on a library thread, may block.
// Returns an orvane_user_check_outcome; any other number counts as FAILED.
typedef int (*orvane_user_check_fn)(const char* prompt, void* context);

// How much a diagnostic line matters: the numbers of orvane::LogLevel.
typedef enum orvane_log_level {
  ORVANE_LOG_DEBUG = 0,
  ORVANE_LOG_INFO = 1,
  ORVANE_LOG_WARNING = 2,
  ORVANE_LOG_ERROR = 3
} orvane_log_level;

// Receives a diagnostic line (no token, code or key material is ever in one); called on any
// thread, must not call back into the library.
typedef void (*orvane_log_fn)(orvane_log_level level, const char* line, void* context);

// What a client is made with. Start from ORVANE_CLIENT_CONFIG_INIT, which sets `size`: the
// library reads only the fields a caller built with that size knows, so the struct may grow
// at its end in later versions. Strings are copied; NULL or "" means "not set".
typedef struct orvane_client_config {
  size_t size;                      // sizeof(orvane_client_config) of the caller's header
  const char* client_id;            // the client id the server knows this application by
  const char* base_url;             // the server's API root; unset: the account's remembered one
  const char* origin;               // origin written into client data; unset: "https://" + host
  const char* state_directory;      // where the account state and keys live; unset: the default
  const char* username;             // the account to act on; unset: the selected one
  int user_check_preset;            // an orvane_user_check_preset, used when user_check is NULL
  orvane_user_check_fn user_check;  // the owner's check; NULL: the preset
  void* user_check_context;         // passed to user_check
  orvane_log_fn log;                // this client's diagnostic lines; NULL: the process's handler
  void* log_context;                // passed to log
  const char* ca_file;              // certificate authorities to trust instead of the system's
  const char* ca_path;              // the same, a folder in OpenSSL's hashed layout
  const char* pinned_public_key;    // "sha256//<base64>", several separated by ";"
  int allow_insecure_http;          // nonzero: plain http:// also to hosts that are not loopback
} orvane_client_config;

// An orvane_client_config with its size set and every setting unset.
#define ORVANE_CLIENT_CONFIG_INIT                                                                                 \
  {                                                                                                               \
    sizeof(orvane_client_config), NULL, NULL, NULL, NULL, NULL, ORVANE_USER_CHECK_REFUSE, NULL, NULL, NULL, NULL, \
        NULL, NULL, NULL, 0                                                                                       \
  }

// The options of one call. NULL: the defaults.
typedef struct orvane_call_options {
  size_t size;         // sizeof(orvane_call_options)
  int64_t timeout_ms;  // bounds the whole operation; 0 or less: no bound beyond each request's
} orvane_call_options;

// orvane_call_options with its size set and no deadline.
#define ORVANE_CALL_OPTIONS_INIT \
  { sizeof(orvane_call_options), 0 }

// How to register: the user name to ask for and a registration code from another device.
typedef struct orvane_register_options {
  size_t size;           // sizeof(orvane_register_options)
  const char* username;  // NULL: the server picks one
  const char* code;      // NULL: a new account
} orvane_register_options;

// orvane_register_options with its size set: the server picks the name, a new account.
#define ORVANE_REGISTER_OPTIONS_INIT \
  { sizeof(orvane_register_options), NULL, NULL }

// --- Handles -------------------------------------------------------------------------

// An instance of the library with settings of its own (orvane::Client).
typedef struct orvane_client orvane_client;
// One call in flight: cancel it, wait for it.
typedef struct orvane_operation orvane_operation;
// An operation's outcome: success and its product, or the failure.
typedef struct orvane_response orvane_response;

// Receives an operation's response, on a library thread; `response` lives during the call.
typedef void (*orvane_completion_fn)(const orvane_response* response, void* context);

// A client with `config`; NULL when `config` is NULL or its size is not one this library
// knows. Bad settings are reported by the operations, through their responses.
ORVANE_EXPORT orvane_client* orvane_client_create(const orvane_client_config* config);
// Releases the client. Operations in flight keep what they need and still complete.
ORVANE_EXPORT void orvane_client_destroy(orvane_client* client);

// --- Responses ------------------------------------------------------------------------

// Releases a response of the caller's (from a blocking call or a wait). NULL: nothing.
ORVANE_EXPORT void orvane_response_destroy(orvane_response* response);
// Nonzero when the operation succeeded.
ORVANE_EXPORT int orvane_response_success(const orvane_response* response);
// Why it failed; ORVANE_ERROR_NONE on success.
ORVANE_EXPORT orvane_error_kind orvane_response_kind(const orvane_response* response);
// The kind's snake_case name; "" on success.
ORVANE_EXPORT const char* orvane_response_error_code(const orvane_response* response);
// What went wrong, written for a person; "" on success. Never branch on it.
ORVANE_EXPORT const char* orvane_response_error_message(const orvane_response* response);
// The failure beyond the message, for developers; may be "".
ORVANE_EXPORT const char* orvane_response_detail(const orvane_response* response);
// The server's HTTP status when a failure was its answer; 0 otherwise.
ORVANE_EXPORT int orvane_response_http_status(const orvane_response* response);
// Seconds the server asked to wait (rate_limited, server_unavailable); -1 when it did not say.
ORVANE_EXPORT int64_t orvane_response_retry_after(const orvane_response* response);
// The product of a successful operation; NULL when it has none:
//   registration, replacement and login: the access token;
//   remote-login approval: the access code to show; registration code: the code;
//   push device token request: the device token; access token query: the stored token
//   (NULL when none is stored); account status: the user name (NULL when none).
ORVANE_EXPORT const char* orvane_response_value(const orvane_response* response);
// Replacing an account: the replaced credential, for revoking at the server; "" otherwise.
ORVANE_EXPORT const char* orvane_response_replaced_credential_id(const orvane_response* response);
// Account status: whether a credential is stored.
ORVANE_EXPORT int orvane_response_has_account(const orvane_response* response);
// Account status: whether an access token is stored.
ORVANE_EXPORT int orvane_response_logged_in(const orvane_response* response);

// One account of the state folder. Owned by the response; later versions may add fields at
// the end (the library makes these, the caller never does).
typedef struct orvane_account {
  const char* origin;     // the server's origin: scheme, host, port when not the default
  const char* username;   // "" for an account kept before names were recorded
  const char* base_url;   // "" when not known
  const char* client_id;  // the client id it was registered with
  int selected;           // the account the operations act on unless told otherwise
  int logged_in;          // an access token is stored
} orvane_account;

// Account lists (orvane_accounts, orvane_current_account): how many accounts it holds.
ORVANE_EXPORT size_t orvane_response_account_count(const orvane_response* response);
// The account at `index` of the list, owned by the response; NULL past the end.
ORVANE_EXPORT const orvane_account* orvane_response_account(const orvane_response* response, size_t index);

// --- Operations ------------------------------------------------------------------------

// Ends the operation with kind cancelled unless it has ended: its completion runs once, on a
// library thread, never inside this call. Async-signal-safe while the handle is not being
// destroyed. The local queries and configure heed it only until they start; the push-token
// calls start at once and end with their own outcome.
ORVANE_EXPORT void orvane_operation_cancel(const orvane_operation* operation);
// Blocks until the operation has ended and its completion has returned; the response is the
// caller's to destroy. May be called several times, each giving a response of its own.
ORVANE_EXPORT orvane_response* orvane_operation_wait(const orvane_operation* operation);
// As orvane_operation_wait(), for at most `timeout_ms`; NULL when it has not ended by then.
ORVANE_EXPORT orvane_response* orvane_operation_wait_for(const orvane_operation* operation, int64_t timeout_ms);
// Releases the handle; this does not cancel: the operation goes on and completes.
ORVANE_EXPORT void orvane_operation_destroy(orvane_operation* operation);

// --- Configuration and accounts (local: no server call) ------------------------------

// Points the client at another server: every later operation uses `client_id` and
// `base_url` (NULL or "": none), operations in flight keep the settings they started with.
ORVANE_EXPORT orvane_response* orvane_configure(orvane_client* client, const char* client_id, const char* base_url);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_configure_async(orvane_client* client, const char* client_id,
                                                       const char* base_url, orvane_completion_fn completion,
                                                       void* context);

// Every account of the state folder (a list). Fails (storage) when the state cannot be read.
ORVANE_EXPORT orvane_response* orvane_accounts(orvane_client* client);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_accounts_async(orvane_client* client, orvane_completion_fn completion,
                                                      void* context);
// The account the operations act on: a list of one, or of none when there is none.
ORVANE_EXPORT orvane_response* orvane_current_account(orvane_client* client);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_current_account_async(orvane_client* client, orvane_completion_fn completion,
                                                             void* context);
// has_account, logged_in and the user name (value) in one read; an unreadable state fails
// (storage), never reads as "no account".
ORVANE_EXPORT orvane_response* orvane_account_status(orvane_client* client);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_account_status_async(orvane_client* client, orvane_completion_fn completion,
                                                            void* context);
// The stored access token as value; NULL value when none is stored.
ORVANE_EXPORT orvane_response* orvane_access_token(orvane_client* client);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_access_token_async(orvane_client* client, orvane_completion_fn completion,
                                                          void* context);
// Selects `username`'s account at `origin` (NULL or "": this client's server), for this client
// and every later one on the folder. Fails (invalid_argument) when there is no such account.
ORVANE_EXPORT orvane_response* orvane_select_account(orvane_client* client, const char* username, const char* origin);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_select_account_async(orvane_client* client, const char* username,
                                                            const char* origin, orvane_completion_fn completion,
                                                            void* context);
// Forgets the account's access token only.
ORVANE_EXPORT orvane_response* orvane_logout(orvane_client* client);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_logout_async(orvane_client* client, orvane_completion_fn completion,
                                                    void* context);
// Deletes the account's device key and its record, locally: the server keeps its record.
ORVANE_EXPORT orvane_response* orvane_delete_account(orvane_client* client);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_delete_account_async(orvane_client* client, orvane_completion_fn completion,
                                                            void* context);

// --- Server-backed operations -----------------------------------------------------------
// `options` may be NULL everywhere.

// Registers this device; the server picks the user name. Value: the access token.
ORVANE_EXPORT orvane_response* orvane_register(orvane_client* client, const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_register_async(orvane_client* client, const orvane_call_options* options,
                                                      orvane_completion_fn completion, void* context);
// Registers as `username` (NULL: the server picks one).
ORVANE_EXPORT orvane_response* orvane_register_as(orvane_client* client, const char* username,
                                                  const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_register_as_async(orvane_client* client, const char* username,
                                                         const orvane_call_options* options,
                                                         orvane_completion_fn completion, void* context);
// Registers with the registration `code` as `username`; either may be NULL. Prefer the options
// form: the two texts are easily swapped.
ORVANE_EXPORT orvane_response* orvane_register_with_code(orvane_client* client, const char* code, const char* username,
                                                         const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_register_with_code_async(orvane_client* client, const char* code,
                                                                const char* username,
                                                                const orvane_call_options* options,
                                                                orvane_completion_fn completion, void* context);
// Registers as `registration` says. Registering a user who already has an account at this
// server fails (invalid_argument) and changes nothing.
ORVANE_EXPORT orvane_response* orvane_register_with_options(orvane_client* client,
                                                            const orvane_register_options* registration,
                                                            const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_register_with_options_async(orvane_client* client,
                                                                   const orvane_register_options* registration,
                                                                   const orvane_call_options* options,
                                                                   orvane_completion_fn completion, void* context);
// Registers again, replacing `registration->username`'s account; replaced_credential_id names
// the old credential, which the server still holds.
ORVANE_EXPORT orvane_response* orvane_replace_account(orvane_client* client,
                                                      const orvane_register_options* registration,
                                                      const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_replace_account_async(orvane_client* client,
                                                             const orvane_register_options* registration,
                                                             const orvane_call_options* options,
                                                             orvane_completion_fn completion, void* context);
// Signs the server's challenge with the account's key and stores the new access token.
ORVANE_EXPORT orvane_response* orvane_login(orvane_client* client, const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_login_async(orvane_client* client, const orvane_call_options* options,
                                                   orvane_completion_fn completion, void* context);
// Approves the sign-in `session` started elsewhere; value: the access code to show.
ORVANE_EXPORT orvane_response* orvane_remote_login(orvane_client* client, const char* session,
                                                   const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_remote_login_async(orvane_client* client, const char* session,
                                                          const orvane_call_options* options,
                                                          orvane_completion_fn completion, void* context);
// The same for a push payload of `count` text pairs, with no screen (daemons and agents); a
// payload without "session" fails with invalid_argument.
ORVANE_EXPORT orvane_response* orvane_approve_remote_login(orvane_client* client, const char* const* keys,
                                                           const char* const* values, size_t count,
                                                           const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_approve_remote_login_async(orvane_client* client, const char* const* keys,
                                                                  const char* const* values, size_t count,
                                                                  const orvane_call_options* options,
                                                                  orvane_completion_fn completion, void* context);
// Obtains a code with which another device can be registered to this account (value).
ORVANE_EXPORT orvane_response* orvane_registration_code(orvane_client* client, const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_registration_code_async(orvane_client* client,
                                                               const orvane_call_options* options,
                                                               orvane_completion_fn completion, void* context);
// Sends the device's push token for the account. The deadline does not apply.
ORVANE_EXPORT orvane_response* orvane_update_push_token(orvane_client* client, const char* token,
                                                        const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_update_push_token_async(orvane_client* client, const char* token,
                                                               const orvane_call_options* options,
                                                               orvane_completion_fn completion, void* context);
// Obtains a device token for the push stream (value). The deadline does not apply.
ORVANE_EXPORT orvane_response* orvane_request_push_device_token(orvane_client* client,
                                                                const orvane_call_options* options);
// The same, completing with completion(response, context) on a library thread.
ORVANE_EXPORT orvane_operation* orvane_request_push_device_token_async(orvane_client* client,
                                                                       const orvane_call_options* options,
                                                                       orvane_completion_fn completion, void* context);

#ifdef __cplusplus
}
#endif
