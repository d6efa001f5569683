#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>

class CStampCatalogue;

// Keeps a served catalogue as its folder is: loads it in the background, then watches catalogue.tsv
// (edited in place or replaced whole, as editors save) and the folders of its pictures, and loads it
// again after each change. The one being served answers until the new one has loaded; a load
// that fails leaves it served.
//
// What counts as a change is the folder's fingerprint: catalogue.tsv and every file in the
// pictures' folders, by name, size and times, but the stored index's own files, which each load
// writes. The folders' notifications start a check soon (settleMs after the first, so that a file
// being written is read whole); what no notification reports (a folder on a network share
// changed by another machine, a system without inotify) is found by a check every pollMs (longer
// for a folder so large that taking its fingerprint would keep a core busy).
class CCatalogueWatcher : public QObject
{
    Q_OBJECT
public:
    // Fills the catalogue from the folder (the stored index brought up to date on the way) and
    // reports what it did; false when the catalogue does not load. Run on the watcher's thread.
    using Loader = std::function<bool(CStampCatalogue &catalogue)>;

    static constexpr int settleMs = 300;
    static constexpr int pollMs = 2000;

    CCatalogueWatcher(const QString &folder, Loader loader, QObject *parent = nullptr);
    // Waits for a load under way.
    ~CCatalogueWatcher() override;

    // Loads the catalogue, then watches it.
    void start();
    // Looks at the folder now (after a change it made itself) rather than at the next notification;
    // when a check runs, one more is made after it.
    void check();
    bool isLoading() const { return m_busy; }

    // What a change of the catalogue folder changes: catalogue.tsv and the files of the folders
    // that hold its pictures (those folders are put in pictureFolders).
    static QByteArray fingerprint(const QString &folder, QStringList *pictureFolders);

signals:
    // A load ended with this catalogue, to be served.
    void loaded(const std::shared_ptr<CStampCatalogue> &catalogue);
    // A load failed; the catalogue served before stays.
    void loadFailed();

private:
    void checked(const QByteArray &fingerprint, const QStringList &pictureFolders,
                 const std::shared_ptr<CStampCatalogue> &catalogue, bool changed, qint64 fingerprintMs);

    QString m_folder;
    Loader m_loader;
    QByteArray m_fingerprint; // of the folder as last loaded; empty before the first load
    bool m_busy = false;
    bool m_again = false;
    QFileSystemWatcher m_watcher;
    QTimer m_settle;
    QTimer m_poll;
    QThreadPool m_thread; // one thread: checks and loads, one at a time
};
