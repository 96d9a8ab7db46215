// The live retro features behind the shell's interface: one retro pointer
// controller (made at launch, when the delegate gives its lease recorder, so
// its layer window exists before any capture decides what to exclude), the
// shared key sounds and the shared output volume.
#include <memory>

#include "Vistrel/controls/PixelColourPicker.h"
#include "Vistrel/retro/interaction/RetroCursorController.h"
#include "Vistrel/retro/interaction/RetroKeyClack.h"
#include "Vistrel/retro/interaction/RetroVolume.h"
#include "Vistrel/shell/ShellServices.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

namespace shellretro {

RetroLiveFeatures::Dial dialOf(RetroFrameDial dial) {
    switch (dial) {
        case RetroFrameDial::volume: return RetroLiveFeatures::Dial::volume;
        case RetroFrameDial::brightness: return RetroLiveFeatures::Dial::brightness;
        case RetroFrameDial::contrast: return RetroLiveFeatures::Dial::contrast;
        case RetroFrameDial::colour: return RetroLiveFeatures::Dial::colour;
    }
    return RetroLiveFeatures::Dial::volume;
}

class ShellRetroFeatures final : public RetroLiveFeatures {
public:
    explicit ShellRetroFeatures(platform::System& system) : system_(system) {}
    // The shared key sounds and volume hold the System; they go with the shell, before it does.
    ~ShellRetroFeatures() override {
        pointer_.reset();
        if (clackStarted_) RetroKeyClack::resetShared();
        RetroVolume::resetShared();
    }

    void stopPointer() override {
        assertOnMain();
        if (pointer_) pointer_->stop();
    }
    void stopKeyClack() override {
        assertOnMain();
        if (clackStarted_) RetroKeyClack::shared().stop();
    }
    void installFrameCallbacks(FrameCallbacks callbacks) override {
        assertOnMain();
        RetroCursorController& p = pointer();
        p.setPowerOff(callbacks.powerOff);
        auto value = callbacks.dialValue;
        p.setDialValue([value](const std::string& key, RetroFrameDial dial) -> std::optional<double> {
            return value ? value(key, dialOf(dial)) : std::nullopt;
        });
        auto change = callbacks.dialChange;
        p.setDialChange([change](const std::string& key, RetroFrameDial dial, double v) {
            if (change) change(key, dialOf(dial), v);
        });
    }
    void setPointerTargets(std::vector<PointerTarget> targets) override {
        assertOnMain();
        if (targets.empty() && !pointer_) return;
        std::vector<RetroCursorController::Target> converted;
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
        profiles_ = std::move(profiles);
        selected_ = std::move(selected);
        std::vector<RetroKeyClack::Profile> converted;
        for (const KeyClackProfile& p : profiles_) converted.push_back({p.key, p.frame, p.volume});
        clackStarted_ = true;
        RetroKeyClack::shared().update(std::move(converted), selected_);
    }
    std::optional<double> outputVolume() override {
        assertOnMain();
        RetroVolume& volume = RetroVolume::shared();
        volume.refresh();
        return volume.value;
    }
    bool setOutputVolume(double volume) override {
        assertOnMain();
        return RetroVolume::shared().set(volume);
    }
    void setLeaseRecorder(std::function<bool(const std::optional<RetroCursorLease>&)> recorder) override {
        assertOnMain();
        recorder_ = std::move(recorder);
        pointer().recordLease = recorder_;
    }

private:
    void assertOnMain() const { platform::assertMainThread(system_.mainRunLoop()); }
    RetroCursorController& pointer() {
        if (!pointer_) {
            pointer_ = std::make_unique<RetroCursorController>(system_);
            pointer_->recordLease = recorder_;
            pointer_->eyedropperActive = [] { return PixelColourPicker::shared().active; };
        }
        return *pointer_;
    }

    platform::System& system_;
    std::unique_ptr<RetroCursorController> pointer_;
    // No lease can be recorded before the delegate gives its recorder.
    std::function<bool(const std::optional<RetroCursorLease>&)> recorder_ = [](const std::optional<RetroCursorLease>&) {
        return false;
    };
    std::vector<KeyClackProfile> profiles_;
    std::optional<std::string> selected_;
    bool clackStarted_ = false;
};

}  // namespace shellretro

std::shared_ptr<RetroLiveFeatures> makeRetroLiveFeatures(platform::System& system) {
    return std::make_shared<shellretro::ShellRetroFeatures>(system);
}

}  // namespace vistrel
