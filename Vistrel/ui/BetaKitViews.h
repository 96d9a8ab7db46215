#pragma once
// The beta kit's two views that the brand header hosts: the feedback button
// and the studio's mark. The kit lies above this library, so it reaches the
// header through this interface: Vistrel's shell installs the kit's views at
// start-up; the recovery build installs none, and then the credits carry no
// mark and the feedback slot stays empty. Main thread only.
#include <memory>
#include <optional>

class QWidget;

namespace vistrel {

class BetaKitViews {
public:
    virtual ~BetaKitViews() = default;
    // The kit's feedback button, its symbol alone or with its label. The
    // caller owns it; its fitting width is its size hint.
    virtual std::unique_ptr<QWidget> makeFeedbackButton(bool iconOnly) = 0;
    // The studio's mark in the dark or light colour scheme, drawn to fit
    // whatever frame it is given.
    virtual std::unique_ptr<QWidget> makeStudioMark(bool dark) = 0;
};

// Replaces the installed views (none: the recovery build's header) and
// forgets the feedback button's measured widths.
void installBetaKitViews(std::shared_ptr<BetaKitViews> views);
// The installed views; none in the recovery build.
BetaKitViews* betaKitViews();
// The installed feedback button's fitting width in an icon-only state,
// rounded up; measured once per state and kept until other views are
// installed. None without views.
std::optional<double> feedbackButtonFittingWidth(bool iconOnly);

}  // namespace vistrel
