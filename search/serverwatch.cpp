/*
 * Polls the recognition server with the "cache" query in the background, through its own network
 * manager and without a nested loop. ask() posts the query and starts the answer limit; answered()
 * reads the reply, schedules the next ask by the state it found and emits only when the status
 * differs. At most one reply is outstanding at a time.
 */
#include "serverwatch.h"

#include "recognitionclient.h"
#include "sendgethttprequest.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

CServerWatch::CServerWatch(QObject *parent)
    : QObject(parent), m_client(new CRecognitionClient(this)), m_manager(new QNetworkAccessManager(this))
{
    m_next.setSingleShot(true);
    connect(&m_next, &QTimer::timeout, this, &CServerWatch::ask);
    m_timeout.setSingleShot(true);
    // Aborting makes the reply finish with an error, so answered() still runs and reads it as
    // "error", an Absent server.
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        if (m_reply)
            m_reply->abort();
    });
}

void CServerWatch::start()
{
    ask();
}

void CServerWatch::ask()
{
    // A query still pending is left to finish; its answered() schedules the next one.
    if (m_reply)
        return;
    m_next.stop();
    const QByteArray body = m_client->newRequestBody("cache");
    m_reply = m_manager->post(CSendGetHTTPRequest::request(CRecognitionClient::hostUrl("cache")), body);
    connect(m_reply, &QNetworkReply::finished, this, &CServerWatch::answered);
    m_timeout.start(answerTimeoutMs);
}

void CServerWatch::answered()
{
    QNetworkReply *reply = m_reply;
    // Cleared first, so a second finished signal for the same reply finds nothing and returns.
    m_reply = nullptr;
    m_timeout.stop();
    if (!reply)
        return;
    reply->deleteLater();
    const bool failed = reply->error() != QNetworkReply::NoError;
    const QString answer = m_client->decipher(failed ? QStringLiteral("error") : QString::fromLatin1(reply->readAll()));
    const CServerStatus status = CServerStatus::read(answer, reply->rawHeader("X-Quillet-Catalogue"), reply->rawHeader("X-Quillet-State"));
    // The first answer is always emitted, even when it equals the default Absent status.
    const bool changed = !m_known || !(status == m_status);
    m_status = status;
    m_known = true;
    switch (status.state()) {
    case CServerStatus::Preparing:
        m_next.start(preparingPollMs);
        break;
    case CServerStatus::Absent:
        m_next.start(absentPollMs);
        break;
    default:
        m_next.start(readyPollMs);
        break;
    }
    if (changed)
        emit signalStatusChanged(status);
}
