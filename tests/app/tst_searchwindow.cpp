// The main window around a search: what the progress panel, the buttons and the strip show, and
// closing the window while the search waits.
#include "app/mainwindow.h"
#include "matching/loadthreadimg.h"
#include "matching/stampgenerator.h"
#include "modalanswerer.h"
#include "results/pressbutton.h"
#include "search/pc1cipher.h"
#include "results/scrollpreview.h"
#include "search/stampsearch.h"
#include "server/democatalogue.h"
#include "serverprocess.h"
#include "sites/hostconfig.h"
#include "temphome.h"
#include "standins/testweb.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextDocument>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

using G = CStampGenerator;
using Site = TestWeb::Site;

namespace {

// Answers every message box with OK and keeps its text; the progress panel is left alone.
ModalAnswerer::Answer acceptMessageBoxes(QStringList *texts)
{
    // The returned lambda captures the list pointer by value, so the list must outlive the
    // ModalAnswerer holding it; each test declares its list on the stack just before the answerer.
    return [texts](QWidget *dialog) {
        if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
            *texts << box->text();
            // The text is read before accept() closes the box. Each test then checks the gathered
            // texts: it expects none, or exactly one containing the expected words.
            box->accept();
        }
    };
}

} // namespace

// Qt Test calls initTestCase once. Around each test, and around each data row of a data-driven
// test, it calls init and then cleanup, so servers and the web live for the whole run while the
// home and held sockets are per test.
class TestSearchWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void searchFillsTheStrip();
    void answerSaysWhatTheStampIs_data();
    void answerSaysWhatTheStampIs();
    void closingDuringASearchEndsIt_data();
    void closingDuringASearchEndsIt();

private:
    // A window on a temporary home whose hosts are the test web and the recognition server.
    // The picture opened is a page with stamp 3 on it unless another is given.
    std::unique_ptr<MainWindow> openWindow(const QString &recognition, const cv::Mat &picture = cv::Mat());

    // Directory written once by CDemoCatalogue::write and served by m_server for every test.
    QTemporaryDir m_catalogue;
    ServerProcess m_server;
    // A catalogue holding three stamps of a series of four, and its server.
    QTemporaryDir m_seriesCatalogue;
    ServerProcess m_seriesServer;
    // Serves the stamp sites and the search engine; tests change its stamps and site behaviours,
    // and init and cleanup put them back.
    TestWeb m_web;
    // Rebuilt in init and dropped in cleanup, so every test starts with a fresh config folder and
    // a fresh hosts.cfg.
    std::unique_ptr<TempHome> m_home;
    // Requests deliberately left unanswered. QPointer becomes null once a socket is deleted, so
    // cleanup aborts only those still alive.
    QList<QPointer<QTcpSocket>> m_held;
};

void TestSearchWindow::initTestCase()
{
    QVERIFY(CDemoCatalogue::write(m_catalogue.path(), 8));
    QVERIFY2(m_server.start(m_catalogue.path()), qPrintable(m_server.error()));
    QVERIFY(CDemoCatalogue::write(m_seriesCatalogue.path(), 8));
    // Three extra rows go into the series catalogue's table for k = 1, 2, 3; index 0 is left out,
    // and the "sister" row opens that one. For k = 2 the row reads series2.png, Demoland,
    // catalogue number 102.
    QFile rows(QDir(m_seriesCatalogue.path()).filePath("catalogue.tsv"));
    QVERIFY(rows.open(QIODevice::Append));
    for (int k = 1; k < 4; ++k) {
        const QString picture = QStringLiteral("series%1.png").arg(k);
        // Each picture is written before its row, so every row names a file that exists.
        QVERIFY(cv::imwrite(QDir(m_seriesCatalogue.path()).filePath(picture).toStdString(), G::seriesStamp(8, k, k)));
        rows.write(QStringLiteral("%1\tDemoland\t10%2\tSeries stamp\t%3\t0001\n")
                       .arg(picture).arg(k).arg(QString::fromStdString(G::seriesValue(8, k))).toUtf8());
    }
    // The file is closed before the series server starts, so the appended rows are on disk when it
    // reads the catalogue.
    rows.close();
    QVERIFY2(m_seriesServer.start(m_seriesCatalogue.path()), qPrintable(m_seriesServer.error()));
    QVERIFY(m_web.start());
    m_web.useAsProxyExceptLoopback();
    // A picture request whose path contains "slow" gets no reply and its socket is kept, which
    // lets closingDuringASearchEndsIt keep comparison workers waiting; other paths return false.
    m_web.addHandler("i.ebayimg.test", [this](HttpServer::Request &request) {
        if (!request.url.path().contains("slow"))
            return false;
        m_held << request.socket; // a picture that never comes
        return true;
    });
}

void TestSearchWindow::init()
{
    m_home = std::make_unique<TempHome>();
    m_home->writeKnownConfig();
    // Clearing requests makes requestCount in closingDuringASearchEndsIt count only the current
    // test's traffic.
    m_web.clearStamps();
    m_web.clearRequests();
}

void TestSearchWindow::cleanup()
{
    // Held sockets are aborted before the home goes away, so no unanswered request carries over
    // into the next test.
    for (const QPointer<QTcpSocket> &socket : std::as_const(m_held)) {
        if (socket)
            socket->abort();
    }
    m_held.clear();
    // Undoes the Unreachable and Stall behaviours set by single data rows; each site is reset,
    // whether or not it was changed.
    for (Site site : {Site::Delcampe, Site::Colnect, Site::Bidstart, Site::Ebay, Site::Poppe})
        m_web.setBehaviour(TestWeb::siteHost(site), TestWeb::Behaviour::Normal);
    m_home.reset();
}

std::unique_ptr<MainWindow> TestSearchWindow::openWindow(const QString &recognition, const cv::Mat &picture)
{
    QString text = "recognition = " + recognition + "\nsearch_engine = http://" + m_web.hostAndPort() + "\n";
    for (const QString &key : HostConfig::keys()) {
        if (key != "recognition" && key != "search_engine" && !TestWeb::hostName(key).isEmpty())
            text += key + " = " + TestWeb::hostName(key) + "\n";
    }
    QFile file(m_home->configFolder() + "hosts.cfg");
    file.open(QIODevice::WriteOnly);
    file.write(text.toUtf8());
    file.close();
    qunsetenv("QUILLET_HOSTS");

    auto window = std::make_unique<MainWindow>(QStringList{"quillet"});
    // A fixed size keeps layout checks, such as the answer panel sitting above the thumbnails, the
    // same on every run.
    window->resize(1000, 655);
    window->show();
    // Returns null when the window is never exposed; every caller follows with QVERIFY(window).
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    window->slotOpenGrab(QString(), G::toImage(picture.empty() ? G::onPage(G::stamp(3), cv::Size(500, 500), cv::Point(150, 130))
                                                               : picture));
    // Frame the stamp alone.
    window->slotSelection();
    return window;
}

void TestSearchWindow::searchFillsTheStrip()
{
    // The same image is served as m1, m3 and m4, so one picture appears under three ids on two
    // sites.
    const QImage match = G::toImage(G::rotated(G::stamp(3), 4));
    m_web.setStamps(Site::Delcampe, {{"m1", match}, {"x1", G::toImage(G::stamp(6))}});
    m_web.setStamps(Site::Ebay, {{"m2", G::toImage(G::scaled(G::stamp(3), 0.8))}, {"m3", match}, {"m4", match}});
    auto window = openWindow(m_server.hostAndPort());
    QVERIFY(window);
    QStringList boxes;
    ModalAnswerer answerer(acceptMessageBoxes(&boxes));
    int liveThumbnails = 0;
    // Counts every signalOutImg. The expected eight covers the same four thumbnails, emitted live
    // and again after ranking.
    connect(window->search(), &CStampSearch::signalOutImg, this, [&] { ++liveThumbnails; });
    bool panelShown = false;
    // The |= keeps the flag true once the panel has been seen visible at any stage signal, even
    // though it is hidden by the end.
    connect(window->search(), &CStampSearch::signalStage, this, [&] { panelShown |= window->progress()->isVisible(); });

    // The checks below run at once, with no retry. They hold only because slotIdentify returns
    // after the search has finished.
    window->slotIdentify();

    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('|')));
    QVERIFY(panelShown);
    QVERIFY(!window->progress()->isVisible());
    const QList<CPressButton *> thumbnails(window->thumbnails()->buttons().begin(), window->thumbnails()->buttons().end());
    QCOMPARE(thumbnails.size(), 4);
    QCOMPARE(liveThumbnails, 8); // four live, then the same four ranked
    // The first thumbnail carries the first site label and links to Delcampe's m1.
    QCOMPARE(thumbnails.first()->caption(), HostConfig::siteLabels().at(0));
    QCOMPARE(thumbnails.first()->url(), TestWeb::pageUrl(Site::Delcampe, "m1"));
    QVERIFY(window->thumbnails()->isEnabled());
    // The Search button is found by its text. Renaming the button would make this loop check
    // nothing.
    for (QToolButton *button : window->findChildren<QToolButton *>()) {
        if (button->text() == "Search")
            QVERIFY(button->isEnabled());
    }
    // Every stage done, each with its check mark but the one the additional pass would have had.
    const QList<QLabel *> labels = window->progress()->findChildren<QLabel *>();
    int done = 0, checked = 0;
    for (QLabel *label : labels) {
        // A stage counts as done only when its label has text and exactly this style sheet string;
        // any change to the colour or font size in the window breaks the count.
        done += !label->text().isEmpty() && label->styleSheet() == "color: #00de15; font-size: 14px;";
        // Check marks are found as 11×11 labels with a pixmap. That gives four against five done
        // stages.
        checked += label->size() == QSize(11, 11) && !label->pixmap().isNull();
    }
    QCOMPARE(done, 5);
    QCOMPARE(checked, 4);
}

void TestSearchWindow::answerSaysWhatTheStampIs_data()
{
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("answer"); // the panel's text begins so
    QTest::addColumn<QString>("box");    // a message box's text contains this; empty for none
    QTest::newRow("named, with matches") << "matches" << "Demoland, catalogue number 3: Generated stamp, Seed 3" << "";
    QTest::newRow("named, the sites unreachable")
        << "unreachable" << "Demoland, catalogue number 3: Generated stamp, Seed 3"
        << "No match to show: these sites could not be reached: ";
    // The recognition address points at a port nothing listens on, so the window must report that
    // the server is not responding.
    QTest::newRow("no server") << "no server" << "No stamp named\nServer not responding" << "Server not responding";
    // The stamp left out of the series catalogue: its sisters are there.
    QTest::newRow("a sister design")
        << "sister" << "No stamp named\nNo match in the database\nNot Demoland, catalogue number 10"
        << "No match in the database";
}

void TestSearchWindow::answerSaysWhatTheStampIs()
{
    QFETCH(QString, situation);
    QFETCH(QString, answer);
    QFETCH(QString, box);
    if (situation == "matches")
        m_web.setStamps(Site::Delcampe, {{"m1", G::toImage(G::rotated(G::stamp(3), 4))}});
    if (situation == "unreachable") {
        for (Site site : {Site::Delcampe, Site::Colnect, Site::Bidstart, Site::Ebay, Site::Poppe})
            m_web.setBehaviour(TestWeb::siteHost(site), TestWeb::Behaviour::Unreachable);
    }
    // Listening and then closing yields a local port that has just been freed. Connections to it
    // should then be refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString nowhere = "127.0.0.1:" + QString::number(closed.serverPort());
    closed.close();
    // The sister case opens the series stamp that was left out of the catalogue; every other case
    // uses the demo server with the default picture.
    auto window = situation == "sister" ? openWindow(m_seriesServer.hostAndPort(),
                                                     G::onPage(G::seriesStamp(8, 0, 0), cv::Size(230, 270), cv::Point(15, 15)))
                                        : openWindow(situation == "no server" ? nowhere : m_server.hostAndPort());
    QVERIFY(window);
    QStringList boxes;
    ModalAnswerer answerer(acceptMessageBoxes(&boxes));
    QVERIFY(!window->answerPanel()->isVisible());
    window->slotIdentify();
    // When a box is expected, this retries until one has been recorded. When none is expected, it
    // passes at once and the next check confirms none came.
    QTRY_VERIFY(box.isEmpty() || !boxes.isEmpty());
    if (box.isEmpty())
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('|')));
    else
        QVERIFY2(boxes.size() == 1 && boxes.first().contains(box), qPrintable(boxes.join('|')));
    // The box of a named stamp names it, not "Stamp not found".
    if (situation == "unreachable")
        QVERIFY(boxes.first().startsWith(answer));

    // Above the matches, in words.
    QLabel *panel = window->answerPanel();
    QVERIFY(panel->isVisible());
    QVERIFY(panel->geometry().bottom() < window->thumbnails()->geometry().top());
    // The panel holds HTML; QTextDocument turns it into plain text so that the line breaks in the
    // expected answers can be compared.
    QTextDocument text;
    text.setHtml(panel->text());
    QVERIFY2(text.toPlainText().startsWith(answer), qPrintable(text.toPlainText()));
    if (situation == "matches")
        QVERIFY(text.toPlainText().contains("One match on the stamp sites; the best: "));
    if (situation == "sister")
        QVERIFY2(text.toPlainText().contains(": Series stamp, ") && text.toPlainText().endsWith(" but a sister design: other picture"),
                 qPrintable(text.toPlainText()));

    // Another picture: the words were about the one before.
    window->slotOpenGrab(QString(), G::toImage(G::stamp(5)));
    QVERIFY(!panel->isVisible());
}

void TestSearchWindow::closingDuringASearchEndsIt_data()
{
    QTest::addColumn<QString>("stage");
    QTest::newRow("upload") << "upload";
    QTest::newRow("site search") << "sites";
    QTest::newRow("comparison") << "comparison";
}

void TestSearchWindow::closingDuringASearchEndsIt()
{
    QFETCH(QString, stage);
    int uploads = 0;
    // Stands in for the recognition server. Requests containing cache=get get an encrypted reply,
    // and every other request counts as an upload and is held open.
    HttpServer silent([&](HttpServer::Request &request) {
        if (request.target.contains("cache=get")) {
            // A count, so that the upload follows; the upload is never answered.
            CPc1Cipher cipher;
            cipher.setLength(6);
            HttpServer::respond(request.socket, 200, cipher.encryptText("abcd12"), "text/plain");
            return;
        }
        ++uploads;
        m_held << request.socket;
    });
    QVERIFY(silent.listen());
    // Only Delcampe stalls. The "sites" stage waits for its first request before closing.
    if (stage == "sites")
        m_web.setBehaviour(TestWeb::siteHost(Site::Delcampe), TestWeb::Behaviour::Stall, 20);
    QList<TestWeb::Stamp> slow;
    // Forty eBay stamps whose ids contain "slow", so each picture fetch is held by the handler set
    // up in initTestCase.
    for (int i = 0; i < 40; ++i)
        slow << TestWeb::Stamp{QString("slow%1").arg(i)};
    m_web.setStamps(Site::Ebay, slow);

    auto window = openWindow(stage == "upload" ? silent.hostAndPort() : m_server.hostAndPort());
    QVERIFY(window);
    QStringList boxes;
    ModalAnswerer answerer(acceptMessageBoxes(&boxes));
    QTimer poll;
    // Every 5 ms it checks whether the search has reached the row's stage, then closes the window
    // once. Uploads, Delcampe requests or at least 32 held picture sockets each count as reached.
    connect(&poll, &QTimer::timeout, this, [&] {
        const bool due = stage == "upload"   ? uploads > 0
                         : stage == "sites" ? m_web.requestCount(TestWeb::siteHost(Site::Delcampe)) > 0
                                            : m_held.size() >= 32;
        if (due) {
            poll.stop();
            window->close();
        }
    });
    poll.start(5);
    QElapsedTimer clock;
    clock.start();
    window->slotIdentify();
    // Closing must end the search within eight seconds, even though the held requests never get an
    // answer.
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!window->search()->isRunning());
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('|')));
    // Every worker thread must finish within five seconds before the window, and with it the
    // search, is destroyed.
    for (CLoadThreadImg *worker : window->search()->workers())
        QVERIFY(worker->wait(5000));
    window.reset(); // the window goes with its search, its workers and its parsers
}

QTEST_MAIN(TestSearchWindow)
#include "tst_searchwindow.moc"
