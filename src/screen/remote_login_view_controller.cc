// SPDX-License-Identifier: Apache-2.0
// The remote-login screen and the entry point that presents it.

#include <mutex>
#include <vector>

#include "orvane/dispatch.h"
#include "orvane/printable_text.h"
#include "orvane/screen.h"
#include "platform/log.h"

namespace orvane::screen {
namespace {

constexpr double kStackSpacing = 8;
constexpr double kWatermarkShare = 0.5;  // of the reference height
constexpr double kPromptInset = 16;      // the prompt is this much narrower than the stack
constexpr double kPromptSize = 24;
constexpr double kAccessWidth = 200;
constexpr double kAccessSize = 40;
constexpr double kCloseOffset = 24;  // from the root view's bottom and trailing edges
constexpr double kCloseSize = 20;
constexpr std::string_view kCloseColor = "#2196f3";

// The anchors of whatever area the stack is pinned to, the safe area or the whole view.
struct ReferenceArea {
  NSLayoutYAxisAnchor top;
  NSLayoutXAxisAnchor leading;
  NSLayoutXAxisAnchor trailing;
  NSLayoutDimension height;
};

ReferenceArea referenceArea(UIView& root) {
  if (UIDevice::systemMajorVersion() >= 11) {
    const auto guide = root.safeAreaLayoutGuide();
    return {guide.topAnchor(), guide.leadingAnchor(), guide.trailingAnchor(), guide.heightAnchor()};
  }
  return {root.topAnchor(), root.leadingAnchor(), root.trailingAnchor(), root.heightAnchor()};
}

std::optional<std::string> sessionOf(const UserInfo& userInfo) {
  const auto it = userInfo.find("session");
  if (it == userInfo.end()) return std::nullopt;
  const auto* text = std::any_cast<std::string>(&it->second);
  // An empty identifier names no sign-in; asking the server about it could only fail.
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// Runs `work` on `current` later, unless `current` was owned by a shared_ptr and is gone by
// then. A controller that no shared_ptr owns must outlive the work (the caller's promise).
template <typename Work>
std::function<void()> onController(UIViewController& current, Work work) {
  const std::weak_ptr<UIViewController> weak = current.weak_from_this();
  UIViewController* const raw = &current;
  const bool owned = !weak.expired();
  return [weak, raw, owned, work = std::move(work)] {
    const auto strong = weak.lock();
    if (owned && !strong) {
      logDebug("remote login screen not shown: the current screen has gone");
      return;
    }
    work(owned ? *strong : *raw);
  };
}

void presentScreen(UIViewController& current, const std::shared_ptr<OrvaneRemoteLoginViewController>& screen,
                   const std::string& session) {
  screen->setSession(session);
  screen->setModalPresentationStyle(UIModalPresentationStyle::formSheet);
  current.present(screen, true, nullptr);
}

void showRemoteLogin(UIViewController& current, const std::string& session,
                     const CancellableRemoteLoginApprover& approve) {
  if (const auto shown =
          std::dynamic_pointer_cast<OrvaneRemoteLoginViewController>(current.presentedViewController())) {
    shown->performRequest(session);
    return;
  }
  auto screen = std::make_shared<OrvaneRemoteLoginViewController>(approve);
  if (!current.presentedViewController()) {
    presentScreen(current, screen, session);
    return;
  }
  current.dismiss(false, onController(current, [screen, session](UIViewController& target) {
                    presentScreen(target, screen, session);
                  }));
}

// An approver that gives no operation gives a handle on nothing, whose cancel does nothing.
CancellableRemoteLoginApprover withHandle(RemoteLoginApprover approve) {
  if (!approve) return nullptr;
  return [approve = std::move(approve)](std::string session, std::function<void(RemoteLoginResponse)> onComplete) {
    approve(std::move(session), std::move(onComplete));
    return Operation();
  };
}

}  // namespace

// The approvals a screen started. Only their handles are kept: a handle keeps nothing of an
// ended operation alive but the little it needs to cancel it.
struct OrvaneRemoteLoginViewController::Approvals {
  std::mutex mutex;
  std::vector<Operation> started;
};

OrvaneRemoteLoginViewController::OrvaneRemoteLoginViewController(RemoteLoginApprover approve)
    : OrvaneRemoteLoginViewController(withHandle(std::move(approve))) {}

OrvaneRemoteLoginViewController::OrvaneRemoteLoginViewController(CancellableRemoteLoginApprover approve)
    : approve_(std::move(approve)),
      approvals_(std::make_shared<Approvals>()),
      accessLabel_(std::make_shared<UILabel>()),
      closeButton_(std::make_shared<UIButton>()) {}

void OrvaneRemoteLoginViewController::viewDidLoad() {
  setDefinesPresentationContext(true);
  setupView();
  performRequest(session_);
}

void OrvaneRemoteLoginViewController::setupView() {
  UIView& root = *view();
  root.setBackgroundColor(UIColor::white());

  auto stack = std::make_shared<UIStackView>();
  stack->setAxis(UILayoutConstraintAxis::vertical);
  stack->setDistribution(UIStackViewDistribution::equalSpacing);
  stack->setAlignment(UIStackViewAlignment::center);
  stack->setSpacing(kStackSpacing);
  stack->setTranslatesAutoresizingMaskIntoConstraints(false);
  stack->setBackgroundColor(UIColor::white());
  root.addSubview(stack);

  const ReferenceArea area = referenceArea(root);
  stack->topAnchor().constraintEqualTo(area.top)->setActive(true);
  stack->leadingAnchor().constraintEqualTo(area.leading)->setActive(true);
  stack->trailingAnchor().constraintEqualTo(area.trailing)->setActive(true);

  const auto watermark = UIImage::named(kWatermarkName, Bundle::withIdentifier(Bundle::kLibraryIdentifier));
  if (watermark) {
    const double ratio = watermark->size().width / watermark->size().height;
    auto imageView = std::make_shared<UIImageView>(watermark);
    imageView->setTranslatesAutoresizingMaskIntoConstraints(false);
    stack->addArrangedSubview(imageView);
    imageView->heightAnchor().constraintEqualTo(area.height, kWatermarkShare, 0)->setActive(true);
    imageView->widthAnchor().constraintEqualTo(area.height, kWatermarkShare * ratio, 0)->setActive(true);
  }

  auto prompt = std::make_shared<UILabel>();
  prompt->setTranslatesAutoresizingMaskIntoConstraints(false);
  stack->addArrangedSubview(prompt);
  prompt->widthAnchor().constraintEqualTo(stack->widthAnchor(), 1, -kPromptInset)->setActive(true);
  prompt->setFont(prompt->font().withSize(kPromptSize));
  // On one line the prompt would be cut off on every phone-sized screen; it wraps instead.
  prompt->setNumberOfLines(0);
  prompt->setText(std::string(kPrompt));

  accessLabel_->setTranslatesAutoresizingMaskIntoConstraints(false);
  accessLabel_->widthAnchor().constraintEqualToConstant(kAccessWidth)->setActive(true);
  stack->addArrangedSubview(accessLabel_);
  accessLabel_->setFont(UIFont::boldSystemFont(kAccessSize));
  accessLabel_->setTextAlignment(NSTextAlignment::center);
  accessLabel_->setText("");

  closeButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
  root.addSubview(closeButton_);
  closeButton_->bottomAnchor().constraintEqualTo(root.bottomAnchor(), -kCloseOffset)->setActive(true);
  closeButton_->trailingAnchor().constraintEqualTo(root.trailingAnchor(), -kCloseOffset)->setActive(true);
  closeButton_->setTitleColor(UIColor::fromHex(kCloseColor), UIControlState::normal);
  // The button must not keep its screen alive; a screen that no shared_ptr owns outlives its
  // button anyway, since it owns it.
  closeButton_->addTarget(
      [weakSelf = weak_from_this(), owned = !weak_from_this().expired(), this] {
        const auto keep = weakSelf.lock();
        if (owned && !keep) return;
        closeClick();
      },
      UIControlEvents::touchUpInside);
  closeButton_->titleLabel()->setFont(UIFont::boldSystemFont(kCloseSize));
  closeButton_->setTitle("Close", UIControlState::normal);
}

void OrvaneRemoteLoginViewController::performRequest(const std::string& session) {
  // The session names a sign-in in progress: it is never logged.
  if (!approve_) {
    logDebug("access code error:  remote login is not available");
    return;
  }
  // The label is captured rather than the screen: a code that arrives after the screen has
  // closed lands on a label nobody sees, and keeps nothing else alive.
  Operation started = approve_(session, [label = accessLabel_](RemoteLoginResponse response) {
    if (!response.success) {
      logDebug("access code error:  " + printableText(response.errorMessage));
      return;
    }
    mainQueue().async([label, code = std::move(response.accessCode)] { label->setText(code); });
  });
  const std::lock_guard lock(approvals_->mutex);
  approvals_->started.push_back(std::move(started));
}

void OrvaneRemoteLoginViewController::cancelApproval() {
  std::vector<Operation> started;
  {
    const std::lock_guard lock(approvals_->mutex);
    started.swap(approvals_->started);
  }
  for (const Operation& operation : started) operation.cancel();
}

void OrvaneRemoteLoginViewController::closeClick() {
  // Closing the screen is the owner's answer: the approval behind it is not wanted.
  cancelApproval();
  dismiss(true, nullptr);
}

void presentRemoteLogin(UIViewController& currentView, const UserInfo& userInfo, RemoteLoginApprover approve) {
  presentRemoteLogin(currentView, userInfo, withHandle(std::move(approve)));
}

void presentRemoteLogin(UIViewController& currentView, const UserInfo& userInfo,
                        CancellableRemoteLoginApprover approve) {
  const auto session = sessionOf(userInfo);
  if (!session) {
    logDebug("remote login payload has no session");
    return;
  }
  mainQueue().async(
      onController(currentView, [session = *session, approve = std::move(approve)](UIViewController& current) {
        showRemoteLogin(current, session, approve);
      }));
}

}  // namespace orvane::screen
