/*
 * Turns the deciphered answer to the cache query and two reply headers into a CServerStatus, and
 * words that status for the window. read() settles the state in a fixed order: no exchange leaves
 * it Absent, a state header saying "preparing" wins over the answer, and otherwise the answer's
 * indexed count decides Ready or Faulty. text() builds the window's line and uses catalogueText()
 * for the ready case, which is empty in every other state.
 */
#include "serverstatus.h"

#include "recognitionanswer.h"

#include <QUrl>

namespace {
QString translated(const CServerStatus::Translator &tr, const char *english)
{
    const QString text = QString::fromUtf8(english);
    return tr ? tr(text) : text;
}
} // namespace

CServerStatus CServerStatus::read(const QString &cacheAnswer, const QByteArray &catalogueHeader, const QByteArray &stateHeader)
{
    CServerStatus status;
    // No exchange took place, so the status stays Absent with every count zero and no catalogue
    // named.
    if (cacheAnswer == QLatin1String("error"))
        return status;
    const QByteArray catalogue = catalogueHeader.trimmed();
    status.m_demo = catalogue == "demo";
    // "folder " is seven characters, so mid(7) is the percent-encoded name; "folder my%20stamps"
    // gives "my stamps".
    if (catalogue.startsWith("folder "))
        status.m_folder = QUrl::fromPercentEncoding(catalogue.mid(7).trimmed());

    // "preparing <stage> <done>/<total>"
    const QList<QByteArray> state = stateHeader.trimmed().split(' ');
    // Preparing returns before the answer is read, so the stamp count stays 0 while the catalogue
    // is built.
    if (state.value(0) == "preparing") {
        status.m_state = Preparing;
        // "preparing index 40/200" gives done 40 and total 200; a missing or malformed count reads
        // as 0, since value() yields an empty array and toInt() gives 0.
        const QList<QByteArray> counts = state.value(2).split('/');
        status.m_done = counts.value(0).toInt();
        status.m_total = counts.value(1).toInt();
        return status;
    }
    // The stamp count is filled only through readIndexedCount; its failure marks the server Faulty
    // rather than Absent.
    status.m_state = CRecognitionAnswer::readIndexedCount(cacheAnswer, &status.m_stamps) ? Ready : Faulty;
    return status;
}

QString CServerStatus::catalogueText(const Translator &tr) const
{
    if (m_state != Ready)
        return {};
    if (m_demo)
        return translated(tr, "the demo catalogue: %1 drawn stamps").arg(m_stamps);
    if (!m_folder.isEmpty())
        return translated(tr, "your catalogue “%1”: %2 stamps").arg(m_folder).arg(m_stamps);
    return translated(tr, "a catalogue of %1 stamps").arg(m_stamps);
}

QString CServerStatus::text(const Translator &tr) const
{
    switch (m_state) {
    case Absent:
        return translated(tr, "Recognition server: not responding");
    case Preparing:
        // A total of 0, as when the header gave no counts, gets the line without numbers.
        if (m_total > 0)
            return translated(tr, "Recognition server: preparing its catalogue, %1 of %2 stamps").arg(m_done).arg(m_total);
        return translated(tr, "Recognition server: preparing its catalogue");
    case Ready:
        return translated(tr, "Recognition server: %1").arg(catalogueText(tr));
    case Faulty:
        // Faulty shares the closing line with any value outside the enum.
        break;
    }
    return translated(tr, "Recognition server: technical problems");
}
