#pragma once
// The guide's text: six sections, each a title, a lead paragraph, a live
// picture of the part of the controls window it explains, a caption and a
// few titled items, in one read-only, selectable text view. The text is
// rebuilt when the width or the appearance changes, and reports where each
// section's title lies so the guide's tabs can follow. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QImage>

#include "platform/ui/View.h"

namespace platform::ui {
class TextView;
}

namespace vistrel {

enum class GuideSection { introduction, overall, colours, displays, retro, settings };
inline constexpr int kGuideSectionCount = 6;
// The section of a raw value 0 ... 5, none otherwise.
std::optional<GuideSection> guideSection(int raw);

struct GuideItem {
    const char* title;
    const char* body;
};

struct GuideSectionText {
    const char* title;
    const char* lead;
    const char* caption;
    std::vector<GuideItem> items;
};

// The six sections in order.
const std::vector<GuideSectionText>& guideContent();
inline const char* guideSectionTitle(GuideSection section) { return guideContent()[static_cast<int>(section)].title; }

// The picture of a section at a width; a null image gives none.
using GuideSnapshot = std::function<QImage(GuideSection section, double width)>;

class InstructionsContentView final : public platform::ui::View {
public:
    explicit InstructionsContentView(const QRectF& frame = {});

    platform::ui::TextView* textView = nullptr;
    GuideSnapshot snapshot;
    std::vector<std::pair<int, int>> sectionRanges;  // start and length of each title
    std::vector<double> sectionOffsets;
    double documentWidth = 0;
    bool appearanceDirty = true;
    // How many times the text was built (tests).
    int rebuilds = 0;

    // Builds the text for the view width when needed; the height it takes.
    double rebuildDocument(double width);
    void layout() override;
};

}  // namespace vistrel
