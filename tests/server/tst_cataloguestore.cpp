// The shared catalogue store on a real PostgreSQL server of the test's own (initdb in a temporary
// folder, on a loopback port): changes in generations a follower reads back, writers one after
// another, the database stopped and started again under it.
#include "postgresserver.h"
#include "server/cataloguestore.h"
#include "server/storefollower.h"

#include <QThread>
#include <QtTest>

#include <set>

namespace {

CCatalogueStore::Stamp stamp(const QString &name, const QByteArray &row, int words = 3)
{
    CCatalogueStore::Stamp s;
    s.name = name;
    s.row = row;
    // Bytes of every value, a zero among them: the picture and signature are binary.
    for (int i = 0; i < 300; ++i)
        s.picture.append(char((i * 37 + name.size()) & 0xff));
    s.signature = QByteArray("sig\0nature", 10) + name.toUtf8();
    if (words >= 0) {
        s.words = std::vector<quint32>();
        for (int i = 0; i < words; ++i)
            s.words->push_back(quint32(i * 4099 + 0xfffff000u * (i % 2)));
    }
    return s;
}

QStringList names(const QList<CCatalogueStore::Stamp> &stamps)
{
    QStringList result;
    for (const CCatalogueStore::Stamp &s : stamps)
        result << s.name;
    return result;
}

} // namespace

class TestCatalogueStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void changesAreReadBackByGeneration();
    void writersTakeTurns();
    void databaseStoppedRefusesChangesThenCatchesUp();
    void followerCopiesTheStore();
    void badUrlsAreRefused_data();
    void badUrlsAreRefused();

private:
    PostgresServer m_postgres;
};

void TestCatalogueStore::initTestCase()
{
    QVERIFY2(m_postgres.start(), qPrintable(m_postgres.error()));
}

void TestCatalogueStore::changesAreReadBackByGeneration()
{
    CCatalogueStore store(m_postgres.url());
    QString problem;
    QVERIFY2(store.open(&problem), qPrintable(problem));
    const qint64 start = store.generation(&problem);
    QVERIFY2(start >= 0, qPrintable(problem));

    qint64 generation = 0;
    const CCatalogueStore::Stamp a = stamp(QStringLiteral("a.png"), "Demoland\t1\tFirst\t\t0001\t0.50");
    QVERIFY2(store.put(a, &generation, &problem), qPrintable(problem));
    QCOMPARE(generation, start + 1);
    QVERIFY(store.put(stamp(QStringLiteral("b ü.png"), "Demoland\t2\tZweite\t\t0002", -1), &generation, &problem));
    QCOMPARE(generation, start + 2);

    // A new follower reads everything, as written, byte for byte.
    CCatalogueStore::Changes changes;
    QVERIFY2(store.changesSince(start, true, &changes, &problem), qPrintable(problem));
    QCOMPARE(changes.generation, start + 2);
    QCOMPARE(names(changes.put), (QStringList{"a.png", "b ü.png"}));
    QCOMPARE(changes.put.at(0).row, a.row);
    QCOMPARE(changes.put.at(0).picture, a.picture);
    QCOMPARE(changes.put.at(0).signature, a.signature);
    QCOMPARE(changes.put.at(0).words, a.words);
    QVERIFY(!changes.put.at(1).words); // never quantised: kept apart from none at all
    QCOMPARE(store.picture(QStringLiteral("b ü.png"), &problem), stamp(QStringLiteral("b ü.png"), {}).picture);

    // One that had read the first change gets the second alone; without pictures when it says so.
    QVERIFY(store.changesSince(start + 1, false, &changes, &problem));
    QCOMPARE(names(changes.put), QStringList{"b ü.png"});
    QVERIFY(changes.put.at(0).picture.isEmpty());

    // Replaced, removed, removed again, added again.
    QVERIFY(store.put(stamp(QStringLiteral("a.png"), "Demoland\t1\tFirst, overprinted\t\t0001"), &generation, &problem));
    QVERIFY(store.remove(QStringLiteral("b ü.png"), &generation, &problem));
    QCOMPARE(generation, start + 4);
    QVERIFY(!store.remove(QStringLiteral("b ü.png"), &generation, &problem));
    QCOMPARE(problem, QStringLiteral("no stamp b ü.png"));
    QCOMPARE(store.generation(&problem), start + 4); // a refused change takes no generation
    QVERIFY(store.changesSince(start + 2, false, &changes, &problem));
    QCOMPARE(names(changes.put), QStringList{"a.png"});
    QCOMPARE(changes.put.at(0).row, QByteArray("Demoland\t1\tFirst, overprinted\t\t0001"));
    QCOMPARE(changes.removed, QStringList{"b ü.png"});
    QVERIFY(store.put(stamp(QStringLiteral("b ü.png"), "Demoland\t2\tBack"), &generation, &problem));
    QVERIFY(store.changesSince(start + 2, false, &changes, &problem));
    QCOMPARE(names(changes.put), (QStringList{"a.png", "b ü.png"}));
    QVERIFY(changes.removed.isEmpty());

    // Read in pages: each ends on a change, the next goes on after it, a removal in its page.
    QVERIFY(store.put(stamp(QStringLiteral("c.png"), "Demoland\t3"), &generation, &problem));
    QVERIFY(store.remove(QStringLiteral("a.png"), &generation, &problem));
    QStringList paged;
    QStringList removed;
    for (qint64 since = start; ;) {
        QVERIFY2(store.changesSince(since, false, &changes, &problem, 1), qPrintable(problem));
        QVERIFY(changes.put.size() <= 1);
        paged += names(changes.put);
        removed += changes.removed;
        since = changes.generation;
        if (changes.complete)
            break;
    }
    QCOMPARE(paged, (QStringList{"b ü.png", "c.png"}));
    QCOMPARE(removed, QStringList{"a.png"});

    // A second store on the same database (another replica) sees it all, and the tables are not
    // made twice.
    CCatalogueStore other(m_postgres.url());
    QVERIFY2(other.open(&problem), qPrintable(problem));
    QCOMPARE(other.generation(&problem), start + 7);
}

// Replicas writing at once: each change takes its own generation, none is lost, and a follower
// that read up to a generation has every change up to it.
void TestCatalogueStore::writersTakeTurns()
{
    constexpr int writers = 4, each = 25;
    QString problem;
    CCatalogueStore reader(m_postgres.url());
    QVERIFY2(reader.open(&problem), qPrintable(problem));
    const qint64 start = reader.generation(&problem);
    QList<QThread *> threads;
    QList<QStringList> failures(writers);
    for (int w = 0; w < writers; ++w) {
        threads << QThread::create([this, w, &failures] {
            CCatalogueStore store(m_postgres.url());
            QString why;
            if (!store.open(&why)) {
                failures[w] << why;
                return;
            }
            for (int i = 0; i < each; ++i) {
                qint64 generation = 0;
                if (!store.put(stamp(QStringLiteral("w%1-%2.png").arg(w).arg(i), "Demoland\t9"), &generation, &why))
                    failures[w] << why;
            }
        });
        threads.last()->start();
    }
    // Meanwhile a follower reads as it goes: each read holds every change up to its generation.
    qint64 seen = start;
    std::set<qint64> generations;
    while (std::any_of(threads.begin(), threads.end(), [](QThread *t) { return !t->isFinished(); }) || seen < start + writers * each) {
        CCatalogueStore::Changes changes;
        QVERIFY2(reader.changesSince(seen, false, &changes, &problem), qPrintable(problem));
        for (const CCatalogueStore::Stamp &s : std::as_const(changes.put)) {
            QVERIFY(s.generation > seen && s.generation <= changes.generation);
            generations.insert(s.generation);
        }
        QCOMPARE(qint64(generations.size()), changes.generation - start);
        seen = changes.generation;
        QThread::msleep(5);
    }
    for (QThread *t : threads) {
        t->wait();
        delete t;
    }
    for (const QStringList &failed : failures)
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join('\n')));
    QCOMPARE(seen, start + writers * each);
}

void TestCatalogueStore::databaseStoppedRefusesChangesThenCatchesUp()
{
    CCatalogueStore store(m_postgres.url());
    QString problem;
    QVERIFY2(store.open(&problem), qPrintable(problem));
    qint64 before = 0;
    QVERIFY(store.put(stamp(QStringLiteral("kept.png"), "Demoland\t10\tBefore"), &before, &problem));

    QVERIFY2(m_postgres.stop(), qPrintable(m_postgres.error()));
    // Refused with a reason, quickly, and nothing half-done.
    QElapsedTimer timer;
    timer.start();
    qint64 generation = 0;
    QVERIFY(!store.put(stamp(QStringLiteral("during.png"), "Demoland\t11\tDuring"), &generation, &problem));
    QVERIFY2(problem.contains(QLatin1String("cannot reach postgresql://quillet@127.0.0.1")), qPrintable(problem));
    QVERIFY(store.generation(&problem) < 0);
    CCatalogueStore::Changes changes;
    QVERIFY(!store.changesSince(0, false, &changes, &problem));
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));

    QVERIFY2(m_postgres.restart(), qPrintable(m_postgres.error()));
    // The same store goes on; the change before is there, the one refused is not.
    QCOMPARE(store.generation(&problem), before);
    QVERIFY2(store.changesSince(before - 1, false, &changes, &problem), qPrintable(problem));
    QCOMPARE(names(changes.put), QStringList{"kept.png"});
    QVERIFY(store.picture(QStringLiteral("during.png"), &problem).isEmpty());
    QVERIFY(store.put(stamp(QStringLiteral("during.png"), "Demoland\t11\tAfter"), &generation, &problem));
    QCOMPARE(generation, before + 1);
}

// A replica's copy: a catalogue larger than a page fetched whole, then followed through a
// change, a removal and a stamp removed and added again; the folder's table and pictures are the
// store's, byte for byte.
void TestCatalogueStore::followerCopiesTheStore()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The other cases' stamps are in the store too: the copy must hold them as well.
    CCatalogueStore store(m_postgres.url());
    QString problem;
    QVERIFY2(store.open(&problem), qPrintable(problem));
    const int count = 2 * CStoreFollower::pageSize + 7;
    qint64 generation = 0;
    for (int n = 0; n < count; ++n)
        QVERIFY(store.put(stamp(QStringLiteral("f%1.png").arg(n), "Demoland\t" + QByteArray::number(n)), &generation, &problem));

    const QString copy = dir.filePath(QStringLiteral("copy"));
    CStoreFollower follower(m_postgres.url(), copy);
    QSignalSpy followed(&follower, &CStoreFollower::followed);
    const auto followOnce = [&] {
        const qsizetype seen = followed.size();
        follower.follow();
        return QTest::qWaitFor([&] { return followed.size() > seen; }, 60000);
    };
    const auto checkCopy = [&] {
        CCatalogueStore::Changes all;
        QVERIFY(store.changesSince(0, true, &all, &problem));
        QFile table(QDir(copy).filePath(QStringLiteral("catalogue.tsv")));
        QVERIFY(table.open(QIODevice::ReadOnly));
        QByteArray expected;
        for (const CCatalogueStore::Stamp &s : std::as_const(all.put)) {
            expected += s.name.toUtf8() + '\t' + s.row + '\n';
            QFile picture(QDir(copy).filePath(s.name));
            QVERIFY2(picture.open(QIODevice::ReadOnly), qPrintable(s.name));
            QCOMPARE(picture.readAll(), s.picture);
        }
        QCOMPARE(table.readAll(), expected);
        for (const QString &name : std::as_const(all.removed))
            QVERIFY2(!QFile::exists(QDir(copy).filePath(name)), qPrintable(name));
        QFile stored(QDir(copy).filePath(QString::fromLatin1(CStoreFollower::generationFileName)));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll().trimmed().toLongLong(), all.generation);
    };
    QVERIFY(followOnce());
    QCOMPARE(followed.last().value(1).toBool(), true);
    checkCopy();
    if (QTest::currentTestFailed())
        return;

    QVERIFY(store.put(stamp(QStringLiteral("f3.png"), "Demoland\t3\tchanged"), &generation, &problem));
    QVERIFY(store.remove(QStringLiteral("f5.png"), &generation, &problem));
    QVERIFY(store.remove(QStringLiteral("f6.png"), &generation, &problem));
    QVERIFY(store.put(stamp(QStringLiteral("f6.png"), "Demoland\t6\tback"), &generation, &problem));
    QVERIFY(followOnce());
    QVERIFY(followed.last().value(0).toBool());
    checkCopy();
}

void TestCatalogueStore::badUrlsAreRefused_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("says");
    QTest::newRow("not a URL of PostgreSQL") << "mysql://quillet@127.0.0.1/quillet" << "is not a postgresql://";
    QTest::newRow("no database") << "postgresql://quillet@127.0.0.1" << "needs a user, a host and a database";
    QTest::newRow("nothing listening") << "postgresql://quillet@127.0.0.1:1/quillet" << "cannot reach postgresql://quillet@127.0.0.1:1/quillet";
    QTest::newRow("password kept out of the message") << "postgresql://quillet:secret@127.0.0.1:1/quillet" << "cannot reach postgresql://quillet@127.0.0.1:1/quillet";
}

void TestCatalogueStore::badUrlsAreRefused()
{
    QFETCH(QString, url);
    QFETCH(QString, says);
    CCatalogueStore store(url);
    QString problem;
    QVERIFY(!store.open(&problem));
    QVERIFY2(problem.contains(says), qPrintable(problem));
    QVERIFY(!problem.contains(QLatin1String("secret")));
}

QTEST_GUILESS_MAIN(TestCatalogueStore)
#include "tst_cataloguestore.moc"
