/*
 * Implements file-backed fakes of the desktop interfaces. Each object keeps only a folder (and,
 * for the service, a name) and reads or writes plain files there on every call, so a test steers
 * it by writing files before a call and checks the files afterwards. Every method first appends
 * one line to the shared "calls" log through log_call, and fakeCalls reads that log back. No state
 * is held in memory, so several objects over one folder see each other's changes.
 */
#include "app/core/fake_platform.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/paths.h"

namespace quellmark::app {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only trailing newlines, carriage returns and spaces go, so "enabled\r\n" reads as "enabled";
// leading spaces stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void log_call(const std::string& folder, const std::string& line) {
  std::ofstream(paths::join(folder, "calls"), std::ios::binary | std::ios::app) << line << '\n';
}

Registration registration_from(const std::string& word) {
  if (word == "not-registered") return Registration::notRegistered;
  if (word == "enabled") return Registration::enabled;
  if (word == "requires-approval") return Registration::requiresApproval;
  if (word == "not-found") return Registration::notFound;
  if (word == "unavailable") return Registration::unavailable;
  // A word that is neither a known state nor a number leaves value at -1, because from_chars
  // leaves it unchanged on failure; -1 matches no enumerator, and serviceFrom turns it into
  // unknown.
  int value = -1;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return static_cast<Registration>(value);
}

}  // namespace

FakeAppService::FakeAppService(std::string folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

Registration FakeAppService::status() {
  const auto word = read_file(paths::join(folder_, name_));
  return word ? registration_from(trimmed(*word)) : Registration::notRegistered;
}

Result<void> FakeAppService::registerService() {
  // The call is logged before the .fail check, so a failing registration still shows up in
  // "calls"; on failure the state file is left as it was.
  log_call(folder_, "register " + name_);
  if (const auto why = read_file(paths::join(folder_, name_ + ".fail"))) return fail(Error(trimmed(*why)));
  const auto next = read_file(paths::join(folder_, name_ + ".on-register"));
  write_file(paths::join(folder_, name_), next ? trimmed(*next) : "enabled");
  return {};
}

Result<void> FakeAppService::unregisterService() {
  log_call(folder_, "unregister " + name_);
  if (const auto why = read_file(paths::join(folder_, name_ + ".fail"))) return fail(Error(trimmed(*why)));
  write_file(paths::join(folder_, name_), "not-registered");
  return {};
}

void FakeSettingsPanes::openLoginItems() { log_call(folder_, "open login items"); }
void FakeSettingsPanes::openFullDiskAccess() { log_call(folder_, "open full disk access"); }
void FakeRevealer::reveal(const std::string& path) { log_call(folder_, "reveal " + path); }
void FakeAlertSound::play() { log_call(folder_, "sound"); }

std::optional<std::vector<std::string>> FakeFolderPicker::chooseFolders() {
  log_call(folder_, "choose folders");
  const auto text = read_file(paths::join(folder_, "picker"));
  // A missing picker file is a cancel; an existing empty one yields an empty list, and blank lines
  // are skipped.
  if (!text) return std::nullopt;
  std::vector<std::string> folders;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) folders.push_back(line);
  }
  return folders;
}

std::vector<std::string> fakeCalls(const std::string& folder) {
  // A missing log gives an empty list.
  std::vector<std::string> calls;
  std::ifstream in(paths::join(folder, "calls"));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

}  // namespace quellmark::app
