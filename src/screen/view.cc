// SPDX-License-Identifier: Apache-2.0
// Views, their constraints and intrinsic sizes.

#include <algorithm>
#include <cmath>

#include "orvane/screen.h"
#include "platform/log.h"
#include "screen/text_metrics.h"

namespace orvane::screen {

UIView::~UIView() {
  // Subviews may outlive this view (someone else holds them); they must not point back at it.
  for (const auto& child : subviews_) child->superview_ = nullptr;
}

void UIView::addSubview(std::shared_ptr<UIView> view) {
  if (!view) return;
  // Walking up from this view refuses adding the view to itself or to a descendant, which would
  // make a cycle of superviews.
  for (const UIView* v = this; v != nullptr; v = v->superview_) {
    if (v == view.get()) {
      logDebug("addSubview refused: the view is this view or one of its ancestors");
      return;
    }
  }
  // Adding a view to the parent it already has changes nothing, not even its place among the
  // siblings.
  if (view->superview_ == this) return;
  // A view has one parent, so it leaves its old one first.
  view->removeFromSuperview();
  view->superview_ = this;
  subviews_.push_back(std::move(view));
}

void UIView::removeFromSuperview() {
  UIView* parent = superview_;
  if (parent == nullptr) return;
  superview_ = nullptr;
  auto& siblings = parent->subviews_;
  // Erasing releases the parent's hold on this view; keep it alive until we return.
  const auto self = std::find_if(siblings.begin(), siblings.end(), [this](const auto& v) { return v.get() == this; });
  // A parent that no longer lists the view still loses it as superview, since the link is cleared
  // above.
  if (self == siblings.end()) return;
  const std::shared_ptr<UIView> keep = *self;
  siblings.erase(self);
}

// Adds every ancestor's origin, the root's included, to this frame; the size is kept. A view at
// (8, 10) in a parent at (0, 44) of a root at (0, 0) gives (8, 54).
CGRect UIView::frameInRoot() const {
  CGRect r = frame_;
  for (const UIView* v = superview_; v != nullptr; v = v->superview_) {
    r.origin.x += v->frame_.origin.x;
    r.origin.y += v->frame_.origin.y;
  }
  return r;
}

std::optional<CGSize> UIView::intrinsicContentSize(std::optional<double>) const { return std::nullopt; }

// The constraint lives in its first item's view; it must be owned by a shared_ptr for
// shared_from_this, and a vanished view or unchanged state leaves everything as it was.
void NSLayoutConstraint::setActive(bool active) {
  const auto view = first_.view.lock();
  if (!view || active == active_) return;
  auto& list = view->constraints_;
  if (active) {
    list.push_back(shared_from_this());
  } else {
    std::erase_if(list, [this](const auto& c) { return c.get() == this; });
  }
  active_ = active;
}

std::vector<std::string> UILabel::displayedLines(double width) const {
  if (text_.empty()) return {};
  // One line means truncation with an ellipsis; above one, wrapped lines are capped at that count;
  // zero or less leaves them uncapped.
  if (numberOfLines_ == 1) return {text::truncate(text_, font_, width)};
  auto lines = text::wrap(text_, font_, width);
  if (numberOfLines_ > 1 && lines.size() > static_cast<std::size_t>(numberOfLines_)) {
    lines.resize(static_cast<std::size_t>(numberOfLines_));
  }
  return lines;
}

std::optional<CGSize> UILabel::intrinsicContentSize(std::optional<double> width) const {
  // An empty label asks for no room at all, so an access code that has not arrived yet takes
  // no height in its stack.
  if (text_.empty()) return CGSize{0, 0};
  const double natural = std::ceil(text::width(text_, font_));
  // Without a width, or on one line, the label asks for its whole text on one line, rounded up.
  if (numberOfLines_ == 1 || !width) return CGSize{natural, std::ceil(font_.lineHeight())};
  const auto lines = displayedLines(*width);
  double widest = 0;
  // The widest wrapped line sets the width, so a wrapped label can be narrower than offered.
  for (const auto& line : lines) widest = std::max(widest, text::width(line, font_));
  return CGSize{std::ceil(widest), std::ceil(font_.lineHeight() * static_cast<double>(lines.size()))};
}

UIButton::UIButton() : titleLabel_(std::make_shared<UILabel>()) {
  titleLabel_->setFont(UIFont::systemFont(15));
  titleLabel_->setTextAlignment(NSTextAlignment::center);
}

// The control state is not consulted: one title and one colour serve every state.
void UIButton::setTitle(std::string title, UIControlState) { titleLabel_->setText(std::move(title)); }
std::string UIButton::title(UIControlState) const { return titleLabel_->text(); }
void UIButton::setTitleColor(const UIColor& color, UIControlState) { titleColor_ = color; }
UIColor UIButton::titleColor(UIControlState) const { return titleColor_; }

void UIButton::addTarget(std::function<void()> action, UIControlEvents events) {
  // Empty actions are dropped; sendActions runs an action when its mask shares any bit with the
  // events.
  if (action) actions_.emplace_back(static_cast<unsigned>(events), std::move(action));
}

void UIButton::sendActions(UIControlEvents events) {
  // An action may change the button's actions (or release the button); run a copy.
  const auto actions = actions_;
  for (const auto& [mask, action] : actions) {
    if ((mask & static_cast<unsigned>(events)) != 0) action();
  }
}

// The button is as large as its title on one line, with no padding.
std::optional<CGSize> UIButton::intrinsicContentSize(std::optional<double>) const {
  return titleLabel_->intrinsicContentSize(std::nullopt);
}

std::optional<CGSize> UIImageView::intrinsicContentSize(std::optional<double>) const {
  if (!image_) return CGSize{0, 0};
  return image_->size();
}

void UIStackView::addArrangedSubview(std::shared_ptr<UIView> view) {
  if (!view) return;
  // Adding an arranged view again moves it to the end instead of listing it twice.
  std::erase_if(arranged_, [&](const auto& w) { return w.lock() == view; });
  arranged_.push_back(view);
  // The stack places its arranged views itself.
  view->setTranslatesAutoresizingMaskIntoConstraints(false);
  addSubview(std::move(view));
}

std::vector<std::shared_ptr<UIView>> UIStackView::arrangedSubviews() const {
  std::vector<std::shared_ptr<UIView>> out;
  for (const auto& w : arranged_) {
    const auto v = w.lock();
    // Released views and views moved to another superview are left out, though their weak entries
    // stay.
    if (v && v->superview() == this) out.push_back(v);
  }
  return out;
}

}  // namespace orvane::screen
