// The live retro features behind the shell's interface: one retro pointer
// controller (made at launch, when the delegate gives its lease recorder, so
// its layer window exists before any capture decides what to exclude), the
// key sounds and the output volume, each made on first use. The pointer
// stands aside while the process's eyedropper picks.
#include <memory>

#include "Vistrel/controls/PixelColourPicker.h"
#include "Vistrel/retro/interaction/RetroCursorController.h"
#include "Vistrel/retro/interaction/RetroKeyClack.h"
#include "Vistrel/retro/interaction/RetroVolume.h"
#include "Vistrel/shell/ShellServices.h"
#include "platform/audio/Audio.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

namespace shellretro {

// Turns the pointer controller's dial into the interface's own enum, for the two dial callbacks
// below. The switch has no default and lists the four values by name; a value outside them falls
// through to the last return and reads as volume.
RetroLiveFeatures::Dial dialOf(RetroFrameDial dial) {
    switch (dial) {
        case RetroFrameDial::volume: return RetroLiveFeatures::Dial::volume;
        case RetroFrameDial::brightness: return RetroLiveFeatures::Dial::brightness;
        case RetroFrameDial::contrast: return RetroLiveFeatures::Dial::contrast;
        case RetroFrameDial::colour: return RetroLiveFeatures::Dial::colour;
    }
    return RetroLiveFeatures::Dial::volume;
}

// Each public method asserts the main thread first, because the members are made and replaced
// without a lock. The System and the eyedropper are held by reference, so both must outlive this
// object.
class ShellRetroFeatures final : public RetroLiveFeatures {
public:
    ShellRetroFeatures(platform::System& system, const PixelColourPicker& eyedropper)
        : system_(system), eyedropper_(eyedropper) {}
    // The key sounds and the volume hold the System; they go with the shell, before it does.
    ~ShellRetroFeatures() override {
        // The pointer controller goes first: it was given the plain address of the object in
        // volume_, which must still exist while the controller is being destroyed.
        pointer_.reset();
        clack_.reset();
        volume_.reset();
    }

    void stopPointer() override {
        assertOnMain();
        // Stopping never makes a controller: with none made yet there is nothing to stop.
        // stopKeyClack treats the sounds the same way.
        if (pointer_) pointer_->stop();
    }
    void stopKeyClack() override {
        assertOnMain();
        if (clack_) clack_->stop();
    }
    void installFrameCallbacks(FrameCallbacks callbacks) override {
        assertOnMain();
        // This makes the controller if there is none yet, so the callbacks can be installed before
        // any targets are set.
        RetroCursorController& p = pointer();
        p.setPowerOff(callbacks.powerOff);
        auto value = callbacks.dialValue;
        // The lambda keeps its own copy of the callback, since the parameter is gone once this
        // method returns. An unset callback reads as no value; calling an empty std::function
        // would throw.
        p.setDialValue([value](const std::string& key, RetroFrameDial dial) -> std::optional<double> {
            return value ? value(key, dialOf(dial)) : std::nullopt;
        });
        auto change = callbacks.dialChange;
        // As above, but an unset callback drops the change.
        p.setDialChange([change](const std::string& key, RetroFrameDial dial, double v) {
            if (change) change(key, dialOf(dial), v);
        });
    }
    void setPointerTargets(std::vector<PointerTarget> targets) override {
        assertOnMain();
        // An empty list with no controller returns before pointer() would make one. With a
        // controller the empty list still goes through, because that is what clears its earlier
        // targets.
        if (targets.empty() && !pointer_) return;
        std::vector<RetroCursorController::Target> converted;
        // The targets were taken by value, so the key and the isEnabled callback are moved out of
        // them. The fields are matched by position and must stay in the order that Target
        // declares.
        for (PointerTarget& t : targets)
            converted.push_back({t.frame, t.style, t.useRetroArtwork, t.framed, t.curvature, std::move(t.key), t.filter,
                                 t.frameStyle, std::move(t.isEnabled)});
        pointer().setTargets(std::move(converted));
    }
    const std::vector<KeyClackProfile>& keyClackProfiles() const override {
        assertOnMain();
        return profiles_;
    }
    const std::optional<std::string>& keyClackSelected() const override {
        assertOnMain();
        return selected_;
    }
    void setKeyClack(std::vector<KeyClackProfile> profiles, std::optional<std::string> selected) override {
        assertOnMain();
        // The stored copies are what the two getters return by reference, so a reference fetched
        // earlier shows the new contents after this call, and references to single profiles no
        // longer hold.
        profiles_ = std::move(profiles);
        selected_ = std::move(selected);
        std::vector<RetroKeyClack::Profile> converted;
        for (const KeyClackProfile& p : profiles_) converted.push_back({p.key, p.frame, p.volume});
        if (!clack_) clack_ = RetroKeyClack::makeForBundle(system_);
        // The selection is passed from the member, because the parameter was moved from above.
        clack_->update(std::move(converted), selected_);
    }
    std::optional<double> outputVolume() override {
        assertOnMain();
        RetroVolume& v = volume();
        // The refresh must come before the read, or the caller would get the value left by an
        // earlier call.
        v.refresh();
        return v.value;
    }
    bool setOutputVolume(double volume) override {
        assertOnMain();
        // The parameter hides the method of the same name, so this-> is needed to reach the volume
        // object.
        return this->volume().set(volume);
    }
    void setLeaseRecorder(std::function<bool(const std::optional<RetroCursorLease>&)> recorder) override {
        assertOnMain();
        // Stored before pointer() runs, so that a controller made by this call starts with the new
        // recorder. The assignment below covers a controller that already existed.
        recorder_ = std::move(recorder);
        pointer().recordLease = recorder_;
    }

private:
    void assertOnMain() const { platform::assertMainThread(system_.mainRunLoop()); }
    // Made on first use, over the System's audio and clock.
    RetroVolume& volume() {
        if (!volume_) {
            // The lambda holds the clock's address and not this, so the clock must last as long as
            // the volume object does.
            platform::Clock* clock = &system_.clock();
            volume_ = std::make_unique<RetroVolume>(system_.find<platform::AudioServices>(),
                                                    [clock] { return clock->uptimeReading(); });
        }
        return *volume_;
    }
    RetroCursorController& pointer() {
        if (!pointer_) {
            // Calling volume() here makes the volume object before the controller that keeps its
            // address. For that reason volume_ must not be replaced while pointer_ exists.
            pointer_ = std::make_unique<RetroCursorController>(system_, &volume());
            // Before the delegate gives its recorder this is the default below, which refuses each
            // lease by returning false.
            pointer_->recordLease = recorder_;
            const PixelColourPicker* eyedropper = &eyedropper_;
            // The flag is read at each call, so the controller sees the eyedropper's present state
            // and not the one at creation.
            pointer_->eyedropperActive = [eyedropper] { return eyedropper->active; };
        }
        return *pointer_;
    }

    platform::System& system_;
    const PixelColourPicker& eyedropper_;
    std::unique_ptr<RetroVolume> volume_;  // before the pointer, which reads it
    std::unique_ptr<RetroKeyClack> clack_;
    std::unique_ptr<RetroCursorController> pointer_;
    // No lease can be recorded before the delegate gives its recorder.
    std::function<bool(const std::optional<RetroCursorLease>&)> recorder_ = [](const std::optional<RetroCursorLease>&) {
        return false;
    };
    std::vector<KeyClackProfile> profiles_;
    std::optional<std::string> selected_;
};

}  // namespace shellretro

std::shared_ptr<RetroLiveFeatures> makeRetroLiveFeatures(platform::System& system, const PixelColourPicker& eyedropper) {
    return std::make_shared<shellretro::ShellRetroFeatures>(system, eyedropper);
}

}  // namespace vistrel
