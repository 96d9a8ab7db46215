/*
 * Edits hue, saturation and brightness shifts for the fixed colour bands and for colours the user
 * adds. `selectedBand` ties the parts together: it indexes `adjustments` and `buttons`, where the
 * bands come first, and custom colour i sits at kBandCount + i. The wheel and sliders write into
 * `adjustments`, then refresh() redraws the controls from it and reportChange() tells the owner.
 * Adding, sampling or deleting a custom colour calls rebuildSwatches() before refresh(), so that
 * the buttons match the list when the selection is marked. Hues are fractions of a full turn, and
 * a hue adjustment of 1 stands for an eighth of a turn.
 */
#include "Vistrel/controls/SelectiveColourView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QColor>

#include "Vistrel/colour/ColourMaths.h"
#include "Vistrel/controls/ControlsLayout.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/MainThread.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace {

const char* const kBandNames[kBandCount] = {"Red", "Orange", "Yellow", "Green", "Cyan", "Blue", "Purple", "Magenta"};

double fraction(double v) { return v - std::floor(v); }
// The shortest signed way round the hue circle, from -0.5 up to but not including 0.5. A
// difference of 0.9 gives fraction(2.4) - 0.5 = -0.1, a small step backwards instead of a long one
// forwards.
double wrappedHalf(double d) { return fraction(d + 1.5) - 0.5; }
double signOf(double v) { return v < 0 ? -1 : 1; }

std::string lowered(std::string text) {
    // Taken as unsigned char because tolower() is undefined for negative values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string percentText(double v) {
    // Values that would round to zero would otherwise print with a sign, as "+0%" or "-0%".
    if (std::abs(v) < 0.005) return "0%";
    char text[32];
    std::snprintf(text, sizeof text, "%+.0f%%", v * 100);
    return text;
}

QColor srgb(const std::vector<double>& rgb) {
    // Incomplete colour data shows as white rather than being read out of range.
    if (rgb.size() < 3) return QColor(Qt::white);
    return QColor::fromRgbF(float(std::clamp(rgb[0], 0.0, 1.0)), float(std::clamp(rgb[1], 0.0, 1.0)),
                            float(std::clamp(rgb[2], 0.0, 1.0)));
}

ScalableLabel* twoLineLabel(const std::string& text) {
    auto* label = makeThemedLabel(text, 11, fontWeight::medium);
    label->setLineBreak(platform::ui::LineBreak::wordWrap);
    label->setAlignment(platform::ui::TextAlignment::centre);
    return label;
}

}  // namespace

// Gives the wheel a dead zone around the base hue and another around the neutral radius. Outside
// them the remaining travel is stretched, so there is no jump at the border and the extremes can
// still be reached.
ColourOffset selectiveWheelSnap(double hue, ColourOffset pointer) {
    const double r = std::hypot(pointer.x, pointer.y);
    // The centre has no angle, so the base hue stands in and the hue shift comes out as 0.
    const double h = r < 1e-12 ? hue : wheelHue(pointer.x, pointer.y);
    const double f = wrappedHalf(h - hue);
    // `g` is the distance as a share of half a turn. Up to 0.024, about 4.3 degrees, the shift
    // stays 0. A quarter turn away (f = 0.25, g = 0.5) gives 0.476 / 0.976 x 0.5, about 0.244.
    const double g = std::abs(2 * f);
    double shift = 0;
    if (g >= 1) shift = signOf(f) * 0.5;
    else if (g > 0.024) shift = signOf(f) * (g - 0.024) / 0.976 * 0.5;
    // `q` runs from -1 at the centre to 1 at the rim. Radii from 0.47 to 0.53 become exactly 0.5,
    // the unchanged saturation; a radius of 0.8 gives q = 0.6 and comes out at about 0.787.
    const double q = 2 * r - 1, m = std::abs(q);
    double radius = 0.5;
    if (m >= 1) radius = q < 0 ? 0 : 1;
    else if (m > 0.06) radius = (signOf(q) * (m - 0.06) / 0.94 + 1) * 0.5;
    return wheelPosition(hue + shift, radius);
}

// Reads a wheel position as an adjustment: the angle from the base hue becomes the hue shift and
// the radius the saturation. 22.5 degrees onward at radius 0.75 is d = 0.0625, so hue 0.5 and
// saturation 0.5. Brightness is carried over from `old`.
SelectiveAdjustment selectiveWheelChange(double hue, ColourOffset position, const SelectiveAdjustment& old) {
    SelectiveAdjustment next = old;
    const double r = std::hypot(position.x, position.y);
    // At the centre the angle is undefined, so the old hue shift is kept and survives a drag
    // through full desaturation.
    if (r >= 1e-12) {
        const double d = wrappedHalf(wheelHue(position.x, position.y) - hue);
        next.hue = std::abs(d) < 1e-12 ? 0 : 8 * d;
    }
    const double s = 2 * r - 1;
    // Rounding residue is turned into an exact 0, here and for the hue, because
    // selectiveAccessibilityValue() compares with 0 exactly.
    next.saturation = std::abs(s) < 1e-12 ? 0 : s;
    return next;
}

// Centres each swatch in an equal slot and caps its width at 30. Eight in a width of 320 have
// slots of 40, the first starting at 20 - 15 = 5; ten in 240 have slots of 24 and touch.
std::vector<QRectF> swatchFrames(std::size_t count, double width) {
    std::vector<QRectF> frames;
    if (count == 0) return frames;
    const double slot = width / double(count);
    const double w = std::min(slot, 30.0);
    for (std::size_t i = 0; i < count; ++i) frames.emplace_back((i + 0.5) * slot - w / 2, 0, w, 30);
    return frames;
}

const QImage& selectiveHueDisc() {
    static const QImage disc = [] {
        QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
        for (int row = 0; row < 256; ++row) {
            for (int column = 0; column < 256; ++column) {
                // Uses pixel centres, mapped to -1 to 1 with y pointing up to suit wheelHue().
                const double x = (column + 0.5) / 128 - 1, y = 1 - (row + 0.5) / 128;
                const double d = std::hypot(x, y);
                // Points beyond the rim are pulled back onto it, so the edge keeps a proper hue.
                const double lx = x / std::max(d, 1.0), ly = y / std::max(d, 1.0);
                // (1 - d) x 128 is the distance to the rim in pixels, so the disc fades out over
                // its last pixel and is clear outside.
                const double a = std::clamp((1 - d) * 128, 0.0, 1.0);
                const double hue = std::hypot(lx, ly) < 1e-12 ? 0 : wheelHue(lx, ly);
                // Saturation rises along a smooth curve from 0 at the centre to full at 80% of the
                // radius; halfway there, at d = 0.4, it is 0.5.
                const double u = std::clamp(d / 0.8, 0.0, 1.0);
                const QColor c = hsbColour(hue, u * u * (3 - 2 * u), 1);
                // The image format is premultiplied, so the channels are scaled by alpha before
                // they are stored.
                image.setPixel(column, row,
                               qRgba(int(std::round(a * c.redF() * 255)), int(std::round(a * c.greenF() * 255)),
                                     int(std::round(a * c.blueF() * 255)), int(std::round(a * 255))));
            }
        }
        return image;
    }();
    return disc;
}

std::string selectiveAccessibilityValue(const SelectiveAdjustment& a) {
    if (a.hue == 0 && a.saturation == 0) return "Unchanged";
    char text[96];
    // One unit of hue is 45 degrees: hue 1 with saturation -0.2 reads "Hue +45 degrees, saturation
    // -20 percent".
    std::snprintf(text, sizeof text, "Hue %+.0f degrees, saturation %+.0f percent", a.hue * 45, a.saturation * 100);
    return text;
}

// Builds the controls and wires their actions, then fills them in through refresh() and
// applyTheme(). The band swatches are made here and stay at the front of `buttons`;
// rebuildSwatches() counts on that when it adds or removes custom ones behind them.
SelectiveColourView::SelectiveColourView(ColourPicking* eyedropper, View* superview) : View(superview), picker(eyedropper) {
    sectionTitle = makeThemedLabel("Specific colour shifts", 15, fontWeight::semibold);
    wheelLabel = makeThemedLabel("Red shift", 11, fontWeight::medium);
    wheelLabel->setAlignment(platform::ui::TextAlignment::centre);
    brightnessLabel = twoLineLabel("Red\nbrightness");
    saturationLabel = twoLineLabel("Red\nsaturation");
    brightnessValue = makeThemedLabel("0%", 11, fontWeight::regular);
    saturationValue = makeThemedLabel("0%", 11, fontWeight::regular);
    brightnessValue->setAlignment(platform::ui::TextAlignment::centre);
    saturationValue->setAlignment(platform::ui::TextAlignment::centre);
    customTitle = twoLineLabel("");

    swatchScroll = new View();
    swatchRow = new View();
    swatchScroll->addSubview(swatchRow);
    for (int band = 0; band < kBandCount; ++band) {
        auto* swatch = new ColourSwatchButton(static_cast<SelectiveBand>(band));
        swatch->setTitle(kBandNames[band]);
        swatch->setBordered(false);
        swatch->setButtonType(platform::ui::ButtonType::toggle);
        // The tag equals the swatch's index in `buttons` and is the value `selectedBand` takes.
        swatch->tag = band;
        swatch->accessibilityLabel = swatch->accessibilityHelp = kBandNames[band];
        setHoverHelp(std::string(kBandNames[band]), swatch);
        swatch->action = [this, band] { selectBand(band); };
        swatchRow->addSubview(swatch);
        buttons.push_back(swatch);
    }

    addButton = new ThemedButton();
    addButton->setTitle("+");
    addButton->action = [this] { addColour(); };
    addButton->accessibilityLabel = "Add custom colour";
    addButton->accessibilityHelp =
        "Add a custom colour, then use its eyedropper to pick a pixel anywhere on your displays.";
    setHoverHelp(addButton->accessibilityHelp, addButton);
    auto imageButton = [](const char* symbol, const char* description, std::function<void()> action) {
        auto* button = new ThemedButton();
        button->setImage(platform::ui::Image::symbol(symbol));
        button->setImagePosition(platform::ui::ImagePosition::imageOnly);
        button->action = std::move(action);
        button->accessibilityLabel = button->accessibilityHelp = description;
        setHoverHelp(std::string(description), button);
        return button;
    };
    dropper = imageButton("eyedropper", "Pick custom colour", [this] { pickColour(); });
    deleteButton = imageButton("trash", "Delete custom colour", [this] { deleteColour(); });

    colourWheel = new ColourWheelView();
    colourWheel->tone = WheelTone::mid;
    colourWheel->usesDirectPositions = true;
    colourWheel->showsTemperatureLabels = false;
    colourWheel->stopTemperatureLabels();
    colourWheel->previewImage = selectiveHueDisc();
    // Handlers that could run after the view is gone hold this weak token and test it before using
    // `this`.
    std::weak_ptr<int> alive = alive_;
    colourWheel->onChange = [this, alive](ColourOffset position) {
        if (!alive.expired()) wheelChanged(position);
    };
    brightness = new DeadZoneSlider();
    saturation = new DeadZoneSlider();
    saturation->showsSaturation = true;
    for (DeadZoneSlider* slider : {brightness, saturation}) {
        slider->setVertical(true);
        slider->setRange(-1, 1);
    }
    brightness->accessibilityHelp = "Make this colour lighter or darker. Double-click to reset.";
    setHoverHelp(brightness->accessibilityHelp, brightness);
    brightness->action = [this] { adjustBrightness(); };
    saturation->action = [this] { adjustSaturation(); };

    for (View* view : std::initializer_list<View*>{sectionTitle, colourWheel, wheelLabel, brightness, brightnessLabel,
                                                   brightnessValue, saturation, saturationLabel, saturationValue,
                                                   swatchScroll, addButton, dropper, deleteButton, customTitle})
        addSubview(view);
    appearance_ = platform::System::current().notificationCenter().addObserver(
        appearanceChangedNotification, [this, alive](const platform::Notification&) {
            if (!alive.expired()) applyTheme();
        });
    refresh();
    applyTheme();
}

std::string SelectiveColourView::entryName() const {
    platform::assertMainThread();
    if (selectedBand >= 0 && selectedBand < kBandCount) return kBandNames[selectedBand];
    // The subtraction is negative for a band and wraps to a huge number, so the result is used
    // only together with the test on `selectedBand` below.
    const std::size_t custom = std::size_t(selectedBand - kBandCount);
    if (selectedBand >= kBandCount && custom < customColours.size())
        return "Custom colour " + std::to_string(customColours[custom].number);
    return "Colour";
}

// The base hue in turns, from 0 to 1. A grey or white sample has no hue, which Qt reports as -1,
// so it counts as 0; that is also the case for a newly added custom colour.
double SelectiveColourView::selectedHue() const {
    platform::assertMainThread();
    if (selectedBand >= 0 && selectedBand < kBandCount)
        return bandHueDegrees(static_cast<SelectiveBand>(selectedBand)) / 360;
    const std::size_t custom = std::size_t(selectedBand - kBandCount);
    if (selectedBand < kBandCount || custom >= customColours.size()) return 0;
    const double h = srgb(customColours[custom].rgb).hsvHueF();
    return h < 0 ? 0 : h;
}

// Keeps the selection on the same custom colour by its id, since its place may have changed: one
// selected at index 2 and now at index 0 moves from kBandCount + 2 to kBandCount. If it is gone,
// the first band is selected. `adjustments`, the swatches and the other controls are not updated
// here; that is left to the caller.
void SelectiveColourView::setCustomColours(std::vector<CustomSelectiveColour> colours) {
    platform::assertMainThread();
    std::optional<std::string> selectedID;
    if (selectedBand >= kBandCount && std::size_t(selectedBand - kBandCount) < customColours.size())
        selectedID = customColours[selectedBand - kBandCount].id;
    customColours = std::move(colours);
    if (!selectedID) return;
    selectedBand = 0;
    for (std::size_t i = 0; i < customColours.size(); ++i)
        if (customColours[i].id == *selectedID) selectedBand = kBandCount + int(i);
}

// A selection is not an edit, so nothing is reported to the owner. A tag beyond the entries is
// turned into 0 by refresh().
void SelectiveColourView::selectBand(int tag) {
    platform::assertMainThread();
    if (!canApply) return;
    selectedBand = tag;
    refresh();
}

void SelectiveColourView::wheelChanged(ColourOffset position) {
    if (!canApply || selectedBand < 0 || std::size_t(selectedBand) >= adjustments.size()) return;
    // The old adjustment goes in as well, because the wheel does not determine brightness, nor the
    // hue when the position is at the centre.
    adjustments[selectedBand] = selectiveWheelChange(selectedHue(), position, adjustments[selectedBand]);
    refresh();
    reportChange();
}

void SelectiveColourView::adjustBrightness() {
    platform::assertMainThread();
    // A negative index becomes a huge unsigned number, so this one comparison refuses both ends of
    // the range.
    if (!canApply || std::size_t(selectedBand) >= adjustments.size()) return;
    SelectiveAdjustment& a = adjustments[selectedBand];
    a.brightness = brightness->editedValue(a.brightness);
    refresh();
    reportChange();
}

void SelectiveColourView::adjustSaturation() {
    platform::assertMainThread();
    if (!canApply || std::size_t(selectedBand) >= adjustments.size()) return;
    SelectiveAdjustment& a = adjustments[selectedBand];
    a.saturation = saturation->editedValue(a.saturation);
    refresh();
    reportChange();
}

void SelectiveColourView::addColour() {
    platform::assertMainThread();
    if (!canApply || customColours.size() >= kCustomColourLimit) return;
    CustomSelectiveColour colour;
    colour.id = platform::Uuid::generate().toString();
    // One above the largest number in use, not the count: with 1 deleted out of 1 and 2, the next
    // is 3, so no two colours share a name.
    int largest = 0;
    for (const auto& c : customColours) largest = std::max(largest, c.number);
    colour.number = largest + 1;
    colour.rgb = colour.sourceRGB = {1, 1, 1};
    customColours.push_back(colour);
    // Must grow together with `customColours`, as the same position is used to find both.
    adjustments.push_back({});
    selectedBand = kBandCount + int(customColours.size()) - 1;
    // Set before rebuildSwatches(), which reads it to create the new swatch transparent and then
    // calls layout(), which fades it in.
    animateSwatches = true;
    rebuildSwatches();
    refresh();
    if (onCustomChange) onCustomChange(customColours);
}

// Starts a pick for the selected custom colour. The callbacks remember its id rather than its
// index, because the list may change before a colour comes back.
void SelectiveColourView::pickColour() {
    platform::assertMainThread();
    if (!canApply || selectedBand < kBandCount || !picker) return;
    const std::size_t custom = std::size_t(selectedBand - kBandCount);
    if (custom >= customColours.size()) return;
    const std::string id = customColours[custom].id;
    std::weak_ptr<int> alive = alive_;
    picker->start(
        window(),
        [this, alive, id](std::vector<double> rgb, std::vector<double> source) {
            if (!alive.expired()) applySampledColour(id, std::move(rgb), std::move(source));
        },
        [this, alive](const std::string& message) {
            if (!alive.expired()) showPickFailure(message);
        });
}

// Stores the sample in the entry with this id and selects it, leaving its adjustment as it was. If
// the colour has been deleted or editing has been disabled in the meantime, the sample is dropped.
void SelectiveColourView::applySampledColour(const std::string& id, std::vector<double> rgb,
                                             std::vector<double> sourceRGB) {
    platform::assertMainThread();
    if (!canApply) return;
    for (std::size_t i = 0; i < customColours.size(); ++i) {
        if (customColours[i].id != id) continue;
        customColours[i].rgb = std::move(rgb);
        customColours[i].sourceRGB = std::move(sourceRGB);
        selectedBand = kBandCount + int(i);
        rebuildSwatches();
        refresh();
        if (onCustomChange) onCustomChange(customColours);
        return;
    }
}

void SelectiveColourView::showPickFailure(const std::string& message) {
    platform::assertMainThread();
    platform::ui::Window* w = window();
    // The alert is a sheet and needs a window to hang from; without one the message is dropped.
    if (!w) return;
    platform::ui::Alert alert;
    alert.messageText = "Couldn\u2019t pick that colour";
    alert.informativeText = message;
    alert.buttons = {"OK"};
    alert.beginSheetModal(*w, [](int) {});
}

void SelectiveColourView::deleteColour() {
    platform::assertMainThread();
    if (!canApply || selectedBand < kBandCount) return;
    const std::size_t custom = std::size_t(selectedBand - kBandCount);
    if (custom >= customColours.size()) return;
    // A pick may be running for this very colour, so it is stopped before the entry goes.
    if (picker) picker->cancel();
    customColours.erase(customColours.begin() + std::ptrdiff_t(custom));
    adjustments.erase(adjustments.begin() + selectedBand);
    // The index now points at the following entry, or is moved back to the last one. Deleting the
    // only custom colour selects the last band.
    selectedBand = std::min(selectedBand, int(adjustments.size()) - 1);
    animateSwatches = true;
    rebuildSwatches();
    refresh();
    if (onCustomChange) onCustomChange(customColours);
}

// A band is reported by itself with its index. For a custom colour the adjustment is first copied
// into its entry, since the owner then receives the whole list.
void SelectiveColourView::reportChange() {
    platform::assertMainThread();
    if (!canApply || std::size_t(selectedBand) >= adjustments.size()) return;
    if (selectedBand >= kBandCount) {
        const std::size_t custom = std::size_t(selectedBand - kBandCount);
        if (custom >= customColours.size()) return;
        customColours[custom].adjustment = adjustments[selectedBand];
        if (onCustomChange) onCustomChange(customColours);
        return;
    }
    if (onChange) onChange(selectedBand, adjustments[selectedBand]);
}

// Brings the number of buttons in line with the entries by working at the end of the row, then
// gives each custom button the name and colour of the entry now at its place. That is why deleting
// a colour in the middle needs no search for its button.
void SelectiveColourView::rebuildSwatches() {
    platform::assertMainThread();
    while (buttons.size() > kBandCount + customColours.size()) {
        delete buttons.back();
        buttons.pop_back();
    }
    while (buttons.size() < kBandCount + customColours.size()) {
        // The band and title given here are placeholders; the loop below sets the custom name and
        // colour.
        auto* swatch = new ColourSwatchButton(SelectiveBand::red);
        const int tag = int(buttons.size());
        swatch->setTitle("Red");
        swatch->setBordered(false);
        swatch->setButtonType(platform::ui::ButtonType::toggle);
        swatch->tag = tag;
        // Starts transparent when layout() is about to fade it in, and opaque otherwise.
        swatch->setAlphaValue(animateSwatches ? 0 : 1);
        swatch->action = [this, tag] { selectBand(tag); };
        swatchRow->addSubview(swatch);
        buttons.push_back(swatch);
    }
    for (std::size_t i = 0; i < customColours.size(); ++i) {
        ColourSwatchButton* swatch = buttons[kBandCount + i];
        const std::string name = "Custom colour " + std::to_string(customColours[i].number);
        // A sampled colour changes the swatch of an entry that already exists.
        const QColor colour = srgb(customColours[i].rgb);
        if (swatch->customColour != colour) swatch->setNeedsDisplay();
        swatch->customColour = colour;
        swatch->setTitle(name);
        swatch->accessibilityLabel = swatch->accessibilityHelp = name;
        setHoverHelp(name, swatch);
    }
    for (ColourSwatchButton* swatch : buttons) swatch->setEnabled(canApply);
    layout();
}

// Redraws the controls from `adjustments` and the selection without reporting a change, so it can
// be called after any edit.
void SelectiveColourView::refresh() {
    platform::assertMainThread();
    // An index beyond the entries falls back to the first band, which requires `adjustments` to
    // hold at least one entry.
    if (std::size_t(selectedBand) >= adjustments.size()) selectedBand = 0;
    const SelectiveAdjustment a = adjustments[selectedBand];
    const bool custom = selectedBand >= kBandCount;
    const std::string name = entryName();
    const std::string lower = lowered(name);
    const std::string shortName =
        custom && std::size_t(selectedBand - kBandCount) < customColours.size()
            ? "Custom " + std::to_string(customColours[selectedBand - kBandCount].number)
            : name;
    customTitle->setText(name);
    customTitle->setHidden(!custom);
    dropper->setHidden(!custom);
    deleteButton->setHidden(!custom);
    wheelLabel->setHidden(custom);
    addButton->setEnabled(canApply && customColours.size() < kCustomColourLimit);
    dropper->setEnabled(canApply);
    deleteButton->setEnabled(canApply);
    brightnessLabel->setText(shortName + "\nbrightness");
    saturationLabel->setText(shortName + "\nsaturation");
    wheelLabel->setText(name + " shift");
    const std::string longHelp = "Move inward to reduce the saturation (richness) of " + lower +
                                 " colours, or outward to increase it. Halfway towards " + lower +
                                 " is unchanged. Move around the circle to shift hue. Double-click or Escape resets "
                                 "hue and richness, keeping brightness.";
    sectionTitle->accessibilityHelp = longHelp;
    setHoverHelp(longHelp, sectionTitle);
    setHoverHelp("For more " + lower + " colour saturation, move towards the edge.", colourWheel);
    colourWheel->accessibilityHelp = longHelp;
    colourWheel->accessibilityLabel = name + " colour";
    colourWheel->accessibilityValue = selectiveAccessibilityValue(a);
    const std::string saturationHelp = "Up for more " + lower + " saturation, down for less. Double-click to reset.";
    saturation->accessibilityHelp = saturationHelp;
    setHoverHelp(saturationHelp, saturation);
    saturation->accessibilityLabel = name + " saturation";
    brightness->accessibilityLabel = name + " brightness";
    for (ColourSwatchButton* swatch : buttons) swatch->setOn(swatch->tag == selectedBand);

    const double t = selectedHue();
    // The base hue at half radius is the position that selectiveWheelChange() reads as hue 0 and
    // saturation 0.
    colourWheel->neutralOffset = wheelPosition(t, 0.5);
    colourWheel->snapPointerPosition = [t](ColourOffset pointer) { return selectiveWheelSnap(t, pointer); };
    // Set directly: the wheel's setter reports the change back.
    colourWheel->offset = wheelPosition(t + a.hue / 8, (a.saturation + 1) / 2);
    colourWheel->update();
    const double shifted = t + a.hue / 8;
    double c = 0.9;
    if (custom && std::size_t(selectedBand - kBandCount) < customColours.size()) {
        const double c0 = std::max(srgb(customColours[selectedBand - kBandCount].rgb).hsvSaturationF(), 0.0f);
        // Moves the sample's own saturation towards 0 or 1 by the adjusted share. From 0.4, an
        // adjustment of -0.5 gives 0.2 and one of +0.5 gives 0.7.
        c = std::clamp(a.saturation < 0 ? c0 + a.saturation * c0 : c0 + a.saturation * (1 - c0), 0.0, 1.0);
    }
    brightness->colour = hsbColour(shifted, c, 0.92);
    saturation->colour = hsbColour(shifted, 1, 1);
    // The sliders are set to the dead-zone position of a value, while the texts below show the
    // value itself.
    brightness->setValue(deadZonePosition(a.brightness));
    saturation->setValue(deadZonePosition(a.saturation));
    brightnessValue->setText(percentText(a.brightness));
    saturationValue->setText(percentText(a.saturation));
    update();
}

void SelectiveColourView::applyTheme() {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    for (ScalableLabel* label : {customTitle, sectionTitle, brightnessLabel, saturationLabel, wheelLabel})
        label->setTextColour(theme.foregroundColour());
    brightnessValue->setTextColour(theme.accentColour());
    saturationValue->setTextColour(theme.accentColour());
    wheelLabel->setAlignment(platform::ui::TextAlignment::centre);
    sectionTitle->setFont(theme.isQuenlixFamily() ? interFont(16, 517) : systemFont(15, fontWeight::semibold));
    for (View* view : subviews()) view->setNeedsDisplay();
    update();
}

// Places everything for the current width. The swatches have three cases: a running move to the
// same frames is left alone, a changed row is animated, and otherwise they are set directly.
void SelectiveColourView::layout() {
    platform::assertMainThread();
    const double w = bounds().width();
    const SelectiveColourLayout l = selectiveColourLayout(wheelDiameter, w);
    sectionTitle->setFrame(l.title);
    // The strip starts at 8 and ends at w - 38, which leaves 4 before the add button at w - 34.
    const double scrollWidth = std::max(w - 46, 20.0);
    swatchScroll->setFrame(QRectF(8, l.swatches[0].top(), scrollWidth, 30));
    // A swatch gets at least 24, so a long row can outgrow the strip: 12 swatches need 288 where
    // the strip may have 254.
    const double rowWidth = std::max(scrollWidth, 24.0 * double(buttons.size()));
    const std::vector<QRectF> frames = swatchFrames(buttons.size(), rowWidth);
    // A change of the row (a swatch added or removed) moves the swatches and
    // fades new ones in over 0.2 s; any other layout places them at once.
    const bool moving = swatchMotion_ && swatchMotion_->isRunning();
    // A resize during the move gives different frames, so this test fails and the last branch puts
    // the swatches in their new places.
    if (moving && !animateSwatches && frames == swatchTargets_) {
        // A layout pass during the move: the move carries on to the same frames.
    } else if (animateSwatches && !buttons.empty()) {
        // An earlier move is ended before the starting frames are read, so two moves do not pull
        // at the same buttons.
        if (swatchMotion_) swatchMotion_->finish();
        swatchTargets_ = frames;
        std::vector<QRectF> starts;
        std::vector<double> alphas;
        for (ColourSwatchButton* b : buttons) {
            starts.push_back(b->frame());
            alphas.push_back(b->alphaValue());
        }
        std::weak_ptr<int> alive = alive_;
        const std::vector<ColourSwatchButton*> row = buttons;
        swatchMotion_ = platform::ui::Animation::start(
            platform::System::current(), {.duration = platform::Seconds{0.2}},
            [this, alive, row, starts, alphas, frames](double p) {
                // The row was rebuilt meanwhile: those buttons are gone.
                if (alive.expired() || buttons != row) return;
                for (std::size_t i = 0; i < row.size(); ++i) {
                    const QRectF& a = starts[i];
                    const QRectF& b = frames[i];
                    row[i]->setFrame(QRectF(a.x() + (b.x() - a.x()) * p, a.y() + (b.y() - a.y()) * p,
                                               a.width() + (b.width() - a.width()) * p,
                                               a.height() + (b.height() - a.height()) * p));
                    row[i]->setAlphaValue(alphas[i] + (1 - alphas[i]) * p);
                }
            });
    } else {
        if (swatchMotion_) swatchMotion_->finish();
        swatchMotion_.reset();
        for (std::size_t i = 0; i < buttons.size(); ++i) buttons[i]->setFrame(frames[i]);
    }
    // The flag covers one layout pass; later passes place the swatches without a new animation.
    animateSwatches = false;
    double rowX = 0;
    if (selectedBand >= kBandCount && std::size_t(selectedBand) < frames.size()) {
        const QRectF selected = frames[selectedBand];
        // Shifts the row left until the selected custom swatch ends at the strip's edge: with a
        // right edge of 288 in a strip of 254 the row starts at -34. For a band the row stays at
        // 0.
        if (selected.right() > scrollWidth) rowX = scrollWidth - selected.right();
    }
    swatchRow->setFrame(QRectF(rowX, 0, rowWidth, 30));
    addButton->setFrame(QRectF(w - 34, l.swatches[0].top() + 3, 26, 24));
    // The 46 taken off makes room for the two buttons beside the title: 3 + 20 for the eyedropper
    // and 3 + 20 for the delete button.
    const QRectF title(l.wheel.left(), l.label.top(), std::max(l.wheel.width() - 46, 28.0), l.label.height());
    customTitle->setFrame(title);
    customTitle->setFont(systemFont(l.barLabelPointSize, fontWeight::medium));
    dropper->setFrame(QRectF(title.right() + 3, title.center().y() - 10, 20, 20));
    deleteButton->setFrame(dropper->frame().translated(23, 0));
    colourWheel->setFrame(l.wheel);
    wheelLabel->setFrame(l.wheelLabel);
    brightness->setFrame(l.brightness);
    saturation->setFrame(l.saturation);
    brightnessLabel->setFrame(l.label);
    saturationLabel->setFrame(l.saturationLabel);
    brightnessValue->setFrame(l.value);
    saturationValue->setFrame(l.saturationValue);
    brightnessLabel->setFont(systemFont(l.barLabelPointSize, fontWeight::medium));
    saturationLabel->setFont(systemFont(l.barLabelPointSize, fontWeight::medium));
}

}  // namespace vistrel
