/*
 * Holds the guide's fixed wording and lays it out as one rich-text document inside a selectable
 * text view. A layout pass hands the view's width to the builder, which writes the sections in
 * order, asks the snapshot callback for a picture of each, and records where every title starts.
 * Those title positions are then measured against the wrapped lines to give the scroll offset of
 * each section. The costly build is skipped while the width and appearance are unchanged, but the
 * measuring is repeated on every pass. Fonts, colours and pictures are fixed into the document as
 * it is built, so a change to them shows only after another build.
 */
#include "Vistrel/controls/GuideText.h"

#include <cmath>

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "platform/core/MainThread.h"
#include "platform/ui/TextView.h"

namespace vistrel {

// The range check has to come before the cast, because the result is used as an index into the
// content. It relies on the enumerators running from 0 without gaps: 5 gives settings, while -1
// and 6 give none. A new section needs an enumerator, a higher kGuideSectionCount and an entry in
// guideContent() together.
std::optional<GuideSection> guideSection(int raw) {
    if (raw < 0 || raw >= kGuideSectionCount) return std::nullopt;
    return static_cast<GuideSection>(raw);
}

// Entries must stay in the order of GuideSection, since guideSectionTitle() and rebuildDocument()
// find them by index. Fewer entries than kGuideSectionCount would make the build loop read past
// the end of the vector. The list is created on the first call and lives until the program ends,
// so callers may keep the reference.
const std::vector<GuideSectionText>& guideContent() {
    static const std::vector<GuideSectionText> content = {
        {"Using Vistrel",
         "Start with the screen you want to change. You can match it to another display, make desktop text more "
         "comfortable, or give it a retro look.",
         "DISPLAY chooses your screen. PRESET loads a saved look for that screen.",
         {{"Choose your display",
           "Pick the screen in DISPLAY before you change anything. Every display keeps its own settings, so changing "
           "one leaves the others as they are."},
          {"Start side by side",
           "Select an external display, open Colours and choose Side by side colour match. The same pictures then "
           "appear on both screens. Compare the screen with the reference screen using several kinds of picture, "
           "such as skin, foliage, greys and dark scenes."},
          {"Save a look you like",
           "Save as\u2026 stores the colour and retro adjustments as a preset, which you can choose again later from "
           "PRESET. \u201C(modified)\u201D beside a preset marks changes you have not saved. Manage \u2192 Update "
           "Preset\u2026 saves over the preset; Save as\u2026 keeps both."}}},
        {"Overall controls",
         "Open Colours to find the five main sliders. Start here, and make small changes while comparing the two "
         "screens.",
         "Start with brightness, then warmth and colour richness.",
         {{"Brightness and Contrast",
           "Brightness lifts or lowers the whole picture; Contrast widens or narrows the distance between dark and "
           "light. Keep the detail visible in shadows and in near-white areas."},
          {"Colour saturation",
           "Raise it when colours look washed out and lower it when they look too vivid. 0% leaves colours unchanged; "
           "\u2212100% shows black and white."},
          {"Temperature and Tint",
           "Lower Temperature when a white page looks yellow and raise it when it looks blue. Moving Tint towards "
           "magenta reduces green, and the other way adds it."},
          {"Compare with your original picture",
           "Off in the top row removes the effects for a moment; Active brings them back without losing any "
           "settings."},
          {"Reset one control or start again",
           "Double-click a slider handle or a wheel\u2019s dot to reset just that control. Neutral (no changes) in "
           "PRESET removes all colour and retro adjustments of the display."}}},
        {"Colours",
         "Use these controls when the main sliders are not enough\u2014for example, when whites look right but "
         "shadows still have a green tint.",
         "Move a wheel\u2019s dot towards a colour to add that tint. Further from the centre means a stronger change.",
         {{"Choose the part of the picture",
           "The Colour shifts wheels act on Dark colours, Mid colours, Light colours, Whites or Neutral greys. When "
           "one range has an unwanted tint, move that wheel\u2019s dot away from the tint."},
          {"Keep changes gentle",
           "The centre of a wheel adds no tint. Start close to it; a double-click returns the dot to the centre."},
          {"Change a particular colour",
           "In Specific colour shifts, choose a colour, then move its dot to change its shade and colourfulness and "
           "its brightness slider to make it lighter or darker. Add a custom colour when the one you need is not "
           "there."},
          {"Brightness mapping",
           "The graph\u2019s left points are the shadows, the middle points the midtones and the right points the "
           "highlights. Raising a point brightens that part of the picture. Reset beside the title restores the "
           "straight line."}}},
        {"Manage displays",
         "Open Manage displays to arrange your screens, choose a comfortable desktop text size and browse "
         "wallpapers.",
         "Use the resolution slider for desktop text size. The A buttons in the top row change text inside Vistrel.",
         {{"Line up your screens",
           "Drag the display pictures in Drag to align, fine-tune with the arrows shown on the displays, and check "
           "where the pointer crosses from one screen to the next."},
          {"Choose a comfortable text size",
           "Move the Resolution, clarity & text size slider left for larger text or right for more workspace. The "
           "picture grows or shrinks while you drag and pauses where a size lines up with another display. Release "
           "to apply the size and let it settle."},
          {"Keep text sharp",
           "Prefer the HiDPI sizes. \u201CCurrent: HiDPI\u201D means a HiDPI size is selected; click an underlined "
           "Low Res to switch. Restore resolution returns the display to the resolution it started with."},
          {"Add an iPad",
           "A remembered USB Sidecar iPad connects automatically at start-up, before the displays are set up; keep "
           "it unlocked. + Add Sidecar iPad beside Drag to align chooses one. An iPad you disconnect yourself is not "
           "connected again automatically."},
          {"When a display connects",
           "Manage displays opens when the connected displays change. The countdown is an estimate that improves "
           "over time."},
          {"Choose a continuous wallpaper",
           "Hover over a wallpaper to preview it across your screens and click to keep it. Scroll over the "
           "thumbnails to preview others; move away to return to your wallpaper."},
          {"Match folder colours",
           "Five coloured folders are taken from the right-hand 20% of the main wallpaper and stay the same in Light "
           "and Dark modes. Off restores your manual colour. The choice follows wallpaper changes, and hover previews "
           "do not change the folders. In the Tinted icon style it also colours icons and widgets."},
          {"Add wallpaper",
           "+ Add wallpaper, or dropping an image, adds the image and applies it; use large, sharp images. \u00D7 "
           "removes a custom wallpaper, and removing the current one switches back to a supplied one."}}},
        {"Retro displays",
         "Open Retro filters and choose a style. Hover to preview it, then click to keep it. Leave retro effects off "
         "while matching the normal colours of your screens.",
         "Arcade Portrait and Landscape are designed for retro games running in full screen.",
         {{"Adjust the texture",
           "Scanlines and Phosphor grille add the lines and dots of an old screen; their sliders set the strength, "
           "and the 1\u00D7\u20134\u00D7 buttons set the spacing."},
          {"Adjust the glow and shape",
           "Glow, Screen curvature and Reflections change how light spreads and how the glass bends. Change one "
           "effect at a time."},
          {"Add motion effects", "Phosphor persistence and Flicker add movement; setting either to zero turns it off."},
          {"Choose colours",
           "Keep Original colours or pick a tint on the wheel. Some styles are always monochrome."},
          {"Add a frame",
           "Choose a frame, none, or your own transparent PNG. Frames can fade while the pointer is over them. Reset "
           "filter restores the style\u2019s own settings."}}},
        {"Settings",
         "Use the menu bar for Theme and Controls \u2192 CPU. The top row also has text-size, appearance and Reload "
         "controls.",
         "Choose the appearance and performance settings that feel comfortable on your Mac.",
         {{"Make the controls easier to read",
           "The A buttons, or + and \u2212 while Vistrel is focused, change the app\u2019s text size. The appearance "
           "icon cycles through Light, Dark and System. Theme offers Zodevizo, Quenlix and Quenlix Soft."},
          {"Choose a CPU setting",
           "In Controls \u2192 CPU, Normal runs everything. Medium keeps the options, with a 60Hz limit where "
           "supported."},
          {"Reduce activity further",
           "Lower CPU keeps Brightness, Contrast, Temperature and Tint only. Very Low CPU also limits text sizes to "
           "the system\u2019s own. Greyed-out controls return in Normal or Medium."},
          {"If a picture looks wrong",
           "Use the circular Reload arrow when a picture is duplicated or wrong, or effects have stopped. With "
           "virtual or iPad displays, Reload restarts Vistrel and its display connections. Your adjustments are "
           "kept; let the countdown finish."},
          {"If the app stops responding",
           "Control\u2013Option\u2013Command\u2013Escape removes the effects and gets your desktop back. Vistrel then "
           "offers to reopen with colour effects paused."},
          {"Send beta feedback",
           "Beta feedback at the top right, or Help \u2192 Send Beta Feedback\u2026, tells Corvane Workshop about a "
           "problem or an idea. Diagnostics are included only when ticked, and you can see the report first."},
          {"Your screen stays private",
           "The screen image is used only for the effects: it is never saved, uploaded or recorded with audio, "
           "although the system permission mentions audio. Wallpapers and comparison images you add are kept for "
           "reuse."}}},
    };
    return content;
}

// Only sets up the empty text view. The text itself comes with the first layout or
// rebuildDocument() call, which is sure to build because appearanceDirty starts out true.
InstructionsContentView::InstructionsContentView(const QRectF& frame) {
    setFrame(frame);
    textView = new platform::ui::TextView();
    // The 16 on the left and on the right make up the 32 that rebuildDocument() takes off the
    // width; change both together or the lines will wrap at the wrong place.
    textView->textContainerInset = QSizeF(16, 0);
    textView->selectable = true;
    textView->accessibilityLabel = "Vistrel guide text";
    addSubview(textView);
}

namespace guide_text_detail {

// Margins and the 4 extra between lines are fixed distances. Unlike the fonts from characters(),
// they do not grow with the text-size scale.
QTextBlockFormat paragraph(double before, double after = 0) {
    QTextBlockFormat block;
    block.setTopMargin(before);
    block.setBottomMargin(after);
    block.setLineHeight(4, QTextBlockFormat::LineDistanceHeight);
    return block;
}

// The scale is read at the moment of the call, so a size of 14 at a scale of 1.5 becomes 21. A
// later change of scale leaves existing text as it was until the document is rebuilt.
QTextCharFormat characters(double size, double weight, const QColor& colour) {
    QTextCharFormat format;
    format.setFont(themeFont(size * textSizeScale(), weight));
    format.setForeground(colour);
    return format;
}

}  // namespace guide_text_detail

// Works in two stages: the document is written again only when something changed, then the offsets
// and the height are measured on every call. The result is the full height the text needs, which
// may be more or less than the view's own height.
double InstructionsContentView::rebuildDocument(double width) {
    platform::assertMainThread();
    using guide_text_detail::characters;
    using guide_text_detail::paragraph;
    // A view 600 wide gives a text column of 568. Below 132 the column stays at 100, so a view
    // that has no size yet still gets a usable wrapping width.
    const double d = std::max(width - 32, 100.0);
    QTextDocument& document = textView->document();
    // The comparison is with the width last built, not the width last asked for, so small steps
    // add up: from 568, a change to 568.4 keeps the text and a further one to 568.6 rebuilds it.
    if (appearanceDirty || std::abs(d - documentWidth) > 0.5) {
        // Cleared before the work starts, so if the appearance is marked dirty again while the
        // snapshot callback runs, the mark survives for the next call.
        appearanceDirty = false;
        documentWidth = d;
        // The loop below appends one range per section, so without this a second build would leave
        // twelve ranges instead of six.
        sectionRanges.clear();
        ++rebuilds;
        // Read before the document is cleared, which loses the selection, and put back once the
        // new text is in place. The positions point at the same words only if the same sections
        // have pictures as before, since a picture takes up two positions: its paragraph break and
        // the image itself.
        const auto selection = textView->selectedRange();
        const AppTheme theme = AppTheme::current();
        const QColor foreground = theme.foregroundColour(), secondary = theme.secondaryColour();
        document.clear();
        QTextCursor cursor(&document);
        bool first = true;
        auto add = [&](const QTextBlockFormat& block, const std::string& text, const QTextCharFormat& format) {
            // A cleared document still contains one empty block. The first paragraph takes that
            // block over; inserting a new one would leave a blank line above the guide.
            if (first)
                cursor.setBlockFormat(block);
            else
                cursor.insertBlock(block);
            first = false;
            cursor.insertText(QString::fromStdString(text), format);
        };
        for (int s = 0; s < kGuideSectionCount; ++s) {
            const GuideSectionText& section = guideContent()[s];
            // The cursor stands at the end of the previous paragraph, and the block that add()
            // inserts takes one position. If the text so far ends at 900, the next title starts at
            // 901; the very first title reuses the existing block and starts at 0.
            const int start = first ? 0 : cursor.position() + 1;
            add(paragraph(s == 0 ? 8 : 44), section.title, characters(24, fontWeight::semibold, foreground));
            // The length is counted in UTF-16 units, as document positions are, and not in bytes:
            // a curly quote is one unit but three bytes. The first title gives the range 0, 13.
            sectionRanges.emplace_back(start, static_cast<int>(QString::fromUtf8(section.title).size()));
            add(paragraph(10), section.lead, characters(14, fontWeight::regular, foreground));
            // The picture is optional. With no callback, or a null image from it, the caption
            // directly follows the lead paragraph.
            if (snapshot) {
                const QImage picture = snapshot(static_cast<GuideSection>(s), d - 2);
                if (!picture.isNull()) {
                    const QString name = QStringLiteral("guide-picture-%1").arg(s);
                    // The image format refers to the picture only by name, so the name must differ
                    // for each section. Building again stores the new picture under the same name
                    // in place of the old one.
                    document.addResource(QTextDocument::ImageResource, QUrl(name), picture);
                    QTextImageFormat image;
                    image.setName(name);
                    // Converts pixels to layout units. An image 1100 pixels wide with a device
                    // pixel ratio of 2 is laid out 550 wide; without the division it would take
                    // twice its space on a high-density screen.
                    image.setWidth(picture.width() / picture.devicePixelRatio());
                    image.setHeight(picture.height() / picture.devicePixelRatio());
                    image.setToolTip(QString::fromUtf8(section.caption));  // the picture's description
                    // Inserts its block directly and not through add(), which is fine because the
                    // title and lead always come first, so the document's initial block is already
                    // used.
                    cursor.insertBlock(paragraph(18, 2));
                    cursor.insertImage(image);
                }
            }
            add(paragraph(7), section.caption, characters(11, fontWeight::regular, secondary));
            for (const GuideItem& item : section.items) {
                add(paragraph(22), item.title, characters(14, fontWeight::semibold, foreground));
                add(paragraph(6), item.body, characters(13, fontWeight::regular, foreground));
            }
        }
        textView->insertionPointColour = foreground;
        QColor selected = theme.accentColour();
        // The accent colour is thinned to 22% because selected text keeps the normal foreground
        // colour and has to stay readable on top of it.
        selected.setAlphaF(0.22f);
        textView->selectionBackground = selected;
        textView->selectionForeground = foreground;
        // Must precede the measurements below, as line positions and the used height depend on
        // where the lines wrap.
        textView->setTextContainerWidth(d);
        textView->setSelectedRange(selection.first, selection.second);
    }
    // Offsets: the top of each title's line less 8, not below 0.
    sectionOffsets.clear();
    // Runs even when nothing was rebuilt, and gives one offset per title in section order. A title
    // line at 500 gives 492, and one at 5 gives 0, so a jump leaves a little space above the title
    // without scrolling past the top.
    for (const auto& range : sectionRanges) sectionOffsets.push_back(std::max(textView->lineTop(range.first) - 8, 0.0));
    // Rounded up so that a fraction of the last line is not cut off, with 28 of space below it: a
    // used height of 1234.2 returns 1263.
    return std::ceil(textView->usedHeight()) + 28;
}

// The text is built first because its height depends on the width. Only the text view is resized
// here; this view keeps its own frame, so whoever places it has to make it tall enough, using the
// height from rebuildDocument().
void InstructionsContentView::layout() {
    platform::assertMainThread();
    const double height = rebuildDocument(bounds().width());
    // The text view fills at least the whole view. With a view 480 high, text needing 300 gets 480
    // and text needing 2000 gets 2000.
    textView->setFrame(QRectF(0, 0, bounds().width(), std::max(height, bounds().height())));
}

}  // namespace vistrel
