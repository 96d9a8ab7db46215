/*
 * Drives start-up access as a small state machine that is advanced from three sides: a repeating
 * timer, the application becoming active, and the completion of the capture probe. Each advance
 * reads both grants anew, then prompts for a missing one, starts the probe, or finishes. The three
 * function members do the outside work and can be replaced, while the flags carry the state
 * between advances. start() must supply the ready callback first, as advance() does nothing
 * without one.
 */
#include "Vistrel/shell/PermissionCoordinator.h"

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/shell/CapturePermissionProbe.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/Application.h"

namespace vistrel {

const char* PermissionCoordinator::displayName(PermissionStep step) {
    return step == PermissionStep::accessibility ? "Accessibility" : "Screen & System Audio Recording";
}

PermissionCoordinator::PermissionCoordinator(platform::System& system, pid_t pid, std::string bundlePath)
    : system_(system), pid_(pid), bundlePath_(std::move(bundlePath)), self_(std::make_shared<PermissionCoordinator*>(this)) {
    platform::System* sys = &system_;
    // Without a Permissions service both grants read as missing, so the flow keeps waiting and
    // never reports ready.
    permissions = [sys] {
        auto* p = sys->find<platform::Permissions>();
        if (!p) return std::pair<bool, bool>{false, false};
        return std::pair<bool, bool>{p->isProcessTrusted(), p->preflightScreenCaptureAccess()};
    };
    requestPermission = [sys](PermissionStep step) {
        platform::ui::Application::shared().activate();
        auto* p = sys->find<platform::Permissions>();
        if (!p) return;
        if (step == PermissionStep::screenRecording) (void)p->requestScreenCaptureAccess();
        else (void)p->isProcessTrustedWithOptions(true);
    };
    prepareCapture = [sys](std::function<void(bool)> completion) {
        // An asynchronous task on the main thread, as the probe's steps wait for the window server.
        sys->mainRunLoop().post([sys, completion] { runCaptureConsentProbe(*sys, completion); });
    };
    // Coming back to the application, for instance from the system's settings, checks the grants
    // at once instead of at the next 0.8-second poll.
    std::weak_ptr<PermissionCoordinator*> weak = self_;
    activationObserver = system_.notificationCenter().addObserver(
        platform::ui::kApplicationDidBecomeActiveNotification, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) (*self)->advance();
        });
}

PermissionCoordinator::~PermissionCoordinator() {
    if (timer) timer->cancel();
    activationObserver.reset();
}

void PermissionCoordinator::start(std::function<void()> ready) {
    platform::assertMainThread(system_.mainRunLoop());
    // A second start keeps captureReady and the set of prompts already made. With both grants
    // present it can then finish inside this call, before start() returns.
    onReady = std::move(ready);
    completed = false;
    if (timer) timer->cancel();
    std::weak_ptr<PermissionCoordinator*> weak = self_;
    timer = system_.mainRunLoop().scheduleRepeating(kPollInterval, [weak] {
        if (auto self = weak.lock()) (*self)->advance();
    });
    advance();
}

void PermissionCoordinator::advance() {
    platform::assertMainThread(system_.mainRunLoop());
    if (completed || !onReady) return;
    auto [accessibility, screenRecording] = permissions();
    if (accessibility && screenRecording) {
        if (captureReady) {
            completed = true;
            // The timer and the stored callback are cleared before ready() runs, because the
            // callback may call start() again or destroy this object.
            if (timer) timer->cancel();
            timer.reset();
            auto ready = std::move(onReady);
            onReady = nullptr;
            std::weak_ptr<PermissionCoordinator*> alive = self_;
            ready();
            if (alive.expired()) return;  // the owner ended the flow in its callback
        } else if (!captureRequested) {
            // Stays set after the probe has begun, so later polls don't start another one while it
            // runs or after it failed.
            captureRequested = true;
            captureFailed = false;
            const std::int64_t generation = ++captureGeneration;
            std::weak_ptr<PermissionCoordinator*> weak = self_;
            prepareCapture([weak, generation](bool success) {
                auto self = weak.lock();
                // Only the completion of the latest probe counts; one from an earlier generation
                // is dropped.
                if (!self || (*self)->captureGeneration != generation) return;
                PermissionCoordinator& c = **self;
                if (success) {
                    c.captureReady = true;
                    // Finishes now rather than at the next poll.
                    c.advance();
                } else {
                    c.captureFailed = true;
                    c.logDiagnosticIfChanged();
                }
            });
        }
        logDiagnosticIfChanged();
        return;
    }
    // With neither grant the step is Accessibility; Screen Recording is asked for only once
    // Accessibility is granted.
    PermissionStep step = accessibility ? PermissionStep::screenRecording : PermissionStep::accessibility;
    // insert() reports true only for a new name, so repeated polls don't prompt again.
    if (requested.insert(displayName(step)).second) requestPermission(step);
    logDiagnosticIfChanged();
}

platform::json::Json PermissionCoordinator::diagnosticSnapshot() const {
    platform::assertMainThread(system_.mainRunLoop());
    auto [accessibility, screenRecording] = permissions();
    // The first matching condition wins, so a grant withdrawn after a failed probe shows as
    // waiting and not as captureUnavailable.
    std::string phase = completed            ? "ready"
                        : !accessibility     ? "waitingForAccessibility"
                        : !screenRecording   ? "waitingForScreenRecording"
                        : captureFailed      ? "captureUnavailable"
                                             : "preparingCapture";
    return platform::json::Json{{"accessibility", accessibility},   {"screenRecording", screenRecording},
                                {"captureRequested", captureRequested}, {"captureReady", captureReady},
                                {"controlsReady", completed},       {"phase", phase},
                                {"pid", static_cast<std::int32_t>(pid_)}, {"bundlePath", bundlePath_}};
}

void PermissionCoordinator::logDiagnosticIfChanged() {
    platform::assertMainThread(system_.mainRunLoop());
    std::string text = platform::json::compact(diagnosticSnapshot());
    // Polls come every 0.8 seconds; comparing the whole text logs a state only when something in
    // it has changed.
    if (text == lastDiagnostic) return;
    lastDiagnostic = text;
    appLog("startup access " + text);
}

}  // namespace vistrel
