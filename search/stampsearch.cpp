/*
 * Runs one stamp search from the selected picture to ranked results, driving the recognition
 * client, the site search and a set of comparison worker threads. run() resets the per-search
 * state and wraps search(). search() asks the server for its indexed count, uploads the picture,
 * searches the sites by number and compares; when too few candidates come back, it runs an
 * additional pass by description and picture. Waiting happens in nested event loops, so cancel()
 * can arrive from a signal handler while search() is still on the stack. cancel() sets
 * cancelRequested, which every stage and the site search test.
 */
#include "stampsearch.h"

#include "recognitionanswer.h"
#include "recognitionclient.h"
#include "searchreport.h"
#include "sitesearch.h"
#include "matching/loadthreadimg.h"
#include "sites/hostconfig.h"

#include <QEventLoop>
#include <QTimer>

CStampSearch::CStampSearch(QObject *parent)
    : QObject(parent), m_client(new CRecognitionClient(this)), m_sites(new CSiteSearch(cancelRequested, this))
{
    // Registered so that signals carrying this pointer type, such as the workers' finish report,
    // can be delivered through queued connections.
    qRegisterMetaType<QVector<field_ready> *>();
    connect(m_sites, &CSiteSearch::signalProgress, this, [this](int value) { setProgress(value); });
}

CStampSearch::~CStampSearch()
{
    // Stops the workers first, then deletes them.
    cancel();
    deleteWorkers();
}

void CStampSearch::setProgress(double value)
{
    progressValue = value;
    emit signalProgress(int(value));
}

QString CStampSearch::indexedText(qint64 count) const
{
    // Example: 1234567 indexed stamps are shown as "1.23457" millions, at most six significant
    // digits.
    return text("Searching stamp. This can take some minutes.") + QLatin1Char('\n') + text("Indexed stamps ")
           + QString::number(double(count) / 1000000.0, 'g', 6) + QLatin1Char(' ') + text("Millions");
}

void CStampSearch::cancel()
{
    // Ends the nested wait for a preparing server at once, rather than after the poll interval.
    if (m_preparingWait)
        m_preparingWait->quit();
    m_client->cancel();
    cancelRequested = true;
    m_sites->abortWait();
    for (CLoadThreadImg *worker : std::as_const(m_workers))
        worker->slotStop();
}

void CStampSearch::supersede()
{
    // Only a running search is marked, so a later run is not kept from writing its report.
    if (m_running)
        m_superseded = true;
    cancel();
}

CStampSearch::Outcome CStampSearch::run(const QImage &selection, const QByteArray &jpeg)
{
    m_running = true;
    m_superseded = false;
    m_stoppedInComparison = false;
    m_serverMessage.clear();
    m_answer = CStampAnswer();
    m_sites->resetReachability();
    // Until this search writes its own, no report of an earlier one may pass for it.
    const QString reportPath = m_reportPath;
    // The path is copied once, so the report set aside and the one written below are at the same
    // path.
    if (!reportPath.isEmpty())
        CSearchReport::setAside(reportPath);
    const Outcome outcome = search(selection, jpeg);
    m_running = false;
    // A superseded search writes no report.
    if (!reportPath.isEmpty() && !m_superseded)
        writeReport(reportPath, outcome);
    return outcome;
}

void CStampSearch::writeReport(const QString &path, Outcome outcome)
{
    // A search without matches says how it ended, so that a script can tell.
    QString ending;
    // Any ending string means the report gets no matches, only the reason. Finished with
    // m_stoppedInComparison counts as cancelled, because search() returns Finished even when
    // stopped during comparison.
    if (outcome == Cancelled || m_stoppedInComparison)
        ending = QStringLiteral("cancelled");
    else if (outcome == ServerMessage)
        ending = m_serverMessage;
    else if (resultList.isEmpty())
        ending = QStringLiteral("no match");
    const QString error = CSearchReport::write(path, ending.isEmpty() ? resultList : QVector<field_ready>(), ending, m_tr,
                                               outcome == Cancelled ? CStampAnswer() : m_answer);
    // The earlier report is dropped only once the new one has been written.
    if (error.isEmpty()) {
        CSearchReport::dropPrevious(path);
        return;
    }
    qWarning("The report could not be written: %s", qPrintable(error));
    emit signalReportFailed(error);
}

CStampSearch::Outcome CStampSearch::search(const QImage &selection, const QByteArray &jpeg)
{
    setProgress(0);
    emit signalStage(Sending);
    emit signalStagePicture(QStringLiteral("qv-upload.png"));
    emit signalStatus(text("Connecting to server..."));
    // Cleared here, so the cancel flag of an earlier search does not stop this one.
    cancelRequested = false;
    emit signalStarted();

    // The number of indexed stamps first; without it the upload is not tried.
    QString answerText = m_client->queryRecognitionServer("cache");
    // A server that is still preparing its catalogue says how far it is: the search says so too
    // and starts once the catalogue is ready, rather than taking the server for absent.
    while (m_client->lastStatus().state() == CServerStatus::Preparing && !cancelRequested) {
        emit signalStatus(m_client->lastStatus().text(m_tr) + QLatin1Char('\n') + text("The search starts when it is ready."));
        QEventLoop loop;
        m_preparingWait = &loop;
        // Polls every preparingPollMs; cancel() can cut each wait short through m_preparingWait.
        QTimer::singleShot(preparingPollMs, &loop, &QEventLoop::quit);
        loop.exec();
        m_preparingWait = nullptr;
        if (!cancelRequested)
            answerText = m_client->queryRecognitionServer("cache");
    }
    if (cancelRequested)
        return Cancelled;
    const QString catalogue = m_client->lastStatus().catalogueText(m_tr);
    // An empty catalogue text keeps the one from an earlier search.
    if (!catalogue.isEmpty())
        m_catalogue = catalogue;
    qint64 indexed = 0;
    // Without a readable count the picture is not uploaded, and answerText is still the reply to
    // "cache", which is what gets parsed below.
    const bool serverAnswered = CRecognitionAnswer::readIndexedCount(answerText, &indexed);
    if (serverAnswered) {
        emit signalStatus(indexedText(indexed));
        selectionImage = selection;
        setProgress(50);
        emit signalStagePicture(QStringLiteral("qv-recognize.png"));
        emit signalStage(Recognizing);
        emit signalStageChecked(Sending);
        answerText = m_client->queryRecognitionServer(jpeg);
    }

    emit signalStagePicture(QStringLiteral("qv-web.png"));
    emit signalStage(SearchingSites);
    emit signalStageChecked(Recognizing);
    setProgress(0);
    if (cancelRequested)
        return Cancelled;

    CRecognitionAnswer answer = CRecognitionAnswer::parse(answerText);
    // The sister headers belong to the last reply, so they are taken only for a no-match answer to
    // the upload itself.
    if (answer.kind() == CRecognitionAnswer::NoMatch && serverAnswered)
        answer.setSister(m_client->lastSister());
    if (!answer.isGood()) {
        m_serverMessage = answer.message();
        m_answer = CStampAnswer::notNamed(answer.message());
        m_answer.setSister(answer.sister());
        emit signalAnswer();
        emit signalServerMessage(m_tr(answer.message()));
        return ServerMessage;
    }
    setProgress(50);
    const QStringList keywordList = answer.keywordList();
    // The first item is the stamp the server holds likeliest; the others are searched as well.
    const CStampAnswer named = keywordList.isEmpty() ? CStampAnswer::notNamed(QStringLiteral("No match in the database"))
                                                     : CStampAnswer::named(keywordList.constFirst());
    const QString recognitionText = answer.recognitionText();
    if (cancelRequested)
        return Cancelled;

    candidateList.clear();
    // The first pass has no recognition text, so the reverse image search only runs in the
    // additional pass.
    m_sites->searchSites(keywordList, false, QString(), &candidateList);
    if (cancelRequested)
        return Cancelled;

    startCompareWorker(false, 100);
    emit signalProgress(int(progressValue));

    // After the comparison, candidateList holds what the workers handed back, so enoughMatches is
    // tested against the compared list.
    if (candidateList.size() < enoughMatches) {
        emit signalStagePicture(QStringLiteral("qv-web.png"));
        emit signalStatus(indexedText(indexed));
        emit signalStage(Additional);
        emit signalStageChecked(Matching);
        // The first pass's compared records are set aside, so only the new candidates are
        // compared, with progress from 50 to 100. They are put in front again afterwards.
        const QVector<field_ready> firstPass = candidateList;
        candidateList.clear();
        m_sites->searchSites(keywordList, true, recognitionText, &candidateList);
        startCompareWorker(true, 50);
        candidateList = firstPass + candidateList;
        emit signalStage(AllDone);
        emit signalStageChecked(Additional);
        // A picture found twice is shown once, where it came first.
        for (qsizetype i = 0; i < candidateList.size(); ++i) {
            const QString url = candidateList.at(i).imageUrl;
            candidateList.erase(std::remove_if(candidateList.begin() + i + 1, candidateList.end(),
                                               [&url](const field_ready &record) { return record.imageUrl == url; }),
                                candidateList.end());
        }
    }
    emit signalStageChecked(Matching);
    emit signalStage(AllDone);

    // After a stop nothing was necessarily searched to the end: "not found" would be untrue.
    const bool notFound = candidateList.isEmpty() && !cancelRequested;
    if (!notFound)
        showResults();
    if (!cancelRequested) {
        m_answer = named;
        m_answer.setCatalogue(m_catalogue);
        m_answer.setUnreachableSites(m_sites->unreachableSites());
        const CMatchEvidence *best = nullptr;
        // The strict comparison keeps the first of equally agreeing results.
        for (const field_ready &result : std::as_const(resultList)) {
            if (!result.evidence.isEmpty() && (!best || result.evidence.agreeingCells > best->agreeingCells))
                best = &result.evidence;
        }
        m_answer.setMatches(int(resultList.size()), best ? *best : CMatchEvidence());
        emit signalAnswer();
    }
    if (notFound)
        emit signalNotFound();

    setProgress(100);
    // Read before the end is announced: whoever hears of it may call cancel() on a finished search.
    m_stoppedInComparison = cancelRequested;
    emit signalFinished();
    return Finished;
}

QVector<field_ready> CStampSearch::compare(const QImage &selection, const QVector<field_ready> &candidates)
{
    m_running = true;
    cancelRequested = false;
    selectionImage = selection;
    candidateList = candidates;
    startCompareWorker(false, 100);
    m_running = false;
    return candidateList;
}

void CStampSearch::deleteWorkers()
{
    // Each worker stops and joins its thread as it is deleted.
    qDeleteAll(m_workers);
    m_workers.clear();
}

void CStampSearch::startCompareWorker(bool additional, int span)
{
    if (!additional) {
        emit signalStage(Matching);
        emit signalStageChecked(SearchingSites);
    }
    // Progress starts at 100 minus span, so span 50 covers 50 to 100.
    setProgress(100 - span);
    finishedWorkers = 0;
    const QImage reference = selectionImage.convertToFormat(QImage::Format_RGB32);

    resultList.clear();
    candidateTotal = qint32(candidateList.size());
    comparedCount = 0;
    foundCount = 0;
    emit signalStatus(text("Comparing stamps.... ") + QStringLiteral("0/") + QString::number(candidateTotal));
    // Example: span 100 and 40 candidates give 2.5 per compared candidate.
    progressStep = double(span) / candidateTotal;
    accumulatedProgress = progressValue;

    deleteWorkers();
    // Each comparison gets a new number. A finish report from workers of an older number is
    // dropped by the lambda below.
    const quint64 comparison = ++m_comparison;
    for (int n = 0; n < workerCount; ++n) {
        // Workers have no parent; m_workers holds them and deleteWorkers frees them.
        auto *worker = new CLoadThreadImg(reference, nullptr);
        connect(worker, &CLoadThreadImg::signalOutMiniImg, this, &CStampSearch::slotAddMiniImg);
        connect(worker, &CLoadThreadImg::signalOutImg, this, &CStampSearch::slotAddImg);
        connect(worker, &CLoadThreadImg::signalBeep, this, &CStampSearch::slotThreadBeep);
        // The list belongs to a worker of this comparison; a report that comes too late is ignored
        // without being read.
        connect(worker, &CLoadThreadImg::signalFinish, this, [this, comparison](QVector<field_ready> *list) {
            if (comparison == m_comparison)
                slotThreadFinished(list);
        });
        m_workers.append(worker);
    }
    // Round robin: 7 candidates over 3 workers gives 3, 2 and 2.
    for (qsizetype k = 0; k < candidateList.size(); ++k)
        m_workers.at(int(k % workerCount))->candidates.append(candidateList.at(k));
    // Emptied so that the finish reports can refill it with the compared records.
    candidateList.clear();

    QEventLoop loop;
    connect(this, &CStampSearch::signalCompareEnd, &loop, &QEventLoop::quit);
    for (CLoadThreadImg *worker : std::as_const(m_workers))
        worker->start(QThread::InheritPriority);
    // Blocks in a nested event loop until every worker has reported and signalCompareEnd quits it.
    loop.exec();
}

void CStampSearch::slotThreadBeep()
{
    // One beep per compared candidate, each adding progressStep.
    accumulatedProgress += progressStep;
    setProgress(accumulatedProgress);
    ++comparedCount;
}

void CStampSearch::slotAddMiniImg(const QImage &picture)
{
    emitComparingStatus();
    emit signalMiniImg(picture);
}

void CStampSearch::slotAddImg(const QImage &picture, const QString &pageUrl, const QString &source,
                              const QString &domain, int kind, const CMatchEvidence &evidence)
{
    ++foundCount;
    // While the workers compare, the count grows with the strip: a match arrives after its
    // candidate was shown. The ranking passes the matches through here once more, uncounted.
    if (finishedWorkers < workerCount)
        emitComparingStatus();
    emit signalOutImg(picture, pageUrl, source, domain, kind, evidence);
}

void CStampSearch::emitComparingStatus()
{
    emit signalStatus(text("Comparing stamps.... ") + QString::number(comparedCount) + QLatin1Char('/')
                      + QString::number(candidateTotal) + QLatin1Char('\n') + text("Found ")
                      + QString::number(foundCount) + QStringLiteral("\n\n\n\n"));
}

void CStampSearch::slotThreadFinished(QVector<field_ready> *list)
{
    ++finishedWorkers;
    // Records from the workers are appended in the order their reports arrive.
    candidateList += *list;
    if (finishedWorkers >= workerCount)
        emit signalCompareEnd();
}

// For each site label in order, takes up to maxOut records of that source with a positive score,
// highest first; on a tie the earlier record wins. Taken records get score 0, while records with
// no positive score or an unknown source stay in *candidates. Example: maxOut 2 and Delcampe
// scores 5, 9, 7 give 9 then 7, leaving 5.
QVector<field_ready> CStampSearch::rank(QVector<field_ready> *candidates, int maxOut)
{
    QVector<field_ready> ranked;
    for (const QString &label : HostConfig::siteLabels()) {
        for (int taken = 0; taken < maxOut && !candidates->isEmpty(); ++taken) {
            qsizetype best = -1;
            for (qsizetype i = 0; i < candidates->size(); ++i) {
                const field_ready &record = candidates->at(i);
                if (record.source == label && record.score > 0
                    && (best < 0 || record.score > candidates->at(best).score))
                    best = i;
            }
            if (best < 0)
                break;
            field_ready result = candidates->takeAt(best);
            result.score = 0;
            ranked.append(result);
        }
        if (candidates->isEmpty())
            break;
    }
    return ranked;
}

void CStampSearch::showResults()
{
    if (cancelRequested)
        return;
    // The ranked results replace the strip: it is cleared, then each result is sent again through
    // slotAddImg.
    resultList = rank(&candidateList, m_maxOut);
    if (cancelRequested)
        return;
    emit signalClearResults();
    for (const field_ready &result : std::as_const(resultList))
        slotAddImg(result.image, result.pageUrl, result.source, result.domain, result.kind, result.evidence);
}
