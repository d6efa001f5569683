// quillet-server (a real process) takes in the changes of its catalogue folder while it answers:
// rows added, changed and removed, catalogue.tsv edited in place or replaced whole, a picture
// rewritten in place, a picture written after its row, a row whose picture never comes, the table
// gone for a while. Every upload meanwhile is answered, by the catalogue as it was or as it is.
#include "matching/stampgenerator.h"
#include "search/pc1cipher.h"
#include "search/recognitionanswer.h"
#include "server/democatalogue.h"
#include "standins/loadclient.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <functional>

namespace {

constexpr int catalogueSize = 12;
// A change is served within this long of its being written.
constexpr int changeBoundMs = 10000;
// A stamp no change touches: every answer about it, before, during and after a change, names it.
constexpr int keptStamp = 2;

QByteArray photograph(int seed)
{
    const cv::Mat photo = CStampGenerator::rotated(CStampGenerator::scaled(CStampGenerator::stamp(seed), 0.9), 4.0);
    std::vector<uchar> bytes;
    cv::imencode(".jpg", photo, bytes, {cv::IMWRITE_JPEG_QUALITY, 75});
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

void writeStamp(const QString &path, int seed)
{
    QVERIFY(cv::imwrite(path.toStdString(), CStampGenerator::stamp(seed)));
}

// A row's keyword as the answer gives it: blanks (written "_" in the keyword) as "+".
QString answered(const QString &keyword)
{
    return QString(keyword).replace('_', '+').replace(' ', '+');
}

QString row(const QString &file, const QString &number, const QString &description)
{
    return QStringLiteral("%1\tDemoland\t%2\t%3\tadded\t0001\n").arg(file, number, description);
}

QString rowKeyword(const QString &number, const QString &description)
{
    return answered(QStringLiteral("Demoland[c]%1[inf]%2[i]added[i]0001").arg(number, description));
}

} // namespace

class TestCatalogueWatcher : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void changesAreServedWhileAnswering_data();
    void changesAreServedWhileAnswering();
    void pictureComingAfterItsRowIsServedThen();
    void catalogueGoneForAWhileKeepsTheOldOneServed();

private:
    // The server's answer to a photo of the generated stamp of this seed; false when the upload
    // got no HTTP answer or not a 200.
    bool ask(int seed, CRecognitionAnswer *answer, QString *why);
    // Asks for the stamp of this seed until the answer's keywords satisfy `served`, and for the
    // kept stamp between, each of which must name it; true when served within changeBoundMs.
    bool askUntilServed(int seed, const std::function<bool(const QStringList &keywords)> &served);
    QString table() const { return QDir(m_catalogue).filePath(QStringLiteral("catalogue.tsv")); }
    QByteArray tableText() const;
    void replaceTable(const QByteArray &text); // written beside and renamed over, as editors save
    void appendToTable(const QString &text);   // edited in place

    QTemporaryDir m_dir;
    QString m_catalogue;
    QProcess m_server;
    QByteArray m_log;
    quint16 m_port = 0;
    int m_catalogues = 0;
};

void TestCatalogueWatcher::init()
{
    QVERIFY(m_dir.isValid());
    m_catalogue = m_dir.filePath(QStringLiteral("catalogue%1").arg(++m_catalogues));
    QVERIFY(CDemoCatalogue::write(m_catalogue, catalogueSize));
    m_log.clear();
    m_server.setProgram(TestEnv::binDir() + QStringLiteral("/quillet-server"));
    m_server.setArguments({"--catalogue", m_catalogue, "--port", "0"});
    m_server.start();
    QVERIFY2(m_server.waitForStarted(), qPrintable(m_server.errorString()));
    QByteArray out;
    while (!out.contains('\n') && m_server.waitForReadyRead(60000))
        out += m_server.readAllStandardOutput();
    QVERIFY2(out.startsWith("listening on 127.0.0.1:"), (out + m_server.readAllStandardError()).constData());
    m_port = quint16(out.mid(23, out.indexOf('\n') - 23).toUInt());
    m_log = m_server.readAllStandardError();
}

void TestCatalogueWatcher::cleanup()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.terminate();
        if (!m_server.waitForFinished(10000)) {
            m_server.kill();
            m_server.waitForFinished(5000);
        }
    }
}

bool TestCatalogueWatcher::ask(int seed, CRecognitionAnswer *answer, QString *why)
{
    LoadClient client(LoadClient::Kind::Good, LoadClient::uploadRequest(photograph(seed)));
    client.start(QHostAddress::LocalHost, QHostAddress::LocalHost, m_port);
    if (!QTest::qWaitFor([&client] { return client.isDone(); }, 60000) || client.status() != 200) {
        *why = QStringLiteral("the upload of stamp %1 got status %2 (%3)").arg(seed).arg(client.status()).arg(client.endText());
        return false;
    }
    const QByteArray http = client.answer();
    const QByteArray body = http.mid(http.indexOf("\r\n\r\n") + 4);
    CPc1Cipher cipher;
    cipher.setLength(int(body.size()));
    *answer = CRecognitionAnswer::parse(QString::fromUtf8(cipher.decryptText(body).mid(4)));
    return true;
}

bool TestCatalogueWatcher::askUntilServed(int seed, const std::function<bool(const QStringList &keywords)> &served)
{
    QElapsedTimer timer;
    timer.start();
    const QString kept = answered(CDemoCatalogue::keywordItem(keptStamp));
    QStringList last;
    while (timer.elapsed() < changeBoundMs) {
        CRecognitionAnswer answer;
        QString why;
        if (!ask(keptStamp, &answer, &why) || answer.keywordList().value(0) != kept) {
            qWarning("the stamp no change touched was answered %s%s; the server said:\n%s", qPrintable(why),
                     qPrintable(answer.keywordList().join(' ') + answer.message()), m_server.readAllStandardError().constData());
            return false;
        }
        if (!ask(seed, &answer, &why)) {
            qWarning("%s", qPrintable(why));
            return false;
        }
        last = answer.keywordList();
        if (served(last))
            return true;
    }
    m_log += m_server.readAllStandardError();
    qWarning("not served within %d ms; last answered %s; the server said:\n%s", changeBoundMs,
             qPrintable(last.join(' ')), m_log.constData());
    return false;
}

QByteArray TestCatalogueWatcher::tableText() const
{
    QFile file(table());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestCatalogueWatcher::replaceTable(const QByteArray &text)
{
    const QString beside = table() + QStringLiteral(".new");
    QFile file(beside);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    QVERIFY(::rename(QFile::encodeName(beside).constData(), QFile::encodeName(table()).constData()) == 0);
}

void TestCatalogueWatcher::appendToTable(const QString &text)
{
    QFile file(table());
    QVERIFY(file.open(QIODevice::Append));
    file.write(text.toUtf8());
}

void TestCatalogueWatcher::changesAreServedWhileAnswering_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<int>("asked"); // the seed of the stamp photographed
    QTest::addColumn<QString>("served"); // the answer's first keyword once the change is served; empty: none of the stamp
    QTest::newRow("row added, table edited in place") << 0 << 601 << rowKeyword("601", "New stamp");
    QTest::newRow("row added, table replaced") << 1 << 601 << rowKeyword("601", "New stamp");
    QTest::newRow("description changed") << 2 << 5 << answered(QStringLiteral("Demoland[c]5[inf]Overprinted[i]Seed_5[i]0001"));
    QTest::newRow("row removed") << 3 << 7 << QString();
    QTest::newRow("picture rewritten in place") << 4 << 602 << answered(CDemoCatalogue::keywordItem(9));
}

void TestCatalogueWatcher::changesAreServedWhileAnswering()
{
    QFETCH(int, change);
    QFETCH(int, asked);
    QFETCH(QString, served);

    // Before the change the catalogue answers as it was.
    CRecognitionAnswer before;
    QString why;
    QVERIFY2(ask(asked, &before, &why), qPrintable(why));
    QVERIFY(before.keywordList().value(0) != served);

    const QString folder = m_catalogue;
    switch (change) {
    case 0:
        writeStamp(QDir(folder).filePath(QStringLiteral("new.png")), asked);
        appendToTable(row(QStringLiteral("new.png"), QStringLiteral("601"), QStringLiteral("New stamp")));
        break;
    case 1:
        writeStamp(QDir(folder).filePath(QStringLiteral("new.png")), asked);
        replaceTable(tableText() + row(QStringLiteral("new.png"), QStringLiteral("601"), QStringLiteral("New stamp")).toUtf8());
        break;
    case 2:
        replaceTable(tableText().replace("\t5\tGenerated stamp\t", "\t5\tOverprinted\t"));
        break;
    case 3: {
        QByteArray text = tableText();
        const qsizetype at = text.indexOf(CDemoCatalogue::fileName(7).toUtf8());
        text.remove(at, text.indexOf('\n', at) + 1 - at);
        replaceTable(text);
        break;
    }
    case 4: {
        // Written over the old file, which keeps its name and inode: only its bytes and times tell.
        std::vector<uchar> bytes;
        QVERIFY(cv::imencode(".png", CStampGenerator::stamp(asked), bytes));
        QFile file(QDir(folder).filePath(CDemoCatalogue::fileName(9)));
        QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Truncate));
        file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
        break;
    }
    }
    if (QTest::currentTestFailed())
        return;

    QVERIFY(askUntilServed(asked, [&](const QStringList &keywords) {
        return served.isEmpty() ? !keywords.contains(answered(CDemoCatalogue::keywordItem(asked)))
                                : keywords.value(0) == served;
    }));
}

// A row whose picture is not there yet is reported and left out, the rest of the change served;
// once the picture is written, its row is served too.
void TestCatalogueWatcher::pictureComingAfterItsRowIsServedThen()
{
    writeStamp(QDir(m_catalogue).filePath(QStringLiteral("new.png")), 601);
    appendToTable(row(QStringLiteral("late.png"), QStringLiteral("603"), QStringLiteral("Late stamp"))
                  + row(QStringLiteral("new.png"), QStringLiteral("601"), QStringLiteral("New stamp")));
    QVERIFY(askUntilServed(601, [](const QStringList &keywords) {
        return keywords.value(0) == rowKeyword("601", "New stamp");
    }));
    m_log += m_server.readAllStandardError();
    QVERIFY2(m_log.contains("late.png"), m_log.constData());

    writeStamp(QDir(m_catalogue).filePath(QStringLiteral("late.png")), 603);
    QVERIFY(askUntilServed(603, [](const QStringList &keywords) {
        return keywords.value(0) == rowKeyword("603", "Late stamp");
    }));
}

// catalogue.tsv deleted (an editor that saves by deleting first, a user moving files) does not
// take the catalogue away: the one served stays until a table loads again.
void TestCatalogueWatcher::catalogueGoneForAWhileKeepsTheOldOneServed()
{
    const QByteArray text = tableText();
    QVERIFY(QFile::remove(table()));
    QVERIFY(QTest::qWaitFor([this] {
        m_log += m_server.readAllStandardError();
        return m_log.contains("serving the catalogue as it was");
    }, changeBoundMs));
    CRecognitionAnswer answer;
    QString why;
    QVERIFY2(ask(keptStamp, &answer, &why), qPrintable(why));
    QCOMPARE(answer.keywordList().value(0), answered(CDemoCatalogue::keywordItem(keptStamp)));

    writeStamp(QDir(m_catalogue).filePath(QStringLiteral("new.png")), 601);
    replaceTable(text + row(QStringLiteral("new.png"), QStringLiteral("601"), QStringLiteral("New stamp")).toUtf8());
    QVERIFY(askUntilServed(601, [](const QStringList &keywords) {
        return keywords.value(0) == rowKeyword("601", "New stamp");
    }));
    QCOMPARE(m_server.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestCatalogueWatcher)
#include "tst_cataloguewatcher.moc"
