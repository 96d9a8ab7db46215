#pragma once
// A read-only rich-text view: draws a QTextDocument (fonts, colours,
// paragraph spacing, tab stops and inline pictures) inside a text container
// inset, and lets the user select text with the mouse, drawn in the
// selection colours. Its height is what the caller makes it; usedHeight()
// tells what the laid-out text needs. Main thread only.
#include <QColor>
#include <QTextDocument>

#include "platform/ui/View.h"

namespace platform::ui {

class TextView : public View {
public:
    explicit TextView(View* superview = nullptr);

    QTextDocument& document() { return document_; }
    const QTextDocument& document() const { return document_; }
    // Horizontal and vertical inset of the text container in the view.
    QSizeF textContainerInset;
    bool selectable = true;
    QColor selectionBackground = QColor(0, 120, 215, 56);
    QColor selectionForeground;  // invalid: the text keeps its colours
    QColor insertionPointColour;

    // The text container's width: the document wraps at it.
    void setTextContainerWidth(double width);
    // The height the laid-out text takes (without the inset).
    double usedHeight() const;
    // The top of the laid-out line holding the character at `position`, in view coordinates.
    double lineTop(int position) const;

    // The selected characters (anchor and position equal: none).
    std::pair<int, int> selectedRange() const { return {anchor_, position_}; }
    void setSelectedRange(int from, int to);
    QString selectedText() const;

    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void mouseDown(const Event& event) override;
    void mouseDragged(const Event& event) override;
    void resetCursorRects() override;

private:
    int positionAt(QPointF viewPoint) const;

    QTextDocument document_;
    int anchor_ = 0;
    int position_ = 0;
};

}  // namespace platform::ui
