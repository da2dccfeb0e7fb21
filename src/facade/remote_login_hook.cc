// SPDX-License-Identifier: Apache-2.0
#include "facade/remote_login_hook.h"

#include <atomic>

namespace orvane {
namespace {

// Constant-initialised, so it reads nullptr before any dynamic initialiser runs, and an early
// install is never overwritten.
constinit std::atomic<RemoteLoginPresenter> presenter{nullptr};

}  // namespace

// Release pairs with the acquire load below.
void setRemoteLoginPresenter(RemoteLoginPresenter p) { presenter.store(p, std::memory_order_release); }

RemoteLoginPresenter remoteLoginPresenter() { return presenter.load(std::memory_order_acquire); }

}  // namespace orvane
