/*
 * Lays out and paints the header's title, the studio credits and the slot for the feedback button.
 * In the title, one geometry calculation feeds label placement, hit testing, the cursor area and
 * painting, so what is drawn and what takes clicks stay in step. The title observes appearance
 * changes itself, while the credits wait for applyTheme or setMarkDark to be called. Studio marks
 * and the feedback button come from betaKitViews() and are deleted and made again when their
 * scheme or state changes; without the kit their pointers stay null and layout copes with that.
 */
#include "Vistrel/ui/VistrelTitleButton.h"

#include <cmath>

#include <QPainter>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/ui/BetaKitViews.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"

namespace vistrel {

using platform::ui::View;

// Both labels exist before setFrame and refreshBrand run, since those place and colour them.
VistrelTitleButton::VistrelTitleButton(const QRectF& frame) {
    subtitle_ = makeThemedLabel("Unify your space", 12.5, fontWeight::regular);
    const std::string version = "v0." + buildNumberText();
    versionLabel_ = makeThemedLabel(version, 10, fontWeight::regular);
    setTitle("Vistrel");
    setBordered(false);
    accessibilityLabel = "Vistrel " + version + " instructions";
    setHoverHelp("Open the Vistrel guide", this);
    addSubview(subtitle_);
    addSubview(versionLabel_);
    versionLabel_->setAlignment(platform::ui::TextAlignment::centre);
    observer_ = platform::System::current().notificationCenter().addObserver(
        appearanceChangedNotification, [this](const platform::Notification&) { refreshBrand(); });
    setFrame(frame);
    refreshBrand();
}

// Lays out again because geometry() depends on the text size scale, and requests a repaint because
// drawRect reads the theme for the mark.
void VistrelTitleButton::refreshBrand() {
    platform::assertMainThread();
    const AppTheme t = AppTheme::current();
    subtitle_->setTextColour(t.secondaryColour());
    const QColor violet = packedColour(t.dark ? 0x8B5CF6 : 0x6D3BEE);
    versionLabel_->setTextColour(blended(violet, 0.35, t.backgroundColour()));
    layout();
    update();
}

// All rectangles are in the view's own coordinates; hitTest must convert its point before
// comparing with them.
VistrelTitleButton::Geometry VistrelTitleButton::geometry() const {
    platform::assertMainThread();
    Geometry g;
    // Text sizes below 1 do not shrink the label line. At 0.9 the line is 18 and 21 is reserved,
    // leaving 43 of a 64-high view for the title; at 1.3 the line is ceil(23.4) = 24 and 27.9 is
    // reserved.
    const double k1 = std::max(textSizeScale(), 1.0);
    const double line = std::ceil(18 * k1);
    const QRectF b = bounds();
    // The floor of 1 keeps the title area's height positive when the view is shorter than the
    // label line.
    const QRectF area(b.x(), b.y(), b.width(), std::max(b.height() - (line + 3 * k1), 1.0));
    g.title = titleMarkLayout(area);
    const double s = g.title.scale;
    g.baseline = titleBaseline(g.title.word, s);
    g.subtitle = QRectF(g.title.word.left(), g.baseline + 6 * s, g.title.word.width(), line);
    // Reaches 12 beyond the icon on both sides, so the version stays centred under it. Starting 1
    // lower and being 1 shorter gives it the same bottom edge as the subtitle.
    g.version = QRectF(g.title.icon.left() - 12, g.baseline + 6 * s + 1, g.title.icon.width() + 24, line - 1);
    g.clickable = g.title.icon.united(g.title.word).intersected(b);
    return g;
}

void VistrelTitleButton::layout() {
    platform::assertMainThread();
    if (!subtitle_) return;
    const Geometry g = geometry();
    subtitle_->setFrame(g.subtitle);
    versionLabel_->setFrame(g.version);
}

// The point arrives in the parent's coordinates. The labels are asked before the clickable area,
// so they win where the two overlap. Anywhere else inside the frame the result is null, which lets
// clicks beside the title reach the view behind it.
View* VistrelTitleButton::hitTest(QPointF point) {
    platform::assertMainThread();
    if (isHidden()) return nullptr;
    const QPointF p = point - frame().topLeft();
    const Geometry g = geometry();
    if (subtitle_->frame().contains(p)) return subtitle_->hitTest(p);
    if (versionLabel_->frame().contains(p)) return versionLabel_->hitTest(p);
    if (g.clickable.contains(p)) return this;
    return nullptr;
}

void VistrelTitleButton::resetCursorRects() {
    platform::assertMainThread();
    // Under a blocking overlay no hand cursor is registered, so the pointer does not promise a
    // click that the overlay would swallow.
    if (isReachableThroughOverlay(this)) addCursorRect(geometry().clickable, platform::ui::CursorKind::pointingHand);
}

void VistrelTitleButton::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const Geometry g = geometry();
    const AppTheme t = AppTheme::current();
    // Quenlix themes paint the mark from the theme; the others pass no fill and get the fixed
    // violet gradient.
    if (t.isQuenlixFamily()) drawProductMarkGradient(painter, t, g.title.icon);
    else drawProductMark(painter, std::nullopt, g.title.icon);
    fillTitleGlyphPaths(painter, cell().highlighted || isFirstResponder(), g.title.word, g.title.scale);
}

CorvaneWorkshopCreditMark::CorvaneWorkshopCreditMark(std::unique_ptr<QWidget> mark, bool dark, QSizeF size)
    : HostingView(std::move(mark)), dark_(dark), size_(size) {
    isAccessibilityElement = false;  // the credit is the one element
    setFrame(QRectF(QPointF(), size));
}

// The caller owns the returned view; both credits delete theirs before asking for another.
CorvaneWorkshopCreditMark* CorvaneWorkshopCreditMark::make(bool dark, QSizeF size) {
    BetaKitViews* views = betaKitViews();
    if (!views) return nullptr;
    return new CorvaneWorkshopCreditMark(views->makeStudioMark(dark), dark, size);
}

CorvaneWorkshopCredit::CorvaneWorkshopCredit(const QRectF& frame) {
    text_ = makeThemedLabel("by Corvane Workshop", 11, fontWeight::regular);
    // The credit itself carries the spoken text, so the label is left out to avoid a second
    // announcement.
    text_->isAccessibilityElement = false;
    addSubview(text_);
    accessibilityRole = "staticText";
    accessibilityLabel = "By Corvane Workshop";
    setFrame(frame);
    applyTheme();
}

void CorvaneWorkshopCredit::applyTheme() {
    platform::assertMainThread();
    const AppTheme t = AppTheme::current();
    text_->setTextColour(t.secondaryColour());
    // Replaced on every call, even in the same scheme. The assignment that follows overwrites the
    // deleted pointer, with null when there is no kit.
    delete mark_;
    mark_ = CorvaneWorkshopCreditMark::make(t.dark, QSizeF(26, 20));
    if (mark_) addSubview(mark_);
    layout();
}

void CorvaneWorkshopCredit::layout() {
    platform::assertMainThread();
    const QRectF b = bounds();
    if (mark_) mark_->setFrame(QRectF(0, (b.height() - 20) / 2, 26, 20));
    const double h = std::ceil(text_->intrinsicSize().height());
    // The text starts at 26 + 7 = 33 whether or not a mark exists; a 220-wide credit leaves it
    // 187.
    text_->setFrame(QRectF(33, (b.height() - h) / 2, std::max(b.width() - 26 - 7, 0.0), h));
}

CorvaneWorkshopHeaderCredit::CorvaneWorkshopHeaderCredit(const QRectF& frame) {
    accessibilityRole = "staticText";
    accessibilityLabel = "by Corvane Workshop";
    setFrame(frame);
    // mark_ is still null here, so the same-scheme check cannot skip the first mark.
    setMarkDark(AppTheme::current().dark);
}

void CorvaneWorkshopHeaderCredit::setMarkDark(bool dark) {
    platform::assertMainThread();
    if (mark_ && mark_->dark() == dark) return;
    delete mark_;
    mark_ = CorvaneWorkshopCreditMark::make(dark, QSizeF(21, 16));
    if (mark_) addSubview(mark_);
    layout();
}

// The 12 is a gap of 6 on both sides of the 21-wide mark. Text widths of 10 and 100 give 10 + 21 +
// 12 + 100 = 143.
QSizeF CorvaneWorkshopHeaderCredit::naturalSize() {
    const auto parts = studioCreditText();
    return QSizeF(std::ceil(parts[0].width()) + 21 + 12 + std::ceil(parts[1].width()), 16);
}

void CorvaneWorkshopHeaderCredit::layout() {
    platform::assertMainThread();
    if (!mark_) return;
    // Must use the same rounded width as drawRect: with a first part 10 wide the mark spans 16 to
    // 37 and the second part starts at 43.
    const double x = std::ceil(studioCreditText()[0].width()) + 6;
    mark_->setFrame(QRectF(x, (bounds().height() - 16) / 2, 21, 16));
}

void CorvaneWorkshopHeaderCredit::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const auto parts = studioCreditText();
    const double a = std::ceil(parts[0].width()) + 21;
    const double mid = bounds().center().y();
    const double xs[2] = {0, a + 12};
    for (int i = 0; i < 2; ++i) {
        // Capitals of both parts centred on the middle: baseline at mid + cap / 2.
        painter.setFont(parts[i].font);
        painter.setPen(parts[i].colour);
        painter.drawText(QPointF(xs[i], mid + capHeight(parts[i].font) / 2), QString::fromStdString(parts[i].text));
    }
}

BetaFeedbackSlot::BetaFeedbackSlot(const QRectF& frame) {
    setFrame(frame);
    makeHost();
}

// An unchanged value returns early and so keeps the hosted button.
void BetaFeedbackSlot::setIconOnly(bool iconOnly) {
    platform::assertMainThread();
    if (iconOnly == iconOnly_) return;
    iconOnly_ = iconOnly;
    makeHost();
}

// The old host, its pointer and the hover help are cleared first, so either early return leaves a
// truly empty slot without stale help.
void BetaFeedbackSlot::makeHost() {
    delete host_;
    host_ = nullptr;
    setHoverHelp(std::nullopt, this);
    BetaKitViews* views = betaKitViews();
    if (!views) return;
    std::unique_ptr<QWidget> button = views->makeFeedbackButton(iconOnly_);
    if (!button) return;
    // The button's own help text is shown by the program's hover help.
    const QString help = button->toolTip();
    // Cleared after being copied, so Qt does not show its own tooltip as well.
    button->setToolTip({});
    if (!help.isEmpty()) setHoverHelp(help.toStdString(), this);
    host_ = new platform::ui::HostingView(std::move(button));
    host_->isAccessibilityElement = false;
    addSubview(host_);
    layout();
}

void BetaFeedbackSlot::layout() {
    platform::assertMainThread();
    if (host_) host_->setFrame(bounds());
}

}  // namespace vistrel
