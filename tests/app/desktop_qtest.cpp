// The Linux desktop seams, the atomic rewrite of config.toml and the look.
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <QApplication>
#include <QFileDialog>
#include <QtTest>

#include "app/core/config_text.h"
#include "app/platform/linux_desktop.h"
#include "app/qt/config_file.h"
#include "app/qt/look.h"
#include "app/tools/fake_systemd.h"
#include "tests/app/private_bus.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace quellmark::app {

using testing::kPatienceMs;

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

  // A bus of the test's own with the stand-in systemd on it, answering from
  // the file "state" in `dir` at once.
  struct SystemdOnABus {
    explicit SystemdOnABus(const testing::TempDir& dir)
        : bus(dir), systemd(QString::fromStdString(dir / "state"), std::chrono::milliseconds(0)) {
      served = bus.ok() && systemd.serve(bus.connect(QStringLiteral("systemd")));
    }
    PrivateBus bus;
    FakeSystemd systemd;
    bool served = false;
  };

  // Runs `work` on a thread of its own while this one keeps serving events.
  template <typename Work>
  static auto offMainThread(Work work) {
    auto done = std::async(std::launch::async, work);
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return done.get();
  }

 private slots:
  void isEnabledOutputs() {
    const std::pair<const char*, int> cases[] = {
        {"enabled\n", 1}, {"enabled-runtime\n", 1}, {"disabled\n", 0}, {"linked\n", 0}, {"not-found\n", 3},
        {"", 3},          {"masked\n", -1},         {"static\n", -1},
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

  // The unit's state comes from systemd's manager over D-Bus (a stand-in on
  // a bus of the test's own), without waiting for the answer.
  void systemdServiceAsksSystemdOverDBus() {
    testing::TempDir dir;
    SystemdOnABus systemd(dir);
    QVERIFY(systemd.served);
    SystemdService service(dir / "quellmark.service", dir / "quellmark-engine",
                           systemd.bus.connect(QStringLiteral("app")));
    int told = 0;
    service.setOnChange([&] { ++told; });

    // Before the first answer the state is unknown; the call does not wait.
    QCOMPARE(static_cast<int>(service.status()), -1);
    const std::pair<const char*, int> cases[] = {
        {nullptr, 3},  // systemd knows no such unit file
        {"enabled", 1},
        {"linked", 0},
        {"disabled", 0},
        {"masked", -1},
        {"error org.freedesktop.DBus.Error.AccessDenied", -1},
        {"enabled-runtime", 1},
    };
    for (const auto& [state, expected] : cases) {
      if (state) dir.write("state", state);
      QTRY_COMPARE_WITH_TIMEOUT(static_cast<int>(service.status()), expected, kPatienceMs);
    }
    QVERIFY(told >= 5);  // each change was told, not only asked for

    // Nobody at systemd's name, or no system bus at all: systemd does not
    // run here, and cannot start the service.
    testing::TempDir otherDir;
    PrivateBus empty(otherDir);
    SystemdService alone(dir / "quellmark.service", dir / "quellmark-engine", empty.connect(QStringLiteral("alone")));
    alone.status();
    QTRY_COMPARE_WITH_TIMEOUT(alone.status(), Registration::unavailable, kPatienceMs);
    SystemdService noBus(
        dir / "quellmark.service", dir / "quellmark-engine",
        QDBusConnection::connectToBus(QStringLiteral("unix:path=") + QString::fromStdString(dir / "no-bus"),
                                      QStringLiteral("nowhere")));
    noBus.status();
    QTRY_COMPARE_WITH_TIMEOUT(noBus.status(), Registration::unavailable, kPatienceMs);
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
  }

  void systemdServiceRegistersThroughPkexec() {
    testing::TempDir dir;
    SystemdOnABus systemd(dir);
    QVERIFY(systemd.served);
    // The stand-in pkexec plays systemctl's part too: it changes the state.
    const std::string systemctl = dir / "systemctl";
    const std::string pkexec =
        script(dir, "pkexec",
               "echo \"$@\" >> " + dir / "pkexec.log" + "\ncase \"$2\" in enable) echo enabled > " + dir / "state" +
                   ";; disable) echo disabled > " + dir / "state" + ";; esac\ncat " + dir / "said" +
                   " >&2 2>/dev/null\nexit $(cat " + dir / "exit" + " 2>/dev/null || echo 0)\n");
    qputenv("QUELLMARK_TEST_SYSTEMCTL", QByteArray::fromStdString(systemctl));
    qputenv("QUELLMARK_TEST_PKEXEC", QByteArray::fromStdString(pkexec));

    const std::string unit = dir.write("quellmark.service", "[Service]\n");
    const std::string engine = script(dir, "quellmark-engine", "exit 0\n");
    SystemdService service(unit, engine, systemd.bus.connect(QStringLiteral("app")));

    // The state is known as soon as registering returns. Registering runs
    // off the main thread, as in the app; this one serves the stand-in.
    QVERIFY(offMainThread([&] { return service.registerService(); }));
    QCOMPARE(service.status(), Registration::enabled);
    QVERIFY(offMainThread([&] { return service.unregisterService(); }));
    QCOMPARE(service.status(), Registration::notRegistered);
    QCOMPARE(testing::TempDir::read(dir / "pkexec.log"),
             systemctl + " enable --now " + unit + "\n" + systemctl + " disable --now quellmark.service\n");

    // What pkexec's exit says, told apart by what it printed: only polkit's
    // own no is a refusal.
    struct Refusal {
      const char* exit;
      const char* said;
      const char* message;
    };
    const Refusal refusals[] = {
        {"126", "", "the service could not be registered: the request for an administrator's password was dismissed"},
        {"127", "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
         "the service could not be registered: polkit did not authorise it"},
        {"127", "Error getting authority: Error initializing authority: Could not connect: No such file or directory\n",
         "the service could not be registered: pkexec could not ask for approval (Error getting authority: Error "
         "initializing authority: Could not connect: No such file or directory)"},
        {"1", "Failed to enable unit: Unit file quellmark.service does not exist.\n",
         "the service could not be registered: Failed to enable unit: Unit file quellmark.service does not exist."},
    };
    for (const Refusal& r : refusals) {
      dir.write("exit", r.exit);
      dir.write("said", r.said);
      auto refused = offMainThread([&] { return service.registerService(); });
      QVERIFY(!refused);
      QCOMPARE(refused.error().message(), std::string(r.message));
    }
    dir.write("said", "");

    SystemdService missing(dir / "nowhere.service", engine);
    QVERIFY(!missing.registerService());

    // An engine the user's programs could replace is never handed to root.
    dir.write("exit", "0\n");
    const std::string asked = testing::TempDir::read(dir / "pkexec.log");
    ::chmod(engine.c_str(), 0777);
    auto unsafe = offMainThread([&] { return service.registerService(); });
    QVERIFY(!unsafe);
    QCOMPARE(unsafe.error().message(), std::string("the service could not be registered"));
    QCOMPARE(unsafe.error().causes().at(0), engine + " can be changed by users other than root");
    ::chmod(engine.c_str(), 0755);
    QCOMPARE(::chown(unit.c_str(), 65534, 65534), 0);
    QVERIFY(!service.registerService());
    QCOMPARE(testing::TempDir::read(dir / "pkexec.log"), asked);  // nobody was asked

    // Where systemd does not run, pkexec is not asked in vain, and the
    // error says why nothing can start the service.
    testing::TempDir emptyDir;
    PrivateBus empty(emptyDir);
    SystemdService alone(unit, engine, empty.connect(QStringLiteral("alone")));
    auto nowhere = offMainThread([&] { return alone.registerService(); });
    QVERIFY(!nowhere);
    QCOMPARE(nowhere.error().message(), std::string("systemd does not run on this computer"));
    QCOMPARE(testing::TempDir::read(dir / "pkexec.log"), asked);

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

    // Installed, the login item is the app's own entry under the same name.
    const std::string entry = dir.write("share/applications/quellmark.desktop",
                                        "[Desktop Entry]\nType=Application\nName=Quellmark\nExec=/usr/bin/quellmark\n"
                                        "Icon=quellmark\n");
    AutostartItem installed(dir / "autostart", "/usr/libexec/quellmark/quellmark", entry);
    QVERIFY(installed.registerService());
    QCOMPARE(testing::TempDir::read(installed.entryPath()),
             testing::TempDir::read(entry) + "X-GNOME-Autostart-enabled=true\n");
    QCOMPARE(installed.status(), Registration::enabled);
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

  // The options that choose Qt's platform or load code, in every form Qt
  // reads them; nothing else.
  void optionsThatChangeThePlatform() {
    const std::pair<std::vector<std::string_view>, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{"-platform", "vnc:port=5999"}, "-platform"},
        {{"--platform", "offscreen"}, "--platform"},
        {{"-platform=vnc"}, "-platform=vnc"},
        {{"-reverse", "-platformpluginpath", "/tmp/p"}, "-platformpluginpath"},
        {{"-plugin", "evdevmouse"}, "-plugin"},
        {{"-platformtheme", "x"}, "-platformtheme"},
        {{"-display", ":9"}, "-display"},
        {{"-qmljsdebugger=port:5555"}, "-qmljsdebugger=port:5555"},
        {{"-style", "x"}, "-style"},
        {{"-reverse", "platform", "-session", "x"}, std::nullopt},
        {{"-platformx"}, std::nullopt},
    };
    for (const auto& [args, refused] : cases) QCOMPARE(platformChangingOption(args), refused);
  }

  void platformOfTheDesktopSession() {
    QCOMPARE(desktopPlatform("wayland-0", ":0"), std::optional<std::string>("wayland;xcb"));
    QCOMPARE(desktopPlatform("wayland-0", nullptr), std::optional<std::string>("wayland"));
    QCOMPARE(desktopPlatform(nullptr, ":0"), std::optional<std::string>("xcb"));
    QCOMPARE(desktopPlatform("", ":1"), std::optional<std::string>("xcb"));
    QCOMPARE(desktopPlatform(nullptr, ""), std::nullopt);
  }

  // The app installed setgid to its group, started by a program of the user
  // as the agent would start a copy of its own: neither the command line
  // nor QT_QPA_PLATFORM puts it anywhere but on the desktop's display.
  void theSetgidAppShowsItselfOnlyOnTheDesktop() {
    if (::geteuid() != 0) QSKIP("needs root to make a group and a setgid copy of the app");
    const QString group = QStringLiteral("qm-apptest-%1").arg(::getpid());
    QProcess add;
    add.start(QStringLiteral("/usr/sbin/groupadd"), {QStringLiteral("--system"), group});
    QVERIFY(add.waitForFinished(kPatienceMs) && add.exitCode() == 0);
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string app = dir / "quellmark";
    QVERIFY(QFile::copy(QStringLiteral(QUELLMARK_APP_PATH), QString::fromStdString(app)));
    QProcess chgrp;
    chgrp.start(QStringLiteral("/usr/bin/chgrp"), {group, QString::fromStdString(app)});
    QVERIFY(chgrp.waitForFinished(kPatienceMs) && chgrp.exitCode() == 0);
    QCOMPARE(::chmod(app.c_str(), 02755), 0);

    struct Case {
      QStringList args;
      QString display;
      const char* said;
    };
    const Case cases[] = {
        {{QStringLiteral("-platform"), QStringLiteral("offscreen")},
         QStringLiteral(":99"),
         "the option -platform is not accepted"},
        {{QStringLiteral("--platformpluginpath=/tmp")}, QStringLiteral(":99"), "the option --platformpluginpath"},
        {{}, QString(), "no desktop to show the app on"},
        // Not offscreen as asked: X11, whose display does not exist.
        {{}, QStringLiteral(":99"), "could not connect to display"},
    };
    for (const Case& c : cases) {
      QProcessEnvironment env;
      env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
      env.insert(QStringLiteral("HOME"), QString::fromStdString(dir.path()));
      env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
      env.insert(QStringLiteral("QUELLMARK_TEST_APP_INSTANCE"),
                 QStringLiteral("quellmark-test-setgid-%1").arg(::getpid()));
      if (!c.display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), c.display);
      QProcess run;
      run.setProcessEnvironment(env);
      run.setProcessChannelMode(QProcess::MergedChannels);
      run.start(QStringLiteral("/usr/bin/setpriv"),
                QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                            QStringLiteral("--clear-groups"), QString::fromStdString(app)} +
                    c.args);
      QVERIFY(run.waitForFinished(kPatienceMs));
      const QString said = QString::fromUtf8(run.readAll());
      QVERIFY2(said.contains(QLatin1String(c.said)), qPrintable(said));
      QVERIFY(run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0);
    }
    QFile::remove(QString::fromStdString(app));
    QProcess del;
    del.start(QStringLiteral("/usr/sbin/groupdel"), {group});
    QVERIFY(del.waitForFinished(kPatienceMs));
  }

  // The Linux wording names no macOS thing, and has no text for the
  // buttons that would have nothing to open.
  void linuxWordsNameNoMacThing() {
    for (const bool tray : {true, false}) {
      const DesktopWords words = linuxWords(tray);
      QVERIFY(words.startByHandExplanation);
      const std::string texts[] = {words.serviceNotStarted,    words.offExplanation,  *words.startByHandExplanation,
                                   words.approvalExplanation,  words.fileAccessTitle, words.fileAccessExplanation,
                                   words.noFoldersExplanation, words.whereItLives,    words.backupIncomplete};
      for (const std::string& text : texts) {
        for (const char* mac : {"macOS", "Mac", "Finder", "menu bar", "iCloud", "Full Disk Access", "Login Items"}) {
          QVERIFY2(text.find(mac) == std::string::npos, text.c_str());
        }
      }
      QVERIFY(!words.openLoginItems);
      QVERIFY(!words.openFullDiskAccess);
      QVERIFY(!words.engineHint);
      QVERIFY(!words.revealApp);
      QVERIFY(!words.revealEngine);
      QCOMPARE(words.noFoldersExplanation.find("on this computer.") != std::string::npos, true);
    }
    QVERIFY(linuxWords(true).whereItLives.find("system tray") != std::string::npos);
    QVERIFY(linuxWords(false).whereItLives.find("no system tray") != std::string::npos);
    // The macOS wording stays the app's own.
    QCOMPARE(macosWords().whereItLives, std::string("Quellmark lives in the menu bar, top right."));
  }

  // The chooser opens in the home folder and above the alert windows, which
  // stay on top of everything else.
  void folderChooserStartsAtHomeAboveTheAlerts() {
    testing::TempDir home;
    DialogFolderPicker picker(home.path());
    bool onTop = false;
    QString folder;
    QTimer look;
    look.setInterval(20);
    connect(&look, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog || !dialog->isVisible()) continue;
        onTop = dialog->windowFlags() & Qt::WindowStaysOnTopHint;
        folder = dialog->directory().absolutePath();
        dialog->reject();
      }
    });
    look.start();
    QCOMPARE(picker.chooseFolders(), std::nullopt);
    QVERIFY(onTop);
    QCOMPARE(folder, QString::fromStdString(home.path()));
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
