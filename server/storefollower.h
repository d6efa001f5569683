#pragma once

#include "cataloguestore.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <memory>


// Keeps a replica's copy of the shared catalogue (CCatalogueStore): the folder it serves, its
// pictures and catalogue.tsv written from the store's stamps, brought up to the store's changes
// every followMs. The folder's CCatalogueWatcher then serves what changed, as for any folder.
// While the store cannot be reached the copy stays as it is and is served; the changes made
// meanwhile are fetched once it is back.
//
// The copy is written so that a kill at any moment leaves it whole: each picture beside its name
// and renamed over it, then the table, then "store.generation", the last change the copy holds,
// then the pictures of the stamps removed. A copy cut short takes the changes again from there.
class CStoreFollower : public QObject
{
    Q_OBJECT
public:
    static constexpr int followMs = 1000;
    // Stamps fetched at once, pictures with them: a large catalogue comes in pages.
    static constexpr int pageSize = 500;
    static constexpr int tablePages = 20;
    static constexpr const char *generationFileName = "store.generation";

    CStoreFollower(const QString &url, const QString &folder, QObject *parent = nullptr);
    // Waits for a fetch under way.
    ~CStoreFollower() override;

    // Whether the folder can hold the copy: missing, empty, or a copy already. A folder holding
    // a catalogue of its own is refused: the copy would write over its catalogue.tsv.
    static bool canHoldCopy(const QString &folder, QString *problem);

    // Brings the copy up to the store now, then every followMs.
    void start();
    // Looks at the store now (after a change made through this replica).
    void follow();

signals:
    // A look at the store ended; changed: the copy changed; generation: the last change it holds.
    // The first comes once the copy is up to date or, the store being away, as it was found.
    void followed(bool changed, bool reachable, qint64 generation);
    // The store was reached or lost, or a change could not be copied (and on the first look).
    void storeState(bool reachable, qint64 generation, const QString &problem);

private:
    // On the fetching thread: every page of changes since the copy's generation, applied.
    void fetch();
    bool readCopy(QString *problem);
    bool writePictures(const QList<CCatalogueStore::Stamp> &stamps, QString *problem);
    // The table from the rows, then the generation it holds, then the pictures of the removed.
    bool writeTable(qint64 generation, const QStringList &removed, QString *problem);
    void done(bool changed, bool reachable, const QString &problem);

    QString m_url;
    QString m_folder;
    // The fetching thread's: the connection, and the copy's rows in the order of their changes.
    std::unique_ptr<CCatalogueStore> m_store;
    QList<QPair<QString, QByteArray>> m_rows;
    bool m_copyRead = false;
    qint64 m_generation = 0;
    // The owner's.
    bool m_busy = false;
    bool m_again = false;
    int m_reachable = -1; // as last said: -1 not yet, 0 no, 1 yes
    QString m_problem;
    QTimer m_timer;
    QThreadPool m_thread; // one thread that never ends: a database connection stays on its thread
};
