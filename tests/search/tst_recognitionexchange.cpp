// The recognition exchange over real loopback sockets, against small servers that answer (or
// misbehave) as each case needs.
#include "sites/hostconfig.h"
#include "search/pc1cipher.h"
#include "search/recognitionanswer.h"
#include "search/recognitionclient.h"
#include "search/sendgethttprequest.h"
#include "server/httpserver.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

namespace {

// Builds a reply as a server would send it: the whole plain text is enciphered, with the cipher's
// length set to its byte count so that no byte is left out. The client drops the first four
// characters, so "XXXX42" comes back as "42".
QByteArray encipher(const QByteArray &plain)
{
    CPc1Cipher cipher;
    cipher.setLength(int(plain.size()));
    return cipher.encryptText(plain);
}

} // namespace

// Each case talks to its own HttpServer on loopback. The recognition host in the global HostConfig
// points at that server, so a plain CRecognitionClient reaches it with no further setup.
class TestRecognitionExchange : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();
    void requestCarriesOneContentTypeAndExactBody_data();
    void requestCarriesOneContentTypeAndExactBody();
    void everyMessageThroughAnExchange_data();
    void everyMessageThroughAnExchange();
    void serverDownFailsAtOnce();
    void silentServerEndsAtTheLimit();
    void cancelEndsTheWaitAtOnce();
    void secondCallWhileWaitingIsRefused();

private:
    // Starts a server whose handler is given; points the recognition host at it.
    HttpServer *startServer(HttpServer::Handler handler);
    // Owns the current case's server. Assigning a new one in startServer destroys the old one, and
    // cleanup resets it after every case.
    std::unique_ptr<HttpServer> m_server;
};

// Returns null when listening fails, so callers can wrap the call in QVERIFY. The host entry
// changes only after a successful listen, so it never names a server that is not listening.
HttpServer *TestRecognitionExchange::startServer(HttpServer::Handler handler)
{
    m_server = std::make_unique<HttpServer>(std::move(handler));
    if (!m_server->listen())
        return nullptr;
    HostConfig::global().setValue(QStringLiteral("recognition"), m_server->hostAndPort());
    return m_server.get();
}

void TestRecognitionExchange::cleanup()
{
    // The cancel case later checks that the timeout equals requestTimeoutMs, even though an
    // earlier case set it to 400 ms. Resetting to 0 here is therefore expected to bring back the
    // default.
    CSendGetHTTPRequest::setTimeoutForTesting(0);
    m_server.reset();
}

void TestRecognitionExchange::requestCarriesOneContentTypeAndExactBody_data()
{
    // Only the exact file part "cache" is sent to the cache=get target. Any other part, the empty
    // one included, goes to the upload target.
    QTest::addColumn<QByteArray>("filePart");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("account");
    QTest::newRow("cache query") << QByteArray("cache") << "/db3/index.php?cache=get&ver=2" << "";
    // The explicit size keeps the embedded zero byte, which a plain C string would treat as its
    // end.
    QTest::newRow("upload") << QByteArray("\xff\xd8\xff\xe0 not really a jpeg \x00\x01", 24)
                            << "/db3/index.php?os=win&ver=2" << "me@example.org";
    QTest::newRow("empty upload") << QByteArray() << "/db3/index.php?os=win&ver=2" << "";
}

// The handler copies the whole request into `seen` before it answers. It runs inside the client's
// wait, so once queryRecognitionServer returns, the method, target, headers and body can all be
// checked.
void TestRecognitionExchange::requestCarriesOneContentTypeAndExactBody()
{
    QFETCH(QByteArray, filePart);
    QFETCH(QString, account);
    HttpServer::Request seen;
    QVERIFY(startServer([&seen](HttpServer::Request &request) {
        seen = request;
        HttpServer::respond(request.socket, 200, encipher("XXXX42"), "text/plain");
    }));
    CRecognitionClient client;
    client.setAccountText(account);
    QCOMPARE(client.queryRecognitionServer(filePart), QStringLiteral("42"));

    QCOMPARE(seen.method, QByteArray("POST"));
    QTEST(QString::fromLatin1(seen.target), "target");
    // Counting the headers matters: a duplicated Content-Type would still pass the value
    // comparison that follows.
    QCOMPARE(seen.headerCount("Content-Type"), 1);
    QCOMPARE(seen.header("Content-Type"), QByteArray("multipart/form-data, boundary=AyV04a"));
    QCOMPARE(seen.header("Cache-Control"), QByteArray("no-cache"));
    QCOMPARE(seen.header("Accept"), QByteArray("*/*"));

    // The body is the fixed frame around the key field and the file part.
    const QByteArray head = "--AyV04a\r\ncontent-disposition: form-data; name=\"key\"\r\n\r\n";
    QVERIFY(seen.body.startsWith(head));
    // The key is everything between the fixed head and the next CRLF. For a head of length H and a
    // CRLF at index i, it is mid(H, i - H).
    const QByteArray key = seen.body.mid(head.size(), seen.body.indexOf("\r\n", head.size()) - head.size());
    // The salt is random, so the body is rebuilt from the key that was actually sent. That makes
    // the comparison byte-exact without knowing the salt.
    QCOMPARE(seen.body, CRecognitionClient::requestBody(key, filePart));
    // The key is the salt's letters (eight for a four-byte salt) plus the account text, enciphered.
    CPc1Cipher cipher;
    // Each plain byte was enciphered into two letters, so deciphering with the key's length gives
    // half as many bytes.
    cipher.setLength(int(key.size()));
    const QByteArray inner = cipher.decryptText(key);
    // The first eight bytes are still letters because the salt went into the key already
    // enciphered. It is enciphered once on its own and again together with the account.
    QVERIFY(CPc1Cipher::isLetterText(inner.left(8)));
    QCOMPARE(inner.mid(8), account.toUtf8());
}

void TestRecognitionExchange::everyMessageThroughAnExchange_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("keywords");
    // The four filler letters are dropped and the rest is passed on unchanged. The first line,
    // before "[n]", is the id. Pieces are split at "[,]" and underscores become '+' in
    // keywordList.
    QTest::newRow("good answer")
        << 200 << encipher("ABCDid9[n]Country_3[c]103[inf]Motif_3[i]Blue[i]0001[,]Other[c]7[inf]a[i]b[i]c")
        << "id9[n]Country_3[c]103[inf]Motif_3[i]Blue[i]0001[,]Other[c]7[inf]a[i]b[i]c" << ""
        << QStringList{"Country+3[c]103[inf]Motif+3[i]Blue[i]0001", "Other[c]7[inf]a[i]b[i]c"};
    QTest::newRow("no match: filler only") << 200 << encipher("ABCD") << "" << "No match in the database" << QStringList();
    QTest::newRow("DB_ERROR") << 200 << encipher("ABCDDB_ERROR") << "DB_ERROR" << "Technical problems on the server" << QStringList();
    QTest::newRow("NULL") << 200 << encipher("ABCDNULL") << "NULL" << "Technical problems on the server" << QStringList();
    // This reply is not made of cipher letters, and what the client makes of it is not pinned down
    // here. The test checks only that it yields no "[n]" and that it parses as "Wrong answer".
    QTest::newRow("garbage") << 200 << QByteArray("<html>this is not a cipher text at all</html>") << "" << "Wrong answer" << QStringList();
    // Fewer than four characters leave nothing after the filler, so the result is empty and parses
    // as "no match".
    QTest::newRow("shorter than four") << 200 << encipher("AB") << "" << "No match in the database" << QStringList();
    QTest::newRow("empty reply") << 200 << QByteArray() << "" << "No match in the database" << QStringList();
    // Any status other than 200 makes the client return "error" whatever the body holds. That text
    // parses as NoExchange.
    QTest::newRow("HTTP error status") << 500 << encipher("ABCD1") << "error" << "Server not responding" << QStringList();
    QTest::newRow("not found") << 404 << QByteArray("nope") << "error" << "Server not responding" << QStringList();
}

void TestRecognitionExchange::everyMessageThroughAnExchange()
{
    QFETCH(int, status);
    QFETCH(QByteArray, reply);
    QFETCH(QString, result);
    QVERIFY(startServer([status, reply](HttpServer::Request &request) {
        HttpServer::respond(request.socket, status, reply, "text/plain");
    }));
    CRecognitionClient client;
    const QString answer = client.queryRecognitionServer("\xff\xd8 picture");
    // The garbage row has no fixed result, so it takes the looser check.
    if (QTest::currentDataTag() == QLatin1String("garbage"))
        QVERIFY(!answer.contains(QStringLiteral("[n]")));
    else
        QCOMPARE(answer, result);
    const CRecognitionAnswer parsed = CRecognitionAnswer::parse(answer);
    QTEST(parsed.message(), "message");
    QTEST(parsed.keywordList(), "keywords");
}

void TestRecognitionExchange::serverDownFailsAtOnce()
{
    // A port that was just free and is closed again: the connection is refused.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    HostConfig::global().setValue(QStringLiteral("recognition"), QStringLiteral("127.0.0.1:%1").arg(port));
    CRecognitionClient client;
    QElapsedTimer timer;
    timer.start();
    const QString answer = client.queryRecognitionServer("cache");
    QCOMPARE(answer, QStringLiteral("error"));
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(CRecognitionAnswer::parse(answer).message(), QStringLiteral("Server not responding"));
}

void TestRecognitionExchange::silentServerEndsAtTheLimit()
{
    // The handler never writes, and the connection stays open, so only the 400 ms limit can end
    // the call. The elapsed time must be at least that long.
    QVERIFY(startServer([](HttpServer::Request &) { /* never answers */ }));
    CSendGetHTTPRequest::setTimeoutForTesting(400);
    CRecognitionClient client;
    QElapsedTimer timer;
    timer.start();
    const QString answer = client.queryRecognitionServer("cache");
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(answer, QStringLiteral("error"));
    QVERIFY2(elapsed >= 400 && elapsed < 5000, qPrintable(QString::number(elapsed)));
    QCOMPARE(CRecognitionAnswer::parse(answer).message(), QStringLiteral("Server not responding"));
}

void TestRecognitionExchange::cancelEndsTheWaitAtOnce()
{
    int requests = 0;
    QVERIFY(startServer([&requests](HttpServer::Request &) { ++requests; }));
    // With the default timeout in force, only the cancel 300 ms in can end the wait within five
    // seconds.
    QCOMPARE(CSendGetHTTPRequest::timeoutMs(), CSendGetHTTPRequest::requestTimeoutMs);
    CRecognitionClient client;
    // Cancelling with nothing waiting changes nothing.
    client.cancel();
    // The timer is parented to the client and fires inside the client's waiting loop while the
    // request is still open.
    QTimer::singleShot(300, &client, [&client] { client.cancel(); });
    QElapsedTimer timer;
    timer.start();
    const QString answer = client.queryRecognitionServer("\xff\xd8 picture");
    QCOMPARE(answer, QStringLiteral("error"));
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    // Exactly one request arrived, so cancelling did not resend the request.
    QCOMPARE(requests, 1);

    // The helper is usable again afterwards.
    m_server.reset();
    QVERIFY(startServer([](HttpServer::Request &request) {
        HttpServer::respond(request.socket, 200, encipher("XXXX7"), "text/plain");
    }));
    QCOMPARE(client.queryRecognitionServer("cache"), QStringLiteral("7"));
}

// The timer's call comes while the outer sendRequest is waiting and must be refused with "error".
// The cancel after it ends the outer wait. The 1500 ms limit still bounds the outer call if the
// cancel has no effect.
void TestRecognitionExchange::secondCallWhileWaitingIsRefused()
{
    QVERIFY(startServer([](HttpServer::Request &) {}));
    CSendGetHTTPRequest::setTimeoutForTesting(1500);
    CSendGetHTTPRequest helper;
    QString nested;
    QTimer::singleShot(100, &helper, [&] {
        nested = helper.sendRequest(QStringLiteral("http://%1/db3/index.php?cache=get&ver=2").arg(m_server->hostAndPort()), "x");
        helper.cancel();
    });
    const QString outer = helper.sendRequest(QStringLiteral("http://%1/db3/index.php?cache=get&ver=2").arg(m_server->hostAndPort()), "x");
    QCOMPARE(nested, QStringLiteral("error"));
    QCOMPARE(outer, QStringLiteral("error"));
    QVERIFY(!helper.isWaiting());
}

QTEST_MAIN(TestRecognitionExchange)
#include "tst_recognitionexchange.moc"
