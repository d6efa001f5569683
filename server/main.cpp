#include "catalogueindex.h"
#include "cataloguestore.h"
#include "cataloguewatcher.h"
#include "democatalogue.h"
#include "recognitionserver.h"
#include "stampcatalogue.h"
#include "storefollower.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

#include <csignal>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so that the temporary upload folder is removed. SIGTERM
// (what systemd and a replica's restart send) first calls `drain`, when given, which quits when it
// is done; a second signal quits at once.
void quitOnSignals(QCoreApplication &app, const std::function<void()> &drain)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app, drain, draining = false]() mutable {
        char number = 0;
        if (::read(signalPipe[0], &number, 1) == 1 && number == SIGTERM && drain && !draining) {
            draining = true;
            drain();
            return;
        }
        app.quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Progress of a long start on standard error: one line rewritten in place on a terminal, a plain
// line per tenth otherwise (a log file should not fill with carriage returns).
class ProgressLine
{
public:
    explicit ProgressLine(QTextStream &err) : m_err(err), m_terminal(::isatty(STDERR_FILENO) == 1) {}

    void show(const QString &stage, int done, int total)
    {
        if (total <= 0)
            return;
        const int tenth = int(qint64(done) * 10 / total);
        if (m_terminal) {
            if (m_timer.isValid() && m_timer.elapsed() < 100 && done < total && stage == m_stage)
                return;
            m_timer.start();
            m_err << "\rquillet-server: " << stage << " " << done << "/" << total << "   ";
            if (done >= total)
                m_err << "\n";
        } else {
            if (stage == m_stage && tenth == m_tenth)
                return;
            m_err << "quillet-server: " << stage << " " << done << "/" << total << "\n";
        }
        m_stage = stage;
        m_tenth = tenth;
        m_err.flush();
    }

private:
    QTextStream &m_err;
    const bool m_terminal;
    QElapsedTimer m_timer;
    QString m_stage;
    int m_tenth = -1;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillet-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLET_VERSION_STRING));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Quillet's recognition server: recognises uploaded stamp pictures against a "
                       "catalogue folder (pictures and catalogue.tsv)."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption catalogueOption(QStringLiteral("catalogue"),
                                             QStringLiteral("The catalogue folder."),
                                             QStringLiteral("DIR"));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                          QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port (default 8711; 0 picks a free one)."),
                                        QStringLiteral("N"), QStringLiteral("8711"));
    const QCommandLineOption uploadsOption(
        QStringLiteral("uploads"),
        QStringLiteral("Folder that keeps the uploads (default: a temporary folder)."),
        QStringLiteral("DIR"));
    const QCommandLineOption shortlistOption(
        QStringLiteral("shortlist"),
        QStringLiteral("Stamps given the full comparison per upload (default %1; 0: all).")
            .arg(CStampRecognizer::defaultShortlistSize),
        QStringLiteral("N"), QString::number(CStampRecognizer::defaultShortlistSize));
    const QCommandLineOption indexOption(
        QStringLiteral("index"),
        QStringLiteral("Folder of the stored catalogue index (default: the catalogue folder)."),
        QStringLiteral("DIR"));
    const QCommandLineOption buildIndexOption(
        QStringLiteral("build-index"),
        QStringLiteral("Bring the stored catalogue index up to date and exit without serving."));
    const QCommandLineOption learnVocabularyOption(
        QStringLiteral("learn-vocabulary"),
        QStringLiteral("Learn the catalogue's own vocabulary of visual words (a minute or more) "
                       "instead of taking the general one; kept in the stored index."));
    const QCommandLineOption adminTokenOption(
        QStringLiteral("admin-token"),
        QStringLiteral("Turn the administration over HTTP on (stamps added, replaced and removed), allowed with "
                       "the token in FILE, which is made when missing and must be readable by its owner only."),
        QStringLiteral("FILE"));
    const QCommandLineOption adminFromOption(
        QStringLiteral("admin-from"),
        QStringLiteral("Allow the administration from ADDRESS too, not only from 127.0.0.1 and ::1 (repeatable)."),
        QStringLiteral("ADDRESS"));
    const HttpServer::Limits defaults;
    const QCommandLineOption keepUploadsOption(
        QStringLiteral("keep-uploads"),
        QStringLiteral("Uploads kept in the folder, the oldest removed first (default %1).")
            .arg(CRecognitionServer::defaultMaxStoredUploads),
        QStringLiteral("N"), QString::number(CRecognitionServer::defaultMaxStoredUploads));
    const QCommandLineOption maxConnectionsOption(
        QStringLiteral("max-connections"),
        QStringLiteral("Open connections at most (default %1).").arg(defaults.maxConnections),
        QStringLiteral("N"), QString::number(defaults.maxConnections));
    const QCommandLineOption maxPerClientOption(
        QStringLiteral("max-per-client"),
        QStringLiteral("Open connections from one address at most (default %1).")
            .arg(defaults.maxConnectionsPerPeer),
        QStringLiteral("N"), QString::number(defaults.maxConnectionsPerPeer));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"),
        QStringLiteral("Seconds a client has to send its request, plus one per %1 KiB of body "
                       "(default %2).")
            .arg(defaults.minBodyRate / 1024)
            .arg(defaults.requestTimeoutMs / 1000),
        QStringLiteral("S"), QString::number(defaults.requestTimeoutMs / 1000));
    const QCommandLineOption storeOption(
        QStringLiteral("store"),
        QStringLiteral("Serve the catalogue shared by replicas in the PostgreSQL database at URL "
                       "(postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE); --catalogue DIR is then this replica's "
                       "copy of it, kept up to date, which must be an empty folder the first time."),
        QStringLiteral("URL"));
    const QCommandLineOption drainOption(
        QStringLiteral("drain-seconds"),
        QStringLiteral("On SIGTERM, answer /health with 503 for S seconds while still answering uploads, so that a "
                       "load balancer sends them elsewhere, then stop taking connections and end once those "
                       "taken are answered (default 0: end at once)."),
        QStringLiteral("S"), QStringLiteral("0"));
    parser.addOptions({catalogueOption, listenOption, portOption, uploadsOption, shortlistOption,
                       indexOption, buildIndexOption, learnVocabularyOption, adminTokenOption, adminFromOption,
                       keepUploadsOption, maxConnectionsOption,
                       maxPerClientOption, timeoutOption, storeOption, drainOption});
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (!parser.isSet(catalogueOption)) {
        err << "quillet-server: --catalogue DIR is required\n";
        return 2;
    }
    const QHostAddress address(parser.value(listenOption));
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    bool shortlistOk = false;
    const int shortlist = parser.value(shortlistOption).toInt(&shortlistOk);
    // Counts and times given on the command line: whole numbers, at least `least`.
    bool countsOk = true;
    const auto count = [&parser, &countsOk](const QCommandLineOption &option, int least) {
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        countsOk = countsOk && ok && value >= least;
        return value;
    };
    const int keepUploads = count(keepUploadsOption, 1);
    HttpServer::Limits limits;
    limits.maxConnections = count(maxConnectionsOption, 1);
    limits.maxConnectionsPerPeer = count(maxPerClientOption, 1);
    const int timeout = count(timeoutOption, 1);
    const int drainSeconds = count(drainOption, 0);
    if (address.isNull() || !portOk || port > 65535 || !shortlistOk || shortlist < 0 || !countsOk
        || timeout > 24 * 3600 || drainSeconds > 3600) {
        err << "quillet-server: bad --listen, --port, --shortlist, --keep-uploads, --max-connections, "
               "--max-per-client, --timeout or --drain-seconds value\n";
        return 2;
    }
    limits.requestTimeoutMs = timeout * 1000;

    // A file-size limit then fails the index's write with its reason instead of killing the server.
    ::signal(SIGXFSZ, SIG_IGN);
    const QString catalogueFolder = parser.value(catalogueOption);
    const QString indexFolder = parser.value(indexOption);
    const QString storeUrl = parser.value(storeOption);
    if (!storeUrl.isEmpty()) {
        QString problem;
        if (!CCatalogueStore::isStoreUrl(storeUrl, &problem)) {
            err << "quillet-server: --store " << problem << "\n";
            return 2;
        }
        if (parser.isSet(buildIndexOption)) {
            err << "quillet-server: --build-index works on a catalogue folder, not with --store\n";
            return 2;
        }
        if (!CStoreFollower::canHoldCopy(catalogueFolder, &problem)) {
            err << "quillet-server: " << problem << "\n";
            return 1;
        }
    }
    const QString vocabulary = parser.isSet(learnVocabularyOption) ? QString() : CVocabularyFile::generalPath();
    // Loads the catalogue and prints what became of its index; false with the reason printed.
    const auto load = [&err, catalogueFolder, indexFolder, vocabulary](CStampCatalogue &catalogue, CCatalogueIndex::Report &report,
                                                            const CCatalogueIndex::Progress &progress) {
        QElapsedTimer timer;
        timer.start();
        QString error;
        QStringList warnings;
        if (!CCatalogueIndex::open(catalogue, catalogueFolder, indexFolder, progress, &report, &error, &warnings,
                                   vocabulary)) {
            err << "quillet-server: " << error << "\n";
            err.flush();
            return false;
        }
        for (const QString &warning : warnings)
            err << "quillet-server: catalogue " << warning << "\n";
        for (const QString &message : std::as_const(report.messages))
            err << "quillet-server: index: " << message << "\n";
        err << "quillet-server: index: " << report.stored << " signatures loaded, " << report.computed
            << " computed, " << report.removed << " removed; first filter "
            << (!report.indexLoaded ? QStringLiteral("built")
                                    : QStringLiteral("loaded")
                       + (report.indexExtended ? QStringLiteral(", %1 rows added to it").arg(report.indexExtended) : QString())
                       + (report.indexRemoved ? QStringLiteral(", %1 of its rows removed or changed, passed over").arg(report.indexRemoved)
                                              : QString()))
            << "\n";
        err << "quillet-server: index: words of " << report.wordsStored << " pictures loaded, "
            << report.wordsComputed << " computed; vocabulary of " << report.vocabularySize << " words "
            << (report.vocabularyGeneral ? "general" : report.vocabularyLoaded ? "loaded" : "learnt") << "; " << report.withoutWords
            << " pictures with too few keypoints, found by their signature alone\n";
        err << "quillet-server: " << catalogue.size() << " stamps indexed in " << timer.elapsed() << " ms\n";
        err.flush();
        return true;
    };
    ProgressLine progress(err);
    const auto showProgress = [&progress](const QString &stage, int done, int total) { progress.show(stage, done, total); };

    if (parser.isSet(buildIndexOption)) {
        CStampCatalogue catalogue;
        CCatalogueIndex::Report report;
        if (!load(catalogue, report, showProgress))
            return 1;
        if (!report.upToDate) {
            err << "quillet-server: the stored index is not up to date (see above)\n";
            return 1;
        }
        return 0;
    }

    // The server answers while it prepares the catalogue, so that a client can say so and wait
    // rather than take it for absent. "listening on" is printed once it recognises; the address
    // is on standard error before that.
    CRecognitionServer server(CStampCatalogue{});
    server.setCatalogueName(QDir(catalogueFolder).dirName(), CDemoCatalogue::isDemo(catalogueFolder));
    server.setPreparing(QStringLiteral("signatures"), 0, 0);
    server.setShortlistSize(shortlist);
    server.setLimits(limits);
    server.setMaxStoredUploads(keepUploads);
    if (parser.isSet(uploadsOption) && !server.setUploadFolder(parser.value(uploadsOption))) {
        err << "quillet-server: " << server.errorString() << "\n";
        return 1;
    }
    if (parser.isSet(adminTokenOption)) {
        QList<QHostAddress> peers;
        for (const QString &value : parser.values(adminFromOption)) {
            const QHostAddress peer(value);
            if (peer.isNull()) {
                err << "quillet-server: bad --admin-from address " << value << "\n";
                return 2;
            }
            peers << peer;
        }
        QString error;
        if (!server.admin().setTokenFile(parser.value(adminTokenOption), &error)) {
            err << "quillet-server: " << error << "\n";
            return 1;
        }
        server.admin().setCatalogueFolder(catalogueFolder);
        server.admin().setStore(storeUrl);
        server.admin().setAllowedPeers(peers);
        err << "quillet-server: administration on, with the token in " << parser.value(adminTokenOption) << "\n";
    }
    // Requests are logged on standard output after the ready line; diagnostics of the libraries
    // (a corrupt JPEG's warnings) stay on standard error.
    QObject::connect(&server, &CRecognitionServer::logLine, &app, [&out](const QString &line) {
        out << line << "\n";
        out.flush();
    });
    if (!server.listen(address, quint16(port))) {
        err << "quillet-server: " << server.errorString() << "\n";
        return 1;
    }
    err << "quillet-server: preparing the catalogue on " << server.hostAndPort() << "\n";
    err.flush();

    // The catalogue is loaded in the background, then watched: a change of catalogue.tsv or of a
    // picture is loaded likewise while the catalogue as it was answers.
    std::atomic<bool> serving = false;
    CCatalogueWatcher watcher(catalogueFolder, [&](CStampCatalogue &catalogue) {
        CCatalogueIndex::Report report;
        if (serving) {
            err << "quillet-server: the catalogue changed; loading it again, serving it as it was meanwhile\n";
            return load(catalogue, report, {});
        }
        return load(catalogue, report, [&](const QString &stage, int done, int total) {
            showProgress(stage, done, total);
            QMetaObject::invokeMethod(&server, [&server, stage, done, total] { server.setPreparing(stage, done, total); },
                                      Qt::QueuedConnection);
        });
    });
    QObject::connect(&watcher, &CCatalogueWatcher::loaded, &app, [&](const std::shared_ptr<CStampCatalogue> &catalogue) {
        server.setCatalogue(std::move(*catalogue));
        // Loading leaves freed buffers (the stored files, the rows read, the catalogue replaced)
        // in the heap; give them back.
        ::malloc_trim(0);
        if (serving) {
            err << "quillet-server: serving the changed catalogue: " << server.catalogue().size() << " stamps\n";
            err.flush();
            return;
        }
        serving = true;
        out << "listening on " << server.hostAndPort() << "\n";
        out.flush();
    });
    QObject::connect(&watcher, &CCatalogueWatcher::loadFailed, &app, [&] {
        if (!serving) {
            app.exit(1);
            return;
        }
        err << "quillet-server: serving the catalogue as it was until the change loads\n";
        err.flush();
    });
    // A change made through the administration is looked at at once, not at the next notification.
    std::unique_ptr<CStoreFollower> follower;
    if (storeUrl.isEmpty()) {
        QObject::connect(&server, &CRecognitionServer::catalogueEdited, &watcher, &CCatalogueWatcher::check);
        watcher.start();
    } else {
        // The copy of the shared catalogue is brought up to date first (or found as it is, the
        // store being away), then served and watched as any folder.
        follower = std::make_unique<CStoreFollower>(storeUrl, catalogueFolder);
        const QString shown = CCatalogueStore(storeUrl).displayUrl();
        QObject::connect(follower.get(), &CStoreFollower::storeState, &app,
                         [&err, shown](bool reachable, qint64 generation, const QString &problem) {
                             if (reachable && problem.isEmpty())
                                 err << "quillet-server: following the shared catalogue at " << shown << " from change "
                                     << generation << "\n";
                             else if (reachable)
                                 err << "quillet-server: the shared catalogue's changes cannot be copied: " << problem << "\n";
                             else
                                 err << "quillet-server: the shared catalogue is away, serving this replica's copy as of change "
                                     << generation << ": " << problem << "\n";
                             err.flush();
                         });
        QObject::connect(follower.get(), &CStoreFollower::followed, &app,
                         [&watcher, &server, started = false](bool changed, bool reachable, qint64 generation) mutable {
            server.setStoreState(reachable, generation);
            if (!started) {
                started = true;
                watcher.start();
            } else if (changed) {
                watcher.check();
            }
        });
        QObject::connect(&server, &CRecognitionServer::catalogueEdited, follower.get(), &CStoreFollower::follow);
        follower->start();
    }
    std::function<void()> drain;
    if (drainSeconds > 0)
        drain = [&] {
            err << "quillet-server: draining: /health answers 503; no new connections after " << drainSeconds << " s\n";
            err.flush();
            server.drain();
            // Precise: a coarse timer may end the drain a twentieth early.
            QTimer::singleShot(drainSeconds * 1000, Qt::PreciseTimer, &app, [&] {
                server.stopListening();
                // The uploads taken are answered, then the server ends.
                auto *waiting = new QTimer(&app);
                QObject::connect(waiting, &QTimer::timeout, &app, [&app, &server] {
                    if (server.isIdle())
                        app.quit();
                });
                waiting->start(20);
            });
        };
    quitOnSignals(app, drain);
    const int status = app.exec();
    if (watcher.isLoading()) {
        // Stopped while the catalogue loads, which may take minutes: end at once, the temporary
        // upload folder removed as the server would.
        if (!parser.isSet(uploadsOption))
            QDir(server.uploadFolder()).removeRecursively();
        err << "quillet-server: stopped\n";
        err.flush();
        ::_exit(status);
    }
    err << "quillet-server: stopped\n";
    return status;
}
