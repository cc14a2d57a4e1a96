// The lines the stand-in writes: one JSON object each, in the shape of
// macOS's eslogger, holding only the keys the engine's parser reads. Paths
// arrive here as raw bytes and leave as UTF-8 (invalid bytes become U+FFFD);
// a path or file name that is not UTF-8 also carries its exact bytes in
// hexadecimal beside it ("path_bytes", "filename_bytes").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellmark::linux_sensor {

// One process as a line describes it. Unknown values are left out of the
// object rather than guessed.
struct ProcessObject {
  uint32_t pid = 0;
  std::optional<uint32_t> ppid;
  std::optional<uint32_t> pgid;
  std::string exe;  // empty when unknown
};

// `bytes` as a JSON string: quotes, backslashes and control characters
// (DEL included) escaped, invalid UTF-8 replaced.
void append_json_string(std::string& out, std::string_view bytes);

// Each appends one whole line, line feed included. A folder and a name are
// kept apart where eslogger's "new_path" keeps them apart. `folder`: the
// entry deleted or moved is a folder, said as eslogger says it, by the file
// type in the file's "stat" (which holds nothing else here).
void append_unlink(std::string& out, std::string_view path, const ProcessObject& process, bool folder = false);
void append_create(std::string& out, std::string_view dir, std::string_view name, const ProcessObject& process);
void append_rename(std::string& out, std::string_view source, std::string_view dir, std::string_view name,
                   const ProcessObject& process, bool folder = false);
// `args` is the command line as one text; none leaves "args" out.
void append_exec(std::string& out, const ProcessObject& image, const std::optional<std::string>& args,
                 const ProcessObject& process);
void append_fork(std::string& out, const ProcessObject& child, const ProcessObject& process);
void append_exit(std::string& out, const ProcessObject& process);

}  // namespace quellmark::linux_sensor
