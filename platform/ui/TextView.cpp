/*
 * Lays out and paints a QTextDocument inside an inset, with the selection kept as two character
 * positions, anchor_ and position_. A press sets both, a drag moves position_ alone, and drawRect
 * highlights what lies between them. View and document coordinates differ by the inset, which is
 * taken off incoming points and added to outgoing ones. Set the container width before reading
 * usedHeight or lineTop, since wrapping decides both.
 */
#include "platform/ui/TextView.h"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include "platform/core/MainThread.h"

namespace platform::ui {

TextView::TextView(View* superview) : View(superview) {
    assertMainThread();
    // The inset alone makes the gap around the text; Qt's default document margin would add to
    // usedHeight and shift every line.
    document_.setDocumentMargin(0);
    accessibilityRole = "text";
}

// Qt takes a negative text width to mean no wrapping, hence the floor of 1.
void TextView::setTextContainerWidth(double width) { document_.setTextWidth(std::max(width, 1.0)); }

double TextView::usedHeight() const { return document_.documentLayout()->documentSize().height(); }

double TextView::lineTop(int position) const {
    assertMainThread();
    const QTextBlock block = document_.findBlock(position);
    if (!block.isValid()) return textContainerInset.height();
    const QRectF blockRect = document_.documentLayout()->blockBoundingRect(block);
    double top = blockRect.top();
    if (const QTextLayout* layout = block.layout(); layout && layout->lineCount() > 0) {
        // The layout counts from the start of its block: with a block at 40, position 52 is looked
        // up as 12.
        const QTextLine line = layout->lineForTextPosition(position - block.position());
        top += line.isValid() ? line.y() : layout->lineAt(0).y();
    }
    return top + textContainerInset.height();
}

void TextView::setSelectedRange(int from, int to) {
    assertMainThread();
    // characterCount includes the final paragraph separator: "abc" counts 4, so the last valid
    // position is 3, after the "c".
    const int end = std::max(0, document_.characterCount() - 1);
    anchor_ = std::clamp(from, 0, end);
    position_ = std::clamp(to, 0, end);
    setNeedsDisplay();
}

QString TextView::selectedText() const {
    // QTextCursor takes a non-const document, but this one just moves and reads. Paragraph breaks
    // come back as U+2029, not as newlines.
    QTextCursor cursor(const_cast<QTextDocument*>(&document_));
    cursor.setPosition(anchor_);
    cursor.setPosition(position_, QTextCursor::KeepAnchor);
    return cursor.selectedText();
}

int TextView::positionAt(QPointF viewPoint) const {
    const QPointF inDocument = viewPoint - QPointF(textContainerInset.width(), textContainerInset.height());
    const int hit = document_.documentLayout()->hitTest(inDocument, Qt::FuzzyHit);
    // hitTest gives -1 when it finds nothing, which becomes the start of the text.
    return std::max(hit, 0);
}

void TextView::drawRect(QPainter& painter, const QRectF& dirty) {
    painter.save();
    painter.translate(textContainerInset.width(), textContainerInset.height());
    QAbstractTextDocumentLayout::PaintContext context;
    // The painter now works in document coordinates, so the clip must move with it.
    context.clip = dirty.translated(-textContainerInset.width(), -textContainerInset.height());
    if (anchor_ != position_) {
        QAbstractTextDocumentLayout::Selection selection;
        selection.cursor = QTextCursor(const_cast<QTextDocument*>(&document_));
        selection.cursor.setPosition(anchor_);
        selection.cursor.setPosition(position_, QTextCursor::KeepAnchor);
        selection.format.setBackground(selectionBackground);
        if (selectionForeground.isValid()) selection.format.setForeground(selectionForeground);
        context.selections.push_back(selection);
    }
    document_.documentLayout()->draw(&painter, context);
    painter.restore();
}

void TextView::mouseDown(const Event& event) {
    assertMainThread();
    if (!selectable) return View::mouseDown(event);
    anchor_ = position_ = positionAt(convertFromWindow(event.locationInWindow));
    setNeedsDisplay();
}

void TextView::mouseDragged(const Event& event) {
    assertMainThread();
    if (!selectable) return;
    position_ = positionAt(convertFromWindow(event.locationInWindow));
    setNeedsDisplay();
}

void TextView::resetCursorRects() {
    if (selectable) addCursorRect(bounds(), CursorKind::iBeam);
}

}  // namespace platform::ui
