#include "cataloguestore.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <cstring>
#include <functional>

namespace {

// Taken while the tables are made, so that replicas starting together on an empty database do
// not make them twice ("QLTS").
constexpr qint64 schemaLock = 0x514C5453;

QByteArray wordBytes(const std::optional<std::vector<quint32>> &words)
{
    if (!words)
        return {};
    return QByteArray(reinterpret_cast<const char *>(words->data()), qsizetype(words->size() * sizeof(quint32)));
}

std::optional<std::vector<quint32>> wordsOf(const QVariant &value)
{
    if (value.isNull())
        return std::nullopt;
    const QByteArray bytes = value.toByteArray();
    std::vector<quint32> words(size_t(bytes.size()) / sizeof(quint32));
    std::memcpy(words.data(), bytes.constData(), words.size() * sizeof(quint32));
    return words;
}

QString errorOf(const QSqlQuery &query)
{
    const QSqlError error = query.lastError();
    return error.databaseText().isEmpty() ? error.text() : error.databaseText().simplified();
}

} // namespace

CCatalogueStore::CCatalogueStore(const QString &url)
    : m_url(url), m_connection(QStringLiteral("store-%1").arg(quintptr(this)))
{
}

CCatalogueStore::~CCatalogueStore()
{
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

bool CCatalogueStore::isStoreUrl(const QString &url, QString *problem)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || (parsed.scheme() != QLatin1String("postgresql") && parsed.scheme() != QLatin1String("postgres"))) {
        *problem = QStringLiteral("is not a postgresql://USER@HOST[:PORT]/DATABASE URL");
        return false;
    }
    if (parsed.host().isEmpty() || parsed.path().size() < 2 || parsed.userName().isEmpty()) {
        *problem = QStringLiteral("needs a user, a host and a database: postgresql://USER@HOST[:PORT]/DATABASE");
        return false;
    }
    return true;
}

QString CCatalogueStore::displayUrl() const
{
    return QUrl(m_url).toDisplayString(QUrl::RemovePassword);
}

bool CCatalogueStore::open(QString *problem)
{
    if (!isStoreUrl(m_url, problem))
        return false;
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *problem = QStringLiteral("Qt's PostgreSQL driver is not installed (libqt6sql6-psql)");
        return false;
    }
    const QUrl url(m_url);
    QSqlDatabase db = QSqlDatabase::contains(m_connection) ? QSqlDatabase::database(m_connection, false)
                                                           : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    db.close();
    db.setHostName(url.host());
    db.setPort(url.port(5432));
    db.setDatabaseName(url.path().mid(1));
    db.setUserName(url.userName());
    db.setPassword(url.password());
    // A database that does not answer is said so in seconds, not after the system's minutes.
    db.setConnectOptions(QStringLiteral("connect_timeout=3"));
    if (!db.open()) {
        *problem = QStringLiteral("cannot reach %1: %2").arg(displayUrl(), db.lastError().databaseText().simplified());
        return false;
    }
    return makeTables(problem);
}

bool CCatalogueStore::isOpen() const
{
    return QSqlDatabase::contains(m_connection) && QSqlDatabase::database(m_connection, false).isOpen();
}

bool CCatalogueStore::makeTables(QString *problem)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    const QStringList statements = {
        QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(schemaLock),
        // Not "already exists, skipping" on the terminal at every start.
        QStringLiteral("SET LOCAL client_min_messages = warning"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS quillet_meta (key text PRIMARY KEY, value bigint NOT NULL)"),
        QStringLiteral("INSERT INTO quillet_meta VALUES ('format', %1), ('generation', 0) ON CONFLICT DO NOTHING").arg(formatVersion),
        QStringLiteral("CREATE TABLE IF NOT EXISTS quillet_stamps (name text PRIMARY KEY, row text NOT NULL, "
                       "picture bytea NOT NULL, signature bytea, words bytea, generation bigint NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS quillet_stamps_generation ON quillet_stamps (generation)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS quillet_removed (name text PRIMARY KEY, generation bigint NOT NULL)"),
    };
    if (!db.transaction()) {
        *problem = db.lastError().databaseText().simplified();
        return false;
    }
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            *problem = QStringLiteral("cannot make the store's tables: %1").arg(errorOf(query));
            db.rollback();
            return false;
        }
    }
    if (!query.exec(QStringLiteral("SELECT value FROM quillet_meta WHERE key = 'format'")) || !query.next()) {
        *problem = QStringLiteral("cannot read the store's format: %1").arg(errorOf(query));
        db.rollback();
        return false;
    }
    if (const qint64 format = query.value(0).toLongLong(); format > formatVersion) {
        *problem = QStringLiteral("holds a store of format %1, newer than this server's %2").arg(format).arg(formatVersion);
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        *problem = db.lastError().databaseText().simplified();
        return false;
    }
    return true;
}

qint64 CCatalogueStore::generationOnce(QString *problem)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("SELECT value FROM quillet_meta WHERE key = 'generation'")) || !query.next()) {
        *problem = errorOf(query);
        return -1;
    }
    return query.value(0).toLongLong();
}

qint64 CCatalogueStore::nextGeneration(QString *problem)
{
    // The row's lock, held to the commit, puts the writers one after another: generations are
    // committed in their order, and a follower that read N has all changes up to N.
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    if (!query.exec(QStringLiteral("UPDATE quillet_meta SET value = value + 1 WHERE key = 'generation' RETURNING value"))
        || !query.next()) {
        *problem = errorOf(query);
        return -1;
    }
    return query.value(0).toLongLong();
}

bool CCatalogueStore::change(const std::function<bool(QSqlQuery &query, qint64 next)> &body, qint64 *generation,
                             QString *problem)
{
    problem->clear();
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.transaction()) {
        *problem = db.lastError().databaseText().simplified();
        return false;
    }
    const qint64 next = nextGeneration(problem);
    QSqlQuery query(db);
    if (next <= 0 || !body(query, next)) {
        if (next > 0 && problem->isEmpty())
            *problem = errorOf(query);
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        *problem = db.lastError().databaseText().simplified();
        db.rollback();
        return false;
    }
    *generation = next;
    return true;
}

bool CCatalogueStore::putOnce(const Stamp &stamp, qint64 *generation, QString *problem)
{
    return change(
        [&stamp](QSqlQuery &query, qint64 next) {
            query.prepare(QStringLiteral(
                "INSERT INTO quillet_stamps (name, row, picture, signature, words, generation) VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (name) DO UPDATE SET row = excluded.row, picture = excluded.picture, "
                "signature = excluded.signature, words = excluded.words, generation = excluded.generation"));
            query.addBindValue(stamp.name);
            query.addBindValue(QString::fromUtf8(stamp.row));
            query.addBindValue(stamp.picture);
            query.addBindValue(stamp.signature);
            query.addBindValue(stamp.words ? QVariant(wordBytes(stamp.words)) : QVariant(QMetaType::fromType<QByteArray>()));
            query.addBindValue(next);
            if (!query.exec())
                return false;
            query.prepare(QStringLiteral("DELETE FROM quillet_removed WHERE name = ?"));
            query.addBindValue(stamp.name);
            return query.exec();
        },
        generation, problem);
}

bool CCatalogueStore::removeOnce(const QString &name, qint64 *generation, QString *problem, bool *missing)
{
    return change(
        [&](QSqlQuery &query, qint64 next) {
            query.prepare(QStringLiteral("DELETE FROM quillet_stamps WHERE name = ?"));
            query.addBindValue(name);
            if (!query.exec())
                return false;
            if (query.numRowsAffected() == 0) {
                *problem = QStringLiteral("no stamp %1").arg(name);
                *missing = true;
                return false;
            }
            query.prepare(QStringLiteral("INSERT INTO quillet_removed (name, generation) VALUES (?, ?) "
                                         "ON CONFLICT (name) DO UPDATE SET generation = excluded.generation"));
            query.addBindValue(name);
            query.addBindValue(next);
            return query.exec();
        },
        generation, problem);
}

bool CCatalogueStore::changesSinceOnce(qint64 since, bool withPictures, int limit, Changes *changes, QString *problem)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery query(db);
    // One snapshot: the generation and the rows it counts are read as of one moment.
    if (!db.transaction() || !query.exec(QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"))) {
        *problem = query.lastError().isValid() ? errorOf(query) : db.lastError().databaseText().simplified();
        db.rollback();
        return false;
    }
    const auto fail = [&] {
        *problem = errorOf(query);
        db.rollback();
        return false;
    };
    Changes result;
    if (!query.exec(QStringLiteral("SELECT value FROM quillet_meta WHERE key = 'generation'")) || !query.next())
        return fail();
    result.generation = query.value(0).toLongLong();
    query.setForwardOnly(true);
    // Each change has a generation of its own, so a page ends on one and the next starts after it.
    query.prepare(QStringLiteral("SELECT name, row, signature, words, generation%1 FROM quillet_stamps "
                                 "WHERE generation > ? ORDER BY generation%2")
                      .arg(withPictures ? QStringLiteral(", picture") : QString(),
                           limit > 0 ? QStringLiteral(" LIMIT %1").arg(limit + 1) : QString()));
    query.addBindValue(since);
    if (!query.exec())
        return fail();
    while (query.next()) {
        if (limit > 0 && result.put.size() == limit) {
            result.generation = result.put.constLast().generation;
            result.complete = false;
            break;
        }
        Stamp stamp;
        stamp.name = query.value(0).toString();
        stamp.row = query.value(1).toString().toUtf8();
        stamp.signature = query.value(2).toByteArray();
        stamp.words = wordsOf(query.value(3));
        stamp.generation = query.value(4).toLongLong();
        if (withPictures)
            stamp.picture = query.value(5).toByteArray();
        result.put << stamp;
    }
    if (query.lastError().isValid())
        return fail();
    query.prepare(QStringLiteral("SELECT name FROM quillet_removed WHERE generation > ? AND generation <= ? ORDER BY generation"));
    query.addBindValue(since);
    query.addBindValue(result.generation);
    if (!query.exec())
        return fail();
    while (query.next())
        result.removed << query.value(0).toString();
    query.finish();
    if (!db.commit()) {
        *problem = db.lastError().databaseText().simplified();
        return false;
    }
    *changes = std::move(result);
    return true;
}

QByteArray CCatalogueStore::pictureOnce(const QString &name, QString *problem, bool *missing)
{
    QSqlQuery query(QSqlDatabase::database(m_connection, false));
    query.prepare(QStringLiteral("SELECT picture FROM quillet_stamps WHERE name = ?"));
    query.addBindValue(name);
    if (!query.exec()) {
        *problem = errorOf(query);
        return {};
    }
    if (!query.next()) {
        *problem = QStringLiteral("no stamp %1").arg(name);
        *missing = true;
        return {};
    }
    return query.value(0).toByteArray();
}

bool CCatalogueStore::reconnect(QString *problem)
{
    // A database restarted or a network cut leaves the connection broken; what failed on it is
    // tried once more on a new one.
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    db.close();
    if (!db.open()) {
        *problem = QStringLiteral("cannot reach %1: %2").arg(displayUrl(), db.lastError().databaseText().simplified());
        return false;
    }
    return true;
}

qint64 CCatalogueStore::generation(QString *problem)
{
    const qint64 value = generationOnce(problem);
    return value >= 0 || !reconnect(problem) ? value : generationOnce(problem);
}

bool CCatalogueStore::put(const Stamp &stamp, qint64 *generation, QString *problem)
{
    return putOnce(stamp, generation, problem) || (reconnect(problem) && putOnce(stamp, generation, problem));
}

bool CCatalogueStore::remove(const QString &name, qint64 *generation, QString *problem)
{
    bool missing = false;
    return removeOnce(name, generation, problem, &missing)
        || (!missing && reconnect(problem) && removeOnce(name, generation, problem, &missing));
}

bool CCatalogueStore::changesSince(qint64 since, bool withPictures, Changes *changes, QString *problem, int limit)
{
    return changesSinceOnce(since, withPictures, limit, changes, problem)
        || (reconnect(problem) && changesSinceOnce(since, withPictures, limit, changes, problem));
}

QByteArray CCatalogueStore::picture(const QString &name, QString *problem)
{
    bool missing = false;
    const QByteArray bytes = pictureOnce(name, problem, &missing);
    return !bytes.isNull() || missing || !reconnect(problem) ? bytes : pictureOnce(name, problem, &missing);
}
