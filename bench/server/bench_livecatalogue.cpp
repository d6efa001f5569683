// quillet-server taking in stamps added to its catalogue while it answers: how long until the new
// stamps are named, what the uploads of the other stamps wait before and during the change, and
// whether any of them fails. A timing tool (not Google Benchmark): the figures are whole exchanges
// between processes.
//
//     build/bin/bench_livecatalogue --catalogue DIR [--index DIR] [--add N] [--clients N] [--seconds S]
//
// DIR is a demo catalogue (quillet-tool demo-catalogue DIR COUNT); it is left as it is: the server
// serves a copy whose pictures are hard links, so a stored index given with --index (built before
// by a first start, which takes long for a large catalogue) is reused. The N stamps added are
// generated ones no demo catalogue holds.
#include "matching/stampgenerator.h"
#include "server/democatalogue.h"
#include "standins/loadclient.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <functional>

#include <unistd.h>

namespace {

constexpr int firstAddedSeed = 900000;

QStringList keywordsOf(const LoadClient &client)
{
    return LoadClient::recognitionAnswer(client.answer()).keywordList();
}

QString addedKeyword(int n)
{
    return QStringLiteral("Demoland[c]live%1[inf]Added+stamp[i]Seed+%2[i]0001").arg(n).arg(firstAddedSeed + n);
}

struct Phase
{
    QList<qint64> latencies; // of the uploads of stamps the catalogue held from the start
    int failed = 0;          // not a 200, or the stamp not named first
};

qint64 median(QList<qint64> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({{"catalogue", "A demo catalogue.", "DIR"},
                       {"index", "Its stored index (kept; built by the first start when missing).", "DIR"},
                       {"add", "Stamps added while serving.", "N", "10"},
                       {"clients", "Clients uploading the catalogue's own stamps meanwhile.", "N", "2"},
                       {"seconds", "How long they upload before the change.", "S", "10"},
                       {"server", "The quillet-server to run.", "PATH",
                        QCoreApplication::applicationDirPath() + "/quillet-server"}});
    parser.process(app);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QString source = parser.value("catalogue");
    const int added = parser.value("add").toInt();
    const int clients = std::max(1, parser.value("clients").toInt());
    QFile table(QDir(source).filePath("catalogue.tsv"));
    if (source.isEmpty() || !table.open(QIODevice::ReadOnly)) {
        err << "bench_livecatalogue: --catalogue DIR must name a demo catalogue\n";
        return 2;
    }
    const QByteArray rows = table.readAll();
    int stamps = 0;
    for (const QByteArray &line : rows.split('\n'))
        stamps += !line.trimmed().isEmpty() && !line.startsWith('#');

    QTemporaryDir work;
    const QString folder = work.filePath("catalogue");
    QDir().mkpath(folder);
    for (const QString &name : QDir(source).entryList(QDir::Files)) {
        if (name.startsWith("catalogue."))
            continue;
        const QByteArray from = QFile::encodeName(QDir(source).filePath(name));
        const QByteArray to = QFile::encodeName(QDir(folder).filePath(name));
        if (::link(from.constData(), to.constData()) != 0 && !QFile::copy(from, to)) {
            err << "bench_livecatalogue: cannot link or copy " << name << "\n";
            return 1;
        }
    }
    QFile copy(QDir(folder).filePath("catalogue.tsv"));
    if (!copy.open(QIODevice::WriteOnly) || copy.write(rows) != rows.size()) {
        err << "bench_livecatalogue: cannot write " << copy.fileName() << "\n";
        return 1;
    }
    copy.close();
    const QString index = parser.isSet("index") ? parser.value("index") : work.filePath("index");

    QProcess server;
    server.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    server.start(parser.value("server"), {"--catalogue", folder, "--index", index, "--port", "0"});
    QByteArray ready;
    while (!ready.contains('\n') && server.waitForReadyRead(3600 * 1000))
        ready += server.readAllStandardOutput();
    if (!ready.startsWith("listening on 127.0.0.1:")) {
        err << "bench_livecatalogue: the server did not start:\n" << server.readAllStandardError();
        return 1;
    }
    const quint16 port = quint16(ready.mid(23, ready.indexOf('\n') - 23).toUInt());
    out << stamps << " stamps served " << clock.elapsed() << " ms after the start\n";
    out.flush();

    // Photos of stamps spread over the catalogue, asked in turn by every client.
    QList<QByteArray> uploads;
    QList<QString> expected;
    for (int i = 0; i < 40; ++i) {
        const int n = 1 + int(qint64(i) * stamps / 40);
        uploads << LoadClient::uploadRequest(LoadClient::stampPhoto(n));
        expected << CDemoCatalogue::keywordItem(n).replace('_', '+');
    }

    Phase before, during;
    Phase *phase = &before;
    bool running = true;
    int open = 0, next = 0;
    std::function<void()> launch = [&] {
        const int which = next++ % int(uploads.size());
        auto *client = new LoadClient(LoadClient::Kind::Good, uploads.at(which));
        ++open;
        QObject::connect(client, &LoadClient::finished, client, [&, which](LoadClient *done) {
            done->deleteLater();
            --open;
            if (done->status() == 200 && keywordsOf(*done).value(0) == expected.at(which))
                phase->latencies << done->elapsedMs();
            else
                ++phase->failed;
            if (running)
                launch();
        });
        client->start(QHostAddress::LocalHost, QHostAddress::LocalHost, port);
    };
    for (int i = 0; i < clients; ++i)
        launch();
    clock.restart();
    while (clock.elapsed() < parser.value("seconds").toInt() * 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    // The change: the pictures first, then their rows appended in one write, as a dealer's tool
    // would add them.
    QByteArray more;
    for (int n = 0; n < added; ++n) {
        const QString name = QStringLiteral("live%1.png").arg(n);
        cv::imwrite(QDir(folder).filePath(name).toStdString(), CStampGenerator::stamp(firstAddedSeed + n));
        more += QStringLiteral("%1\tDemoland\tlive%2\tAdded stamp\tSeed %3\t0001\n").arg(name).arg(n).arg(firstAddedSeed + n).toUtf8();
    }
    phase = &during;
    clock.restart();
    {
        QFile append(copy.fileName());
        if (!append.open(QIODevice::Append) || append.write(more) != more.size()) {
            err << "bench_livecatalogue: cannot append to " << copy.fileName() << "\n";
            return 1;
        }
    }

    // One more client asks for the added stamps, each until it is named.
    QSet<int> waiting;
    for (int n = 0; n < added; ++n)
        waiting.insert(n);
    qint64 servedMs = -1;
    int probe = 0;
    std::function<void()> ask = [&] {
        if (waiting.isEmpty() || clock.elapsed() > 600 * 1000)
            return;
        while (!waiting.contains(probe % added))
            ++probe;
        const int n = probe++ % added;
        auto *client = new LoadClient(LoadClient::Kind::Good, LoadClient::uploadRequest(LoadClient::stampPhoto(firstAddedSeed + n)));
        QObject::connect(client, &LoadClient::finished, client, [&, n](LoadClient *done) {
            done->deleteLater();
            if (done->status() == 200 && keywordsOf(*done).value(0) == addedKeyword(n))
                waiting.remove(n);
            if (waiting.isEmpty())
                servedMs = clock.elapsed();
            ask();
        });
        client->start(QHostAddress::LocalHost, QHostAddress::LocalHost, port);
    };
    if (added > 0)
        ask();
    else
        servedMs = 0;
    while (servedMs < 0 && clock.elapsed() <= 600 * 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    running = false;
    while (open > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    out << "before the change: " << before.latencies.size() << " uploads answered, median " << median(before.latencies)
        << " ms, " << before.failed << " failed or not named\n";
    if (servedMs < 0)
        out << added << " stamps added: " << waiting.size() << " still not named after 600 s\n";
    else
        out << added << " stamps added: all named " << servedMs << " ms after their rows were written\n";
    out << "during the change: " << during.latencies.size() << " uploads answered, median " << median(during.latencies)
        << " ms, " << during.failed << " failed or not named\n";
    server.terminate();
    server.waitForFinished(10000);
    const QString log = QString::fromUtf8(server.readAllStandardError());
    for (const QString &line : log.split('\n'))
        if (line.contains("changed") || line.contains("stamps indexed") || line.contains("signatures loaded"))
            out << "  server: " << line << "\n";
    return servedMs < 0 ? 1 : 0;
}
