// vistrel-ui-gallery --out <folder> [--check]
// Draws every control of the themed interface kit in every state, for each
// theme and appearance, as <theme>-<appearance>.png in <folder>, with a row at
// the text-size steps -1, 0 and 3. With --check it also verifies a few pixels
// (the sheet background, a disabled title drawn at 0.35) and exits 1 when one
// is wrong. Runs in-process over a test System (temporary defaults).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/ColourSwatchButton.h"
#include "Vistrel/ui/ColourWheelView.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/ui/HandleSlider.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/TextSizeControl.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedDrawing.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "Vistrel/ui/VistrelTitleButton.h"
#include "platform/core/Defaults.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"

using namespace vistrel;
using platform::ui::View;
using platform::ui::Window;

namespace {

constexpr double kSheetWidth = 980;
// The top 850 holds the control rows, drawn as one window; the last 150 is kept for the three
// text-size rows.
constexpr double kSheetHeight = 1000;

// Draws a view's drawRect-only decoration (marks and outlines).
class Paint : public View {
public:
    // The callable runs when the view is drawn, after the code that made it has returned, so it
    // must not capture locals by reference.
    explicit Paint(std::function<void(QPainter&, const QRectF&)> draw) : draw_(std::move(draw)) {}
    // Passes the full bounds and not the area to be redrawn, so the drawing is laid out the same
    // however much is repainted.
    void drawRect(QPainter& p, const QRectF&) override { draw_(p, bounds()); }

private:
    std::function<void(QPainter&, const QRectF&)> draw_;
};

class Background : public View {
public:
    void drawRect(QPainter& p, const QRectF&) override {
        // Reads the theme at each draw, while captions take their colour once, when they are made.
        const AppTheme t = AppTheme::current();
        p.fillRect(bounds(), t.backgroundColour());
    }
};

ScalableLabel* caption(View* parent, const std::string& text, QRectF frame, double size = 10) {
    auto* label = makeThemedLabel(text, size, fontWeight::regular);
    // The colour is fixed at this moment, so the theme has to be applied before any row is built.
    label->setTextColour(AppTheme::current().secondaryColour());
    parent->addSubview(label);
    label->setFrame(frame);
    return label;
}

// A control drawn as its window's first responder, in a window of its own
// (a window has one first responder), shown as a picture.
View* focused(View* control, QSizeF size) {
    // The window lasts for this call only. What the caller gets is a picture and not the control,
    // so the title, range or items must be set before calling.
    Window window(platform::Rect(0, 0, size.width(), size.height()), platform::ui::style::titled);
    auto* background = new Background();
    window.setContentView(background);
    background->addSubview(control);
    control->setFrame(QRectF(QPointF(), size));
    window.orderFront();
    // The control has to be in the window before it can become first responder, and the snapshot
    // must come after that to show the focus.
    window.makeFirstResponder(control);
    const QImage image = window.snapshot();
    // The image is captured by value because the local one is gone by the time the view is drawn.
    return new Paint([image](QPainter& p, const QRectF& r) { p.drawImage(r.topLeft(), image); });
}

template <typename T>
T* place(View* parent, T* view, QRectF frame) {
    // Returns the view with its own type, so callers can go on to set properties that a plain View
    // lacks.
    parent->addSubview(view);
    view->setFrame(frame);
    return view;
}

struct Probes {
    // Rectangles in the root view's coordinates. The root is drawn at the sheet's origin, one
    // point to a pixel, so they can be used on the finished picture directly.
    QRectF enabledTitle, disabledTitle, background;
};

void buttonsRow(View* root, double y, Probes& probes) {
    caption(root, "Buttons", QRectF(16, y, 200, 14));
    y += 18;
    double x = 16;
    // Places one button at x, lets the callback put it into its state, then moves x past it with a
    // gap of 8.
    auto add = [&](const std::string& title, double w, auto setup) {
        auto* b = place(root, new ThemedButton(), QRectF(x, y, w, 34));
        b->setTitle(title);
        setup(*b);
        caption(root, title.empty() ? "image" : "", QRectF(x, y + 36, w, 12), 8);
        x += w + 8;
        return b;
    };
    auto* plain = add("Normal", 84, [](ThemedButton&) {});
    // This button and the disabled one below share title and size, so the check compares the same
    // letters and the dimming is what differs.
    probes.enabledTitle = plain->frame();
    // Hover and pressed are set by hand, as no pointer takes part in the drawing.
    add("Hover", 84, [](ThemedButton& b) { b.setHovering(true); });
    add("Pressed", 84, [](ThemedButton& b) { b.cell().highlighted = true; });
    add("Primary", 84, [](ThemedButton& b) { b.setPrimaryAction(true); });
    add("Subdued", 84, [](ThemedButton& b) { b.setSubduedStyle(true); });
    add("Section", 84, [](ThemedButton& b) { b.setSectionSelected(true); });
    add("On", 60, [](ThemedButton& b) {
        b.setButtonType(platform::ui::ButtonType::toggle);
        b.setOn(true);
    });
    auto* disabled = add("Normal", 84, [](ThemedButton& b) { b.setEnabled(false); });
    probes.disabledTitle = disabled->frame();
    {
        auto* b = new ThemedButton();
        b->setTitle("Focus");
        // Only the picture goes on the sheet; it takes the same space a live button of this size
        // would.
        place(root, focused(b, QSizeF(70, 34)), QRectF(x, y, 70, 34));
        x += 78;
    }
    add("Image", 90, [](ThemedButton& b) {
        b.setImage(platform::ui::Image::symbol("questionmark.circle"));
        b.setImagePosition(platform::ui::ImagePosition::imageLeading);
    });
    // Clears the buttons (34 high) and the small captions under them, which end at 48.
    y += 52;
    x = 16;
    auto* reload = place(root, new ReloadButton(), QRectF(x, y, 34, 34));
    reload->setImage(platform::ui::Image::symbol("arrow.clockwise"));
    x += 42;
    auto* busy = place(root, new ReloadButton(), QRectF(x, y, 34, 34));
    busy->setImage(platform::ui::Image::symbol("arrow.clockwise"));
    busy->setBusy(true);
    x += 42;
    auto* subduedIcon = place(root, new ThemedButton(), QRectF(x, y, 34, 34));
    subduedIcon->setSubduedStyle(true);
    subduedIcon->setImage(platform::ui::Image::symbol("questionmark.circle"));
    subduedIcon->setImagePosition(platform::ui::ImagePosition::imageOnly);
    x += 42;
    // Taller than its neighbours to leave room for the second line.
    auto* wraps = place(root, new ThemedButton(), QRectF(x, y, 110, 44));
    wraps->setTitle("A title that wraps onto two lines");
    wraps->setWrapsLabel(true);
    x += 118;
    place(root, new TextSizeControl(), QRectF(x, y, 56, 34));
    x += 64;
    place(root, new AppearanceButton(), QRectF(x, y, 34, 34));
    x += 42;
    // A second copy of the control, with just its smaller half disabled.
    auto* smallerDisabled = place(root, new TextSizeControl(), QRectF(x, y, 56, 34));
    smallerDisabled->smaller().setEnabled(false);
}

void popupRow(View* root, double y) {
    caption(root, "Pop-ups", QRectF(16, y, 200, 14));
    y += 18;
    double x = 16;
    auto add = [&](double w, auto setup) {
        auto* p = place(root, new ThemedPopup(), QRectF(x, y, w, 30));
        p->addItem("Built-in Display");
        p->addItem("Studio Display");
        setup(*p);
        x += w + 10;
    };
    add(170, [](ThemedPopup&) {});
    {
        // Gets its item before focused() takes the picture; an item added later would not show.
        auto* p = new ThemedPopup();
        p->addItem("Focused pop-up");
        place(root, focused(p, QSizeF(170, 30)), QRectF(x, y, 170, 30));
        x += 180;
    }
    add(220, [](ThemedPopup& p) {
        // The shown title replaces the selected item's text, here in the dimmed form.
        p.displayTitle = "Evening (colour filter paused)";
        p.dimmedDisplay = true;
    });
    add(150, [](ThemedPopup& p) { p.setEnabled(false); });
    // The narrowest case: 28 points leaves hardly any room for a title.
    add(28, [](ThemedPopup&) {});
}

void sliderRow(View* root, double y) {
    caption(root, "Sliders", QRectF(16, y, 200, 14));
    y += 18;
    double x = 16;
    auto themed = [&](double min, double value, auto setup) {
        auto* s = place(root, new ThemedSlider(), QRectF(x, y, 150, 26));
        s->setRange(min, 1);
        s->setValue(value);
        setup(*s);
        x += 160;
    };
    themed(0, 0.6, [](ThemedSlider&) {});
    // With a range of -1 to 1, zero lies in the middle of the track, unlike the slider before it.
    themed(-1, 0, [](ThemedSlider&) {});
    {
        auto* s = new ThemedSlider();
        s->setRange(-1, 1);
        s->setValue(-0.5);
        place(root, focused(s, QSizeF(150, 26)), QRectF(x, y, 150, 26));
        x += 160;
    }
    themed(0, 0.3, [](ThemedSlider& s) { s.setEnabled(false); });
    y += 34;
    x = 16;
    // The first two sliders have no global function and are told apart by the saturation flag; the
    // other five take functions 0 to 4.
    const std::optional<int> functions[] = {std::nullopt, std::nullopt, 0, 1, 2, 3, 4};
    for (int i = 0; i < 7; ++i) {
        auto* s = place(root, new ColourBrightnessSlider(), QRectF(x, y, 30, 120));
        s->globalFunction = functions[i];
        s->showsSaturation = i == 1;
        // Spreads the values evenly from -0.3 through 0 for the fourth slider to 0.3.
        s->setValue(0.3 * (i - 3) / 3.0);
        x += 40;
    }
    // Swatches beside the vertical sliders.
    double sx = x + 20;
    caption(root, "Swatches", QRectF(sx, y - 2, 200, 14));
    for (int b = 0; b < 8; ++b) {
        // The index doubles as the band, so b must stay below the number of bands. Indexes 1 to 4
        // each show one special state; the rest are plain.
        auto* swatch = place(root, new ColourSwatchButton(static_cast<SelectiveBand>(b)), QRectF(sx + 30 * b, y + 16, 28, 28));
        if (b == 1) swatch->setOn(true);
        if (b == 2) swatch->hovering = true;
        if (b == 3) swatch->setEnabled(false);
        if (b == 4) swatch->customColour = QColor(20, 200, 160);
    }
    // A ninth place after the loop, for the focus state, which needs a window of its own.
    place(root, focused(new ColourSwatchButton(SelectiveBand::blue), QSizeF(28, 28)), QRectF(sx + 30 * 8, y + 16, 28, 28));
    // Marks and outlines.
    const double my = y + 56;
    place(root, new Paint([](QPainter& p, const QRectF& r) { drawProductMark(p, std::nullopt, r); }), QRectF(sx, my, 70, 52));
    place(root, new Paint([](QPainter& p, const QRectF& r) { drawProductMarkGradient(p, AppTheme::current(), r); }),
          QRectF(sx + 80, my, 52, 52));
    // The same icon twice, with the flag off and then on, at offsets 28 apart.
    place(root, new Paint([](QPainter& p, const QRectF&) {
              drawThemedMarkIcon(p, productMarkPath(), AppTheme::current(), false, QPointF(2, 2));
              drawThemedMarkIcon(p, productMarkPath(), AppTheme::current(), true, QPointF(30, 2));
          }),
          QRectF(sx + 140, my + 12, 60, 28));
    place(root, new Paint([](QPainter& p, const QRectF& r) {
              // Inset by 2 so that the stroke is not cut off at the view's edge.
              drawDottedDropOutline(p, AppTheme::current().accentColour(), r.adjusted(2, 2, -2, -2));
          }),
          QRectF(sx + 206, my, 60, 52));
}

void wheelRow(View* root, double y, platform::HostTime mediaTime) {
    caption(root, "Colour wheels", QRectF(16, y, 200, 14));
    y += 18;
    double x = 16;
    for (int t = 0; t < 5; ++t) {
        auto* w = place(root, new ColourWheelView(), QRectF(x, y, 120, 120));
        w->tone = static_cast<WheelTone>(t);
        // Puts each handle at distance 0.35 and an angle of t radians, so the tones show different
        // directions: t = 0 gives (0.35, 0) and t = 1 about (0.19, 0.29).
        w->offset = ColourOffset{0.35 * std::cos(t), 0.35 * std::sin(t)};
        w->introduceTemperatureLabels(mediaTime);
        if (t == 1) {
            w->hovering = true;
            // Must come after the offset is set, because the handle's centre is computed from it.
            w->pointerLocation = w->handleCentre();
        }
        x += 130;
    }
    auto* disabled = place(root, new ColourWheelView(), QRectF(x, y, 120, 120));
    disabled->tone = WheelTone::mid;
    disabled->setEnabled(false);
    x += 130;
    // At 70 the disc inside is only 60 across, below the 62 that labels need, so this wheel shows
    // the form without labels even though they are introduced.
    auto* small = place(root, new ColourWheelView(), QRectF(x, y + 30, 70, 70));
    small->tone = WheelTone::white;
    small->introduceTemperatureLabels(mediaTime);
}

void brandRow(View* root, double y) {
    caption(root, "Header", QRectF(16, y, 200, 14));
    y += 16;
    const double width = kSheetWidth;
    // Uses the header's own layout function, so the row shows real header positions. The controls
    // come in a fixed order: feedback, reload, active, guide, text size, appearance.
    const auto placement = controlsHeaderLayout(width);
    // Every header frame is shifted by the same y - 30, which keeps the layout's spacing intact.
    // For this sheet y is 596 by now, a shift of 566.
    auto* title = place(root, new VistrelTitleButton(), placement.brand.translated(0, y - 30));
    const QRectF brand = title->frame();
    const QSizeF credit = CorvaneWorkshopHeaderCredit::naturalSize();
    place(root, new CorvaneWorkshopHeaderCredit(), QRectF(brand.right() + 8, brand.center().y() - 8, credit.width(), credit.height()));
    auto* slot = place(root, new BetaFeedbackSlot(), placement.controls[0].translated(0, y - 30));
    slot->setIconOnly(placement.feedbackIconOnly);
    auto* reload = place(root, new ReloadButton(), placement.controls[1].translated(0, y - 30));
    reload->setImage(platform::ui::Image::symbol("arrow.clockwise"));
    auto* toggle = place(root, new ThemedButton(), placement.controls[2].translated(0, y - 30));
    toggle->setTitle("Active");
    toggle->setPrimaryAction(true);
    auto* guide = place(root, new ThemedButton(), placement.controls[3].translated(0, y - 30));
    guide->setImage(platform::ui::Image::symbol("questionmark.circle"));
    guide->setImagePosition(platform::ui::ImagePosition::imageOnly);
    place(root, new TextSizeControl(), placement.controls[4].translated(0, y - 30));
    place(root, new AppearanceButton(), placement.controls[5].translated(0, y - 30));
    place(root, new CorvaneWorkshopCredit(), QRectF(16, y + 74, 220, 24));
}

// One row of text at the current step.
QImage stepRow(int step) {
    // The settings are read again from the defaults, with the new step.
    appDefaults().set(kTextSizeStepKey, step);
    // Has to follow the write above and precede the first view, as the labels and buttons take
    // their size from the step in force.
    resetThemeStateForTesting();
    Window window(platform::Rect(0, 0, kSheetWidth, 46), platform::ui::style::titled);
    auto* root = new Background();
    window.setContentView(root);
    window.makeKeyAndOrderFront();
    char text[64];
    // Rounds instead of truncating, so a product a hair below a whole percent does not show one
    // less. A scale of 0.9 gives "Step -1 (90%)".
    std::snprintf(text, sizeof text, "Step %d (%d%%)", step, static_cast<int>(std::lround(textSizeScale() * 100)));
    auto* label = makeThemedLabel(text, 12, fontWeight::regular);
    place(root, label, QRectF(16, 12, 140, 22));
    auto* b = place(root, new ThemedButton(), QRectF(170, 6, 120, 34));
    b->setTitle("Apply colours");
    auto* p = place(root, new ThemedPopup(), QRectF(300, 6, 190, 34));
    p->addItem("Built-in Display");
    auto* s = place(root, new ThemedSlider(), QRectF(500, 10, 160, 26));
    s->setValue(0.4);
    place(root, new TextSizeControl(), QRectF(670, 6, 56, 34));
    auto* w = place(root, new ScalableLabel(), QRectF(740, 12, 230, 22));
    w->setText("The quick brown fox");
    w->setFont(systemFont(12, fontWeight::semibold));
    w->setTextColour(AppTheme::current().foregroundColour());
    return window.snapshot();
}

QImage drawSheet(ThemeChoice theme, bool dark, platform::HostTime mediaTime, Probes& probes) {
    appDefaults().set(kThemeKey, toString(theme));
    appDefaults().set(kAppearanceKey, dark ? "dark" : "light");
    // Needed on each sheet: the step rows of the sheet before leave the setting at 3.
    appDefaults().set(kTextSizeStepKey, 0);
    // The order matters: write the settings, drop the state read earlier, apply, and only then
    // build views that take their colours from the current theme.
    resetThemeStateForTesting();
    applyAppearanceAndTheme();
    Window window(platform::Rect(0, 0, kSheetWidth, kSheetHeight - 150), platform::ui::style::titled);
    auto* root = new Background();
    window.setContentView(root);
    window.makeKeyAndOrderFront();
    const AppTheme t = AppTheme::current();
    auto* heading = caption(root, t.name + (t.note.empty() ? "" : " - " + t.note) + (dark ? " (dark)" : " (light)"),
                            QRectF(16, 8, 600, 20), 13);
    heading->setTextColour(t.foregroundColour());
    // A patch at the top right, clear of the heading, which ends at x = 616.
    probes.background = QRectF(kSheetWidth - 12, 4, 8, 8);
    buttonsRow(root, 34, probes);
    popupRow(root, 160);
    sliderRow(root, 222);
    wheelRow(root, 420, mediaTime);
    brandRow(root, 580);
    QImage sheet(static_cast<int>(kSheetWidth), static_cast<int>(kSheetHeight), QImage::Format_ARGB32_Premultiplied);
    sheet.fill(t.backgroundColour());
    QPainter painter(&sheet);
    // The controls are pictured before the loop below, because stepRow changes the stored step and
    // resets the theme state.
    painter.drawImage(0, 0, window.snapshot());
    double y = kSheetHeight - 150;
    // The rows start at 850, 898 and 946. Each is 46 high, so the last ends at 992, inside the
    // sheet.
    for (int step : {-1, 0, 3}) {
        painter.drawImage(0, static_cast<int>(y), stepRow(step));
        y += 48;
    }
    return sheet;
}

// Darkest contrast against the background inside a rectangle.
double contrast(const QImage& image, const QRectF& rect, QColor background) {
    double best = 0;
    // Skips 8 pixels above and below and 10 at the sides to keep the border and rounded corners
    // out. An 84 by 34 button leaves its middle 64 by 18.
    for (int y = static_cast<int>(rect.top()) + 8; y < static_cast<int>(rect.bottom()) - 8; ++y)
        for (int x = static_cast<int>(rect.left()) + 10; x < static_cast<int>(rect.right()) - 10; ++x) {
            const QColor c = image.pixelColor(x, y);
            // Adds up the three channel differences, so the result runs from 0 for the same colour
            // to 3 for black on white.
            const double d = std::abs(c.redF() - background.redF()) + std::abs(c.greenF() - background.greenF()) +
                             std::abs(c.blueF() - background.blueF());
            best = std::max(best, d);
        }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        // Takes the next argument as the folder. When "--out" comes last there is none, so it
        // falls through to the usage message.
        if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
        else if (!std::strcmp(argv[i], "--check")) check = true;
        else {
            std::fprintf(stderr, "usage: vistrel-ui-gallery --out <folder> [--check]\n");
            return 2;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: vistrel-ui-gallery --out <folder> [--check]\n");
        return 2;
    }
    // Must be set before QApplication is built, which is when Qt picks its platform. A value from
    // the caller is kept, so the gallery can also run on a real display.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QApplication::setFont(QFont("DejaVu Sans"));
    platform::testing::TestSystem system;
    platform::ui::testing::providePointer(system);
    std::filesystem::create_directories(out);
    int failures = 0;
    // The names become part of the file names; seagrass is written as "zodevizo", the same word
    // its setting is stored under.
    const std::pair<ThemeChoice, const char*> themes[] = {
        {ThemeChoice::seagrass, "zodevizo"}, {ThemeChoice::quenlix, "quenlix"}, {ThemeChoice::quenlixSoft, "quenlix-soft"}};
    for (const auto& [theme, name] : themes)
        for (bool dark : {false, true}) {
            Probes probes;
            // Labels introduced 1 s before the picture: fully visible.
            const QImage sheet = drawSheet(theme, dark, system.clock().hostReading() - platform::Seconds(1), probes);
            const std::string path = out + "/" + name + (dark ? "-dark" : "-light") + ".png";
            // A failed write ends the run at once, while a failed check is counted and the
            // remaining sheets are still drawn.
            if (!sheet.save(QString::fromStdString(path), "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            std::printf("%s\n", path.c_str());
            if (!check) continue;
            // Takes the palette by its arguments and not from the current settings, so the
            // expected colours do not depend on what drawing left stored.
            const AppTheme t = AppTheme::palette(theme, dark);
            const QColor corner = sheet.pixelColor(static_cast<int>(probes.background.x()), static_cast<int>(probes.background.y()));
            // rgb() drops the alpha, so only the three colour channels are compared.
            if (corner.rgb() != t.backgroundColour().rgb()) {
                std::fprintf(stderr, "%s: sheet background %s, expected %s\n", path.c_str(),
                             corner.name().toStdString().c_str(), t.backgroundColour().name().toStdString().c_str());
                ++failures;
            }
            // The disabled button's title against its face is about 0.35 of the enabled one's.
            const QColor face = themedButtonLook(t, {}).fill;
            const double enabled = contrast(sheet, probes.enabledTitle, face);
            const double disabled = contrast(sheet, probes.disabledTitle, face);
            // When no enabled title was found the ratio is 0, which avoids a division by zero and
            // still fails the test below.
            const double ratio = enabled > 0 ? disabled / enabled : 0;
            // The margin allows for antialiasing. Contrasts of 2.0 and 0.7 give 0.35 and pass; a
            // title that was not dimmed gives 1 and fails.
            if (ratio < 0.25 || ratio > 0.45) {
                std::fprintf(stderr, "%s: disabled title at %.2f of the enabled one, expected about 0.35\n", path.c_str(), ratio);
                ++failures;
            }
        }
    // Released here while the application and test system still exist, since those locals are
    // destroyed only as main returns.
    ControlDragSession::resetShared();
    platform::ui::Application::resetShared();
    // 1 means that a check failed; wrong arguments return 2 above.
    return failures ? 1 : 0;
}
