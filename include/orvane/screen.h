// SPDX-License-Identifier: Apache-2.0
#pragma once
// The remote-login screen and the small view toolkit it is drawn with.
//
// The toolkit mirrors the few parts of a phone user-interface toolkit that the screen needs:
// view controllers that present and dismiss one another, views with layout anchors, a
// vertical stack view, labels, buttons, image views, fonts, colours and a resource bundle.
// There is no window system underneath: solveLayout() turns the active constraints of a view
// tree into frames for a given screen, and renderSVG() / renderTerminal() draw the solved tree.
//
// Threads. Views and view controllers belong to the main queue (orvane::mainQueue()), like
// any user interface: create, change, lay out and render them on the thread that drains it
// (or, in a program without a user interface loop, on one thread of your choice).
// presentRemoteLogin() may be called from any thread; it only posts to the main queue.
// OrvaneRemoteLoginViewController::cancelApproval() may be called from any thread.
//
// Ownership. Views and view controllers are held by std::shared_ptr (make them with
// std::make_shared): a view owns its subviews, a controller owns its root view and the
// controller it presents. Constraints refer to their views weakly, so a constraint never keeps
// a view alive, and a constraint whose view has gone is ignored by solveLayout().

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/bytes.h"
#include "orvane/error.h"
#include "orvane/export.h"
#include "orvane/operation.h"
#include "orvane/responses.h"
#include "orvane/user_info.h"

namespace orvane::screen {

// --- Geometry -------------------------------------------------------------------------------

// A point, in points from the top left.
struct ORVANE_EXPORT CGPoint {
  // Rightwards.
  double x = 0;
  // Downwards.
  double y = 0;
  // Equal when both coordinates are.
  friend bool operator==(const CGPoint&, const CGPoint&) = default;
};

// A size, in points.
struct ORVANE_EXPORT CGSize {
  // Horizontal extent.
  double width = 0;
  // Vertical extent.
  double height = 0;
  // Equal when both extents are.
  friend bool operator==(const CGSize&, const CGSize&) = default;
};

// A rectangle: its top left corner and its size.
struct ORVANE_EXPORT CGRect {
  // The top left corner.
  CGPoint origin;
  // The width and height.
  CGSize size;
  // The left edge.
  double minX() const { return origin.x; }
  // The top edge.
  double minY() const { return origin.y; }
  // The right edge.
  double maxX() const { return origin.x + size.width; }
  // The bottom edge.
  double maxY() const { return origin.y + size.height; }
  // Equal when origin and size are.
  friend bool operator==(const CGRect&, const CGRect&) = default;
};

// Distances in from each edge of a rectangle.
struct ORVANE_EXPORT UIEdgeInsets {
  // From the top edge.
  double top = 0;
  // From the left edge.
  double left = 0;
  // From the bottom edge.
  double bottom = 0;
  // From the right edge.
  double right = 0;
};

// The screen a view tree is laid out for: its size in points and the insets that the status
// bar, notch and home indicator take away (the safe area on system version 11 and later).
struct ORVANE_EXPORT UIScreen {
  // The screen's size in points.
  CGSize size;
  // What the status bar, notch and home indicator take from each edge.
  UIEdgeInsets safeAreaInsets;

  // A notched phone in portrait: 375 x 812, safe area inset 44 at the top and 34 below.
  static UIScreen phone() { return {{375, 812}, {44, 0, 34, 0}}; }
  // A form sheet on a tablet: 540 x 620, no insets.
  static UIScreen formSheet() { return {{540, 620}, {}}; }
};

// The major version of the system the toolkit behaves as. Version 11 brought the safe-area
// layout guide; code that asks for it checks this first. 17 unless set.
struct ORVANE_EXPORT UIDevice {
  // The version the toolkit behaves as: 17 unless set.
  static int systemMajorVersion();
  // For tests and for drawing the screen as an older system shows it. Any thread.
  static void setSystemMajorVersion(int version);
};

// --- Colour, hexadecimal scanner, font --------------------------------------------------------

// A colour of four components, each between 0 and 1.
struct ORVANE_EXPORT UIColor {
  // Red, 0 to 1.
  double red = 0;
  // Green, 0 to 1.
  double green = 0;
  // Blue, 0 to 1.
  double blue = 0;
  // Opacity, 0 (transparent) to 1.
  double alpha = 0;

  // Opaque white.
  static UIColor white() { return {1, 1, 1, 1}; }
  // Opaque black.
  static UIColor black() { return {0, 0, 0, 1}; }
  // The colour written as "#" and hexadecimal digits:
  //   - no leading "#", or no hexadecimal digit right after it: 0, 0, 0, 0 (transparent black);
  //   - exactly eight characters after the "#": red, green, blue and alpha, two digits each;
  //   - any other count: the number read is taken as 0xRRGGBB with alpha 1. Short forms are
  //     not expanded ("#fff" is 0x000fff), and digits after the first non-digit are ignored
  //     although they count towards the eight.
  static UIColor fromHex(std::string_view text);

  // Equal when every component is.
  friend bool operator==(const UIColor&, const UIColor&) = default;
};

// A font of the system family at a point size, regular or bold. Text is measured with the
// advance widths of the sans-serif face the renderers name (see renderSVG), so a solved layout
// and its drawing agree.
struct ORVANE_EXPORT UIFont {
  // The size in points.
  double pointSize = 17;
  // Bold rather than regular.
  bool bold = false;

  // The regular system font at `size` points.
  static UIFont systemFont(double size) { return {size, false}; }
  // The bold system font at `size` points.
  static UIFont boldSystemFont(double size) { return {size, true}; }
  // The same font at `size` points.
  UIFont withSize(double size) const { return {size, bold}; }
  // Distance between the baselines of two lines, and the parts above and below a baseline.
  double lineHeight() const;
  // The part above the baseline.
  double ascender() const;
  // The part below the baseline (negative).
  double descender() const;

  // Equal when size and weight are.
  friend bool operator==(const UIFont&, const UIFont&) = default;
};

// --- Values of the toolkit (their numbers are the platform's) ---------------------------------

// The direction a stack view lines up its views in.
//   horizontal  left to right
//   vertical    top to bottom
enum class UILayoutConstraintAxis { horizontal = 0, vertical = 1 };
// How a stack view shares its length: fill, or equal gaps between its views.
//   fill          the views fill the length
//   equalSpacing  equal gaps between the views
enum class UIStackViewDistribution { fill = 0, equalSpacing = 3 };
// Where a stack view places its views across its axis.
//   fill      the views take the whole breadth
//   leading   at the leading edge (horizontal stacks: top)
//   top       at the top (the same value as leading)
//   center    centred
//   trailing  at the trailing edge (horizontal stacks: bottom)
//   bottom    at the bottom (the same value as trailing)
enum class UIStackViewAlignment { fill = 0, leading = 1, top = 1, center = 3, trailing = 4, bottom = 4 };
// How a label lines up its text: natural is left for left-to-right text.
//   left     lined up on the left
//   center   centred
//   right    lined up on the right
//   natural  the script's own direction: left for left-to-right text
enum class NSTextAlignment { left = 0, center = 1, right = 2, natural = 4 };
// The state of a control whose title is set; the toolkit has only normal.
//   normal  the one state
enum class UIControlState : unsigned { normal = 0 };
// What a control is sent: a touch that ended inside it.
//   touchUpInside  a touch that ended inside the control
enum class UIControlEvents : unsigned { touchUpInside = 0x40 };
// How a presented controller covers its presenter.
//   fullScreen  covers the whole screen
//   pageSheet   a sheet over most of the screen
//   formSheet   a smaller sheet, as a form is shown
enum class UIModalPresentationStyle { fullScreen = 0, pageSheet = 1, formSheet = 2 };

// --- Resources --------------------------------------------------------------------------------

// A folder of resources known by an identifier. The library's own bundle, "orvane.OrvaneSDK",
// is compiled into the library (it holds "orvane_watermark") and has no folder, unless a
// folder is registered under its identifier.
class ORVANE_EXPORT Bundle {
 public:
  // The identifier of the library's own, compiled-in bundle.
  static constexpr std::string_view kLibraryIdentifier = "orvane.OrvaneSDK";

  // The bundle with this identifier, or nullopt when no such bundle or folder exists.
  static std::optional<Bundle> withIdentifier(std::string_view identifier);
  // Makes `identifier` name `folder` (also the library's own identifier, which then stops
  // serving its compiled-in resources) until unregistered. Any thread.
  static void registerBundle(std::string identifier, std::filesystem::path folder);
  // Forgets what registerBundle() made `identifier` name.
  static void unregisterBundle(std::string_view identifier);

  // The bundle's identifier.
  const std::string& identifier() const { return identifier_; }
  // The folder; empty for the library's compiled-in bundle.
  const std::filesystem::path& resourcePath() const { return folder_; }

 private:
  friend class UIImage;
  Bundle(std::string identifier, std::filesystem::path folder, bool compiledIn = false)
      : identifier_(std::move(identifier)), folder_(std::move(folder)), compiledIn_(compiledIn) {}
  std::string identifier_;
  std::filesystem::path folder_;
  bool compiledIn_ = false;
};

// A PNG image read from a bundle. Only its header is interpreted (for the size); the bytes are
// kept as they are for renderers that embed them.
class ORVANE_EXPORT UIImage {
 public:
  // The image "<name>.png" of `bundle`; nullptr when the bundle is absent, the file is missing
  // or unreadable, or it is not a PNG with a non-zero size.
  static std::shared_ptr<const UIImage> named(std::string_view name, const std::optional<Bundle>& bundle);
  // The image of PNG bytes, or nullptr when they are not a PNG with a non-zero size.
  static std::shared_ptr<const UIImage> fromPNG(Bytes png);

  // The image's size in pixels, read from its header.
  CGSize size() const { return size_; }
  // The PNG bytes, unchanged.
  const Bytes& pngData() const { return png_; }

 private:
  UIImage(Bytes png, CGSize size) : png_(std::move(png)), size_(size) {}
  Bytes png_;
  CGSize size_;
};

// --- Layout anchors and constraints --------------------------------------------------------

class UIView;

// Which edge, centre or dimension of a view an anchor stands for.
//   leading   the left edge
//   trailing  the right edge
//   top       the top edge
//   bottom    the bottom edge
//   width     the width
//   height    the height
//   centerX   the horizontal centre
//   centerY   the vertical centre
enum class LayoutAttribute { leading, trailing, top, bottom, width, height, centerX, centerY };

// One edge, centre or dimension of a view or of a view's safe-area guide.
struct ORVANE_EXPORT LayoutAnchorRef {
  // The view the anchor belongs to; held weakly.
  std::weak_ptr<UIView> view;
  bool safeArea = false;  // the view's safe-area guide rather than the view itself
  // Which edge, centre or dimension.
  LayoutAttribute attribute = LayoutAttribute::top;
};

// first = multiplier * second + constant, or first = constant when there is no second anchor.
// An active constraint is kept by the view of its first anchor; solveLayout() reads it there.
class ORVANE_EXPORT NSLayoutConstraint : public std::enable_shared_from_this<NSLayoutConstraint> {
 public:
  // first = multiplier * second + constant; inactive until setActive(true).
  NSLayoutConstraint(LayoutAnchorRef first, std::optional<LayoutAnchorRef> second, double multiplier, double constant)
      : first_(std::move(first)), second_(std::move(second)), multiplier_(multiplier), constant_(constant) {}

  // Activating adds the constraint to its first view, deactivating removes it. Without that
  // view (never held by a shared_ptr, or gone) it does nothing.
  void setActive(bool active);
  // True while the constraint is kept by its first view.
  bool isActive() const { return active_; }

  // The anchor the constraint decides.
  const LayoutAnchorRef& first() const { return first_; }
  // The anchor it follows; absent for a constant.
  const std::optional<LayoutAnchorRef>& second() const { return second_; }
  // The factor of the second anchor.
  double multiplier() const { return multiplier_; }
  // The amount added.
  double constant() const { return constant_; }

 private:
  LayoutAnchorRef first_;
  std::optional<LayoutAnchorRef> second_;
  double multiplier_ = 1;
  double constant_ = 0;
  bool active_ = false;
};

// The three kinds of anchor: positions along x, positions along y, and dimensions. As on the
// platform, x positions only relate to x positions and y to y; dimensions relate to any
// dimension (a width may follow a height).
class ORVANE_EXPORT NSLayoutXAxisAnchor {
 public:
  // The anchor `ref`.
  explicit NSLayoutXAxisAnchor(LayoutAnchorRef ref) : ref_(std::move(ref)) {}
  // A constraint (inactive) placing this anchor at `other` + `constant`.
  std::shared_ptr<NSLayoutConstraint> constraintEqualTo(const NSLayoutXAxisAnchor& other, double constant = 0) const {
    return std::make_shared<NSLayoutConstraint>(ref_, other.ref_, 1.0, constant);
  }
  // Which view and attribute this anchor stands for.
  const LayoutAnchorRef& ref() const { return ref_; }

 private:
  LayoutAnchorRef ref_;
};

// A position along y: top, bottom or vertical centre.
class ORVANE_EXPORT NSLayoutYAxisAnchor {
 public:
  // The anchor `ref`.
  explicit NSLayoutYAxisAnchor(LayoutAnchorRef ref) : ref_(std::move(ref)) {}
  // A constraint (inactive) placing this anchor at `other` + `constant`.
  std::shared_ptr<NSLayoutConstraint> constraintEqualTo(const NSLayoutYAxisAnchor& other, double constant = 0) const {
    return std::make_shared<NSLayoutConstraint>(ref_, other.ref_, 1.0, constant);
  }
  // Which view and attribute this anchor stands for.
  const LayoutAnchorRef& ref() const { return ref_; }

 private:
  LayoutAnchorRef ref_;
};

// A width or a height.
class ORVANE_EXPORT NSLayoutDimension {
 public:
  // The anchor `ref`.
  explicit NSLayoutDimension(LayoutAnchorRef ref) : ref_(std::move(ref)) {}
  // A constraint (inactive) making this dimension `multiplier` * `other` + `constant`.
  std::shared_ptr<NSLayoutConstraint> constraintEqualTo(const NSLayoutDimension& other, double multiplier = 1,
                                                        double constant = 0) const {
    return std::make_shared<NSLayoutConstraint>(ref_, other.ref_, multiplier, constant);
  }
  // A constraint (inactive) making this dimension `constant` points.
  std::shared_ptr<NSLayoutConstraint> constraintEqualToConstant(double constant) const {
    return std::make_shared<NSLayoutConstraint>(ref_, std::nullopt, 1.0, constant);
  }
  // Which view and attribute this anchor stands for.
  const LayoutAnchorRef& ref() const { return ref_; }

 private:
  LayoutAnchorRef ref_;
};

// The area of a view that the screen's insets leave free (on system version 11 and later).
class ORVANE_EXPORT UILayoutGuide {
 public:
  // The safe-area guide of `owner`.
  explicit UILayoutGuide(std::weak_ptr<UIView> owner) : owner_(std::move(owner)) {}
  // The safe area's top edge.
  NSLayoutYAxisAnchor topAnchor() const { return NSLayoutYAxisAnchor({owner_, true, LayoutAttribute::top}); }
  // The safe area's bottom edge.
  NSLayoutYAxisAnchor bottomAnchor() const { return NSLayoutYAxisAnchor({owner_, true, LayoutAttribute::bottom}); }
  // The safe area's leading (left) edge.
  NSLayoutXAxisAnchor leadingAnchor() const { return NSLayoutXAxisAnchor({owner_, true, LayoutAttribute::leading}); }
  // The safe area's trailing (right) edge.
  NSLayoutXAxisAnchor trailingAnchor() const { return NSLayoutXAxisAnchor({owner_, true, LayoutAttribute::trailing}); }
  // The safe area's width.
  NSLayoutDimension widthAnchor() const { return NSLayoutDimension({owner_, true, LayoutAttribute::width}); }
  // The safe area's height.
  NSLayoutDimension heightAnchor() const { return NSLayoutDimension({owner_, true, LayoutAttribute::height}); }

 private:
  std::weak_ptr<UIView> owner_;
};

// --- Views ------------------------------------------------------------------------------------

// A rectangle of the screen that draws its background and holds subviews; the base of every
// view of the toolkit.
class ORVANE_EXPORT UIView : public std::enable_shared_from_this<UIView> {
 public:
  UIView() = default;
  virtual ~UIView();
  UIView(const UIView&) = delete;
  UIView& operator=(const UIView&) = delete;

  // Takes the view from its former superview. Adding the view itself or one of its ancestors
  // is refused (the tree stays a tree).
  void addSubview(std::shared_ptr<UIView> view);
  // Takes the view out of its superview, if it has one.
  void removeFromSuperview();
  // The subviews, in the order they were added.
  const std::vector<std::shared_ptr<UIView>>& subviews() const { return subviews_; }
  // The view this one is a subview of, or nullptr.
  UIView* superview() const { return superview_; }

  // The colour filling the view; nullopt for none (transparent).
  void setBackgroundColor(std::optional<UIColor> color) { backgroundColor_ = color; }
  // The colour filling the view, if any.
  const std::optional<UIColor>& backgroundColor() const { return backgroundColor_; }

  // While true (the default) the view keeps the frame it was given and solveLayout() does not
  // move it; the root of a laid-out tree always takes the whole screen.
  void setTranslatesAutoresizingMaskIntoConstraints(bool value) { translatesMask_ = value; }
  // Whether the view keeps the frame it was given (see above).
  bool translatesAutoresizingMaskIntoConstraints() const { return translatesMask_; }

  // Relative to the superview. solveLayout() sets it.
  const CGRect& frame() const { return frame_; }
  // Sets the frame, relative to the superview.
  void setFrame(const CGRect& frame) { frame_ = frame; }
  // The frame in the coordinates of the tree's root.
  CGRect frameInRoot() const;

  // The guide to the part of the view the screen's insets leave free.
  UILayoutGuide safeAreaLayoutGuide() { return UILayoutGuide(weak_from_this()); }
  // The safe area in the view's own coordinates, as the last solveLayout() found it.
  const CGRect& safeAreaLayoutFrame() const { return safeAreaFrame_; }
  // Sets the safe area; solveLayout() does.
  void setSafeAreaLayoutFrame(const CGRect& frame) { safeAreaFrame_ = frame; }

  // The view's top edge.
  NSLayoutYAxisAnchor topAnchor() { return NSLayoutYAxisAnchor({weak_from_this(), false, LayoutAttribute::top}); }
  // The view's bottom edge.
  NSLayoutYAxisAnchor bottomAnchor() { return NSLayoutYAxisAnchor({weak_from_this(), false, LayoutAttribute::bottom}); }
  // The view's leading (left) edge.
  NSLayoutXAxisAnchor leadingAnchor() {
    return NSLayoutXAxisAnchor({weak_from_this(), false, LayoutAttribute::leading});
  }
  // The view's trailing (right) edge.
  NSLayoutXAxisAnchor trailingAnchor() {
    return NSLayoutXAxisAnchor({weak_from_this(), false, LayoutAttribute::trailing});
  }
  // The view's horizontal centre.
  NSLayoutXAxisAnchor centerXAnchor() {
    return NSLayoutXAxisAnchor({weak_from_this(), false, LayoutAttribute::centerX});
  }
  // The view's vertical centre.
  NSLayoutYAxisAnchor centerYAnchor() {
    return NSLayoutYAxisAnchor({weak_from_this(), false, LayoutAttribute::centerY});
  }
  // The view's width.
  NSLayoutDimension widthAnchor() { return NSLayoutDimension({weak_from_this(), false, LayoutAttribute::width}); }
  // The view's height.
  NSLayoutDimension heightAnchor() { return NSLayoutDimension({weak_from_this(), false, LayoutAttribute::height}); }

  // The active constraints whose first anchor belongs to this view or its safe-area guide.
  const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints() const { return constraints_; }

  // The size the content asks for when nothing else decides; nullopt for none. A view that
  // wraps its content gets the width it will have, when known.
  virtual std::optional<CGSize> intrinsicContentSize(std::optional<double> width) const;

 private:
  friend class NSLayoutConstraint;
  std::vector<std::shared_ptr<UIView>> subviews_;
  UIView* superview_ = nullptr;
  std::optional<UIColor> backgroundColor_;
  bool translatesMask_ = true;
  CGRect frame_;
  CGRect safeAreaFrame_;
  std::vector<std::shared_ptr<NSLayoutConstraint>> constraints_;
};

// A view that shows text in one font and colour, on one line or wrapped.
class ORVANE_EXPORT UILabel : public UIView {
 public:
  // Sets the text shown.
  void setText(std::string text) { text_ = std::move(text); }
  // The text shown.
  const std::string& text() const { return text_; }
  // The default font is the system font of size 17.
  void setFont(const UIFont& font) { font_ = font; }
  // The font of the text.
  const UIFont& font() const { return font_; }
  // Sets how lines of text line up; natural (left) by default.
  void setTextAlignment(NSTextAlignment alignment) { alignment_ = alignment; }
  // How lines of text line up.
  NSTextAlignment textAlignment() const { return alignment_; }
  // Sets the colour of the text; black by default.
  void setTextColor(const UIColor& color) { textColor_ = color; }
  // The colour of the text.
  const UIColor& textColor() const { return textColor_; }
  // 1 (the default): one line, cut with an ellipsis when too long; 0: as many as it needs.
  void setNumberOfLines(int lines) { numberOfLines_ = lines; }
  // The most lines shown: 1 (the default) or 0 for as many as needed.
  int numberOfLines() const { return numberOfLines_; }

  // The lines the label shows within `width`, after wrapping or cutting.
  std::vector<std::string> displayedLines(double width) const;
  std::optional<CGSize> intrinsicContentSize(std::optional<double> width) const override;

 private:
  std::string text_;
  UIFont font_ = UIFont::systemFont(17);
  NSTextAlignment alignment_ = NSTextAlignment::natural;
  UIColor textColor_ = UIColor::black();
  int numberOfLines_ = 1;
};

// A view that shows a title and runs actions when touched.
class ORVANE_EXPORT UIButton : public UIView {
 public:
  UIButton();

  // Only the normal state is kept apart; the toolkit has no other state.
  void setTitle(std::string title, UIControlState state);
  // The title for `state`.
  std::string title(UIControlState state) const;
  // Sets the colour of the title for `state`; white by default.
  void setTitleColor(const UIColor& color, UIControlState state);
  // The colour of the title for `state`.
  UIColor titleColor(UIControlState state) const;
  // The label that shows the title; its font is the title's font.
  const std::shared_ptr<UILabel>& titleLabel() const { return titleLabel_; }

  // Calls `action` for each of `events` that the button is sent. An action of a target that has
  // gone is skipped, so a button never keeps its target alive.
  void addTarget(std::function<void()> action, UIControlEvents events);
  // Calls `action` on `target` for each of `events`, while the target lives; the button holds it
  // weakly.
  template <typename Target>
  void addTarget(const std::weak_ptr<Target>& target, void (Target::*action)(), UIControlEvents events) {
    addTarget(
        [target, action] {
          if (const auto strong = target.lock()) ((*strong).*action)();
        },
        events);
  }
  // What a touch does: runs the actions registered for `events`, in the order added.
  void sendActions(UIControlEvents events);

  std::optional<CGSize> intrinsicContentSize(std::optional<double> width) const override;

 private:
  std::shared_ptr<UILabel> titleLabel_;
  UIColor titleColor_ = UIColor::white();
  std::vector<std::pair<unsigned, std::function<void()>>> actions_;
};

// A view that shows an image at its own size unless constrained otherwise.
class ORVANE_EXPORT UIImageView : public UIView {
 public:
  // A view of `image`.
  explicit UIImageView(std::shared_ptr<const UIImage> image) : image_(std::move(image)) {}
  // The image shown.
  const std::shared_ptr<const UIImage>& image() const { return image_; }
  std::optional<CGSize> intrinsicContentSize(std::optional<double> width) const override;

 private:
  std::shared_ptr<const UIImage> image_;
};

// Lines up its arranged views along its axis. With equal spacing and nothing else deciding
// its length, the gaps are `spacing` and the stack is as long as its content; when its length
// is decided, the gaps share what is left (never below `spacing` unless the views do not fit).
class ORVANE_EXPORT UIStackView : public UIView {
 public:
  // Sets the direction the views are lined up in; horizontal by default.
  void setAxis(UILayoutConstraintAxis axis) { axis_ = axis; }
  // The direction the views are lined up in.
  UILayoutConstraintAxis axis() const { return axis_; }
  // Sets how the length is shared; fill by default.
  void setDistribution(UIStackViewDistribution distribution) { distribution_ = distribution; }
  // How the length is shared.
  UIStackViewDistribution distribution() const { return distribution_; }
  // Sets where the views sit across the axis; fill by default.
  void setAlignment(UIStackViewAlignment alignment) { alignment_ = alignment; }
  // Where the views sit across the axis.
  UIStackViewAlignment alignment() const { return alignment_; }
  // Sets the gap between views, in points; 0 by default.
  void setSpacing(double spacing) { spacing_ = spacing; }
  // The gap between views, in points.
  double spacing() const { return spacing_; }

  // Adds the view as a subview as well, and lets the stack place it.
  void addArrangedSubview(std::shared_ptr<UIView> view);
  // The arranged views still in the stack, in order.
  std::vector<std::shared_ptr<UIView>> arrangedSubviews() const;

 private:
  UILayoutConstraintAxis axis_ = UILayoutConstraintAxis::horizontal;
  UIStackViewDistribution distribution_ = UIStackViewDistribution::fill;
  UIStackViewAlignment alignment_ = UIStackViewAlignment::fill;
  double spacing_ = 0;
  std::vector<std::weak_ptr<UIView>> arranged_;
};

// Gives every view of the tree under `root` its frame for `screen`: the root takes the whole
// screen, views that translate their autoresizing mask keep their frames, and the others follow
// their active constraints, the stacks they are arranged in, and their intrinsic sizes where
// nothing else decides. Text sizes are rounded up to whole points.
// Errors (domain "layout", code 1), after which frames are set as far as they were decided:
//   "ambiguous layout: <view> <attribute>"       nothing decides a position or size;
//   "conflicting constraints: <view> <attribute>" constraints demand two different values.
ORVANE_EXPORT Result<void> solveLayout(UIView& root, const UIScreen& screen);

// --- View controllers -------------------------------------------------------------------------

// Owns a root view and presents or dismisses other controllers over it.
class ORVANE_EXPORT UIViewController : public std::enable_shared_from_this<UIViewController> {
 public:
  UIViewController();
  virtual ~UIViewController() = default;
  UIViewController(const UIViewController&) = delete;
  UIViewController& operator=(const UIViewController&) = delete;

  // The root view, made by loadView() and followed by viewDidLoad() on first access.
  const std::shared_ptr<UIView>& view();
  // True once the root view has been made.
  bool isViewLoaded() const { return view_ != nullptr; }

  // The controller this one presents, or nullptr.
  std::shared_ptr<UIViewController> presentedViewController() const { return presented_; }
  // The controller that presents this one, or nullptr.
  std::shared_ptr<UIViewController> presentingViewController() const { return presenting_.lock(); }

  // Presents `controller` over this one: loads its view at once, and posts `completion` to the
  // main queue for when the transition has finished. Refused, with a diagnostic line and no
  // completion, when this controller already presents one or `controller` is already presented
  // (or is this one).
  virtual void present(std::shared_ptr<UIViewController> controller, bool animated, std::function<void()> completion);
  // Dismisses the controller this one presents or, when it presents none, this one from its
  // presenter. `completion` is posted to the main queue once it is done (at once when there is
  // nothing to dismiss).
  virtual void dismiss(bool animated, std::function<void()> completion);

  // Sets how this controller covers its presenter when presented; full screen by default.
  void setModalPresentationStyle(UIModalPresentationStyle style) { modalPresentationStyle_ = style; }
  // How this controller covers its presenter when presented.
  UIModalPresentationStyle modalPresentationStyle() const { return modalPresentationStyle_; }
  // Sets whether controllers presented from this one are shown within its bounds.
  void setDefinesPresentationContext(bool value) { definesPresentationContext_ = value; }
  // Whether controllers presented from this one are shown within its bounds.
  bool definesPresentationContext() const { return definesPresentationContext_; }

 protected:
  // Makes the root view: a plain UIView unless overridden.
  virtual void loadView();
  // Called once the root view has been made; does nothing unless overridden.
  virtual void viewDidLoad() {}

 private:
  std::shared_ptr<UIView> view_;
  std::shared_ptr<UIViewController> presented_;
  std::weak_ptr<UIViewController> presenting_;
  UIModalPresentationStyle modalPresentationStyle_ = UIModalPresentationStyle::fullScreen;
  bool definesPresentationContext_ = false;
};

// --- The remote-login screen ------------------------------------------------------------------

// Runs the remote-login approval for a session and hands its record to the completion exactly
// once, on any thread.
using RemoteLoginApprover =
    std::function<void(std::string session, std::function<void(RemoteLoginResponse)> onComplete)>;
// The same, handing back the approval's Operation, through which the screen cancels it. The
// facade passes OrvaneAPI::client().remoteLogin. A lambda that returns an Operation converts to
// both approver types: name this one at the call, CancellableRemoteLoginApprover{...}.
using CancellableRemoteLoginApprover =
    std::function<Operation(std::string session, std::function<void(RemoteLoginResponse)> onComplete)>;

// The screen that shows a remote login's access code: top to bottom the watermark image (when
// the library's bundle has "orvane_watermark"), the prompt, the access code (empty until it
// arrives), and a close button in the lower right corner.
class ORVANE_EXPORT OrvaneRemoteLoginViewController : public UIViewController {
 public:
  // The text above the access code.
  static constexpr std::string_view kPrompt = "Please signin to obtain your latest access code: ";
  // The image of the library's bundle shown at the top, when present.
  static constexpr std::string_view kWatermarkName = "orvane_watermark";

  // An approver that gives no Operation: cancelApproval() and the close button cannot stop
  // its approvals.
  explicit OrvaneRemoteLoginViewController(RemoteLoginApprover approve);
  // A screen whose approvals `approve` runs and whose close button can cancel them.
  explicit OrvaneRemoteLoginViewController(CancellableRemoteLoginApprover approve);

  // The label that shows the access code once it arrives.
  const std::shared_ptr<UILabel>& accessLabel() const { return accessLabel_; }
  // The close button, lower right.
  const std::shared_ptr<UIButton>& closeButton() const { return closeButton_; }
  // The session whose access code the screen asks for.
  const std::string& session() const { return session_; }
  // Sets the session to ask for; read when the view loads.
  void setSession(std::string session) { session_ = std::move(session); }

  // Builds the layout.
  void setupView();
  // Asks the approver for the session's access code. A failure logs "access code error:
  // <message>" and changes nothing; a success posts the setting of the access label's text
  // to the main queue. Returns at once. The session is never logged.
  void performRequest(const std::string& session);
  // Cancels every approval this screen started that is still running (Operation::cancel):
  // each completes once, with kind cancelled, which logs "access code error: <message>" and
  // leaves the access label as it was; nothing is signed or sent after this call. An approval
  // that has ended is left as it was. Any thread; calling it again does nothing more.
  void cancelApproval();
  // Cancels the approvals still running (cancelApproval()), then dismisses the screen,
  // animated. No server call.
  void closeClick();

 protected:
  // Sets definesPresentationContext, runs setupView(), then performRequest(session()).
  void viewDidLoad() override;

 private:
  struct Approvals;
  CancellableRemoteLoginApprover approve_;
  std::shared_ptr<Approvals> approvals_;
  std::shared_ptr<UILabel> accessLabel_;
  std::string session_;
  std::shared_ptr<UIButton> closeButton_;
};

// What OrvaneAPI::loadRemoteLoginView and loadNotification do. When `userInfo` has no
// non-empty std::string under "session", writes the diagnostic line
// "remote login payload has no session" and does nothing else. Otherwise posts to the main
// queue, and returns; there:
//   - when `currentView` presents an OrvaneRemoteLoginViewController, that screen runs the
//     approval for the new session (its session() stays as it was);
//   - otherwise a new screen for the session is presented over `currentView` in form-sheet
//     style, animated, after any other screen `currentView` presents has been dismissed
//     without animation.
// `currentView` is held weakly when it is owned by a shared_ptr (a controller gone by then is
// skipped with a diagnostic line); otherwise it must outlive the posted work.
// The screen presented with a cancellable approver (what the facade passes) cancels its
// approvals when closed or told to (OrvaneRemoteLoginViewController::cancelApproval()).
ORVANE_EXPORT void presentRemoteLogin(UIViewController& currentView, const UserInfo& userInfo,
                                      RemoteLoginApprover approve);
// The same, with an approver the screen can cancel (what the facade passes).
ORVANE_EXPORT void presentRemoteLogin(UIViewController& currentView, const UserInfo& userInfo,
                                      CancellableRemoteLoginApprover approve);

// --- Renderers ----------------------------------------------------------------------------------

// The solved tree under `root` as an SVG document of the root's size: backgrounds, images
// (embedded PNG), texts with their fonts, colours and alignment, and button titles. Text uses
// the font family "DejaVu Sans, Verdana, sans-serif", whose advance widths the layout measured.
ORVANE_EXPORT std::string renderSVG(const UIView& root);

// How renderTerminal() draws.
struct ORVANE_EXPORT TerminalOptions {
  // The width to wrap labels to.
  int columns = 60;
  bool ansi = true;  // bold and colour escapes
  // The text before each button.
  std::string closeHint = "press Enter to close";
};

// The solved tree under `root` as text for a terminal, top to bottom: each label's text wrapped
// to `columns`, a label of 32 points or more (the access code) in large bold block letters, and
// each button as "[ Title ]" at the right, preceded by the close hint. Images are left out.
ORVANE_EXPORT std::string renderTerminal(const UIView& root, const TerminalOptions& options = {});

}  // namespace orvane::screen
