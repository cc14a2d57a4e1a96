// The one table of external programs and fixed system paths the engine uses.
// macOS values are what the engine was designed against; the Linux values
// stand beside them. A test build (QUELLMARK_TEST_BUILD) may point an entry
// at a stand-in through the environment variable named in the table; a
// normal build never reads those variables.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quellmark::platform {

enum class Program {
  Eslogger,   // the sensor, found through PATH as on macOS
  Tmutil,     // local APFS snapshots
  MountApfs,  // mounting a snapshot read-only
  Umount,
  Ps,
  Sh,
  Rm,
  Find,
  Console,        // the console device whose owner is the logged-in user
  UsersRoot,      // folders below it are snapshotted with tmutil
  DataVolume,     // the volume tmutil snapshots
  SnapMountBase,  // prefix of snapshot mount points, followed by the date
  ControlSocket,  // the service's default control socket
  Systemctl,      // the app: registers the service (launchd's place on Linux)
  Pkexec,         // the app: asks the user's approval to register it
  XdgOpen,        // the app: shows a folder in the file manager
  AppSocket,      // the app: the service's socket, which no option moves
  SnapshotStore,  // root's own folder for folder copies, one folder per user id below it
  AppGroup,       // the group the installed app runs with (setgid): the service trusts its connections
  SystemBus,      // the D-Bus system bus, where the authority asks the person to confirm
  AppInstance,    // the app: the name a running copy holds, followed by its uid
};

// The path (or, for Eslogger, the bare name looked up through PATH).
std::string program_path(Program p);

// The path of the running executable, as the system reports it.
std::optional<std::string> own_executable();

// True on Linux, where a file name is any bytes: the sensor sends names that
// are not UTF-8 beside their text form, and the engine keeps their bytes.
bool names_are_bytes();

// Names of this system's terminals and desktop session hosts that are not
// among the built-in `boundaries` (which name macOS's); empty on macOS.
std::vector<std::string> system_boundaries();

// The system and the sensor, as the benchmark report names what it measured.
const char* sensor_description();

// What the service tells the app when the system gives its sensor no file
// events, naming what the user can do about it on this system.
const char* sensor_denied_message();

// What the engine adds after eslogger's event names: nothing for macOS's own
// eslogger, which takes no more; the Linux stand-in indexes the protected
// `roots` at start and, when `verbose`, says which scheduling it got.
std::vector<std::string> sensor_options(const std::vector<std::string>& roots, bool verbose);

}  // namespace quellmark::platform
