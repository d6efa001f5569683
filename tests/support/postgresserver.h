#pragma once

#include <QString>
#include <QTemporaryDir>

// A PostgreSQL server of the test's own: a cluster made with initdb in a temporary folder, run by
// pg_ctl on a free loopback port with no password (trust), stopped and deleted with the fixture.
// PostgreSQL refuses to run as root: as root it is run as the system's postgres user (made by
// Debian's package), which is given the folder.
class PostgresServer
{
public:
    ~PostgresServer();
    // Makes the cluster and its database "quillet" and starts it; false with error() when it cannot.
    bool start();
    // Stops it (fast: open connections are closed) or starts it again, the data kept.
    bool stop();
    bool restart();
    // postgresql://quillet@127.0.0.1:PORT/quillet
    QString url() const;
    QString error() const { return m_error; }

private:
    // Runs one of PostgreSQL's programs as the server's user; false with its output in m_error.
    bool run(const QString &program, const QStringList &arguments, int timeoutMs = 60000);

    QTemporaryDir m_dir;
    QString m_data;
    quint16 m_port = 0;
    bool m_running = false;
    QString m_error;
};
