#pragma once
// A text field drawn by hand: a label (not editable) or an editable field
// for the key-monitor rules. Draws its text in its font and colour, aligned
// and truncated or wrapped. Main thread only.
#include <functional>
#include <string>

#include <QColor>
#include <QFont>

#include "platform/ui/View.h"

namespace platform::ui {

enum class TextAlignment { left, centre, right };
enum class LineBreak { truncateTail, wordWrap };

class TextField : public View {
public:
    explicit TextField(View* superview = nullptr);

    const std::string& text() const { return text_; }
    void setText(std::string text);
    virtual QFont font() const { return font_; }
    virtual void setFont(const QFont& font);
    QColor textColour() const { return colour_; }
    void setTextColour(const QColor& colour);
    void setAlignment(TextAlignment alignment);
    void setLineBreak(LineBreak mode);
    LineBreak lineBreak() const { return lineBreak_; }
    bool isEditable() const { return editable_; }
    void setEditable(bool editable) { editable_ = editable; }
    bool isSelectable() const { return selectable_; }
    void setSelectable(bool selectable) { selectable_ = selectable; }
    bool isEditableText() const override { return editable_; }
    bool acceptsFirstResponder() const override { return editable_ || selectable_; }
    // The text's natural size in points (wrapped at `width` when wrapping and width > 0).
    QSizeF intrinsicSize(double width = 0) const;

    void drawRect(QPainter& painter, const QRectF& dirty) override;
    // An editable field types the characters of the keys it gets and
    // deletes backwards; `onTextChanged` hears each change.
    bool keyDown(const Event& event) override;
    std::function<void()> onTextChanged;

protected:
    QFont font_;

private:
    std::string text_;
    QColor colour_ = Qt::black;
    TextAlignment alignment_ = TextAlignment::left;
    LineBreak lineBreak_ = LineBreak::truncateTail;
    bool editable_ = false;
    bool selectable_ = false;
};

}  // namespace platform::ui
