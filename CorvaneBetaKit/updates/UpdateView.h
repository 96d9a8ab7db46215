#pragma once
// The update window's content: the header with the application's icon, the
// caption and the stage title, the stage's body, a rule and the stage's
// buttons. It rebuilds itself whenever the model's stage changes. Main thread.
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "CorvaneBetaKit/updates/UpdateModel.h"

namespace corvane {

class BetaButton;
class KitLabel;

class UpdateView : public QWidget {
public:
    UpdateView(std::shared_ptr<UpdateModel> model, std::function<void()> close, QWidget* parent = nullptr);
    ~UpdateView() override;

    const std::shared_ptr<UpdateModel>& model() const { return model_; }
    // Shows the model's stage as it now is.
    void refresh();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {460, 200}; }

    // What tests read and press.
    struct Parts {
        KitLabel* title = nullptr;
        KitLabel* bodyText = nullptr;  // the stage's sentence (the offer's first line)
        QWidget* changes = nullptr;    // the offer's change list
        QWidget* spinner = nullptr;
        QWidget* progress = nullptr;
        std::vector<BetaButton*> buttons;  // left to right
        BetaButton* button(const QString& title) const;
    };
    const Parts& parts() const { return parts_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void buildBody(QWidget* body);
    void buildButtons(QWidget* row);
    std::shared_ptr<UpdateModel> model_;
    std::function<void()> close_;
    QWidget* content_ = nullptr;
    Parts parts_;
};

}  // namespace corvane
