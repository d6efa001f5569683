/*
 * Tests of the main window and its dialogs: the widgets at start, switching the language, the
 * settings dialog, the first-start sequence, the licence and about boxes, the manual, the update
 * check, messages for files that do not load, keyboard shortcuts and the recognition server's
 * status line. Each test writes its own configuration into a TempHome before building a
 * MainWindow, so the window starts from known settings. ModalAnswerer answers each modal dialog
 * the window opens, and UrlRecorder's urls list stands for the pages handed to an outside browser.
 * Network hosts come from QUILLET_HOSTS (a HostsFile) or from hosts.cfg in the home's config
 * folder, and always point at local servers or closed ports.
 */
#include "app/aboutdlg.h"
#include "app/appconfig.h"
#include "app/euladlg.h"
#include "app/mainwindow.h"
#include "results/webbrowser.h"
#include "results/webview.h"
#include "app/translationtable.h"
#include "app/windowsettings.h"
#include "results/identifyallview.h"
#include "search/identifyall.h"
#include "search/stampsearch.h"
#include "modalanswerer.h"
#include "picturewindow.h"
#include "server/democatalogue.h"
#include "server/httpserver.h"
#include "serverprocess.h"
#include "temphome.h"
#include "urlrecorder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QClipboard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QToolButton>
#include <QtTest>

namespace {

// Matching is exact, on the shown text, so callers must pass the text in the configured language
// ("Öffnen" under German). Returns nullptr when no button matches.
QToolButton *buttonWithText(QWidget *parent, const QString &text)
{
    for (QToolButton *button : parent->findChildren<QToolButton *>()) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// A hosts file that points the update check at a local server.
class HostsFile
{
public:
    // The file is written and flushed before QUILLET_HOSTS names it, so the path holds every line
    // by the time the window reads it.
    explicit HostsFile(const QString &lines)
    {
        m_file.open();
        m_file.write(lines.toUtf8());
        m_file.flush();
        qputenv("QUILLET_HOSTS", m_file.fileName().toLocal8Bit());
    }
    // Unsetting leaves the variable empty until init sets it again before the next test, so a
    // HostsFile must outlive the MainWindow that reads it.
    ~HostsFile() { qunsetenv("QUILLET_HOSTS"); }

private:
    // Kept as a member so the temporary file stays on disk for as long as the variable points at
    // it.
    QTemporaryFile m_file;
};

} // namespace

// QtTest runs each private slot as a test in declaration order, calls init before each one, and
// runs a slot once per row of its matching _data slot.
class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void widgetTreeAtStart();
    void languageChangeRetranslatesAtOnce();
    void settingsDialogRules();
    void firstStartShowsDialogsInOrder();
    void licenceClosedCountsAsRejected();
    void aboutBox_data();
    void aboutBox();
    void manualOpensPage();
    void updateCheck_data();
    void updateCheck();
    void unreadableFilesAreSaid_data();
    void unreadableFilesAreSaid();
    void desktopKeys();
    void serverStatusIsShown();
};

// Runs before every test function and every data row, so a test that makes no HostsFile still has
// its hosts read from a path that does not exist.
void TestMainWindow::init()
{
    // Nothing the tests do may reach the maker's real site.
    qputenv("QUILLET_HOSTS", "/nonexistent");
}

void TestMainWindow::widgetTreeAtStart()
{
    TempHome home;
    home.writeKnownConfig();
    MainWindow window({"quillet"});
    window.setMinimumSize(1000, 655);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(window.width() >= 1000 && window.height() >= 655);
    QCOMPARE(window.windowTitle(), QString("Quillet"));

    // These are the object names the window's layout gives its widgets; the tests below look
    // widgets up by them.
    for (const char *name : {"centralWidget", "widget_2", "tabWidget", "tab", "tab_2", "up_panel", "left_panel"})
        QVERIFY2(window.findChild<QWidget *>(name), name);
    auto *tabs = window.findChild<QTabWidget *>("tabWidget");
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(tabs->tabText(0), QString("Stamp"));
    QCOMPARE(tabs->tabText(1), QString("Browser"));

    auto *panel = window.findChild<QWidget *>("up_panel");
    QVERIFY(buttonWithText(panel, "Open")->isEnabled());
    QVERIFY(!buttonWithText(panel, "Search")->isEnabled());
    QCOMPARE(buttonWithText(panel, "Search")->toolTip(), QString("Start Stamp Searching"));
    // Counts the panel's disabled tool buttons; with no picture loaded, Open is enabled and the
    // five named below are not.
    int disabled = 0;
    for (QToolButton *button : panel->findChildren<QToolButton *>())
        disabled += !button->isEnabled();
    QCOMPARE(disabled, 5); // Search, Select All, both turns and Identify all wait for a picture

    const QList<QCheckBox *> sites = window.findChildren<QCheckBox *>();
    QCOMPARE(sites.size(), 3);
    for (QCheckBox *site : sites) {
        QVERIFY(site->isChecked());
        QVERIFY(!site->isVisible());
    }
    QVERIFY(!window.progress()->isVisible());
    // The progress dialog has a fixed size even while hidden, which the language test depends on
    // when it measures the dialog's texts.
    QCOMPARE(window.progress()->size(), QSize(400, 360));
    QTest::qWait(100); // the progress dialog must not show itself after its delay either
    QVERIFY(!window.progress()->isVisible());
}

void TestMainWindow::languageChangeRetranslatesAtOnce()
{
    TempHome home;
    home.writeKnownConfig("german");
    MainWindow window({"quillet"});
    auto *panel = window.findChild<QWidget *>("up_panel");
    QVERIFY(buttonWithText(panel, "Öffnen"));
    QCOMPARE(window.progress()->windowTitle(), QString("Suche läuft ..."));

    CWindowSettings *settings = window.settings();
    QComboBox *languages = settings->languageBox();
    QVERIFY(languages->findText("Français") >= 0);
    QCOMPARE(languages->currentText(), QString("Deutsch"));
    // The box lists languages by their own names, but the configuration stores the file name, as
    // the "language = french" check shows.
    languages->setCurrentText("Français");
    settings->slotOnOk();

    QVERIFY(buttonWithText(panel, "Ouvrir"));
    QCOMPARE(settings->windowTitle(), QString("Réglages"));
    QVERIFY(home.readConfig().contains("language = french\n"));
}

void TestMainWindow::settingsDialogRules()
{
    TempHome home;
    home.writeConfig("language = german\nmax_out = 45\n");
    AppConfig config;
    QVERIFY(config.firstStart);
    CTranslationTable table;
    CWindowSettings settings(nullptr, &config, &table);
    // The configured 45 is above the spin box's range, so the box shows 30; the file still holds
    // 45 until Ok saves the clamped value.
    QCOMPARE(settings.limitBox()->value(), 30); // shown clamped
    QCOMPARE(table.tr("Ok"), QString("OK"));   // the dialog loaded the configured language

    // Edits are thrown away by Cancel; on a first start Cancel still records the program folder.
    settings.limitBox()->setValue(5);
    settings.slotOnCancel();
    QCOMPARE(settings.limitBox()->value(), 30);
    QVERIFY(home.readConfig().startsWith("path = " + QCoreApplication::applicationDirPath() + "\n"));
    QVERIFY(home.readConfig().contains("max_out = 45\n"));

    // The first Cancel wrote the "path" line, so a configuration read after it no longer counts as
    // a first start.
    AppConfig later;
    QVERIFY(!later.firstStart);
    // Rewriting without a language line makes the file exactly known, so the next Cancel can be
    // checked to leave it byte for byte.
    home.writeConfig("path = " + QCoreApplication::applicationDirPath() + "\nmax_out = 45\n");
    later.load();
    CWindowSettings laterSettings(nullptr, &later, &table);
    laterSettings.slotOnCancel();
    QCOMPARE(home.readConfig(), "path = " + QCoreApplication::applicationDirPath() + "\nmax_out = 45\n");
    laterSettings.slotOnOk(); // Ok saves the clamped value
    AppConfig reread;
    QCOMPARE(reread.max_out, 30);

    // Enter is Ok, also from the number being typed.
    laterSettings.show();
    QVERIFY(QTest::qWaitForWindowExposed(&laterSettings));
    laterSettings.limitBox()->setFocus();
    laterSettings.limitBox()->setValue(7);
    // Return in the spin box accepts the dialog: it hides, and the typed 7 reaches the file.
    QTest::keyClick(laterSettings.limitBox(), Qt::Key_Return);
    QVERIFY(!laterSettings.isVisible());
    reread.load();
    QCOMPARE(reread.max_out, 7);
}

void TestMainWindow::firstStartShowsDialogsInOrder()
{
    // No configuration is written, so this is a first start: the licence and then the settings
    // dialog open modally while the window is being built.
    TempHome home;
    UrlRecorder browser;
    QStringList order;
    ModalAnswerer answerer([&](QWidget *dialog) {
        order << dialog->metaObject()->className();
        // Checked inside each dialog, so the setup page must not open before either dialog has
        // been answered.
        QVERIFY(browser.urls.isEmpty()); // the setup page comes last
        if (auto *eula = qobject_cast<CEulaDlg *>(dialog))
            eula->findChild<QPushButton *>()->click(); // the first button is "Accept"
        else if (auto *settings = qobject_cast<CWindowSettings *>(dialog))
            settings->slotOnOk();
    });
    MainWindow window({"quillet"});
    QCOMPARE(order, QStringList({"CEulaDlg", "CWindowSettings"}));
    QCOMPARE(browser.urls.size(), 1);
    QCOMPARE(browser.urls.first().path(), QString("/qv-setup.html"));
    // The window is built but never shown here, and the first start does not show it itself.
    QVERIFY(!window.isVisible());
    AppConfig next;
    QVERIFY(!next.firstStart);
}

void TestMainWindow::licenceClosedCountsAsRejected()
{
    CEulaDlg eula;
    eula.show();
    eula.close();
    // Closing the licence window counts as rejecting it (-1); only OnOk gives 0.
    QCOMPARE(eula.decision(), -1);
    CEulaDlg accepted;
    accepted.OnOk();
    QCOMPARE(accepted.decision(), 0);
    QVERIFY(CEulaDlg::agreementText().contains("Accept"));
}

void TestMainWindow::aboutBox_data()
{
    QTest::addColumn<bool>("visit");
    QTest::addColumn<int>("pagesOpened");
    QTest::newRow("Close opens nothing") << false << 0;
    QTest::newRow("Visit opens the home page once") << true << 1;
}

void TestMainWindow::aboutBox()
{
    QFETCH(bool, visit);
    TempHome home;
    home.writeKnownConfig();
    UrlRecorder browser;
    MainWindow window({"quillet"});
    // At (-600, -500) a box centred on the window would have negative coordinates; the check below
    // requires it to be moved to 0 or more.
    window.move(-600, -500); // partly off the screen: the box must still land at 0 or more
    QPoint boxPosition(-1, -1);
    ModalAnswerer answerer([&](QWidget *dialog) {
        auto *about = qobject_cast<CAboutDlg *>(dialog);
        QVERIFY(about);
        boxPosition = about->pos();
        // It names the project and its licence.
        auto *licence = about->findChild<QLabel *>("licenceLabel");
        QVERIFY(licence && licence->isVisible());
        QCOMPARE(licence->text(), QString("Licence: proprietary, under the end-user licence agreement"));
        visit ? about->OnVisit() : about->OnOk();
    });
    window.slotAbout();
    QVERIFY(boxPosition.x() >= 0 && boxPosition.y() >= 0);
    // QTEST compares the count of opened pages with this row's "pagesOpened" column: 0 for Close,
    // 1 for Visit.
    QTEST(int(browser.urls.size()), "pagesOpened");
    if (visit)
        QCOMPARE(browser.urls.first().path(), QString("/"));
}

void TestMainWindow::manualOpensPage()
{
    TempHome home;
    home.writeKnownConfig();
    UrlRecorder browser;
    const QString manual = QCoreApplication::applicationDirPath() + "/manual/index.html";
    {
        MainWindow window({"quillet"});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // The spy is made before slotManual so the load cannot finish unseen.
        QSignalSpy loaded(window.browser()->view(), &QWebEngineView::loadFinished);
        window.slotManual();
        // In the window's own "Browser" tab, no outside browser needed.
        QVERIFY(browser.urls.isEmpty());
        QCOMPARE(window.findChild<QTabWidget *>("tabWidget")->currentIndex(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 30000);
        // The first argument of loadFinished is its success flag.
        QVERIFY(loaded.first().first().toBool());
        QCOMPARE(window.browser()->view()->url(), QUrl::fromLocalFile(manual));
        QVERIFY(!window.browser()->view()->title().isEmpty());
        // A window whose browser has shown a page closes cleanly (the engine once crashed here).
    }
    // The manual comes with the program: the README's tour and the user's guide, read without a
    // network.
    QFile page(manual);
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QByteArray html = page.readAll();
    for (const char *heading : {"A short tour", "Using Quillet", "The picture and its frame", "Webcam"})
        QVERIFY2(html.contains(heading), heading);
    QVERIFY(!html.contains("On a fresh Debian 12 machine")); // the builder's part of the README stays out
}

void TestMainWindow::updateCheck_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("asked");

    // The rows show that the program's own version compares as 30006: the same number asks
    // nothing, and 30007 asks.
    QTest::newRow("equal is not newer") << 200 << QByteArray("30006") << true << false;
    QTest::newRow("newer, answered Yes") << 200 << QByteArray("30007") << true << true;
    QTest::newRow("newer, answered No") << 200 << QByteArray("30007") << false << true;
    // Only the text before the first comma is read as the version.
    QTest::newRow("other fields ignored") << 200 << QByteArray("30100,2026-01-01,notes") << true << true;
    QTest::newRow("not hexadecimal") << 200 << QByteArray("3.0.7") << true << false;
    QTest::newRow("empty") << 200 << QByteArray() << true << false;
    QTest::newRow("server error") << 404 << QByteArray("30007") << true << false;
    // 8 << 20 is 8,388,608 bytes of padding after "30007,"; the question must still be asked.
    QTest::newRow("megabytes after the version") << 200 << QByteArray("30007," + QByteArray(8 << 20, 'z')) << true << true;
}

void TestMainWindow::updateCheck()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(bool, yes);
    QFETCH(bool, asked);

    QList<QByteArray> requests;
    HttpServer server([&](HttpServer::Request &request) {
        // Each request is written as method, target, User-Agent and Content-Type joined by spaces,
        // so one comparison checks all four.
        requests << request.method + ' ' + request.target + ' ' + request.header("User-Agent") + ' '
                        + request.header("Content-Type");
        HttpServer::respond(request.socket, status, answer, "text/plain");
    });
    QVERIFY(server.listen());
    // "maker" gives the host of the download page opened when the user answers Yes.
    HostsFile hosts("update = " + server.hostAndPort() + "\nmaker = makers.example\n");

    TempHome home;
    home.writeKnownConfig();
    UrlRecorder browser;
    QStringList questions;
    ModalAnswerer answerer([&](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        QVERIFY(box);
        questions << box->windowTitle() + "|" + box->text();
        box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    MainWindow window({"quillet"});
    // Its finished signal marks the end of the update exchange; one finished request means the
    // check has run and been handled.
    auto *manager = window.findChild<QNetworkAccessManager *>();
    QVERIFY(manager);
    QSignalSpy finished(manager, &QNetworkAccessManager::finished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);

    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first(),
             QByteArray("GET /qvupd1.php Check for updates application/x-www-form-urlencoded"));
    if (asked) {
        QCOMPARE(questions, QStringList({"Quillet Update|New version of Quillet available for "
                                         "download\r\nWould you like to update?"}));
        QCOMPARE(browser.urls.size(), yes ? 1 : 0);
        if (yes)
            QCOMPARE(browser.urls.first(), QUrl("http://makers.example/qvdownload.html"));
    } else {
        // Waits a little so that a question arriving late would still be caught.
        QTest::qWait(100);
        QVERIFY(questions.isEmpty());
        QVERIFY(browser.urls.isEmpty());
    }
}

void TestMainWindow::unreadableFilesAreSaid_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("message"); // %1 the file
    QTest::newRow("text named .jpg") << "text" << "english" << "The file is not a picture: %1";
    QTest::newRow("JPEG cut short") << "truncated" << "english" << "The picture is damaged or cut short: %1";
    QTest::newRow("empty") << "empty" << "english" << "The file is empty: %1";
    QTest::newRow("missing") << "missing" << "english" << "The file cannot be opened: %1";
    // 12000 × 9000 is 108,000,000 pixels, above the 100 million limit named in the message.
    QTest::newRow("12000 by 9000")
        << "large" << "english" << "The picture is too large: %1 is 12000 by 9000 pixels; the limit is 100 million pixels";
    QTest::newRow("text named .jpg, in German") << "text" << "german" << "Die Datei ist kein Bild: %1";
}

// Each file that does not load is said, with the warning icon, whether the dialog chose it or a
// command list handed it over; the picture on show stays.
void TestMainWindow::unreadableFilesAreSaid()
{
    QFETCH(QString, kind);
    QFETCH(QString, language);
    QFETCH(QString, message);
    QTemporaryDir dir;
    // The large picture is a PNG under its own name; every other kind is named .jpg, whatever its
    // content.
    const QString path = dir.filePath(kind == "large" ? "large.png" : "stamp.jpg");
    if (kind == "text") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Penny Black, 1840: not a picture but a note about one\n");
    } else if (kind == "truncated") {
        QVERIFY(PictureWindow::pattern(400, 300).save(path, "JPEG", 90));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Cutting a valid JPEG to half its size makes the file start like a picture but end early.
        QVERIFY(file.resize(file.size() / 2));
    } else if (kind == "empty") {
        QFile file(path);
        // Opened for writing and closed with nothing written, so the file exists with zero bytes;
        // "missing" writes no file at all.
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (kind == "large") {
        // One bit per pixel keeps the 108-megapixel picture at about 13.5 MB in memory while it is
        // made and saved.
        QImage large(12000, 9000, QImage::Format_Mono);
        large.fill(0);
        QVERIFY(large.save(path, "PNG"));
    }
    // The message shows the path with the platform's separators.
    const QString expected = message.arg(QDir::toNativeSeparators(path));

    TempHome home;
    home.writeKnownConfig(language);
    // Only message boxes owned by the window and visible at the time count, so a box already
    // closed does not count twice.
    const auto boxesOf = [](const QWidget &window) {
        QList<QMessageBox *> boxes;
        for (QMessageBox *box : window.findChildren<QMessageBox *>()) {
            if (box->isVisible())
                boxes << box;
        }
        return boxes;
    };
    {
        MainWindow window({"quillet"});
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // A picture is shown first so the test can check that the failed load leaves it in place,
        // 500 by 400 with Search still enabled.
        QVERIFY(window.slotOpenGrab(QString(), PictureWindow::pattern(500, 400)));
        QVERIFY(!window.slotOpenGrab(path));
        QTRY_COMPARE(boxesOf(window).size(), 1);
        QMessageBox *box = boxesOf(window).first();
        QCOMPARE(box->text(), expected);
        QCOMPARE(box->icon(), QMessageBox::Warning);
        QCOMPARE(box->windowTitle(), window.translations()->tr("Open File"));
        QCOMPARE(window.picture().size(), QSize(500, 400));
        QVERIFY(window.findChild<QToolButton *>("searchButton")->isEnabled());
    }
    // Handed over on the command line, behind the program's own path and a command.
    MainWindow window({"quillet", path, "/START"});
    window.show();
    QTRY_COMPARE(boxesOf(window).size(), 1);
    QCOMPARE(boxesOf(window).first()->text(), expected);
    QCOMPARE(boxesOf(window).first()->icon(), QMessageBox::Warning);
}

void TestMainWindow::desktopKeys()
{
    TempHome home;
    home.writeKnownConfig();
    // Listening and then closing gives a local port that nothing serves, so connections to it are
    // refused at once.
    QTcpServer closed; // the recognition server is nowhere: a search ends at once
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    HostsFile hosts("recognition = 127.0.0.1:" + QString::number(closed.serverPort()) + "\nmaker = makers.example\n");
    closed.close();
    UrlRecorder browser;
    QStringList dialogs;
    ModalAnswerer answerer([&](QWidget *dialog) {
        // The search's progress panel is left alone; every other dialog is recorded and closed.
        if (qobject_cast<QProgressDialog *>(dialog))
            return; // the search's panel closes itself
        dialogs << dialog->metaObject()->className();
        dialog->close();
    });
    MainWindow window({"quillet"});
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    // Ctrl+O asks for a file.
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    QTRY_COMPARE(dialogs, QStringList("QFileDialog"));
    QTRY_VERIFY(!QApplication::activeModalWidget());
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Ctrl+V pastes the clipboard's picture.
    QApplication::clipboard()->setImage(PictureWindow::pattern(320, 200));
    QTest::keyClick(&window, Qt::Key_V, Qt::ControlModifier);
    // The paste takes effect within the key press, so the size can be checked at once.
    QCOMPARE(window.picture().size(), QSize(320, 200));
    // Enter searches the picture on show.
    QSignalSpy started(window.search(), &CStampSearch::signalStarted);
    QTest::keyClick(&window, Qt::Key_Return);
    QCOMPARE(started.size(), 1);
    QTRY_VERIFY(!window.search()->isRunning());
    // The refused connection ends the search with a message box, which the answerer records and
    // closes.
    QTRY_COMPARE(dialogs, QStringList({"QFileDialog", "QMessageBox"})); // "Server not responding", closed
    QTRY_VERIFY(!QApplication::activeModalWidget());
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // F1 opens the manual, the one shipped with the program, in the "Browser" tab.
    QTest::keyClick(&window, Qt::Key_F1);
    QCOMPARE(window.findChild<QTabWidget *>("tabWidget")->currentIndex(), 1);
    QCOMPARE(window.browser()->view()->url(), QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + "/manual/index.html"));
    QVERIFY(browser.urls.isEmpty());
    window.findChild<QTabWidget *>("tabWidget")->setCurrentIndex(0);

    // The rows of "Identify all" belong to the picture they were asked about.
    window.slotIdentifyAll();
    QVERIFY(window.identifyAllView());
    QVERIFY(window.identifyAllView()->stampCount() > 0);
    QTRY_VERIFY(!window.identifyAll()->isRunning());
    window.slotOpenGrab(QString(), PictureWindow::pattern(400, 300));
    // Loading another picture empties the view, since its rows belong to the picture they were
    // asked about.
    QCOMPARE(window.identifyAllView()->stampCount(), 0);

    // Ctrl+Q ends the program.
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    QTRY_VERIFY(!window.isVisible());
}

// Before any search the window says which catalogue the recognition server serves, that it is
// preparing one, or that it does not answer, and follows it as it changes.
void TestMainWindow::serverStatusIsShown()
{
    TempHome home;
    home.writeKnownConfig();
    // The file is truncated before each write, so the window only ever reads the latest host.
    const auto writeHost = [&home](const QString &host) {
        QFile hosts(home.configFolder() + "hosts.cfg");
        QVERIFY(hosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hosts.write("recognition = " + host.toUtf8() + "\n");
    };
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    writeHost(QString("127.0.0.1:%1").arg(closedPort));
    {
        MainWindow window({"quillet"});
        auto *label = window.findChild<QLabel *>("serverLabel");
        QVERIFY(label);
        QTRY_COMPARE(label->text(), QString("Recognition server: not responding"));
        // Only the local server that ./run.sh starts can be given another catalogue.
        QVERIFY(window.findChild<QPushButton *>("catalogueButton")->isHidden());
    }

    QTemporaryDir dir;
    // The demo catalogue is written with 30 drawn stamps, the number the final status line names.
    QVERIFY(CDemoCatalogue::write(dir.filePath("demo"), 30));
    ServerProcess server;
    // The server starts before its catalogue is ready, so the window can be seen saying
    // "preparing" before it names the catalogue.
    QVERIFY2(server.startPreparing(dir.filePath("demo"), {"--index", dir.filePath("index")}), qPrintable(server.error()));
    writeHost(server.hostAndPort());
    // Replacing "english" in the configuration's text switches the interface to German, so the
    // status texts below are compared in German.
    home.writeConfig(home.readConfig().replace("english", "german"));
    MainWindow window({"quillet"});
    auto *label = window.findChild<QLabel *>("serverLabel");
    QTRY_VERIFY2_WITH_TIMEOUT(label->text().startsWith("Erkennungsserver: bereitet seinen Katalog vor"), qPrintable(label->text()), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), QString("Erkennungsserver: der Demo-Katalog: 30 gezeichnete Marken"), 60000);
}

// QTEST_MAIN creates the application object and runs the test slots; the moc include is needed
// because TestMainWindow is a Q_OBJECT declared in this .cpp file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
