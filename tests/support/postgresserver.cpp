/*
 * Runs a throwaway PostgreSQL 15 server inside a temporary folder for tests. `start` checks for
 * the binaries and prepares the data folder. When running as root, it also hands that folder to
 * the postgres user. It then picks a free loopback port, initialises the cluster, launches it
 * through `restart` and creates the database that `url` points at. Every tool goes through `run`,
 * which records the reason for any failure in `m_error`. `m_running` tells the destructor whether
 * a server still needs stopping.
 */
#include "postgresserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <unistd.h>

namespace {

const QString binaries = QStringLiteral("/usr/lib/postgresql/15/bin/");

} // namespace

PostgresServer::~PostgresServer()
{
    // Immediate mode stops at once without waiting for connected clients.
    if (m_running)
        run(QStringLiteral("pg_ctl"), {"stop", "-D", m_data, "-m", "immediate", "-w"});
}

bool PostgresServer::run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(m_dir.path());
    // PostgreSQL tools refuse to run as root, so they are run as the postgres user.
    if (::geteuid() == 0)
        process.start(QStringLiteral("runuser"), QStringList{"-u", "postgres", "--", binaries + program} + arguments);
    else
        process.start(binaries + program, arguments);
    // A timeout, a crash or a nonzero exit all count as failure. `kill` ends a process still
    // running after the timeout.
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        process.kill();
        // The message joins the tool's name, the process error and the tool's merged output.
        m_error = QStringLiteral("%1 failed: %2%3").arg(program, process.errorString(), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool PostgresServer::start()
{
    if (!QFile::exists(binaries + QStringLiteral("initdb"))) {
        m_error = QStringLiteral("PostgreSQL 15 is not installed: scripts/install-deps.sh installs it");
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    m_data = m_dir.filePath(QStringLiteral("data"));
    if (::geteuid() == 0) {
        // The folder is root's: the server's user gets it (and a way through to it).
        QFile::setPermissions(m_dir.path(), QFile::permissions(m_dir.path()) | QFile::ExeOther | QFile::ReadOther);
        if (::chown(QFile::encodeName(m_dir.path()).constData(), 0, 0) != 0 || !QDir().mkpath(m_data)
            || QProcess::execute(QStringLiteral("chown"), {"postgres:postgres", m_data}) != 0) {
            m_error = QStringLiteral("cannot give %1 to the postgres user").arg(m_data);
            return false;
        }
    }
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        m_error = QStringLiteral("no free port");
        return false;
    }
    // Port 0 makes the system choose a free port. The probe is then closed so PostgreSQL can bind
    // that port itself.
    m_port = probe.serverPort();
    probe.close();
    // Trust authentication for the user `quillet` is why `url` carries no password.
    if (!run(QStringLiteral("initdb"), {"-D", m_data, "-U", "quillet", "--auth=trust", "-E", "UTF8", "--no-sync"}))
        return false;
    if (!restart())
        return false;
    return run(QStringLiteral("createdb"), {"-h", "127.0.0.1", "-p", QString::number(m_port), "-U", "quillet", "quillet"});
}

bool PostgresServer::stop()
{
    // Cleared first, so the destructor does not try to stop the server again even if this stop
    // fails.
    m_running = false;
    return run(QStringLiteral("pg_ctl"), {"stop", "-D", m_data, "-m", "fast", "-w"});
}

bool PostgresServer::restart()
{
    // Its socket in the data folder, not /var/run/postgresql, which may not exist or be another's.
    m_running = run(QStringLiteral("pg_ctl"),
                    {"start", "-D", m_data, "-w", "-l", m_data + QStringLiteral("/server.log"), "-o",
                     QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off").arg(m_port).arg(m_data)});
    // Also callable after `stop`: it starts the same data folder on the same port.
    return m_running;
}

QString PostgresServer::url() const
{
    return QStringLiteral("postgresql://quillet@127.0.0.1:%1/quillet").arg(m_port);
}
