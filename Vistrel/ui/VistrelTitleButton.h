#pragma once
// The brand header's title button (mark, word mark, "Unify your space" and
// the version), and the studio credits and feedback slot beside it. The
// credits' mark and the slot's button are the beta kit's views
// (BetaKitViews); without them (the recovery build) the mark's place stays
// empty and the slot hosts nothing. Main thread only.
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "platform/core/Notifications.h"
#include "platform/ui/Button.h"
#include "platform/ui/HostingView.h"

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

// The studio's mark hosted at a fixed size in the dark or light scheme,
// centred in its frame.
class CorvaneWorkshopCreditMark : public platform::ui::HostingView {
public:
    // None without the beta kit's views.
    static CorvaneWorkshopCreditMark* make(bool dark, QSizeF size);
    bool dark() const { return dark_; }
    QSizeF markSize() const { return size_; }

private:
    CorvaneWorkshopCreditMark(std::unique_ptr<QWidget> mark, bool dark, QSizeF size);
    bool dark_;
    QSizeF size_;
};

class CorvaneWorkshopCredit : public platform::ui::View {
public:
    explicit CorvaneWorkshopCredit(const QRectF& frame = {});
    ScalableLabel& text() const { return *text_; }
    CorvaneWorkshopCreditMark* mark() const { return mark_; }
    void applyTheme();
    void layout() override;

private:
    ScalableLabel* text_;
    CorvaneWorkshopCreditMark* mark_ = nullptr;
};

class CorvaneWorkshopHeaderCredit : public platform::ui::View {
public:
    explicit CorvaneWorkshopHeaderCredit(const QRectF& frame = {});
    CorvaneWorkshopCreditMark* mark() const { return mark_; }
    // The owner's refresh on appearance changes: the mark in the new scheme.
    void setMarkDark(bool dark);
    // ceil(by) + 21 + 12 + ceil(name), by 16.
    static QSizeF naturalSize();
    void layout() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;

private:
    CorvaneWorkshopCreditMark* mark_ = nullptr;
};

// Hosts the beta kit's feedback button over its whole bounds; its help text
// is the slot's hover help.
class BetaFeedbackSlot : public platform::ui::View {
public:
    explicit BetaFeedbackSlot(const QRectF& frame = {});
    bool iconOnly() const { return iconOnly_; }
    // A different value replaces the hosted button by one in the new state.
    void setIconOnly(bool iconOnly);
    platform::ui::HostingView* host() const { return host_; }
    void layout() override;

private:
    void makeHost();
    bool iconOnly_ = false;
    platform::ui::HostingView* host_ = nullptr;
};

}  // namespace vistrel
