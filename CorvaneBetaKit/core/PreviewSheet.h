#pragma once
// The sheet that shows the exact report before sending: 640 by 560 on the
// feedback window. Main thread.
#include <QWidget>
#include <functional>

class QPlainTextEdit;

namespace corvane {

class BetaButton;

class PreviewSheet : public QWidget {
public:
    // `close` runs once when the sheet goes, however it is dismissed.
    PreviewSheet(QString text, std::function<void()> close, QWidget* window);
    ~PreviewSheet() override;
    // Shows the sheet over its window.
    void present();
    // Closes the sheet without running `close` (the model dropped the preview).
    void dismiss();
    // "<bytes / 1024 + 1> KB"
    static QString sizeText(const QString& text);
    QPlainTextEdit* textView() const { return text_; }
    BetaButton* doneButton() const { return done_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void closeEvent(QCloseEvent*) override;

private:
    std::function<void()> close_;
    QPlainTextEdit* text_ = nullptr;
    BetaButton* done_ = nullptr;
};

}  // namespace corvane
