#pragma once
// The privacy permissions the user grants in System Settings. Any thread.
namespace platform {

class Permissions {
public:
    virtual ~Permissions() = default;
    // Whether the process may record the screen; never prompts.
    virtual bool preflightScreenCaptureAccess() = 0;
    // The same, but asks the user once (the system's prompt) when not granted;
    // the answer comes later, so a first request returns false.
    virtual bool requestScreenCaptureAccess() = 0;
};

}  // namespace platform
