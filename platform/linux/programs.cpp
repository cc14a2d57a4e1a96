#include "platform/program_entry.h"

#include <unistd.h>

#include <vector>

namespace quellmark::platform {

ProgramEntry program_entry(Program p) {
  switch (p) {
    case Program::Eslogger: return {"eslogger", nullptr};
    case Program::Tmutil: return {"/usr/bin/tmutil", "QUELLMARK_TEST_TMUTIL"};
    case Program::MountApfs: return {"/sbin/mount_apfs", "QUELLMARK_TEST_MOUNT_APFS"};
    case Program::Umount: return {"/bin/umount", "QUELLMARK_TEST_UMOUNT"};
    case Program::Ps: return {"/bin/ps", nullptr};
    case Program::Sh: return {"/bin/sh", nullptr};
    case Program::Rm: return {"rm", nullptr};
    case Program::Find: return {"find", nullptr};
    case Program::Console: return {"/dev/console", "QUELLMARK_TEST_CONSOLE"};
    case Program::UsersRoot: return {"/Users", "QUELLMARK_TEST_USERS_ROOT"};
    case Program::DataVolume: return {"/", "QUELLMARK_TEST_DATA_VOLUME"};
    case Program::SnapMountBase: return {"/run/quellmark-snap-", "QUELLMARK_TEST_SNAP_MOUNT_BASE"};
    case Program::ControlSocket: return {"/var/run/quellmark.sock", nullptr};
    case Program::Systemctl: return {"/usr/bin/systemctl", "QUELLMARK_TEST_SYSTEMCTL"};
    case Program::Pkexec: return {"/usr/bin/pkexec", "QUELLMARK_TEST_PKEXEC"};
    case Program::XdgOpen: return {"/usr/bin/xdg-open", nullptr};
    // A test build lets the app talk to a stand-in service elsewhere.
    case Program::AppSocket: return {"/var/run/quellmark.sock", "QUELLMARK_TEST_APP_SOCKET"};
    // Local snapshots stand in for these copies on macOS, and only an
    // administrator can delete those: the copies live where only root can.
    case Program::SnapshotStore: return {"/var/lib/quellmark", "QUELLMARK_TEST_SNAPSHOT_STORE"};
    // Made by the install step, which installs the app setgid to it; a test
    // build names a group a test made.
    case Program::AppGroup: return {"quellmark-app", "QUELLMARK_TEST_APP_GROUP"};
    // Never the environment's DBUS_SYSTEM_BUS_ADDRESS: a root service must
    // not ask whoever set it. A test build names a bus with a stand-in.
    case Program::SystemBus: return {"unix:path=/run/dbus/system_bus_socket", "QUELLMARK_TEST_SYSTEM_BUS"};
    // A name in the abstract socket namespace, not a file: nothing the user
    // runs can remove it while the app holds it. A test build names its own.
    case Program::AppInstance: return {"quellmark-app", "QUELLMARK_TEST_APP_INSTANCE"};
  }
  return {"", nullptr};
}

bool names_are_bytes() { return true; }

// A person's `rm -rf` in a desktop terminal runs below the terminal's server
// process (rm, bash, gnome-terminal-server, systemd --user): without these,
// the terminal server would be the actor and every window of it would stop.
// The same holds for an editor's own terminal (code), WezTerm, whose program
// is wezterm-gui, and OpenSSH 9.8 and later, where every login runs below
// sshd-session and would otherwise pool into one actor.
std::vector<std::string> system_boundaries() {
  return {
      "gnome-terminal-server", "konsole",     "xterm",       "xfce4-terminal", "tilix", "terminator", "foot", "urxvt",
      "gnome-shell",           "plasmashell", "wezterm-gui", "sshd-session",   "code"};
}

const char* sensor_description() { return "Linux, eslogger stand-in (fanotify)"; }

const char* sensor_denied_message() {
  return "Linux gives Quellmark no file events: the service must run as root on Linux 5.17 or later.";
}

std::vector<std::string> sensor_options(const std::vector<std::string>& roots, bool verbose) {
  std::vector<std::string> out;
  for (const std::string& root : roots) {
    out.push_back("--root");
    out.push_back(root);
  }
  if (verbose) out.push_back("--verbose");
  return out;
}

std::optional<std::string> own_executable() {
  std::vector<char> buf(4096);
  while (buf.size() <= (1u << 16)) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

}  // namespace quellmark::platform
