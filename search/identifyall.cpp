/*
 * Sends each upload to the recognition server on a request of its own, with at most `parallel`
 * exchanges under way. A state and a parsed answer are kept for each upload, in lists indexed like
 * the uploads. Each upload moves from Waiting to Asking and then to Answered, NotRecognised,
 * Failed or Stopped, and every change emits signalStampChanged with its index. Each run started by
 * start() ends with one signalFinished, after which the results can be written as an HTML page.
 */
#include "identifyall.h"

#include "recognitionclient.h"
#include "searchreport.h"
#include "sendgethttprequest.h"
#include "stampanswer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

CIdentifyAll::CIdentifyAll(QObject *parent)
    : QObject(parent), m_client(new CRecognitionClient(this)), m_manager(new QNetworkAccessManager(this))
{
}

CIdentifyAll::~CIdentifyAll()
{
    // Replies outlive nothing of ours: their handlers look at the lists being destroyed.
    for (QNetworkReply *reply : std::as_const(m_replies)) {
        // The disconnection must come before abort(), which emits finished.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void CIdentifyAll::start(const QList<QByteArray> &uploads)
{
    // Stopping a run still under way aborts its replies and emits signalFinished for it.
    stop();
    m_uploads = uploads;
    m_states = QVector<State>(uploads.size(), Waiting);
    m_answers = QVector<CRecognitionAnswer>(uploads.size());
    m_next = 0;
    m_running = true;
    // Fills up to `parallel` slots; askNext() does nothing once the uploads run out.
    for (int i = 0; i < parallel; ++i)
        askNext();
    // With no uploads no reply will ever finish, so the run ends here.
    if (m_uploads.isEmpty()) {
        m_running = false;
        emit signalFinished();
    }
}

void CIdentifyAll::stop()
{
    if (!m_running)
        return;
    m_running = false;
    // std::exchange empties the list first, and disconnecting before abort() keeps finishExchange
    // from running for these replies.
    for (QNetworkReply *reply : std::exchange(m_replies, {})) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    // Only unfinished uploads become Stopped; finished ones keep their results.
    for (int i = 0; i < m_states.size(); ++i) {
        if (m_states.at(i) == Waiting || m_states.at(i) == Asking) {
            m_states[i] = Stopped;
            emit signalStampChanged(i);
        }
    }
    emit signalFinished();
}

int CIdentifyAll::doneCount() const
{
    return int(std::count_if(m_states.cbegin(), m_states.cend(),
                             [](State state) { return state != Waiting && state != Asking; }));
}

void CIdentifyAll::askNext()
{
    if (!m_running || m_next >= m_uploads.size())
        return;
    const int index = m_next++;
    const QByteArray &upload = m_uploads.at(index);
    QNetworkReply *reply = m_manager->post(CSendGetHTTPRequest::request(CRecognitionClient::hostUrl(upload)),
                                           m_client->newRequestBody(upload));
    m_replies << reply;
    m_states[index] = Asking;
    emit signalStampChanged(index);
    // The same limit as a single search's exchange; the timer goes with the reply.
    QTimer::singleShot(CSendGetHTTPRequest::timeoutMs(), reply, &QNetworkReply::abort);
    // The captured index puts the answer in the upload's own slot, whatever order the replies
    // finish in.
    connect(reply, &QNetworkReply::finished, this, [this, reply, index] { finishExchange(reply, index); });
}

void CIdentifyAll::finishExchange(QNetworkReply *reply, int index)
{
    m_replies.removeOne(reply);
    // deleteLater() defers deletion to the event loop, so the reply can still be read below.
    reply->deleteLater();
    // Any network error, a timeout's abort included, becomes "error", which parse() turns into
    // NoExchange and so Failed.
    const QString text = reply->error() == QNetworkReply::NoError
                             ? m_client->decipher(QString::fromLatin1(reply->readAll()))
                             : QStringLiteral("error");
    m_answers[index] = CRecognitionAnswer::parse(text);
    if (m_answers.at(index).kind() == CRecognitionAnswer::NoMatch)
        m_answers[index].setSister(
            CSisterDesign::read(reply->rawHeader("X-Quillet-Sister"), reply->rawHeader("X-Quillet-Difference")));
    switch (m_answers.at(index).kind()) {
    case CRecognitionAnswer::Good:
        m_states[index] = Answered;
        break;
    case CRecognitionAnswer::NoMatch:
        m_states[index] = NotRecognised;
        break;
    default:
        m_states[index] = Failed;
    }
    emit signalStampChanged(index);
    // A finished exchange frees a slot for the next upload; the run ends only when no reply is
    // pending and no upload is left to send.
    askNext();
    if (m_running && m_replies.isEmpty() && m_next >= m_uploads.size()) {
        m_running = false;
        emit signalFinished();
    }
}

QStringList CIdentifyAll::firstStamp(const CRecognitionAnswer &answer)
{
    // Empty unless the answer is good and has a keyword; otherwise country, number and
    // description, taken from the first keyword only.
    if (!answer.isGood() || answer.keywordList().isEmpty())
        return {};
    const CStampAnswer stamp = CStampAnswer::named(answer.keywordList().constFirst());
    return {stamp.country(), stamp.number(), stamp.description().join(QLatin1Char(' '))};
}

QString CIdentifyAll::outcomeText(int index) const
{
    switch (m_states.at(index)) {
    case Answered:
        return firstStamp(m_answers.at(index)).join(QStringLiteral(", "));
    case NotRecognised:
        if (!m_answers.at(index).sister().isEmpty())
            return QStringLiteral("not recognised: ") + CStampAnswer::sisterText(m_answers.at(index).sister(), {});
        return QStringLiteral("not recognised");
    case Failed:
        return m_answers.at(index).message();
    case Stopped:
        return QStringLiteral("stopped");
    default:
        return QString();
    }
}

QByteArray CIdentifyAll::pageText(const QString &baseName) const
{
    // A state's value indexes these class names, so their order follows the State enumeration.
    static const char *const classes[] = {"waiting", "asking", "answered", "not-recognised", "failed", "stopped"};
    QByteArray page = "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
                      "<title>stamps</title></head><body><table>";
    // The folder name is percent-encoded for the image paths: a base name "my stamps" gives
    // "my%20stamps/0.jpg" for the first row.
    const QByteArray folder = QUrl::toPercentEncoding(baseName);
    for (int i = 0; i < count(); ++i) {
        page += "<tr class=\"" + QByteArray(classes[m_states.at(i)]) + "\"><td><img border=\"0\" src=\""
                + CSearchReport::escapedText(QString::fromLatin1(folder + '/' + QByteArray::number(i) + ".jpg"))
                + "\"></td>";
        // An answer in three cells (country, number, description) that a script can read apart.
        const QStringList cells = m_states.at(i) == Answered ? firstStamp(m_answers.at(i)) : QStringList();
        if (cells.size() == 3) {
            for (const QString &cell : cells)
                page += "<td>" + CSearchReport::escapedText(cell) + "</td>";
        } else {
            page += "<td colspan=\"3\">" + CSearchReport::escapedText(outcomeText(i)) + "</td>";
        }
        page += "</tr>";
    }
    page += "</table></body></html>";
    return page;
}

bool CIdentifyAll::writePage(const QString &path) const
{
    QList<QImage> pictures;
    for (const QByteArray &upload : m_uploads)
        pictures << QImage::fromData(upload);
    // The pictures are decoded from the uploads in their order; an empty result from
    // CSearchReport::writePage counts as success.
    return CSearchReport::writePage(path, [this](const QString &baseName) { return pageText(baseName); }, pictures).isEmpty();
}
