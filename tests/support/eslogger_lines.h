// eslogger's JSON lines, as a stand-in sensor writes them: only the keys the
// parser reads, for tests and benchmarks that feed a watch session or the
// runtime loop with scripted activity of real processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quellmark::testing::eslogger_lines {

// A process as eslogger describes it.
struct Proc {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t pgid = 0;
  std::string exe;
};

inline nlohmann::json process(const Proc& p) {
  return {{"audit_token", {{"pid", p.pid}}}, {"ppid", p.ppid}, {"group_id", p.pgid}, {"executable", {{"path", p.exe}}}};
}

inline std::string line(const char* type, nlohmann::json body, const Proc& by) {
  nlohmann::json event;
  event[type] = std::move(body);
  return nlohmann::json{{"event", std::move(event)}, {"process", process(by)}}.dump();
}

inline std::string unlink(const Proc& by, const std::string& path) {
  return line("unlink", {{"target", {{"path", path}}}}, by);
}

inline std::string rename(const Proc& by, const std::string& from, const std::string& to) {
  return line("rename", {{"source", {{"path", from}}}, {"destination", {{"existing_file", {{"path", to}}}}}}, by);
}

inline std::string create(const Proc& by, const std::string& path) {
  return line("create", {{"destination", {{"existing_file", {{"path", path}}}}}}, by);
}

// `child` forked by `parent`.
inline std::string fork(const Proc& parent, const Proc& child) {
  return line("fork", {{"child", process(child)}}, parent);
}

// `target` began running its program with the command line `args`.
inline std::string exec(const Proc& target, const std::vector<std::string>& args) {
  return line("exec", {{"target", process(target)}, {"args", args}}, target);
}

inline std::string exit(const Proc& p) { return line("exit", nlohmann::json::object(), p); }

}  // namespace quellmark::testing::eslogger_lines
