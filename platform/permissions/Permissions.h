#pragma once
// The privacy permissions the user grants in System Settings: Screen
// Recording, Accessibility and Input Monitoring. Each system prompt is shown
// at most once per process; the answer comes later, so a first request
// returns false. Any thread.
namespace platform {

class Permissions {
public:
    virtual ~Permissions() = default;
    // Whether the process may record the screen; never prompts.
    virtual bool preflightScreenCaptureAccess() = 0;
    // The same, but asks the user once (the system's prompt) when not granted.
    virtual bool requestScreenCaptureAccess() = 0;
    // Whether the process is trusted for Accessibility; never prompts.
    virtual bool isProcessTrusted() = 0;
    // The same, and with `prompt` shows the system's Accessibility prompt
    // once when not trusted.
    virtual bool isProcessTrustedWithOptions(bool prompt) = 0;
    // Input Monitoring (listening to key events of other applications).
    virtual bool preflightListenEventAccess() = 0;
    virtual bool requestListenEventAccess() = 0;
};

}  // namespace platform
