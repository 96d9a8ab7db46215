/*
 * Shows the selected display's size and quality, and passes the user's input on. refresh() reads
 * the scaling controller and the portrait hooks, rewrites the texts, colours and enabled states,
 * then lays the panel out. The constructor wires the controls to handlers that call the
 * controller, and three notifications bring changes back through refresh(). The const
 * layout(width) computes the metrics that both preferredHeight() and the frame-setting layout()
 * use, so the height asked for and the height filled agree. Its measurements read the explanation
 * text and the restore button's font, so those must be set first.
 */
#include "Vistrel/displays/ResolutionControlView.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/displays/ResolutionSlider.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingSizes.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace {

constexpr const char* kTitle = "Resolution, clarity & text size";
constexpr const char* kLargerText = "Larger text";
constexpr const char* kMoreSpace = "More space";
constexpr const char* kRestore = "Restore resolution";
constexpr const char* kPortraitAdvice =
    "Select your Sidecar iPad. Hide its sidebar and Touch Bar, then turn the iPad upright. This test pauses filtering on the iPad.";
constexpr const char* kNoNativeModes = "No native HiDPI modes available. This display keeps its physical macOS resolution.";

// A label's font as shown: the theme's form of the system font, scaled by the text-size step.
QFont shownFont(double size, double weight) {
    // The size is scaled here, so callers pass the unscaled point size: at a text-size step of
    // 1.5, 13 points become 19.5.
    return resizedFont(themedFont(systemFont(size, weight)), size * textSizeScale());
}

double textHeight(const QFont& font, const std::string& text, double width, double limit) {
    // A width below 1 is raised to 1, because a narrow panel can leave a column with no room or a
    // negative width.
    return QFontMetricsF(font)
        .boundingRect(QRectF(0, 0, std::max(width, 1.0), limit), Qt::TextWordWrap, QString::fromStdString(text))
        .height();
}

// The frame around the slider block while a display edge is dragged.
class EdgeHighlightView final : public platform::ui::View {
public:
    // Fill and outline share one path. The inset of 0.75 is half the 1.5 pen, so the outer edge of
    // the stroke falls exactly on the bounds and isn't clipped.
    void drawRect(QPainter& painter, const QRectF&) override {
        const QColor accent = AppTheme::current().accentColour();
        QColor fill = accent, border = accent;
        fill.setAlphaF(0.14f);
        border.setAlphaF(0.75f);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(bounds().adjusted(0.75, 0.75, -0.75, -0.75), 9, 9);
        painter.fillPath(path, fill);
        painter.setPen(QPen(border, 1.5));
        painter.drawPath(path);
    }
};

std::string sizeText(double percent, std::int64_t w, std::int64_t h) {
    // Rounds to the nearest whole percent, halves away from zero: 109.5 with 1728 and 1117 gives
    // "110% · 1728 × 1117".
    return std::to_string(static_cast<long long>(std::llround(percent))) + "% \u00b7 " + std::to_string(w) + " \u00d7 " +
           std::to_string(h);
}

}  // namespace

// ---- The quality button ------------------------------------------------------------------------

double QualityButton::titleWidth() const {
    // Must measure the same text that drawRect() paints in three runs. layout() reserves this
    // width plus 5, so a change to the wording has to be made in both places, and in the title set
    // by refresh().
    return textWidth(font, "(Current: " + quality + ")");
}

// Paints the title itself so that only the quality word carries the underline. Each run starts
// where the one before it ended.
void QualityButton::drawRect(QPainter& painter, const QRectF&) {
    QFont word = font;
    word.setUnderline(underlined);
    QColor c = colour;
    // Scales the colour's own alpha, so a colour that is already translucent gets fainter still:
    // 1.0 becomes 0.85 and 0.5 becomes 0.425.
    if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.85f);
    painter.setPen(c);
    const QFontMetricsF metrics(font);
    // Centres ascent plus descent in the height. With height 17, ascent 11 and descent 3 the
    // baseline is 12.5, so the text spans 1.5 to 15.5.
    const double baseline = (bounds().height() + metrics.ascent() - metrics.descent()) / 2;
    double x = 0;
    auto run = [&](const QFont& f, const std::string& text) {
        painter.setFont(f);
        painter.drawText(QPointF(x, baseline), QString::fromStdString(text));
        x += textWidth(f, text);
    };
    run(font, "(Current: ");
    run(word, quality);
    run(font, ")");
}

// ---- Construction ----------------------------------------------------------------------------------

ResolutionControlView::ResolutionControlView(DisplayScalingController& controller, const QRectF& frame)
    : model(controller) {
    setFrame(frame);
    titleLabel = makeThemedLabel(kTitle, 13, fontWeight::semibold);
    heading = makeThemedLabel(kHeading, 13, fontWeight::regular);
    explanation = makeThemedLabel("", 13, fontWeight::regular);
    result = makeThemedLabel("", 11, fontWeight::medium);
    left = makeThemedLabel(kLargerText, 10, fontWeight::regular);
    right = makeThemedLabel(kMoreSpace, 10, fontWeight::regular);
    portraitTitle = makeThemedLabel("iPad portrait \u00b7 experimental", 12, fontWeight::semibold);
    portraitHelp = makeThemedLabel("", 11, fontWeight::regular);
    // These four can need several lines in a narrow column. layout(width) measures the first three
    // with word wrap, so their labels must wrap too or the heights would not match.
    for (ScalableLabel* wrapping : {titleLabel, heading, explanation, portraitHelp})
        wrapping->setLineBreak(platform::ui::LineBreak::wordWrap);
    result->setAlignment(platform::ui::TextAlignment::right);
    right->setAlignment(platform::ui::TextAlignment::right);
    quality = new QualityButton();
    quality->setBordered(false);
    slider = new ResolutionSlider();
    restore = new ThemedButton();
    restore->setTitle(kRestore);
    restore->setLabelPointSize(11);
    restore->setLabelWeight(fontWeight::regular);
    portraitChoice = new ThemedPopup();
    for (const char* item : {"Landscape", "Portrait clockwise", "Portrait anticlockwise"}) portraitChoice->addItem(item);
    portraitTest = new ThemedButton();
    portraitTest->setTitle("Test touch");
    portraitTest->setLabelPointSize(11);

    // Added before the other controls, so it comes first in the subview order, and hidden until
    // refresh() finds an edge resize under way.
    edgeHighlight = new EdgeHighlightView();
    edgeHighlight->setHidden(true);
    addSubview(edgeHighlight);
    for (platform::ui::View* v : std::initializer_list<platform::ui::View*>{
             titleLabel, heading, explanation, result, left, right, slider, restore, quality, portraitTitle,
             portraitChoice, portraitTest, portraitHelp})
        addSubview(v);

    const char* rotationHelp =
        "Experimental Sidecar rotation. Select your iPad display first. Return to Landscape to remove the tiltwell.";
    setHoverHelp(std::string(rotationHelp), portraitChoice);
    portraitChoice->accessibilityHelp = rotationHelp;
    slider->accessibilityLabel = "Display resolution";

    // The handlers capture a raw this. lifetime_ is the last member declared and therefore the
    // first destroyed, so the weak pointer has expired before any other member goes. After that a
    // handler returns a default value of its result type, such as false or an empty list, without
    // touching the view.
    std::weak_ptr<int> alive = lifetime_;
    auto guarded = [alive](auto work) {
        return [alive, work](auto&&... args) {
            if (!alive.expired()) return work(std::forward<decltype(args)>(args)...);
            return decltype(work(std::forward<decltype(args)>(args)...))();
        };
    };
    portraitChoice->action = guarded([this] { rotateSidecar(); });
    portraitTest->action = guarded([this] { testSidecar(); });
    quality->action = guarded([this] { toggleQuality(); });
    restore->action = guarded([this] { revert(); });
    // During a drag the action only updates the pending size through slid(). onBegin opens the
    // drag, and onEnd asks the session to apply the size.
    slider->action = guarded([this] { slid(); });
    slider->onBegin = guarded([this] { model.beginDrag(); });
    // The session is looked up again here, as the selection may have gone since the drag began.
    // Without one nothing is applied.
    slider->onEnd = guarded([this] {
        if (auto s = model.selectedSession()) s->applyDraggedSize();
    });
    slider->onReset = guarded([this] { model.sliderReset(); });
    slider->alignmentTargets = guarded([this] {
        auto s = model.selectedSession();
        return s ? s->alignmentSliderTargets() : std::vector<double>{};
    });
    // Returning false hands the step back to the slider, which then moves by its own amount
    // between onBegin and onEnd. That happens with no session or display, when the selection can't
    // be adjusted, and for a display that isn't built in unless only native HiDPI sizes are
    // offered.
    slider->onStep = guarded([this](int direction) {
        auto s = model.selectedSession();
        const ScalingDisplay* d = s ? s->selectedDisplay() : nullptr;
        if (!s || !d || (!s->nativeHiDPIOnly() && d->builtIn == 0) || !model.canAdjustSelected()) return false;
        return model.sliderStep(direction);
    });
    slider->onAlignmentHeld = guarded([this](bool held) { model.setResizeAlignmentHeld(held); });

    auto& centre = model.services().system.notificationCenter();
    // A change of resolution, portrait state or appearance can alter several controls at once, so
    // each of them leads to a full refresh. The tokens are kept in observers_ for the life of the
    // view.
    for (const char* name : {kResolutionChangedNotification, "VistrelSidecarPortraitChanged", appearanceChangedNotification})
        observers_.push_back(centre.addObserver(name, [this, alive](const platform::Notification&) {
            if (!alive.expired()) refresh();
        }));
    // Comes last because it needs every control to exist. It also gives the quality button its
    // font and the explanation its text, which layout() measures.
    refresh();
}

ResolutionControlView::~ResolutionControlView() = default;

// ---- Refresh ------------------------------------------------------------------------------------------

void ResolutionControlView::refresh() {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    titleLabel->setTextColour(theme.foregroundColour());
    heading->setTextColour(theme.foregroundColour());
    result->setTextColour(theme.accentColour());
    explanation->setTextColour(theme.secondaryColour());

    // Very Low CPU mode changes the explanation, greys the quality word and disables the portrait
    // pop-up further down.
    const bool veryLow = model.services().cpu.mode() == CaptureCPUMode::veryLowCPU;
    auto s = model.selectedSession();
    // Both s and d can be null, with no session or with a session that has no display. Each use
    // below tests them first.
    const ScalingDisplay* d = s ? s->selectedDisplay() : nullptr;
    const bool hasNative = s && d && !s->hiDPIPlans(*d).empty();

    // Explanation.
    if (veryLow)
        explanation->setText(hasNative ? "Very Low CPU uses only HiDPI resolutions supplied by macOS. Virtual displays and Low Res are disabled."
                                       : kNoNativeModes);
    else
        explanation->setText("Select \u201cHiDPI\u201d not Low Res for sharper text.");

    // Result.
    const auto shown = s ? s->shownSize() : std::nullopt;
    // The empty plan only stands in so that the name exists. Its width and height are read only
    // after shown has been tested.
    const ScalingPlan shownPlan = shown.value_or(ScalingPlan{});
    std::string resultText = "\u2014";
    if (shown) {
        // The text is also the slider's accessibility value, so a screen reader gets the same
        // percentage and size. With no size shown, both are a dash.
        resultText = sizeText(model.selectedPercent(), shownPlan.width, shownPlan.height);
        if (model.isEdgeResizing()) resultText = "Drag to align \u00b7 " + resultText;
    }
    result->setText(resultText);

    // Edge highlight and the ends.
    edgeHighlight->setHidden(!model.isEdgeResizing());
    const QColor ends = model.isEdgeResizing() ? theme.accentColour() : theme.secondaryColour();
    left->setTextColour(ends);
    right->setTextColour(ends);

    // Quality.
    const bool portraitHere = portrait.runsForSelected();
    // An empty quality is displayed as HiDPI, so the button has a word to draw in every state.
    const std::string qualityWord = model.selectedRenderingQuality().empty() ? "HiDPI" : model.selectedRenderingQuality();
    // Tells whether the quality can be switched at the shown size. It drives the underline and the
    // enabled state. A running portrait mode disables the button but leaves the underline.
    const bool both = s && d && shown && !s->nativeHiDPIOnly() &&
                      s->renderingQualityChoice(shownPlan.width, shownPlan.height, *d) == 2;
    quality->quality = qualityWord;
    quality->font = shownFont(11, fontWeight::medium);
    quality->colour = veryLow ? theme.secondaryColour() : theme.accentColour();
    quality->underlined = both;
    quality->setTitle("(Current: " + qualityWord + ")");
    quality->setEnabled(both && !portraitHere);
    quality->accessibilityLabel = "Rendering quality: " + qualityWord;
    std::string qualityHelp;
    // The first matching reason wins, so the order matters. The missing selection comes first
    // because later branches dereference s and d, and the panel-size test must precede the two
    // branches that read panelWidth and panelHeight.
    if (!s || !d || !shown) {
        qualityHelp = "Select a display first.";
    } else if (s->nativeHiDPIOnly()) {
        if (d->builtIn == 0 && d->vendor == platform::kSystemVirtualVendorNumber)
            qualityHelp = "Very Low CPU uses Duet\u2019s independent native output. For sharper iPad text, choose Normal, Medium or Lower CPU so Vistrel can retain its HiDPI mirror.";
        else
            qualityHelp = hasNative ? "Very Low CPU uses only HiDPI resolutions supplied by macOS." : kNoNativeModes;
    } else if (both && s->canAdjust()) {
        qualityHelp = "Click to switch between HiDPI and Low Res while keeping the same desktop size.";
    } else if (!d->panelWidth || !d->panelHeight || *d->panelWidth < 1 || *d->panelHeight < 1) {
        qualityHelp = "Low Res is used because the physical panel resolution could not be identified.";
    } else if (shownPlan.width < *d->panelWidth && shownPlan.height < *d->panelHeight) {
        qualityHelp = "HiDPI exceeds this Mac\u2019s rendering limit at this size.";
    } else {
        qualityHelp = "At or above this panel\u2019s physical resolution (" + std::to_string(*d->panelWidth) + " \u00d7 " +
                      std::to_string(*d->panelHeight) + "), only Low Res is available to limit rendering load.";
    }
    setHoverHelp(qualityHelp, quality);
    quality->accessibilityHelp = qualityHelp;

    // Slider.
    if (s) {
        // Turns the percentage into a slider position within the session's range. Without a range
        // the slider keeps its position.
        if (auto range = s->percentRange())
            slider->setValue(percentToSliderValue(model.selectedPercent(), range->first, range->second));
    }
    // A display being dragged keeps the slider enabled even if it can't be adjusted at that
    // moment, so a refresh in mid-drag doesn't disable the control under the pointer.
    slider->setEnabled(model.canAdjustSelected() || model.isSelectedDragging());
    std::string sliderHelp;
    // Ordered from the lasting obstacles to the passing one: no display, no native modes, mirrored
    // with no worker of this session, then a change that is still settling. The last branch is the
    // normal hint.
    if (!s || !d) {
        sliderHelp = "Select a display to change its resolution.";
    } else if (s->nativeHiDPIOnly() && !hasNative) {
        sliderHelp = kNoNativeModes;
    } else if (d->mirrored != 0 && !s->hasWorker()) {
        sliderHelp = "This monitor is already mirrored. Restore it in Quillane or your display app first.";
    } else if (!s->mayChange()) {
        sliderHelp = "Another resolution change is settling. Please wait a moment.";
    } else {
        sliderHelp = s->nativeHiDPIOnly() ? "Very Low CPU mode only offers macOS\u2019s own HiDPI sizes."
                                          : "Drag to change the size, then let go to apply it.";
    }
    setHoverHelp(sliderHelp, slider);
    slider->accessibilityHelp = sliderHelp;
    slider->accessibilityValue = resultText;

    // Restore.
    const bool workerRuns = s && s->isWorkerRunning() && !s->isStopping();
    restore->setHidden(!workerRuns);
    restore->setEnabled(workerRuns && model.canAdjustSelected());

    // Portrait.
    const bool offered = portrait.isPortraitOffered();
    for (platform::ui::View* v : std::initializer_list<platform::ui::View*>{portraitTitle, portraitChoice, portraitTest, portraitHelp})
        v->setHidden(!offered);
    portraitTitle->setTextColour(theme.foregroundColour());
    portraitHelp->setTextColour(theme.secondaryColour());
    // Item 0 is Landscape, so the turn is shifted by one: clockwise, 0, selects item 1 and
    // anticlockwise, 1, selects item 2.
    portraitChoice->selectItem(portraitHere ? static_cast<std::size_t>(portrait.turn() + 1) : 0);
    // While the portrait process runs for another display the pop-up is disabled. For the selected
    // display it stays usable, because choosing Landscape there is how the user ends the mode.
    portraitChoice->setEnabled(!veryLow && !portrait.busy() && (!portrait.processRunning() || portraitHere));
    portraitTest->setEnabled(portraitHere && !portrait.busy());
    const std::string status = portrait.status();
    portraitHelp->setText(status.empty() ? kPortraitAdvice : status);

    // New texts can change the height the view asks for.
    layout();
    for (platform::ui::View* v : subviews()) v->setNeedsDisplay();
    setNeedsDisplay();
    const double W = bounds().width();
    // Runs last, when all state is settled, since the host may lay the view out from inside the
    // callback. A host that gives the view any other height than preferredHeight() is called again
    // on every refresh. A view without a width is skipped.
    if (onPreferredHeightChanged && W > 0 && preferredHeight(W) != bounds().height()) onPreferredHeightChanged();
}

// ---- Measurements and layout --------------------------------------------------------------------

double ResolutionControlView::headingHeight(double forWidth) const {
    // Takes the taller of the two headings, so a panel has the same metrics whichever one it
    // shows. Callers pass the column width plus 32: for a column of 300 that is 332, and the text
    // is measured at 296, the same width the other labels get.
    const QFont font = shownFont(13, fontWeight::regular);
    double h = 0;
    for (const char* text : {kHeading, kExternalHeading})
        h = std::max(h, std::ceil(textHeight(font, text, std::max(forWidth - 36, 1.0), 2000)) + 4);
    return h;
}

// Computes the geometry without moving anything. A wide panel puts the texts on the left and the
// slider block on the right; a narrow one stacks the block under the texts.
ResolutionPanelMetrics ResolutionControlView::layout(double width) const {
    ResolutionPanelMetrics m;
    const double s = textSizeScale();
    const double c = width - 32;
    // Larger text needs more room before two columns fit. At scale 1 the limit is 680, as 560 + 60
    // is less; at 1.25 it is 760.
    const bool wide = width >= std::max(680.0, 560 * s + 60);
    if (wide) {
        // The margins are 16 on each side and the gap is 28. For a width of 700, c is 668, the
        // left column 281.6, rightX 325.6 and the right column 358.4, which ends at 684, 16 short
        // of the edge.
        m.leftWidth = (c - 28) * 0.44;
        m.rightX = m.leftWidth + 44;
        m.rightWidth = c - m.leftWidth - 28;
    } else {
        m.leftWidth = m.rightWidth = c;
        m.rightX = 16;
    }
    const double textWidthAt = std::max(m.leftWidth - 4, 1.0);
    const double t = textHeight(shownFont(13, fontWeight::semibold), kTitle, textWidthAt, 1000);
    const double k = headingHeight(m.leftWidth + 32);
    const double e = textHeight(shownFont(13, fontWeight::regular), explanation->text(), textWidthAt, 1000);
    // This is the bottom edge of the explanation as layout() places it: top 2, title plus 4, gap
    // 8, heading, gap 8, explanation plus 6, which adds 28 to the three text heights. Change the
    // offsets in both places together.
    const double T = k + std::ceil(t) + 22 + std::ceil(e) + 6;

    QFont restoreFont = restore->labelFont();
    restoreFont = resizedFont(restoreFont, fontPointSize(restoreFont) * s);
    // Capped at the column width. When the cap applies, the height on the next line is measured
    // with the title wrapped into what remains after 14 points of padding, and is at least 26.
    m.restoreWidth = std::min(std::ceil(textWidth(restoreFont, kRestore)) + 18, m.rightWidth);
    m.restoreHeight = std::max(std::ceil(textHeight(restoreFont, kRestore, std::max(m.restoreWidth - 14, 1.0), 1000)) + 8, 26.0);

    const QFont endFont = shownFont(10, fontWeight::regular);
    const double E = std::max(textWidth(endFont, kLargerText), textWidth(endFont, kMoreSpace));
    // The button is centred, so both sides must hold the wider of the two end labels. With a
    // button of 110 and a label of 60 the row needs 110 + 128 + 12 = 250; in a narrower column the
    // button moves below.
    const double endsNeed = m.restoreWidth + (E + 4) * 2 + 12;
    const QFont resultFont = shownFont(11, fontWeight::medium);
    // Measured with fixed sample texts rather than the current ones, so the rows don't jump
    // between one line and two while the size changes during a drag.
    const double resultNeed = std::ceil(textWidth(resultFont, "100% \u00b7 10240 \u00d7 6144")) +
                              std::ceil(textWidth(shownFont(11, fontWeight::medium), "(Current: Low Res)")) + 5 + 4;
    m.stacksRestore = m.rightWidth < endsNeed;
    m.stacksQuality = m.rightWidth < resultNeed;

    const double row = std::ceil(18 * s);
    const double q = std::ceil(17 * s);
    // Beside the end labels the button starts 3 points above their row, so only its height less 3
    // counts: a row of 18 and a button of 26 give 23. Stacked they give 18 + 6 + 26 = 50.
    const double endsRow = m.stacksRestore ? row + 6 + m.restoreHeight : std::max(row, m.restoreHeight - 3);
    // The 25 is the slider's height. With q at 17, one line gives 42, and a separate quality line
    // gives 62.
    const double resultRows = (m.stacksQuality ? 2 * q + 3 : q) + 25;
    const double S = endsRow + resultRows;
    // In two columns the block is centred against the texts but kept at least 2 from the top: T
    // 120 and S 65 give 27.5. In one column it starts 10 below the texts, at 130.
    m.sliderTop = wide ? std::max((T - S) * 0.5, 2.0) : T + 10;
    // The texts or the slider block, whichever reaches lower: 120 in the two-column example, 195
    // in the stacked one.
    m.height = std::max(T, S + m.sliderTop);
    return m;
}

double ResolutionControlView::preferredHeight(double forWidth) const {
    // The portrait group starts 18 below height and is 104 tall, so its bottom lies at height +
    // 122, exactly the 12 and 110 added here. Moving its rows in layout() means changing the 110.
    return layout(forWidth).height + 12 + (portrait.isPortraitOffered() ? 110 : 0);
}

void ResolutionControlView::layout() {
    const double W = bounds().width();
    // Before the host has given the view a width there is nothing to divide up, so the frames stay
    // as they are.
    if (W <= 0) return;
    const ResolutionPanelMetrics m = layout(W);
    const double s = textSizeScale();
    const double q = std::ceil(17 * s);
    const double row = std::ceil(18 * s);
    const double textWidthAt = std::max(m.leftWidth - 4, 1.0);
    const double t = textHeight(shownFont(13, fontWeight::semibold), kTitle, textWidthAt, 1000);
    const double k = headingHeight(m.leftWidth + 32);
    const double e = textHeight(shownFont(13, fontWeight::regular), explanation->text(), textWidthAt, 1000);

    titleLabel->setFrame(QRectF(16, 2, m.leftWidth, std::ceil(t) + 4));
    heading->setFrame(QRectF(16, titleLabel->frame().bottom() + 8, m.leftWidth, k));
    explanation->setFrame(QRectF(16, heading->frame().bottom() + 8, m.leftWidth, std::ceil(e) + 6));

    // The quality button is as wide as its title plus 5 and sits at the right edge. The result
    // gets the rest of the line less a gap of 4, or the full width when the button has a line of
    // its own.
    const double Q = quality->titleWidth() + 5;
    quality->setFrame(QRectF(m.rightX + m.rightWidth - Q, m.sliderTop + (m.stacksQuality ? q + 3 : 0), Q, q));
    result->setFrame(QRectF(m.rightX, m.sliderTop, m.stacksQuality ? m.rightWidth : m.rightWidth - Q - 4, q));
    // With stacked lines the quality button ends lower than the result, so the slider starts below
    // whichever is lower.
    const double sliderY = std::max(result->frame().bottom(), quality->frame().bottom());
    slider->setFrame(QRectF(m.rightX, sliderY, m.rightWidth, 25));
    const double below = slider->frame().bottom();
    // Half the column each is right only when the restore button is on its own row. The other case
    // below sets both frames again.
    left->setFrame(QRectF(m.rightX, below, m.rightWidth / 2, row));
    right->setFrame(QRectF(m.rightX + m.rightWidth / 2, below, m.rightWidth / 2, row));

    restore->setWrapsLabel(m.restoreWidth - 14 < textWidth(restore->labelFont(), kRestore));
    if (m.stacksRestore) {
        restore->setFrame(QRectF(m.rightX + (m.rightWidth - m.restoreWidth) / 2, below + row + 6, m.restoreWidth,
                                 m.restoreHeight));
    } else {
        const double bx = m.rightX + (m.rightWidth - m.restoreWidth) / 2;
        restore->setFrame(QRectF(bx, below - 3, m.restoreWidth, m.restoreHeight));
        // What is left on each side of the centred button, less a gap of 4. With a column of 358
        // and a button of 110 that is 120. It stops at 0, so a button as wide as the column
        // doesn't give a negative width.
        const double side = std::max((m.rightWidth - m.restoreWidth) / 2 - 4, 0.0);
        left->setFrame(QRectF(m.rightX, below, side, row));
        right->setFrame(QRectF(bx + m.restoreWidth + 4, below, side, row));
    }
    // The quality button needs no union of its own, as it lies between the result's top and the
    // slider within the same column. A stacked restore button stays outside.
    const QRectF block = result->frame().united(slider->frame()).united(left->frame()).united(right->frame());
    edgeHighlight->setFrame(block.adjusted(-8, -4, 8, 4));
    // The hover rectangle is derived from the frames just set, so it must be renewed after them.
    updateTrackingAreas();

    const double y0 = m.height + 18;
    const double w = W - 32;
    portraitTitle->setFrame(QRectF(16, y0, w, 20));
    // The test button ends at the right margin, 10 points after the pop-up. With w at 400 the
    // pop-up spans 16 to 306 and the button 316 to 416.
    portraitChoice->setFrame(QRectF(16, y0 + 24, std::max(w - 110, 150.0), 26));
    portraitTest->setFrame(QRectF(w - 84, y0 + 24, 100, 26));
    portraitHelp->setFrame(QRectF(16, y0 + 54, w, 50));
}

// The result line, slider and end labels with 8 points around them. It is read from the current
// frames, so it is meaningful only after layout(). The hover area uses it clipped to the bounds.
QRectF ResolutionControlView::sliderHighlightFrame() const {
    const QRectF r = result->frame();
    const QRectF sl = slider->frame();
    const double endsBottom = std::max(left->frame().bottom(), right->frame().bottom());
    return QRectF(sl.left() - 8, r.top() - 8, sl.width() + 16, (endsBottom - r.top()) + 16);
}

// ---- Hover over the slider block ------------------------------------------------------------------

void ResolutionControlView::updateTrackingAreas() {
    // Removes the earlier area first, because layout() calls this on every refresh and the areas
    // would otherwise pile up.
    removeTrackingAreas("resolutionSliderBlock");
    View::updateTrackingAreas();
    // The external copy reports no hover, so its old area is removed and none is added.
    if (isExternalCopy) return;
    const QRectF area = sliderHighlightFrame().intersected(bounds());
    if (area.isEmpty()) return;
    platform::ui::TrackingArea tracking;
    tracking.rect = area;
    // Enter and exit must also arrive during a mouse drag, since dragging the slider is the main
    // thing done inside this area.
    tracking.options = platform::ui::tracking::mouseEnteredAndExited | platform::ui::tracking::activeInKeyWindow |
                       platform::ui::tracking::enabledDuringMouseDrag;
    tracking.userInfo["resolutionSliderBlock"] = true;
    addTrackingArea(tracking);
}

void ResolutionControlView::mouseEntered(const platform::ui::Event& event) {
    // Ignores an entry that the user can't mean: no listener, a hidden view, a view covered by an
    // overlay, or a pointer that is really over another window.
    if (!onSliderHoverChanged || isHiddenOrHasHiddenAncestor() || !isReachableThroughOverlay(this)) return;
    if (!isPointerOverOwnWindow(window(), event.screenLocation)) return;
    onSliderHoverChanged();
}

void ResolutionControlView::mouseExited(const platform::ui::Event&) {
    // Reported without the checks made on entry, so a listener still hears of the exit when the
    // view has since been hidden or covered. The callback has no argument, so the listener must
    // find out the hover state itself.
    if (onSliderHoverChanged) onSliderHoverChanged();
}

// ---- Actions -----------------------------------------------------------------------------------------

void ResolutionControlView::slid() { model.updateDrag(slider->value()); }
void ResolutionControlView::toggleQuality() { model.toggleRenderingQuality(); }
void ResolutionControlView::revert() { model.restoreSelectedResolution(); }

void ResolutionControlView::rotateSidecar() {
    platform::assertMainThread();
    // No selection counts as item 0, Landscape. The refresh afterwards sets the pop-up from the
    // real portrait state, so a choice that didn't take effect doesn't stay displayed.
    const std::size_t item = portraitChoice->indexOfSelectedItem().value_or(0);
    portrait.choose(static_cast<int>(item));
    refresh();
}

void ResolutionControlView::testSidecar() { portrait.showTouchTest(); }

}  // namespace vistrel
