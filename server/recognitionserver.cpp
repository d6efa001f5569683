/*
 * Serves an HTTP stamp recognition service in which handle routes each request by path: to the
 * keyed multipart POST endpoint, to the stored-upload GET endpoint, to the admin endpoint that
 * adds or removes catalogue stamps, or to the health endpoint. A recognition POST is decoded and
 * compared on a thread pool against a shared Served snapshot that pairs a catalogue with its
 * recognizer. A queued call then brings the result back to the object's thread, where finishUpload
 * stores the JPEG, answers with enciphered text and logs. Replacing the catalogue or the shortlist
 * size swaps m_served for a new snapshot, while work already queued keeps the one it captured.
 * Stored uploads form a queue of ids that keepUploadLimit trims oldest first.
 */
#include "recognitionserver.h"

#include "multipartform.h"
#include "search/pc1cipher.h"

#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace {

// Used both as a request's start time and, in log, to work out the elapsed milliseconds.
qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Four characters the client drops from every answer.
QByteArray filler()
{
    static const char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // sizeof counts the terminating zero, so the minus one gives bounded(32), an index from 0 to
    // 31.
    QByteArray text(4, 'A');
    for (char &ch : text)
        ch = letters[QRandomGenerator::global()->bounded(int(sizeof(letters) - 1))];
    return text;
}

QString newUploadId()
{
    // Hex millisecond time followed by the random 32-bit value as exactly eight zero-padded hex
    // digits, so the id is lowercase hex only and fits the upload name patterns used by
    // setUploadFolder and handleStoredUpload.
    return QStringLiteral("%1%2")
        .arg(QDateTime::currentMSecsSinceEpoch(), 0, 16)
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

// problem is empty exactly when image decoded: each of the three failure returns leaves image
// null.
struct DecodedUpload
{
    QImage image;
    QByteArray jpeg; // what is stored: the upload itself when it is a JPEG, else re-encoded
    QString problem;
};

// Checks the dimensions from the header before any pixel is decoded, so an oversized upload is
// refused without the cost of reading it.
DecodedUpload decodeUpload(const QByteArray &data)
{
    DecodedUpload result;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the picture, so the image compared is the upright one.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid()) {
        result.problem = QStringLiteral("not a picture");
        return result;
    }
    // The product is computed in qint64, so a pair of sides that are each within the limit cannot
    // overflow int when multiplied.
    if (size.width() > CRecognitionServer::maxPictureSide
        || size.height() > CRecognitionServer::maxPictureSide
        || qint64(size.width()) * size.height() > CRecognitionServer::maxPicturePixels) {
        result.problem = QStringLiteral("picture too large");
        return result;
    }
    // Taken before read() and kept to decide whether the original bytes can be stored unchanged.
    const QByteArray format = reader.format();
    // The comparison works on a picture of 128 pixels on its shorter side; a huge upload is decoded
    // straight to a bounded size so that queued uploads cannot eat the memory.
    if (std::max(size.width(), size.height()) > CRecognitionServer::maxDecodedSide)
        reader.setScaledSize(size.scaled(CRecognitionServer::maxDecodedSide,
                                         CRecognitionServer::maxDecodedSide, Qt::KeepAspectRatio));
    result.image = reader.read();
    if (result.image.isNull()) {
        result.problem = QStringLiteral("picture does not decode");
        return result;
    }
    // A JPEG is stored byte for byte even when the image was scaled or rotated for the comparison;
    // any other format is re-encoded at quality 90 from the decoded, possibly scaled image.
    if (format == "jpeg" || format == "jpg") {
        result.jpeg = data;
    } else {
        QBuffer out(&result.jpeg);
        out.open(QIODevice::WriteOnly);
        result.image.save(&out, "JPEG", 90);
    }
    return result;
}

} // namespace

// The recognizer is built over this snapshot's own catalogue, so the two live and are shared
// together.
CRecognitionServer::Served::Served(CStampCatalogue served, int shortlistSize)
    : catalogue(std::move(served)), recognizer(catalogue)
{
    recognizer.setShortlistSize(shortlistSize);
}

// Every request the HTTP layer accepts goes to handle; requests it refuses on its own are only
// logged, with "-" for a missing method or target and an elapsed time near zero.
CRecognitionServer::CRecognitionServer(CStampCatalogue catalogue, QObject *parent)
    : QObject(parent),
      m_served(std::make_shared<Served>(std::move(catalogue), m_shortlistSize)),
      m_http([this](HttpServer::Request &request) { handle(request); })
{
    m_http.setMaxBodySize(defaultMaxBodySize);
    connect(&m_http, &HttpServer::requestRefused, this,
            [this](const QByteArray &method, const QByteArray &target, int status) {
                log(QStringLiteral("-"), method.isEmpty() ? QByteArray("-") : method,
                    target.isEmpty() ? QByteArray("-") : target, status,
                    QStringLiteral("refused by the HTTP layer"), nowMs());
            });
}

CRecognitionServer::~CRecognitionServer()
{
    // Stopping drops the recognitions that have not started; their clients are closed unanswered.
    m_pool.clear();
    // Waits for the recognitions already running, because each of them captures this.
    m_pool.waitForDone();
}

void CRecognitionServer::setCatalogueName(const QString &folderName, bool demo)
{
    // Example: a folder named "My Stamps" gives the header value "folder My%20Stamps".
    m_catalogueHeader = demo ? QByteArray("demo") : "folder " + QUrl::toPercentEncoding(folderName);
}

// Marks the server not ready until setCatalogue; stage "reading", 3 and 10 give "preparing reading
// 3/10", which health, the X-Quillet-State header and the DB_ERROR log line all report.
void CRecognitionServer::setPreparing(const QString &stage, int done, int total)
{
    m_ready = false;
    m_preparingState = "preparing " + QUrl::toPercentEncoding(stage) + ' ' + QByteArray::number(done) + '/'
                       + QByteArray::number(total);
}

void CRecognitionServer::setShortlistSize(int size)
{
    m_shortlistSize = size;
    // Rebuilds the recognizer over a copy of the current catalogue; a recognition already queued
    // keeps the snapshot it captured.
    m_served = std::make_shared<Served>(CStampCatalogue(m_served->catalogue), size);
}

void CRecognitionServer::setCatalogue(CStampCatalogue catalogue)
{
    // Readiness and a new generation number, reported by /health, both follow the swap.
    m_served = std::make_shared<Served>(std::move(catalogue), m_shortlistSize);
    // The new catalogue's pictures were read again: one still unreadable is said so again.
    m_unreadableWarned.clear();
    m_ready = true;
    ++m_generation;
}

QList<QPair<QByteArray, QByteArray>> CRecognitionServer::statusHeaders() const
{
    return {{"X-Quillet-Catalogue", m_catalogueHeader}, {"X-Quillet-State", m_ready ? QByteArray("ready") : m_preparingState}};
}

// Resetting the temporary folder removes it. The queue is rebuilt oldest first (QDir::Time lists
// newest first, Reversed turns that round), and only names matching the upload id pattern enter
// it, so other .jpg files in the folder are never removed by the limit.
bool CRecognitionServer::setUploadFolder(const QString &folder)
{
    if (!QDir().mkpath(folder)) {
        m_error = QStringLiteral("cannot create the upload folder %1").arg(folder);
        return false;
    }
    m_temporaryUploads.reset();
    m_uploads = QDir(folder);
    m_storedUploads.clear();
    static const QRegularExpression uploadName(QStringLiteral("^[0-9a-f]{1,64}\\.jpg$"));
    const QFileInfoList files = m_uploads.entryInfoList({QStringLiteral("*.jpg")}, QDir::Files,
                                                        QDir::Time | QDir::Reversed);
    for (const QFileInfo &file : files) {
        if (uploadName.match(file.fileName()).hasMatch())
            m_storedUploads.enqueue(file.completeBaseName());
    }
    keepUploadLimit();
    return true;
}

// Trims right away, so lowering the limit removes surplus uploads at once.
void CRecognitionServer::setMaxStoredUploads(int count)
{
    m_maxStoredUploads = count;
    keepUploadLimit();
}

// A limit of zero or less keeps every upload; a limit of 3 with 5 ids queued removes the files of
// the first two ids.
void CRecognitionServer::keepUploadLimit()
{
    // The oldest uploads go first.
    while (m_maxStoredUploads > 0 && m_storedUploads.size() > m_maxStoredUploads)
        QFile::remove(m_uploads.filePath(m_storedUploads.dequeue() + QStringLiteral(".jpg")));
}

void CRecognitionServer::setMaxBodySize(qint64 bytes)
{
    m_http.setMaxBodySize(bytes);
}

bool CRecognitionServer::listen(const QHostAddress &address, quint16 port)
{
    // An upload folder still at the default "." means none was set, so a temporary one is made; it
    // goes away when m_temporaryUploads is reset or destroyed.
    if (m_uploads.path() == QLatin1String(".")) {
        m_temporaryUploads = std::make_unique<QTemporaryDir>();
        if (!m_temporaryUploads->isValid()) {
            m_error = QStringLiteral("cannot create a temporary upload folder");
            return false;
        }
        m_uploads = QDir(m_temporaryUploads->path());
    }
    if (!m_http.listen(address, port)) {
        m_error = QStringLiteral("cannot listen on %1 port %2").arg(address.toString()).arg(port);
        return false;
    }
    return true;
}

// IPv6 addresses are bracketed so the port stays separable, as in "[::1]:8080".
QString CRecognitionServer::hostAndPort() const
{
    const QHostAddress address = m_http.address();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]").arg(address.toString())
        : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(m_http.port());
}

// The key must be letter text. It is deciphered with a cipher set to its own length, then the
// leading salt letters of the plaintext are deciphered again, and the key is refused if that
// second plaintext holds a zero byte.
bool CRecognitionServer::isValidKey(const QByteArray &key)
{
    // An empty key is what a client sends when its salt comes out empty (a zero byte that stays
    // zero ends it) and it has no account text: rare, but legitimate.
    if (!CPc1Cipher::isLetterText(key))
        return false;
    CPc1Cipher cipher;
    cipher.setLength(int(key.size()));
    const QByteArray plain = cipher.decryptText(key);
    if (plain.isEmpty())
        return true;
    // The salt's letters lead the plaintext; an account text may follow.
    qsizetype saltLetters = 0;
    // Takes two characters at a time while they are letter text, up to the first eight: a
    // 12-character plaintext can yield 2, 4, 6 or 8 salt letters, while a 5-character one yields
    // at most 4.
    while (saltLetters + 2 <= qMin<qsizetype>(8, plain.size())
           && CPc1Cipher::isLetterText(plain.mid(saltLetters, 2)))
        saltLetters += 2;
    if (saltLetters == 0)
        return false;
    cipher.setLength(int(saltLetters));
    return !cipher.decryptText(plain.left(saltLetters)).contains('\0');
}

// Line layout: local ISO time with milliseconds, peer, method, target, status, outcome and the
// milliseconds since started, e.g. "(40 ms)" for a request begun 40 ms earlier.
void CRecognitionServer::log(const QString &peer, const QByteArray &method,
                             const QByteArray &target, int status, const QString &outcome,
                             qint64 started)
{
    // One substitution pass: a "%1" in a client's target must stay as it came.
    emit logLine(QStringLiteral("%1 %2 %3 %4 %5 %6 (%7 ms)")
                     .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs), peer,
                          QString::fromLatin1(method), QString::fromLatin1(target),
                          QString::number(status), outcome, QString::number(nowMs() - started)));
}

// A catalogue picture that no longer reads keeps its stored signature but can never pass the
// comparison: the operator must hear of it, once.
void CRecognitionServer::warnUnreadable(const QStringList &paths)
{
    for (const QString &path : paths) {
        // m_unreadableWarned holds every path already reported; setCatalogue empties it.
        if (m_unreadableWarned.contains(path))
            continue;
        m_unreadableWarned.insert(path);
        emit logLine(QStringLiteral("%1 warning: catalogue picture %2 cannot be read; its stamp cannot be answered")
                         .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs), path));
    }
}

// Sends the reason as plain text with a trailing newline and logs that same reason with the
// status.
void CRecognitionServer::refuse(HttpServer::Request &request, int status, const QString &reason,
                                qint64 started)
{
    HttpServer::respond(request.socket, status, reason.toUtf8() + '\n', "text/plain; charset=utf-8");
    log(request.peer.toString(), request.method, request.target, status, reason, started);
}

// Four random letters lead the plaintext and the cipher length covers them, so "DB_ERROR" is
// enciphered as twelve characters, and an empty text still yields four.
QByteArray CRecognitionServer::encipheredAnswer(const QByteArray &text)
{
    CPc1Cipher cipher;
    const QByteArray plain = filler() + text;
    cipher.setLength(int(plain.size()));
    return cipher.encryptText(plain);
}

// Method checks are made per route; admin checks its own methods after authorising. Any other path
// is refused with 404.
void CRecognitionServer::handle(HttpServer::Request &request)
{
    const qint64 started = nowMs();
    const QString path = request.url.path();
    if (path == QLatin1String("/db3/index.php")) {
        if (request.method != "POST")
            return refuse(request, 405, QStringLiteral("only POST is served here"), started);
        return handlePost(request, started);
    }
    if (path.startsWith(QLatin1String("/db3/process/"))) {
        if (request.method != "GET" && request.method != "HEAD")
            return refuse(request, 405, QStringLiteral("only GET is served here"), started);
        return handleStoredUpload(request, started);
    }
    if (path == QLatin1String("/admin/stamps") || path.startsWith(QLatin1String("/admin/stamps/")))
        return handleAdmin(request, started);
    if (path == QLatin1String("/health")) {
        if (request.method != "GET" && request.method != "HEAD")
            return refuse(request, 405, QStringLiteral("only GET is served here"), started);
        return handleHealth(request);
    }
    refuse(request, 404, QStringLiteral("no such address"), started);
}

// Not logged: a load balancer asks every second or two.
void CRecognitionServer::handleHealth(HttpServer::Request &request)
{
    // Draining outranks readiness, so a draining server reports "draining" even when the catalogue
    // is ready.
    const QByteArray state = m_draining ? QByteArray("draining") : m_ready ? QByteArray("ready") : m_preparingState;
    QJsonObject health{{"state", QString::fromLatin1(state)},
                       {"generation", qint64(m_generation)},
                       {"stamps", qint64(m_served->catalogue.size())},
                       {"pending", m_recognitionsPending}};
    // The store fields appear only once a store state has been set.
    if (m_store != StoreState::None) {
        health.insert("store", m_store == StoreState::Reachable ? "reachable" : "unreachable");
        health.insert("storeChange", m_storeGeneration);
    }
    // 503 whenever the server is draining or still preparing, so the health check fails until a
    // catalogue is served.
    HttpServer::respond(request.socket, m_ready && !m_draining ? 200 : 503,
                        QJsonDocument(health).toJson(QJsonDocument::Compact) + '\n', "application/json", statusHeaders());
}

void CRecognitionServer::handleAdmin(HttpServer::Request &request, qint64 started)
{
    // Authorisation comes before any parsing, and every refusal, including a failed authorisation,
    // is sent with the status and message of the outcome.
    const CCatalogueAdmin::Outcome allowed = m_admin.authorise(request.peer, request.header("Authorization"));
    if (allowed.status != 200)
        return refuse(request, allowed.status, allowed.message, started);
    CCatalogueAdmin::Outcome outcome;
    // The decoded path is used so that a name sent percent-encoded reaches remove as plain text.
    const QString path = request.url.path(QUrl::FullyDecoded);
    if (request.method == "POST" && path == QLatin1String("/admin/stamps")) {
        CMultipartForm form;
        if (!form.parse(request.header("Content-Type"), request.body))
            return refuse(request, 400, QStringLiteral("broken multipart body"), started);
        const CMultipartForm::Part *picture = form.part("picture");
        const CMultipartForm::Part *row = form.part("row");
        if (!picture || !row)
            return refuse(request, 400, QStringLiteral("a picture and a row are needed"), started);
        const CMultipartForm::Part *name = form.part("name");
        // Without a name part, the picture part's file name names the stamp.
        outcome = m_admin.add(QString::fromUtf8(name ? name->data : picture->fileName), row->data, picture->data);
    } else if (request.method == "DELETE" && path.startsWith(QLatin1String("/admin/stamps/"))) {
        // Everything after the 14 characters of "/admin/stamps/" is the name:
        // "/admin/stamps/Penny%20Black" removes "Penny Black".
        outcome = m_admin.remove(path.mid(int(qstrlen("/admin/stamps/"))));
    } else {
        return refuse(request, 405, QStringLiteral("POST /admin/stamps or DELETE /admin/stamps/NAME"), started);
    }
    if (outcome.status != 200)
        return refuse(request, outcome.status, outcome.message, started);
    HttpServer::respond(request.socket, 200, outcome.message.toUtf8() + '\n', "text/plain; charset=utf-8");
    log(request.peer.toString(), request.method, request.target, 200, outcome.message, started);
    // Sent only after a successful add or remove has been answered and logged.
    emit catalogueEdited();
}

void CRecognitionServer::handleStoredUpload(HttpServer::Request &request, qint64 started)
{
    // Only a hex name followed by ".jpg" is looked up, so no slash or other dot reaches filePath.
    static const QRegularExpression pattern(QStringLiteral("^/db3/process/([0-9a-f]{1,64})\\.jpg$"));
    const QRegularExpressionMatch match = pattern.match(request.url.path());
    if (!match.hasMatch())
        return refuse(request, 404, QStringLiteral("no such upload"), started);
    QFile file(m_uploads.filePath(match.captured(1) + QStringLiteral(".jpg")));
    if (!file.open(QIODevice::ReadOnly))
        return refuse(request, 404, QStringLiteral("no such upload"), started);
    const QByteArray data = file.readAll();
    // HEAD gets an empty body, while the log still reports the full file size.
    HttpServer::respond(request.socket, 200, request.method == "HEAD" ? QByteArray() : data,
                        "image/jpeg");
    log(request.peer.toString(), request.method, request.target, 200,
        QStringLiteral("%1 bytes").arg(data.size()), started);
}

// An empty id means the file could not be opened or was written short; only a fully written upload
// is queued and counted against the limit.
QString CRecognitionServer::storeUpload(const QByteArray &jpeg)
{
    const QString id = newUploadId();
    QFile file(m_uploads.filePath(id + QStringLiteral(".jpg")));
    if (!file.open(QIODevice::WriteOnly) || file.write(jpeg) != jpeg.size())
        return {};
    file.close();
    m_storedUploads.enqueue(id);
    keepUploadLimit();
    return id;
}

// Checks run in a fixed order: query, multipart form, key, file part, readiness, cache query, then
// backlog. A bad key is therefore refused with 403 even while the catalogue is preparing.
void CRecognitionServer::handlePost(HttpServer::Request &request, qint64 started)
{
    const QUrlQuery query(request.url);
    const bool cacheQuery = query.queryItemValue(QStringLiteral("cache")) == QLatin1String("get");
    if (!cacheQuery && !query.hasQueryItem(QStringLiteral("os")))
        return refuse(request, 400, QStringLiteral("neither cache=get nor os= in the query"), started);

    CMultipartForm form;
    if (!form.parse(request.header("Content-Type"), request.body))
        return refuse(request, 400, QStringLiteral("broken multipart body"), started);
    const CMultipartForm::Part *key = form.part("key");
    if (!key)
        return refuse(request, 403, QStringLiteral("no key field"), started);
    if (!isValidKey(key->data))
        return refuse(request, 403, QStringLiteral("key does not decipher"), started);
    const CMultipartForm::Part *file = form.part("file");
    if (!file)
        return refuse(request, 400, QStringLiteral("no file part"), started);

    const QString peer = request.peer.toString();
    if (!m_ready) {
        // While preparing, the answer is a 200 with enciphered "DB_ERROR" rather than an HTTP
        // error; the log carries the preparing state.
        HttpServer::respond(request.socket, 200, encipheredAnswer("DB_ERROR"), "text/plain", statusHeaders());
        log(peer, request.method, request.target, 200,
            QStringLiteral("DB_ERROR: %1").arg(QString::fromLatin1(m_preparingState)), started);
        return;
    }
    if (cacheQuery) {
        // A cache query gets the stamp count as enciphered text, e.g. "250" for a catalogue of 250
        // stamps.
        HttpServer::respond(request.socket, 200,
                            encipheredAnswer(QByteArray::number(m_served->catalogue.size())), "text/plain", statusHeaders());
        log(peer, request.method, request.target, 200,
            QStringLiteral("cache: %1 stamps").arg(m_served->catalogue.size()), started);
        return;
    }

    // The backlog limit is checked before the counter is raised; finishUpload lowers it on every
    // path.
    if (m_recognitionsPending >= maxPendingRecognitions)
        return refuse(request, 503, QStringLiteral("too many recognitions waiting"), started);

    // Decoding and the comparison run in the pool, so that a large picture does not hold up the
    // other clients; the upload is stored here, where its folder is kept.
    QPointer<QTcpSocket> socket = request.socket;
    const QByteArray target = request.target;
    const QByteArray data = file->data;
    ++m_recognitionsPending;
    // served = m_served copies the shared pointer, so the snapshot outlives a catalogue swap made
    // meanwhile. The results come back through a queued call, so warnUnreadable, storeUpload and
    // the pending counter are only touched on the object's thread.
    m_pool.start([this, served = m_served, socket, peer, target, data, started] {
        DecodedUpload upload = decodeUpload(data);
        QList<CStampRecognizer::Match> matches;
        CStampRecognizer::Report report;
        QStringList unreadable;
        // An upload that did not decode skips the comparison and carries its problem instead.
        if (!upload.image.isNull())
            matches = served->recognizer.recognise(upload.image, &unreadable, &report);
        QMetaObject::invokeMethod(
            this,
            [=, this] {
                warnUnreadable(unreadable);
                finishUpload(served, socket, peer, target, upload.problem, upload.jpeg, matches, report, started);
            },
            Qt::QueuedConnection);
    });
}

void CRecognitionServer::finishUpload(const ServedPtr &served, QPointer<QTcpSocket> socket, const QString &peer,
                                      const QByteArray &target, const QString &problem,
                                      const QByteArray &jpeg,
                                      const QList<CStampRecognizer::Match> &matches,
                                      const CStampRecognizer::Report &report, qint64 started)
{
    // Lowered first, so each finished recognition frees its place whatever the outcome.
    --m_recognitionsPending;
    if (!problem.isEmpty()) {
        // A decoding problem is answered as plain text with 415 and is not enciphered.
        if (socket)
            HttpServer::respond(socket, 415, problem.toUtf8() + '\n', "text/plain; charset=utf-8");
        log(peer, "POST", target, 415, problem, started);
        return;
    }
    // The upload is stored before the socket is checked, so it is kept even when the client has
    // gone and even when nothing matches.
    const QString id = storeUpload(jpeg);
    if (id.isEmpty()) {
        if (socket)
            HttpServer::respond(socket, 200, encipheredAnswer("DB_ERROR"), "text/plain");
        log(peer, "POST", target, 200,
            QStringLiteral("DB_ERROR: cannot store the upload in %1").arg(m_uploads.path()), started);
        return;
    }
    const CStampCatalogue &catalogue = served->catalogue;
    QByteArray text;
    // Answer text is the id, "[n]", then the keyword items joined by "[,]", e.g.
    // "18f3c0000abcd[n]A[,]B" for two matches. With no match the text stays empty and only the
    // four filler letters are enciphered.
    if (!matches.isEmpty()) {
        QStringList items;
        for (const CStampRecognizer::Match &match : matches)
            items << catalogue.entries().at(match.index).keywordItem();
        text = id.toUtf8() + "[n]" + items.join(QStringLiteral("[,]")).toUtf8();
    }
    if (!socket) {
        // Status 0 in the log marks an answer that was never sent.
        log(peer, "POST", target, 0, QStringLiteral("client left before the answer"), started);
        return;
    }
    HttpServer::respond(socket, 200, encipheredAnswer(text), "text/plain", statusHeaders() + sisterHeaders(catalogue, report));
    QString outcome = QStringLiteral("upload %1: ").arg(id);
    if (matches.isEmpty()) {
        outcome += QStringLiteral("no match");
        // The log takes the difference word from the last sister header.
        if (report.sister >= 0)
            outcome += QStringLiteral(", a sister design of %1 (%2)")
                           .arg(catalogue.entries().at(report.sister).fileName,
                                QString::fromLatin1(sisterHeaders(catalogue, report).constLast().second));
    } else {
        outcome += QStringLiteral("%1 match(es), best %2 (score %3)")
                       .arg(matches.size())
                       .arg(QFileInfo(catalogue.entries().at(matches.first().index).picturePath()).fileName())
                       .arg(matches.first().score);
    }
    log(peer, "POST", target, 200, outcome, started);
}

QList<QPair<QByteArray, QByteArray>> CRecognitionServer::sisterHeaders(const CStampCatalogue &catalogue,
                                                                       const CStampRecognizer::Report &report)
{
    // An index out of the catalogue's range, including the -1 of no sister, adds no headers.
    if (report.sister < 0 || report.sister >= catalogue.size())
        return {};
    // The body stays empty, which every client reads as "nothing found"; a client that knows
    // these headers says which stamp of the catalogue the upload resembles, and how it differs.
    const QByteArray difference = report.difference == CStampMatcher::Stage::Colour ? "colour" : "picture";
    return {{"X-Quillet-Sister", catalogue.entries().at(report.sister).keywordItem().toUtf8().toPercentEncoding()},
            {"X-Quillet-Difference", difference}};
}

// Compiled here, not with the rest of the project's meta-objects, so that the server links only
// what it uses (see server/CMakeLists.txt).
#include "moc_recognitionserver.cpp"
