/*
 * Runs "is this stamp in my collection" questions against the collection folder, loaded as a
 * catalogue by a watcher that reloads it when it changes. Each finished load is wrapped in a
 * shared Loaded bundle (catalogue, its recognizer, and the collection's rows keyed by picture
 * name) and handed to served, which publishes it and answers any queued questions. Questions go
 * through ask; answer runs each on a one-thread pool and reports back through a queued signal on
 * this object.
 */
#include "collectionlookup.h"

#include "server/catalogueindex.h"
#include "server/cataloguewatcher.h"
#include "server/stampcatalogue.h"
#include "server/stamprecognizer.h"

struct CCollectionLookup::Loaded
{
    // The recognizer is built from the catalogue member, so catalogue must stay declared before
    // recognizer.
    explicit Loaded(CStampCatalogue loaded) : catalogue(std::move(loaded)), recognizer(catalogue) {}
    CStampCatalogue catalogue;
    CStampRecognizer recognizer;
    QHash<QString, CCollection::Item> items; // by picture file name
};

CCollectionLookup::CCollectionLookup(const QString &folder, QObject *parent)
    : QObject(parent), m_collection(folder)
{
    // One question at a time: the comparison itself works on every core.
    m_thread.setMaxThreadCount(1);
    // The report and warnings are dropped; only whether the folder opened as a catalogue matters
    // here.
    m_watcher = std::make_unique<CCatalogueWatcher>(folder, [folder](CStampCatalogue &catalogue) {
        CCatalogueIndex::Report report;
        QString error;
        QStringList warnings;
        return CCatalogueIndex::open(catalogue, folder, QString(), {}, &report, &error, &warnings);
    });
    connect(m_watcher.get(), &CCatalogueWatcher::loaded, this, [this](const std::shared_ptr<CStampCatalogue> &catalogue) {
        auto loaded = std::make_shared<Loaded>(std::move(*catalogue));
        for (const CCollection::Item &item : m_collection.items())
            loaded->items.insert(item.picture, item);
        served(loaded);
    });
    connect(m_watcher.get(), &CCatalogueWatcher::loadFailed, this, [this] {
        // No collection yet (or its table gone): the one loaded before, if any, stays.
        served(m_loaded);
    });
}

CCollectionLookup::~CCollectionLookup()
{
    m_thread.waitForDone();
}

void CCollectionLookup::start()
{
    m_watcher->start();
}

void CCollectionLookup::reload()
{
    m_watcher->check();
}

void CCollectionLookup::served(const std::shared_ptr<const Loaded> &loaded)
{
    m_loaded = loaded;
    // A failed first load sets the size to 0 while still signalling -1, so later questions no
    // longer wait: they are answered at once as not found.
    m_size = loaded ? int(loaded->catalogue.size()) : 0;
    emit signalLoaded(loaded ? m_size : -1);
    // Drained before answering, so the queue is empty once any load has ended.
    const QList<std::pair<int, QImage>> waiting = std::exchange(m_waiting, {});
    for (const auto &[request, cutout] : waiting)
        answer(request, cutout);
}

int CCollectionLookup::ask(const QImage &cutout)
{
    const int request = ++m_next;
    // Only before the first load has ended, when the size is still -1.
    if (m_size < 0)
        m_waiting.append({request, cutout});
    else
        answer(request, cutout);
    return request;
}

void CCollectionLookup::answer(int request, const QImage &cutout)
{
    if (!m_loaded || cutout.isNull()) {
        // Queued even here, so the caller always has the request number before its answer arrives.
        QMetaObject::invokeMethod(this, [this, request] { emit signalAnswered(request, false, {}); }, Qt::QueuedConnection);
        return;
    }
    // The question keeps the collection it was asked of: a reload meanwhile replaces m_loaded only.
    m_thread.start([this, request, cutout, loaded = m_loaded] {
        const QList<CStampRecognizer::Match> matches = loaded->recognizer.recognise(cutout);
        CCollection::Item item;
        bool found = false;
        if (!matches.isEmpty()) {
            const CStampCatalogue::Entry &entry = loaded->catalogue.entries().at(matches.constFirst().index);
            // A matched picture with no row yields a default item that carries only the picture
            // name.
            item = loaded->items.value(entry.fileName);
            item.picture = entry.fileName;
            found = true;
        }
        QMetaObject::invokeMethod(this, [this, request, found, item] { emit signalAnswered(request, found, item); },
                                  Qt::QueuedConnection);
    });
}
