/*
 * Drives one test connection to an HTTP server. The constructor builds or keeps the request bytes
 * and sets how many of them may go out at once (m_sendNow). start binds a socket to the source
 * address and connects. sendMore then writes up to m_sendNow bytes in chunks, each time the
 * connection opens or earlier bytes leave. For the drip kinds, a timer raises m_sendNow by one
 * byte per tick and calls sendMore again. finish runs once and records the elapsed time, the
 * answer's status and how the connection ended. The static helpers build uploads and read answers
 * for the tests.
 */
#include "loadclient.h"

#include "matching/stampgenerator.h"
#include "search/pc1cipher.h"
#include "search/recognitionclient.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTcpSocket>

#include <opencv2/imgcodecs.hpp>

namespace {

// The most bytes kept queued on the socket; sendMore stops adding while this much still waits, and
// the next bytesWritten signal resumes it.
constexpr qsizetype chunkSize = 64 * 1024;

QByteArray garbage()
{
    QByteArray bytes(2000, '\0');
    // The 2000 zero bytes are overwritten as 500 random 32-bit words.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    // Breaks up any CR LF CR LF the random bytes happen to contain, so the header block ends only
    // at the terminator appended below.
    bytes.replace("\r\n\r\n", "\r\n..");
    return bytes + "\r\n\r\n";
}

} // namespace

LoadClient::LoadClient(Kind kind, const QByteArray &request, QObject *parent)
    : QObject(parent), m_kind(kind), m_request(request)
{
    switch (kind) {
    case Kind::Garbage:
        m_request = garbage();
        break;
    case Kind::HugeHeaders:
        // No blank line ever follows the 100 KiB header value, so the header block never ends.
        m_request = "GET /db3/process/0.jpg HTTP/1.1\r\nX-Filler: " + QByteArray(100 * 1024, 'a');
        break;
    case Kind::Oversized:
        // The headers are complete, but the body they announce is never sent.
        m_request = "POST /db3/index.php?os=win&ver=2 HTTP/1.1\r\nHost: quillet\r\n"
                    "Content-Length: 1000000000000\r\n\r\n";
        break;
    default:
        break;
    }
    switch (kind) {
    case Kind::DripHeaders:
        m_sendNow = 0;
        break;
    case Kind::DripBody:
        // Everything through the blank line that ends the headers. For a request whose "\r\n\r\n"
        // starts at position 60, the first 64 bytes go out at once and the drip sends the rest.
        m_sendNow = m_request.indexOf("\r\n\r\n") + 4;
        break;
    case Kind::StallBody:
        // All but the last byte; the drip timer is never started for this kind, so that byte never
        // goes.
        m_sendNow = m_request.size() - 1;
        break;
    default:
        m_sendNow = m_request.size();
        break;
    }
    // A tick of 100 ms unless setDripInterval changes it; each tick allows one more byte, never
    // past the request's end.
    m_drip.setInterval(100);
    connect(&m_drip, &QTimer::timeout, this, [this] {
        m_sendNow = qMin(m_sendNow + 1, m_request.size());
        sendMore();
    });
}

QByteArray LoadClient::uploadRequest(const QByteArray &picture)
{
    CRecognitionClient client;
    // A generator seeded from the global one, used only to make the salt for the key field.
    QRandomGenerator generator(QRandomGenerator::global()->generate());
    const QByteArray body = CRecognitionClient::requestBody(
        client.keyField(CRecognitionClient::saltText(generator)), picture);
    return "POST /db3/index.php?os=win&ver=2 HTTP/1.1\r\nHost: quillet\r\n"
           "Content-Type: multipart/form-data; boundary=AyV04a\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray LoadClient::stampPhoto(int seed)
{
    const cv::Mat photo = CStampGenerator::rotated(CStampGenerator::scaled(CStampGenerator::stamp(seed), 0.9), 4.0);
    std::vector<uchar> bytes;
    cv::imencode(".jpg", photo, bytes, {cv::IMWRITE_JPEG_QUALITY, 75});
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

CRecognitionAnswer LoadClient::recognitionAnswer(const QByteArray &response)
{
    // The body starts after the first blank line. The cipher is given the body's length, and the
    // first four bytes of the deciphered text are dropped before parsing.
    const QByteArray body = response.mid(response.indexOf("\r\n\r\n") + 4);
    CPc1Cipher cipher;
    cipher.setLength(int(body.size()));
    return CRecognitionAnswer::parse(QString::fromUtf8(cipher.decryptText(body).mid(4)));
}

qint64 LoadClient::peakResidentMiB(qint64 pid)
{
    // On Linux, VmHWM in /proc/<pid>/status is the peak resident size in kB, so dividing by 1024
    // gives MiB: "VmHWM:  204800 kB" gives 200. The result is -1 when the file cannot be opened or
    // has no such line.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() / 1024;
    }
    return -1;
}

void LoadClient::start(const QHostAddress &source, const QHostAddress &server, quint16 port)
{
    // Timing starts before the bind, so elapsedMs includes connecting.
    m_timer.start();
    m_socket = new QTcpSocket(this);
    // Every kind sends its first m_sendNow bytes here; only the two drip kinds start the timer.
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        if (m_kind == Kind::DripHeaders || m_kind == Kind::DripBody)
            m_drip.start();
        sendMore();
    });
    connect(m_socket, &QTcpSocket::bytesWritten, this, &LoadClient::sendMore);
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { m_answer += m_socket->readAll(); });
    connect(m_socket, &QTcpSocket::disconnected, this, &LoadClient::finish);
    // An error that leaves the socket connected does not end the client. When a disconnected
    // signal also comes, finish's guard keeps only the first call.
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            finish();
    });
    // The bind makes the server see this client as the chosen source address. On failure, finish
    // is queued rather than called, so finished is emitted from the event loop after start has
    // returned.
    if (!m_socket->bind(source)) {
        QMetaObject::invokeMethod(this, &LoadClient::finish, Qt::QueuedConnection);
        return;
    }
    m_socket->connectToHost(server, port);
}

void LoadClient::sendMore()
{
    // Once the server has answered, whatever is left would only be refused.
    if (!m_answer.isEmpty() || m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    // Stops when the allowed bytes are out or 64 KiB still wait. With 150 KiB allowed, the first
    // pass queues 64 KiB and later bytesWritten signals add the rest.
    while (m_sent < m_sendNow && m_socket->bytesToWrite() < chunkSize) {
        const qsizetype size = qMin(chunkSize, m_sendNow - m_sent);
        m_socket->write(m_request.constData() + m_sent, size);
        m_sent += size;
    }
}

void LoadClient::finish()
{
    // Disconnection, an error and a queued call can all lead here; only the first one counts.
    if (m_done)
        return;
    m_done = true;
    m_drip.stop();
    // Collects bytes that arrived after the last readyRead.
    if (m_socket->isOpen())
        m_answer += m_socket->readAll();
    m_elapsedMs = m_timer.elapsed();
    // The status is the three characters after "HTTP/1.x ", positions 9 to 11. It stays 0 when no
    // status line came.
    m_endText = QStringLiteral("%1 (%2 of %3 bytes sent)").arg(m_socket->errorString()).arg(m_sent).arg(m_request.size());
    // "HTTP/1.1 200 OK"
    if (m_answer.startsWith("HTTP/1.") && m_answer.size() >= 12)
        m_status = m_answer.mid(9, 3).toInt();
    emit finished(this);
}
