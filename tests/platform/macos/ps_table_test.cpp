/*
 * Checks how ps output for one process is read: `ps::parse_columns` turns a captured parent, group
 * and executable line into a `ProcessRecord`, `ps::parse_command` turns a captured command line
 * into text, and `PsTable::lookup` is run against the test's own live process and a pid that does
 * not exist. The first two work on fixed strings; the last starts real `ps` queries.
 */
#include "platform/macos/ps_table.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace quellmark::platform {
namespace {

TEST(PsColumns, CapturedOutput) {
  struct Case {
    const char* what;
    std::string out;
    std::optional<ProcessRecord> expected;
  };
  // Every expected record from `parse_columns` leaves `args` empty, so only the parent, group and
  // executable vary between cases.
  auto n = [](uint32_t ppid, std::optional<uint32_t> pgid, std::string exe) {
    return ProcessRecord{.exe = std::move(exe), .args = std::nullopt, .ppid = ppid, .pgid = pgid};
  };
  // The cases expect the parent to fit in 32 bits (4294967295 is read, 4294967296 refuses the
  // line), an unreadable group to leave `pgid` empty but keep the name, any Unicode white space to
  // separate columns and to collapse inside the path, and bytes that are not UTF-8 to become
  // U+FFFD.
  const Case cases[] = {
      {"a full line", "    1  4242 /usr/local/bin/claude\n", n(1, 4242, "/usr/local/bin/claude")},
      {"blanks in the path come back single", "  501   777 /Applications/My  Tools.app/Contents/MacOS/My Tool\n",
       n(501, 777, "/Applications/My Tools.app/Contents/MacOS/My Tool")},
      {"only the parent", "  77\n", n(77, std::nullopt, "")},
      {"parent and group, no name", "5 6", n(5, 6, "")},
      {"plus signs", "+5 +6 /bin/x", n(5, 6, "/bin/x")},
      {"unreadable group", "5 abc /bin/x", n(5, std::nullopt, "/bin/x")},
      {"largest pid", "4294967295 1 x", n(4294967295u, 1, "x")},
      {"Unicode white space separates", "5\u00a06\u3000/bin/x", n(5, 6, "/bin/x")},
      {"bytes that are not UTF-8", "5 6 /bin/\xff", n(5, 6, "/bin/\uFFFD")},
      {"nothing printed: no such process", "", std::nullopt},
      {"white space only", " \n\t", std::nullopt},
      {"negative parent", "-1 3 x", std::nullopt},
      {"a sign alone", "+ 3 x", std::nullopt},
      {"two signs", "++3 3 x", std::nullopt},
      {"parent too large", "4294967296 1 x", std::nullopt},
      {"a header line", "PPID PGID COMM", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ps::parse_columns(c.out), c.expected) << c.what;
}

TEST(PsCommand, CapturedOutput) {
  struct Case {
    std::string out;
    std::optional<std::string> expected;
  };
  // Unlike the columns, the command keeps its inner double blanks; only leading and trailing white
  // space is cut, Unicode spaces included, and a blank line gives no command.
  const Case cases[] = {
      {"git checkout main\n", "git checkout main"},
      {"  node  /opt/claude --resume \n", "node  /opt/claude --resume"},
      {"\u2003sh -c x\u2003", "sh -c x"},
      {"   \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ps::parse_command(c.out), c.expected) << c.out;
}

TEST(PsTable, LooksUpALiveProcessAndMissesAMissingOne) {
  PsTable source;
  // The test's own process is always alive, so its parent and group come from getppid and getpgrp,
  // and its arguments must name this test binary.
  const std::optional<ProcessRecord> self = source.lookup(static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->pgid, static_cast<uint32_t>(getpgrp()));
  EXPECT_FALSE(self->exe.empty());
  ASSERT_TRUE(self->args);
  EXPECT_NE(self->args->find("ps_table_test"), std::string::npos) << *self->args;

  // The largest 32-bit value is used as a pid the test counts on no process having, so the lookup
  // must miss.
  EXPECT_EQ(source.lookup(4294967295u), std::nullopt);
}

}  // namespace
}  // namespace quellmark::platform
