// The first start as a new user meets it: the interface in the system's language, the licence
// agreement and the settings over the window; and the window where the user left it at the next
// start. The system's language is read once per process, so each case of it runs a first start in
// a process of its own: this executable again, started with the locale of the case and
// QUILLET_FIRST_START_CHILD set. The screen is a laptop's, 1366 by 768.
#include "app/appconfig.h"
#include "app/euladlg.h"
#include "app/mainwindow.h"
#include "app/windowsettings.h"
#include "app/windowplacement.h"
#include "modalanswerer.h"
#include "temphome.h"
#include "urlrecorder.h"

#include <QApplication>
#include <QComboBox>
#include <QProcess>
#include <QScreen>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <cstdio>

namespace {

// The child: accepts the agreement, takes the settings as offered, and says on standard output
// where each dialog stood, what the settings offered and what the window then reads.
int runFirstStart()
{
    UrlRecorder browser; // the setup page is not opened for real
    QStringList lines;
    ModalAnswerer answerer([&](QWidget *dialog) {
        // The window is not shown yet, but stands where it will appear.
        QRect windowArea;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<MainWindow *>(widget))
                windowArea = widget->geometry();
        }
        const bool over = windowArea.contains(dialog->geometry().center());
        lines << QStringLiteral("%1 %2").arg(dialog->metaObject()->className(), over ? "over" : "elsewhere");
        if (auto *eula = qobject_cast<CEulaDlg *>(dialog)) {
            eula->findChild<QPushButton *>()->click(); // the first button is "Accept"
        } else if (auto *settings = qobject_cast<CWindowSettings *>(dialog)) {
            lines << QStringLiteral("offered %1").arg(settings->languageBox()->currentData().toString());
            settings->slotOnOk();
        } else {
            dialog->close();
        }
    });
    auto *window = new MainWindow({QStringLiteral("quillet")});
    lines << QStringLiteral("open %1").arg(window->findChild<QToolButton *>(QStringLiteral("openButton"))->text());
    delete window;
    std::fputs(qPrintable(lines.join(QLatin1Char('\n')) + QLatin1Char('\n')), stdout);
    return 0;
}

} // namespace

class TestFirstStart : public QObject
{
    Q_OBJECT
private slots:
    void takesTheSystemLanguage_data();
    void takesTheSystemLanguage();
    void windowPlaceKeptAcrossStarts();
};

void TestFirstStart::takesTheSystemLanguage_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("openText");
    QTest::newRow("C.UTF-8") << "C.UTF-8" << "english" << "Open";
    QTest::newRow("de_DE.UTF-8") << "de_DE.UTF-8" << "german" << "Öffnen";
    QTest::newRow("ja_JP.UTF-8") << "ja_JP.UTF-8" << "japanese" << "開く";
    QTest::newRow("a language without a file") << "fi_FI.UTF-8" << "english" << "Open";
}

void TestFirstStart::takesTheSystemLanguage()
{
    QFETCH(QString, lang);
    QFETCH(QString, language);
    QFETCH(QString, openText);
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        env.remove(name);
    env.insert("LANG", lang);
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    env.insert("QUILLET_HOSTS", "/nonexistent"); // nothing outside is asked
    env.insert("QUILLET_FIRST_START_CHILD", "1");
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(output.split('\n', Qt::SkipEmptyParts),
             QStringList({"CEulaDlg over", "CWindowSettings over", "offered " + language, "open " + openText}));

    QFile config(home.path() + "/Documents/Quillet/config.cfg");
    QVERIFY(config.open(QIODevice::ReadOnly));
    QVERIFY2(config.readAll().contains("\nlanguage = " + language.toUtf8() + "\n"), qPrintable(lang));
}

void TestFirstStart::windowPlaceKeptAcrossStarts()
{
    TempHome home;
    home.writeKnownConfig();
    const QRect left(150, 60, 1100, 640);
    {
        // Nothing kept yet: the whole window on the screen, in its middle.
        MainWindow window({"quillet"});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QRect screen = window.screen()->availableGeometry();
        QCOMPARE(screen.size(), QSize(1366, 768));
        QVERIFY(screen.contains(window.frameGeometry()));
        QVERIFY(qAbs(window.frameGeometry().center().x() - screen.center().x()) <= 1);
        // The smallest window leaves room on this screen.
        QVERIFY(window.minimumWidth() < screen.width() && window.minimumHeight() + 60 < screen.height());
        window.setGeometry(left);
        QTRY_COMPARE(window.geometry(), left);
    }
    QVERIFY(QFile::exists(CWindowPlacement::filePath()));
    {
        MainWindow window({"quillet"});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.geometry(), left);
        window.showMaximized();
        QTRY_VERIFY(window.isMaximized());
    }
    MainWindow window({"quillet"});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.isMaximized());
    // Back to the size it had before it was maximised.
    window.showNormal();
    QTRY_COMPARE(window.geometry(), left);
}

int main(int argc, char *argv[])
{
    // A laptop's screen instead of the offscreen platform's 800 by 600 (the children inherit it).
    QTemporaryFile screens;
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && screens.open()) {
        screens.write(R"({"windowFrameMargins": false, "screens": [{"name": "laptop", "x": 0, "y": 0,
                          "width": 1366, "height": 768, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        screens.flush();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.fileName().toLocal8Bit());
    }
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("QUILLET_FIRST_START_CHILD"))
        return runFirstStart();
    TestFirstStart test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_firststart.moc"
