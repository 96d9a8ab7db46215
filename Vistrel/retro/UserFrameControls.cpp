/*
 * Implements a drop tile that takes a PNG frame and a menu row that offers a saved frame with a
 * remove button. The tile turns Qt's drag events into a list of paths, and the answers of its
 * dragging methods decide whether the event is accepted. Its drawing depends on contentScale,
 * which shrinks the text until it fits the tile's height. The row passes clicks and hovering on to
 * callbacks set from outside, and an unset callback is skipped.
 */
#include "Vistrel/retro/UserFrameControls.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetricsF>
#include <QMimeData>
#include <QPainter>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "Vistrel/retro/UserRetroFrames.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

constexpr const char* kNote = "3840 \u00d7 2160\nTransparent PNG\nLarge cut-out recommended";
constexpr const char* kFileURLType = "public.file-url";

// A drag's objects as file paths; none as soon as one is not a file URL.
DraggedFiles filesOf(const QMimeData* data) {
    // A drag without URLs gives an empty list, which is distinct from the nullopt returned for a
    // URL that is not a local file.
    if (!data || !data->hasUrls()) return std::vector<std::string>{};
    std::vector<std::string> paths;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) return std::nullopt;
        paths.push_back(url.toLocalFile().toStdString());
    }
    return paths;
}

QFont enlarged(const QFont& font) { return resizedFont(font, fontPointSize(font) * textSizeScale()); }

// Measures the note wrapped to the width; the 1000 is only a generous height limit. contentScale
// and drawRect both use this, so the scale chosen and the text drawn rest on the same measurement.
QRectF drawNoteBounds(double width, double s) {
    const QFontMetricsF metrics(themeFont(10 * s, fontWeight::regular));
    return metrics.boundingRect(QRectF(0, 0, width, 1000), Qt::AlignHCenter | Qt::TextWordWrap, QString::fromUtf8(kNote));
}

// A row button's face: its title on one line, elided at the tail.
class RowButtonCell : public platform::ui::ButtonCell {
public:
    explicit RowButtonCell(Qt::Alignment alignment) : alignment_(alignment) {}
    void drawWithFrame(QPainter& painter, const QRectF& frame, platform::ui::View*) override {
        const AppTheme theme = AppTheme::current();
        painter.save();
        const QFont font = themeFont(13, fontWeight::regular);
        painter.setFont(font);
        // Highlighting wins over the enabled state, so a highlighted title has the accent colour
        // even when disabled.
        painter.setPen(highlighted ? theme.accentColour() : theme.foregroundColour(enabled ? 1 : 0.45));
        // The title is elided against this inset box, not the full frame, which keeps 4 units free
        // at each end.
        const QRectF box = frame.adjusted(4, 0, -4, 0);
        const QString text = QFontMetricsF(font).elidedText(QString::fromStdString(title), Qt::ElideRight, box.width());
        painter.drawText(box, int(alignment_ | Qt::AlignVCenter), text);
        painter.restore();
    }

private:
    Qt::Alignment alignment_;
};

}  // namespace

AddRetroFrameButton::AddRetroFrameButton(const QRectF& frame) {
    setFrame(frame);
    setBordered(false);
    setTitle("Add frame");
    accessibilityLabel = "Drop a PNG frame here, or click to choose one. 3840 \u00d7 2160 transparent PNG with a large cut-out recommended.";
    draggedTypes_ = {kFileURLType};
    setAcceptDrops(true);
}

// Decides both the answer to the drag and the tile's highlight: the tile must be enabled and
// droppedFramePNG must find a path in the files.
DragOperation AddRetroFrameButton::draggingEntered(const DraggedFiles& files) {
    platform::assertMainThread();
    acceptingDrop = isEnabled() && droppedFramePNG(files).has_value();
    setNeedsDisplay();
    return acceptingDrop ? DragOperation::copy : DragOperation::none;
}

void AddRetroFrameButton::draggingExited() {
    platform::assertMainThread();
    acceptingDrop = false;
    setNeedsDisplay();
}

// Checks the files and the enabled state again instead of relying on acceptingDrop. The result is
// whatever onDrop reports, or false without a handler or a usable path, and the highlight is
// cleared in every case.
bool AddRetroFrameButton::performDragOperation(const DraggedFiles& files) {
    platform::assertMainThread();
    bool taken = false;
    if (isEnabled())
        if (auto path = droppedFramePNG(files); path && onDrop) taken = onDrop(*path);
    acceptingDrop = false;
    setNeedsDisplay();
    return taken;
}

void AddRetroFrameButton::dragEnterEvent(QDragEnterEvent* event) {
    if (draggingEntered(filesOf(event->mimeData())) == DragOperation::copy) event->acceptProposedAction();
    else event->ignore();
}
void AddRetroFrameButton::dragMoveEvent(QDragMoveEvent* event) {
    if (draggingUpdated(filesOf(event->mimeData())) == DragOperation::copy) event->acceptProposedAction();
    else event->ignore();
}
void AddRetroFrameButton::dragLeaveEvent(QDragLeaveEvent*) { draggingExited(); }
void AddRetroFrameButton::dropEvent(QDropEvent* event) {
    if (performDragOperation(filesOf(event->mimeData()))) event->acceptProposedAction();
    else event->ignore();
}

// Tries 1, 0.975, 0.95 and so on, and returns the first scale at which the text fits between
// margins of 12 above and below. A note 36 high at scale 1 needs 54 + 36 + 2 = 92, so a tile of
// 116 or more keeps full size.
double AddRetroFrameButton::contentScale() const {
    platform::assertMainThread();
    const double width = std::max(bounds().width() - 28, 1.0), height = bounds().height();
    for (int step = 0;; ++step) {
        const double s = 1.0 - 0.025 * step;
        // Ends the loop at step 14 at the latest; the small tolerance absorbs rounding in the
        // repeated 0.025 steps.
        if (s <= 0.65 + 1e-9) return 0.65;
        // The 54 is the sum of the heights and gaps that drawRect uses: 26 + 2 + 18 + 8. Change
        // them together.
        const double content = 54 * s + std::ceil(drawNoteBounds(width, s).height()) + 2;
        if (content <= height - 24) return s;
    }
}

void AddRetroFrameButton::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    const QRectF b = bounds();
    const double W = b.width(), H = b.height();
    const double s = contentScale();
    const double textWidth = std::max(W - 28, 1.0);
    const QRectF note = drawNoteBounds(textWidth, s);
    // The same sum as in contentScale, here used to centre the text vertically. The start never
    // goes above 12, so text that is too tall even at 0.65 begins there.
    const double content = 54 * s + std::ceil(note.height()) + 2;
    const bool focused = isFirstResponder();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    drawDropTileFace(painter, theme, b, isEnabled(), focused, acceptingDrop);
    // Text.
    double y = std::max((H - content) / 2, 12.0);
    const QFont glyph = enlarged(themedFont(systemFont(26 * s, fontWeight::light)));
    const QFont title = enlarged(themedFont(systemFont(13 * s, fontWeight::semibold)));
    // Draws one elided line at y and moves y down by its height, so the order of the calls sets
    // the layout.
    auto line = [&](const QString& text, const QFont& font, const QColor& colour, double height) {
        painter.setFont(font);
        painter.setPen(colour);
        const QString shown = QFontMetricsF(font).elidedText(text, Qt::ElideRight, textWidth);
        painter.drawText(QRectF(14, y, textWidth, height), Qt::AlignHCenter | Qt::AlignVCenter, shown);
        y += height;
    };
    line(QStringLiteral("+"), glyph, theme.accentColour(), 26 * s);
    y += 2 * s;
    line(QStringLiteral("Add frame"), title, theme.foregroundColour(), 18 * s);
    y += 8 * s;
    painter.setFont(themeFont(10 * s, fontWeight::regular));
    painter.setPen(theme.secondaryColour());
    painter.drawText(QRectF(14, y, textWidth, note.height() + 2), Qt::AlignHCenter | Qt::TextWordWrap, QString::fromUtf8(kNote));
    painter.restore();
}

UserFrameMenuRow::UserFrameMenuRow(const std::string& name) {
    setFrame(QRectF(0, 0, 256, 30));
    choice_ = new platform::ui::Button(this);
    choice_->setCell(std::make_unique<RowButtonCell>(Qt::AlignLeft));
    choice_->setTitle(name);
    choice_->setBordered(false);
    choice_->action = [this] { choose(); };
    delete_ = new platform::ui::Button(this);
    delete_->setCell(std::make_unique<RowButtonCell>(Qt::AlignHCenter));
    delete_->setTitle("\u00d7");
    delete_->setBordered(false);
    delete_->action = [this] { erase(); };
    setHoverHelp(std::string("Remove saved frame"), delete_);
    delete_->accessibilityLabel = "Remove " + name + " frame";
    // Needed although setFrame came earlier, because layout does nothing until both buttons exist.
    layout();
}

void UserFrameMenuRow::layout() {
    platform::assertMainThread();
    if (!choice_ || !delete_) return;  // a resize while the row is being made
    const double W = bounds().width();
    // At a width of 256 the choice spans 12 to 220 and the remove button 224 to 252, leaving a gap
    // of 4 between them and 4 at the right edge. The max keeps the width from going negative in a
    // row narrower than 48.
    choice_->setFrame(QRectF(12, 2, std::max(W - 48, 0.0), 26));
    delete_->setFrame(QRectF(W - 32, 2, 28, 26));
}

void UserFrameMenuRow::updateTrackingAreas() {
    platform::assertMainThread();
    // Old areas are cleared first, so repeated calls leave a single area and one hover is not
    // reported several times.
    trackingAreas().clear();
    platform::ui::TrackingArea area;
    area.rect = bounds();
    area.options = platform::ui::tracking::mouseEnteredAndExited | platform::ui::tracking::inVisibleRect;
    addTrackingArea(area);
}

// An enter event alone does not start a preview: the choice must be enabled, the row visible and
// reachable through any overlay, and the pointer over this row's own window.
void UserFrameMenuRow::mouseEntered(const platform::ui::Event&) {
    platform::assertMainThread();
    if (!choiceEnabled || isHiddenOrHasHiddenAncestor() || !isReachableThroughOverlay(this)) return;
    if (!isPointerOverOwnWindow(window(), platform::ui::Application::shared().pointerLocation())) return;
    if (preview) preview();
}

void UserFrameMenuRow::choose() {
    platform::assertMainThread();
    if (choiceEnabled && select) select();
}

// Does not look at choiceEnabled, so a frame that cannot be chosen at the moment can still be
// removed.
void UserFrameMenuRow::erase() {
    platform::assertMainThread();
    if (remove) remove();
}

}  // namespace vistrel
