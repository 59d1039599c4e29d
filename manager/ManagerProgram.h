#pragma once
// The manager program: hand-over to a running instance, the container and its registrations, the logging,
// the main window and the message loop.

#include <QString>

#include "Logging.h"

namespace Quelmar {

class IConfiguration;
class TContainer;
class TfmMain;

// Returns the exit code: 0, also after handing over to a running instance; 1 when the start failed.
int RunManager(int argc, char** argv);

// The log file "<AppLogPath><program file name>.<yymmdd_hhnnss>.log", its folder made when missing (raises
// when that fails); levels and event types by the setting Debug. Then registers the message boxes and
// pauses for a second.
void ConfigureLogging(TContainer& container, IConfiguration& configuration);
TLoggingConfiguration BuildLoggingConfiguration(const QString& fileName, TLogLevels levels,
                                                TLogEventTypes eventTypes);
// The main window (also "TfmMain", QObject and IApplicationEvents), made the application's main form on
// creation, the flags (also IFlagsProvider, so that the catalogue finds them) and the pages, in this order;
// then builds the container.
void RegisterFMXComponents(TContainer& container);

} // namespace Quelmar
