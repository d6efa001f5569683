#include "collection.h"

#include "server/catalogueadmin.h"
#include "server/stampcatalogue.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace {

// Fields of a row: picture, country, number, three descriptions, face value, then ours.
constexpr int pageField = 7;
constexpr int priceField = 8;
constexpr int addedField = 9;
// What a catalogue row holds where a descriptive part is missing.
const QString noPart = QStringLiteral("0001");
const QByteArray tableHeader = "# My stamps, as Quillet keeps them: picture, country, number, three descriptions, face value,\n"
                               "# the page and price of the match that named it, and the day it was added. \"-\": not known.\n";

QString plain(const QString &text)
{
    QString cleaned = text;
    for (QChar &c : cleaned) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return cleaned.simplified();
}

// A field that must not be empty in a row (the loader takes an empty field for a short row).
QString field(const QString &text)
{
    const QString cleaned = plain(text);
    return cleaned.isEmpty() ? QStringLiteral("-") : cleaned;
}

QString csvCell(const QString &text)
{
    QString cell = text;
    // A spreadsheet reads a cell starting so as a formula; a text from a web page must not run.
    static const QString formulaStarts = QStringLiteral("=+-@");
    bool number = false;
    cell.toDouble(&number);
    if (!cell.isEmpty() && formulaStarts.contains(cell.front()) && !number)
        cell.prepend(QLatin1Char('\''));
    cell.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + cell + QLatin1Char('"');
}

bool writeText(const QString &path, const QByteArray &text, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
}

} // namespace

QString CCollection::Item::title() const
{
    QString text = number.isEmpty() ? country : country + QLatin1Char(' ') + number;
    if (!description.isEmpty())
        text += QStringLiteral(": ") + description.join(QStringLiteral(", "));
    return text;
}

CCollection::CCollection(const QString &folder) : m_folder(folder) {}

QString CCollection::defaultFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)).filePath(QStringLiteral("Quillet collection"));
}

QString CCollection::picturePath(const Item &item) const
{
    return QDir(m_folder).filePath(item.picture);
}

bool CCollection::add(const QImage &cutout, Item item, QString *error, QString *picture) const
{
    if (cutout.isNull()) {
        *error = QStringLiteral("there is no framed stamp to keep");
        return false;
    }
    if (!QDir().mkpath(m_folder)) {
        *error = QStringLiteral("cannot make the folder %1").arg(QDir::toNativeSeparators(m_folder));
        return false;
    }
    const QString table = QDir(m_folder).filePath(QString::fromLatin1(CStampCatalogue::indexFileName));
    if (!QFileInfo::exists(table) && !writeText(table, tableHeader, error))
        return false;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    cutout.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPEG", 92);

    // The next number free in the folder: names are never reused, so that a stamp removed by hand
    // and one added later are not taken for one picture.
    const QDir dir(m_folder);
    int number = int(items().size()) + 1;
    QString name;
    do
        name = QStringLiteral("stamp-%1.jpg").arg(number++, 5, 10, QLatin1Char('0'));
    while (QFileInfo::exists(dir.filePath(name)) || QFileInfo(dir.filePath(name)).isSymLink());

    QStringList fields{field(item.country), field(item.number)};
    for (int n = 0; n < 3; ++n)
        fields << (n < item.description.size() && !plain(item.description.at(n)).isEmpty() ? plain(item.description.at(n)) : noPart);
    fields << field(item.value) << field(item.page) << field(item.price)
           << (item.added.isValid() ? item.added : QDate::currentDate()).toString(Qt::ISODate);

    CCatalogueAdmin writer;
    writer.setCatalogueFolder(m_folder);
    const CCatalogueAdmin::Outcome outcome = writer.add(name, fields.join(QLatin1Char('\t')).toUtf8(), jpeg);
    if (outcome.status != 200) {
        *error = outcome.message;
        return false;
    }
    if (picture)
        *picture = name;
    return true;
}

QList<CCollection::Item> CCollection::items() const
{
    QFile file(QDir(m_folder).filePath(QString::fromLatin1(CStampCatalogue::indexFileName)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<Item> items;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        const auto at = [&fields](int n) {
            const QString text = fields.value(n).trimmed();
            return text == QLatin1String("-") ? QString() : text;
        };
        Item item;
        item.picture = at(0);
        item.country = at(1);
        item.number = at(2);
        for (int n = 3; n < 6; ++n) {
            if (!at(n).isEmpty() && at(n) != noPart)
                item.description << at(n);
        }
        item.value = at(6);
        item.page = at(pageField);
        item.price = at(priceField);
        item.added = QDate::fromString(at(addedField), Qt::ISODate);
        items << item;
    }
    return items;
}

bool CCollection::exportCsv(const QString &path, QString *error) const
{
    QString text = QStringLiteral("Country,Number,Description,Face value,Page,Price,Added,Picture\r\n");
    for (const Item &item : items()) {
        const QStringList cells{item.country, item.number, item.description.join(QStringLiteral(", ")), item.value,
                                item.page, item.price, item.added.toString(Qt::ISODate), picturePath(item)};
        QStringList quoted;
        for (const QString &cell : cells)
            quoted << csvCell(cell);
        text += quoted.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return writeText(path, text.toUtf8(), error);
}

bool CCollection::exportHtml(const QString &path, QString *error) const
{
    const QList<Item> all = items();
    QString html = QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>My collection</title>\n"
                                  "<style>body{font-family:sans-serif}td{padding:4px 8px;vertical-align:top}"
                                  "img{max-width:120px;max-height:120px}</style></head>\n<body>\n"
                                  "<h1>My collection</h1>\n<p>%1 stamps</p>\n<table>\n"
                                  "<tr><th></th><th>Stamp</th><th>Face value</th><th>Price</th><th>Added</th></tr>\n")
                       .arg(all.size());
    for (const Item &item : all) {
        const QString picture = QUrl::fromLocalFile(QFileInfo(picturePath(item)).absoluteFilePath()).toString(QUrl::FullyEncoded);
        QString stamp = item.title().toHtmlEscaped();
        // Only a web page becomes a link: a "javascript:" or "file:" address from a page is shown, not followed.
        const QUrl page(item.page, QUrl::StrictMode);
        if (page.isValid() && (page.scheme() == QLatin1String("https") || page.scheme() == QLatin1String("http")))
            stamp += QStringLiteral("<br><a href=\"%1\">%2</a>").arg(page.toString(QUrl::FullyEncoded).toHtmlEscaped(),
                                                                       page.host().toHtmlEscaped());
        else if (!item.page.isEmpty())
            stamp += QStringLiteral("<br>") + item.page.toHtmlEscaped();
        html += QStringLiteral("<tr><td><img src=\"%1\" alt=\"\"></td><td>%2</td><td>%3</td><td>%4</td><td>%5</td></tr>\n")
                    .arg(picture.toHtmlEscaped(), stamp, item.value.toHtmlEscaped(), item.price.toHtmlEscaped(),
                         item.added.toString(Qt::ISODate));
    }
    html += QStringLiteral("</table>\n</body></html>\n");
    return writeText(path, html.toUtf8(), error);
}
