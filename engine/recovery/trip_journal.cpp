#include "engine/recovery/trip_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/recovery/files.h"
#include "engine/recovery/journal_codec.h"
#include "engine/recovery/root_reserve.h"

namespace quellmark::journal {

namespace {

// Records of a trip hold at most TripRecords::Limits::max_events events.
constexpr uint64_t kJournalMax = uint64_t{1} << 30;

std::string file_name(int64_t id) { return fmt::format("{}.trip", id); }

// Root's folder of journals inside the copy home, made when missing. The
// copy home must be a folder of root's that nobody else may write.
Result<UniqueFd> open_folder(const std::string& copy_home, bool create) {
  if (copy_home.empty()) return fail("no folder for the journal");
  UniqueFd home(::open(copy_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) return fail(Error::last_os().context(fmt::format("opening {}", utf8_lossy(copy_home))));
  const std::string name(kFolder);
  if (create && ::mkdirat(home.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::last_os().context(fmt::format("creating {}", name)));
  }
  UniqueFd dir(::openat(home.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail(Error::last_os().context(fmt::format("opening {}", name)));
  struct stat st {};
  for (const int fd : {home.get(), dir.get()}) {
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      return fail(Error(fmt::format("{} is not a folder of this engine's own", utf8_lossy(copy_home))));
    }
  }
  return dir;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::last_os());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A journal is written by one thread at a time: nothing else is under way
// that the file system's figures would not show.
Result<void> room_for(int fd, size_t bytes) {
  if (RootReserve().room_for(fd, bytes)) return {};
  return fail(Error::os(ENOSPC).context("keeping the space reserved for the system"));
}

}  // namespace

std::optional<TripRecord> read(const std::string& copy_home, int64_t id) {
  auto dir = open_folder(copy_home, /*create=*/false);
  if (!dir) return std::nullopt;
  const auto bytes = files::read_own_file(dir->get(), file_name(id), kJournalMax);
  if (!bytes) return std::nullopt;
  std::optional<TripRecord> record = decode(*bytes);
  if (!record || record->id != id) return std::nullopt;
  return record;
}

std::map<int64_t, int64_t> window_starts(const std::string& copy_home) {
  std::map<int64_t, int64_t> out;
  auto dir = open_folder(copy_home, /*create=*/false);
  if (!dir) return out;
  UniqueFd listed(::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0));
  DIR* listing = listed ? ::fdopendir(listed.get()) : nullptr;
  if (!listing) return out;
  (void)listed.release();
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name(e->d_name);
    if (!name.ends_with(".trip")) continue;
    int64_t id = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size() - 5, id);
    if (ec != std::errc() || end != name.data() + name.size() - 5) continue;
    // The header is at the front: a few kilobytes at most.
    const auto bytes = files::read_own_file(dir->get(), std::string(name), kHeaderBytesMax);
    if (!bytes) continue;
    const std::optional<TripRecord> header = decode_header(*bytes);
    if (header && header->id == id) out[id] = header->first_event_ms;
  }
  ::closedir(listing);
  return out;
}

void remove(const std::string& copy_home, int64_t id) {
  auto dir = open_folder(copy_home, /*create=*/false);
  if (dir) (void)::unlinkat(dir->get(), file_name(id).c_str(), 0);
}

Result<std::unique_ptr<Writer>> Writer::create(const std::string& copy_home, const TripRecord& record) {
  auto dir = open_folder(copy_home, /*create=*/true);
  if (!dir) return fail(std::move(dir.error()));
  const std::string bytes = encode(record);
  if (auto room = room_for(dir->get(), bytes.size()); !room) return fail(std::move(room.error()));

  // Written under a temporary name and put in place in one rename, so that
  // the journal of an earlier trip of the same number is never half replaced.
  const std::string name = file_name(record.id);
  const std::string temp = "." + name + ".new";
  (void)::unlinkat(dir->get(), temp.c_str(), 0);
  UniqueFd file(
      ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600));
  if (!file) return fail(Error::last_os().context("creating the journal"));
  Result<void> written = write_all(file.get(), bytes);
  if (written && ::renameat(dir->get(), temp.c_str(), dir->get(), name.c_str()) != 0) written = fail(Error::last_os());
  if (!written) {
    (void)::unlinkat(dir->get(), temp.c_str(), 0);
    return fail(std::move(written.error()).context("writing the journal"));
  }
  return std::unique_ptr<Writer>(new Writer(std::move(*dir), std::move(file)));
}

Result<void> Writer::append(const TripRecord& record, size_t from_event) {
  const std::string bytes = encode_since(record, from_event);
  if (auto room = room_for(file_.get(), bytes.size()); !room) return fail(std::move(room.error()));
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return fail(Error::last_os());
  if (auto written = write_all(file_.get(), bytes); !written) {
    // A reader must not meet half an append followed by nothing it can trust.
    (void)::ftruncate(file_.get(), st.st_size);
    return fail(std::move(written.error()).context("writing the journal"));
  }
  return {};
}

}  // namespace quellmark::journal
