/* SPDX-License-Identifier: Apache-2.0 */
/* The C program of examples/sign_in.cc: it registers this device when it has no account
 * yet, logs in within a deadline, tells failures apart by their kind, and cancels a remote
 * approval that nobody wants any more.
 *
 *   sign_in_c BASE_URL STATE_DIR
 */

#include <orvane/orvane_c.h>
#include <stdio.h>

static int fail(const char* step, orvane_response* r) {
  fprintf(stderr, "%s: %s: %s\n", step, orvane_response_error_code(r), orvane_response_error_message(r));
  orvane_response_destroy(r);
  return 1;
}

int main(int argc, char** argv) {
  orvane_client_config config = ORVANE_CLIENT_CONFIG_INIT;
  orvane_call_options within_ten_seconds = ORVANE_CALL_OPTIONS_INIT;
  orvane_client* client;
  orvane_response* r;
  orvane_operation* approval;
  int status = 0;

  if (argc != 3) {
    fprintf(stderr, "usage: sign_in_c BASE_URL STATE_DIR\n");
    return 2;
  }
  config.client_id = "example-app";
  config.base_url = argv[1];
  config.state_directory = argv[2];
  /* A script has nobody to ask: it approves every use of the key itself. */
  config.user_check_preset = ORVANE_USER_CHECK_APPROVE;
  client = orvane_client_create(&config);
  if (client == NULL) return 1;
  within_ten_seconds.timeout_ms = 10000;

  r = orvane_account_status(client);
  if (!orvane_response_success(r)) return fail("account", r); /* damaged state: never "no account" */
  if (!orvane_response_has_account(r)) {
    orvane_register_options who = ORVANE_REGISTER_OPTIONS_INIT;
    orvane_response_destroy(r);
    who.username = "example-user";
    r = orvane_register_with_options(client, &who, &within_ten_seconds);
    if (!orvane_response_success(r)) return fail("register", r);
  }
  orvane_response_destroy(r);

  r = orvane_login(client, &within_ten_seconds);
  switch (orvane_response_kind(r)) {
    case ORVANE_ERROR_NONE:
      orvane_response_destroy(r);
      r = orvane_account_status(client);
      printf("signed in as %s\n", orvane_response_value(r) ? orvane_response_value(r) : "?");
      break;
    case ORVANE_ERROR_NETWORK:
    case ORVANE_ERROR_TIMEOUT:
      fprintf(stderr, "the server cannot be reached now; try again later\n");
      status = 1;
      break;
    case ORVANE_ERROR_USER_CANCELLED:
      fprintf(stderr, "the owner declined\n");
      status = 1;
      break;
    default:
      return fail("login", r);
  }
  orvane_response_destroy(r);
  if (status != 0) return status;

  /* A sign-in the person walked away from: cancelling ends it with kind cancelled (unless it
   * had already ended), and nothing is signed or sent after the cancel. */
  approval = orvane_remote_login_async(client, "a-session-nobody-wants", NULL, NULL, NULL);
  orvane_operation_cancel(approval);
  r = orvane_operation_wait(approval);
  printf("abandoned approval ended: %s\n", orvane_response_success(r) ? "approved" : orvane_response_error_code(r));
  orvane_response_destroy(r);
  orvane_operation_destroy(approval);
  orvane_client_destroy(client);
  return 0;
}
