// Three quillet-server replicas of a catalogue shared in PostgreSQL behind HAProxy, with the
// shipped configuration, all as real processes on loopback: uploads spread over the replicas, a
// stamp added through one replica's administration answered by all, a replica killed or drained
// under a load of eight clients without an upload lost and taken back when started again, the
// database away for a while, the writer killed while it writes.
#include "postgresserver.h"
#include "server/cataloguestore.h"
#include "server/democatalogue.h"
#include "matching/stampgenerator.h"
#include "standins/loadclient.h"
#include "testenv.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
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
constexpr int outageMs = 30000;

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
    void databaseAwayKeepsEveryReplicaAnswering();
    void writerKilledLeavesTheStoreWhole();

private:
    bool startReplica(int k);
    // An administration request to replica k: its status (0: none) and answer.
    int administer(int k, const QByteArray &method, const QByteArray &path, const QByteArray &body, QByteArray *answer);
    // Adds the stamp of this seed (number = seed) through replica `through`, then asks each replica
    // itself, not through HAProxy, until it names it, all within the bound; false with why not.
    bool addedThroughIsNamedByAll(int through, int seed, const QByteArray &name, const QByteArray &descriptions, QString *why);
    // Asks replica k for the stamp of this seed until it names `keyword` first, within the bound.
    bool answeredBy(int k, int seed, const QString &keyword, const QElapsedTimer &since, QString *why);
    // The health answer of replica k.
    QJsonObject health(int k);
    // Uploads of catalogue stamps through HAProxy by loadClients clients, each sending the next as
    // soon as it is answered, for ms milliseconds; `during` runs once, after atMs. Every upload
    // that did not get its stamp's keywords is described in the list returned.
    QStringList load(int ms, int atMs, const std::function<void()> &during, int *answered);
    // Uploads sent to the replica's log since it started, by its log lines.
    int uploadsServed(int k);

    QTemporaryDir m_dir;
    PostgresServer m_postgres;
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
    // Each replica keeps its copy of the shared catalogue and its stored index in a folder of its own.
    replica.setArguments({"--store", m_postgres.url(), "--catalogue", m_dir.filePath(QStringLiteral("copy-%1").arg(k + 1)),
                          "--port", QString::number(m_ports[k]),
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
    QVERIFY2(m_postgres.start(), qPrintable(m_postgres.error()));
    // The demo catalogue, put in the shared store as an administration would.
    const QString demo = m_dir.filePath(QStringLiteral("demo"));
    QVERIFY(CDemoCatalogue::write(demo, catalogueSize));
    CCatalogueStore store(m_postgres.url());
    QString problem;
    QVERIFY2(store.open(&problem), qPrintable(problem));
    QFile table(QDir(demo).filePath(QStringLiteral("catalogue.tsv")));
    QVERIFY(table.open(QIODevice::ReadOnly));
    for (const QByteArray &line : table.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        CCatalogueStore::Stamp stamp;
        stamp.name = QString::fromUtf8(line.left(line.indexOf('\t')));
        stamp.row = line.mid(line.indexOf('\t') + 1);
        QFile picture(QDir(demo).filePath(stamp.name));
        QVERIFY(picture.open(QIODevice::ReadOnly));
        stamp.picture = picture.readAll();
        qint64 generation = 0;
        QVERIFY2(store.put(stamp, &generation, &problem), qPrintable(problem));
    }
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

int TestReplicas::administer(int k, const QByteArray &method, const QByteArray &path, const QByteArray &body, QByteArray *answer)
{
    QFile tokenFile(m_dir.filePath(QStringLiteral("admin.token")));
    if (!tokenFile.open(QIODevice::ReadOnly))
        return 0;
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: quillet\r\nAuthorization: Bearer " + tokenFile.readAll().trimmed() + "\r\n";
    if (!body.isEmpty())
        request += "Content-Type: multipart/form-data; boundary=B\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    LoadClient client(LoadClient::Kind::Good, request);
    client.start(QHostAddress::LocalHost, QHostAddress::LocalHost, m_ports[k]);
    if (!QTest::qWaitFor([&client] { return client.isDone(); }, 30000))
        return 0;
    *answer = client.answer().mid(client.answer().indexOf("\r\n\r\n") + 4).trimmed();
    return client.status();
}

bool TestReplicas::answeredBy(int k, int seed, const QString &keyword, const QElapsedTimer &since, QString *why)
{
    const QByteArray photo = LoadClient::stampPhoto(seed);
    QString last;
    while (since.elapsed() < changeBoundMs) {
        LoadClient ask(LoadClient::Kind::Good, LoadClient::uploadRequest(photo));
        ask.start(QHostAddress::LocalHost, QHostAddress::LocalHost, m_ports[k]);
        if (!QTest::qWaitFor([&ask] { return ask.isDone(); }, 30000) || ask.status() != 200) {
            *why = QStringLiteral("replica %1 answered status %2").arg(k + 1).arg(ask.status());
            return false;
        }
        last = LoadClient::recognitionAnswer(ask.answer()).keywordList().value(0);
        if (last.startsWith(keyword))
            return true;
    }
    *why = QStringLiteral("replica %1 answered %2 after %3 ms").arg(k + 1).arg(last).arg(since.elapsed());
    return false;
}

QJsonObject TestReplicas::health(int k)
{
    LoadClient client(LoadClient::Kind::Good, "GET /health HTTP/1.1\r\nHost: quillet\r\n\r\n");
    client.start(QHostAddress::LocalHost, QHostAddress::LocalHost, m_ports[k]);
    if (!QTest::qWaitFor([&client] { return client.isDone(); }, 10000))
        return {};
    return QJsonDocument::fromJson(client.answer().mid(client.answer().indexOf("\r\n\r\n") + 4)).object();
}

// A picture and its row, as an administration's multipart body.
QByteArray additionBody(int seed, const QByteArray &name, const QByteArray &row)
{
    std::vector<uchar> png;
    cv::imencode(".png", CStampGenerator::stamp(seed), png);
    return "--B\r\nContent-Disposition: form-data; name=\"picture\"; filename=\"" + name + "\"\r\n\r\n"
        + QByteArray(reinterpret_cast<const char *>(png.data()), qsizetype(png.size()))
        + "\r\n--B\r\nContent-Disposition: form-data; name=\"row\"\r\n\r\n" + row + "\r\n--B--\r\n";
}

bool TestReplicas::addedThroughIsNamedByAll(int through, int seed, const QByteArray &name, const QByteArray &descriptions,
                                            QString *why)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray answer;
    const QByteArray number = QByteArray::number(seed);
    const int status = administer(through, "POST", "/admin/stamps",
                                  additionBody(seed, name, "Demoland\t" + number + '\t' + descriptions + "\t0001"), &answer);
    if (status != 200) {
        *why = QStringLiteral("replica %1 answered the addition %2 %3").arg(through + 1).arg(status).arg(QString::fromUtf8(answer));
        return false;
    }
    for (int k = 0; k < replicaCount; ++k)
        if (!answeredBy(k, seed, QStringLiteral("Demoland[c]") + QString::fromLatin1(number), timer, why))
            return false;
    return true;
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
    QString why;
    QVERIFY2(addedThroughIsNamedByAll(0, 601, "added.png", "Added stamp\tthrough one", &why), qPrintable(why));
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

// PostgreSQL stopped for half a minute under load: every replica answers from its copy and says
// in its health that the store is away; a change asked meanwhile is refused with the reason and
// not half made; once the database is back the change before is still there and a new one is
// served by all.
void TestReplicas::databaseAwayKeepsEveryReplicaAnswering()
{
    QVERIFY2(m_postgres.stop(), qPrintable(m_postgres.error()));
    QByteArray refusal;
    int refused = 0;
    int answered = 0;
    const QStringList failed = load(outageMs, 3000, [&] {
        refused = administer(0, "POST", "/admin/stamps", additionBody(602, "during.png", "Demoland\t602\tDuring\tthe outage\t0001"), &refusal);
        for (int k = 0; k < replicaCount; ++k)
            QCOMPARE(health(k).value("store").toString(), QStringLiteral("unreachable"));
    }, &answered);
    QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("%1 answered; failed:\n%2").arg(answered).arg(failed.join('\n'))));
    QCOMPARE(refused, 503);
    QVERIFY2(refusal.contains("cannot be changed now, nothing was changed"), refusal.constData());
    for (int k = 0; k < replicaCount; ++k)
        QCOMPARE(health(k).value("state").toString(), QStringLiteral("ready"));

    QVERIFY2(m_postgres.restart(), qPrintable(m_postgres.error()));
    QString why;
    QVERIFY2(addedThroughIsNamedByAll(1, 603, "after.png", "After\tthe outage", &why), qPrintable(why));
    QElapsedTimer timer;
    timer.start();
    for (int k = 0; k < replicaCount; ++k) {
        QVERIFY2(answeredBy(k, 601, QStringLiteral("Demoland[c]601"), timer, &why), qPrintable(why));
        QCOMPARE(health(k).value("store").toString(), QStringLiteral("reachable"));
    }
    CCatalogueStore store(m_postgres.url());
    QString problem;
    QVERIFY(store.open(&problem));
    QVERIFY(store.picture(QStringLiteral("during.png"), &problem).isEmpty());
}

// The replica that writes a change killed at any moment: every change it acknowledged is in the
// store whole, the one under way is there whole or not at all.
void TestReplicas::writerKilledLeavesTheStoreWhole()
{
    QMap<QString, QByteArray> acknowledged;
    QProcess &writer = m_replicas[0];
    QTimer::singleShot(1500, this, [&writer] { ::kill(pid_t(writer.processId()), SIGKILL); });
    for (int n = 0; n < 200 && writer.state() == QProcess::Running; ++n) {
        const QByteArray name = "kill-" + QByteArray::number(n) + ".png";
        const QByteArray body = additionBody(700 + n, name, "Demoland\t" + QByteArray::number(700 + n) + "\tWritten\twhile killed\t0001");
        QByteArray answer;
        if (administer(0, "POST", "/admin/stamps", body, &answer) == 200)
            acknowledged.insert(QString::fromLatin1(name), body);
    }
    QVERIFY2(acknowledged.size() > 0, "no change was acknowledged before the kill");
    QTRY_COMPARE_WITH_TIMEOUT(writer.state(), QProcess::NotRunning, 10000);

    CCatalogueStore store(m_postgres.url());
    QString problem;
    QVERIFY(store.open(&problem));
    CCatalogueStore::Changes changes;
    QVERIFY(store.changesSince(0, true, &changes, &problem));
    QSet<QString> held;
    for (const CCatalogueStore::Stamp &stamp : std::as_const(changes.put)) {
        if (!stamp.name.startsWith(QLatin1String("kill-")))
            continue;
        held.insert(stamp.name);
        std::vector<uchar> png;
        cv::imencode(".png", CStampGenerator::stamp(700 + stamp.name.mid(5).section(QLatin1Char('.'), 0, 0).toInt()), png);
        QCOMPARE(stamp.picture, QByteArray(reinterpret_cast<const char *>(png.data()), qsizetype(png.size())));
        QVERIFY(stamp.row.endsWith("\tWritten\twhile killed\t0001"));
    }
    for (const QString &name : acknowledged.keys())
        QVERIFY2(held.contains(name), qPrintable(name + QStringLiteral(" was acknowledged and is not in the store")));
    QVERIFY(held.size() <= acknowledged.size() + 1);
    QVERIFY(startReplica(0));
}

QTEST_MAIN(TestReplicas)
#include "tst_replicas.moc"
