// The stand-in's lines must mean to the engine's real parser exactly what
// the kernel reported, whatever bytes a file name holds.
#include "platform/linux/eslogger/json_lines.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "engine/sensor/eslogger_parse.h"

namespace quellmark::linux_sensor {
namespace {

// Checks that the writer produced exactly one newline-terminated line of valid UTF-8. It then
// passes that line, without the newline, to the engine's parser. The expected events below carry
// the 7 passed here as their first field.
std::optional<SensorEvent> parse(const std::string& out) {
  EXPECT_TRUE(out.ends_with('\n'));
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line per event";
  EXPECT_TRUE(is_valid_utf8(out));
  return eslogger::parse_line(std::string_view(out).substr(0, out.size() - 1), 7);
}

// Empty both for a line that failed to parse and for one that parsed to a process event, so
// ASSERT_TRUE on the result catches either case.
std::optional<FileEvent> file_of(const std::optional<SensorEvent>& e) {
  if (!e || !std::holds_alternative<FileEvent>(*e)) return std::nullopt;
  return std::get<FileEvent>(*e);
}

// Linux names are bytes: every one comes back exactly, while each line stays
// valid UTF-8 text.
TEST(SensorJsonLines, OddFileNamesReachTheParserIntact) {
  // These names hold control characters, characters with special meaning in JSON, byte sequences
  // that are not valid UTF-8, and text spelled like a JSON escape. Each must come back byte for
  // byte.
  const std::string names[] = {
      "plain.txt",   "with blank",   "new\nline",           "cr\rhere",
      "quote\"d",    "back\\slash",  "tab\there",           "bell\x07",
      "del\x7f",     "caff\xC3\xA8", "\xF0\x9F\x98\x80.md", "bad\xFF",
      "cut\xE2\x82", "long\xC0\xAF", "sur\xED\xA0\x80",     "\\u0041",
  };
  // The executable path also holds a byte that is not UTF-8, so process fields go through the same
  // encoding as paths.
  const ProcessObject proc{.pid = 9, .ppid = 1, .pgid = 9, .exe = "/bin/odd\xFE"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The name is used both as the folder and as the leaf, so the odd bytes sit in the middle and
    // at the end of the path.
    const std::string dir = "/w/" + name;
    const std::string path = dir + "/" + name;

    std::string out;
    append_unlink(out, path, proc);
    const std::optional<FileEvent> unlink = file_of(parse(out));
    ASSERT_TRUE(unlink) << out;
    EXPECT_EQ(unlink->path, path);
    EXPECT_EQ(unlink->process.exe, proc.exe);

    out.clear();
    append_create(out, dir, name, proc);
    const std::optional<FileEvent> create = file_of(parse(out));
    ASSERT_TRUE(create) << out;
    EXPECT_EQ(create->path, path);

    out.clear();
    // Renames into /w under the same name: the parser must rebuild the destination as "/w/" plus
    // the name.
    append_rename(out, path, "/w", name, proc);
    const std::optional<FileEvent> rename = file_of(parse(out));
    ASSERT_TRUE(rename) << out;
    EXPECT_EQ(rename->path, path);
    EXPECT_EQ(rename->op, FileOp::rename("/w/" + name));
  }
}

TEST(SensorJsonLines, EveryShapeParsesToTheEventItDescribes) {
  const ProcessObject full{.pid = 42, .ppid = 7, .pgid = 40, .exe = "/usr/bin/rm"};
  // A process with no parent, no group and an empty executable must come back with those fields
  // absent, not as zeros.
  const ProcessObject bare{.pid = 43, .ppid = std::nullopt, .pgid = std::nullopt, .exe = ""};
  const ProcessInfo full_info{.pid = 42, .ppid = 7, .pgid = 40, .exe = "/usr/bin/rm", .args = std::nullopt};
  const ProcessInfo bare_info{.pid = 43, .ppid = std::nullopt, .pgid = std::nullopt, .exe = "", .args = std::nullopt};
  struct Case {
    const char* what;
    std::string line;
    SensorEvent want;
  };
  // Runs one append_* writer into a fresh string, so each case's line holds a single event.
  const auto line = [](auto&& write) {
    std::string out;
    write(out);
    return out;
  };
  // The create in "/" must join to "/top", with no doubled slash. The exec, fork and exit cases
  // expect only the first process's fields, plus the command line where one is given.
  const Case cases[] = {
      {"unlink", line([&](std::string& o) { append_unlink(o, "/w/a", full); }),
       FileEvent{7, full_info, FileOp::remove(), "/w/a"}},
      {"unlink by an unknown process", line([&](std::string& o) { append_unlink(o, "/w/a", bare); }),
       FileEvent{7, bare_info, FileOp::remove(), "/w/a"}},
      {"unlink of a folder", line([&](std::string& o) { append_unlink(o, "/w/d", full, /*folder=*/true); }),
       FileEvent{7, full_info, FileOp::remove(), "/w/d", /*folder=*/true}},
      {"rename of a folder", line([&](std::string& o) { append_rename(o, "/w/d", "/x", "d", full, /*folder=*/true); }),
       FileEvent{7, full_info, FileOp::rename("/x/d"), "/w/d", /*folder=*/true}},
      {"create in the root folder", line([&](std::string& o) { append_create(o, "/", "top", full); }),
       FileEvent{7, full_info, FileOp::create(), "/top"}},
      {"rename", line([&](std::string& o) { append_rename(o, "/w/a", "/w/.Trash", "a", full); }),
       FileEvent{7, full_info, FileOp::rename("/w/.Trash/a"), "/w/a"}},
      {"exec with its command line", line([&](std::string& o) { append_exec(o, full, std::string("rm -rf x"), bare); }),
       ProcEvent{SpawnEvent{42, 7, 40, "/usr/bin/rm", std::string("rm -rf x")}}},
      {"exec whose command line was gone", line([&](std::string& o) { append_exec(o, full, std::nullopt, bare); }),
       ProcEvent{SpawnEvent{42, 7, 40, "/usr/bin/rm", std::nullopt}}},
      {"fork", line([&](std::string& o) { append_fork(o, full, bare); }),
       ProcEvent{SpawnEvent{42, 7, 40, "/usr/bin/rm", std::nullopt, /*fork=*/true}}},
      {"exit", line([&](std::string& o) { append_exit(o, full); }), ProcEvent{ExitEvent{42}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<SensorEvent> got = parse(c.line);
    ASSERT_TRUE(got) << c.line;
    // Comparing whole SensorEvent values checks kind, process, path, operation and the folder flag
    // in one step.
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

}  // namespace
}  // namespace quellmark::linux_sensor
