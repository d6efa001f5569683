/*
 * Turns keyword items into candidate records by querying six site parsers in a fixed order and
 * appending one field_ready per page/image pair they return. normaliseKeywords first cleans the
 * keyword list. searchSites then walks the sites with a shared step that tests the borrowed cancel
 * flag before each query and each record, and reports progress through signalProgress. The
 * additional pass ends with the reverse image search, whose hits are classed by the host of their
 * page and, for the readable sites, replaced by the offers on that page. The site indices,
 * parsers() and m_siteLabels are all matched by position.
 */
#include "sitesearch.h"

#include "sites/bidstartcom.h"
#include "sites/delcampe.h"
#include "sites/ebaycom.h"
#include "sites/googleimg.h"
#include "sites/hostconfig.h"
#include "sites/stampparsercolnectcom.h"
#include "sites/stampparserpoppestamps.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

// The order must match parsers() and the site labels, since each value indexes both;
// reverseImageSearch also uses the position found in the routable host list as one of these
// values.
enum SiteIndex { Delcampe, Colnect, Bidstart, Ebay, Poppe, Google };

// Only items with both markers count as keyword items; normaliseKeywords drops the rest wherever
// it meets them.
bool hasMarkers(const QString &item)
{
    return item.contains(QLatin1String("[inf]")) && item.contains(QLatin1String("[c]"));
}

// Name and number of a keyword item; the number reduced to its digits when it is not a plain
// decimal number and the digits are one.
struct KeywordKey
{
    QString name;
    QString number;
    QString reduced;
    bool plain = false;
};

// Reads name and number from the text before "[inf]", split at "[c]"; false when there is no
// number piece, for instance when "[c]" only appears after "[inf]". Example: "12a" does not parse,
// so plain is false; its digits "12" parse, so reduced becomes "12". "A" has no digits and keeps
// "A" as reduced.
bool keywordKey(const QString &item, KeywordKey *key)
{
    const QStringList pieces = item.left(item.indexOf(QLatin1String("[inf]"))).split(QLatin1String("[c]"));
    if (pieces.size() < 2)
        return false;
    key->name = pieces.at(0);
    key->number = key->reduced = pieces.at(1);
    key->number.toLongLong(&key->plain);
    if (!key->plain) {
        static const QRegularExpression nonDigits(QStringLiteral("[^0-9]"));
        const QString digits = QString(key->number).remove(nonDigits);
        bool isNumber = false;
        digits.toLongLong(&isNumber);
        if (isNumber)
            key->reduced = digits;
    }
    return true;
}

} // namespace

// The host lists are kept in the order reverseImageSearch reads them: 0 routable sites, 1 dealer
// hosts, 2 philatelic words. The parsers are children of this object, so Qt deletes them with it.
CSiteSearch::CSiteSearch(const bool &cancelRequested, QObject *parent)
    : QObject(parent), m_cancelRequested(cancelRequested), m_siteLabels(HostConfig::siteLabels()),
      m_knownHostLists{HostConfig::routableSites(), HostConfig::dealerHosts(), HostConfig::philatelicWords()},
      m_delcampe(new CDelcampe(this)), m_colnect(new CStampParserColnectCom(this)),
      m_bidstart(new CBidstartCom(this)), m_ebay(new CEbayCom(this)), m_poppe(new CStampParserPoppeStamps(this)),
      m_google(new CGoogleImg(this))
{
}

CSiteSearch::~CSiteSearch() = default;

QList<CSiteParser *> CSiteSearch::parsers() const
{
    // In the order of the site labels.
    return {m_delcampe, m_colnect, m_bidstart, m_ebay, m_poppe, m_google};
}

void CSiteSearch::abortWait()
{
    for (CSiteParser *parser : parsers())
        parser->abortWait();
}

void CSiteSearch::resetReachability()
{
    for (CSiteParser *parser : parsers())
        parser->resetPageCounts();
}

QStringList CSiteSearch::unreachableSites() const
{
    QStringList sites;
    const QList<CSiteParser *> all = parsers();
    // Parsers and labels are paired by position. A site counts only when it was asked at least one
    // page and every one of its pages failed.
    for (int site = 0; site < all.size() && site < m_siteLabels.size(); ++site) {
        if (all.at(site)->pagesAsked() > 0 && all.at(site)->pagesFailed() == all.at(site)->pagesAsked())
            sites << m_siteLabels.at(site);
    }
    return sites;
}

QStringList CSiteSearch::normaliseKeywords(QStringList items)
{
    // Exact duplicates go first, so the pairwise pass below only meets items that differ
    // somewhere, such as in their description.
    items.removeDuplicates();
    // i advances only when the item at i stays; each removal before i shifts it down by one so
    // that it stays on the same item.
    qsizetype i = 0;
    while (i < items.size()) {
        if (!hasMarkers(items.at(i))) {
            items.removeAt(i);
            continue;
        }
        KeywordKey a;
        // An item whose key cannot be read is kept and is compared with nothing.
        if (!keywordKey(items.at(i), &a)) {
            ++i;
            continue;
        }
        bool removedSelf = false;
        // Each pass removes at most one item paired with a, then moves on; further partners are
        // handled on their own turn. Example: "X[c]12a[inf]…" beside "X[c]12[inf]…" share the
        // reduced number 12, and the first one is removed.
        for (qsizetype j = 0; j < items.size();) {
            if (j == i) {
                ++j;
                continue;
            }
            if (!hasMarkers(items.at(j))) {
                items.removeAt(j);
                if (j < i)
                    --i;
                continue;
            }
            KeywordKey b;
            if (!keywordKey(items.at(j), &b) || a.name != b.name || a.reduced != b.reduced) {
                ++j;
                continue;
            }
            // A plain number is the better spelling; of two that are not, only the same text repeats.
            if (!a.plain && b.plain) {
                items.removeAt(i);
                removedSelf = true;
                break;
            }
            if (a.plain || a.number == b.number) {
                items.removeAt(j);
                if (j < i)
                    --i;
                break;
            }
            // Two spellings that are not plain, share their digits but differ in text, such as
            // "12a" and "12b", are both kept.
            ++j;
        }
        if (!removedSelf)
            ++i;
    }
    return items;
}

bool CSiteSearch::hostInList(const QStringList &list, const QString &host, int *index)
{
    for (int n = 0; n < list.size(); ++n) {
        // This is a substring match, so an entry inside a longer host also matches and the first
        // such entry wins. index is left untouched when nothing matches.
        if (host.contains(list.at(n), Qt::CaseInsensitive)) {
            *index = n;
            return true;
        }
    }
    return false;
}

QString CSiteSearch::domainOf(const QString &pageUrl)
{
    return QUrl(pageUrl).host().remove(QStringLiteral("www."), Qt::CaseInsensitive);
}

bool CSiteSearch::addHits(const QStringList &hits, const QString &source, QVector<field_ready> *list)
{
    // Hits alternate page address and image address; an odd last element is ignored.
    for (qsizetype k = 0; k + 1 < hits.size(); k += 2) {
        if (m_cancelRequested)
            return false;
        field_ready record;
        record.pageUrl = hits.at(k);
        record.imageUrl = hits.at(k + 1);
        record.source = source;
        list->append(record);
    }
    return !m_cancelRequested;
}

void CSiteSearch::searchSites(QStringList keywordList, bool additional, const QString &recognitionText,
                              QVector<field_ready> *candidateList)
{
    keywordList = normaliseKeywords(keywordList);
    emit signalProgress(0);
    if (m_cancelRequested)
        return;

    // One step: every keyword item asked of one site, then the progress value of the pass.
    const auto step = [&](int site, auto &&ask, int progress) {
        for (const QString &item : std::as_const(keywordList)) {
            if (item.isEmpty())
                continue;
            if (m_cancelRequested || !addHits(ask(item), m_siteLabels.at(site), candidateList))
                return false;
        }
        emit signalProgress(progress);
        return true;
    };
    const int limit = hitLimit;
    if (!additional) {
        // The first pass reaches 60 after Bidstart and stays there through eBay, then moves to 80
        // before Poppe.
        if (!step(Delcampe, [&](const QString &item) { return m_delcampe->searchByNumber(item, limit); }, 20)
            || !step(Colnect, [&](const QString &item) { return m_colnect->searchByNumber(item, limit); }, 40)
            || !step(Bidstart, [&](const QString &item) { return m_bidstart->searchByNumber(item, limit); }, 60)
            || !step(Ebay, [&](const QString &item) { return m_ebay->searchByNumber(item, limit); }, 60))
            return;
        emit signalProgress(80);
        if (m_cancelRequested)
            return;
        // Poppe is asked once with "sgno" and once with "scott_no", and both lists are joined into
        // one hit list.
        if (!step(Poppe, [&](const QString &item) {
                return m_poppe->searchByNumber(item, QStringLiteral("sgno"), limit)
                       + m_poppe->searchByNumber(item, QStringLiteral("scott_no"), limit);
            }, 80))
            return;
    } else {
        // The additional pass moves 16, 32, 40, 40, and it ends at 50 rather than 99.
        if (!step(Delcampe, [&](const QString &item) { return m_delcampe->searchByInfo(item, limit); }, 16))
            return;
        emit signalProgress(32);
        // Colnect is not asked by description; the bar still moves on, and keeps rising after Bidstart.
        if (!step(Bidstart, [&](const QString &item) { return m_bidstart->searchByInfo(item, limit); }, 40)
            || !step(Ebay, [&](const QString &item) { return m_ebay->searchByInfo(item, limit); }, 40))
            return;
    }
    // The reverse image search runs only when a recognition text is given.
    if (!recognitionText.isEmpty() && !reverseImageSearch(recognitionText, candidateList))
        return;
    emit signalProgress(additional ? 50 : 99);
}

QStringList CSiteSearch::loadRoutedPage(int site, const QString &url)
{
    // Only the four readable sites have a page loader. Any other index gives an empty list, which
    // leaves the Google record as it is.
    switch (site) {
    case Delcampe: return m_delcampe->loadPage(url, hitLimit);
    case Colnect: return m_colnect->loadPage(url, hitLimit);
    case Bidstart: return m_bidstart->loadPage(url, hitLimit);
    case Ebay: return m_ebay->loadPage(url, hitLimit);
    }
    return {};
}

bool CSiteSearch::reverseImageSearch(const QString &recognitionText, QVector<field_ready> *list)
{
    if (m_cancelRequested)
        return false;
    QStringList hits = m_google->searchByImage(recognitionText, hitLimit);
    // At most one further result page is fetched.
    if (m_google->m_hasMorePages && !m_cancelRequested)
        hits += m_google->searchNextPage(m_google->m_resultUrl, hitLimit, 10);

    for (qsizetype k = 0; k + 1 < hits.size(); k += 2) {
        if (m_cancelRequested)
            return false;
        field_ready record;
        record.source = m_siteLabels.at(Google);
        record.pageUrl = hits.at(k);
        record.imageUrl = hits.at(k + 1);
        record.domain = domainOf(record.pageUrl);

        int index = 0;
        // The first list that matches decides the kind: routable sites, then dealer hosts, then
        // philatelic words, with kind 4 for anything else.
        if (hostInList(m_knownHostLists[0], record.domain, &index)) {
            record.kind = 1;
            // A page of a site we can read stands for its own offers, which are compared.
            const QStringList offers = index <= Ebay ? loadRoutedPage(index, record.pageUrl) : QStringList();
            // With at least one pair, the Google record is replaced by copies that keep its
            // source, domain and kind but carry the offer's addresses and no skipCompare.
            // Otherwise the record falls through and is appended unchecked.
            if (offers.size() >= 2) {
                for (qsizetype n = 0; n + 1 < offers.size(); n += 2) {
                    if (m_cancelRequested)
                        return false;
                    field_ready offer = record;
                    offer.pageUrl = offers.at(n);
                    offer.imageUrl = offers.at(n + 1);
                    list->append(offer);
                }
                continue;
            }
        } else if (hostInList(m_knownHostLists[1], record.domain, &index)) {
            record.kind = 2;
        } else if (hostInList(m_knownHostLists[2], record.domain, &index)) {
            record.kind = 3;
        } else {
            record.kind = 4;
        }
        // Every Google record that is not replaced by offers is marked so that the comparison
        // skips it.
        record.skipCompare = true;
        list->append(record);
    }
    return !m_cancelRequested;
}
