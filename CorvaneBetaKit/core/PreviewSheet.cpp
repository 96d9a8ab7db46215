/*
 * Shows the report text read-only in a fixed-size modal sheet over the feedback window, with its
 * size and a Done button. The constructor builds the whole sheet and settles its colours from the
 * window's light or dark state at that moment. The Done button and dismiss() both end in
 * closeEvent(), which runs the stored callback if there still is one; dismiss() clears it first,
 * so a close started by the owner is not reported back.
 */
#include "CorvaneBetaKit/core/PreviewSheet.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/BetaWidgets.h"

namespace corvane {

namespace {

QLabel* label(const QString& text, double size, double weight, const BetaColour& colour, bool dark, QWidget* parent,
              double spacing = 0) {
    auto* l = new QLabel(text, parent);
    QFont font = betaFont(size, weight);
    if (spacing != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    l->setFont(font);
    // Plain text keeps QLabel from guessing that a string with tags in it is rich text.
    l->setTextFormat(Qt::PlainText);
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, colour.resolve(dark));
    l->setPalette(palette);
    return l;
}

}  // namespace

QString PreviewSheet::sizeText(const QString& text) {
    // Counts UTF-8 bytes, not QString's UTF-16 units. The division drops the remainder and one is
    // added, so 2500 bytes read "3 KB" and an empty text "1 KB".
    return QString::number(text.toUtf8().size() / 1024 + 1) + " KB";
}

PreviewSheet::PreviewSheet(QString text, std::function<void()> close, QWidget* window)
    : QWidget(window, Qt::Sheet | Qt::Dialog), close_(std::move(close)) {
    bool dark = drawsDark(window);
    setDrawsDark(this, dark);
    setFixedSize(640, 560);
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->setContentsMargins(20, 20, 20, 20);
    column->addWidget(label("Exactly what will be sent", 20, 517, betaTextColour, dark, this, -0.4));
    auto* note = label("This is the complete report. It\u2019s compressed for the trip, and nothing is added on the way.", 11.5,
                       400, betaMutedTextColour, dark, this);
    note->setWordWrap(true);
    column->addWidget(note);
    auto* box = new BetaBox(betaFieldColour, 8, this);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(10, 10, 10, 10);
    text_ = new QPlainTextEdit(box);
    text_->setReadOnly(true);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(11);
    text_->setFont(mono);
    text_->setPlainText(text);
    // The viewport and the Base colour are both left unpainted so that the box's own fill shows
    // behind the text.
    text_->viewport()->setAutoFillBackground(false);
    QPalette palette = text_->palette();
    palette.setColor(QPalette::Text, betaTextColour.resolve(dark));
    palette.setColor(QPalette::Base, Qt::transparent);
    text_->setPalette(palette);
    applyKitScrollIndicators(text_, dark);
    boxLayout->addWidget(text_);
    column->addWidget(box, 1);
    auto* row = new QHBoxLayout;
    row->addWidget(label(sizeText(text), 11.5, 400, betaMutedTextColour, dark, this));
    row->addStretch(1);
    done_ = new BetaButton("Done", BetaButton::Kind::primary, this);
    done_->setShortcut(QKeySequence(Qt::Key_Return));
    connect(done_, &QAbstractButton::clicked, this, [this] { QWidget::close(); });
    row->addWidget(done_);
    column->addLayout(row);
    // The sheet deletes itself after an accepted close, so a pointer to it must not be used once
    // it has closed.
    setAttribute(Qt::WA_DeleteOnClose);
}

PreviewSheet::~PreviewSheet() = default;

void PreviewSheet::present() {
    if (QWidget* window = parentWidget()) {
        QRect frame = window->geometry();
        // Centres the sheet on the window: for one at x 400 and 580 wide the centre is 689, so the
        // sheet starts at 369 and overhangs both sides by about 30.
        move(frame.center().x() - width() / 2, frame.top());
    }
    show();
}

void PreviewSheet::dismiss() {
    close_ = nullptr;
    QWidget::close();
}

void PreviewSheet::closeEvent(QCloseEvent* event) {
    event->accept();
    // The callback is taken out before it runs, so a further close from within it finds nothing to
    // call. A moved-from std::function has no specified content, hence the explicit reset.
    if (auto close = std::move(close_)) {
        close_ = nullptr;
        close();
    }
}

void PreviewSheet::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), betaBackgroundColour.resolve(drawsDark(this)));
}

}  // namespace corvane
