/*
 * Stages the install rules once, with cmake --install into a temporary DESTDIR under the prefix
 * /usr, and the launcher, start-up and icon tests then read or run files in that stage through
 * installed(). The launcher test runs each bin entry with --version and expects the program name
 * and QUILLET_VERSION_STRING back. The start-up test runs the staged program against a throwaway
 * home and compares the key=value report it writes with the build's own German table and language
 * list. The package test builds a Debian package from the build directory with CPack and inspects
 * its fields and contents with dpkg-deb.
 */
#include "app/translationtable.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The install rules staged into a temporary DESTDIR, and the installed programs run from there:
// they must find their pictures and languages beside themselves, wherever that is.
class TestInstall : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void launchersPrintTheVersion_data();
    void launchersPrintTheVersion();
    void installedProgramFindsPicturesAndLanguages();
    void iconIsRenderedAtItsSize();
    void debianPackageNamesTheLibraries();

private:
    // Maps a path under the /usr prefix to its staged copy: "bin/quillet" becomes
    // <stage>/usr/bin/quillet, matching the --prefix /usr given to the install in initTestCase.
    QString installed(const QString &path) const { return m_stage.path() + "/usr/" + path; }

    // Holds the staged tree for the whole run and is removed with the test object, so every test
    // that reads installed files depends on initTestCase having filled it first.
    QTemporaryDir m_stage;
};

void TestInstall::initTestCase()
{
    QVERIFY(m_stage.isValid());
    QProcess install;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // DESTDIR makes the install write under the stage, while the installed files are still laid
    // out for /usr.
    env.insert("DESTDIR", m_stage.path());
    install.setProcessEnvironment(env);
    // Merged channels let readAll below hand the install's errors and output together to the
    // failure message.
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(qEnvironmentVariable("QUILLET_CMAKE"),
                  {"--install", qEnvironmentVariable("QUILLET_BUILD_DIR"), "--prefix", "/usr"});
    // 300000 ms is five minutes for the whole install.
    QVERIFY(install.waitForFinished(300000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
             install.readAll().constData());
}

void TestInstall::launchersPrintTheVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("quillet") << "quillet";
    QTest::newRow("quillet-server") << "quillet-server";
}

void TestInstall::launchersPrintTheVersion()
{
    QFETCH(QString, program);
    const QString launcher = installed("bin/" + program);
    // The launcher must be a symbolic link; the package test expects bin/quillet to point to
    // ../lib/quillet/quillet, where the program finds its files beside itself.
    QVERIFY2(QFileInfo(launcher).isSymLink(), qPrintable(launcher));
    QProcess run;
    run.start(launcher, {"--version"});
    QVERIFY(run.waitForFinished(30000));
    QCOMPARE(run.exitCode(), 0);
    // trimmed drops the trailing newline, so the output must read exactly, for example,
    // "quillet-server" then a space and the version.
    QCOMPARE(QString::fromUtf8(run.readAllStandardOutput()).trimmed(),
             program + " " + QUILLET_VERSION_STRING);
}

void TestInstall::installedProgramFindsPicturesAndLanguages()
{
    // canonicalFilePath resolves links and is empty when the folder does not exist, hence the
    // check below; this resolved path is what the report's folder entry must equal.
    const QString folder = QFileInfo(installed("lib/quillet")).canonicalFilePath();
    QVERIFY(!folder.isEmpty());

    // A home whose configuration knows the installed folder (no first-start dialog) and asks for
    // German; hosts that answer nothing, so no update check leaves the machine.
    QTemporaryDir home;
    QVERIFY(QDir().mkpath(home.filePath("Documents/Quillet")));
    QFile config(home.filePath("Documents/Quillet/config.cfg"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QString("path = %1\nlanguage = german\nmax_out = 10\nlast_path = \n").arg(folder).toUtf8());
    config.close();
    QFile hosts(home.filePath("hosts.cfg"));
    QVERIFY(hosts.open(QIODevice::WriteOnly));
    hosts.write("update = 127.0.0.1:1\nmaker = 127.0.0.1:1\n");
    hosts.close();
    QImage picture(120, 160, QImage::Format_RGB32);
    picture.fill(QColor("#a03020"));
    // The space in the file name checks that the path reaches the program, and comes back in the
    // report, as one argument.
    const QString picturePath = home.filePath("a stamp.png");
    QVERIFY(picture.save(picturePath));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME points at the temporary home and the QUILLET_ variables put the hosts file, instance
    // lock and start-up report inside it; the offscreen platform lets the window be created
    // without a display.
    env.insert("HOME", home.path());
    env.remove("XDG_CONFIG_HOME");
    env.insert("QUILLET_HOSTS", home.filePath("hosts.cfg"));
    env.insert("QUILLET_LOCK_FILE", home.filePath("instance.lock"));
    env.insert("QUILLET_STARTUP_REPORT", home.filePath("report.txt"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess run;
    run.setProcessEnvironment(env);
    // Forwarded channels pass the program's output straight to the test log instead of keeping it
    // here.
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(installed("bin/quillet"), {picturePath});
    // The program must exit by itself, with code 0, within two minutes after writing its report.
    QVERIFY(run.waitForFinished(120000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 0);

    QFile reportFile(home.filePath("report.txt"));
    QVERIFY2(reportFile.open(QIODevice::ReadOnly), "the program wrote no start-up report");
    QMap<QString, QString> report;
    // Each line is key=value; section keeps everything after the first '=', so "folder=/a=b" gives
    // key "folder" and value "/a=b".
    for (const QString &line : QString::fromUtf8(reportFile.readAll()).split('\n', Qt::SkipEmptyParts))
        report.insert(line.section('=', 0, 0), line.section('=', 1));

    QCOMPARE(report.value("folder"), folder);
    QCOMPARE(report.value("arguments"), picturePath);
    // As many texts as the build's German file holds, and every language the build made.
    CTranslationTable german;
    // Loaded from the build tree, not the stage, so a language file that failed to install or lost
    // texts gives a different count.
    german.load(TestEnv::binDir() + "/german.lng");
    QVERIFY(german.size() > 0);
    QCOMPARE(report.value("language"), QString("german"));
    QCOMPARE(report.value("texts").toInt(), german.size());
    // The staged program must report the build's languages joined by single spaces, in the order
    // CTranslationTable::languages returns them.
    QCOMPARE(report.value("languages"), CTranslationTable::languages(TestEnv::binDir()).join(' '));
    // Every picture the window asked for, on its buttons and in its style sheets.
    for (const char *key : {"panel_pictures", "style_pictures"}) {
        // Each value reads found/asked, such as "12/12"; a total of zero fails too, so a window
        // that asked for no pictures cannot pass.
        const QStringList counts = report.value(key).split('/');
        QCOMPARE(counts.size(), 2);
        QVERIFY2(counts[1].toInt() > 0, key);
        QVERIFY2(counts[0] == counts[1], qPrintable(QString(key) + " " + report.value(key)));
    }
    // A missing key also yields an empty string from value(), so an absent entry and an empty one
    // both pass.
    QCOMPARE(report.value("missing"), QString());
}

void TestInstall::iconIsRenderedAtItsSize()
{
    // A missing file gives a null image of size 0x0, which fails the size check.
    const QImage icon(installed("share/icons/hicolor/48x48/apps/example.quillet.Quillet.png"));
    QCOMPARE(icon.size(), QSize(48, 48));
    QVERIFY(icon.hasAlphaChannel());
    QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);    // the corner outside the rounded tile
    QCOMPARE(qAlpha(icon.pixel(24, 24)), 255); // the stamp
}

void TestInstall::debianPackageNamesTheLibraries()
{
    QTemporaryDir out;
    QProcess cpack;
    cpack.setProcessChannelMode(QProcess::MergedChannels);
    // CPack reads the configuration generated in the build directory and writes the package into
    // the temporary output folder.
    cpack.start(qEnvironmentVariable("QUILLET_CPACK"),
                {"-G", "DEB", "-B", out.path(), "--config",
                 qEnvironmentVariable("QUILLET_BUILD_DIR") + "/CPackConfig.cmake"});
    QVERIFY(cpack.waitForFinished(300000));
    QVERIFY2(cpack.exitCode() == 0, cpack.readAll().constData());
    // Exactly one file named quillet_<version>_<architecture>.deb must appear; the wildcard takes
    // the architecture.
    const QStringList packages = QDir(out.path()).entryList({QString("quillet_%1_*.deb").arg(QUILLET_VERSION_STRING)});
    QCOMPARE(packages.size(), 1);
    const QString package = out.filePath(packages.first());

    // Runs dpkg-deb with an option, the package and any further arguments, returning only standard
    // output; an empty result fails the containment checks below.
    const auto dpkgDeb = [&](const QString &option, const QStringList &after = {}) {
        QProcess run;
        run.start("dpkg-deb", QStringList{option, package} + after);
        run.waitForFinished(60000);
        return QString::fromUtf8(run.readAllStandardOutput());
    };
    // Found by dpkg-shlibdeps from what the programs link, not written by hand.
    const QString depends = dpkgDeb("--field", {"Depends"});
    // contains matches substrings, so an entry carrying a version constraint after the library
    // name still counts.
    for (const char *library : {"libqt6widgets6", "libqt6webenginecore6", "libopencv-core", "libgumbo", "libqt6sql6-sqlite"})
        QVERIFY2(depends.contains(library), qPrintable(library + (" not in: " + depends)));
    // The PostgreSQL driver needs only to be recommended, while the SQLite driver above must be a
    // dependency.
    QVERIFY(dpkgDeb("--field", {"Recommends"}).contains("libqt6sql6-psql"));
    const QString contents = dpkgDeb("--contents");
    // dpkg-deb lists symbolic links as "name -> target", so the first entry also checks where the
    // launcher points.
    for (const char *entry : {"./usr/bin/quillet -> ../lib/quillet/quillet", "./usr/lib/quillet/german.lng",
                              "./usr/lib/quillet/resources/logo.png", "./usr/share/metainfo/example.quillet.Quillet",
                              "./usr/share/man/man1/quillet-server.1.gz", "./usr/lib/systemd/system/quillet-server@.service",
                              "./usr/share/doc/quillet/examples/quillet-haproxy.cfg"})
        QVERIFY2(contents.contains(entry), entry);
}

// No widget application is needed here: the installed program runs in its own process.
QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
