/*
 * Runs quillet-server as a child process for tests and records its loopback "host:port" and any
 * start failure. start() reads the address from the server's first output line, while
 * startPreparing() picks a port itself and waits until the port takes a connection. Both keep
 * draining the server's stdout, and stop() or the destructor ends the process.
 */
#include "serverprocess.h"

#include "testenv.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>

ServerProcess::~ServerProcess()
{
    // A fixture that goes out of scope always ends its server; stop() returns at once when nothing
    // runs.
    stop();
}

bool ServerProcess::start(const QString &catalogueFolder, const QStringList &moreArguments)
{
    m_process.setProgram(TestEnv::binDir() + QStringLiteral("/quillet-server"));
    // The server is given port 0, so the address comes from what it prints on its first line.
    m_process.setArguments(QStringList{"--catalogue", catalogueFolder, "--port", "0"} + moreArguments);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test that dies must not leave its server behind (holding ctest's output open).
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_process.start();
    if (!m_process.waitForStarted()) {
        m_error = m_process.errorString();
        return false;
    }
    QByteArray out;
    // Each wait lasts up to 60 s; if the process exits or stays silent, the loop ends without a
    // newline and the prefix check below fails with whatever was printed.
    while (!out.contains('\n') && m_process.waitForReadyRead(60000))
        out += m_process.readAllStandardOutput();
    if (!out.startsWith("listening on ")) {
        m_error = QString::fromUtf8(out);
        return false;
    }
    m_hostAndPort = QString::fromLatin1(out.mid(13, out.indexOf('\n') - 13).trimmed());
    // Its log is not needed; read it away so a full pipe never blocks the server.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                     [this] { m_process.readAllStandardOutput(); });
    return true;
}

bool ServerProcess::startPreparing(const QString &catalogueFolder, const QStringList &moreArguments)
{
    // A port that was free a moment ago; the server reports it only once it is ready.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost)) {
        m_error = probe.errorString();
        return false;
    }
    const QString port = QString::number(probe.serverPort());
    // The probe is closed before the server binds the port, so another process could take it in
    // between.
    probe.close();
    m_process.setProgram(TestEnv::binDir() + QStringLiteral("/quillet-server"));
    m_process.setArguments(QStringList{"--catalogue", catalogueFolder, "--port", port} + moreArguments);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // Connected before start(), since this path never reads stdout itself.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                     [this] { m_process.readAllStandardOutput(); });
    m_process.start();
    if (!m_process.waitForStarted()) {
        m_error = m_process.errorString();
        return false;
    }
    m_hostAndPort = QStringLiteral("127.0.0.1:") + port;
    QElapsedTimer waited;
    waited.start();
    // Polls every 20 ms for up to 60 s, and stops early if the server exits.
    while (waited.elapsed() < 60000 && m_process.state() == QProcess::Running) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port.toUShort());
        if (socket.waitForConnected(1000))
            return true;
        QThread::msleep(20);
    }
    m_error = QStringLiteral("quillet-server took no connection on port %1").arg(port);
    return false;
}

void ServerProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // SIGTERM gets 5 s to work before SIGKILL, then up to 5 s more for the process to be reaped.
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    m_process.waitForFinished(5000);
}
