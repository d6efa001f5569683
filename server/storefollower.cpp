#include "storefollower.h"

#include "cataloguestore.h"
#include "stampcatalogue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes, QString *problem)
{
    // Never through a link; written beside and renamed over, so a reader sees the old or the new.
    if (QFileInfo(path).isSymLink()) {
        *problem = QStringLiteral("%1 is a symbolic link; left as it is").arg(path);
        return false;
    }
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *problem = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Everything written to the folder's file system so far reaches the disk: once for a page of
// pictures, before the table that names them.
void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

} // namespace

CStoreFollower::CStoreFollower(const QString &url, const QString &folder, QObject *parent)
    : QObject(parent), m_url(url), m_folder(folder)
{
    m_thread.setMaxThreadCount(1);
    m_thread.setExpiryTimeout(-1);
    m_timer.setSingleShot(true);
    m_timer.setInterval(followMs);
    connect(&m_timer, &QTimer::timeout, this, &CStoreFollower::follow);
}

CStoreFollower::~CStoreFollower()
{
    m_thread.waitForDone();
    // The connection goes with the thread it was made on.
    m_thread.start([this] { m_store.reset(); });
    m_thread.waitForDone();
}

bool CStoreFollower::canHoldCopy(const QString &folder, QString *problem)
{
    const QDir dir(folder);
    if (!dir.exists() || dir.exists(QString::fromLatin1(generationFileName)))
        return true;
    if (dir.exists(QString::fromLatin1(CStampCatalogue::indexFileName))) {
        *problem = QStringLiteral("%1 holds a catalogue of its own; the shared catalogue's copy needs an empty folder").arg(folder);
        return false;
    }
    return true;
}

void CStoreFollower::start()
{
    follow();
}

void CStoreFollower::follow()
{
    if (m_busy) {
        m_again = true;
        return;
    }
    m_busy = true;
    m_timer.stop();
    m_thread.start([this] { fetch(); });
}

bool CStoreFollower::readCopy(QString *problem)
{
    const QDir dir(m_folder);
    if (!QDir().mkpath(m_folder)) {
        *problem = QStringLiteral("cannot make the folder %1").arg(m_folder);
        return false;
    }
    QFile generation(dir.filePath(QString::fromLatin1(generationFileName)));
    if (generation.open(QIODevice::ReadOnly))
        m_generation = generation.readAll().trimmed().toLongLong();
    QFile table(dir.filePath(QString::fromLatin1(CStampCatalogue::indexFileName)));
    if (table.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : table.readAll().split('\n')) {
            const qsizetype tab = line.indexOf('\t');
            if (tab > 0 && !line.startsWith('#'))
                m_rows << qMakePair(QString::fromUtf8(line.left(tab)), line.mid(tab + 1));
        }
    } else if (!writeFile(table.fileName(), {}, problem)) {
        // A copy never filled is served as an empty catalogue until the store is reached.
        return false;
    }
    return true;
}

void CStoreFollower::fetch()
{
    QString problem;
    if (!m_copyRead) {
        if (!readCopy(&problem))
            return done(false, false, problem);
        m_copyRead = true;
    }
    if (!m_store)
        m_store = std::make_unique<CCatalogueStore>(m_url);
    if (!m_store->isOpen() && !m_store->open(&problem))
        return done(false, false, problem);
    bool changed = false;
    for (;;) {
        CCatalogueStore::Changes changes;
        if (!m_store->changesSince(m_generation, true, &changes, &problem, pageSize))
            return done(changed, false, problem);
        if (changes.generation == m_generation)
            break;
        QList<QPair<QString, QByteArray>> pictures;
        for (CCatalogueStore::Stamp &stamp : changes.put)
            pictures << qMakePair(stamp.name, std::exchange(stamp.picture, {}));
        QHash<QString, QByteArray> rows;
        for (const CCatalogueStore::Stamp &stamp : std::as_const(changes.put))
            rows.insert(stamp.name, stamp.row);
        // The rows of the stamps changed move to the end, in the order of their changes.
        m_rows.removeIf([&](const QPair<QString, QByteArray> &row) {
            return rows.contains(row.first) || changes.removed.contains(row.first);
        });
        for (const CCatalogueStore::Stamp &stamp : std::as_const(changes.put))
            m_rows << qMakePair(stamp.name, stamp.row);
        if (!apply(pictures, changes.removed, changes.generation, &problem))
            return done(changed, true, problem);
        changed = true;
        if (changes.complete)
            break;
    }
    done(changed, true, {});
}

bool CStoreFollower::apply(const QList<QPair<QString, QByteArray>> &pictures, const QStringList &removed,
                           qint64 generation, QString *problem)
{
    QDir dir(m_folder);
    for (const auto &[name, bytes] : pictures) {
        // The store's names were checked when they were added; one that would leave the folder
        // or take the place of the copy's own files is not written.
        if (name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))
            || name == QLatin1String(CStampCatalogue::indexFileName) || name == QLatin1String(generationFileName))
            continue;
        if (!writeFile(dir.filePath(name), bytes, problem))
            return false;
    }
    syncFolder(m_folder);
    QByteArray table;
    for (const auto &[name, row] : std::as_const(m_rows))
        table += name.toUtf8() + '\t' + row + '\n';
    if (!writeFile(dir.filePath(QString::fromLatin1(CStampCatalogue::indexFileName)), table, problem)
        || !writeFile(dir.filePath(QString::fromLatin1(generationFileName)), QByteArray::number(generation) + '\n', problem))
        return false;
    m_generation = generation;
    for (const QString &name : removed)
        if (!name.contains(QLatin1Char('/')) && !name.startsWith(QLatin1Char('.')))
            dir.remove(name);
    return true;
}

void CStoreFollower::done(bool changed, bool reachable, const QString &problem)
{
    const qint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, changed, reachable, problem, generation] {
            m_busy = false;
            // Said when it changes, not at every look.
            if (m_reachable != int(reachable) || problem != m_problem) {
                m_reachable = int(reachable);
                m_problem = problem;
                emit storeState(reachable, generation, problem);
            }
            emit followed(changed, reachable, generation);
            if (m_again) {
                m_again = false;
                follow();
                return;
            }
            m_timer.start();
        },
        Qt::QueuedConnection);
}
