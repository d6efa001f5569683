// The command language as the running window carries it out: lists arrive through the real
// command channel, as a later start sends them.
#include "app/commandchannel.h"
#include "app/commandinterpreter.h"
#include "commandsender.h"
#include "app/mainwindow.h"
#include "imaging/display.h"
#include "imaging/tepageitem.h"
#include "search/stampsearch.h"
#include "temphome.h"

#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Each case gets a fresh window from init(), built over a temporary home and listening on a socket
// in the test's folder, and cleanup() tears both down again. The two pictures are written once in
// initTestCase() and shared by all cases. deliver() stands for a later start: it sends a list and
// returns once the window has taken it. The cases then check the loaded picture, the selection
// frame (turned back into picture pixels by frameInPicture()), the report path, message boxes and
// whether a search started. listReadWithoutAWindow reads a list with CCommandInterpreter alone,
// with no window involved.
class TestCommandInterpreter : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void selection_data();
    void selection();
    void reportPathKeepsItsValue();
    void refusedCommands_data();
    void refusedCommands();
    void nothingWithoutAPicture();
    void firstLoadablePictureWins();
    void listsArrivingTogetherAreAllHandled();
    void listReadWithoutAWindow_data();
    void listReadWithoutAWindow();

private:
    // Sends the list as a later start would and waits until the window has taken it.
    void deliver(const QStringList &arguments);
    // The frame in pixels of the full picture.
    QRect frameInPicture() const;

    // Lives for the whole run and holds both pictures and the socket path.
    QTemporaryDir m_dir;
    QString m_picture;      // 1000 x 800
    QString m_otherPicture; // 600 x 900
    std::unique_ptr<TempHome> m_home;
    std::unique_ptr<MainWindow> m_window;
    QString m_socket;
};

void TestCommandInterpreter::initTestCase()
{
    // Plain fills: the cases tell the two pictures apart by size alone.
    QImage picture(1000, 800, QImage::Format_RGB32);
    picture.fill(QColor("#d8c8a0"));
    m_picture = m_dir.filePath("stamp.png");
    QVERIFY(picture.save(m_picture));
    QImage other(600, 900, QImage::Format_RGB32);
    other.fill(Qt::darkGreen);
    m_otherPicture = m_dir.filePath("other.png");
    QVERIFY(other.save(m_otherPicture));
    // The window listens on this path in init() and CommandSender sends to it.
    m_socket = m_dir.filePath("instance.lock.socket");
}

void TestCommandInterpreter::init()
{
    // Points the host configuration at a file that does not exist; cleanup() unsets it again.
    qputenv("QUILLET_HOSTS", "/nonexistent");
    m_home = std::make_unique<TempHome>();
    m_home->writeKnownConfig();
    // Started with only the program name, so no picture is loaded until a list brings one.
    m_window = std::make_unique<MainWindow>(QStringList{"quillet"});
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Must succeed before any deliver(), or no list can arrive.
    QVERIFY(m_window->listenForCommands(m_socket));
}

void TestCommandInterpreter::cleanup()
{
    // The window goes before the temporary home it was built over.
    m_window.reset();
    m_home.reset();
    qunsetenv("QUILLET_HOSTS");
}

void TestCommandInterpreter::deliver(const QStringList &arguments)
{
    // The first entry plays the program path of a later start; the interpreter skips it and reads
    // the arguments after it.
    QVERIFY(CommandSender::send(QStringList{"/usr/bin/quillet"} + arguments, m_socket));
    // Taken once the channel has nothing left for the window.
    auto *channel = m_window->findChild<CCommandChannel *>();
    QTRY_VERIFY(!channel->hasPendingLists());
    // A short pause lets the window carry out the list it has just taken.
    QTest::qWait(50);
}

// The picture is shown centred in the display, scaled by picture width over shown width, and that
// one factor serves both axes. For example, 1000 pixels shown 500 wide give k = 2, so a frame edge
// at dx + 50 maps to picture x 100.
QRect TestCommandInterpreter::frameInPicture() const
{
    const QSize shown = m_window->display()->shownSize();
    const double k = double(m_window->picture().width()) / shown.width();
    const QRect frame = m_window->selectionFrame()->geometry();
    const int dx = (m_window->display()->width() - shown.width()) / 2;
    const int dy = (m_window->display()->height() - shown.height()) / 2;
    return QRect(qRound((frame.x() - dx) * k), qRound((frame.y() - dy) * k), qRound(frame.width() * k),
                 qRound(frame.height() * k));
}

void TestCommandInterpreter::selection_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QRect>("frame"); // in picture pixels, to within the view's scale
    QTest::newRow("four numbers") << QStringList{"/SEL:100,50,200,120"} << QRect(100, 50, 200, 120);
    QTest::newRow("any case") << QStringList{"/sel:300,200,400,300"} << QRect(300, 200, 400, 300);
    // A /SEL with three numbers is skipped and does not end the list.
    QTest::newRow("three numbers skipped, then all") << QStringList{"/SEL:1,2,3", "/SELALL"} << QRect(0, 0, 1000, 800);
    QTest::newRow("all before four numbers wins") << QStringList{"/SelAll", "/SEL:100,50,200,120"}
                                                  << QRect(0, 0, 1000, 800);
    // The frame spans x -100 to 200 and y 700 to 1100; clipped to the 1000 by 800 picture it
    // becomes 0,700 200x100.
    QTest::newRow("partly outside, clipped") << QStringList{"/SEL:-100,700,300,400"} << QRect(0, 700, 200, 100);
}

void TestCommandInterpreter::selection()
{
    QFETCH(QStringList, commands);
    QFETCH(QRect, frame);
    // The window keeps the size the user gave it.
    m_window->resize(1100, 700);
    deliver(QStringList{m_picture} + commands);
    QCOMPARE(m_window->picture().size(), QSize(1000, 800));
    QCOMPARE(m_window->size(), QSize(1100, 700));
    const QRect placed = frameInPicture();
    // One screen pixel of rounding in picture pixels, plus 2: a picture shown at half size allows
    // 2 + 2 = 4.
    const int slack = int(double(m_window->picture().width()) / m_window->display()->shownSize().width()) + 2;
    QVERIFY2(qAbs(placed.x() - frame.x()) <= slack && qAbs(placed.y() - frame.y()) <= slack
                 && qAbs(placed.width() - frame.width()) <= slack && qAbs(placed.height() - frame.height()) <= slack,
             qPrintable(QString("placed %1,%2 %3x%4").arg(placed.x()).arg(placed.y()).arg(placed.width()).arg(placed.height())));
}

void TestCommandInterpreter::reportPathKeepsItsValue()
{
    // Backslashes are turned into slashes.
    deliver({m_picture, "/savedata:C:\\out\\find.html"});
    QCOMPARE(m_window->reportFile(), QString("C:/out/find.html"));
    // A list without /SAVEDATA leaves the report path as it was.
    deliver({m_picture, "/SELALL"});
    QCOMPARE(m_window->reportFile(), QString("C:/out/find.html"));
    // Without a picture, not even the report path is taken.
    deliver({"/SAVEDATA:/elsewhere/x.html"});
    QCOMPARE(m_window->reportFile(), QString("C:/out/find.html"));
}

void TestCommandInterpreter::refusedCommands_data()
{
    QTest::addColumn<QStringList>("commands"); // "DIR" stands for the test's folder
    QTest::addColumn<QString>("message");
    QTest::newRow("report path is a folder") << QStringList{"/SAVEDATA:DIR"} << "The report path is a folder: DIR";
    QTest::newRow("report path without a folder")
        << QStringList{"/SAVEDATA:find.html"} << "The report path is not a file in a folder: find.html";
    QTest::newRow("selection outside the picture")
        << QStringList{"/SEL:1000,0,50,50", "/SAVEDATA:DIR/find.html"} << "The selection lies outside the picture: /SEL:1000,0,50,50";
    // A zero-width frame counts as outside the picture.
    QTest::newRow("empty selection") << QStringList{"/SEL:10,10,0,40"} << "The selection lies outside the picture: /SEL:10,10,0,40";
}

void TestCommandInterpreter::refusedCommands()
{
    QFETCH(QStringList, commands);
    QFETCH(QString, message);
    // Snapshot of the folder, to show later that the refused list wrote nothing.
    const QStringList before = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // A valid earlier path is set first, so the test can see that the refusal keeps it.
    deliver({m_picture, "/SAVEDATA:/earlier/find.html"});
    QSignalSpy started(m_window->search(), &CStampSearch::signalStarted);
    commands.replaceInStrings("DIR", m_dir.path());
    // The refusal is also logged as a warning, and that exact text is expected.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(message.replace("DIR", m_dir.path())));
    deliver(QStringList{m_picture} + commands + QStringList{"/START"});
    // Said in a box that waits for nobody; the list goes no further: nothing searched, nothing
    // written anywhere, the earlier report path kept.
    QTRY_VERIFY(m_window->findChild<QMessageBox *>());
    QCOMPARE(m_window->findChild<QMessageBox *>()->text(), message);
    // Gives a search that would start late the time to show up in the spy.
    QTest::qWait(200);
    QCOMPARE(started.size(), 0);
    QCOMPARE(m_window->reportFile(), "/earlier/find.html");
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
    // The next list closes the box.
    deliver({m_picture});
    QTRY_VERIFY(!m_window->findChild<QMessageBox *>());
}

void TestCommandInterpreter::nothingWithoutAPicture()
{
    QSignalSpy started(m_window->search(), &CStampSearch::signalStarted);
    // Neither the missing file nor the empty string loads, so /SELALL and /START have no picture
    // to act on.
    deliver({m_dir.filePath("missing.png"), "", "/SELALL", "/START"});
    QCOMPARE(started.size(), 0);
    QVERIFY(!m_window->search()->isRunning());
}

void TestCommandInterpreter::firstLoadablePictureWins()
{
    // The missing file is passed over and the 600 by 900 picture is taken before m_picture.
    deliver({m_dir.filePath("missing.png"), m_otherPicture, m_picture});
    QCOMPARE(m_window->picture().size(), QSize(600, 900));
}

void TestCommandInterpreter::listsArrivingTogetherAreAllHandled()
{
    // Sent before the window's event loop runs again: both are waiting at once.
    CommandSender first({"quillet", m_picture, "/SAVEDATA:/a/first.html"}, m_socket);
    // Sleeping blocks this thread, so the window's event loop cannot take the first list before
    // the second arrives.
    QThread::msleep(200);
    CommandSender second({"quillet", m_otherPicture, "/SELALL"}, m_socket);
    QThread::msleep(200);
    QVERIFY(first.wait());
    QVERIFY(second.wait());
    auto *channel = m_window->findChild<CCommandChannel *>();
    // The second list's picture ends up shown, while the first list's report path stays because
    // the second has no /SAVEDATA.
    QTRY_COMPARE(m_window->picture().size(), QSize(600, 900));
    QVERIFY(!channel->hasPendingLists());
    QCOMPARE(m_window->reportFile(), QString("/a/first.html"));
}

QTEST_MAIN(TestCommandInterpreter)
#include "tst_commandinterpreter.moc"

// The reading of a list on its own: what is framed, where the report goes, what runs, or why the
// list is refused. "DIR" stands for the test's folder.
void TestCommandInterpreter::listReadWithoutAWindow_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("nothing but the picture") << QStringList{} << "frame none, report '', action 0";
    // The first /SEL is clipped from 300x300 to 100x100 at 900,700; the /SEL and /SELALL after it
    // are ignored.
    QTest::newRow("first frame wins, clipped") << QStringList{"/sel:900,700,300,300", "/SEL:0,0,10,10", "/SELALL"}
                                              << "frame 900,700 100x100, report '', action 0";
    QTest::newRow("a malformed /SEL: is passed over") << QStringList{"/SEL:1,2,3", "/SELALL"} << "frame all, report '', action 0";
    // The backslash becomes a slash, and /START gives action 1.
    QTest::newRow("report and search") << QStringList{"/SAVEDATA:DIR\\a.html", "/START"} << "frame none, report 'DIR/a.html', action 1";
    // /identifyall replaces /START even though it comes after it.
    QTest::newRow("identify all in place of a search") << QStringList{"/START", "/identifyall"} << "frame none, report '', action 2";
    // The problem text keeps %1, which the test fills in from problemArgument().
    QTest::newRow("frame outside") << QStringList{"/SEL:-50,0,40,40", "/START"} << "refused: The selection lies outside the picture: %1 (/SEL:-50,0,40,40)";
    QTest::newRow("report is a folder") << QStringList{"/SAVEDATA:DIR", "/START"} << "refused: The report path is a folder: %1 (DIR)";
}

void TestCommandInterpreter::listReadWithoutAWindow()
{
    QFETCH(QStringList, commands);
    QFETCH(QString, outcome);
    commands.replaceInStrings("DIR", m_dir.path());
    // The empty first entry stands for the program path, so pictureCandidates() returns everything
    // after it.
    CCommandInterpreter list(QStringList{"", m_picture} + commands);
    QCOMPARE(list.pictureCandidates(), QStringList{m_picture} + commands);
    QString read;
    // The list is read against the size of m_picture without loading the file.
    if (!list.read(QSize(1000, 800))) {
        read = QString("refused: %1 (%2)").arg(list.problem(), list.problemArgument());
    } else {
        const std::optional<QRect> frame = list.frame();
        read = QString("frame %1, report '%2', action %3")
                   .arg(frame ? QString("%1,%2 %3x%4").arg(frame->x()).arg(frame->y()).arg(frame->width()).arg(frame->height())
                              : list.selectAll() ? "all" : "none",
                        list.reportPath())
                   .arg(list.action());
    }
    QCOMPARE(read, outcome.replace("DIR", m_dir.path()));
}
