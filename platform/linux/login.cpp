/*
 * Lists the login sessions on the screen seat with each one's uid, class and whether it is the
 * seat's active session, or nothing when the seat cannot be listed. The arrays sd-login returns
 * are taken into owning pointers before any result is checked, so every path frees them. Test
 * builds can read the sessions from a file instead.
 */
#include "platform/login.h"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#ifdef QUELLMARK_TEST_BUILD
#include <fstream>
#include <sstream>
#endif

namespace quellmark::platform {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

#ifdef QUELLMARK_TEST_BUILD
// Each line is seat, uid, class and state as blank-separated words; "- 1000 user active" gives an
// empty seat, uid 1000, class user, active. Shorter lines are skipped, and an unopenable file
// gives nothing.
std::optional<std::vector<LoginSession>> sessions_from_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<LoginSession> sessions;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    LoginSession s;
    std::string active;
    if (!(fields >> s.seat >> s.uid >> s.session_class >> active)) continue;
    if (s.seat == "-") s.seat.clear();
    s.active = active == "active";
    sessions.push_back(std::move(s));
  }
  return sessions;
}
#endif

}  // namespace

std::optional<std::vector<LoginSession>> login_sessions() {
#ifdef QUELLMARK_TEST_BUILD
  if (const char* file = std::getenv("QUELLMARK_TEST_LOGIN_SESSIONS"); file && *file) {
    return sessions_from_file(file);
  }
#endif
  char** raw_ids = nullptr;
  uid_t* raw_uids = nullptr;
  unsigned count = 0;
  // ENXIO: no such seat, as where logind does not run; the console device
  // answers then.
  const int listed = sd_seat_get_sessions(kScreenSeat, &raw_ids, &raw_uids, &count);
  // Owned before the check below, so a failed listing still frees both arrays.
  const std::unique_ptr<uid_t, decltype(&std::free)> uids(raw_uids, &std::free);
  std::vector<CString> ids;
  if (raw_ids) {
    for (char** id = raw_ids; *id; ++id) ids.emplace_back(*id);
    std::free(raw_ids);
  }
  if (listed < 0) return std::nullopt;

  // ENODATA: logind keeps the seat and nobody is in front of it.
  char* raw_active = nullptr;
  const int has_active = sd_seat_get_active(kScreenSeat, &raw_active, nullptr);
  const CString active(raw_active);

  std::vector<LoginSession> sessions;
  // Bounded by both the id list and count, so neither is read past the other. A class that cannot
  // be read becomes empty, and a session counts as active only when the seat reported one with
  // this very id.
  for (std::size_t i = 0; i < ids.size() && i < count; ++i) {
    char* raw_class = nullptr;
    const CString session_class(sd_session_get_class(ids[i].get(), &raw_class) >= 0 ? raw_class : nullptr);
    sessions.push_back(LoginSession{kScreenSeat, static_cast<uint32_t>(uids.get()[i]),
                                    session_class ? session_class.get() : "",
                                    has_active >= 0 && active && std::string_view(active.get()) == ids[i].get()});
  }
  return sessions;
}

}  // namespace quellmark::platform
