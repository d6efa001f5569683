#pragma once

#include "collection.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QThreadPool>

#include <memory>

class CCatalogueWatcher;
class CStampCatalogue;

// Whether a framed stamp is in the user's collection, asked in the program, with no server: the
// collection folder is loaded as a catalogue in the background (its index kept beside it, so that
// later starts read it back), watched, and loaded again when a stamp is added. Questions asked
// before it has loaded wait for it. The comparison runs on a thread of its own; answers come as
// queued signals, in the order asked.
class CCollectionLookup : public QObject
{
    Q_OBJECT
public:
    explicit CCollectionLookup(const QString &folder, QObject *parent = nullptr);
    // Waits for a question or a load under way.
    ~CCollectionLookup() override;

    // Loads the collection, then watches it.
    void start();
    // Looks at the folder now: after a stamp was added by this program.
    void reload();
    // The stamps of the collection as loaded; -1 before the first load ended.
    int size() const { return m_size; }

    // Asks about a framed stamp; signalAnswered tells with the number returned.
    int ask(const QImage &cutout);

signals:
    // found: the stamp is in the collection, as item.
    void signalAnswered(int request, bool found, const CCollection::Item &item);
    // A load ended (stamps: how many; -1 when the collection does not load: none kept yet).
    void signalLoaded(int stamps);

private:
    struct Loaded;
    void served(const std::shared_ptr<const Loaded> &loaded);
    void answer(int request, const QImage &cutout);

    CCollection m_collection;
    std::unique_ptr<CCatalogueWatcher> m_watcher;
    std::shared_ptr<const Loaded> m_loaded;
    int m_size = -1;
    int m_next = 0;
    QList<std::pair<int, QImage>> m_waiting; // asked before the first load ended
    QThreadPool m_thread;
};
