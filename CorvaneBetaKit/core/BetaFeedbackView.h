#pragma once
// The content of the feedback window: the scrolling form over a model's
// record, the bottom row by stage, and the thank-you screen once sent. It
// keeps no state of its own: refresh() shows the model as it now is. Main
// thread.
#include <QWidget>
#include <functional>
#include <memory>

#include "CorvaneBetaKit/core/FeedbackModel.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QScrollArea;
class QStackedLayout;

namespace corvane {

class BKChoice;
class BetaButton;
class PreviewSheet;

class BetaFeedbackView : public QWidget {
public:
    BetaFeedbackView(std::shared_ptr<FeedbackModel> model, std::function<void()> close, QWidget* parent = nullptr);
    ~BetaFeedbackView() override;

    const std::shared_ptr<FeedbackModel>& model() const { return model_; }
    void refresh();
    QSize sizeHint() const override { return {580, 760}; }
    QSize minimumSizeHint() const override { return {520, 520}; }

    // What tests read and press.
    struct Parts {
        QLabel* title = nullptr;
        std::vector<BKChoice*> kinds;
        QWidget* severitySection = nullptr;
        std::vector<BKChoice*> severities;
        QLineEdit* summary = nullptr;
        QLabel* summaryLimit = nullptr;
        QPlainTextEdit* details = nullptr;
        QLabel* detailsPlaceholder = nullptr;
        QLineEdit* email = nullptr;
        QLabel* emailMessage = nullptr;
        QCheckBox* diagnostics = nullptr;
        QWidget* previewLink = nullptr;
        QWidget* sendingIndicator = nullptr;
        BetaButton* cancel = nullptr;
        BetaButton* send = nullptr;
        QLabel* failure = nullptr;
        BetaButton* sendByEmail = nullptr;
        BetaButton* tryAgain = nullptr;
        QWidget* thankYou = nullptr;
        QLabel* thankYouMessage = nullptr;
        BetaButton* closeButton = nullptr;
        QScrollArea* scroll = nullptr;
    };
    PreviewSheet* sheet() const { return sheet_; }
    const Parts& parts() const { return parts_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void build();
    void applyColours();
    std::shared_ptr<FeedbackModel> model_;
    std::function<void()> close_;
    Parts parts_;
    QStackedLayout* screens_ = nullptr;
    QWidget* editingRow_ = nullptr;
    QWidget* failedRow_ = nullptr;
    bool refreshing_ = false;
    PreviewSheet* sheet_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace corvane
