// The Linux desktop seams, the atomic rewrite of config.toml and the look.
#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>

#include "app/core/config_text.h"
#include "app/platform/linux_desktop.h"
#include "app/qt/config_file.h"
#include "app/qt/look.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {

class DesktopTest : public QObject {
  Q_OBJECT

 private:
  // A stand-in program that logs its arguments and does what the test's
  // files say.
  static std::string script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private slots:
  void isEnabledOutputs() {
    const std::pair<const char*, int> cases[] = {
        {"enabled\n", 1}, {"enabled-runtime\n", 1}, {"disabled\n", 0}, {"linked\n", 0},
        {"not-found\n", 3}, {"", 3}, {"masked\n", -1}, {"static\n", -1},
    };
    for (const auto& [output, value] : cases) {
      QCOMPARE(static_cast<int>(registrationFromIsEnabled(output)), value);
    }
  }

  void desktopExecQuoting() {
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/quellmark", "/usr/bin/quellmark"},
        {"/opt/My App/quellmark", "\"/opt/My App/quellmark\""},
        {"/opt/a$b", "\"/opt/a\\\\$b\""},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
        {"/opt/100%/q", "/opt/100%%/q"},
        {"/opt/x\"y", "\"/opt/x\\\\\"y\""},
    };
    for (const auto& [program, exec] : cases) QCOMPARE(desktopExec(program), std::string(exec));
  }

  void systemdServiceDrivesSystemctl() {
    testing::TempDir dir;
    const std::string systemctl = script(dir, "systemctl",
                                         "echo \"$@\" >> " + dir / "systemctl.log" + "\ncat " + dir / "state" +
                                             " 2>/dev/null\nexit 0\n");
    const std::string pkexec = script(dir, "pkexec",
                                      "echo \"$@\" >> " + dir / "pkexec.log" + "\nexit $(cat " + dir / "exit" +
                                          " 2>/dev/null || echo 0)\n");
    qputenv("QUELLMARK_TEST_SYSTEMCTL", QByteArray::fromStdString(systemctl));
    qputenv("QUELLMARK_TEST_PKEXEC", QByteArray::fromStdString(pkexec));

    const std::string unit = dir.write("quellmark.service", "[Service]\n");
    const std::string engine = script(dir, "quellmark-engine", "exit 0\n");
    SystemdService service(unit, engine);
    QCOMPARE(service.status(), Registration::notFound);
    dir.write("state", "enabled\n");
    QCOMPARE(service.status(), Registration::enabled);
    dir.write("state", "linked\n");
    QCOMPARE(service.status(), Registration::notRegistered);
    QCOMPARE(testing::TempDir::read(dir / "systemctl.log").substr(0, 27), std::string("is-enabled quellmark.servic"));

    QVERIFY(service.registerService());
    QVERIFY(service.unregisterService());
    QCOMPARE(testing::TempDir::read(dir / "pkexec.log"),
             systemctl + " enable --now " + unit + "\n" + systemctl + " disable --now quellmark.service\n");

    dir.write("exit", "126\n");
    auto refused = service.registerService();
    QVERIFY(!refused);
    QCOMPARE(refused.error().message(), std::string("the service could not be registered: the request was not approved"));

    SystemdService missing(dir / "nowhere.service", engine);
    QVERIFY(!missing.registerService());

    // An engine the user's programs could replace is never handed to root.
    dir.write("exit", "0\n");
    const std::string asked = testing::TempDir::read(dir / "pkexec.log");
    ::chmod(engine.c_str(), 0777);
    auto unsafe = service.registerService();
    QVERIFY(!unsafe);
    QCOMPARE(unsafe.error().message(), std::string("the service could not be registered"));
    QCOMPARE(unsafe.error().causes().at(0), engine + " can be changed by users other than root");
    ::chmod(engine.c_str(), 0755);
    QCOMPARE(::chown(unit.c_str(), 65534, 65534), 0);
    QVERIFY(!service.registerService());
    QCOMPARE(testing::TempDir::read(dir / "pkexec.log"), asked);  // nobody was asked

    qunsetenv("QUELLMARK_TEST_SYSTEMCTL");
    qunsetenv("QUELLMARK_TEST_PKEXEC");
  }

  void autostartEntry() {
    testing::TempDir dir;
    AutostartItem item(dir / "autostart", "/opt/My App/quellmark");
    QCOMPARE(item.status(), Registration::notRegistered);
    QVERIFY(item.registerService());
    QCOMPARE(item.status(), Registration::enabled);
    const std::string text = testing::TempDir::read(item.entryPath());
    QVERIFY(text.starts_with("[Desktop Entry]\n"));
    QVERIFY(text.find("\nExec=\"/opt/My App/quellmark\"\n") != std::string::npos);

    dir.write("autostart/quellmark.desktop", text + "Hidden=true\n");
    QCOMPARE(item.status(), Registration::notRegistered);
    QVERIFY(item.unregisterService());
    QVERIFY(::access(item.entryPath().c_str(), F_OK) != 0);
    QVERIFY(item.unregisterService());
  }

  void configFileIsReplacedAtomically() {
    testing::TempDir home;
    const std::string path = configPath(home.path());

    // Missing folder and file: both created.
    QVERIFY(ConfigFile::setProtected({home / "a"}, home.path()));
    QCOMPARE(testing::TempDir::read(path), std::string("[scope]\nprotected = [\n    \"~/a\",\n]\n"));

    // The mode stays.
    ::chmod(path.c_str(), 0640);
    QVERIFY(ConfigFile::setProtected({}, home.path()));
    struct stat st {};
    QCOMPARE(::stat(path.c_str(), &st), 0);
    QCOMPARE(st.st_mode & 07777, 0640u);
    QCOMPARE(testing::TempDir::read(path), std::string("[scope]\nprotected = []\n"));
  }

  void configFileWritesThroughALink() {
    testing::TempDir home;
    const std::string target = home.write("dotfiles/quellmark.toml", "mode = \"observe\"\n");
    ::mkdir((home / ".quellmark").c_str(), 0700);
    QCOMPARE(::symlink(target.c_str(), configPath(home.path()).c_str()), 0);

    QVERIFY(ConfigFile::setProtected({"/x"}, home.path()));
    struct stat st {};
    QCOMPARE(::lstat(configPath(home.path()).c_str(), &st), 0);
    QVERIFY(S_ISLNK(st.st_mode));
    QCOMPARE(testing::TempDir::read(target),
             std::string("mode = \"observe\"\n\n[scope]\nprotected = [\n    \"/x\",\n]\n"));
  }

  void configFileThatIsNotUtf8StaysUntouched() {
    testing::TempDir home;
    const std::string bytes = "mode = \"protect\"\n# caf\xe9\n";
    const std::string path = home.write(".quellmark/config.toml", bytes);
    auto saved = ConfigFile::setProtected({"/x"}, home.path());
    QVERIFY(!saved);
    QVERIFY(saved.error().message().find("is not UTF-8") != std::string::npos);
    QCOMPARE(testing::TempDir::read(path), bytes);
  }

  void look() {
    QVERIFY(Icons::menu().isMask());
    QVERIFY(Icons::attention().isMask());
    QCOMPARE(&Icons::menu(), &Icons::menu());
    const QColor c = brick();
    QCOMPARE(c.red(), 200);
    QCOMPARE(c.green(), 55);
    QCOMPARE(c.blue(), 30);
    QCOMPARE(c.alpha(), 255);
  }
};

}  // namespace quellmark::app

QTEST_MAIN(quellmark::app::DesktopTest)
#include "desktop_qtest.moc"
