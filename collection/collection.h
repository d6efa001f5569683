#pragma once

#include <QDate>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

// The user's own collection: the stamps she has identified and kept, each with the cut-out she
// framed and what named it. It is a catalogue folder like any the recognition server serves
// (catalogue.tsv and one picture per row, beside them), so that it can be served, copied or
// edited as one; the row's fields after the face value, which a catalogue ignores, keep the
// match's page, its price and the day the stamp was added.
class CCollection
{
public:
    struct Item
    {
        QString picture; // the cut-out's file name in the folder
        QString country;
        QString number;
        QStringList description; // at most three parts
        QString value;           // the face value, when known
        QString page;            // the page of the match that named it, when added from one
        QString price;           // as that page gave it, when known
        QDate added;

        // "Demoland 7: Generated stamp, Seed 7"
        QString title() const;
    };

    explicit CCollection(const QString &folder = defaultFolder());

    // "Quillet collection" in the user's documents folder.
    static QString defaultFolder();
    QString folder() const { return m_folder; }

    // Keeps the cut-out (as JPEG) and its row, the picture first, each on disk before this
    // returns: a kill leaves the collection as it was or with the stamp, never a row without its
    // picture. Tabs and line breaks in the texts (from a server's answer or a web page) become
    // spaces: they would break the row. False with the reason when nothing was kept.
    bool add(const QImage &cutout, Item item, QString *error, QString *picture = nullptr) const;
    // Every stamp kept, in the order added; empty when there is no collection yet. Rows the table
    // holds in some other form (edited by hand) are read as far as they go.
    QList<Item> items() const;
    QString picturePath(const Item &item) const;

    // The collection as a spreadsheet's comma-separated file and as an HTML page of its stamps.
    // Every text is escaped for the format, and a spreadsheet cell that would start a formula
    // begins with an apostrophe, so that a text from a web page cannot run as one.
    bool exportCsv(const QString &path, QString *error) const;
    bool exportHtml(const QString &path, QString *error) const;

private:
    QString m_folder;
};
