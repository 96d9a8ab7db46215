/*
 * Shows a scrollable guide on a card over a dimmed backdrop, with tabs that follow the reading
 * position, and also renders views into small pictures. layout is the centre: it fits the tabs and
 * footer, rebuilds the text for the width that is left and returns the reader to the same place.
 * Tabs, keys and the wheel move the text, and refreshScrollHint then derives the selected tab and
 * the hint from the scroll position alone. Every way of closing ends in closeGuide, which leaves
 * the rest to the owner.
 */
#include "Vistrel/controls/GuideOverlay.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ControlsContainer.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/VistrelTitleButton.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace guide_overlay_detail {

// Used for measuring only. It must stay at least as wide as any text refreshScrollHint writes, or
// the footer's fit test in layout reserves too little room.
constexpr const char* kWidestHint = "6 / 6  \u00B7  Scroll to continue";

// Text smaller than normal does not shrink the label heights that use this scale.
double stepScale() { return std::max(textSizeScale(), 1.0); }

QFont tabFont(bool selected) {
    return themeFont(11.5 * textSizeScale(), selected ? fontWeight::semibold : fontWeight::medium);
}

// Measured in semibold, the weight of a selected tab, so selecting a tab never changes the width
// it asks for. The 24 is side padding.
double naturalTabWidth(const std::string& title) {
    return std::ceil(QFontMetricsF(themeFont(11.5 * textSizeScale(), fontWeight::semibold))
                         .horizontalAdvance(QString::fromStdString(title))) +
           24;
}

// Extra height for the heading at larger text steps: step 2 gives 5.6, rounded up to 6. Negative
// steps add nothing.
double headingGrowth(int step) { return std::max(std::ceil(0.1 * step * 28), 0.0); }

}  // namespace guide_overlay_detail

// MARK: - Tabs

GuideTabButton::GuideTabButton() {
    setBordered(false);
    accessibilityRole = "radioButton";
}

bool GuideTabButton::keyDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    using platform::ui::Key;
    // The arrows are consumed even without a handler, so they never reach the base button.
    if (event.key == Key::leftArrow || event.key == Key::rightArrow) {
        if (onStep) onStep(event.key == Key::leftArrow ? -1 : 1);
        return true;
    }
    return Button::keyDown(event);
}

// The tabs lie outside the scroll view, so the wheel has to be handed on for the text to scroll
// while the pointer is over them.
void GuideTabButton::scrollWheel(const platform::ui::Event& event) {
    platform::assertMainThread();
    if (onScroll) onScroll(event);
}

void GuideTabButton::resetCursorRects() {
    platform::assertMainThread();
    addCursorRect(bounds(), platform::ui::CursorKind::pointingHand);
}

void GuideTabButton::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = bounds().adjusted(1, 1, -1, -1);
    if (selected || cell().highlighted) {
        QPainterPath fill;
        fill.addRoundedRect(r, 8, 8);
        painter.fillPath(fill, theme.primaryFill());
    }
    if (isFirstResponder()) {
        painter.setPen(QPen(theme.accentColour(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), 7, 7);
    }
    const QRectF b = bounds();
    if (selected) {
        QPainterPath bar;
        bar.addRoundedRect(QRectF(12, b.height() - 4, b.width() - 24, 3), 1.5, 1.5);
        painter.fillPath(bar, theme.accentColour());
    }
    const QFont font = guide_overlay_detail::tabFont(selected);
    const double h = std::ceil(textSizeScale() * 16);
    const QRectF box(5, (b.height() - h) / 2 - 1, b.width() - 10, h);
    painter.setFont(font);
    painter.setPen(selected ? theme.foregroundColour() : theme.secondaryColour());
    // Elided with the same font that draws it, so a title wider than its box ends in an ellipsis
    // instead of being cut off.
    const QString shown = QFontMetricsF(font).elidedText(QString::fromStdString(title()), Qt::ElideRight, box.width());
    painter.drawText(box, Qt::AlignCenter, shown);
    painter.restore();
}

// Works out the tab frames from the card width, the natural tab widths and the text step: one row
// if all fit, otherwise a grid of three or two equal columns. `bottom` is where the last row ends,
// and the overlay places its divider and text from it.
GuideTabLayout guideTabLayout(double cardWidth, const std::vector<double>& natural, int step) {
    GuideTabLayout out;
    const double v = cardWidth - 40;
    double sum = 0, widest = 0;
    for (double w : natural) sum += w, widest = std::max(widest, w);
    const int n = static_cast<int>(natural.size());
    // Rows grow by a tenth per text step and never shrink: step 3 gives 1.3 * 33, rounded up to
    // 43.
    const double f = std::max(1 + 0.1 * step, 1.0);
    const double t = std::ceil(f * 33);
    const double g = guide_overlay_detail::headingGrowth(step);
    // The 20 covers the five 4-point gaps between six tabs. With a card width of 600 and six tabs
    // of 80, v is 560 and the spare 60 is shared out as 10 each, so the last tab ends at 580,
    // level with the right margin.
    if (v >= sum + 20) {
        out.columns = n;
        const double spare = n > 0 ? (v - sum - 20) / n : 0;
        double x = 20;
        for (double w : natural) {
            out.frames.push_back(QRectF(x, g + 76, w + spare, t));
            x += w + spare + 4;
        }
    } else {
        // Three columns need room for the widest title in each plus two gaps: with v at 400 and a
        // widest title of 120, 368 fits and each column is about 130.7 wide. Otherwise there are
        // two, and long titles may be elided.
        out.columns = v >= 3 * widest + 8 ? 3 : 2;
        const double w = (v - (4.0 * out.columns - 4)) / out.columns;
        for (int j = 0; j < n; ++j) {
            const int row = j / out.columns, column = j % out.columns;
            out.frames.push_back(QRectF(20 + column * (w + 4), g + 76 + (t + 4) * row, w, t));
        }
    }
    // Rounds up: six tabs in three columns make (6 + 2) / 3 = 2 rows, which at step 0 end at 76 +
    // 66 + 4 = 146. The test avoids dividing by zero when there are no tabs.
    const int rows = out.columns > 0 ? (n + out.columns - 1) / out.columns : 0;
    out.bottom = g + 76 + t * rows + 4 * (rows - 1);
    return out;
}

// MARK: - The overlay

InstructionsOverlayView::InstructionsOverlayView(const QRectF& frame) {
    setFrame(frame);
    // Every closure below tests this weak reference before it uses `this`, because child views and
    // the notification centre may hold a closure longer than the overlay is usable.
    std::weak_ptr<int> alive = alive_;
    card = new ControlsContainer();
    addSubview(card);
    // The two lines frame the text area. The upper one follows navigationBottom, so layout must
    // have set that before the card is drawn.
    card->drawContent = [this, alive](QPainter& p) {
        if (alive.expired()) return;
        const QRectF b = card->bounds();
        p.setPen(QPen(AppTheme::current().borderColour(), 1));
        p.drawLine(QPointF(24, navigationBottom + 8), QPointF(b.width() - 24, navigationBottom + 8));
        p.drawLine(QPointF(24, b.height() - 51), QPointF(b.width() - 24, b.height() - 51));
    };
    eyebrow = makeThemedLabel("VISTREL  v0." + buildNumberText(), 10, fontWeight::semibold);
    heading = makeThemedLabel("Your display guide", 24, fontWeight::semibold);
    closeButton = new GuideButton();
    closeButton->setTitle("\u00D7");
    doneButton = new GuideButton();
    doneButton->setTitle("Done");
    scrollView = new platform::ui::ScrollView();
    content = new InstructionsContentView();
    scrollHint = makeThemedLabel("", 11, fontWeight::regular);
    credit = new CorvaneWorkshopCredit();
    for (View* v : std::initializer_list<View*>{eyebrow, heading, closeButton, doneButton, scrollView, scrollHint, credit})
        card->addSubview(v);

    // The tabs.
    for (int i = 0; i < kGuideSectionCount; ++i) {
        auto* tab = new GuideTabButton();
        const std::string title = guideContent()[i].title;
        tab->setTitle(title);
        tab->tag = i;
        tab->action = [this, alive, i] {
            if (!alive.expired()) selectTab(i);
        };
        tab->accessibilityLabel = title;
        const std::string help = "Jump to " + title + ".";
        setHoverHelp(help, tab);
        tab->accessibilityHelp = help;
        tab->onStep = [this, alive, i](int by) {
            if (!alive.expired()) step(i, by);
        };
        tab->onScroll = [this, alive](const platform::ui::Event& event) {
            if (!alive.expired()) scrollView->scrollWheel(event);
        };
        card->addSubview(tab);
        tabs.push_back(tab);
    }
    // The buttons.
    closeButton->action = [this, alive] {
        if (!alive.expired()) closeGuide();
    };
    closeButton->accessibilityLabel = "Close guide";
    setHoverHelp("Close guide (Esc)", closeButton);
    closeButton->accessibilityHelp = "Close guide (Esc)";
    doneButton->setPrimaryAction(true);
    doneButton->action = [this, alive] {
        if (!alive.expired()) closeGuide();
    };
    // The text.
    scrollView->drawsBackground = false;
    scrollView->setDocumentView(content);
    // Catches scrolling that does not pass through this class's own methods, such as dragging the
    // scroller, so the tabs and the hint keep up.
    scrollView->contentView().onBoundsChanged = [this, alive] {
        if (!alive.expired()) refreshScrollHint();
    };
    // One group for assistive tools, redrawn when the appearance changes.
    accessibilityRole = "group";
    accessibilityLabel = "Vistrel guide";
    observers_.push_back(platform::System::current().notificationCenter().addObserver(
        appearanceChangedNotification, [this, alive](const platform::Notification&) {
            if (!alive.expired()) refreshAppearance();
        }));
    // Comes last because it colours and lays out every child made above.
    refreshAppearance();
}

InstructionsOverlayView::~InstructionsOverlayView() {
    // The observers go first so that no notification arrives during teardown. Dropping the token
    // then disarms the closures still held by the child views, which are destroyed after this
    // body.
    observers_.clear();
    alive_.reset();
}

// Only reports the wish to close; the view neither hides nor removes itself.
void InstructionsOverlayView::closeGuide() {
    platform::assertMainThread();
    if (onClose) onClose();
}

void InstructionsOverlayView::refreshAppearance() {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    eyebrow->setTextColour(theme.accentColour());
    heading->setTextColour(theme.foregroundColour());
    scrollHint->setTextColour(theme.secondaryColour());
    credit->applyTheme();
    scrollView->verticalScroller().knobStyle = theme.dark ? platform::ui::ScrollerKnobStyle::light
                                                          : platform::ui::ScrollerKnobStyle::dark;
    // Set before layout, because that is where the document is rebuilt.
    content->appearanceDirty = true;
    layout();
    for (View* v : std::initializer_list<View*>{card, closeButton, doneButton, this}) v->setNeedsDisplay();
    for (GuideTabButton* tab : tabs) tab->setNeedsDisplay();
}

void InstructionsOverlayView::layout() {
    platform::assertMainThread();
    const double W = bounds().width(), H = bounds().height();
    // A layout requested before the constructor has made the card has nothing to place.
    if (!card) return;
    const int s = storedTextSizeStep();
    const double f = guide_overlay_detail::stepScale();
    // Holds back refreshScrollHint while frames and offsets are half updated, since moving the
    // text can trigger it through onBoundsChanged.
    layingOut = true;

    // The reading position: a section and the fraction read of it.
    const std::vector<double> offsets = content->sectionOffsets;
    const double oldHeight = content->frame().height();
    const double top = scrollView->contentView().boundsOrigin().y();
    int k = 0;
    double fraction = 0;
    // Empty until a document has been built, so the first layout has no place to restore.
    if (!offsets.empty()) {
        for (std::size_t i = 0; i < offsets.size(); ++i)
            if (offsets[i] <= top + 16) k = static_cast<int>(i);
        const double c = offsets[k];
        const double n = k + 1 < static_cast<int>(offsets.size()) ? offsets[k + 1] : oldHeight;
        // A section from 400 to 900 with the top at 525 gives 0.25. A top slightly above the
        // section start gives a small negative value, which the clamp below turns into the start.
        // A section less than a point long keeps the plain distance, so nothing is divided by
        // almost zero.
        fraction = n - c >= 1 ? (top - c) / (n - c) : top - c;
    }

    // The card.
    const double w = std::min(std::max(W - 32, 260.0), 920.0), h = std::max(H - 32, 250.0);
    // The card keeps 16 points of margin and stops at 920 wide. Below its minimum of 260 by 250 it
    // stays that size and extends past the overlay on both sides equally.
    card->setFrame(QRectF((W - w) / 2, (H - h) / 2, w, h));

    // The heading grows with the text size; the close button keeps its corner.
    const double g = guide_overlay_detail::headingGrowth(s);
    // Ends 21 points before the close button, so long or enlarged text does not run under it.
    eyebrow->setFrame(QRectF(24, 16, w - 98, std::ceil(f * 14)));
    heading->setFrame(QRectF(24, 35, w - 98, g + 32));
    closeButton->setFrame(QRectF(w - 53, 23, 30, 30));

    // The tabs.
    std::vector<double> natural;
    for (GuideTabButton* tab : tabs) natural.push_back(guide_overlay_detail::naturalTabWidth(tab->title()));
    const GuideTabLayout tabLayout = guideTabLayout(w, natural, s);
    for (std::size_t i = 0; i < tabs.size(); ++i) tabs[i]->setFrame(tabLayout.frames[i]);
    // Kept in a member because the card's drawing reads it later.
    navigationBottom = tabLayout.bottom;

    // The bottom row.
    doneButton->setFrame(QRectF(w - 100, h - 41, 76, 30));
    const QFont creditFont = credit->text().font();
    const double creditWidth =
        std::ceil(QFontMetricsF(creditFont).horizontalAdvance(QString::fromStdString(credit->text().text()))) + 37;
    // Puts the credit's right edge 12 points before the Done button.
    const double x = w - 112 - creditWidth;
    const double widestHint =
        std::ceil(QFontMetricsF(scrollHint->font()).horizontalAdvance(QString::fromUtf8(guide_overlay_detail::kWidestHint))) +
        12;
    // The hint takes priority over the credit. With a card width of 500 and a credit of 150, x is
    // 238 and 214 points are left, enough for a hint needing 190. At 460 only 174 are left, so the
    // credit is hidden and the hint may run almost to the Done button.
    const bool creditHidden = x - 24 < widestHint;
    credit->setFrame(creditHidden ? QRectF() : QRectF(x, h - 40, creditWidth, 28));
    credit->setHidden(creditHidden);
    scrollHint->setFrame(QRectF(24, h - 33, creditHidden ? w - 142 : x - 36, std::ceil(f * 17)));

    // The text.
    scrollView->setFrame(QRectF(12, navigationBottom + 15, w - 24, std::max(h - (navigationBottom + 15) - 56, 50.0)));
    // Must precede reading the clip view's width, because the text is wrapped to exactly that
    // width. The second call below arranges the scrollers again for the new document height.
    scrollView->tile();
    const double contentWidth = scrollView->contentView().bounds().width();
    const double documentHeight = content->rebuildDocument(contentWidth);
    const double visible = scrollView->contentView().bounds().height();
    // Never shorter than the visible area, so a short guide fills the view and its scroll limit is
    // 0.
    content->setFrame(QRectF(0, 0, contentWidth, std::max(visible, documentHeight)));
    content->layout();
    scrollView->contentView().placeDocument();
    scrollView->tile();

    // Back to the same place in the text.
    if (!offsets.empty() && std::abs(content->frame().height() - oldHeight) > 0.5 && k < static_cast<int>(content->sectionOffsets.size())) {
        const auto& now = content->sectionOffsets;
        // Applies the remembered fraction to the section's new extent: 0.25 of a section now
        // running from 600 to 1200 scrolls to 750. A height change of half a point or less leaves
        // the position alone.
        const double c = now[k];
        const double n = k + 1 < static_cast<int>(now.size()) ? now[k + 1] : content->frame().height();
        scrollContent(c + std::clamp(fraction, 0.0, 1.0) * (n - c));
    }

    // The scroll hint is judged once the text has its final height.
    layingOut = false;
    // The flag must be down by now, or this call would return without doing anything.
    refreshScrollHint();
    card->setNeedsDisplay();
    setNeedsDisplay();
}

// Reading order from the close button to Done. Hidden or unfocusable views are included here;
// keyDown filters them out.
std::vector<platform::ui::View*> InstructionsOverlayView::keyViewLoop() const {
    platform::assertMainThread();
    std::vector<View*> loop{closeButton};
    for (GuideTabButton* tab : tabs) loop.push_back(tab);
    loop.push_back(content->textView);
    loop.push_back(doneButton);
    return loop;
}

void InstructionsOverlayView::scrollContent(double y) {
    platform::assertMainThread();
    const double visible = scrollView->contentView().bounds().height();
    // With 1000 points of text and 400 visible the limit is 600. Callers depend on this clamp: the
    // End key passes the whole height, and the arrow keys may pass a negative position.
    const double limit = std::max(content->frame().height() - visible, 0.0);
    scrollView->contentView().setBoundsOrigin(QPointF(0, std::clamp(y, 0.0, limit)));
    scrollView->reflectScrolledClipView();
}

// The selected tab follows from where the text ends up, not from the section asked for. A section
// near the end may not reach the top, and if the text reaches its end, the last tab is selected.
void InstructionsOverlayView::scrollToSection(int section) {
    const auto& offsets = content->sectionOffsets;
    if (section < 0 || section >= static_cast<int>(offsets.size())) return;
    scrollContent(offsets[section]);
    refreshScrollHint();
}

void InstructionsOverlayView::selectTab(int section) {
    platform::assertMainThread();
    scrollToSection(section);
}

void InstructionsOverlayView::step(int from, int by) {
    platform::assertMainThread();
    if (content->sectionOffsets.empty()) return;
    // Stops at the first and last tab instead of wrapping round.
    const int target = std::clamp(from + by, 0, static_cast<int>(tabs.size()) - 1);
    scrollToSection(target);
    // Focus moves along with the selection, so a repeated arrow key continues from the new tab.
    if (platform::ui::Window* w = window()) w->makeFirstResponder(tabs[target]);
}

// Derives the tab states and the hint from the scroll position, so it can be called after any
// movement. It does nothing during layout or before the text has sections.
void InstructionsOverlayView::refreshScrollHint() {
    platform::assertMainThread();
    if (layingOut) return;
    const auto& offsets = content->sectionOffsets;
    if (offsets.empty()) return;
    const double top = scrollView->contentView().boundsOrigin().y();
    const double bottom = top + scrollView->contentView().bounds().height();
    // Two points of tolerance allow for fractional heights and positions.
    const bool atEnd = bottom >= content->frame().height() - 2;
    int current = 0;
    if (atEnd) {
        // At the end the last tab wins, because a short last section can never scroll up to the
        // top.
        current = static_cast<int>(tabs.size()) - 1;
    } else {
        // Takes the last section that starts no more than 16 points below the top: with offsets 0,
        // 300 and 700 and the top at 290, the second is current. layout uses the same margin to
        // find the reading position, so keep the two equal.
        for (std::size_t i = 0; i < offsets.size(); ++i)
            if (offsets[i] <= top + 16) current = static_cast<int>(i);
    }
    selectedSection = current;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        const bool on = static_cast<int>(i) == current;
        tabs[i]->selected = on;
        tabs[i]->setOn(on);
        tabs[i]->accessibilityValue = on ? "1" : "0";
        tabs[i]->setNeedsDisplay();
    }
    const std::string text = std::to_string(current + 1) + " / " + std::to_string(tabs.size()) + "  \u00B7  " +
                             (atEnd ? "End of guide" : "Scroll to continue");
    if (scrollHint->text() != text) scrollHint->setText(text);
}

// Closing keys and Tab return directly, while the scrolling keys break out of the switch to
// refresh the hint. Other keys are reported as unhandled.
bool InstructionsOverlayView::keyDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    using platform::ui::Key;
    const double visible = scrollView->contentView().bounds().height();
    const double top = scrollView->contentView().boundsOrigin().y();
    switch (event.key) {
        case Key::returnKey:
        case Key::escape: closeGuide(); return true;
        case Key::tab: {
            platform::ui::Window* w = window();
            // Still counts as handled, so Tab does not travel on to views behind the guide.
            if (!w) return true;
            std::vector<View*> loop;
            for (View* v : keyViewLoop())
                if (v->acceptsFirstResponder() && !v->isHiddenOrHasHiddenAncestor()) loop.push_back(v);
            if (loop.empty()) return true;
            const auto at = std::find(loop.begin(), loop.end(), w->firstResponder());
            const bool back = (event.modifierFlags & platform::ui::modifier::shift) != 0;
            // When focus is outside the loop, these starting values make Tab land on the first
            // view and Shift-Tab on the last.
            std::ptrdiff_t i = at == loop.end() ? (back ? 0 : -1) : at - loop.begin();
            const auto n = static_cast<std::ptrdiff_t>(loop.size());
            // The second `+ n) % n` is needed because the remainder of a negative number is
            // negative in C++: stepping back from 0 among nine views gives -1, which becomes 8.
            i = ((i + (back ? -1 : 1)) % n + n) % n;
            w->makeFirstResponder(loop[static_cast<std::size_t>(i)]);
            return true;
        }
        case Key::home: scrollContent(0); break;
        case Key::end: scrollContent(content->frame().height()); break;
        case Key::upArrow: scrollContent(top - kLineStep); break;
        case Key::downArrow: scrollContent(top + kLineStep); break;
        // A fifth of the old page stays in view to keep the reader's place.
        case Key::pageUp: scrollContent(top - 0.8 * visible); break;
        case Key::pageDown: scrollContent(top + 0.8 * visible); break;
        default: return false;
    }
    refreshScrollHint();
    return true;
}

void InstructionsOverlayView::scrollWheel(const platform::ui::Event& event) {
    platform::assertMainThread();
    const QPointF p = convertFromWindow(event.locationInWindow);
    // Over the backdrop the wheel is swallowed, so whatever lies behind the guide does not scroll.
    if (card->frame().contains(p)) scrollView->scrollWheel(event);
}

void InstructionsOverlayView::mouseDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    const QPointF p = convertFromWindow(event.locationInWindow);
    // Only a press that begins on the backdrop can close the guide. One on the card clears any
    // earlier press.
    if (card->frame().contains(p))
        backdropDown.reset();
    else
        backdropDown = p;
    // Takes the keyboard focus, so Esc and the scrolling keys arrive here after a click.
    if (platform::ui::Window* w = window()) w->makeFirstResponder(this);
}

void InstructionsOverlayView::mouseDragged(const platform::ui::Event& event) {
    platform::assertMainThread();
    if (!backdropDown) return;
    const QPointF p = convertFromWindow(event.locationInWindow);
    // The distance is measured from the press, and going too far cancels it for good; moving back
    // does not arm it again.
    if (std::hypot(p.x() - backdropDown->x(), p.y() - backdropDown->y()) > kBackdropSlop) backdropDown.reset();
}

void InstructionsOverlayView::mouseUp(const platform::ui::Event&) {
    platform::assertMainThread();
    const bool close = backdropDown.has_value();
    // Cleared before closing, so no member is touched after the owner's callback has run.
    backdropDown.reset();
    if (close) closeGuide();
}

void InstructionsOverlayView::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    painter.save();
    painter.fillRect(bounds(), QColor(0, 0, 0, theme.dark ? 122 : 59));  // 0.48 and 0.23
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = theme.isQuenlixFamily() ? 12 : 24;
    // The card's soft shadow (black 0.24, blur 25, 6 points down), in layers.
    const QRectF cardFrame = card->frame();
    constexpr int kLayers = 12;
    // Twelve nested shapes, from 25 points of spread down to about 2, each with an alpha of 5 out
    // of 255. They overlap most near the card and least at the rim, which imitates a blur. The
    // surface is painted afterwards and covers the part beneath the card.
    for (int i = kLayers; i >= 1; --i) {
        const double spread = 25.0 * i / kLayers;
        QPainterPath layer;
        layer.addRoundedRect(cardFrame.translated(0, 6).adjusted(-spread, -spread, spread, spread), radius + spread,
                             radius + spread);
        painter.fillPath(layer, QColor(0, 0, 0, static_cast<int>(255 * 0.24 / kLayers)));
    }
    QPainterPath surface;
    surface.addRoundedRect(cardFrame, radius, radius);
    painter.fillPath(surface, theme.surfaceColour());
    painter.restore();
}

// MARK: - Snapshots

QImage snapshotImage(platform::ui::View& view, std::optional<QRectF> rect, double width) {
    // Restricts the request to the view. An empty overlap, or one no more than a point wide or
    // high, yields a null image.
    const QRectF r = (rect ? *rect : view.bounds()).intersected(view.bounds());
    if (r.isEmpty() || !(r.width() > 1 && r.height() > 1)) return {};
    // Shown for the picture, with the hidden flags remembered.
    std::vector<std::pair<platform::ui::View*, bool>> hidden;
    // Walks up through the ancestors as well, since a view inside a hidden parent is not visible
    // either.
    for (platform::ui::View* v = &view; v; v = v->superview()) {
        hidden.emplace_back(v, v->isHidden());
        if (v->isHidden()) v->setHidden(false);
    }
    // Done once everything is shown, so the frames match the current bounds before drawing.
    view.layout();
    // The rectangle drawn into a bitmap at twice the points.
    constexpr double kPixels = 2;
    QImage bitmap(static_cast<int>(std::ceil(r.width() * kPixels)), static_cast<int>(std::ceil(r.height() * kPixels)),
                  QImage::Format_ARGB32_Premultiplied);
    if (!bitmap.isNull()) {
        bitmap.fill(Qt::transparent);
        // Lives only in this block, so painting has ended before the bitmap is read for scaling.
        QPainter painter(&bitmap);
        painter.scale(kPixels, kPixels);
        // Without the window-background flag, areas no view paints stay transparent.
        view.render(&painter, QPoint(), QRegion(r.toAlignedRect()), QWidget::DrawChildren);
    }
    // Runs before the null check below, so the hidden flags are restored even when the bitmap
    // could not be allocated.
    for (auto& [v, was] : hidden)
        if (was) v->setHidden(true);
    if (bitmap.isNull()) return {};
    // Never enlarged, at most `width` wide and 320 high.
    const double s = std::min({std::max(width, 1.0) / r.width(), 1.0, 320.0 / r.height()});
    // A view of 800 by 1000 with a width limit of 400 is bound by its height: the factor is 0.32,
    // giving 256 by 320 points, or 512 by 640 pixels. The lower bound of 1 keeps very thin
    // pictures from vanishing.
    const QSize size(std::max(1, static_cast<int>(std::lround(r.width() * s * kPixels))),
                     std::max(1, static_cast<int>(std::lround(r.height() * s * kPixels))));
    QImage picture = bitmap.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Makes the doubled pixels count as points again, so 512 pixels are shown 256 wide.
    picture.setDevicePixelRatio(kPixels);
    return picture;
}

}  // namespace vistrel
