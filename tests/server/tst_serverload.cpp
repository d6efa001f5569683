// quillet-server as a real process on loopback, under load: good clients upload while others drip
// their requests, stall, send garbage or announce what they never send. Each kind of client comes
// from its own loopback address, so the per-address connection limit is met by the bad ones only.
#include "server/democatalogue.h"
#include "standins/loadclient.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <utime.h>

namespace {

using Kind = LoadClient::Kind;

constexpr int catalogueSize = 12;
constexpr int keptUploads = 20;
constexpr int timeoutSeconds = 2;
constexpr int perClient = 40;

// The server's health answer: its status (0: none) and the JSON object it carries.
int health(quint16 port, QJsonObject *object)
{
    LoadClient client(Kind::Good, "GET /health HTTP/1.1\r\nHost: quillet\r\n\r\n");
    client.start(QHostAddress::LocalHost, QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&client] { return client.isDone(); }, 10000))
        return 0;
    const QByteArray answer = client.answer();
    *object = QJsonDocument::fromJson(answer.mid(answer.indexOf("\r\n\r\n") + 4)).object();
    return client.status();
}

QStringList uploadsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
}

} // namespace

class TestServerLoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void goodClientsAreAnsweredWhileBadOnesAreHeldOff();
    void drainsBeforeItStops();
    void stopsCleanlyUnderLoad();

private:
    // Starts each client (on the test's server, or the one on `port`) and runs the event loop
    // until all of them are done.
    bool runAll(const QList<LoadClient *> &clients, int timeoutMs, quint16 port = 0);
    LoadClient *client(Kind kind, const QString &source, const QByteArray &request = {});
    QString goodClientsLog();

    QTemporaryDir m_dir;
    QString m_catalogue;
    QString m_uploads;
    QProcess m_server;
    quint16 m_port = 0;
    qint64 m_peakAtStart = 0;
    QList<QByteArray> m_photos;
};

// What the server logged for the good clients' address, to say why one went unanswered.
QString TestServerLoad::goodClientsLog()
{
    QStringList lines = QString::fromUtf8(m_server.readAllStandardOutput()).split(QLatin1Char('\n'));
    lines.removeIf([](const QString &line) { return !line.contains(QLatin1String(" 127.0.0.1 ")); });
    return lines.join(QLatin1Char('\n'));
}

void TestServerLoad::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_catalogue = m_dir.filePath(QStringLiteral("catalogue"));
    m_uploads = m_dir.filePath(QStringLiteral("uploads"));
    QVERIFY(CDemoCatalogue::write(m_catalogue, catalogueSize));
    for (int n = 0; n < catalogueSize; ++n)
        m_photos << LoadClient::stampPhoto(n + 1); // the catalogue numbers its stamps from 1

    // Uploads of an earlier run, oldest first, and a file that is not an upload.
    QVERIFY(QDir().mkpath(m_uploads));
    for (int i = 0; i < 30; ++i) {
        const QString path = QDir(m_uploads).filePath(QStringLiteral("%1.jpg").arg(0xa00 + i, 0, 16));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_photos.first());
        file.close();
        const utimbuf times{1'700'000'000 + i * 60, 1'700'000'000 + i * 60};
        QCOMPARE(::utime(QFile::encodeName(path).constData(), &times), 0);
    }
    QFile notes(QDir(m_uploads).filePath(QStringLiteral("notes.jpg.txt")));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();

    m_server.setProgram(TestEnv::binDir() + QStringLiteral("/quillet-server"));
    m_server.setArguments({"--catalogue", m_catalogue, "--port", "0", "--uploads", m_uploads,
                           "--keep-uploads", QString::number(keptUploads), "--timeout",
                           QString::number(timeoutSeconds), "--max-per-client",
                           QString::number(perClient)});
    m_server.start();
    QVERIFY2(m_server.waitForStarted(), qPrintable(m_server.errorString()));
    QByteArray out;
    while (!out.contains('\n') && m_server.waitForReadyRead(30000))
        out += m_server.readAllStandardOutput();
    QVERIFY2(out.startsWith("listening on 127.0.0.1:"), out.constData());
    m_port = quint16(out.mid(23, out.indexOf('\n') - 23).toUInt());
    m_peakAtStart = LoadClient::peakResidentMiB(m_server.processId());
    QVERIFY(m_peakAtStart > 0);

    // The folder was brought to its limit at start: the newest of the old uploads stay.
    QStringList expected;
    for (int i = 30 - keptUploads; i < 30; ++i)
        expected << QStringLiteral("%1.jpg").arg(0xa00 + i, 0, 16);
    QCOMPARE(uploadsIn(m_uploads), expected);
    QVERIFY(QFile::exists(notes.fileName()));
}

void TestServerLoad::cleanupTestCase()
{
    if (m_server.state() != QProcess::NotRunning) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

LoadClient *TestServerLoad::client(Kind kind, const QString &source, const QByteArray &request)
{
    auto *c = new LoadClient(kind, request, this);
    c->setProperty("source", source);
    return c;
}

bool TestServerLoad::runAll(const QList<LoadClient *> &clients, int timeoutMs, quint16 port)
{
    for (LoadClient *c : clients)
        c->start(QHostAddress(c->property("source").toString()), QHostAddress::LocalHost, port ? port : m_port);
    return QTest::qWaitFor([&] {
        return std::all_of(clients.begin(), clients.end(), [](LoadClient *c) { return c->isDone(); });
    }, timeoutMs);
}

void TestServerLoad::goodClientsAreAnsweredWhileBadOnesAreHeldOff()
{
    // Bad clients, each kind from an address of its own.
    QList<LoadClient *> drippers, slowBodies, broken, stalled;
    const QByteArray upload = LoadClient::uploadRequest(m_photos.at(1));
    for (int i = 0; i < perClient + 20; ++i)
        drippers << client(Kind::DripHeaders, "127.0.0.2", upload);
    for (int i = 0; i < 10; ++i) {
        slowBodies << client(Kind::DripBody, "127.0.0.3", upload);
        broken << client(Kind::Garbage, "127.0.0.4") << client(Kind::HugeHeaders, "127.0.0.4")
               << client(Kind::Oversized, "127.0.0.4");
    }
    // Forty bodies of 14 MB announced and all but sent: far more than the server buffers at once.
    const QByteArray big = "POST /db3/index.php?os=win&ver=2 HTTP/1.1\r\nHost: quillet\r\n"
                           "Content-Type: multipart/form-data; boundary=AyV04a\r\n"
                           "Content-Length: 14680064\r\n\r\n"
        + QByteArray(14680064, 'x');
    for (int i = 0; i < 40; ++i)
        stalled << client(Kind::StallBody, "127.0.0.5", big);
    const QList<LoadClient *> bad = drippers + slowBodies + broken + stalled;
    for (LoadClient *c : bad)
        c->start(QHostAddress(c->property("source").toString()), QHostAddress::LocalHost, m_port);

    // Meanwhile, good clients upload photos, four at a time, and get the stamp's keywords.
    for (int round = 0; round < 3; ++round) {
        QList<LoadClient *> good;
        for (int n = 0; n < 4; ++n)
            good << client(Kind::Good, "127.0.0.1", LoadClient::uploadRequest(m_photos.at(round * 4 + n)));
        QVERIFY(runAll(good, 60000));
        for (int n = 0; n < good.size(); ++n) {
            QVERIFY2(good.at(n)->status() == 200,
                     qPrintable(QStringLiteral("status %1 after %2 ms, %3; the server's log of good clients:\n%4")
                                    .arg(good.at(n)->status())
                                    .arg(good.at(n)->elapsedMs())
                                    .arg(good.at(n)->endText())
                                    .arg(goodClientsLog())));
            const CRecognitionAnswer answer = LoadClient::recognitionAnswer(good.at(n)->answer());
            QVERIFY2(answer.isGood() && !answer.keywordList().isEmpty(), qPrintable(answer.message()));
            QCOMPARE(answer.keywordList().first(),
                     CDemoCatalogue::keywordItem(round * 4 + n + 1).replace('_', '+'));
        }
    }

    QVERIFY(QTest::qWaitFor([&] {
        return std::all_of(bad.begin(), bad.end(), [](LoadClient *c) { return c->isDone(); });
    }, 60000));
    const auto statuses = [](const QList<LoadClient *> &clients) {
        QMap<int, int> count;
        for (const LoadClient *c : clients)
            ++count[c->status()];
        return count;
    };
    // One address gets its share of connections; the rest are turned away at once.
    QCOMPARE(statuses(drippers), (QMap<int, int>{{408, perClient}, {503, 20}}));
    QCOMPARE(statuses(slowBodies), (QMap<int, int>{{408, 10}}));
    // Garbage is refused as a malformed request, or as an unknown address when its first line
    // happens to split in two.
    for (const LoadClient *c : broken) {
        if (c->kind() == Kind::Garbage)
            QVERIFY2(c->status() == 400 || c->status() == 404, qPrintable(QString::number(c->status())));
        else
            QCOMPARE(c->status(), c->kind() == Kind::HugeHeaders ? 431 : 413);
    }
    // The stalled bodies that fitted were dropped when they stopped; the others were refused
    // (the refusal may be lost to the reset of a connection whose body was still coming).
    const QMap<int, int> stalledStatuses = statuses(stalled);
    QVERIFY2(stalledStatuses.value(408) > 0 && stalledStatuses.value(408) < stalled.size(),
             qPrintable(QStringLiteral("%1 of %2 stalled clients held").arg(stalledStatuses.value(408)).arg(stalled.size())));
    QCOMPARE(stalledStatuses.value(408) + stalledStatuses.value(503) + stalledStatuses.value(0),
             stalled.size());
    // Without the limit on buffered bodies (256 MB) the server would have held them all (560 MB).
    // AddressSanitizer keeps up to 256 MB of freed blocks (the socket's read chunks) aside.
    // ThreadSanitizer's shadow memory, several times what is touched, leaves nothing to compare.
    qint64 bound = 450;
#if defined(__SANITIZE_ADDRESS__)
    bound += 256;
#endif
    const qint64 grown = LoadClient::peakResidentMiB(m_server.processId()) - m_peakAtStart;
    qInfo("server peak grew by %lld MiB; %d of %lld stalled bodies held", grown,
          stalledStatuses.value(408), stalled.size());
#if !defined(__SANITIZE_THREAD__)
    QVERIFY2(grown < bound, qPrintable(QStringLiteral("server peak grew by %1 MiB").arg(grown)));
#endif

    // The server is still well: an upload is answered, and the folder keeps its limit.
    QList<LoadClient *> after{client(Kind::Good, "127.0.0.2", LoadClient::uploadRequest(m_photos.at(5)))};
    QVERIFY(runAll(after, 30000));
    QCOMPARE(after.first()->status(), 200);
    const QString id = LoadClient::recognitionAnswer(after.first()->answer()).recognitionText();
    const QStringList kept = uploadsIn(m_uploads);
    QCOMPARE(kept.size(), keptUploads);
    QVERIFY(kept.contains(id + QStringLiteral(".jpg")));
    QVERIFY(QFile::exists(QDir(m_uploads).filePath(QStringLiteral("notes.jpg.txt"))));
}

// Stopped with SIGTERM and --drain-seconds, as a replica behind a load balancer is: its health
// says so at once, the uploads that still come are answered for those seconds, then it takes no
// more and ends once the last is answered.
void TestServerLoad::drainsBeforeItStops()
{
    QProcess server;
    server.start(TestEnv::binDir() + QStringLiteral("/quillet-server"),
                 {"--catalogue", m_catalogue, "--port", "0", "--drain-seconds", "2"});
    QByteArray out;
    while (!out.contains('\n') && server.waitForReadyRead(30000))
        out += server.readAllStandardOutput();
    QVERIFY2(out.startsWith("listening on 127.0.0.1:"), out.constData());
    const quint16 port = quint16(out.mid(23, out.indexOf('\n') - 23).toUInt());
    const auto stop = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished(5000);
    });

    QJsonObject state;
    QCOMPARE(health(port, &state), 200);
    QCOMPARE(state.value("state").toString(), QStringLiteral("ready"));
    QCOMPARE(state.value("generation").toInt(), 1);
    QCOMPARE(state.value("stamps").toInt(), catalogueSize);

    QElapsedTimer draining;
    draining.start();
    ::kill(pid_t(server.processId()), SIGTERM);
    QVERIFY(QTest::qWaitFor([&] { return health(port, &state) == 503; }, 1000));
    QCOMPARE(state.value("state").toString(), QStringLiteral("draining"));
    // Uploads that come while it drains are answered as before, and the one under way when the
    // drain ends too.
    int answered = 0;
    while (draining.elapsed() < 1500) {
        const int n = answered % catalogueSize;
        LoadClient *upload = client(Kind::Good, "127.0.0.1", LoadClient::uploadRequest(m_photos.at(n)));
        QVERIFY(runAll({upload}, 30000, port));
        QCOMPARE(upload->status(), 200);
        QCOMPARE(LoadClient::recognitionAnswer(upload->answer()).keywordList().value(0),
                 CDemoCatalogue::keywordItem(n + 1).replace('_', '+'));
        ++answered;
    }
    QVERIFY(server.waitForFinished(15000));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
    const QByteArray err = server.readAllStandardError();
    QVERIFY2(err.contains("draining") && err.contains("quillet-server: stopped"), err.constData());
    QVERIFY2(draining.elapsed() >= 2000, qPrintable(QString::number(draining.elapsed())));
    // Gone: a new connection is refused.
    LoadClient *late = client(Kind::Good, "127.0.0.1", LoadClient::uploadRequest(m_photos.at(0)));
    QVERIFY(runAll({late}, 10000, port));
    QCOMPARE(late->status(), 0);
}

void TestServerLoad::stopsCleanlyUnderLoad()
{
    // Dripping clients connected and uploads waiting for their answers when the stop comes.
    QList<LoadClient *> clients;
    for (int i = 0; i < 10; ++i) {
        clients << client(Kind::DripHeaders, "127.0.0.2", LoadClient::uploadRequest(m_photos.at(0)));
        clients << client(Kind::Good, "127.0.0.1", LoadClient::uploadRequest(m_photos.at(i)));
    }
    for (LoadClient *c : clients)
        c->start(QHostAddress(c->property("source").toString()), QHostAddress::LocalHost, m_port);
    QTest::qWait(50);
    m_server.terminate();
    QVERIFY(m_server.waitForFinished(10000));
    QCOMPARE(m_server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_server.exitCode(), 0);
    QVERIFY(m_server.readAllStandardError().contains("quillet-server: stopped"));
    // Every client learns that the server is gone: answered or closed, none left hanging.
    QVERIFY(QTest::qWaitFor([&] {
        return std::all_of(clients.begin(), clients.end(), [](LoadClient *c) { return c->isDone(); });
    }, 5000));
    QVERIFY(uploadsIn(m_uploads).size() <= keptUploads);
}

QTEST_MAIN(TestServerLoad)
#include "tst_serverload.moc"
