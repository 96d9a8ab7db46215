#pragma once
// Service classes over a ClientCore (one per platform interface).
#include <memory>

#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"
#include "platform/display/SafeAreaInsets.h"
#include "platform/display/Screens.h"
#include "platform/display/VirtualDisplays.h"
#include "platform/sim/ClientCore.h"

namespace platform::sim {

std::shared_ptr<DisplayServices> makeClientDisplayServices(std::shared_ptr<ClientCore> core);
// Provides `services` on `system`, and their one reading (DisplayReadings) when they are this client's.
void provideClientDisplayServices(System& system, const std::shared_ptr<DisplayServices>& services);
// The display concern's services over `core` on `system`: DisplayServices and
// DisplayReadings, Screens, SafeAreaInsets, GammaTables, VirtualDisplays, and
// kScreenParametersChangedNotification posted on its NotificationCenter.
void installDisplayClientServices(System& system, const std::shared_ptr<ClientCore>& core);
std::shared_ptr<Screens> makeClientScreens(std::shared_ptr<ClientCore> core);
std::shared_ptr<SafeAreaInsets> makeClientSafeAreaInsets(std::shared_ptr<ClientCore> core);
std::shared_ptr<GammaTables> makeClientGammaTables(std::shared_ptr<ClientCore> core);
std::shared_ptr<VirtualDisplays> makeClientVirtualDisplays(std::shared_ptr<ClientCore> core);

}  // namespace platform::sim
