// quillet-server (a real process) takes in the changes of its catalogue folder while it answers:
// rows added, changed and removed, catalogue.tsv edited in place or replaced whole, a picture
// rewritten in place, a picture written after its row, a row whose picture never comes, the table
// gone for a while. Every upload meanwhile is answered, by the catalogue as it was or as it is.
// The same changes come through its administration API (quillet-tool catalogue), which refuses
// what it must and loses no acknowledged change to a SIGKILL.
#include "matching/stampgenerator.h"
#include "server/democatalogue.h"
#include "standins/loadclient.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <functional>

#include <csignal>

namespace {

constexpr int catalogueSize = 12;
// A change is served within this long of its being written.
constexpr int changeBoundMs = 10000;
// A stamp no change touches: every answer about it, before, during and after a change, names it.
constexpr int keptStamp = 2;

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
    void administrationRefusesAndChangesNothing_data();
    void administrationRefusesAndChangesNothing();
    void tokenOthersCanReadIsRefused();
    void stampsAddedAndRemovedThroughTheTool();
    void killedDuringChangesLosesNoAcknowledgedOne();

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
    // Starts the server on the catalogue folder with the administration on; false when it does not answer.
    bool startServer();
    // An administration request from `source`, and its status (0: none) and plain-text answer.
    int administer(const QByteArray &method, const QByteArray &path, const QByteArray &body, QByteArray *answer,
                   const QString &source = QStringLiteral("127.0.0.1"), const QByteArray &token = {});
    QString token() const { return m_dir.filePath(QStringLiteral("admin.token")); }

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
    QVERIFY(startServer());
}

bool TestCatalogueWatcher::startServer()
{
    m_log.clear();
    m_server.setProgram(TestEnv::binDir() + QStringLiteral("/quillet-server"));
    m_server.setArguments({"--catalogue", m_catalogue, "--port", "0", "--admin-token", token()});
    m_server.start();
    if (!m_server.waitForStarted())
        return false;
    QByteArray out;
    while (!out.contains('\n') && m_server.waitForReadyRead(60000))
        out += m_server.readAllStandardOutput();
    m_log = m_server.readAllStandardError();
    if (!out.startsWith("listening on 127.0.0.1:")) {
        qWarning("the server did not start: %s%s", out.constData(), m_log.constData());
        return false;
    }
    m_port = quint16(out.mid(23, out.indexOf('\n') - 23).toUInt());
    return true;
}

int TestCatalogueWatcher::administer(const QByteArray &method, const QByteArray &path, const QByteArray &body,
                                     QByteArray *answer, const QString &source, const QByteArray &token)
{
    QByteArray bearer = token;
    if (bearer.isNull()) {
        QFile file(this->token());
        bearer = file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: quillet\r\n";
    if (!bearer.isEmpty())
        request += "Authorization: Bearer " + bearer + "\r\n";
    if (!body.isEmpty())
        request += "Content-Type: multipart/form-data; boundary=AdminBoundary\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    LoadClient client(LoadClient::Kind::Good, request);
    client.start(QHostAddress(source), QHostAddress::LocalHost, m_port);
    if (!QTest::qWaitFor([&client] { return client.isDone(); }, 30000))
        return 0;
    const QByteArray http = client.answer();
    *answer = http.mid(http.indexOf("\r\n\r\n") + 4).trimmed();
    return client.status();
}

namespace {

// The multipart body of an addition: the picture (a file part), its row and, when given, its name.
QByteArray additionBody(const QByteArray &picture, const QByteArray &row, const QByteArray &name = {})
{
    QByteArray body = "--AdminBoundary\r\nContent-Disposition: form-data; name=\"picture\"; filename=\"upload.png\"\r\n"
                      "Content-Type: image/png\r\n\r\n" + picture + "\r\n";
    body += "--AdminBoundary\r\nContent-Disposition: form-data; name=\"row\"\r\n\r\n" + row + "\r\n";
    if (!name.isNull())
        body += "--AdminBoundary\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n";
    return body + "--AdminBoundary--\r\n";
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray stampPng(int seed)
{
    std::vector<uchar> bytes;
    cv::imencode(".png", CStampGenerator::stamp(seed), bytes);
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

} // namespace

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
    LoadClient client(LoadClient::Kind::Good, LoadClient::uploadRequest(LoadClient::stampPhoto(seed)));
    client.start(QHostAddress::LocalHost, QHostAddress::LocalHost, m_port);
    if (!QTest::qWaitFor([&client] { return client.isDone(); }, 60000) || client.status() != 200) {
        *why = QStringLiteral("the upload of stamp %1 got status %2 (%3)").arg(seed).arg(client.status()).arg(client.endText());
        return false;
    }
    *answer = LoadClient::recognitionAnswer(client.answer());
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
    // A load balancer's health check sees the catalogue served change too (a picture rewritten
    // in place is answered as it is now before the change is loaded: pictures are read as compared).
    QJsonObject health;
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
        QByteArray answer;
        return administer("GET", "/health", {}, &answer, QStringLiteral("127.0.0.1"), "") == 200
            && (health = QJsonDocument::fromJson(answer).object()).value("generation").toInt() >= 2;
    }()), changeBoundMs);
    QCOMPARE(health.value("stamps").toInt(), catalogueSize + (change <= 1 ? 1 : change == 3 ? -1 : 0));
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

void TestCatalogueWatcher::administrationRefusesAndChangesNothing_data()
{
    const QByteArray row = "Demoland\t601\tNew stamp\tadded\t0001";
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("token"); // null: the right one
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    const QByteArray good = additionBody(stampPng(601), row, "new.png");
    QTest::newRow("no token") << QByteArray("POST") << QByteArray("/admin/stamps") << good << "127.0.0.1" << QByteArray("") << 401 << "needs the token";
    QTest::newRow("wrong token") << QByteArray("POST") << QByteArray("/admin/stamps") << good << "127.0.0.1"
                                 << QByteArray("0123456789abcdef0123456789abcdef") << 401 << "wrong administration token";
    QTest::newRow("another address") << QByteArray("POST") << QByteArray("/admin/stamps") << good << "127.0.0.2" << QByteArray() << 403
                                     << "not allowed from 127.0.0.2";
    QTest::newRow("not a picture") << QByteArray("POST") << QByteArray("/admin/stamps")
                                   << additionBody("GIF89a\x01\x00 not really", row, "new.png") << "127.0.0.1" << QByteArray() << 415
                                   << "does not read as an image";
    QTest::newRow("row with a line break") << QByteArray("POST") << QByteArray("/admin/stamps")
                                           << additionBody(stampPng(601), "Demoland\t601\tA\nstamp0001.png\tB\tC", "new.png")
                                           << "127.0.0.1" << QByteArray() << 400 << "line break";
    QTest::newRow("row of two fields") << QByteArray("POST") << QByteArray("/admin/stamps")
                                       << additionBody(stampPng(601), "Demoland\t601", "new.png") << "127.0.0.1" << QByteArray() << 400
                                       << "5 to 16 tab-separated fields";
    QTest::newRow("name that is a path") << QByteArray("POST") << QByteArray("/admin/stamps")
                                         << additionBody(stampPng(601), row, "../new.png") << "127.0.0.1" << QByteArray() << 400
                                         << "not a plain file name";
    QTest::newRow("name of the table") << QByteArray("POST") << QByteArray("/admin/stamps")
                                       << additionBody(stampPng(601), row, "catalogue.tsv") << "127.0.0.1" << QByteArray() << 400
                                       << "kept for the catalogue's own files";
    QTest::newRow("picture name that is a link") << QByteArray("POST") << QByteArray("/admin/stamps")
                                                 << additionBody(stampPng(601), row, "linked.png") << "127.0.0.1" << QByteArray()
                                                 << 409 << "is a symbolic link";
    QTest::newRow("removing a row there is not") << QByteArray("DELETE") << QByteArray("/admin/stamps/none.png") << QByteArray()
                                                 << "127.0.0.1" << QByteArray() << 404 << "no row names none.png";
}

// Each refusal says why, and leaves the folder as it was: the table's bytes and its files.
void TestCatalogueWatcher::administrationRefusesAndChangesNothing()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(QString, source);
    QFETCH(QByteArray, token);
    QFETCH(int, status);
    QFETCH(QString, says);
    const QString outside = m_dir.filePath(QStringLiteral("outside.png"));
    if (QTest::currentDataTag() == QLatin1String("picture name that is a link")) {
        writeStamp(outside, 5);
        QVERIFY(QFile::link(outside, QDir(m_catalogue).filePath(QStringLiteral("linked.png"))));
    }
    const QByteArray outsideBytes = readAll(outside);
    const QByteArray table = tableText();
    const QStringList files = QDir(m_catalogue).entryList(QDir::Files);
    QByteArray answer;
    QCOMPARE(administer(method, path, body, &answer, source, token), status);
    QVERIFY2(answer.contains(says.toUtf8()), answer.constData());
    QCOMPARE(tableText(), table);
    QCOMPARE(QDir(m_catalogue).entryList(QDir::Files), files);
    QCOMPARE(readAll(outside), outsideBytes);
}

// A token file that others can read is no secret: the server does not start with it.
void TestCatalogueWatcher::tokenOthersCanReadIsRefused()
{
    cleanup();
    QVERIFY(QFile::setPermissions(token(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QProcess server;
    server.start(TestEnv::binDir() + QStringLiteral("/quillet-server"),
                 {"--catalogue", m_catalogue, "--port", "0", "--admin-token", token()});
    QVERIFY(server.waitForFinished(30000));
    QCOMPARE(server.exitCode(), 1);
    const QByteArray said = server.readAllStandardError();
    QVERIFY2(said.contains("can be read or written by others (mode 0644)"), said.constData());
    QVERIFY(QFile::setPermissions(token(), QFile::ReadOwner | QFile::WriteOwner));
}

// A dealer's tool adds a stamp, replaces its description and removes it; each is served.
void TestCatalogueWatcher::stampsAddedAndRemovedThroughTheTool()
{
    const QString picture = m_dir.filePath(QStringLiteral("dealer.png"));
    writeStamp(picture, 601);
    const QString server = QStringLiteral("127.0.0.1:%1").arg(m_port);
    TestEnv::ToolRun run = TestEnv::runTool({"catalogue", "add", server, picture, "--token-file", token(), "--country",
                                             "Demoland", "--number", "601", "--description", "New stamp",
                                             "--description", "added"});
    QVERIFY2(run.status == 0 && run.out.contains("200 added dealer.png"), qPrintable(run.out + run.err));
    QVERIFY(askUntilServed(601, [](const QStringList &keywords) { return keywords.value(0) == rowKeyword("601", "New stamp"); }));

    run = TestEnv::runTool({"catalogue", "add", server, picture, "--token-file", token(), "--country", "Demoland",
                            "--number", "601", "--description", "Overprinted", "--description", "added"});
    QVERIFY2(run.status == 0 && run.out.contains("200 replaced dealer.png"), qPrintable(run.out + run.err));
    QCOMPARE(tableText().count("dealer.png"), 1);
    QVERIFY(askUntilServed(601, [](const QStringList &keywords) { return keywords.value(0) == rowKeyword("601", "Overprinted"); }));

    run = TestEnv::runTool({"catalogue", "remove", server, "dealer.png", "--token-file", token()});
    QVERIFY2(run.status == 0 && run.out.contains("200 removed dealer.png"), qPrintable(run.out + run.err));
    QVERIFY(!QFile::exists(QDir(m_catalogue).filePath(QStringLiteral("dealer.png"))));
    QVERIFY(askUntilServed(601, [](const QStringList &keywords) { return !keywords.contains(rowKeyword("601", "Overprinted")); }));

    run = TestEnv::runTool({"catalogue", "remove", server, "dealer.png", "--token-file", m_dir.filePath("none")});
    QVERIFY2(run.status == 1 && run.err.contains("cannot read"), qPrintable(run.out + run.err));
}

// SIGKILL while stamps are being added, at several moments: every addition the server
// acknowledged is in the table with its picture, and the catalogue starts and serves.
void TestCatalogueWatcher::killedDuringChangesLosesNoAcknowledgedOne()
{
    QStringList acknowledged;
    int next = 0;
    for (int round = 0; round < 4; ++round) {
        // Six additions at once; the server writes them one after another.
        QList<LoadClient *> clients;
        for (int i = 0; i < 6; ++i, ++next) {
            const QByteArray name = "kill" + QByteArray::number(next) + ".png";
            QFile file(token());
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray body = additionBody(stampPng(700 + next), "Demoland\t" + QByteArray::number(700 + next)
                                                     + "\tKilled\tadded\t0001", name);
            const QByteArray request = "POST /admin/stamps HTTP/1.1\r\nHost: quillet\r\nAuthorization: Bearer "
                + file.readAll().trimmed() + "\r\nContent-Type: multipart/form-data; boundary=AdminBoundary\r\n"
                + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
            auto *client = new LoadClient(LoadClient::Kind::Good, request, this);
            client->setProperty("name", name);
            client->start(QHostAddress::LocalHost, QHostAddress::LocalHost, m_port);
            clients << client;
        }
        // The first round is killed at once; each later one once `round` additions are
        // acknowledged, while the others are being written.
        QVERIFY(QTest::qWaitFor([&] {
            return std::count_if(clients.begin(), clients.end(), [](LoadClient *c) { return c->status() == 200; }) >= round;
        }, 60000));
        ::kill(pid_t(m_server.processId()), SIGKILL);
        QVERIFY(m_server.waitForFinished(10000));
        QVERIFY(QTest::qWaitFor([&] { return std::all_of(clients.begin(), clients.end(), [](LoadClient *c) { return c->isDone(); }); }, 10000));
        for (LoadClient *client : std::as_const(clients))
            if (client->status() == 200)
                acknowledged << client->property("name").toString();
        qDeleteAll(clients);

        QVERIFY(startServer());
        const QByteArray table = tableText();
        for (const QString &name : std::as_const(acknowledged)) {
            QVERIFY2(table.contains(name.toUtf8() + '\t'), qPrintable(name + " is acknowledged but not in the table"));
            QVERIFY2(!QImage(QDir(m_catalogue).filePath(name)).isNull(), qPrintable(name + " has no readable picture"));
        }
        QVERIFY2(!m_log.contains("cannot read picture"), m_log.constData());
    }
    QVERIFY2(!acknowledged.isEmpty(), "no addition was acknowledged before a kill");
}

QTEST_GUILESS_MAIN(TestCatalogueWatcher)
#include "tst_cataloguewatcher.moc"
