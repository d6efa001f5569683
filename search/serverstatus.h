#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// What the recognition server said about itself in its answer to the cache query: absent, still
// preparing its catalogue (and how far), or ready with a catalogue of so many stamps, and which
// catalogue that is. A server that does not send the headers that name its catalogue and state
// (X-Quillet-Catalogue, X-Quillet-State) is ready or not by its answer alone.
class CServerStatus
{
public:
    using Translator = std::function<QString(const QString &)>;
    enum State { Absent, Preparing, Ready, Faulty };

    CServerStatus() = default;
    // From the deciphered cache answer ("error" when no exchange took place) and the two headers.
    static CServerStatus read(const QString &cacheAnswer, const QByteArray &catalogueHeader, const QByteArray &stateHeader);

    State state() const { return m_state; }
    qint64 stamps() const { return m_stamps; }
    bool isDemo() const { return m_demo; }
    // The name of the user's catalogue folder; empty for the demo one or when the server did not say.
    QString folderName() const { return m_folder; }
    int done() const { return m_done; }
    int total() const { return m_total; }

    // "the demo catalogue: 200 drawn stamps", "your catalogue “stamps”: 5000 stamps", or
    // "a catalogue of 5000 stamps" when the server does not say which; empty unless ready.
    QString catalogueText(const Translator &tr) const;
    // One line for the window: the catalogue, the preparation and how far it is, or that the
    // server does not answer.
    QString text(const Translator &tr) const;

    bool operator==(const CServerStatus &other) const = default;

private:
    State m_state = Absent;
    qint64 m_stamps = 0;
    bool m_demo = false;
    QString m_folder;
    int m_done = 0;
    int m_total = 0;
};
