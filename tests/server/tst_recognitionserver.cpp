// quillet-server as a real process on loopback, driven by the program's own recognition client
// and by raw requests for the bad cases.
#include "sites/hostconfig.h"
#include "search/pc1cipher.h"
#include "search/recognitionanswer.h"
#include "search/recognitionclient.h"
#include "testenv.h"
#include "matching/stampgenerator.h"
#include "matching/stampmatcher.h"
#include "matching/stampphotographer.h"
#include "server/democatalogue.h"
#include "server/recognitionserver.h"
#include "server/stampcatalogue.h"
#include "server/stamprecognizer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Number of demo stamps written into the catalogue folder. The cache query and every "cache"
// answer must report exactly this count.
constexpr int catalogueSize = 12;

// Sets the cipher's length to the input's size before enciphering. A test row uses this to build a
// key that is proper letter text but deciphers to something that is not a salt.
QByteArray encipher(const QByteArray &plain)
{
    CPc1Cipher cipher;
    cipher.setLength(int(plain.size()));
    return cipher.encryptText(plain);
}

// What the client keeps of a demo stamp's keyword item (blanks come back as "+").
QString keywordOf(int n)
{
    // Underscores become "+", so the result compares equal to the first keyword the client returns
    // for stamp n.
    return CDemoCatalogue::keywordItem(n).replace(QLatin1Char('_'), QLatin1Char('+'));
}

// A photo of stamp n: turned, shrunk, on the album page, JPEG-compressed.
QByteArray photograph(int n, double degrees, double scale, int quality)
{
    // The stamp is scaled first and then rotated, so the turn happens at its final size. With
    // scale 12 the upload is far larger than the stamp itself.
    const cv::Mat photo = CStampGenerator::rotated(CStampGenerator::scaled(CStampGenerator::stamp(n), scale), degrees);
    std::vector<uchar> bytes;
    // The JPEG quality comes from the data row (35 to 85 in the rows), so matching must survive
    // those compression losses.
    cv::imencode(".jpg", photo, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// A hand-held photo of stamp n on the album page as a collector takes it: the frame loose, taking
// in parts of the neighbours on either side, a lamp's glare on the stamp, a small picture. The
// signature, which sees the whole frame, cannot tell it from other stamps.
cv::Mat photoWithNeighbours(int n)
{
    const cv::Mat stamp = CStampGenerator::stamp(n);
    // The page is three stamp widths plus two 40-pixel gaps wide and 120 pixels taller than a
    // stamp, so three stamps fit side by side on the page colour.
    cv::Mat page(stamp.rows + 120, stamp.cols * 3 + 80, CV_8UC3, CStampGenerator::pageColour());
    // The left neighbour is a different generated stamp (seed n + 600). It sits at y 70, the
    // subject at 60 and the right neighbour at 50, so the three never line up.
    CStampGenerator::stamp(n + 600).copyTo(page(cv::Rect(0, 70, stamp.cols, stamp.rows)));
    // With a stamp width W, the subject occupies x from W + 40 to 2W + 40.
    stamp.copyTo(page(cv::Rect(stamp.cols + 40, 60, stamp.cols, stamp.rows)));
    CStampGenerator::stamp(n + 700).copyTo(page(cv::Rect(2 * stamp.cols + 80, 50, stamp.cols, stamp.rows)));
    // The glare is drawn on a black layer, so adding it can only brighten the page.
    cv::Mat glare(page.size(), CV_8UC3, cv::Scalar(0, 0, 0));
    // A white disc is centred two thirds across and a third down the subject, with a radius of a
    // fifth of its width. For W = 300 the centre is at x = 540 and the radius is 60.
    cv::circle(glare, cv::Point(stamp.cols + 40 + stamp.cols * 2 / 3, 60 + stamp.rows / 3), stamp.cols / 5,
               cv::Scalar(255, 255, 255), cv::FILLED);
    // A blur with sigma W / 12 softens the disc into a spot that fades out instead of ending at a
    // hard edge.
    cv::GaussianBlur(glare, glare, cv::Size(0, 0), stamp.cols / 12.0);
    // Adding 8-bit images in OpenCV saturates, so bright parts clip at 255 rather than wrapping
    // round.
    page += glare;
    // The crop runs from W/2 to 2.5W + 80. It keeps the whole subject and exactly half of each
    // neighbour, the left from W/2 to W and the right from 2W + 80 to 2.5W + 80.
    const cv::Mat photo = page(cv::Rect(stamp.cols / 2, 0, stamp.cols * 2 + 80, page.rows));
    // The crop is turned 3 degrees, shrunk to three quarters and put through JPEG at quality 75.
    // The result stays a cv::Mat, which jpegBytes encodes again for upload.
    return CStampGenerator::jpeg(CStampGenerator::scaled(CStampGenerator::rotated(photo, 3.0), 0.75), 75);
}

// Encodes at a fixed quality of 90. The photos handed to it have already been through
// CStampGenerator::jpeg, so the upload carries both rounds of loss.
QByteArray jpegBytes(const cv::Mat &picture)
{
    std::vector<uchar> bytes;
    cv::imencode(".jpg", picture, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

} // namespace

// One server process, started in initTestCase, is shared by every test. Tests that need other
// arguments or in-process access start their own server and leave the shared one running.
class TestRecognitionServer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cacheQueryGivesCatalogueSize();
    // QtTest runs each slot once per row added by the _data slot of the same name, fetching the
    // row's columns by name.
    void photoOfCatalogueStampGivesItsKeywordsFirst_data();
    void photoOfCatalogueStampGivesItsKeywordsFirst();
    void photoTheSignatureMissesIsAnswered_data();
    void photoTheSignatureMissesIsAnswered();
    void hardPhotoIsPlacedWithTheFinerReference_data();
    void hardPhotoIsPlacedWithTheFinerReference();
    void otherPictureFindsNothing_data();
    void otherPictureFindsNothing();
    void badRequestsAreRefusedAndServingGoesOn_data();
    void badRequestsAreRefusedAndServingGoesOn();
    void startsWithClearErrors_data();
    void startsWithClearErrors();
    void refusedClientStillSendingIsNotReset();
    void ownFaultsAnswerDbErrorAndOldUploadsGo();
    void keyCheck_data();
    void keyCheck();
    void stopsCleanlyOnTerminate();

private:
    // Sends raw bytes, returns the status code of the answer (0 when none came).
    int rawExchange(const QByteArray &request, QByteArray *body = nullptr);
    // Sends a GET through QNetworkAccessManager and stores the HTTP status in status. It is 0 when
    // no reply came within the wait.
    QByteArray get(const QString &path, int *status);
    // Appends any new standard output to m_log and returns all of it, so line counts taken across
    // calls only grow.
    QString serverLog();

    // Holds the demo catalogue that both the process server and the in-process server load.
    QTemporaryDir m_dir;
    QProcess m_server;
    QString m_hostAndPort;
    // Collects everything the shared server wrote to standard output after its first "listening"
    // line.
    QByteArray m_log;
};

void TestRecognitionServer::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(CDemoCatalogue::write(m_dir.path(), catalogueSize));
    m_server.setProgram(TestEnv::binDir() + QStringLiteral("/quillet-server"));
    // Port 0 makes the server pick a free port, which it reports on its first output line.
    m_server.setArguments({"--catalogue", m_dir.path(), "--port", "0"});
    m_server.start();
    QVERIFY2(m_server.waitForStarted(), qPrintable(m_server.errorString()));
    QByteArray out;
    // Reads until a whole first line has arrived, or until 30 s pass without output.
    while (!out.contains('\n') && m_server.waitForReadyRead(30000))
        out += m_server.readAllStandardOutput();
    QVERIFY2(out.startsWith("listening on "), out.constData());
    const qsizetype end = out.indexOf('\n');
    m_hostAndPort = QString::fromLatin1(out.mid(13, end - 13).trimmed());
    // Anything that arrived after the first line becomes the start of the log, so serverLog's line
    // counts include it.
    m_log = out.mid(end + 1);
    QVERIFY(m_hostAndPort.startsWith(QLatin1String("127.0.0.1:")));
    // Sets the global recognition host, which directs every CRecognitionClient in this test to the
    // process just started.
    HostConfig::global().setValue(QStringLiteral("recognition"), m_hostAndPort);
}

void TestRecognitionServer::cleanupTestCase()
{
    // The server is asked to stop first. It is killed only if it has not finished within 5 s, and
    // the last wait reaps it after a kill.
    m_server.terminate();
    if (!m_server.waitForFinished(5000))
        m_server.kill();
    m_server.waitForFinished(5000);
}

QString TestRecognitionServer::serverLog()
{
    m_log += m_server.readAllStandardOutput();
    return QString::fromUtf8(m_log);
}

int TestRecognitionServer::rawExchange(const QByteArray &request, QByteArray *body)
{
    QTcpSocket socket;
    const QStringList hostPort = m_hostAndPort.split(QLatin1Char(':'));
    socket.connectToHost(hostPort.at(0), hostPort.at(1).toUShort());
    if (!socket.waitForConnected(5000))
        return 0;
    socket.write(request);
    QByteArray answer;
    // Reads until the server closes the connection or 10 s pass with no data.
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
        answer += socket.readAll();
    // Picks up bytes still buffered after the socket has left the connected state.
    answer += socket.readAll();
    if (body)
        *body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    // The status is the status line's second word: "HTTP/1.1 413 Payload Too Large" gives 413. An
    // empty answer splits into one part and gives 0.
    const QList<QByteArray> statusLine = answer.left(answer.indexOf("\r\n")).split(' ');
    return statusLine.size() >= 2 ? statusLine.at(1).toInt() : 0;
}

QByteArray TestRecognitionServer::get(const QString &path, int *status)
{
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(QStringLiteral("http://") + m_hostAndPort + path)));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Waits at most 10 s. If the reply never finishes, the status attribute is unset and reads as
    // 0.
    finished.wait(10000);
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray data = reply->readAll();
    delete reply;
    return data;
}

void TestRecognitionServer::cacheQueryGivesCatalogueSize()
{
    CRecognitionClient client;
    qint64 count = -1;
    // The client sends the text "cache" in place of a picture. Its answer must read as a count
    // equal to the catalogue size.
    QVERIFY(CRecognitionAnswer::readIndexedCount(client.queryRecognitionServer("cache"), &count));
    QCOMPARE(count, qint64(catalogueSize));
    // The server writes its log line on its own schedule, so the log is polled until the line
    // appears.
    QTRY_VERIFY(serverLog().contains(QStringLiteral("cache: %1 stamps").arg(catalogueSize)));
}

void TestRecognitionServer::photoOfCatalogueStampGivesItsKeywordsFirst_data()
{
    QTest::addColumn<int>("stamp");
    QTest::addColumn<double>("degrees");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("quality");
    // The rows vary the angle, the scale and the JPEG quality.
    QTest::newRow("stamp 3, turned 6 degrees, quality 60") << 3 << 6.0 << 1.0 << 60;
    QTest::newRow("stamp 7, turned -10 degrees, 1.5 times, quality 35") << 7 << -10.0 << 1.5 << 35;
    QTest::newRow("stamp 12, straight, quality 85") << 12 << 0.0 << 1.0 << 85;
    QTest::newRow("stamp 5, 12 times as large (decoded smaller)") << 5 << 3.0 << 12.0 << 80;
}

void TestRecognitionServer::photoOfCatalogueStampGivesItsKeywordsFirst()
{
    QFETCH(int, stamp);
    QFETCH(double, degrees);
    QFETCH(double, scale);
    QFETCH(int, quality);
    const QByteArray photo = photograph(stamp, degrees, scale, quality);
    CRecognitionClient client;
    client.setAccountText(QStringLiteral("someone"));
    const CRecognitionAnswer answer = CRecognitionAnswer::parse(client.queryRecognitionServer(photo));
    QVERIFY2(answer.isGood(), qPrintable(answer.message()));
    QVERIFY(!answer.keywordList().isEmpty());
    // The best match is listed first, so the first keyword must belong to the stamp that was
    // photographed.
    QCOMPARE(answer.keywordList().first(), keywordOf(stamp));

    // The upload is kept under its identifier, byte for byte.
    int status = 0;
    // recognitionText carries the upload's identifier. Fetching /db3/process/<id>.jpg must return
    // exactly the bytes that were sent.
    QCOMPARE(get(QStringLiteral("/db3/process/%1.jpg").arg(answer.recognitionText()), &status), photo);
    QCOMPARE(status, 200);
}

void TestRecognitionServer::photoTheSignatureMissesIsAnswered_data()
{
    QTest::addColumn<int>("stamp");
    QTest::addColumn<bool>("neighbours"); // among neighbours with glare, or alone
    QTest::addColumn<int>("rotation");    // cv::RotateFlags, or -1 for none
    QTest::newRow("stamp 2 among neighbours, glare") << 2 << true << -1;
    QTest::newRow("stamp 11 among neighbours, glare") << 11 << true << -1;
    QTest::newRow("stamp 7 among neighbours, glare") << 7 << true << -1;
    QTest::newRow("stamp 6 turned a quarter clockwise") << 6 << false << int(cv::ROTATE_90_CLOCKWISE);
    QTest::newRow("stamp 10 turned a half") << 10 << false << int(cv::ROTATE_180);
    QTest::newRow("stamp 4 turned a quarter anticlockwise") << 4 << false << int(cv::ROTATE_90_COUNTERCLOCKWISE);
}

void TestRecognitionServer::photoTheSignatureMissesIsAnswered()
{
    QFETCH(int, stamp);
    QFETCH(bool, neighbours);
    QFETCH(int, rotation);
    // Stamps without neighbours are turned 5 degrees and compressed at quality 75 before any
    // quarter or half turn.
    cv::Mat photo = neighbours ? photoWithNeighbours(stamp)
                               : CStampGenerator::jpeg(CStampGenerator::rotated(CStampGenerator::stamp(stamp), 5.0), 75);
    if (rotation >= 0)
        cv::rotate(photo, photo, rotation);
    // The premise: the signature's shortlist alone leaves the stamp out.
    CStampCatalogue catalogue;
    QVERIFY(catalogue.load(m_dir.path()));
    // Builds the signature's shortlist of defaultShortlistSize catalogue rows from the same
    // catalogue the server loaded.
    const QList<int> bySignature = CStampRecognizer(catalogue).shortlist(
        CStampGenerator::toImage(photo), CStampRecognizer::defaultShortlistSize);
    // None of those rows may be the stamp's own file. The server's correct answer below therefore
    // cannot rest on this shortlist alone.
    for (int row : bySignature)
        QVERIFY(catalogue.entries().at(row).fileName != CDemoCatalogue::fileName(stamp));

    CRecognitionClient client;
    // The picture is encoded again at quality 90, the form the server receives.
    const CRecognitionAnswer answer = CRecognitionAnswer::parse(client.queryRecognitionServer(jpegBytes(photo)));
    QVERIFY2(answer.isGood(), qPrintable(answer.message()));
    QCOMPARE(answer.keywordList().first(), keywordOf(stamp));
}

void TestRecognitionServer::hardPhotoIsPlacedWithTheFinerReference_data()
{
    QTest::addColumn<int>("stamp");
    QTest::addColumn<int>("seed"); // of the hard photo: glare, a steep angle, 200 to 400 pixels
    QTest::newRow("stamp 4, photo 3") << 4 << 3;
    QTest::newRow("stamp 4, photo 9") << 4 << 9;
    QTest::newRow("stamp 12, photo 7") << 12 << 7;
}

void TestRecognitionServer::hardPhotoIsPlacedWithTheFinerReference()
{
    QFETCH(int, stamp);
    QFETCH(int, seed);
    CStampPhotographer::Options options;
    // The hard option selects the photographer's difficult photos described in the data column.
    options.hard = true;
    const CStampPhotographer::Photo photo = CStampPhotographer::photograph(CStampGenerator::stamp(stamp), seed, options);
    // The premise: the comparison at its usual reference size cannot place the stamp's outline.
    CStampMatcher matcher;
    // The photo becomes the reference and the clean stamp is compared against it. The premise is
    // that this comparison fails, so the server can only succeed through its finer reference.
    matcher.setReference(CStampGenerator::toImage(photo.picture));
    QVERIFY(!matcher.compareImage(CStampGenerator::toImage(CStampGenerator::stamp(stamp))));

    CRecognitionClient client;
    // photo.jpeg is a byte vector. It is copied into a QByteArray so the client can upload it.
    const QByteArray bytes(reinterpret_cast<const char *>(photo.jpeg.data()), qsizetype(photo.jpeg.size()));
    const CRecognitionAnswer answer = CRecognitionAnswer::parse(client.queryRecognitionServer(bytes));
    QVERIFY2(answer.isGood(), qPrintable(answer.message()));
    QCOMPARE(answer.keywordList().first(), keywordOf(stamp));
}

void TestRecognitionServer::otherPictureFindsNothing_data()
{
    QTest::addColumn<QByteArray>("picture");
    QTest::newRow("a stamp not in the catalogue")
        << photograph(500, 3.0, 1.0, 70);
    // A uniform grey picture offers the matcher nothing to place.
    QImage grey(300, 300, QImage::Format_RGB32);
    grey.fill(QColor(128, 128, 128));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    grey.save(&buffer, "PNG");
    QTest::newRow("a plain grey PNG") << png;
}

void TestRecognitionServer::otherPictureFindsNothing()
{
    QFETCH(QByteArray, picture);
    CRecognitionClient client;
    const QString text = client.queryRecognitionServer(picture);
    // An empty answer from the client stands for "no match". parse turns it into the message
    // checked next.
    QCOMPARE(text, QString());
    QCOMPARE(CRecognitionAnswer::parse(text).message(), QStringLiteral("No match in the database"));
}

void TestRecognitionServer::badRequestsAreRefusedAndServingGoesOn_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    CRecognitionClient client;
    // A key built from a fixed salt, so every row that should get past the key check carries the
    // same well-formed key.
    const QByteArray key = client.keyField("\x21\x22\x23\x24");
    const QByteArray photo = photograph(4, 0.0, 1.0, 80);
    // The default type separates the boundary with a comma and names AyV04a, the boundary that
    // requestBody's parts use. Some rows pass other types.
    const auto post = [](const QByteArray &target, const QByteArray &body,
                         const QByteArray &type = "multipart/form-data, boundary=AyV04a") {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + type
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    const QByteArray upload = "/db3/index.php?os=win&ver=2";
    const QByteArray cache = "/db3/index.php?cache=get&ver=2";
    // Renaming the key part leaves an otherwise whole form with no "key" field.
    QByteArray noKey = CRecognitionClient::requestBody(key, photo);
    noKey.replace("name=\"key\"", "name=\"kex\"");
    QTest::newRow("no key field") << post(upload, noKey) << 403;
    QTest::newRow("key is not a letter text")
        << post(cache, CRecognitionClient::requestBody("this is no key!", "cache")) << 403;
    QTest::newRow("key of letters that decipher to no salt")
        << post(cache, CRecognitionClient::requestBody(encipher("\x01\x02\x03\x04 plain"), "cache")) << 403;
    QTest::newRow("key with an odd letter")
        << post(upload, CRecognitionClient::requestBody(key + "a", photo)) << 403;
    // Only the headers and the first delimiter are sent. The claimed length alone must bring 413,
    // before any body arrives.
    QTest::newRow("body over the limit")
        << QByteArray("POST " + upload + " HTTP/1.1\r\nContent-Type: multipart/form-data, boundary=AyV04a\r\n"
                      "Content-Length: 999999999\r\n\r\n--AyV04a\r\n") << 413;
    QTest::newRow("not a picture")
        << post(upload, CRecognitionClient::requestBody(key, "GIF89a but not really")) << 415;
    // 10001 is one pixel past the 10000-pixel width the row name sets as the limit.
    QImage wide(10001, 2, QImage::Format_RGB32);
    wide.fill(Qt::red);
    QByteArray widePng;
    QBuffer wideBuffer(&widePng);
    wideBuffer.open(QIODevice::WriteOnly);
    wide.save(&wideBuffer, "PNG");
    QTest::newRow("picture over 10000 pixels wide")
        << post(upload, CRecognitionClient::requestBody(key, widePng)) << 415;
    QTest::newRow("empty file part") << post(upload, CRecognitionClient::requestBody(key, "")) << 415;
    // Only the first 200 bytes of a real JPEG are sent, so the picture's header reads but the
    // image itself does not.
    QTest::newRow("picture cut after its header")
        << post(upload, CRecognitionClient::requestBody(key, photo.left(200))) << 415;
    QByteArray unterminated = CRecognitionClient::requestBody(key, photo);
    // Cutting off the last 10 bytes removes the closing delimiter.
    unterminated.chop(10);
    QTest::newRow("multipart without closing delimiter") << post(upload, unterminated) << 400;
    QTest::newRow("wrong boundary")
        << post(upload, CRecognitionClient::requestBody(key, photo), "multipart/form-data; boundary=other") << 400;
    QTest::newRow("not multipart")
        << post(upload, "key=abc&file=def", "application/x-www-form-urlencoded") << 400;
    // The form has a key part but no file part.
    QTest::newRow("no file part")
        << post(upload, "--AyV04a\r\ncontent-disposition: form-data; name=\"key\"\r\n\r\n" + key + "\r\n--AyV04a--") << 400;
    // The query names neither "cache=" nor "os=", so the server cannot tell what is asked.
    QTest::newRow("neither cache nor os")
        << post("/db3/index.php?ver=2", CRecognitionClient::requestBody(key, "cache")) << 400;
    QTest::newRow("GET on the form address") << QByteArray("GET " + cache + " HTTP/1.1\r\n\r\n") << 405;
    QTest::newRow("unknown upload") << QByteArray("GET /db3/process/0123abc.jpg HTTP/1.1\r\n\r\n") << 404;
    // A ".." target must not reach the catalogue table beside the uploads.
    QTest::newRow("path outside the uploads")
        << QByteArray("GET /db3/process/../catalogue.tsv HTTP/1.1\r\n\r\n") << 404;
    QTest::newRow("unknown address") << QByteArray("GET / HTTP/1.1\r\n\r\n") << 404;
    // The target holds arg-style placeholders. The log check below then shows the target is logged
    // as it came, with nothing filled in.
    QTest::newRow("address with placeholders") << QByteArray("GET /%1%2%9x HTTP/1.1\r\n\r\n") << 404;
    // This request line has no target, so the log must show "-" in its place.
    QTest::newRow("garbage request line") << QByteArray("HELLO\r\n\r\n") << 400;
}

void TestRecognitionServer::badRequestsAreRefusedAndServingGoesOn()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    // Counting lines first lets the refusal's own log line be found afterwards.
    const int linesBefore = int(serverLog().count(QLatin1Char('\n')));
    QCOMPARE(rawExchange(request), status);
    // The refusal must add exactly one log line.
    QTRY_COMPARE(int(serverLog().count(QLatin1Char('\n'))), linesBefore + 1);
    // One log line names the refusal's status and the target as it came.
    const QString line = serverLog().section(QLatin1Char('\n'), -2, -2);
    // The target is the request line's second word. "HELLO" has none, so value(1) is empty.
    QByteArray target = request.left(request.indexOf("\r\n")).split(' ').value(1);
    if (target.isEmpty())
        target = "-";
    QVERIFY2(line.contains(QStringLiteral(" %1 ").arg(status)), qPrintable(line));
    QVERIFY2(line.contains(QString::fromLatin1(" " + target + " ")), qPrintable(line));
    // The server still serves (and logs that, too, before the next case counts its lines).
    CRecognitionClient client;
    // The raw answer to a cache query is just the count.
    QCOMPARE(client.queryRecognitionServer("cache"), QString::number(catalogueSize));
    QCOMPARE(m_server.state(), QProcess::Running);
    // Waiting for the cache query's own log line keeps it out of the next row's starting count.
    QTRY_COMPARE(int(serverLog().count(QLatin1Char('\n'))), linesBefore + 2);
}

void TestRecognitionServer::refusedClientStillSendingIsNotReset()
{
    // A client refused while its body is still coming goes on sending for a moment before it reads
    // the answer. Were the server to close on it, the kernel would answer those bytes with a reset,
    // and many clients lose an answer they have not read yet when reset. Plain sockets, to see the
    // reset itself rather than what a toolkit makes of it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // A 10-second receive timeout keeps the read loop below from blocking forever.
    const timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_hostAndPort.section(QLatin1Char(':'), 1).toUShort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    // The request claims a length far over the limit and never sends its body, so the 413 must
    // come from the headers alone.
    const QByteArray head = "POST /db3/index.php?os=win&ver=2 HTTP/1.1\r\nHost: x\r\n"
                            "Content-Length: 999999999\r\n\r\n";
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test.
    QCOMPARE(::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL), ssize_t(head.size()));
    QByteArray answer;
    char buffer[4096];
    ssize_t got = 0;
    // recv returns 0 on the server's orderly close, or -1 on an error or when the timeout expires.
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, got);
    QCOMPARE(got, ssize_t(0)); // the server has shut its side: the answer is whole
    QVERIFY2(answer.startsWith("HTTP/1.1 413 "), answer.constData());

    // Five 64 KiB chunks are sent 50 ms apart, as a client still sending would. Each send must
    // report the whole chunk, and a send that fails makes the comparison fail.
    const QByteArray chunk(64 * 1024, 'x');
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL), ssize_t(chunk.size()));
        QThread::msleep(50);
    }
}

void TestRecognitionServer::startsWithClearErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("no catalogue") << QStringList{"--port", "0"} << "--catalogue DIR is required";
    QTest::newRow("missing folder") << QStringList{"--catalogue", "/nonexistent/catalogue", "--port", "0"}
                                    << "cannot read /nonexistent/catalogue/catalogue.tsv";
    // 70000 is above the largest TCP port, 65535.
    QTest::newRow("bad port") << QStringList{"--catalogue", "/tmp", "--port", "70000"} << "bad --listen";
    QTest::newRow("store that is not PostgreSQL")
        << QStringList{"--catalogue", "/tmp", "--port", "0", "--store", "sqlite:///tmp/x.db"} << "--store is not a postgresql://";
    // A replica's copy would write over the folder's own catalogue.tsv.
    QTest::newRow("store copied over a catalogue")
        << QStringList{"--catalogue", m_dir.path(), "--port", "0", "--store", "postgresql://quillet@127.0.0.1:1/quillet"}
        << "holds a catalogue of its own";
    // A negative drain time must be refused. The message only has to name the option.
    QTest::newRow("drain of minus one second") << QStringList{"--catalogue", "/tmp", "--drain-seconds", "-1"} << "--drain-seconds";
}

void TestRecognitionServer::startsWithClearErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess process;
    process.start(TestEnv::binDir() + QStringLiteral("/quillet-server"), arguments);
    QVERIFY(process.waitForFinished(30000));
    // Any non-zero exit code counts, as long as standard error carries the message.
    QVERIFY(process.exitCode() != 0);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
}

void TestRecognitionServer::ownFaultsAnswerDbErrorAndOldUploadsGo()
{
    // In process, to reach into the upload folder; the client's wait runs the server's events.
    CStampCatalogue catalogue;
    QVERIFY(catalogue.load(m_dir.path()));
    // The catalogue is moved into the server and is not used after this point.
    CRecognitionServer server(std::move(catalogue));
    QTemporaryDir uploads;
    const QString folder = uploads.filePath(QStringLiteral("kept"));
    QVERIFY(server.setUploadFolder(folder));
    // Sets the server to keep no more than two uploads in its folder.
    server.setMaxStoredUploads(2);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // The client is pointed at this in-process server. The last line points it back at the shared
    // one for the tests that follow.
    HostConfig::global().setValue(QStringLiteral("recognition"), server.hostAndPort());
    QStringList log;
    // Gathers the server's log lines through its signal, since this server has no output stream to
    // read.
    connect(&server, &CRecognitionServer::logLine, this, [&log](const QString &line) { log << line; });

    CRecognitionClient client;
    QStringList ids;
    for (int n = 1; n <= 3; ++n) {
        const CRecognitionAnswer answer = CRecognitionAnswer::parse(client.queryRecognitionServer(photograph(n, 4.0, 1.0, 70)));
        QVERIFY2(answer.isGood(), qPrintable(answer.message()));
        QCOMPARE(answer.keywordList().value(0), keywordOf(n));
        ids << answer.recognitionText();
    }
    // Only the newest two uploads are kept.
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
    QVERIFY(!QFile::exists(QDir(folder).filePath(ids.at(0) + QStringLiteral(".jpg"))));
    QVERIFY(QFile::exists(QDir(folder).filePath(ids.at(2) + QStringLiteral(".jpg"))));

    // The folder vanishes: the server cannot keep the upload and says so.
    QVERIFY(QDir(folder).removeRecursively());
    const QString text = client.queryRecognitionServer(photograph(1, 0.0, 1.0, 80));
    // The raw answer text is DB_ERROR, which parse turns into the message that follows.
    QCOMPARE(text, QStringLiteral("DB_ERROR"));
    QCOMPARE(CRecognitionAnswer::parse(text).message(), QStringLiteral("Technical problems on the server"));
    QVERIFY(log.last().contains(QStringLiteral("DB_ERROR")));
    HostConfig::global().setValue(QStringLiteral("recognition"), m_hostAndPort);
}

void TestRecognitionServer::keyCheck_data()
{
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("valid");
    // Every row is expected to pass, including a one-byte salt and an empty salt.
    QTest::newRow("four low bytes") << QByteArray("\x21\x22\x23\x24") << "" << true;
    QTest::newRow("high bytes, account") << QByteArray("\x80\xff\x91\x7f") << "someone@example.org" << true;
    QTest::newRow("one byte") << QByteArray("\x05") << "" << true;
    QTest::newRow("empty salt, no account") << QByteArray() << "" << true;
}

void TestRecognitionServer::keyCheck()
{
    QFETCH(QByteArray, salt);
    QFETCH(QString, account);
    CRecognitionClient client;
    client.setAccountText(account);
    QTEST(CRecognitionServer::isValidKey(client.keyField(salt)), "valid");
    // Any salt the client draws passes.
    for (quint32 seed = 0; seed < 500; ++seed) {
        QRandomGenerator generator(seed);
        const QByteArray drawn = CRecognitionClient::saltText(generator);
        QVERIFY2(CRecognitionServer::isValidKey(client.keyField(drawn)), drawn.toHex().constData());
    }
}

void TestRecognitionServer::stopsCleanlyOnTerminate()
{
    // A separate process, so terminating it leaves the shared server running.
    QProcess process;
    process.start(TestEnv::binDir() + QStringLiteral("/quillet-server"),
                  {"--catalogue", m_dir.path(), "--port", "0"});
    // Waits for the first output, so the signal arrives after start-up rather than during it.
    QVERIFY(process.waitForReadyRead(30000));
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    // NormalExit means the server handled the signal and returned from main, instead of being
    // ended by it.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // Standard error must carry the server's "stopped" line.
    QVERIFY(process.readAllStandardError().contains("quillet-server: stopped"));
}

QTEST_MAIN(TestRecognitionServer)
#include "tst_recognitionserver.moc"
