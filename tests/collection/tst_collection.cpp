// The user's collection: stamps kept with what named them, found again in the program when framed
// once more, and exported for a spreadsheet and a browser without letting a hostile text through.
#include "collection/collection.h"
#include "collection/collectionlookup.h"
#include "matching/stampgenerator.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using G = CStampGenerator;

namespace {

// A stamp as framed by the user: cut loosely from a photo, turned a little, lit otherwise.
QImage framed(int seed, double degrees)
{
    // Builds the stamp for `seed` and passes it through G::rotated by `degrees`, G::lit with 1.1
    // and 8, and G::jpeg with 80, so two calls that differ only in `degrees` are two framings of
    // the same stamp.
    return G::toImage(G::jpeg(G::lit(G::rotated(G::stamp(seed), degrees), 1.1, 8), 80));
}

// The fixed `added` date is what lets the lookup test compare the date that comes back with the
// date that was stored.
CCollection::Item item(const QString &country, const QString &number, const QStringList &description = {"Generated stamp"})
{
    CCollection::Item kept;
    kept.country = country;
    kept.number = number;
    kept.description = description;
    kept.added = QDate(2026, 12, 13);
    return kept;
}

// A default Answer means not found; `ask` returns one when no answer arrives in time.
struct Answer
{
    bool found = false;
    CCollection::Item item;
};

// Asks the lookup and waits for its answer.
Answer ask(CCollectionLookup &lookup, const QImage &cutout)
{
    // The spy is made before `ask`, so an answer emitted while `ask` is still running is not lost.
    QSignalSpy answered(&lookup, &CCollectionLookup::signalAnswered);
    const int request = lookup.ask(cutout);
    // This polls up to 600 times with 100 ms waits, about 60 seconds in all. Answers to other
    // requests may arrive too, so only the one whose first argument equals this request id counts;
    // the second argument is `found` and the third is the item.
    for (int waited = 0; waited < 600; ++waited) {
        for (const QList<QVariant> &arguments : std::as_const(answered)) {
            if (arguments.at(0).toInt() == request)
                return {arguments.at(1).toBool(), arguments.at(2).value<CCollection::Item>()};
        }
        answered.wait(100);
    }
    return {};
}

QString readAll(const QString &path)
{
    QFile file(path);
    // An unreadable file gives an empty string, so the checks on its lines and text fail instead
    // of the test stopping.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// Registering the type lets `ask` unpack the item from the signal's QVariant with
// `value<CCollection::Item>()`.
Q_DECLARE_METATYPE(CCollection::Item)

class TestCollection : public QObject
{
    Q_OBJECT
private slots:
    void addedStampIsFoundWhenFramedAgain();
    void questionsBeforeTheLoadWait();
    void keptWhereItCanBe_data();
    void keptWhereItCanBe();
    void exportsAreEscaped();
};

void TestCollection::addedStampIsFoundWhenFramedAgain()
{
    QTemporaryDir folder;
    const CCollection collection(folder.filePath("My stamps"));
    for (int seed = 1; seed <= 6; ++seed) {
        QString error;
        // Six stamps, seeds 1 to 6, each turned 3 degrees and numbered by its seed.
        QVERIFY2(collection.add(framed(seed, 3), item("Demoland", QString::number(seed)), &error), qPrintable(error));
    }

    // The lookup is a separate object that reads only the folder, and it loads nothing until
    // `start`.
    CCollectionLookup lookup(collection.folder());
    lookup.start();
    // Framed again, otherwise: found, with what named it.
    const Answer again = ask(lookup, framed(4, -4));
    QVERIFY(again.found);
    QCOMPARE(again.item.country, QString("Demoland"));
    QCOMPARE(again.item.number, QString("4"));
    QCOMPARE(again.item.description, QStringList{"Generated stamp"});
    QCOMPARE(again.item.added, QDate(2026, 12, 13));
    QCOMPARE(lookup.size(), 6);
    // A stamp she has not: not in the collection.
    QVERIFY(!ask(lookup, framed(40, 2)).found);

    // Added while the program runs: found after the reload it asks for.
    QSignalSpy loaded(&lookup, &CCollectionLookup::signalLoaded);
    QString error;
    // Stamp 40 is added after the lookup has loaded, and was not found just above, so finding it
    // below shows that `reload` picks up new items.
    QVERIFY2(collection.add(framed(40, 1), item("Demoland", "40"), &error), qPrintable(error));
    lookup.reload();
    // The spy was made before `reload`, so a quick signalLoaded is still counted; the wait lasts
    // up to 60 seconds.
    QVERIFY(loaded.wait(60000));
    const Answer added = ask(lookup, framed(40, 2));
    QVERIFY(added.found);
    QCOMPARE(added.item.number, QString("40"));
}

void TestCollection::questionsBeforeTheLoadWait()
{
    QTemporaryDir folder;
    // No collection yet: every question is answered, none found.
    CCollectionLookup empty(folder.filePath("none"));
    QSignalSpy answered(&empty, &CCollectionLookup::signalAnswered);
    // Both questions are asked before `start`. They must be answered after loading, in the order
    // asked, each with its own request id.
    const int first = empty.ask(framed(1, 0));
    const int second = empty.ask(framed(2, 0));
    empty.start();
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 2, 30000);
    QCOMPARE(answered.at(0).at(0).toInt(), first);
    QCOMPARE(answered.at(1).at(0).toInt(), second);
    QVERIFY(!answered.at(0).at(1).toBool() && !answered.at(1).at(1).toBool());
    QCOMPARE(empty.size(), 0);
}

void TestCollection::keptWhereItCanBe_data()
{
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("number");
    QTest::addColumn<bool>("cutout");
    QTest::addColumn<bool>("blockFolder");
    QTest::addColumn<bool>("kept");
    QTest::newRow("texts with tabs and line breaks") << "Demo\tland\nX" << "7\r\n8" << true << false << true;
    QTest::newRow("no number known") << "Demoland" << "" << true << false << true;
    QTest::newRow("no cut-out") << "Demoland" << "7" << false << false << false;
    QTest::newRow("a file where the folder should be") << "Demoland" << "7" << true << true << false;
}

// Whatever the texts, a kept stamp is one row the catalogue reads; what cannot be kept says why
// and leaves the collection as it was.
void TestCollection::keptWhereItCanBe()
{
    QFETCH(QString, country);
    QFETCH(QString, number);
    QFETCH(bool, cutout);
    QFETCH(bool, blockFolder);
    QFETCH(bool, kept);
    QTemporaryDir folder;
    const QString path = folder.filePath("collection");
    if (blockFolder) {
        // An empty file at the collection's path stands where the folder should be. The QFile
        // closes when it goes out of scope, before the collection is made.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const CCollection collection(path);
    QString error;
    QString picture;
    // `picture` receives the stored picture's name, which must equal the kept item's `picture`
    // field.
    QCOMPARE(collection.add(cutout ? framed(3, 0) : QImage(), item(country, number), &error, &picture), kept);
    if (!kept) {
        QVERIFY(!error.isEmpty());
        // A failed add must leave no item behind.
        QVERIFY(collection.items().isEmpty());
        return;
    }
    const QList<CCollection::Item> items = collection.items();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.at(0).picture, picture);
    // `simplified` turns "Demo\tland\nX" into "Demo land X" and "7\r\n8" into "7 8", so the stored
    // text holds no tab or line break.
    QCOMPARE(items.at(0).country, country.simplified());
    QCOMPARE(items.at(0).number, number.simplified());
    // The stored cut-out must load from `picturePath` as an image more than 100 pixels wide.
    QVERIFY(QImage(collection.picturePath(items.at(0))).width() > 100);
}

void TestCollection::exportsAreEscaped()
{
    QTemporaryDir folder;
    const CCollection collection(folder.filePath("collection"));
    // Every field holds a hostile text: markup for the HTML export, and a leading = or @ and
    // embedded quotes and commas for the CSV.
    CCollection::Item hostile = item("<script>alert(1)</script>", "=HYPERLINK(\"http://x\")", {"a \"quoted\", part", "-2+3"});
    hostile.page = "javascript:alert(1)";
    hostile.price = "@SUM(A1)";
    CCollection::Item plain = item("Demoland", "-5", {"Seed 7"});
    plain.page = "https://stamps.example/item?id=7&lang=en";
    plain.price = "12.50";
    QString error;
    QVERIFY2(collection.add(framed(1, 0), hostile, &error), qPrintable(error));
    QVERIFY2(collection.add(framed(2, 0), plain, &error), qPrintable(error));

    QVERIFY2(collection.exportCsv(folder.filePath("out.csv"), &error), qPrintable(error));
    // Rows end in CRLF. Three lines are the header plus the two items, in the order added.
    const QStringList lines = readAll(folder.filePath("out.csv")).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    // Every field is quoted and inner quotes are doubled. A field starting with = or @ gets a
    // leading apostrophe. The description parts are joined with ", ", so "-2+3" sits inside a
    // field that starts with "a".
    QVERIFY2(lines.at(1).startsWith("\"<script>alert(1)</script>\",\"'=HYPERLINK(\"\"http://x\"\")\","
                                    "\"a \"\"quoted\"\", part, -2+3\",\"\",\"javascript:alert(1)\",\"'@SUM(A1)\","),
             qPrintable(lines.at(1)));
    // A negative number stays a number.
    QVERIFY2(lines.at(2).startsWith("\"Demoland\",\"-5\",\"Seed 7\",\"\",\"https://stamps.example/item?id=7&lang=en\",\"12.50\","),
             qPrintable(lines.at(2)));

    QVERIFY2(collection.exportHtml(folder.filePath("out.html"), &error), qPrintable(error));
    const QString html = readAll(folder.filePath("out.html"));
    // The markup must appear only escaped, as entities.
    QVERIFY(!html.contains("<script>"));
    QVERIFY(html.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    // The javascript: page gets no link, while the https page does, with & escaped as &amp; and
    // the host as the link text.
    QVERIFY(!html.contains("href=\"javascript"));
    QVERIFY(html.contains("<a href=\"https://stamps.example/item?id=7&amp;lang=en\">stamps.example</a>"));
    QVERIFY(html.contains("2 stamps"));
}

// The test needs no GUI application object, and QImage still works without one.
QTEST_GUILESS_MAIN(TestCollection)
#include "tst_collection.moc"
