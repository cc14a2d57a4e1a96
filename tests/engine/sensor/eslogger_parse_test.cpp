/*
 * Tests for eslogger::parse_line, which turns one line of eslogger JSON plus a caller-given
 * timestamp into an optional SensorEvent. The helpers build lines from text pieces. file() makes a
 * file object, line() wraps an event body beside a process object, and file_event() and spawn()
 * build the expected results. check() runs a table of cases and compares results through to_text.
 * Separate tests read fields directly where the text form leaves them out: the folder flag, the
 * fork flag, and exact process equality. Later tests cover strict whole-line JSON, numbers, reuse
 * of the parser's buffer across lines, parsing on several threads, and the text form itself.
 */
#include "engine/sensor/eslogger_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/sensor/events.h"

namespace quellmark {
namespace {

using eslogger::parse_line;

// The timestamp passed to every parse. Each expected FileEvent carries it as ts_ms, because the
// parser takes ts_ms from this argument and not from the line's "time" field.
constexpr uint64_t kTs = 1700000000123;

// A process object with the fields eslogger writes beside the ones the parser
// reads, so that lookups have something to skip.
const std::string kRm =
    R"({"audit_token":{"asid":1,"auid":501,"pid":501,"pidversion":3},"cdhash":"AB12","executable":{"path":"/bin/rm",)"
    R"("path_truncated":false,"stat":{"st_ino":7}},"group_id":501,"is_platform_binary":true,"ppid":1,"signing_id":"com.apple.rm","team_id":null})";

// The expected ProcessInfo for kRm. pid comes from audit_token, ppid from ppid, pgid from group_id
// and exe from executable.path. args stays empty because a process object's arguments are not
// read.
const ProcessInfo kRmInfo{.pid = 501, .ppid = 1, .pgid = 501, .exe = "/bin/rm", .args = std::nullopt};

// The path is pasted in unescaped, so callers must pass text that is already valid inside a JSON
// string. The stat with st_size carries no st_mode, so the result is never a folder.
std::string file(const std::string& path) {
  return R"({"path":")" + path + R"(","path_truncated":false,"stat":{"st_size":3}})";
}

// Puts one event under event.<type> and surrounds it with mach_time, seq_num and time fields that
// the parser must skip. type and body are inserted raw, which lets tests build deliberately broken
// lines.
std::string line(const std::string& type, const std::string& body, const std::string& process = kRm) {
  return R"({"action_type":1,"event":{")" + type + R"(":)" + body + R"(},"mach_time":99,"process":)" + process +
         R"(,"seq_num":4,"time":"2026-03-02T09:14:21.5Z"})";
}

// The folder field is left at its default. check() cannot catch a wrong folder flag anyway,
// because to_text does not print it.
SensorEvent file_event(FileOp op, std::string path) {
  return FileEvent{.ts_ms = kTs, .process = kRmInfo, .op = std::move(op), .path = std::move(path)};
}

// The fork flag is left at its default and is also absent from to_text, so a table case cannot
// tell a fork from an exec.
SensorEvent spawn(uint32_t pid, std::optional<uint32_t> ppid, std::optional<uint32_t> pgid, std::string exe,
                  std::optional<std::string> args) {
  return ProcEvent{SpawnEvent{.pid = pid, .ppid = ppid, .pgid = pgid, .exe = std::move(exe), .args = std::move(args)}};
}

struct Case {
  const char* name;
  std::string line;
  // std::nullopt means the line must be rejected.
  std::optional<SensorEvent> expected;
};

// Compares by text form, so only fields that to_text prints are checked here. That excludes the
// folder and fork flags.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto got = parse_line(c.line, kTs);
    // The parsed text is appended only when there is a result, so a rejected line never
    // dereferences an empty optional.
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.name << (got ? ": got " + to_text(*got) : std::string());
    if (got && c.expected) {
      EXPECT_EQ(to_text(*got), to_text(*c.expected)) << c.name;
    }
  }
}

// Maps each handled type to its event. unlink removes the target and ignores parent_dir. truncate,
// and close with modified true, are modifications. rename goes from source to destination, and
// create uses the destination. exec and fork take the process from target and child. exit uses the
// pid of the line's own process.
TEST(EsloggerParse, EveryEventType) {
  // pid 600 comes from audit_token and group_id 600 becomes pgid. It serves both as the exec
  // target and as the fork child.
  const std::string target =
      R"({"audit_token":{"pid":600},"ppid":501,"group_id":600,"executable":{"path":"/bin/zsh"}})";
  // exec arguments are joined with single spaces and without quoting. ["zsh","-c","rm -rf x"]
  // becomes "zsh -c rm -rf x", which loses where one argument ends and the next begins.
  check({
      {"unlink", line("unlink", R"({"parent_dir":)" + file("/p") + R"(,"target":)" + file("/p/a") + "}"),
       file_event(FileOp::remove(), "/p/a")},
      {"truncate", line("truncate", R"({"target":)" + file("/p/a") + "}"), file_event(FileOp::modify(), "/p/a")},
      {"close modified", line("close", R"({"modified":true,"target":)" + file("/p/a") + "}"),
       file_event(FileOp::modify(), "/p/a")},
      {"rename",
       line("rename", R"({"source":)" + file("/p/a") + R"(,"destination":{"existing_file":)" + file("/p/b") + "}}"),
       file_event(FileOp::rename("/p/b"), "/p/a")},
      {"create", line("create", R"({"destination":{"existing_file":)" + file("/p/new") + "}}"),
       file_event(FileOp::create(), "/p/new")},
      {"exec", line("exec", R"({"target":)" + target + R"(,"args":["zsh","-c","rm -rf x"],"cwd":)" + file("/p") + "}"),
       spawn(600, 501, 600, "/bin/zsh", "zsh -c rm -rf x")},
      {"fork, args never read", line("fork", R"({"child":)" + target + R"(,"args":["x"]})"),
       spawn(600, 501, 600, "/bin/zsh", std::nullopt)},
      {"exit", line("exit", R"({"stat":0})"), SensorEvent{ProcEvent{ExitEvent{.pid = 501}}}},
  });
}

// eslogger gives every file's stat: the file type of a deleted or moved
// entry says whether it was a folder. The text form leaves that out.
TEST(EsloggerParse, AFolderIsToldByTheFileTypeOfItsStat) {
  // Builds a file object at /p/d with the given stat text pasted in raw, so a test can vary only
  // st_mode.
  const auto entry = [](const char* stat) { return std::string(R"({"path":"/p/d","stat":)") + stat + "}"; };
  // A local Case that shadows the outer one and expects the folder flag instead of a whole event.
  struct Case {
    const char* name;
    std::string line;
    bool folder;
  };
  // folder is set only when st_mode is a JSON number of the folder kind. A missing stat or a mode
  // written as text gives false. For rename, only the source's stat counts, so a folder at the
  // destination leaves the flag false.
  const Case cases[] = {
      {"unlink of a folder", line("unlink", R"({"target":)" + entry(R"({"st_mode":16877})") + "}"), true},
      {"unlink of a file", line("unlink", R"({"target":)" + entry(R"({"st_mode":33188})") + "}"), false},
      {"unlink of a link", line("unlink", R"({"target":)" + entry(R"({"st_mode":41453})") + "}"), false},
      {"unlink with no stat", line("unlink", R"({"target":)" + file("/p/d") + "}"), false},
      {"unlink with a mode that is no number", line("unlink", R"({"target":)" + entry(R"({"st_mode":"16877"})") + "}"),
       false},
      {"rename of a folder",
       line("rename", R"({"source":)" + entry(R"({"st_mode":16877})") + R"(,"destination":{"existing_file":)" +
                          file("/p/e") + "}}"),
       true},
      {"rename onto a folder, the source a file",
       line("rename", R"({"source":)" + file("/p/d") + R"(,"destination":{"existing_file":)" +
                          entry(R"({"st_mode":16877})") + "}}"),
       false},
  };
  for (const Case& c : cases) {
    const auto got = parse_line(c.line, kTs);
    // ASSERT returns from the test, so std::get below never runs on the wrong alternative, where
    // it would throw.
    ASSERT_TRUE(got && std::holds_alternative<FileEvent>(*got)) << c.name;
    EXPECT_EQ(std::get<FileEvent>(*got).folder, c.folder) << c.name;
  }
  // A fork is a new process; an exec is the same one running something else.
  const std::string target = R"({"audit_token":{"pid":600},"ppid":501})";
  const auto fork = parse_line(line("fork", R"({"child":)" + target + "}"), kTs);
  const auto exec = parse_line(line("exec", R"({"target":)" + target + "}"), kTs);
  ASSERT_TRUE(fork && exec);
  // The fork flag is not in the text form, so it is read here directly.
  EXPECT_TRUE(std::get<SpawnEvent>(std::get<ProcEvent>(*fork)).fork);
  EXPECT_FALSE(std::get<SpawnEvent>(std::get<ProcEvent>(*exec)).fork);
}

// The Linux sensor sends a name that is not UTF-8 as text with replacement
// characters and its exact bytes in hexadecimal beside it; the engine takes
// the bytes. A malformed bytes field leaves the text standing.
TEST(EsloggerParse, ExactBytesOfNamesThatAreNotUtf8) {
  // The expected path holds the raw byte that the line's text shows as a replacement character.
  const std::string bad = std::string("/w/bad\xff.txt");
  // A process object whose executable carries path_bytes, so exe must also be taken from the bytes
  // field.
  const std::string rm_with_odd_exe =
      R"({"audit_token":{"pid":501},"ppid":1,"group_id":501,"executable":{"path":"/bin/odd\ufffd","path_bytes":"2f62696e2f6f6464fe"}})";
  const ProcessInfo odd{.pid = 501, .ppid = 1, .pgid = 501, .exe = std::string("/bin/odd\xfe"), .args = std::nullopt};
  // With filename_bytes, the bytes replace only the filename, and the text dir "/w" still gets a
  // slash before it. A bytes field of odd length ("2f7") or with non-hexadecimal digits ("zz") is
  // ignored in favour of the text path.
  check({
      {"unlink", line("unlink", R"({"target":{"path":"/w/bad\ufffd.txt","path_bytes":"2f772f626164ff2e747874"}})"),
       file_event(FileOp::remove(), bad)},
      {"create in a folder",
       line(
           "create",
           R"({"destination":{"new_path":{"dir":{"path":"/w"},"filename":"bad\ufffd.txt","filename_bytes":"626164ff2e747874"}}})"),
       file_event(FileOp::create(), bad)},
      {"malformed bytes", line("unlink", R"({"target":{"path":"/w/x","path_bytes":"2f7"}})"),
       file_event(FileOp::remove(), "/w/x")},
      {"not hexadecimal", line("unlink", R"({"target":{"path":"/w/x","path_bytes":"zz"}})"),
       file_event(FileOp::remove(), "/w/x")},
  });
  const auto exe = parse_line(line("unlink", R"({"target":{"path":"/w/x"}})", rm_with_odd_exe), kTs);
  ASSERT_TRUE(exe);
  // Compared with ProcessInfo equality rather than text, so the exact bytes of exe are checked.
  EXPECT_EQ(std::get<FileEvent>(*exe).process, odd);
}

TEST(EsloggerParse, LinesThatYieldNothing) {
  const std::string unlink_body = R"({"target":)" + file("/p/a") + "}";
  // The first group needs the whole line to be one strict JSON object: no trailing non-whitespace,
  // no second value, no form feed, no truncation, valid UTF-8 and no top-level array. The rest
  // need a non-empty event object with a known, case-sensitive type. close needs a boolean true
  // for modified, and paths must be strings. A process object is required even for exit, and an
  // exec target without a pid is unusable.
  check({
      {"empty", "", std::nullopt},
      {"plain text", "eslogger: starting", std::nullopt},
      {"trailing characters", line("unlink", unlink_body) + " x", std::nullopt},
      {"two values", line("unlink", unlink_body) + "{}", std::nullopt},
      {"form feed is not JSON white space", line("unlink", unlink_body) + "\f", std::nullopt},
      {"truncated", line("unlink", unlink_body).substr(0, 40), std::nullopt},
      {"invalid UTF-8", line("unlink", R"({"target":)" + file("/p/\xff") + "}"), std::nullopt},
      {"top level array", "[" + line("unlink", unlink_body) + "]", std::nullopt},
      {"event empty", R"({"event":{},"process":)" + kRm + "}", std::nullopt},
      {"event not an object", R"({"event":"unlink","process":)" + kRm + "}", std::nullopt},
      {"no event", R"({"process":)" + kRm + "}", std::nullopt},
      {"unknown type", line("open", R"({"file":)" + file("/p/a") + "}"), std::nullopt},
      {"type is case-sensitive", line("Unlink", unlink_body), std::nullopt},
      {"close not modified", line("close", R"({"modified":false,"target":)" + file("/p/a") + "}"), std::nullopt},
      {"close without modified", line("close", R"({"target":)" + file("/p/a") + "}"), std::nullopt},
      {"close modified as text", line("close", R"({"modified":"true","target":)" + file("/p/a") + "}"), std::nullopt},
      {"unlink target without path", line("unlink", R"({"target":{"stat":{}}})"), std::nullopt},
      {"unlink target path not text", line("unlink", R"({"target":{"path":7}})"), std::nullopt},
      {"unlink without target", line("unlink", "{}"), std::nullopt},
      {"rename source without path",
       line("rename", R"({"source":{},"destination":{"existing_file":)" + file("/b") + "}}"), std::nullopt},
      {"rename without destination", line("rename", R"({"source":)" + file("/a") + "}"), std::nullopt},
      {"file event without process", R"({"event":{"unlink":)" + unlink_body + "}}", std::nullopt},
      {"exit without process", R"({"event":{"exit":{"stat":0}}})", std::nullopt},
      {"process not an object", line("unlink", unlink_body, "501"), std::nullopt},
      {"exec target unusable", line("exec", R"({"target":{"ppid":1},"args":[]})"), std::nullopt},
      {"fork without child", line("fork", "{}"), std::nullopt},
  });
}

// When event holds several keys, the type is the key that sorts first by bytes, not the one
// written first. "exec" < "unlink", so exec wins. "Unlink" sorts before "unlink", so it is chosen,
// and the line is rejected rather than falling back to the known type.
TEST(EsloggerParse, TypeIsTheKeySortingFirstInByteOrder) {
  const std::string unlink_body = R"({"target":)" + file("/p/a") + "}";
  const std::string exec_body = R"({"target":)" + kRm + "}";
  check({
      {"exec written second",
       R"({"event":{"unlink":)" + unlink_body + R"(,"exec":)" + exec_body + R"(},"process":)" + kRm + "}",
       spawn(501, 1, 501, "/bin/rm", std::nullopt)},
      // Upper case sorts before lower case, and "Unlink" is no type.
      {"upper case first", R"({"event":{"unlink":)" + unlink_body + R"(,"Unlink":{}},"process":)" + kRm + "}",
       std::nullopt},
  });
}

TEST(EsloggerParse, CommandLineOfExec) {
  // kRm serves as the exec target, and rest adds fields after it inside the event body.
  const auto exec = [](const std::string& rest) { return line("exec", R"({"target":)" + kRm + rest + "}"); };
  check({
      {"non-strings skipped", exec(R"(,"args":["rm",7,"-rf",null,"x"])"), spawn(501, 1, 501, "/bin/rm", "rm -rf x")},
      {"empty array", exec(R"(,"args":[])"), spawn(501, 1, 501, "/bin/rm", "")},
      {"no strings", exec(R"(,"args":[7,{}])"), spawn(501, 1, 501, "/bin/rm", "")},
      {"missing", exec(""), spawn(501, 1, 501, "/bin/rm", std::nullopt)},
      {"not an array", exec(R"(,"args":"rm -rf x")"), spawn(501, 1, 501, "/bin/rm", std::nullopt)},
      {"escapes decoded", exec(R"(,"args":["echo","a\"b\\c\u00e8"])"),
       spawn(501, 1, 501, "/bin/rm", "echo a\"b\\c\xc3\xa8")},
  });
}

TEST(EsloggerParse, ProcessObject) {
  const auto exit_of = [](const std::string& process) { return line("exit", "{}", process); };
  // The expected result of an exit: only the pid of the line's process.
  const auto exit_pid = [](uint32_t pid) { return std::optional<SensorEvent>(ProcEvent{ExitEvent{.pid = pid}}); };
  // audit_token.pid is used only when it is a JSON integer from 0 to 4294967295. A negative value,
  // 2^32, 12.0, 1e2, text, more than 64 bits, or a token that is not an object all fall back to
  // the process's own pid field. The line is rejected if neither gives a usable pid.
  check({
      {"audit token wins", exit_of(R"({"audit_token":{"pid":10},"pid":20})"), exit_pid(10)},
      {"token pid -1", exit_of(R"({"audit_token":{"pid":-1},"pid":20})"), exit_pid(20)},
      {"token pid 2^32", exit_of(R"({"audit_token":{"pid":4294967296},"pid":20})"), exit_pid(20)},
      {"token pid 12.0", exit_of(R"({"audit_token":{"pid":12.0},"pid":20})"), exit_pid(20)},
      {"token pid 1e2", exit_of(R"({"audit_token":{"pid":1e2},"pid":20})"), exit_pid(20)},
      {"token pid as text", exit_of(R"({"audit_token":{"pid":"10"},"pid":20})"), exit_pid(20)},
      {"token pid beyond 64 bits", exit_of(R"({"audit_token":{"pid":123456789012345678901234},"pid":20})"),
       exit_pid(20)},
      {"token not an object", exit_of(R"({"audit_token":10,"pid":20})"), exit_pid(20)},
      {"largest and smallest pid", exit_of(R"({"audit_token":{"pid":4294967295}})"), exit_pid(4294967295u)},
      {"pid 0", exit_of(R"({"pid":0})"), exit_pid(0)},
      {"both unusable", exit_of(R"({"audit_token":{"pid":-1},"pid":4294967296})"), std::nullopt},
      {"token unusable, no own pid", exit_of(R"({"audit_token":{"pid":1.5}})"), std::nullopt},
      {"no pid at all", exit_of(R"({"ppid":1})"), std::nullopt},
  });

  // Builds a removal of /a by the given process object, to test how the process's other fields are
  // read.
  const auto delete_by = [](const std::string& process) {
    return line("unlink", R"({"target":)" + file("/a") + "}", process);
  };
  const auto deleted_by = [](uint32_t pid, std::optional<uint32_t> ppid, std::optional<uint32_t> pgid,
                             std::string exe) {
    ProcessInfo p{.pid = pid, .ppid = ppid, .pgid = pgid, .exe = std::move(exe), .args = std::nullopt};
    return std::optional<SensorEvent>(
        FileEvent{.ts_ms = kTs, .process = std::move(p), .op = FileOp::remove(), .path = "/a"});
  };
  // ppid and group_id follow the same integer rule as pid and become empty otherwise, as with ppid
  // 1.0 and group_id -3. A missing or non-string executable.path gives an empty exe. With repeated
  // keys the last one wins: pid 8, exe "/b".
  check({
      {"bare process", delete_by(R"({"pid":7})"), deleted_by(7, std::nullopt, std::nullopt, "")},
      {"non-integer ppid and group", delete_by(R"({"pid":7,"ppid":1.0,"group_id":-3,"executable":{"path":9}})"),
       deleted_by(7, std::nullopt, std::nullopt, "")},
      {"executable without path", delete_by(R"({"pid":7,"ppid":1,"group_id":7,"executable":{}})"),
       deleted_by(7, 1, 7, "")},
      // eslogger never repeats a key; if a line does, the last one counts.
      {"duplicate keys", delete_by(R"({"pid":7,"pid":8,"executable":{"path":"/a"},"executable":{"path":"/b"}})"),
       deleted_by(8, std::nullopt, std::nullopt, "/b")},
  });
}

TEST(EsloggerParse, DestinationOfCreateAndRename) {
  const auto create = [](const std::string& body) { return line("create", body); };
  const auto created = [](std::string path) {
    return std::optional<SensorEvent>(file_event(FileOp::create(), std::move(path)));
  };
  // The order is destination.existing_file's path, then destination.new_path's dir and filename. A
  // slash is added only if dir lacks one, so an empty dir gives "/x". Once new_path is present,
  // failing to use it rejects the line without trying path. A destination that is not an object
  // rejects even when the body has a path. Without a destination, dir and filename or path are
  // read from the body itself.
  check({
      {"new_path, dir with slash",
       create(R"({"destination":{"new_path":{"dir":)" + file("/Users/a/") + R"(,"filename":"x","mode":420}}})"),
       created("/Users/a/x")},
      {"new_path, dir without slash",
       create(R"({"destination":{"new_path":{"dir":)" + file("/Users/a") + R"(,"filename":"x"}}})"),
       created("/Users/a/x")},
      {"new_path, empty dir", create(R"({"destination":{"new_path":{"dir":)" + file("") + R"(,"filename":"x"}}})"),
       created("/x")},
      {"existing_file before new_path",
       create(R"({"destination":{"new_path":{"dir":)" + file("/d") + R"(,"filename":"x"},"existing_file":)" +
              file("/e") + "}}"),
       created("/e")},
      {"existing_file unusable, new_path used",
       create(R"({"destination":{"existing_file":null,"new_path":{"dir":)" + file("/d") + R"(,"filename":"x"}}})"),
       created("/d/x")},
      {"new_path without filename, path not tried",
       create(R"({"destination":{"new_path":{"dir":)" + file("/d") + R"(},"path":"/p"}})"), std::nullopt},
      {"new_path not an object", create(R"({"destination":{"new_path":null,"path":"/p"}})"), std::nullopt},
      {"new_path dir without path", create(R"({"destination":{"new_path":{"dir":{},"filename":"x"}}})"), std::nullopt},
      {"dir and filename in the destination", create(R"({"destination":{"dir":)" + file("/d") + R"(,"filename":"x"}})"),
       created("/d/x")},
      {"dir and filename in the body", create(R"({"dir":)" + file("/d/") + R"(,"filename":"x"})"), created("/d/x")},
      {"dir without filename falls to path", create(R"({"dir":)" + file("/d") + R"(,"path":"/p"})"), created("/p")},
      {"path in the body", create(R"({"path":"/p"})"), created("/p")},
      {"destination not an object hides the body", create(R"({"destination":5,"path":"/p"})"), std::nullopt},
      {"nothing usable", create(R"({"destination":{"path":7}})"), std::nullopt},
  });
  // rename resolves its destination the same way: "/Users/u/.Trash" plus "a" gives
  // "/Users/u/.Trash/a". destination_type is ignored.
  check({
      {"rename into a new name",
       line("rename", R"({"source":)" + file("/p/a") + R"(,"destination":{"new_path":{"dir":)" +
                          file("/Users/u/.Trash") + R"(,"filename":"a"}},"destination_type":1})"),
       file_event(FileOp::rename("/Users/u/.Trash/a"), "/p/a")},
  });
}

TEST(EsloggerParse, PathBytesAndTime) {
  const std::string unlink_nul = line("unlink", R"({"target":{"path":"/p/a\u0000b"}})");
  const auto got = parse_line(unlink_nul, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<FileEvent>(*got).path, std::string("/p/a\0b", 6));
  EXPECT_EQ(std::get<FileEvent>(*got).ts_ms, 0u);

  // ts_ms is passed through unchanged even at the extremes 0 and UINT64_MAX.
  const auto late = parse_line(line("unlink", R"({"target":)" + file("/p/a") + "}"), UINT64_MAX);
  ASSERT_TRUE(late);
  EXPECT_EQ(std::get<FileEvent>(*late).ts_ms, UINT64_MAX);

  // Space, tab, CR and LF after the object are accepted, unlike the form feed rejected earlier.
  const auto trailing = parse_line(line("exit", "{}") + " \t\r\n ", kTs);
  EXPECT_TRUE(trailing);
  // Integers beyond 64 bits in fields nobody reads keep the line valid, and
  // digits inside texts stay as they are; malformed numbers stay malformed.
  const std::string big_path = "/p/\\\"123456789012345678901234";
  const auto big = parse_line(R"({"mach_time":-99999999999999999999999,"event":{"unlink":{"target":{"path":")" +
                                  big_path + R"("}}},"process":)" + kRm + "}",
                              kTs);
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<FileEvent>(*big).path, "/p/\"123456789012345678901234");
  // Long fractions, exponents and negative integers beyond 64 bits in fields nobody reads all
  // still parse.
  EXPECT_TRUE(parse_line(R"({"a":[1.12345678901234567890123,2e-5,-0.5E+3],"b":-12345678901234567890123,)"
                         R"("event":{"exit":{}},"process":)" +
                             kRm + "}",
                         kTs));
  // Digits followed by a letter, a leading zero, a lone minus and 1e999 are all rejected, even in
  // a field nobody reads.
  for (const char* bad : {"99999999999999999999999x", "099999999999999999999999", "-", "1e999"}) {
    EXPECT_FALSE(
        parse_line(R"({"mach_time":)" + std::string(bad) + R"(,"event":{"exit":{}},"process":)" + kRm + "}", kTs))
        << bad;
  }
}

// The parser reuses its buffer between lines: a short line after a long one
// must be judged on its own bytes only.
TEST(EsloggerParse, ShortLineAfterLongLine) {
  // 200000 characters, far longer than the short line, so the parser's buffer grows before the
  // short lines run.
  const std::string long_path = "/p/" + std::string(200000, 'a');
  const std::string long_line = line("unlink", R"({"target":)" + file(long_path) + "}");
  const std::string short_line = line("unlink", R"({"target":)" + file("/p/b") + "}");
  ASSERT_TRUE(parse_line(long_line, kTs));
  // The short line missing its closing brace must be rejected. If stale bytes from the long line
  // were read past its end, they could complete it.
  EXPECT_FALSE(parse_line(short_line.substr(0, short_line.size() - 1), kTs));
  EXPECT_FALSE(parse_line(long_line.substr(0, long_line.size() - 1), kTs));
  // The complete short line must still give exactly its own event after both rejections.
  EXPECT_EQ(parse_line(short_line, kTs), file_event(FileOp::remove(), "/p/b"));
}

TEST(EsloggerParse, ThreadsDoNotShareState) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      // Path lengths of 1, 301, 601 and 901 characters, so a result leaked from another thread
      // would show up as a wrong path.
      const std::string path = "/p/" + std::string(static_cast<size_t>(1 + t * 300), 'x');
      const std::string l = line("unlink", R"({"target":)" + file(path) + "}");
      for (int i = 0; i < 2000; ++i) {
        const auto got = parse_line(l, kTs);
        // Each thread writes only its own slot of wrong, so the counters need no lock. They are
        // read only after every join.
        if (!got || std::get<FileEvent>(*got).path != path) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(SensorEventText, Forms) {
  // Optionals print as Some(...) or None and strings are quoted with \", \t and \n escaped. Each
  // SensorEvent alternative is wrapped as Proc(...), File(...) or Stopped(...). Neither the fork
  // nor the folder flag appears.
  const std::pair<SensorEvent, std::string> cases[] = {
      {spawn(4242, 1, 4242, "/bin/zsh", "zsh -c \"ls\""),
       R"(Proc(Spawn { pid: 4242, ppid: Some(1), pgid: Some(4242), exe: "/bin/zsh", args: Some("zsh -c \"ls\"") }))"},
      {spawn(7, std::nullopt, std::nullopt, "", std::nullopt),
       R"(Proc(Spawn { pid: 7, ppid: None, pgid: None, exe: "", args: None }))"},
      {ProcEvent{ExitEvent{.pid = 4242}}, "Proc(Exit { pid: 4242 })"},
      {SensorStopped{"eslogger terminato. no\tFDA\n"}, R"(Stopped("eslogger terminato. no\tFDA\n"))"},
      {file_event(FileOp::rename("/b"), "/a"),
       R"(File(FileEvent { ts_ms: 1700000000123, process: ProcessInfo { pid: 501, ppid: Some(1), pgid: Some(501), exe: "/bin/rm", args: None }, op: Rename { to: "/b" }, path: "/a" }))"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(to_text(event), text);
  // A ProcEvent passed directly, rather than inside a SensorEvent, prints without the Proc(...)
  // wrapper.
  EXPECT_EQ(to_text(ProcEvent{ExitEvent{.pid = 1}}), "Exit { pid: 1 }");
}

}  // namespace
}  // namespace quellmark
