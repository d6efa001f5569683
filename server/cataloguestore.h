#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QSqlQuery;

// A catalogue shared by replicas of the server on several machines, kept in PostgreSQL: each
// stamp's row of catalogue.tsv, its picture's bytes, signature and visual words, under a change
// counter (the generation). Every change is one transaction that takes the next generation, and
// writers take it one after another, so a replica that has read up to generation N has every
// change up to N and can follow with changesSince(N). A stamp removed leaves its name with the
// generation of the removal, for the replicas that follow.
//
//     postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE
//
// One store is one connection, used by the thread that opened it. An operation that fails on a
// broken connection (the database restarted, the network cut) is tried once more on a new one;
// a change is one transaction, applied whole or not at all.
class CCatalogueStore
{
public:
    static constexpr int formatVersion = 1;

    struct Stamp
    {
        QString name;       // the picture's file name, as catalogue.tsv names it
        QByteArray row;     // the fields after the name in catalogue.tsv, tab-separated
        QByteArray picture; // the file's bytes; empty when read without pictures
        QByteArray signature; // empty: not computed yet
        std::optional<std::vector<quint32>> words; // none: not quantised
        qint64 generation = 0; // of the change that wrote it
    };

    struct Changes
    {
        qint64 generation = 0; // what the changes bring a follower to
        QList<Stamp> put;      // added or replaced since, in the order of their changes
        QStringList removed;   // removed since (and not added again)
        bool complete = true;  // false: cut at the limit, more follow after `generation`
    };

    explicit CCatalogueStore(const QString &url);
    ~CCatalogueStore();
    CCatalogueStore(const CCatalogueStore &) = delete;
    CCatalogueStore &operator=(const CCatalogueStore &) = delete;

    // Whether url names a store (a postgresql:// URL); why not in *problem.
    static bool isStoreUrl(const QString &url, QString *problem);
    // The URL without its password, for messages and logs.
    QString displayUrl() const;

    // Connects, and makes the tables when the database has none. False with the reason: the
    // server cannot be reached, refuses the user, or holds a store of a newer format.
    bool open(QString *problem);
    bool isOpen() const;

    // The store's generation; -1 with the reason when it cannot be read.
    qint64 generation(QString *problem);
    // Adds the stamp or replaces the one of that name; *generation gets the change's.
    bool put(const Stamp &stamp, qint64 *generation, QString *problem);
    // Removes the stamp of that name; false with "no stamp NAME" when there is none.
    bool remove(const QString &name, qint64 *generation, QString *problem);
    // What changed after `since` (0: everything); pictures only when asked. With a limit, at most
    // that many stamps, the first changes: asked again from the generation it gives, the rest.
    bool changesSince(qint64 since, bool withPictures, Changes *changes, QString *problem, int limit = 0);
    // One stamp's picture; empty with the reason when there is none or it cannot be read.
    QByteArray picture(const QString &name, QString *problem);

private:
    bool makeTables(QString *problem);
    // Opens the connection anew; false with the reason when the database cannot be reached.
    bool reconnect(QString *problem);
    // The operations, tried once on the connection as it is.
    qint64 generationOnce(QString *problem);
    bool putOnce(const Stamp &stamp, qint64 *generation, QString *problem);
    bool removeOnce(const QString &name, qint64 *generation, QString *problem, bool *missing);
    bool changesSinceOnce(qint64 since, bool withPictures, int limit, Changes *changes, QString *problem);
    QByteArray pictureOnce(const QString &name, QString *problem, bool *missing);
    // Takes the next generation inside the open transaction.
    qint64 nextGeneration(QString *problem);
    // One change: a transaction that takes the next generation and runs body, committed when
    // body succeeds and rolled back otherwise (with the query's error unless body said why).
    bool change(const std::function<bool(QSqlQuery &query, qint64 next)> &body, qint64 *generation, QString *problem);

    QString m_url;
    QString m_connection;
};
