#pragma once

#include "serverstatus.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

class CRecognitionClient;
class QNetworkAccessManager;
class QNetworkReply;

// Asks the recognition server how it is, in the background, so that the window can say which
// catalogue it serves, or that it is preparing one, or that it does not answer, before anybody
// searches. Often while the server prepares or is absent, seldom once it is ready.
class CServerWatch : public QObject
{
    Q_OBJECT
public:
    static constexpr int preparingPollMs = 1000;
    static constexpr int absentPollMs = 3000;
    static constexpr int readyPollMs = 30000;
    static constexpr int answerTimeoutMs = 10000;

    explicit CServerWatch(QObject *parent = nullptr);

    // Asks now, and from then on by itself.
    void start();
    const CServerStatus &status() const { return m_status; }
    // True until the first answer (or its failure) came.
    bool isAsking() const { return !m_reply.isNull(); }

signals:
    void signalStatusChanged(const CServerStatus &status);

private:
    void ask();
    void answered();

    CRecognitionClient *m_client;
    QNetworkAccessManager *m_manager;
    QPointer<QNetworkReply> m_reply;
    QTimer m_next;
    QTimer m_timeout;
    CServerStatus m_status;
    bool m_known = false;
};
