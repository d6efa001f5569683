// quillet-tool catalogue add|remove: changes the catalogue of a quillet-server that runs with its
// administration on (--admin-token FILE), as a dealer's own tools would, through its HTTP API:
//     catalogue add HOST:PORT PICTURE --token-file FILE --country C --number N
//                   [--description D]... [--value V] [--name NAME]
//     catalogue remove HOST:PORT NAME --token-file FILE
// The server's answer is printed; the status is 0 when the change was made (and is on its disk).
// It also fills a catalogue shared by replicas (quillet-server --store) from a catalogue folder,
// straight into the database:
//     catalogue import FOLDER --store URL
#include "toolcommand.h"
#include "server/catalogueadmin.h"
#include "server/cataloguestore.h"
#include "server/stampcatalogue.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTextStream>
#include <QUrl>

namespace {

const char usage[] = "usage: quillet-tool catalogue add HOST:PORT PICTURE --token-file FILE --country C --number N "
                     "[--description D]... [--value V] [--name NAME]\n"
                     "       quillet-tool catalogue remove HOST:PORT NAME --token-file FILE\n"
                     "       quillet-tool catalogue import FOLDER --store URL\n";

// The values of an option given as "--option VALUE", taken out of args; each may be given more than once.
QStringList take(QStringList &args, const QString &option)
{
    QStringList values;
    for (qsizetype at = args.indexOf(option); at >= 0; at = args.indexOf(option)) {
        values << args.value(at + 1);
        args.remove(at, std::min<qsizetype>(2, args.size() - at));
    }
    return values;
}

// Every row of the folder's catalogue.tsv, with its picture, put in the store; rows that could not
// be a catalogue's (a bad name or row, a missing picture) are said and passed over.
int import(const QString &folder, const QString &url)
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    QFile table(QDir(folder).filePath(QString::fromLatin1(CStampCatalogue::indexFileName)));
    if (!table.open(QIODevice::ReadOnly)) {
        err << "cannot read " << table.fileName() << ": " << table.errorString() << "\n";
        return 1;
    }
    CCatalogueStore store(url);
    QString problem;
    if (!store.open(&problem)) {
        err << problem << "\n";
        return 1;
    }
    int imported = 0, passed = 0, line = 0;
    qint64 first = -1, last = -1;
    for (const QByteArray &text : table.readAll().split('\n')) {
        ++line;
        const qsizetype tab = text.indexOf('\t');
        if (text.trimmed().isEmpty() || text.startsWith('#'))
            continue;
        CCatalogueStore::Stamp stamp;
        stamp.name = QString::fromUtf8(text.left(tab)).trimmed();
        stamp.row = text.mid(tab + 1);
        QFile picture(QDir(folder).filePath(stamp.name));
        QString why = tab <= 0 ? QStringLiteral("no picture name") : CCatalogueAdmin::nameProblem(stamp.name);
        if (why.isEmpty())
            why = CCatalogueAdmin::rowProblem(stamp.row);
        if (why.isEmpty() && !picture.open(QIODevice::ReadOnly))
            why = QStringLiteral("cannot read %1: %2").arg(picture.fileName(), picture.errorString());
        if (!why.isEmpty()) {
            err << "line " << line << " passed over: " << why << "\n";
            ++passed;
            continue;
        }
        stamp.picture = picture.readAll();
        qint64 generation = 0;
        if (!store.put(stamp, &generation, &problem)) {
            err << "stopped at line " << line << ", " << imported << " stamps imported: " << problem << "\n";
            return 1;
        }
        first = first < 0 ? generation : first;
        last = generation;
        ++imported;
    }
    out << "imported " << imported << " stamps into " << store.displayUrl();
    if (imported > 0)
        out << " (changes " << first << " to " << last << ")";
    out << "; " << passed << " rows passed over\n";
    return 0;
}

} // namespace

static ToolCommand cmd("catalogue", "catalogue add|remove HOST:PORT ... --token-file FILE; catalogue import FOLDER --store URL",
                       [](const QStringList &given) -> int {
    QTextStream out(stdout);
    QTextStream err(stderr);
    QStringList args = given;
    if (args.value(0) == QLatin1String("import")) {
        const QStringList url = take(args, QStringLiteral("--store"));
        if (args.size() != 2 || url.size() != 1) {
            err << usage;
            return 2;
        }
        return import(args.at(1), url.first());
    }
    const QStringList tokenFile = take(args, QStringLiteral("--token-file"));
    const QStringList country = take(args, QStringLiteral("--country"));
    const QStringList number = take(args, QStringLiteral("--number"));
    QStringList descriptions = take(args, QStringLiteral("--description"));
    const QStringList value = take(args, QStringLiteral("--value"));
    const QStringList name = take(args, QStringLiteral("--name"));
    const bool add = args.value(0) == QLatin1String("add");
    if (args.size() != 3 || (!add && args.value(0) != QLatin1String("remove")) || tokenFile.size() != 1
        || (add && (country.size() != 1 || number.size() != 1 || descriptions.size() > 3 || value.size() > 1 || name.size() > 1))) {
        err << usage;
        return 2;
    }
    QFile token(tokenFile.first());
    if (!token.open(QIODevice::ReadOnly)) {
        err << "cannot read " << token.fileName() << ": " << token.errorString() << "\n";
        return 1;
    }
    const QByteArray bearer = "Bearer " + token.readAll().trimmed();

    QNetworkAccessManager network;
    QNetworkReply *reply = nullptr;
    if (add) {
        QFile picture(args.at(2));
        if (!picture.open(QIODevice::ReadOnly)) {
            err << "cannot read " << args.at(2) << ": " << picture.errorString() << "\n";
            return 1;
        }
        while (descriptions.size() < 3)
            descriptions << (descriptions.size() == 2 ? QStringLiteral("0001") : QString());
        QStringList row{country.first(), number.first()};
        row << descriptions << value;
        auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        const auto field = [form](const QByteArray &fieldName, const QByteArray &data, const QByteArray &fileName = {}) {
            QHttpPart part;
            QByteArray disposition = "form-data; name=\"" + fieldName + '"';
            if (!fileName.isEmpty())
                disposition += "; filename=\"" + fileName + '"';
            part.setHeader(QNetworkRequest::ContentDispositionHeader, disposition);
            part.setBody(data);
            form->append(part);
        };
        field("picture", picture.readAll(), QFileInfo(args.at(2)).fileName().toUtf8());
        field("row", row.join(QLatin1Char('\t')).toUtf8());
        if (!name.isEmpty())
            field("name", name.first().toUtf8());
        QNetworkRequest request(QUrl(QStringLiteral("http://%1/admin/stamps").arg(args.at(1))));
        request.setRawHeader("Authorization", bearer);
        reply = network.post(request, form);
        form->setParent(reply);
    } else {
        QUrl url(QStringLiteral("http://%1/admin/stamps/").arg(args.at(1)));
        url.setPath(url.path() + args.at(2));
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", bearer);
        reply = network.deleteResource(request);
    }
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString answer = QString::fromUtf8(reply->readAll()).trimmed();
    if (status == 0) {
        err << "no answer from " << args.at(1) << ": " << reply->errorString() << "\n";
        return 1;
    }
    (status == 200 ? out : err) << status << " " << answer << "\n";
    return status == 200 ? 0 : 1;
});
