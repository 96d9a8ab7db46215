#pragma once
// Start at login for the main application: the system keeps one login-item
// record per application (by bundle identifier and location). Any thread.
#include <string>

#include "platform/core/Result.h"

namespace platform {

enum class LoginItemStatus {
    notRegistered,     // no record
    enabled,           // starts at login
    requiresApproval,  // registered, waiting for the user in System Settings
    notFound,          // the system does not know the application
};

class LoginItems {
public:
    virtual ~LoginItems() = default;
    // The main application's status, read from the system each time.
    virtual LoginItemStatus mainAppStatus() = 0;
    // Adds or removes the main application's record; the error says why not.
    virtual Status registerMainApp() = 0;
    virtual Status unregisterMainApp() = 0;
};

}  // namespace platform
