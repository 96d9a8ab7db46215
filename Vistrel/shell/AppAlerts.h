#pragma once
// The application's alerts about display problems it does not solve by
// itself, and the filters-paused alert as an interface alert. Each returns
// the alert without showing it.
#include <string>

#include "platform/ui/Alert.h"

namespace vistrel {

struct DisplayConflictNotice;

platform::ui::Alert makeFilterUnavailableAlert(const std::string& displayName, bool routingFailed);
platform::ui::Alert makeDisplayConflictAlert(const DisplayConflictNotice& notice);
platform::ui::Alert filtersPausedAlert(const std::string& reason);

}  // namespace vistrel
