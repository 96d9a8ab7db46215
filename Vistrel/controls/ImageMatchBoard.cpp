/*
 * Shows four picture slots at a time, or one enlarged, from an ImageMatchModel and turns mouse,
 * drag, swipe and button input into calls on that model. The views keep no copy of the slots: the
 * board observes the model's change notification, answers with refresh(), and refresh() runs
 * layout(), which gives each tile the slot index it must show. Tiles then read their picture from
 * the model when they draw, so a tile is a movable view of a slot and not its owner. Callbacks
 * that may run after a view is gone hold a weak pointer to its alive_ member and test it first.
 */
#include "Vistrel/controls/ImageMatchBoard.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>

#include "Vistrel/controls/ImageMatchModel.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/HoverLift.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Symbols.h"
#include "platform/ui/Window.h"

namespace vistrel {

using platform::ui::DraggingInfo;
using platform::ui::DragOperation;

namespace image_match_board_detail {

// Tiles, edge strips and page buttons all register this list, so both a tile being moved and a
// file from outside reach them. The vector is built on the first call and lives until exit, which
// makes the returned reference lasting.
const std::vector<std::string>& draggedTypes() {
    static const std::vector<std::string> types = {kImageSlotPasteboardType, platform::ui::kPasteboardTypeFileURL};
    return types;
}

// The slot type is put on the pasteboard by MatchTile::mouseDragged, so its presence marks a
// rearrangement (move); anything else is offered as a copy.
DragOperation offeredOperation(const DraggingInfo& info) {
    return info.pasteboard.string(kImageSlotPasteboardType) ? DragOperation::move : DragOperation::copy;
}

// A decimal slot index, or none.
std::optional<int> slotIndex(const std::string& text) {
    // Nine digits at most keeps the result at or below 999999999, which fits a 32-bit int, so the
    // sum below can't overflow.
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        // A sign or space also fails here, so a returned index is never negative, though callers
        // must still check it against the slot count.
        if (c < '0' || c > '9') return std::nullopt;
        // "12" gives 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12.
        value = value * 10 + (c - '0');
    }
    return value;
}

// Integer division drops the remainder: 5 gives 8 / 4 * 4 = 8, 8 gives 11 / 4 * 4 = 8, and 0 stays
// 0.
std::size_t nextMultipleOfFour(std::size_t n) { return (n + 3) / 4 * 4; }

}  // namespace image_match_board_detail

// MARK: - Icon buttons

MatchIconButton::MatchIconButton(const std::string& symbol, const std::string& text, std::function<void()> run) {
    setBordered(false);
    setImagePosition(platform::ui::ImagePosition::imageOnly);
    setSymbol(symbol, text);
    setHoverHelp(text, this);
    accessibilityHelp = text;
    action = std::move(run);
}

void MatchIconButton::setSymbol(const std::string& symbol, const std::string& description) {
    platform::assertMainThread();
    symbol_ = symbol;
    setImage(platform::ui::Image::symbol(symbol));
    accessibilityLabel = description;
    setNeedsDisplay();
}

void MatchIconButton::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF face = bounds().adjusted(1, 1, -1, -1);
    QPainterPath circle;
    circle.addRoundedRect(face, bounds().height() / 2, bounds().height() / 2);
    // The face is slightly see-through. The save and restore around it keep this factor off the
    // symbol drawn next.
    painter.setOpacity(painter.opacity() * 0.92);
    painter.fillPath(circle, theme.surfaceColour());
    painter.restore();
    painter.save();
    if (!isEnabled()) painter.setOpacity(painter.opacity() * 0.35);
    // The factors multiply, so a button both disabled and pressed draws its symbol at 0.35 * 0.7 =
    // 0.245 of the current opacity.
    if (cell().highlighted) painter.setOpacity(painter.opacity() * 0.7);
    // Half the shorter side, centred: a 28 by 28 button gets a 14 by 14 symbol.
    const double side = std::min(bounds().width(), bounds().height()) * 0.5;
    const QRectF box(bounds().center().x() - side / 2, bounds().center().y() - side / 2, side, side);
    platform::ui::drawSymbol(painter, symbol_, box, theme.foregroundColour());
    painter.restore();
}

// MARK: - Drag edges and page buttons

MatchDragEdge::MatchDragEdge() { registerForDraggedTypes(image_match_board_detail::draggedTypes()); }

MatchDragEdge::~MatchDragEdge() { cancelDwell(); }

// Starts the wait afresh. Cancelling first means an edge has at most one timer pending, even when
// the strip and its page button both ask for one.
void MatchDragEdge::startDwell() {
    platform::assertMainThread();
    cancelDwell();
    std::weak_ptr<int> alive = alive_;
    dwell_ = platform::System::current().mainRunLoop().scheduleOnce(kDwell, [this, alive] {
        if (alive.expired()) return;
        // Cleared before the callback, so dwellPending() is already false while onDwell runs, and
        // a cancelDwell() or startDwell() reached from the callback acts on a clean state and not
        // on the timer that has just fired.
        dwell_.reset();
        if (onDwell) onDwell();
    });
}

void MatchDragEdge::cancelDwell() {
    platform::assertMainThread();
    if (dwell_) dwell_->cancel();
    dwell_.reset();
}

// An operation is offered although performDragOperation refuses the drop: the strip only wants to
// know that a drag is resting on it.
DragOperation MatchDragEdge::draggingEntered(const DraggingInfo& info) {
    platform::assertMainThread();
    startDwell();
    return image_match_board_detail::offeredOperation(info);
}

void MatchDragEdge::draggingExited(const DraggingInfo&) {
    platform::assertMainThread();
    cancelDwell();
}
void MatchDragEdge::draggingEnded(const DraggingInfo&) {
    platform::assertMainThread();
    cancelDwell();
}

bool MatchDragEdge::performDragOperation(const DraggingInfo&) {
    platform::assertMainThread();
    cancelDwell();
    return false;
}

// The button's frame overlaps its edge strip, so it passes drags on to that strip's timer. Both
// share one dwell, and a null edge simply means no page turning.
DragOperation MatchPageButton::draggingEntered(const DraggingInfo& info) {
    platform::assertMainThread();
    if (edge) edge->startDwell();
    return image_match_board_detail::offeredOperation(info);
}

void MatchPageButton::draggingExited(const DraggingInfo&) {
    platform::assertMainThread();
    if (edge) edge->cancelDwell();
}

void MatchPageButton::draggingEnded(const DraggingInfo&) {
    platform::assertMainThread();
    if (edge) edge->cancelDwell();
}

bool MatchPageButton::performDragOperation(const DraggingInfo&) {
    platform::assertMainThread();
    if (edge) edge->cancelDwell();
    return false;
}

// MARK: - Tiles

MatchTile::MatchTile(ImageMatchModel& m, int i) : model(m), index(i) {
    // The button callbacks capture a raw this, so they test this weak pointer before touching the
    // tile.
    std::weak_ptr<int> alive = alive_;
    maximize = new MatchIconButton("arrow.up.left.and.arrow.down.right", "Maximise image", [this, alive] {
        if (!alive.expired()) expand();
    });
    remove = new MatchIconButton("trash", "Remove image", [this, alive] {
        if (!alive.expired()) removeImage();
    });
    addSubview(maximize);
    addSubview(remove);
    registerForDraggedTypes(image_match_board_detail::draggedTypes());
    accessibilityRole = "group";
    const std::string help = "Drop an image here. Hold and drag to reorder; pause at the left or right edge to turn the page.";
    setHoverHelp(help, this);
    accessibilityHelp = help;
}

// Both buttons are placed from the right side. At a width of 200, remove spans 162 to 190 and
// maximize 128 to 156, leaving a gap of 6 and a margin of 10.
void MatchTile::layout() {
    platform::assertMainThread();
    const double w = bounds().width();
    remove->setFrame(QRectF(w - 38, 10, 28, 28));
    maximize->setFrame(QRectF(w - 38 - 34, 10, 28, 28));
}

// Gives the open hand to the area from which a picture can be dragged, leaving out the corner with
// the buttons. It reads maximize's frame, so layout() must have run for the current width.
void MatchTile::resetCursorRects() {
    platform::assertMainThread();
    if (model.image(index).isNull() || !isReachableThroughOverlay(this)) return;
    const QRectF b = bounds();
    // The buttons end at y = 38, so everything from 44 down is free of them; the second rectangle
    // adds the top strip to the left of maximize.
    addCursorRect(QRectF(0, 44, b.width(), std::max(b.height() - 44, 0.0)), platform::ui::CursorKind::openHand);
    addCursorRect(QRectF(0, 0, std::max(maximize->frame().left(), 0.0), 44), platform::ui::CursorKind::openHand);
}

// Both modes take one scale for both axes, so the picture is never stretched. An empty image or
// tile returns empty rectangles, which also keeps the divisions below from dividing by zero.
TilePictureGeometry tilePictureGeometry(QSizeF image, QSizeF bounds, bool fit) {
    TilePictureGeometry g;
    if (image.isEmpty() || bounds.isEmpty()) return g;
    const double ry = bounds.height() / image.height(), rx = bounds.width() / image.width();
    if (fit) {
        // The smaller ratio makes the whole picture fit. A 400 by 200 image in a 100 by 100 tile
        // has ratios 0.25 and 0.5, so it is drawn 100 by 50 at y = 25.
        const double scale = std::min(ry, rx);
        const QSizeF size = image * scale;
        g.source = QRectF(QPointF(0, 0), image);
        g.target = QRectF((bounds.width() - size.width()) / 2, (bounds.height() - size.height()) / 2, size.width(),
                          size.height());
    } else {
        // The larger ratio covers the tile, and dividing the tile by it gives the part of the
        // image to show. The same 400 by 200 image uses 0.5, so a 200 by 200 square is taken from
        // x = 100.
        const double scale = std::max(ry, rx);
        const QSizeF size = bounds / scale;
        g.source = QRectF((image.width() - size.width()) / 2, (image.height() - size.height()) / 2, size.width(),
                          size.height());
        g.target = QRectF(QPointF(0, 0), bounds);
    }
    return g;
}

// Paints the picture or the placeholder, then brings the buttons and accessibility label into line
// with the slot. layout() may have changed index since the last paint, so this state is worked out
// anew each time.
void MatchTile::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    const QRectF b = bounds();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(b, 16, 16);
    painter.setClipPath(clip);
    painter.fillRect(b, theme.insetColour());

    const QImage picture = model.image(index);
    const bool hasSlot = index >= 0 && index < static_cast<int>(model.matchSlots.size()) && model.matchSlots[index];
    if (!picture.isNull()) {
        const bool interfacePicture = hasSlot && !model.matchSlots[index]->imported && model.matchSlots[index]->file == "light-ui";
        // Aspect-fit can leave bars beside the picture, so the tile is filled first with a colour
        // that follows the system appearance.
        if (interfacePicture) painter.fillRect(b, systemAppearanceIsDark() ? QColor(35, 36, 36) : QColor(Qt::white));
        const TilePictureGeometry g = tilePictureGeometry(QSizeF(picture.size()), b.size(), interfacePicture);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(g.target, picture, g.source);
    } else {
        QFont font = systemFont(14 * textSizeScale());
        painter.setFont(font);
        painter.setPen(theme.secondaryColour());
        const QRectF box(12, b.center().y() - 24, b.width() - 24, 56);
        const QFontMetricsF metrics(font);
        const double line = metrics.height();
        // Centres the two lines in the 56-point box: with a line height of 17, they start (56 -
        // 34) / 2 = 11 below its top.
        const double top = box.top() + (box.height() - 2 * line) / 2;
        int lineIndex = 0;
        for (const QString& text : {QStringLiteral("+"), QStringLiteral("Drop an image")}) {
            const QString shown = metrics.elidedText(text, Qt::ElideRight, box.width());
            painter.drawText(QRectF(box.left(), top + lineIndex * line, box.width(), line), Qt::AlignHCenter | Qt::AlignTop,
                             shown);
            ++lineIndex;
        }
    }
    painter.restore();

    // Drawn after the restore, so the rounded clip no longer applies. The path lies 2 inside the
    // bounds and the pen reaches 1.5 to either side, which keeps the whole stroke within the tile.
    if (dropHighlight) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(theme.accentColour(), 3);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(b.adjusted(2, 2, -2, -2), 15, 15);
        painter.restore();
    }

    const bool shows = !picture.isNull();
    // isHidden() equal to shows means the button is in the wrong state: hidden with a picture
    // present, or visible without one. Only then is it changed.
    if (maximize->isHidden() == shows) maximize->setHidden(!shows);
    if (remove->isHidden() == shows) remove->setHidden(!shows);
    if (model.expanded() == index)
        maximize->setSymbol("arrow.down.right.and.arrow.up.left", "Show four images");
    else if (maximize->symbol() != "arrow.up.left.and.arrow.down.right")
        maximize->setSymbol("arrow.up.left.and.arrow.down.right", "Maximise image");
    accessibilityLabel = "Comparison image " + std::to_string(index + 1);
}

// Records the start of a press. mouseDragged and mouseUp measure from these values to tell a hold
// and drag, a flick and a click apart.
void MatchTile::mouseDown(const platform::ui::Event& event) {
    platform::assertMainThread();
    downPoint = convertFromWindow(event.locationInWindow);
    downTime = event.timestamp;
    dragged = false;
}

// Starts a drag session only after a hold of kDragDelay and a move of more than kDragDistance; an
// offset of (3, 4) is exactly 5 and does not count. A quicker movement starts nothing here and is
// left for mouseUp to judge as a flick.
void MatchTile::mouseDragged(const platform::ui::Event& event) {
    platform::assertMainThread();
    if (dragged) return;
    const QPointF p = convertFromWindow(event.locationInWindow);
    if (event.timestamp - downTime < kDragDelay) return;
    const QImage picture = model.image(index);
    if (picture.isNull()) return;
    if (std::hypot(p.x() - downPoint.x(), p.y() - downPoint.y()) <= kDragDistance) return;
    platform::ui::Window* w = window();
    if (!w) return;
    // Stops later move events from starting a second session and makes mouseUp ignore the release
    // that ends this one.
    dragged = true;
    platform::ui::Pasteboard pasteboard;
    pasteboard.strings[kImageSlotPasteboardType] = std::to_string(index);
    w->beginDraggingSession(this, std::move(pasteboard), picture);
}

// Resolves a press that never became a drag. A sideways move beyond kFlickDistance turns the page,
// leftwards to the next one; otherwise a click on an empty slot opens a file panel.
void MatchTile::mouseUp(const platform::ui::Event& event) {
    platform::assertMainThread();
    if (dragged) return;
    const double dx = convertFromWindow(event.locationInWindow).x() - downPoint.x();
    if (std::abs(dx) > kFlickDistance) {
        // The peek tiles have no pageGesture set, so a flick on them does nothing.
        if (pageGesture) pageGesture(dx < 0 ? 1 : -1);
        return;
    }
    const bool empty = index < 0 || index >= static_cast<int>(model.matchSlots.size()) || !model.matchSlots[index];
    if (!empty) return;  // a plain click does not enlarge
    platform::ui::Window* w = window();
    if (!w) return;
    platform::ui::OpenPanel panel;
    panel.allowedContentTypes = {"public.image"};
    std::weak_ptr<int> alive = alive_;
    panel.beginSheetModal(*w, [this, alive](int, std::optional<std::string> path) {
        // The panel can answer after the tile is gone, and it gives no path when no file was
        // chosen.
        if (alive.expired() || !path) return;
        if (auto imported = model.importImage(*path, index); !imported) showError(imported.error());
    });
}

void MatchTile::draggingSessionEnded(DragOperation) {
    platform::assertMainThread();
    platform::ui::Application::shared().setCursor(platform::ui::CursorKind::arrow);
    // Whether the hand cursor applies depends on the slot holding a picture, which the finished
    // drag may have changed.
    if (platform::ui::Window* w = window()) w->invalidateCursorRectsForView(this);
}

DragOperation MatchTile::draggingEntered(const DraggingInfo& info) {
    platform::assertMainThread();
    dropHighlight = true;
    setNeedsDisplay();
    return image_match_board_detail::offeredOperation(info);
}

void MatchTile::draggingExited(const DraggingInfo&) {
    platform::assertMainThread();
    dropHighlight = false;
    setNeedsDisplay();
}

// Handles two kinds of drop: a slot dragged from a MatchTile is moved to this position, and
// otherwise the first dropped file is imported into this slot. Further files are ignored.
bool MatchTile::performDragOperation(const DraggingInfo& info) {
    platform::assertMainThread();
    dropHighlight = false;
    setNeedsDisplay();
    const auto text = info.pasteboard.string(kImageSlotPasteboardType);
    const auto source = text ? image_match_board_detail::slotIndex(*text) : std::nullopt;
    // The text alone is not enough: the drag must also come from a MatchTile, else the drop is
    // treated as a file drop.
    if (source && dynamic_cast<MatchTile*>(info.source)) {
        const int count = static_cast<int>(model.matchSlots.size());
        if (*source < count && index >= 0 && index < count && *source != index) {
            // The change is made on a copy and handed over in one commit, so the model never holds
            // a half-moved list.
            MatchSlots next = model.matchSlots;
            auto moved = next[*source];
            next.erase(next.begin() + *source);
            // The insertion follows the erase, so the picture ends up exactly at index and those
            // between shift by one. In A B C D, moving slot 0 to 2 gives B C D, then B C A D;
            // moving slot 3 to 1 gives A D B C. As index is below count, it is at most the end of
            // the shortened list.
            next.insert(next.begin() + index, moved);
            model.commit(next);
        }
        return true;
    }
    if (info.pasteboard.fileURLs.empty()) return false;
    if (auto imported = model.importImage(info.pasteboard.fileURLs.front(), index); !imported) {
        showError(imported.error());
        return false;
    }
    return true;
}

void MatchTile::expand() {
    if (model.expanded() == index)
        model.setExpanded(std::nullopt);
    else
        model.setExpanded(index);
}

void MatchTile::removeImage() {
    platform::assertMainThread();
    if (index < 0 || index >= static_cast<int>(model.matchSlots.size()) || !model.matchSlots[index]) return;
    const MatchSlot slot = *model.matchSlots[index];
    if (!slot.imported) {
        // A supplied picture goes without a question. The list is closed up so that no gaps
        // remain, then padded with empty slots to whole pages, at least two: 6 pictures left give
        // 8 slots, 9 give 12.
        MatchSlots next = model.matchSlots;
        next.erase(next.begin() + index);
        std::erase_if(next, [](const std::optional<MatchSlot>& s) { return !s.has_value(); });
        next.resize(std::max<std::size_t>(8, image_match_board_detail::nextMultipleOfFour(next.size())));
        // Later pictures move down by one, so an enlarged index would now name a different
        // picture.
        model.setExpanded(std::nullopt);
        model.commit(next);
        // Looks from the page's first slot to the end of the list, not just at four slots. If the
        // list has shrunk to 8 slots while the page is still 2, first is 8, the loop finds nothing
        // and the page counts as empty.
        auto pageEmpty = [this] {
            const int first = model.page() * 4;
            for (int i = first; i < static_cast<int>(model.matchSlots.size()); ++i)
                if (model.matchSlots[i]) return false;
            return true;
        };
        while (model.page() > 0 && pageEmpty()) model.setPage(model.page() - 1);
        return;
    }
    platform::ui::Window* w = window();
    if (!w) return;
    platform::ui::Alert alert;
    alert.messageText = "Delete user image? This cannot be restored.";
    alert.informativeText = "This deletes the copy kept by Vistrel. Your original image file is unchanged.";
    alert.buttons = {"Yes", "Cancel"};
    std::weak_ptr<int> alive = alive_;
    // layout() rewrites index when the page changes or a tile is enlarged, so the slot the
    // question was about is kept apart.
    const int remembered = index;
    ImageMatchModel* m = &model;
    auto* shownOn = w;
    alert.beginSheetModal(*w, [alive, remembered, slot, m, shownOn](int response) {
        if (response != platform::ui::kAlertFirstButtonReturn || alive.expired()) return;
        // The slots may have changed while the alert was open. Deletion goes ahead only if the
        // remembered position still holds an equal slot, so a different picture that has moved
        // there is not deleted in its place.
        if (remembered >= static_cast<int>(m->matchSlots.size()) || m->matchSlots[remembered] != std::optional<MatchSlot>(slot)) return;
        if (auto removed = m->deleteImportedImage(remembered); !removed)
            platform::ui::Alert::forError(removed.error()).beginSheetModal(*shownOn, [](int) {});
    });
}

void MatchTile::showError(const platform::Error& error) {
    if (platform::ui::Window* w = window()) platform::ui::Alert::forError(error).beginSheetModal(*w, [](int) {});
}

// MARK: - The board

ImageMatchBoard::ImageMatchBoard(ImageMatchModel& m) : model(m) {
    std::weak_ptr<int> alive = alive_;
    // Wraps a callback so that it does nothing once the board's alive_ is gone. The page gesture
    // and the observers take arguments, so they make the same test themselves.
    auto whileAlive = [alive](std::function<void()> f) {
        return [alive, f] {
            if (!alive.expired()) f();
        };
    };
    titleField = makeThemedLabel("Side by side match", 20, fontWeight::semibold);
    hint = makeThemedLabel("Drop your own images \u00B7 Hold to rearrange", 11, fontWeight::regular);
    defaultsButton = new ThemedButton();
    defaultsButton->setTitle("Restore default images");
    addSubview(titleField);
    addSubview(hint);
    addSubview(defaultsButton);
    defaultsButton->action = whileAlive([this] { restoreDefaultImages(); });
    defaultsButton->setLabelWeight(fontWeight::regular);
    const std::string restoreHelp = "Restore the supplied images and keep your own. Deleted images can\u2019t be restored.";
    setHoverHelp(restoreHelp, defaultsButton);
    defaultsButton->accessibilityHelp = restoreHelp;

    undoButton = new MatchIconButton("arrow.uturn.backward", "Undo image change", whileAlive([this] { undoImage(); }));
    redoButton = new MatchIconButton("arrow.uturn.forward", "Redo image change", whileAlive([this] { redoImage(); }));
    closeButton = new MatchIconButton("xmark", "Close side by side match", whileAlive([this] { closeMatch(); }));
    nextButton = new MatchPageButton("chevron.right", "Next four images", whileAlive([this] { nextPage(); }));
    previousButton = new MatchPageButton("chevron.left", "Previous four images", whileAlive([this] { previousPageAction(); }));

    for (int j = 0; j < 2; ++j) {
        // The 4 is only a starting value; layout() sets the real index, frame and visibility.
        auto* tile = new MatchTile(model, 4);
        tile->setAlphaValue(0.3);
        tile->setHidden(true);
        addSubview(tile);
        peek.push_back(tile);
    }
    for (int i = 0; i < 4; ++i) {
        auto* tile = new MatchTile(model, i);
        tile->pageGesture = [this, alive](int step) {
            if (!alive.expired()) turnPage(step);
        };
        addSubview(tile);
        tiles.push_back(tile);
    }
    leftEdge = new MatchDragEdge();
    rightEdge = new MatchDragEdge();
    addSubview(leftEdge);
    addSubview(rightEdge);
    for (View* button : std::initializer_list<View*>{undoButton, redoButton, closeButton, nextButton, previousButton})
        addSubview(button);
    nextButton->registerForDraggedTypes(image_match_board_detail::draggedTypes());
    previousButton->registerForDraggedTypes(image_match_board_detail::draggedTypes());
    // Each page button shares the dwell of the strip on its own side, so resting on either turns
    // the page the same way.
    nextButton->edge = rightEdge;
    previousButton->edge = leftEdge;
    rightEdge->onDwell = whileAlive([this] { turnPage(1); });
    leftEdge->onDwell = whileAlive([this] { turnPage(-1); });

    auto& centre = platform::System::current().notificationCenter();
    const std::string object = model.notificationObject();
    observers_.push_back(centre.addObserver(kImageMatchChangedNotification, [this, alive, object](const platform::Notification& n) {
        // Several models may send this notification, so only those carrying this model's object
        // string lead to a refresh.
        if (!alive.expired() && n.object == object) refresh();
    }));
    for (const char* name : {systemAppearanceChangedNotification, appearanceChangedNotification})
        observers_.push_back(centre.addObserver(name, [this, alive](const platform::Notification&) {
            if (!alive.expired()) refresh();
        }));
    // Set before the first refresh(), so opening the board on a later page is not taken for a page
    // change and animated.
    previousPage = model.page();
    refresh();
}

ImageMatchBoard::~ImageMatchBoard() {
    observers_.clear();
    // From here on, the wrapped callbacks find alive_ expired and return, even if a button or
    // timer still holds one.
    alive_.reset();
}

// Brings the whole board into line with the model and theme. A page change is animated only when
// the board is in a window, has a real size and reduced motion is off; otherwise the new page
// simply appears.
void ImageMatchBoard::refresh() {
    platform::assertMainThread();
    const int page = model.page();
    if (page != previousPage && window() && !reduceMotionEnabled() && bounds().width() >= 1 && bounds().height() >= 1) {
        // The old page as it shows now, then the new one laid out, pushed in over it.
        const bool forward = page > previousPage;
        platform::ui::removeAllTransitions(*this);
        // This must come before layout(): until then the tiles still carry the old page's indices.
        const QImage before = grab().toImage();
        // Updated before the second grab, so a refresh() entered again from here would see no page
        // change and start no other push.
        previousPage = page;
        layout();
        const QImage after = grab().toImage();
        platform::ui::addPushTransition(*this, kPageTransition, platform::Seconds{0.25}, before, after,
                                        forward ? platform::ui::PushFrom::right : platform::ui::PushFrom::left);
    }
    previousPage = page;
    undoButton->setEnabled(!model.undoStack.empty());
    redoButton->setEnabled(!model.redoStack.empty());
    const AppTheme theme = AppTheme::current();
    titleField->setTextColour(theme.foregroundColour());
    hint->setTextColour(theme.secondaryColour());
    layout();
    setNeedsDisplay();
    // Tiles and buttons pick up colours and pictures while drawing, so each must repaint after a
    // theme or model change.
    for (View* sub : subviews()) sub->setNeedsDisplay();
}

// The clamp makes a step past either end ask for the current end page again. No frame is moved
// here: the board follows when the model reports the change.
void ImageMatchBoard::turnPage(int step) {
    platform::assertMainThread();
    model.setPage(std::clamp(model.page() + step, 0, model.lastPage()));
}
void ImageMatchBoard::restoreDefaultImages() {
    platform::assertMainThread();
    model.restoreDefaults();
}
void ImageMatchBoard::undoImage() {
    platform::assertMainThread();
    model.undo();
}
void ImageMatchBoard::redoImage() {
    platform::assertMainThread();
    model.redo();
}
void ImageMatchBoard::closeMatch() {
    platform::assertMainThread();
    if (onClose) onClose();
}
void ImageMatchBoard::nextPage() {
    platform::assertMainThread();
    turnPage(1);
}
void ImageMatchBoard::previousPageAction() {
    platform::assertMainThread();
    turnPage(-1);
}

// Places everything from the board's size, the text size step and the model's page and enlarged
// slot. It also hands each tile its index, so it must run after any change to these.
void ImageMatchBoard::layout() {
    platform::assertMainThread();
    const double W = bounds().width(), H = bounds().height();
    const int step = storedTextSizeStep();
    titleField->setFrame(QRectF(22, 18, std::max(W - 170, 1.0), 30));
    hint->setFrame(QRectF(22, 50, W - 44, 20));
    QRectF close(W - 52, 22, 30, 30);
    QRectF redo = close.translated(-36, 0);
    QRectF undo = redo.translated(-36, 0);
    // The button widens by a tenth of 176 for each text size step, rounded up: step 0 gives 176,
    // step 2 gives 212.
    const double D = std::ceil((1 + 0.1 * step) * 176);
    QRectF defaults(undo.left() - 12 - D, 22, D, 30);
    QRectF title(22, 18, std::max(defaults.left() - 34, 1.0), 30);
    const double titleWidth = QFontMetricsF(titleField->font()).horizontalAdvance(QString::fromStdString(titleField->text()));
    // Compares the width needed by title, restore button, three round buttons and gaps with what
    // there is. With D = 176 and a title of 180, a board narrower than 544 moves the buttons to a
    // second row, and the hint and pictures down with them.
    twoRowHeader = W < D + titleWidth + 44 + 144;
    double top = 82;
    QRectF hintFrame(22, 50, W - 44, 20);
    if (twoRowHeader) {
        title.setWidth(W - 44);
        for (QRectF* r : {&defaults, &undo, &redo, &close}) r->moveTop(52);
        hintFrame.moveTop(86);
        top = 118;
    }
    titleField->setFrame(title);
    hint->setFrame(hintFrame);
    defaultsButton->setFrame(defaults);
    undoButton->setFrame(undo);
    redoButton->setFrame(redo);
    closeButton->setFrame(close);

    // The area stops 42 short of the right side, which leaves room for the next button and the
    // peek tiles. The lower limits of 1 keep the sizes positive on a very small board.
    const QRectF A(22, top, std::max(W - 64, 1.0), std::max(H - top - 22, 1.0));
    imageArea = A;
    const int page = model.page();
    const bool last = page >= model.lastPage();
    const auto expanded = model.expanded();
    nextButton->setFrame(QRectF(W - 40, A.center().y() - 18, 36, 36));
    previousButton->setFrame(QRectF(4, A.center().y() - 18, 36, 36));
    nextButton->setHidden(last || expanded.has_value());
    previousButton->setHidden(page == 0 || expanded.has_value());
    leftEdge->setFrame(QRectF(0, top, 40, A.height()));
    rightEdge->setFrame(QRectF(W - 44, top, 44, A.height()));
    leftEdge->setHidden(previousButton->isHidden());
    rightEdge->setHidden(nextButton->isHidden());
    // A hidden strip must not keep a running timer: turnPage() does not look at the enlarged
    // state, so a late dwell would turn the page behind an enlarged picture.
    if (leftEdge->isHidden()) leftEdge->cancelDwell();
    if (rightEdge->isHidden()) rightEdge->cancelDwell();

    const double cw = (A.width() - 14) / 2, ch = (A.height() - 14) / 2;
    // Cells are 14 apart and filled row by row: i = 1 is top right, i = 2 bottom left. For W = 800
    // the area is 736 wide and each cell (736 - 14) / 2 = 361.
    auto cell = [&](int column, int row) { return QRectF(A.left() + column * (cw + 14), A.top() + row * (ch + 14), cw, ch); };
    for (int i = 0; i < 4; ++i) {
        MatchTile* tile = tiles[i];
        if (expanded) {
            // All four tiles take the enlarged index, but only the first is shown, filling the
            // area.
            tile->index = *expanded;
            tile->setHidden(i != 0);
            if (i == 0) tile->setFrame(A);
        } else {
            tile->index = page * 4 + i;
            tile->setHidden(false);
            tile->setFrame(cell(i % 2, i / 2));
        }
        // Called directly because the tile's buttons are placed from its new width.
        tile->layout();
        tile->setNeedsDisplay();
    }
    const int count = static_cast<int>(model.matchSlots.size());
    for (int j = 0; j < 2; ++j) {
        MatchTile* tile = peek[j];
        // Picks the left column of the next page: on page 0 these are slots 4 and 6. On the last
        // page the sum would run past the list, so it is held at the last slot, and the tiles are
        // hidden anyway.
        tile->index = std::min((page + 1) * 4 + 2 * j, count - 1);
        // The tiles have full cell size but start at W - 28, so only 28 points of them lie within
        // the board.
        tile->setFrame(QRectF(A.right() + 14, A.top() + j * (ch + 14), cw, ch));
        tile->setHidden(last || expanded.has_value());
        tile->layout();
        tile->setNeedsDisplay();
    }
}

void ImageMatchBoard::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    painter.fillRect(bounds(), AppTheme::current().backgroundColour());
}

void ImageMatchBoard::gesture(const platform::ui::Event& event) {
    platform::assertMainThread();
    if (event.type != platform::ui::EventType::swipe) return View::gesture(event);
    if (event.swipeDelta.x() != 0) turnPage(event.swipeDelta.x() < 0 ? 1 : -1);
}

// Adds up sideways scrolling and turns one page when the sum passes kSwipeThreshold. Events that
// are mainly vertical, or equal in both directions, go to the base class and leave the sum alone.
void ImageMatchBoard::scrollWheel(const platform::ui::Event& event) {
    platform::assertMainThread();
    const QPointF d = event.scrollingDelta;
    if (std::abs(d.x()) <= std::abs(d.y())) return View::scrollWheel(event);
    if (event.phase == platform::ui::ScrollPhase::began) scrollTotal = 0;
    scrollTotal += d.x();
    // Deltas of -20, -20 and -10 add up to -50 and turn to the next page. The interval keeps one
    // long swipe from racing through pages; until it has passed, the sum is kept and goes on
    // growing.
    if (std::abs(scrollTotal) > kSwipeThreshold && (!lastSwipe || event.timestamp - *lastSwipe > kSwipeInterval)) {
        turnPage(scrollTotal < 0 ? 1 : -1);
        lastSwipe = event.timestamp;
        scrollTotal = 0;
    }
}

}  // namespace vistrel
