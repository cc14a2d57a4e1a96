// The one table of external programs and fixed system paths the engine uses.
// macOS values are what the engine was designed against; the Linux values
// stand beside them. A test build (QUELLMARK_TEST_BUILD) may point an entry
// at a stand-in through the environment variable named in the table; a
// normal build never reads those variables.
#pragma once

#include <string>
#include <vector>

namespace quellmark::platform {

enum class Program {
  Eslogger,       // the sensor, found through PATH as on macOS
  Tmutil,         // local APFS snapshots
  MountApfs,      // mounting a snapshot read-only
  Umount,
  Cp,             // clone copies ("-c" on macOS, "--reflink=auto" on Linux)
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
};

// The path (or, for Eslogger, the bare name looked up through PATH).
std::string program_path(Program p);

// True on Linux: GNU cp spells the clone attempt "--reflink=auto".
bool cp_clone_is_reflink();

// Names of this system's terminals and desktop session hosts that are not
// among the built-in `boundaries` (which name macOS's); empty on macOS.
std::vector<std::string> system_boundaries();

// The system and the sensor, as the benchmark report names what it measured.
const char* sensor_description();

}  // namespace quellmark::platform
