#pragma once
// The shared registrations every program puts into its container, and the container it was handed.

#include "Container.h"

namespace Quelmar {

// The container handed to the last InitConfiguration or RegisterServices; null before and after
// UnregisterServices.
TContainer* Container();
// The logging, the configuration chain (registry layer over defaults over the empty end) and the run-time
// store; then builds the container. All programs call it.
void InitConfiguration(TContainer& container);
// The shared services of the manager and the service: TOpenVPNServer (also IVPNServer, a new object per
// resolve, with the arguments (std::shared_ptr<IVPNServersProvider>, QString path, bool temporary)), the
// ILocationProvider singleton, and the catalogue singleton TOpenVPNServersProvider (also named
// "serverListProvider", and IVPNServersProvider), which takes the program's IFlagsProvider when one is
// registered by its first resolve, and the client of the service TComServiceAdapter singleton (also
// IVpnComService). Then builds the container. The tray does not call it.
void RegisterServices(TContainer& container);
// Forgets the container; the program frees it.
void UnregisterServices();

} // namespace Quelmar
