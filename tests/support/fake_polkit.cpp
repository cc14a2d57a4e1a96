// A stand-in for polkit's authority on a test's private bus. It answers
// CheckAuthorization as the file ANSWER says when the question comes:
// "allow", "deny", "dismiss" (the person closed the request), "no-agent"
// (nothing in the session could ask), or "hold", which leaves the question
// unanswered until the file says something else. Like polkit it refuses a
// question about a subject that is not the process it claims to be (its
// start time and uid are checked against /proc) and about an action the
// policy file does not declare. One line per question goes to LOG:
// "ACTION uid=UID flags=FLAGS", or "refused: WHY"; "ready" once it serves.
//
//   quellmark-fake-polkit BUS_ADDRESS ANSWER LOG POLICY_FILE
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Held {
  sd_bus_message* call;
  std::string cancellation;
};

std::string g_answer_file;
std::string g_log_file;
std::string g_policy;
std::vector<Held> g_held;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string answer_now() {
  std::string text = read_file(g_answer_file);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void log_line(const std::string& line) {
  std::ofstream out(g_log_file, std::ios::app);
  out << line << "\n";
}

// The 22nd field of /proc/PID/stat and the real uid of /proc/PID/status.
bool subject_is(uint32_t pid, uint64_t start_time, int32_t uid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (field != std::to_string(start_time)) return false;
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) {
      std::istringstream ids(line.substr(4));
      long real = -1;
      ids >> real;
      return real == uid;
    }
  }
  return false;
}

int reply(sd_bus_message* call, std::string_view answer) {
  sd_bus_message* out = nullptr;
  int r = sd_bus_message_new_method_return(call, &out);
  if (r < 0) return r;
  const int authorized = answer == "allow";
  const int challenge = answer == "no-agent";
  r = sd_bus_message_open_container(out, 'r', "bba{ss}");
  if (r >= 0) r = sd_bus_message_append(out, "bb", authorized, challenge);
  if (r >= 0) r = sd_bus_message_open_container(out, 'a', "{ss}");
  if (r >= 0 && answer == "dismiss") r = sd_bus_message_append(out, "{ss}", "polkit.dismissed", "true");
  if (r >= 0) r = sd_bus_message_close_container(out);
  if (r >= 0) r = sd_bus_message_close_container(out);
  if (r >= 0) r = sd_bus_send(nullptr, out, nullptr);
  sd_bus_message_unref(out);
  return r;
}

int check_authorization(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* kind = nullptr;
  uint32_t pid = 0;
  uint64_t start_time = 0;
  int32_t uid = -1;
  int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_read(m, "s", &kind);
  if (r >= 0) r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r < 0) break;
    const std::string_view k(key);
    if (k == "pid") {
      r = sd_bus_message_read(m, "v", "u", &pid);
    } else if (k == "start-time") {
      r = sd_bus_message_read(m, "v", "t", &start_time);
    } else if (k == "uid") {
      r = sd_bus_message_read(m, "v", "i", &uid);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r >= 0) r = sd_bus_message_exit_container(m);
  const char* action = nullptr;
  uint32_t flags = 0;
  const char* cancellation = nullptr;
  if (r >= 0) r = sd_bus_message_read(m, "s", &action);
  if (r >= 0) r = sd_bus_message_skip(m, "a{ss}");
  if (r >= 0) r = sd_bus_message_read(m, "us", &flags, &cancellation);
  if (r < 0) return r;

  const auto refuse = [&](const std::string& why) {
    log_line("refused: " + why);
    return sd_bus_error_set(error, "org.freedesktop.PolicyKit1.Error.Failed", why.c_str());
  };
  if (std::string_view(kind) != "unix-process") return refuse("not a process");
  if (!subject_is(pid, start_time, uid)) return refuse("the subject is not the process it claims to be");
  if (g_policy.find("<action id=\"" + std::string(action) + "\">") == std::string::npos) {
    return refuse("Action " + std::string(action) + " is not registered");
  }
  log_line(std::string(action) + " uid=" + std::to_string(uid) + " flags=" + std::to_string(flags));
  const std::string answer = answer_now();
  if (answer == "hold") {
    g_held.push_back({sd_bus_message_ref(m), cancellation});
    return 1;
  }
  return reply(m, answer);
}

int cancel_check(sd_bus_message* m, void*, sd_bus_error*) {
  const char* id = nullptr;
  const int r = sd_bus_message_read(m, "s", &id);
  if (r < 0) return r;
  for (auto it = g_held.begin(); it != g_held.end(); ++it) {
    if (it->cancellation != id) continue;
    log_line("cancelled");
    sd_bus_reply_method_errorf(it->call, "org.freedesktop.PolicyKit1.Error.Cancelled", "cancelled");
    sd_bus_message_unref(it->call);
    g_held.erase(it);
    break;
  }
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kAuthority[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", check_authorization,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CancelCheckAuthorization", "s", "", cancel_check, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: quellmark-fake-polkit BUS_ADDRESS ANSWER LOG POLICY_FILE\n", stderr);
    return 2;
  }
  g_answer_file = argv[2];
  g_log_file = argv[3];
  g_policy = read_file(argv[4]);
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    std::fputs("fake polkit: no bus\n", stderr);
    return 1;
  }
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/PolicyKit1/Authority",
                               "org.freedesktop.PolicyKit1.Authority", kAuthority, nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.PolicyKit1", 0) < 0) {
    std::fputs("fake polkit: could not serve\n", stderr);
    return 1;
  }
  log_line("ready");
  while (true) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    // Held questions are answered once the file no longer says "hold".
    if (!g_held.empty()) {
      const std::string answer = answer_now();
      if (answer != "hold") {
        for (const Held& held : g_held) {
          reply(held.call, answer);
          sd_bus_message_unref(held.call);
        }
        g_held.clear();
      }
    }
    if (sd_bus_wait(bus, 20'000) < 0) return 1;
  }
}
