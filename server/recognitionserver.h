#pragma once

#include "catalogueadmin.h"
#include "httpserver.h"
#include "stampcatalogue.h"
#include "stamprecognizer.h"

#include <QDir>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QQueue>
#include <QSet>
#include <QTemporaryDir>
#include <memory>

// The recognition server: answers the cache query with the catalogue's size, recognises uploaded
// pictures against the catalogue, and serves every stored upload back by its identifier.
//   POST /db3/index.php?cache=get&ver=2   enciphered: four filler characters + the stamp count
//   POST /db3/index.php?os=...&ver=2      enciphered: four filler characters + identifier "[n]"
//                                         keyword items joined by "[,]" (nothing after the filler
//                                         when no stamp matches; "DB_ERROR" on its own faults)
//   GET  /db3/process/<id>.jpg            the stored upload
//   POST   /admin/stamps                 multipart: picture (a file), row, name (the picture's
//                                         file name when left out): adds or replaces a stamp
//   DELETE /admin/stamps/<name>           removes one
//   GET  /health                          for a load balancer: 200 while serving, 503 while the
//                                         catalogue is prepared or the server drains; a JSON
//                                         object says the state, the catalogue's generation (1
//                                         for the first served, one more for each change) and
//                                         the stamps served; a replica of a shared catalogue
//                                         adds whether its store is reachable and the last
//                                         change its copy holds (still 200 without the store:
//                                         it answers from its copy)
// The last two only with the administration on (see CCatalogueAdmin); their answers are plain
// text saying what was done or why not.
// Bad requests get an HTTP error status and a log line, and change nothing.
// Both POST answers carry two headers that say what the server serves, which clients that do not
// know them pass over:
//   X-Quillet-Catalogue: demo | folder <name, percent-encoded>
//   X-Quillet-State: ready | preparing <stage> <done>/<total>
// While the catalogue is being prepared both answers are "DB_ERROR" (a server fault to a client
// that does not read the state), and the state says how far the preparation is.
class CRecognitionServer : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 defaultMaxBodySize = 16 * 1024 * 1024;
    static constexpr int defaultMaxStoredUploads = 1000;
    static constexpr int maxPictureSide = 10000;
    static constexpr qint64 maxPicturePixels = 25'000'000;
    static constexpr int maxDecodedSide = 2048;
    // Uploads decoded and waiting for the comparison; more get 503 until some are answered.
    static constexpr int maxPendingRecognitions = 32;

    explicit CRecognitionServer(CStampCatalogue catalogue, QObject *parent = nullptr);
    ~CRecognitionServer() override;

    // Where uploads are kept; by default a temporary folder removed with the server. Uploads
    // already in the folder count towards its limit, oldest first.
    bool setUploadFolder(const QString &folder);
    void setMaxBodySize(qint64 bytes);
    QString uploadFolder() const { return m_uploads.path(); }
    // The HTTP layer's defences against clients that hog it.
    void setLimits(const HttpServer::Limits &limits) { m_http.setLimits(limits); }
    void setMaxStoredUploads(int count);
    void setShortlistSize(int size);

    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const { return m_error; }
    quint16 port() const { return m_http.port(); }
    // "address:port", an IPv6 address in brackets, as a client writes it in the host setting.
    QString hostAndPort() const;

    const CStampCatalogue &catalogue() const { return m_served->catalogue; }
    // Which catalogue this is, for the clients: the demo catalogue, or a folder of that name.
    void setCatalogueName(const QString &folderName, bool demo);
    // The catalogue is still being loaded: this stage is done for `done` of `total` stamps.
    void setPreparing(const QString &stage, int done, int total);
    bool isReady() const { return m_ready; }
    // A replica of a shared catalogue: whether the store answers, the last change its copy holds.
    void setStoreState(bool reachable, qint64 generation)
    {
        m_store = reachable ? StoreState::Reachable : StoreState::Unreachable;
        m_storeGeneration = generation;
    }
    // How many catalogues were served: 0 while the first is prepared, then one more per change.
    quint64 generation() const { return m_generation; }
    // Health answers 503 from now on, so that a load balancer sends the uploads elsewhere, while
    // uploads still coming are answered as before.
    void drain() { m_draining = true; }
    // Takes no more connections; the uploads taken are answered.
    void stopListening() { m_http.stopListening(); }
    // No request is being read, recognised or answered.
    bool isIdle() const { return m_recognitionsPending == 0 && m_http.openConnections() == 0; }
    // The loaded catalogue; from now on uploads are recognised against it. Given again while
    // serving (the catalogue changed), the recognitions under way finish with the one they began
    // with and name its stamps; the uploads that come after are recognised against the new one.
    void setCatalogue(CStampCatalogue catalogue);

    // The administration of the catalogue over HTTP, off until given a token.
    CCatalogueAdmin &admin() { return m_admin; }

    // The "key" field is well formed: a letter text whose plaintext is empty or starts with the
    // enciphered salt (2 to 8 letters deciphering to non-zero bytes), an account text may follow.
    static bool isValidKey(const QByteArray &key);

signals:
    // One line per request: peer, method, target, status and outcome.
    void logLine(const QString &line);
    // The administration changed the catalogue folder.
    void catalogueEdited();

private:
    // A catalogue as served, with the recognizer that reads it. A recognition holds the one it
    // began with until it is answered, so one taken in meanwhile neither pulls the rows from
    // under it nor makes its answer name another catalogue's rows.
    struct Served
    {
        Served(CStampCatalogue served, int shortlistSize);
        CStampCatalogue catalogue;
        CStampRecognizer recognizer;
    };
    using ServedPtr = std::shared_ptr<const Served>;

    void handle(HttpServer::Request &request);
    void handlePost(HttpServer::Request &request, qint64 started);
    void handleStoredUpload(HttpServer::Request &request, qint64 started);
    void handleAdmin(HttpServer::Request &request, qint64 started);
    void handleHealth(HttpServer::Request &request);
    void finishUpload(const ServedPtr &served, QPointer<QTcpSocket> socket, const QString &peer, const QByteArray &target,
                      const QString &problem, const QByteArray &jpeg,
                      const QList<CStampRecognizer::Match> &matches,
                      const CStampRecognizer::Report &report, qint64 started);
    // The headers that name a sister of the upload's stamp and what differs, beside an answer
    // that names nothing.
    static QList<QPair<QByteArray, QByteArray>> sisterHeaders(const CStampCatalogue &catalogue,
                                                              const CStampRecognizer::Report &report);
    void warnUnreadable(const QStringList &paths);
    void refuse(HttpServer::Request &request, int status, const QString &reason, qint64 started);
    void log(const QString &peer, const QByteArray &method, const QByteArray &target, int status,
             const QString &outcome, qint64 started);
    QByteArray encipheredAnswer(const QByteArray &text);
    QString storeUpload(const QByteArray &jpeg);
    void keepUploadLimit();
    QList<QPair<QByteArray, QByteArray>> statusHeaders() const;

    int m_shortlistSize = CStampRecognizer::defaultShortlistSize; // before m_served, which takes it
    ServedPtr m_served;
    CCatalogueAdmin m_admin;
    HttpServer m_http;
    std::unique_ptr<QTemporaryDir> m_temporaryUploads;
    QDir m_uploads;
    QQueue<QString> m_storedUploads;
    int m_maxStoredUploads = defaultMaxStoredUploads;
    int m_recognitionsPending = 0;
    QString m_error;
    bool m_ready = true;
    bool m_draining = false;
    enum class StoreState { None, Reachable, Unreachable } m_store = StoreState::None;
    qint64 m_storeGeneration = 0;
    quint64 m_generation = 0;
    QByteArray m_catalogueHeader = "folder";
    QByteArray m_preparingState;
    QSet<QString> m_unreadableWarned; // catalogue pictures said to be unreadable, once each
    // Recognitions run here, so the server keeps answering while one is computed.
    QThreadPool m_pool;
};
