// SPDX-License-Identifier: Apache-2.0
// Solving a view tree's constraints into frames.
//
// Every view (and every safe-area guide a constraint names) has four unknowns in the root's
// coordinates: x, y, width and height. Constraints, stacks, fixed frames and the root make
// linear equations over them. The solver settles any equation with one unknown left, again and
// again; when that stalls, it takes the weakest wish still open (an intrinsic width, then an
// intrinsic height, then a stack's gap, then a stack's size from its content), one at a time,
// and settles again. Equal constraints are all the screen needs, so there are no priorities or
// inequalities beyond that order.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "orvane/screen.h"

namespace orvane::screen {
namespace {

// Offsets of an item's four unknowns; variable number = item * 4 + offset, so item 2's height is
// variable 11.
enum Var { kX = 0, kY = 1, kW = 2, kH = 3 };

// One coefficient times one unknown; an equation's left side is the sum of its terms.
struct Term {
  int var;
  double coef;
};

// The terms sum to rhs, so a constraint a = m * b + c is kept as a - m * b = c.
struct Equation {
  std::vector<Term> terms;
  double rhs = 0;
};

// A numbered item: a view (guide false), that view's safe-area guide (guide true), or, with a null
// view, an extra variable slot made by newVariable.
struct Item {
  UIView* view;
  bool guide;
};

// How far an equation's two sides may still differ after solving before firstFault calls it a
// conflict.
constexpr double kTolerance = 0.01;

// Edges and centres are built from origin and size: trailing is x + w and centerX is x + 0.5 w, so
// x 10 and w 40 put centerX at 30.
std::vector<Term> attributeTerms(int item, LayoutAttribute attribute) {
  const int base = item * 4;
  switch (attribute) {
    case LayoutAttribute::leading:
      return {{base + kX, 1}};
    case LayoutAttribute::trailing:
      return {{base + kX, 1}, {base + kW, 1}};
    case LayoutAttribute::centerX:
      return {{base + kX, 1}, {base + kW, 0.5}};
    case LayoutAttribute::width:
      return {{base + kW, 1}};
    case LayoutAttribute::top:
      return {{base + kY, 1}};
    case LayoutAttribute::bottom:
      return {{base + kY, 1}, {base + kH, 1}};
    case LayoutAttribute::centerY:
      return {{base + kY, 1}, {base + kH, 0.5}};
    case LayoutAttribute::height:
      return {{base + kH, 1}};
  }
  return {};
}

// Names a view in error messages, quoting a label's text or a button's normal title; a view
// matching none of the casts is plain "UIView".
std::string describeView(const UIView& view) {
  if (const auto* label = dynamic_cast<const UILabel*>(&view)) return "UILabel \"" + label->text() + "\"";
  if (const auto* button = dynamic_cast<const UIButton*>(&view)) {
    return "UIButton \"" + button->title(UIControlState::normal) + "\"";
  }
  if (dynamic_cast<const UIImageView*>(&view) != nullptr) return "UIImageView";
  if (dynamic_cast<const UIStackView*>(&view) != nullptr) return "UIStackView";
  return "UIView";
}

class Solver {
 public:
  Solver(UIView& root, const UIScreen& screen) : root_(root), screen_(screen) {}

  Result<void> solve();

 private:
  int itemOf(UIView* view, bool guide);
  int newVariable();
  void addEquation(std::vector<Term> terms, double rhs) { equations_.push_back({std::move(terms), rhs}); }
  void collect(UIView& view);
  void addConstraint(const NSLayoutConstraint& c);
  void addStack(UIStackView& stack, int stackItem);
  void addFixedFrame(UIView& view, int item);
  bool propagate();
  bool settleGuides();
  bool applyWeakestWish();
  CGRect rectOf(int item) const;
  CGRect safeRect() const;
  std::optional<Error> firstFault() const;
  void writeFrames(UIView& view) const;

  std::optional<double> value(int var) const { return values_[static_cast<std::size_t>(var)]; }
  bool known(int var) const { return value(var).has_value(); }
  void set(int var, double v) { values_[static_cast<std::size_t>(var)] = v; }

  UIView& root_;
  UIScreen screen_;
  std::vector<Item> items_;
  // The key pairs a view with the guide flag, so a view and its safe-area guide get separate
  // items.
  std::map<std::pair<const UIView*, bool>, int> index_;
  // Four slots per item; a slot stays empty until settled, and once set it is never changed.
  std::vector<std::optional<double>> values_;
  std::vector<Equation> equations_;
  std::vector<std::pair<int, double>> gapWishes_;              // gap variable, spacing
  std::vector<std::pair<int, std::vector<int>>> crossWishes_;  // stack cross-size var, arranged cross-size vars
};

// Returns the item already given to the pair, or appends one with four unsettled variables, so
// numbering follows the order of first request.
int Solver::itemOf(UIView* view, bool guide) {
  const auto key = std::make_pair(static_cast<const UIView*>(view), guide);
  if (const auto it = index_.find(key); it != index_.end()) return it->second;
  const int item = static_cast<int>(items_.size());
  items_.push_back({view, guide});
  index_.emplace(key, item);
  values_.resize(values_.size() + 4);
  return item;
}

int Solver::newVariable() {
  // Extra unknowns (a stack's gap) take a whole item slot so that item numbering stays simple.
  const int item = static_cast<int>(items_.size());
  items_.push_back({nullptr, false});
  values_.resize(values_.size() + 4);
  return item * 4;
}

// Numbers the tree depth first, parents before children, so addFixedFrame finds the superview
// already numbered. The root is pinned to 0,0 and the screen size; other views get equations here
// only when they keep their frame.
void Solver::collect(UIView& view) {
  const int item = itemOf(&view, false);
  if (&view == &root_) {
    addEquation({{item * 4 + kX, 1}}, 0);
    addEquation({{item * 4 + kY, 1}}, 0);
    addEquation({{item * 4 + kW, 1}}, screen_.size.width);
    addEquation({{item * 4 + kH, 1}}, screen_.size.height);
  } else if (view.translatesAutoresizingMaskIntoConstraints()) {
    addFixedFrame(view, item);
  }
  for (const auto& child : view.subviews()) collect(*child);
}

// The origin is tied to the parent's, not fixed absolutely: a parent at x 20 and a frame x of 5
// settle this view at 25.
void Solver::addFixedFrame(UIView& view, int item) {
  const int parent = itemOf(view.superview(), false);
  const CGRect& f = view.frame();
  addEquation({{item * 4 + kX, 1}, {parent * 4 + kX, -1}}, f.origin.x);
  addEquation({{item * 4 + kY, 1}, {parent * 4 + kY, -1}}, f.origin.y);
  addEquation({{item * 4 + kW, 1}}, f.size.width);
  addEquation({{item * 4 + kH, 1}}, f.size.height);
}

// Only views numbered by collect count: an anchor whose view has been released, or a live view
// outside the tree, drops the whole constraint. The safe-area item is created here on first use.
void Solver::addConstraint(const NSLayoutConstraint& c) {
  // A constraint that reaches outside the tree cannot be satisfied here; it is left out, as a
  // view that has been removed from its window no longer takes part in its layout.
  auto itemFor = [this](const LayoutAnchorRef& ref) -> std::optional<int> {
    const auto view = ref.view.lock();
    if (!view || !index_.contains({view.get(), false})) return std::nullopt;
    return itemOf(view.get(), ref.safeArea);
  };
  const auto first = itemFor(c.first());
  if (!first) return;
  auto terms = attributeTerms(*first, c.first().attribute);
  if (c.second()) {
    const auto second = itemFor(*c.second());
    if (!second) return;
    // The second side moves to the left, scaled by the multiplier: box.width = 0.5 * root.width +
    // 0 becomes w_box - 0.5 w_root = 0.
    for (auto t : attributeTerms(*second, c.second()->attribute)) terms.push_back({t.var, -c.multiplier() * t.coef});
  }
  addEquation(std::move(terms), c.constant());
}

void Solver::addStack(UIStackView& stack, int s) {
  const bool vertical = stack.axis() == UILayoutConstraintAxis::vertical;
  const int pos = vertical ? kY : kX;
  const int size = vertical ? kH : kW;
  const int cross = vertical ? kX : kY;
  const int crossSize = vertical ? kW : kH;
  std::vector<int> arranged;
  for (const auto& v : stack.arrangedSubviews()) arranged.push_back(itemOf(v.get(), false));
  // With nothing arranged there is no chain; length and thickness become wishes with nothing to
  // measure, so unless other equations settle them they end at 0.
  if (arranged.empty()) {
    crossWishes_.push_back({s * 4 + size, {}});
    crossWishes_.push_back({s * 4 + crossSize, {}});
    return;
  }
  // One shared unknown serves every space between neighbours.
  const int gap = newVariable();
  // With equal spacing the gap stays open so the summed equation can stretch it over a decided
  // length, and the spacing applies only as a wish; other distributions fix it.
  if (stack.distribution() == UIStackViewDistribution::equalSpacing) {
    gapWishes_.emplace_back(gap, stack.spacing());
  } else {
    addEquation({{gap, 1}}, stack.spacing());
  }
  // The chain along the axis: the first view starts where the stack does, each next one after the
  // previous end plus the gap, and the stack ends where the last view ends.
  addEquation({{arranged.front() * 4 + pos, 1}, {s * 4 + pos, -1}}, 0);
  for (std::size_t i = 0; i + 1 < arranged.size(); ++i) {
    addEquation({{arranged[i + 1] * 4 + pos, 1}, {arranged[i] * 4 + pos, -1}, {arranged[i] * 4 + size, -1}, {gap, -1}},
                0);
  }
  addEquation({{s * 4 + pos, 1}, {s * 4 + size, 1}, {arranged.back() * 4 + pos, -1}, {arranged.back() * 4 + size, -1}},
              0);
  // The same chain summed: it settles the gap once the stack's length and the views' are known.
  std::vector<Term> sum = {{s * 4 + size, 1}, {gap, -static_cast<double>(arranged.size() - 1)}};
  for (const int a : arranged) sum.push_back({a * 4 + size, -1});
  addEquation(std::move(sum), 0);

  // Cross-axis rules by alignment: fill ties start and thickness, leading only the start, center
  // the midpoints, trailing the far edges. The arranged thicknesses feed the stack's own thickness
  // wish.
  std::vector<int> crossSizes;
  for (const int a : arranged) {
    crossSizes.push_back(a * 4 + crossSize);
    switch (stack.alignment()) {
      case UIStackViewAlignment::fill:
        addEquation({{a * 4 + cross, 1}, {s * 4 + cross, -1}}, 0);
        addEquation({{a * 4 + crossSize, 1}, {s * 4 + crossSize, -1}}, 0);
        break;
      case UIStackViewAlignment::leading:
        addEquation({{a * 4 + cross, 1}, {s * 4 + cross, -1}}, 0);
        break;
      case UIStackViewAlignment::center:
        // Equal midpoints: in a stack at 0 that is 375 wide, a view 200 wide starts at 187.5 - 100
        // = 87.5.
        addEquation({{a * 4 + cross, 1}, {a * 4 + crossSize, 0.5}, {s * 4 + cross, -1}, {s * 4 + crossSize, -0.5}}, 0);
        break;
      case UIStackViewAlignment::trailing:
        addEquation({{a * 4 + cross, 1}, {a * 4 + crossSize, 1}, {s * 4 + cross, -1}, {s * 4 + crossSize, -1}}, 0);
        break;
    }
  }
  crossWishes_.push_back({s * 4 + crossSize, std::move(crossSizes)});
}

// Sweeps all equations until a sweep settles nothing, and reports whether anything was settled.
// Because a settled value is final, when two equations disagree the first to settle wins and
// firstFault later finds the other.
bool Solver::propagate() {
  bool any = false;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& e : equations_) {
      int unknown = -1;
      double unknownCoef = 0;
      int unknowns = 0;
      double rest = e.rhs;
      for (const auto& t : e.terms) {
        if (t.coef == 0) continue;
        if (const auto v = value(t.var)) {
          rest -= t.coef * *v;
        } else if (unknown != t.var) {
          ++unknowns;
          unknown = t.var;
          unknownCoef = t.coef;
        } else {
          unknownCoef += t.coef;
        }
      }
      // Only one unknown can be solved for, and not when its coefficients cancel, which would
      // divide by zero. Example: centerX = 50 with w 100 known gives rest 50 - 50 = 0, so x = 0.
      if (unknowns != 1 || std::abs(unknownCoef) < 1e-12) continue;
      set(unknown, rest / unknownCoef);
      changed = any = true;
    }
    // Guides settle inside each sweep, so constraints on a safe area can proceed as soon as its
    // owner's frame is known.
    if (settleGuides()) changed = any = true;
  }
  return any;
}

// Below system 11 the insets are ignored and the whole screen counts as safe; otherwise a top
// inset of 44 moves the origin to y 44 and shortens the height by 44.
CGRect Solver::safeRect() const {
  const auto& s = screen_;
  if (UIDevice::systemMajorVersion() < 11) return {{0, 0}, s.size};
  return {{s.safeAreaInsets.left, s.safeAreaInsets.top},
          {s.size.width - s.safeAreaInsets.left - s.safeAreaInsets.right,
           s.size.height - s.safeAreaInsets.top - s.safeAreaInsets.bottom}};
}

// Without overlap the far edge is clamped to the near one, giving an empty rectangle instead of a
// negative size: 0..10 and 20..30 give x 20, width 0.
CGRect intersect(const CGRect& a, const CGRect& b) {
  const double x0 = std::max(a.minX(), b.minX());
  const double y0 = std::max(a.minY(), b.minY());
  const double x1 = std::max(x0, std::min(a.maxX(), b.maxX()));
  const double y1 = std::max(y0, std::min(a.maxY(), b.maxY()));
  return {{x0, y0}, {x1 - x0, y1 - y0}};
}

// A guide waits until all four of its owner's values are known, then takes the owner's rect
// clipped to safeRect in one step.
bool Solver::settleGuides() {
  bool any = false;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const int g = static_cast<int>(i);
    if (!items_[i].guide || known(g * 4 + kX)) continue;
    const int owner = index_.at({items_[i].view, false});
    if (!known(owner * 4 + kX) || !known(owner * 4 + kY) || !known(owner * 4 + kW) || !known(owner * 4 + kH)) continue;
    const CGRect r = intersect(rectOf(owner), safeRect());
    set(g * 4 + kX, r.origin.x);
    set(g * 4 + kY, r.origin.y);
    set(g * 4 + kW, r.size.width);
    set(g * 4 + kH, r.size.height);
    any = true;
  }
  return any;
}

// Settles one open wish and returns true, or returns false when none can be taken. The order is
// widths, then heights, then gaps, then stack sizes; stopping after one lets propagate spread it
// before a weaker wish is tried.
bool Solver::applyWeakestWish() {
  for (const int var : {kW, kH}) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const int item = static_cast<int>(i);
      if (items_[i].view == nullptr || items_[i].guide || known(item * 4 + var)) continue;
      const auto width = value(item * 4 + kW);
      // The width is passed settled or not, so a height can follow from a width settled earlier.
      const auto size = items_[i].view->intrinsicContentSize(width);
      if (!size) continue;
      set(item * 4 + var, var == kW ? size->width : size->height);
      return true;
    }
  }
  for (const auto& [gap, spacing] : gapWishes_) {
    if (known(gap)) continue;
    set(gap, spacing);
    return true;
  }
  // A stack's size takes the largest of its arranged sizes, but only once all are known; an empty
  // list gives 0.
  for (const auto& [stackVar, crossVars] : crossWishes_) {
    if (known(stackVar)) continue;
    double widest = 0;
    bool ready = true;
    for (const int v : crossVars) {
      if (!known(v))
        ready = false;
      else
        widest = std::max(widest, *value(v));
    }
    if (!ready) continue;
    set(stackVar, widest);
    return true;
  }
  return false;
}

// Unknown values read as 0, so an ambiguous layout still gets numeric frames.
CGRect Solver::rectOf(int item) const {
  auto get = [&](int v) { return value(item * 4 + v).value_or(0); };
  return {{get(kX), get(kY)}, {get(kW), get(kH)}};
}

// Unsettled variables come first, in item order and then x, y, w, h, skipping gap slots. After
// them come equations off by more than kTolerance.
std::optional<Error> Solver::firstFault() const {
  static constexpr const char* kNames[] = {"leading", "top", "width", "height"};
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].view == nullptr) continue;
    for (int v = 0; v < 4; ++v) {
      if (known(static_cast<int>(i) * 4 + v)) continue;
      const std::string who = (items_[i].guide ? "safe area of " : "") + describeView(*items_[i].view);
      return Error{"layout", 1, "ambiguous layout: " + who + " " + kNames[v]};
    }
  }
  for (const auto& e : equations_) {
    double lhs = 0;
    for (const auto& t : e.terms) lhs += t.coef * value(t.var).value_or(0);
    if (std::abs(lhs - e.rhs) <= kTolerance) continue;
    // The first term's variable names the item and which of its four values is meant; a gap slot
    // has no view, so the fault is named for the stack.
    const int item = e.terms.front().var / 4;
    const std::string who = items_[static_cast<std::size_t>(item)].view != nullptr
                                ? describeView(*items_[static_cast<std::size_t>(item)].view)
                                : "UIStackView";
    return Error{"layout", 1, "conflicting constraints: " + who + " " + kNames[e.terms.front().var % 4]};
  }
  return std::nullopt;
}

// Frames are relative to the superview, while the root keeps its absolute rect. The safe-area
// frame is in the view's own coordinates: a view at y 20, 100 high, with a safe top of 44 gets
// origin y 24 and height 76.
void Solver::writeFrames(UIView& view) const {
  const int item = index_.at({&view, false});
  CGRect r = rectOf(item);
  if (const UIView* parent = view.superview(); parent != nullptr && &view != &root_) {
    const CGRect p = rectOf(index_.at({parent, false}));
    r.origin.x -= p.origin.x;
    r.origin.y -= p.origin.y;
  }
  view.setFrame(r);
  const CGRect abs = rectOf(item);
  CGRect safe = intersect(abs, safeRect());
  safe.origin.x -= abs.origin.x;
  safe.origin.y -= abs.origin.y;
  view.setSafeAreaLayoutFrame(safe);
  for (const auto& child : view.subviews()) writeFrames(*child);
}

Result<void> Solver::solve() {
  collect(root_);
  // Constraints and stacks refer to views by item, so every view of the tree is numbered first.
  std::function<void(UIView&)> addRules = [&](UIView& view) {
    for (const auto& c : view.constraints()) addConstraint(*c);
    if (auto* stack = dynamic_cast<UIStackView*>(&view)) addStack(*stack, index_.at({&view, false}));
    for (const auto& child : view.subviews()) addRules(*child);
  };
  addRules(root_);
  // Equations go first, so wishes fill only what the equations leave open.
  propagate();
  while (applyWeakestWish()) propagate();
  // Frames are written even when a fault is returned next.
  writeFrames(root_);
  if (const auto fault = firstFault()) return *fault;
  return {};
}

}  // namespace

// A fresh solver for each call, so nothing carries over between layouts.
Result<void> solveLayout(UIView& root, const UIScreen& screen) {
  Solver solver(root, screen);
  return solver.solve();
}

}  // namespace orvane::screen
