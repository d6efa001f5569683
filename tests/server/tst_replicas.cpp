// Three quillet-server replicas serving one catalogue folder behind HAProxy, with the shipped
// configuration, all as real processes on loopback: uploads spread over the replicas, a stamp
// added through one replica's administration answered by all, a replica killed or drained under a
// load of eight clients without an upload lost, and the replica restarted taken back.
#include "server/democatalogue.h"
#include "matching/stampgenerator.h"
#include "standins/loadclient.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <csignal>

namespace {

constexpr int catalogueSize = 12;
constexpr int replicaCount = 3;
constexpr int drainSeconds = 3;
constexpr int loadClients = 8;
// A change made through one replica is served by all within this.
constexpr int changeBoundMs = 10000;

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

QString keywordOf(int n)
{
    return CDemoCatalogue::keywordItem(n).replace(QLatin1Char('_'), QLatin1Char('+'));
}

} // namespace

class TestReplicas : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void uploadsAreSpreadOverTheReplicas();
    void stampAddedThroughOneIsAnsweredByAll();
    void replicaStoppedUnderLoadLosesNoUpload_data();
    void replicaStoppedUnderLoadLosesNoUpload();

private:
    bool startReplica(int k);
    // Uploads of catalogue stamps through HAProxy by loadClients clients, each sending the next as
    // soon as it is answered, for ms milliseconds; `during` runs once, after atMs. Every upload
    // that did not get its stamp's keywords is described in the list returned.
    QStringList load(int ms, int atMs, const std::function<void()> &during, int *answered);
    // Uploads sent to the replica's log since it started, by its log lines.
    int uploadsServed(int k);

    QTemporaryDir m_dir;
    QString m_catalogue;
    quint16 m_front = 0;
    quint16 m_ports[replicaCount] = {};
    QProcess m_replicas[replicaCount];
    QByteArray m_logs[replicaCount];
    QProcess m_haproxy;
};

bool TestReplicas::startReplica(int k)
{
    QProcess &replica = m_replicas[k];
    m_logs[k].clear();
    replica.setProgram(TestEnv::binDir() + QStringLiteral("/quillet-server"));
    replica.setArguments({"--catalogue", m_catalogue, "--port", QString::number(m_ports[k]),
                          "--index", m_dir.filePath(QStringLiteral("index-%1").arg(k + 1)),
                          "--drain-seconds", QString::number(drainSeconds),
                          "--admin-token", m_dir.filePath(QStringLiteral("admin.token"))});
    replica.start();
    if (!replica.waitForStarted())
        return false;
    while (!m_logs[k].contains('\n') && replica.waitForReadyRead(60000))
        m_logs[k] += replica.readAllStandardOutput();
    if (!m_logs[k].startsWith("listening on ")) {
        qWarning("replica %d did not start: %s%s", k + 1, m_logs[k].constData(), replica.readAllStandardError().constData());
        return false;
    }
    return true;
}

int TestReplicas::uploadsServed(int k)
{
    m_logs[k] += m_replicas[k].readAllStandardOutput();
    return int(m_logs[k].count(" POST /db3/index.php?os="));
}

void TestReplicas::initTestCase()
{
    const QString haproxy = QStandardPaths::findExecutable(QStringLiteral("haproxy"), {"/usr/sbin", "/usr/bin", "/sbin"});
    QVERIFY2(!haproxy.isEmpty(), "haproxy is not installed: scripts/install-deps.sh installs it");
    QVERIFY(m_dir.isValid());
    m_catalogue = m_dir.filePath(QStringLiteral("catalogue"));
    QVERIFY(CDemoCatalogue::write(m_catalogue, catalogueSize));
    m_front = freePort();
    QVERIFY(m_front);
    for (int k = 0; k < replicaCount; ++k) {
        m_ports[k] = freePort();
        QVERIFY(m_ports[k]);
        QVERIFY(startReplica(k));
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLET_LISTEN"), QStringLiteral("127.0.0.1:%1").arg(m_front));
    for (int k = 0; k < replicaCount; ++k)
        environment.insert(QStringLiteral("QUILLET_REPLICA%1").arg(k + 1), QStringLiteral("127.0.0.1:%1").arg(m_ports[k]));
    m_haproxy.setProcessEnvironment(environment);
    m_haproxy.setProcessChannelMode(QProcess::MergedChannels);
    // -db: in the foreground, as the test's child.
    m_haproxy.start(haproxy, {"-db", "-f", QStringLiteral(QUILLET_HAPROXY_CONFIG)});
    QVERIFY2(m_haproxy.waitForStarted(), qPrintable(m_haproxy.errorString()));
    QVERIFY2(QTest::qWaitFor([this] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_front);
        return probe.waitForConnected(200);
    }, 10000), m_haproxy.readAll().constData());
}

void TestReplicas::cleanupTestCase()
{
    m_haproxy.kill();
    m_haproxy.waitForFinished(5000);
    for (QProcess &replica : m_replicas) {
        replica.kill();
        replica.waitForFinished(5000);
    }
}

QStringList TestReplicas::load(int ms, int atMs, const std::function<void()> &during, int *answered)
{
    QStringList failed;
    *answered = 0;
    QElapsedTimer timer;
    timer.start();
    int next = 0;
    int running = 0;
    std::function<void()> send = [&] {
        const int stamp = next++ % catalogueSize + 1;
        auto *client = new LoadClient(LoadClient::Kind::Good, LoadClient::uploadRequest(LoadClient::stampPhoto(stamp)), this);
        ++running;
        connect(client, &LoadClient::finished, this, [&, stamp, client] {
            --running;
            const CRecognitionAnswer answer = LoadClient::recognitionAnswer(client->answer());
            if (client->status() == 200 && answer.keywordList().value(0) == keywordOf(stamp))
                ++*answered;
            else
                failed << QStringLiteral("stamp %1 after %2 ms: status %3, %4 %5")
                              .arg(stamp)
                              .arg(timer.elapsed())
                              .arg(client->status())
                              .arg(client->endText(), answer.message());
            client->deleteLater();
            if (timer.elapsed() < ms)
                send();
        });
        client->start(QHostAddress::LocalHost, QHostAddress::LocalHost, m_front);
    };
    for (int i = 0; i < loadClients; ++i)
        send();
    QTimer::singleShot(atMs, this, during);
    if (!QTest::qWaitFor([&] { return timer.elapsed() >= ms && running == 0; }, ms + 60000))
        failed << QStringLiteral("%1 uploads not answered at all").arg(running);
    return failed;
}

void TestReplicas::uploadsAreSpreadOverTheReplicas()
{
    int before[replicaCount];
    for (int k = 0; k < replicaCount; ++k)
        before[k] = uploadsServed(k);
    int answered = 0;
    const QStringList failed = load(3000, 0, [] {}, &answered);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.join('\n')));
    QVERIFY(answered >= loadClients);
    for (int k = 0; k < replicaCount; ++k)
        QVERIFY2(uploadsServed(k) > before[k], qPrintable(QStringLiteral("replica %1 got no upload of %2").arg(k + 1).arg(answered)));
}

void TestReplicas::stampAddedThroughOneIsAnsweredByAll()
{
    std::vector<uchar> png;
    QVERIFY(cv::imencode(".png", CStampGenerator::stamp(601), png));
    const QByteArray body = "--B\r\nContent-Disposition: form-data; name=\"picture\"; filename=\"added.png\"\r\n\r\n"
        + QByteArray(reinterpret_cast<const char *>(png.data()), qsizetype(png.size()))
        + "\r\n--B\r\nContent-Disposition: form-data; name=\"row\"\r\n\r\nDemoland\t601\tAdded stamp\tthrough one\t0001\r\n--B--\r\n";
    QFile tokenFile(m_dir.filePath(QStringLiteral("admin.token")));
    QVERIFY(tokenFile.open(QIODevice::ReadOnly));
    const QByteArray request = "POST /admin/stamps HTTP/1.1\r\nHost: quillet\r\nAuthorization: Bearer " + tokenFile.readAll().trimmed()
        + "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    QElapsedTimer timer;
    timer.start();
    LoadClient admin(LoadClient::Kind::Good, request);
    admin.start(QHostAddress::LocalHost, QHostAddress::LocalHost, m_ports[0]);
    QVERIFY(QTest::qWaitFor([&admin] { return admin.isDone(); }, 30000));
    QVERIFY2(admin.status() == 200, admin.answer().constData());

    // Asked of each replica itself, not through HAProxy.
    const QByteArray photo = LoadClient::stampPhoto(601);
    for (int k = 0; k < replicaCount; ++k) {
        QString last;
        while (!last.startsWith(QLatin1String("Demoland[c]601")) && timer.elapsed() < changeBoundMs) {
            LoadClient ask(LoadClient::Kind::Good, LoadClient::uploadRequest(photo));
            ask.start(QHostAddress::LocalHost, QHostAddress::LocalHost, m_ports[k]);
            QVERIFY(QTest::qWaitFor([&ask] { return ask.isDone(); }, 30000));
            QCOMPARE(ask.status(), 200);
            last = LoadClient::recognitionAnswer(ask.answer()).keywordList().value(0);
        }
        QVERIFY2(last.startsWith(QLatin1String("Demoland[c]601")),
                 qPrintable(QStringLiteral("replica %1 answered %2 after %3 ms").arg(k + 1).arg(last).arg(timer.elapsed())));
    }
}

void TestReplicas::replicaStoppedUnderLoadLosesNoUpload_data()
{
    QTest::addColumn<int>("replica");
    QTest::addColumn<int>("signal");
    QTest::newRow("replica 2 killed") << 1 << int(SIGKILL);
    QTest::newRow("replica 3 restarted (drained)") << 2 << int(SIGTERM);
}

// HAProxy sends an upload whose replica died under it to another (the body is kept whole), and
// takes the replica out at its next failed health checks; a drained replica is taken out before
// it stops. Either way no upload fails; the replica started again gets uploads again.
void TestReplicas::replicaStoppedUnderLoadLosesNoUpload()
{
    QFETCH(int, replica);
    QFETCH(int, signal);
    QProcess &stopped = m_replicas[replica];
    int answered = 0;
    QStringList failed = load(6000, 1500, [&] { ::kill(pid_t(stopped.processId()), signal); }, &answered);
    QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("%1 answered; failed:\n%2").arg(answered).arg(failed.join('\n'))));
    // Uploads were under way on the killed replica: HAProxy's log marks those it sent again ("+1"
    // retries, to another replica).
    const QString log = QString::fromUtf8(m_haproxy.readAll());
    if (signal == SIGKILL)
        QVERIFY2(log.contains(QRegularExpression(QStringLiteral("/\\+\\d+ \\d+/\\d+ \"POST "))), qPrintable(log.right(3000)));
    // Ended during the load, whose event loop took the news.
    QTRY_COMPARE_WITH_TIMEOUT(stopped.state(), QProcess::NotRunning, 10000);
    if (signal == SIGTERM) {
        QCOMPARE(stopped.exitStatus(), QProcess::NormalExit);
        QCOMPARE(stopped.exitCode(), 0);
    }

    QVERIFY(startReplica(replica));
    // Taken back after two good health checks.
    failed = load(6000, 0, [] {}, &answered);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.join('\n')));
    QVERIFY2(uploadsServed(replica) > 0, qPrintable(QStringLiteral("the restarted replica got none of %1 uploads").arg(answered)));
}

QTEST_MAIN(TestReplicas)
#include "tst_replicas.moc"
