// SPDX-License-Identifier: Apache-2.0
#pragma once
// A push listener whose stream goes through a transport of the caller's, so that tests answer
// it from a fake. Applications have no transport to pass: theirs is the listener's own.

#include <memory>
#include <utility>

#include "orvane/push.h"

namespace orvane {

struct PushListenerThrough {
  // As PushListener's constructor; an empty `transport` is a libcurl transport of its own.
  static std::unique_ptr<PushListener> make(PushListener::Options options,
                                            PushListener::NotificationHandler onNotification,
                                            PushListener::ErrorHandler onError, std::shared_ptr<Transport> transport) {
    return std::unique_ptr<PushListener>(
        new PushListener(std::move(options), std::move(onNotification), std::move(onError), std::move(transport)));
  }
};

}  // namespace orvane
