#pragma once
// OrvaneSDK: passwordless sign-in for applications. Include this one header.
//
//   orvane_api.h     OrvaneAPI, the client: configuration, account state, the ceremonies
//   responses.h      the result records handed to completions
//   platform.h       the settings store, key layer and user check, and Platform::install
//   dispatch.h       the global worker queue and the main queue the application drains
//   settings_keys.h  the names of the account state in the settings store
//   screen.h         the remote-login screen and the small view toolkit it is drawn with
//   cbor.h           the CBOR codec
//   printable_text.h printableText(): server text made safe for a terminal
//   bytes.h error.h  Bytes, Error and Result<T>

#include "orvane/bytes.h"
#include "orvane/cbor.h"
#include "orvane/dispatch.h"
#include "orvane/error.h"
#include "orvane/orvane_api.h"
#include "orvane/platform.h"
#include "orvane/printable_text.h"
#include "orvane/responses.h"
#include "orvane/screen.h"
#include "orvane/settings_keys.h"
