// SPDX-License-Identifier: Apache-2.0
// Presenting and dismissing view controllers.
//
// There is no animation to wait for: a transition takes effect at once, and its completion is
// posted to the main queue, so that it runs after the code that started the transition has
// returned, as it does on a phone.

#include "facade/remote_login_hook.h"
#include "orvane/dispatch.h"
#include "orvane/screen.h"
#include "platform/log.h"

namespace orvane::screen {
namespace {

void finish(std::function<void()> completion) {
  if (completion) mainQueue().async(std::move(completion));
}

}  // namespace

// Every call that presents the remote-login screen takes a view controller, so making one
// is the moment to tell the client object where the screen is.
UIViewController::UIViewController() { setRemoteLoginPresenter(&presentRemoteLogin); }

const std::shared_ptr<UIView>& UIViewController::view() {
  if (!view_) {
    loadView();
    if (!view_) view_ = std::make_shared<UIView>();
    viewDidLoad();
  }
  return view_;
}

void UIViewController::loadView() { view_ = std::make_shared<UIView>(); }

void UIViewController::present(std::shared_ptr<UIViewController> controller, bool, std::function<void()> completion) {
  if (!controller || controller.get() == this) {
    logDebug("present refused: no controller to present");
    return;
  }
  if (presented_) {
    logDebug("present refused: the controller already presents another one");
    return;
  }
  if (controller->presentingViewController()) {
    logDebug("present refused: the controller is already presented");
    return;
  }
  controller->presenting_ = weak_from_this();
  controller->view();
  presented_ = std::move(controller);
  finish(std::move(completion));
}

void UIViewController::dismiss(bool animated, std::function<void()> completion) {
  if (presented_) {
    // What the dismissed controller presents goes with it.
    if (presented_->presented_) presented_->dismiss(false, nullptr);
    presented_->presenting_.reset();
    presented_.reset();
    finish(std::move(completion));
    return;
  }
  if (const auto presenter = presenting_.lock()) {
    presenter->dismiss(animated, std::move(completion));
    return;
  }
  finish(std::move(completion));
}

}  // namespace orvane::screen
