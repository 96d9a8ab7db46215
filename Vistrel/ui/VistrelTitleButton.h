#pragma once
// The brand header's title button (mark, word mark, "Unify your space" and
// the version), and the studio credits and feedback slot beside it. Until
// the beta kit exists the credit marks and the feedback slot host
// placeholders of the same frames. Main thread only.
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "platform/core/Notifications.h"
#include "platform/ui/Button.h"

namespace vistrel {

class VistrelTitleButton : public platform::ui::Button {
public:
    explicit VistrelTitleButton(const QRectF& frame = {});
    ScalableLabel& subtitle() const { return *subtitle_; }
    ScalableLabel& versionLabel() const { return *versionLabel_; }
    void refreshBrand();

    struct Geometry {
        TitleMarkLayout title;
        double baseline = 0;
        QRectF subtitle;
        QRectF version;
        QRectF clickable;  // icon and word mark, clipped to the bounds
    };
    Geometry geometry() const;

    void layout() override;
    View* hitTest(QPointF point) override;
    void resetCursorRects() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    ScalableLabel* subtitle_;
    ScalableLabel* versionLabel_;
    platform::ObserverToken observer_;
};

// The studio's mark until the beta kit's artwork exists: a gradient badge.
class CreditMarkPlaceholder : public platform::ui::View {
public:
    CreditMarkPlaceholder(bool dark, QSizeF size);
    bool dark;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class CorvaneWorkshopCredit : public platform::ui::View {
public:
    explicit CorvaneWorkshopCredit(const QRectF& frame = {});
    ScalableLabel& text() const { return *text_; }
    CreditMarkPlaceholder* mark() const { return mark_; }
    void applyTheme();
    void layout() override;

private:
    ScalableLabel* text_;
    CreditMarkPlaceholder* mark_ = nullptr;
};

class CorvaneWorkshopHeaderCredit : public platform::ui::View {
public:
    explicit CorvaneWorkshopHeaderCredit(const QRectF& frame = {});
    CreditMarkPlaceholder* mark() const { return mark_; }
    // ceil(by) + 21 + 12 + ceil(name), by 16.
    static QSizeF naturalSize();
    void layout() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    CreditMarkPlaceholder* mark_ = nullptr;
};

class BetaFeedbackSlot : public platform::ui::View {
public:
    explicit BetaFeedbackSlot(const QRectF& frame = {});
    bool iconOnly() const { return iconOnly_; }
    void setIconOnly(bool iconOnly);
    View* host() const { return host_; }
    void layout() override;

private:
    void makeHost();
    bool iconOnly_ = false;
    View* host_ = nullptr;
};

}  // namespace vistrel
