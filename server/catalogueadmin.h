#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class CCatalogueStore;

// The catalogue's administration over HTTP, for a server not on the dealer's machine: a stamp
// (its picture and its row of catalogue.tsv) added, replaced or removed. Allowed only with the
// token kept in a file that only the server's user can read, and only from the addresses allowed
// (the loopback ones unless configured). Every change is in the catalogue folder, on disk, before
// it is acknowledged: the picture first, then catalogue.tsv, each written beside and renamed over,
// so that a kill at any moment leaves the old table or the new one and never a row without its
// picture. The server's watcher then serves the change as any other.
// A replica of a shared catalogue (setStore) writes the change to the store instead, in one
// transaction, and every replica's copy takes it from there; while the store cannot be reached a
// change is refused with 503 and nothing is written.
class CCatalogueAdmin
{
public:
    CCatalogueAdmin();
    ~CCatalogueAdmin();
    struct Outcome
    {
        int status = 200;
        QString message;
    };

    // The least a token holds, in characters.
    static constexpr int minimumTokenLength = 16;
    // The most fields a row may have after the picture's name.
    static constexpr int maximumFields = 16;

    // Reads the token from tokenFile, which is made (32 random bytes, hexadecimal, readable by its
    // owner only) when it does not exist. False with the reason when it cannot be read or made,
    // is not a regular file of this user, can be read or written by others, or is too short.
    bool setTokenFile(const QString &tokenFile, QString *error);
    bool isEnabled() const { return !m_token.isEmpty(); }
    void setCatalogueFolder(const QString &folder) { m_folder = folder; }
    // Changes go to the shared catalogue at this URL (see CCatalogueStore), not to the folder.
    void setStore(const QString &url) { m_storeUrl = url; }
    // Besides 127.0.0.1 and ::1.
    void setAllowedPeers(const QList<QHostAddress> &peers) { m_allowed = peers; }

    // Whether a request from peer with this Authorization header may change the catalogue.
    Outcome authorise(const QHostAddress &peer, const QByteArray &authorization) const;
    // Adds the stamp, or replaces the one of that picture name: row holds the fields of its
    // catalogue.tsv line after the picture's name (country, number, three descriptions, and the
    // face value and fields of the owner's if any), tab-separated.
    Outcome add(const QString &name, const QByteArray &row, const QByteArray &picture) const;
    Outcome remove(const QString &name) const;

    // Why a picture name cannot be one of the catalogue's; empty when it can.
    static QString nameProblem(const QString &name);
    // Why a row cannot follow a picture name in catalogue.tsv; empty when it can.
    static QString rowProblem(const QByteArray &row);

private:
    // Writes the table with the line of `name` replaced by `line` (removed when line is empty;
    // appended when it has none); false with the reason when the table does not read or write.
    bool editTable(const QString &name, const QByteArray &line, bool *found, QString *error) const;

    // The store, opened at the first change; false with the reason when it cannot be.
    bool openStore(QString *problem) const;
    // The outcome of a change the store refused or could not be asked.
    Outcome storeFailure(const QString &problem) const;

    QString m_folder;
    QString m_storeUrl;
    mutable std::unique_ptr<CCatalogueStore> m_store;
    QByteArray m_token;
    QList<QHostAddress> m_allowed;
};
