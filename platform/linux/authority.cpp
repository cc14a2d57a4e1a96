// polkit's CheckAuthorization on the system bus, through libsystemd's
// sd-bus: one connection per question, so that any thread may ask and a
// person who takes minutes holds up only the thread that waits for them.
#include "platform/authority.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "platform/linux/proc_table.h"
#include "platform/programs.h"

namespace quellmark::platform {

namespace {

constexpr const char* kAuthority = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
// Lets polkit ask the person through their session's agent; without it a
// question that needs a password is only answered "a challenge".
constexpr uint32_t kAllowUserInteraction = 1;
// Withdrawing a request that was not answered in time waits no longer.
constexpr uint64_t kWithdrawUsec = 5'000'000;

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;

  sd_bus_error* get() { return &error_; }
  bool named(const char* name) const { return sd_bus_error_has_name(&error_, name); }
  std::string text(int r) const {
    if (error_.message != nullptr) return error_.message;
    if (error_.name != nullptr) return error_.name;
    return std::strerror(-r);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

Consent no_authority(std::string detail) { return {Answer::NoAuthority, std::move(detail)}; }

// A connection to the bus the table names, never to one the environment
// names (sd_bus_open_system would read DBUS_SYSTEM_BUS_ADDRESS).
Bus connect(std::string& why) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) {
    why = fmt::format("no bus connection: {}", std::strerror(-r));
    return nullptr;
  }
  Bus bus(raw);
  const std::string address = program_path(Program::SystemBus);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus.get(), 1)) < 0 ||
      (r = sd_bus_start(bus.get())) < 0) {
    why = fmt::format("the system bus ({}) does not answer: {}", address, std::strerror(-r));
    return nullptr;
  }
  return bus;
}

// A fresh id for each question, so that only this one is withdrawn.
std::string cancellation_id() {
  static std::atomic<uint64_t> next{0};
  return fmt::format("quellmark-{}-{}", ::getpid(), next.fetch_add(1));
}

// Takes the question off the person's screen once nobody waits for the answer.
void withdraw(sd_bus* bus, const std::string& id) {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kAuthority, kAuthorityPath, kAuthorityInterface,
                                     "CancelCheckAuthorization") < 0) {
    return;
  }
  const Message call(raw);
  if (sd_bus_message_append(call.get(), "s", id.c_str()) < 0) return;
  BusError error;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call(bus, call.get(), kWithdrawUsec, error.get(), &reply) >= 0) sd_bus_message_unref(reply);
}

// The reply (bba{ss}): authorised, a challenge, and details, of which only
// "polkit.dismissed" matters here.
Consent read_answer(sd_bus_message* reply) {
  int authorized = 0;
  int challenge = 0;
  bool dismissed = false;
  int r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
  if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "{ss}");
  while (r >= 0) {
    const char* key = nullptr;
    const char* value = nullptr;
    r = sd_bus_message_read(reply, "{ss}", &key, &value);
    if (r <= 0) break;
    if (std::string_view(key) == "polkit.dismissed" && std::string_view(value) == "true") dismissed = true;
  }
  if (r < 0) return no_authority(fmt::format("polkit's answer could not be read: {}", std::strerror(-r)));
  if (authorized) return {Answer::Confirmed, {}};
  // Allowed to ask, polkit hands back a challenge only when no agent could take it.
  if (challenge) return {Answer::NoAgent, {}};
  if (dismissed) return {Answer::Dismissed, {}};
  return {Answer::Refused, {}};
}

}  // namespace

const char* action_id(Confirmation what) {
  switch (what) {
    case Confirmation::LetContinue: return "org.quellmark.let-continue";
    case Confirmation::WeakerSettings: return "org.quellmark.weaker-settings";
  }
  return "";
}

std::optional<uint64_t> process_start_time(uint32_t pid) {
  const std::optional<std::string> line = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!line) return std::nullopt;
  return parse_start_time(*line);
}

Consent ask_person(const Asker& asker, Confirmation what, std::chrono::seconds limit) {
  std::string why;
  const Bus bus = connect(why);
  if (!bus) return no_authority(std::move(why));

  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus.get(), &raw, kAuthority, kAuthorityPath, kAuthorityInterface,
                                         "CheckAuthorization");
  if (r < 0) return no_authority(fmt::format("the question could not be made: {}", std::strerror(-r)));
  const Message call(raw);
  const std::string cancel = cancellation_id();
  // The subject is the process that connected, as polkit names one: it finds
  // the person's session, and their agent, from it.
  r = sd_bus_message_append(call.get(), "(sa{sv})", "unix-process", 3, "pid", "u", asker.pid, "start-time", "t",
                            asker.start_time, "uid", "i", static_cast<int32_t>(asker.uid));
  if (r >= 0)
    r = sd_bus_message_append(call.get(), "sa{ss}us", action_id(what), 0, kAllowUserInteraction, cancel.c_str());
  if (r < 0) return no_authority(fmt::format("the question could not be made: {}", std::strerror(-r)));

  BusError error;
  sd_bus_message* reply_raw = nullptr;
  const auto usec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  r = sd_bus_call(bus.get(), call.get(), usec, error.get(), &reply_raw);
  const Message reply(reply_raw);
  if (r == -ETIMEDOUT) {
    withdraw(bus.get(), cancel);
    return {Answer::Dismissed, {}};
  }
  if (r < 0) {
    if (error.named("org.freedesktop.PolicyKit1.Error.Cancelled")) return {Answer::Dismissed, {}};
    if (error.named("org.freedesktop.DBus.Error.ServiceUnknown") ||
        error.named("org.freedesktop.DBus.Error.NameHasNoOwner")) {
      return no_authority("polkit is not running");
    }
    return no_authority(fmt::format("polkit failed: {}", error.text(r)));
  }
  return read_answer(reply.get());
}

}  // namespace quellmark::platform
