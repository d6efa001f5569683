/*
 * Names the catalogue stamp that an uploaded photo shows. The work runs in three steps:
 * candidates() joins the signature index's shortlist with the visual-word search, compareUpload()
 * verifies them in rounds, and recognise() falls back to quarter turns, a tighter frame and the
 * remaining turns. One Work value is passed through every step. Its pictures map holds each
 * catalogue picture prepared for comparison, so no picture is loaded twice, and budget() caps how
 * many it may hold. Its report gathers the counts that recognise() hands back.
 */
#include "stamprecognizer.h"

#include "stampcatalogue.h"
#include "stampverifier.h"

#include "matching/normalisation.h"

#include <QTransform>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <numeric>
#include <vector>

CStampRecognizer::CStampRecognizer(const CStampCatalogue &catalogue) : m_catalogue(catalogue)
{
}

// Uses the recogniser's own similarity floor and discards the similarities.
QList<int> CStampRecognizer::shortlist(const QImage &upload, int count) const
{
    return shortlist(upload, count, m_similarityFloor, nullptr);
}

// Takes the nearest rows from the signature index when it is usable, or else every row. It scores
// them by full signature similarity and keeps the best `count` in descending order. It then drops
// rows below `floor` from the tail. A count of 0 or less keeps every row and applies no floor.
QList<int> CStampRecognizer::shortlist(const QImage &upload, int count, double floor, QList<double> *similarities) const
{
    const QList<CStampCatalogue::Entry> &entries = m_catalogue.entries();
    const CStampSignature signature = CStampSignature::fromImage(upload);
    std::vector<int> order;
    const CSignatureIndex *index = m_catalogue.signatureIndex();
    const int candidates = std::max(minimumCandidates, candidatesPerShortlisted * count);
    // The index is used only when its row count matches the catalogue, so an index from another
    // catalogue is not searched. It is also skipped when the candidate count would reach the whole
    // catalogue anyway.
    if (count > 0 && index && index->size() == entries.size() && candidates < entries.size()) {
        order = index->search(signature.embedding(), candidates);
    } else {
        order.resize(entries.size());
        std::iota(order.begin(), order.end(), 0);
    }
    // Only the rows in `order` are scored and compared; the -2 fills the slots that are never
    // read.
    std::vector<double> similarity(entries.size(), -2.0);
    for (int n : order)
        similarity[n] = signature.similarity(entries.at(n).signature);
    const size_t kept = count <= 0 ? order.size() : std::min(order.size(), size_t(count));
    std::partial_sort(order.begin(), order.begin() + kept, order.end(),
                      [&similarity](int a, int b) {
                          // Equal similarities rank the lower row first, so the order is stable
                          // from call to call.
                          return similarity[a] > similarity[b] || (similarity[a] == similarity[b] && a < b);
                      });
    QList<int> result(order.begin(), order.begin() + kept);
    if (count > 0) {
        // Since the result descends, trimming from the tail removes exactly the rows under the
        // floor; with 0.9, 0.7, 0.4 and a floor of 0.5, two rows remain.
        while (!result.isEmpty() && similarity[result.last()] < floor)
            result.removeLast();
    }
    if (similarities) {
        similarities->clear();
        for (int n : result)
            similarities->append(similarity[n]);
    }
    return result;
}

// Returns the rows for the first round: the signature shortlist, then the word rows it lacks. It
// sets signatureCount, the leading rows that clear the real floor, which compare() treats as firm
// without the words' inlier count. It sets laterFrom, the position where rows past the words'
// first round begin.
QList<int> CStampRecognizer::candidates(const QImage &upload, QList<int> *wordCandidates,
                                        CVisualWordIndex::Features *features, int *signatureCount, int *laterFrom,
                                        Work &work, QStringList *unreadable) const
{
    QList<double> similarities;
    // The weaker floor lets rows that just miss the real floor still be compared. Because the list
    // descends, the strong rows come first, and signatureCount counts them.
    QList<int> joined = shortlist(upload, m_shortlistSize, std::min(m_similarityFloor, minimumWeakSimilarity),
                                  &similarities);
    *signatureCount = int(std::count_if(similarities.begin(), similarities.end(),
                                        [this](double s) { return s >= m_similarityFloor; }));
    const CVisualWordIndex *words = m_catalogue.wordIndex();
    wordCandidates->clear();
    *laterFrom = int(joined.size());
    // A shortlist of 0 compares every stamp already.
    if (!words || m_shortlistSize <= 0 || words->size() != m_catalogue.size())
        return joined;
    // The signature's candidates are prepared for the comparison on a thread of their own while
    // the words are looked up and the words' first round is prepared after them: the two halves
    // of the first round's work side by side, with no thread waiting on another's share.
    // Within the recognition's budget, like every other preparing.
    qsizetype room = budget() - work.pictures.size();
    QList<int> signatureRows;
    for (int row : joined)
        if (!work.pictures.contains(row) && room-- > 0)
            signatureRows.append(row);
    Pictures early, late;
    QStringList earlyUnreadable;
    // The lambda captures by reference, so get() below must run before `early` and earlyUnreadable
    // leave scope. get() also passes on any exception from that thread.
    std::future<void> preparing =
        std::async(std::launch::async, [&] { prepare(signatureRows, early, &earlyUnreadable, false); });
    *features = CVisualWordIndex::describe(upload);
    const std::vector<CVisualWordIndex::Candidate> found =
        words->search(words->quantise(features->descriptors), wordShortlistSize, minimumWordScore);
    QList<int> wordRows;
    // Rows already given to the other thread are skipped, so the two maps never prepare the same
    // picture.
    for (size_t k = 0; k < found.size() && k < size_t(wordFirstRound); ++k)
        if (!work.pictures.contains(found[k].row) && !signatureRows.contains(found[k].row) && room-- > 0)
            wordRows.append(found[k].row);
    prepare(wordRows, late, unreadable, false);
    preparing.get();
    // Both maps are merged only after the other thread has finished, so work.pictures is never
    // written from two threads at once.
    work.pictures.insert(early);
    work.pictures.insert(late);
    if (unreadable)
        unreadable->append(earlyUnreadable);
    // Recorded only before any comparison round, so a second call on a turned upload leaves the
    // first figure in place.
    if (!found.empty() && work.report.rounds == 0)
        work.report.wordsBest = found.front().score;
    // Appends word rows missing from the shortlist. When the first wordFirstRound word rows have
    // been seen, laterFrom marks the end of the list. For example, with 3 shortlist rows,
    // wordFirstRound 2 and words A, B, C where B is already listed, A gives 4 rows. At C laterFrom
    // becomes 4, and C lands at position 4, alone in the later round.
    for (const CVisualWordIndex::Candidate &candidate : found) {
        if (wordCandidates->size() == wordFirstRound)
            *laterFrom = int(joined.size());
        wordCandidates->append(candidate.row);
        if (!joined.contains(candidate.row))
            joined.append(candidate.row);
    }
    // With no more word rows than the first round takes, every joined row belongs to the first
    // round.
    if (wordCandidates->size() <= wordFirstRound)
        *laterFrom = int(joined.size());
    return joined;
}

namespace {

// The share of the catalogue picture that the upload's compared part covers, as placed.
double coverOf(const CMatchEvidence &evidence, cv::Size picture)
{
    if (evidence.outline.size() != 4 || picture.empty())
        return 0;
    double twiceArea = 0;
    for (int k = 0; k < 4; ++k) {
        const QPointF &a = evidence.outline.at(k), &b = evidence.outline.at((k + 1) % 4);
        twiceArea += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(twiceArea) / 2.0 / (double(picture.width) * picture.height);
}

// Whether the catalogue picture of `picture` size, placed in the upload by the evidence, covers
// the middle of the upload (of `upload` size): the stamp framed, not a neighbour taking up part of
// a loose frame, nor one stamp of a souvenir sheet photographed whole.
bool coversMiddle(const CMatchEvidence &evidence, cv::Size picture, QSize upload)
{
    if (evidence.outline.size() != 4 || picture.empty() || upload.isEmpty())
        return false;
    const QRectF &c = evidence.compared;
    const std::vector<cv::Point2f> compared = {{float(c.left()), float(c.top())}, {float(c.right()), float(c.top())},
                                               {float(c.right()), float(c.bottom())}, {float(c.left()), float(c.bottom())}};
    std::vector<cv::Point2f> outline;
    for (const QPointF &p : evidence.outline)
        outline.emplace_back(float(p.x()), float(p.y()));
    const cv::Mat back = cv::getPerspectiveTransform(outline, compared);
    const std::vector<cv::Point2f> corners = {{0, 0}, {float(picture.width), 0},
                                              {float(picture.width), float(picture.height)}, {0, float(picture.height)}};
    std::vector<cv::Point2f> placed;
    cv::perspectiveTransform(corners, placed, back);
    return cv::pointPolygonTest(placed, cv::Point2f(upload.width() / 2.0f, upload.height() / 2.0f), false) >= 0;
}

// How many cells of a grid x grid division of the compared part hold an inlier.
int spreadOf(const CMatchEvidence &evidence, int grid)
{
    std::vector<bool> hit(size_t(grid * grid), false);
    const QRectF &box = evidence.compared;
    if (box.width() <= 0 || box.height() <= 0)
        return 0;
    for (const QPointF &p : evidence.referencePoints) {
        const int x = std::clamp(int((p.x() - box.left()) / box.width() * grid), 0, grid - 1);
        const int y = std::clamp(int((p.y() - box.top()) / box.height() * grid), 0, grid - 1);
        hit[size_t(y * grid + x)] = true;
    }
    return int(std::count(hit.begin(), hit.end(), true));
}

} // namespace

// Prepares every listed row not yet in `pictures`, each once. A picture that does not read is
// still inserted, so it is not loaded again. Its path is reported once, in the order of the rows.
void CStampRecognizer::prepare(const QList<int> &rows, Pictures &pictures, QStringList *unreadable,
                               bool sideBySide) const
{
    QList<int> missing;
    for (int row : rows)
        if (!pictures.contains(row) && !missing.contains(row))
            missing.append(row);
    // Each picture writes only its own slot, so the ranges need no locking. The map is filled
    // afterwards on the calling thread.
    std::vector<CStampMatcher::Candidate> done(size_t(missing.size()));
    std::vector<char> unread(size_t(missing.size()), 0);
    // Each range makes its own CSurf, so threads never share one.
    const auto prepareRange = [&](const cv::Range &range) {
        CSurf surf;
        for (int k = range.start; k < range.end; ++k) {
            const QImage picture = m_catalogue.entries().at(missing.at(k)).loadPicture();
            unread[size_t(k)] = picture.isNull();
            done[size_t(k)] = CStampMatcher::prepareCandidate(toColorImage(picture), surf);
        }
    };
    // A recognition on an idle server gets every core; on a busy one OpenCV's pool is shared by
    // the recognitions in flight, each of which waits only for its own pictures.
    if (sideBySide)
        cv::parallel_for_(cv::Range(0, int(missing.size())), prepareRange, double(missing.size()));
    else
        prepareRange(cv::Range(0, int(missing.size())));
    for (int k = 0; k < missing.size(); ++k) {
        if (unread[size_t(k)] && unreadable)
            unreadable->append(m_catalogue.entries().at(missing.at(k)).picturePath());
        pictures.insert(missing.at(k), std::move(done[size_t(k)]));
    }
}

// Admits new rows until the recognition's budget is spent. The failing check still decrements
// room, so room ends below 0 only when a row was refused. For example, with 1 place left and two
// new rows, the first takes it, the second makes room -1, and overBudget is set.
void CStampRecognizer::prepare(const QList<int> &rows, Work &work, QStringList *unreadable) const
{
    QList<int> allowed;
    qsizetype room = budget() - work.pictures.size();
    for (int row : rows) {
        if (work.pictures.contains(row) || allowed.contains(row))
            continue;
        if (room-- <= 0)
            break;
        allowed.append(row);
    }
    work.report.overBudget |= room < 0;
    prepare(allowed, work.pictures, unreadable);
}

// Verifies each prepared candidate against the upload, filters the accepted ones by cover, centre
// and the pass's firmness rule, and ranks them. The coarse pass uses CStampMatcher::referenceSide.
// The fine pass uses fineReferenceSide and may admit only its single best match on a clearer rule.
// Candidate position n matters: the first signatureCount rows are the signature's strong ones.
QList<CStampRecognizer::Match> CStampRecognizer::compare(const QImage &upload, const QList<int> &candidates,
                                                         int signatureCount, bool fine, Work &work,
                                                         QStringList *unreadable) const
{
    struct Passed
    {
        Match match;
        int inliers;
        bool firm; // passed the rule of its pass on its own
        int pairs, agreeingCells, cells, spread;
    };
    std::vector<Passed> passed;
    CStampVerifier verifier;
    // A reference that cannot be set ends the pass before anything is prepared or counted as a
    // round.
    if (!verifier.setReference(upload, fine ? fineReferenceSide : CStampMatcher::referenceSide))
        return {};
    prepare(candidates, work, unreadable);
    ++work.report.rounds;
    for (int n = 0; n < candidates.size(); ++n) {
        const auto prepared = work.pictures.constFind(candidates.at(n));
        if (prepared == work.pictures.constEnd())
            continue; // past the recognition's budget
        const CStampMatcher::Candidate &candidate = *prepared;
        int score = 0;
        ++work.report.compared;
        work.report.fineCompared += fine;
        const bool accepted = verifier.compare(candidate, &score);
        // Only the first round's best placement is kept, whether or not the candidate is accepted.
        if (work.report.rounds == 1)
            work.report.firstRoundInliers = std::max(work.report.firstRoundInliers, verifier.placedInliers());
        if (!accepted) {
            // A sister is remembered when it is placed as firmly as the pass asks of a match.
            const CStampMatcher::Likeness &likeness = verifier.likeness();
            // Only the first sister is remembered. In the coarse pass a sister from the
            // signature's strong rows counts without the words' inlier count.
            if (verifier.lastWasSister() && work.report.sister < 0
                && (fine ? likeness.inliers >= minimumFineInliers
                         : n < signatureCount || likeness.inliers >= minimumWordInliers)) {
                work.report.sister = candidates.at(n);
                work.report.difference = verifier.lastStage();
            }
            continue;
        }
        const CMatchEvidence &evidence = verifier.evidence();
        // Drops a match that covers too little of its picture or does not contain the upload's
        // centre.
        if (coverOf(evidence, candidate.size) < minimumCover || !coversMiddle(evidence, candidate.size, upload.size()))
            continue;
        const bool firm = fine ? evidence.inliers >= minimumFineInliers
                                     && evidence.inliers >= minimumFineInlierShare * evidence.pairs
                               : n < signatureCount || evidence.inliers >= minimumWordInliers;
        // In the coarse pass a match that is not firm is dropped. In the fine pass it stays, so
        // the best one may still be promoted below.
        if (!firm && !fine)
            continue;
        passed.push_back({{candidates.at(n), score}, evidence.inliers, firm, evidence.pairs, evidence.agreeingCells,
                          evidence.cells, spreadOf(evidence, spreadGrid)});
    }
    // Best first; equal scores keep the first filter's order. The fine grid's cells say less
    // between look-alikes than the inliers do, so those rank the fine comparison's matches.
    std::stable_sort(passed.begin(), passed.end(), [fine](const Passed &a, const Passed &b) {
        return fine ? a.inliers > b.inliers : a.match.score > b.match.score;
    });
    // A coarse match with at least clearlyMoreInliers times the top match's inliers moves to the
    // front. rotate keeps the others in order.
    if (!fine && passed.size() > 1) {
        const auto most = std::max_element(passed.begin(), passed.end(),
                                           [](const Passed &a, const Passed &b) { return a.inliers < b.inliers; });
        if (most->inliers >= clearlyMoreInliers * passed.front().inliers)
            std::rotate(passed.begin(), most, most + 1);
    }
    // The fine pass names nothing unless its best beats the runner-up by fineMargin. For example,
    // 30 inliers against 22 are refused by any margin above about 1.36. A best that was not firm
    // may then pass on spread together with either its inlier count and share or its grid
    // agreement.
    if (fine && !passed.empty()) {
        Passed &best = passed.front();
        const int next = passed.size() > 1 ? passed.at(1).inliers : 0;
        if (best.inliers < fineMargin * next)
            return {};
        if (!best.firm)
            best.firm = best.spread >= clearSpreadCells
                && ((best.inliers >= clearInliers && best.inliers >= clearInlierShare * best.pairs)
                    || (best.inliers >= clearAgreementInliers && best.agreeingCells >= clearAgreement * best.cells));
    }
    QList<Match> matches;
    for (const Passed &p : passed) {
        if (p.firm)
            matches.append(p.match);
    }
    // Only firm matches are returned, at most maxMatches of them.
    if (matches.size() > maxMatches)
        matches.resize(maxMatches);
    return matches;
}

// Pairs the upload's features with the stamp's strongest ones and votes each pair's orientation
// difference into quarter turns. For example, −90° gives lround(−1) = −1, and the double modulo
// maps it to 3; 170° gives 2; 44° gives 0. A row past the budget gives no votes.
std::array<int, 4> CStampRecognizer::turnVotes(const CVisualWordIndex::Features &features, int row,
                                               Work &work) const
{
    prepare({row}, work, nullptr);
    std::array<int, 4> votes{};
    const auto prepared = work.pictures.constFind(row);
    if (prepared == work.pictures.constEnd())
        return votes;
    const CVisualWordIndex::Features stamp = CVisualWordIndex::strongest(*prepared);
    for (const auto &[i, j] : CStampMatcher::collectPairs(features.keypoints, features.descriptors, stamp.keypoints,
                                                         stamp.descriptors)) {
        const double turn = features.keypoints[size_t(i)].angle - stamp.keypoints[size_t(j)].angle;
        ++votes[size_t((int(std::lround(turn / 90.0)) % 4 + 4) % 4)];
    }
    return votes;
}

// On a tie max_element picks the lowest turn. A turn needs both an absolute count and a share of
// all votes; otherwise the result is −1.
int CStampRecognizer::ownTurn(const std::array<int, 4> &votes)
{
    const int total = std::accumulate(votes.begin(), votes.end(), 0);
    const int best = int(std::max_element(votes.begin(), votes.end()) - votes.begin());
    const int agree = votes[size_t(best)];
    return agree >= minimumOwnTurnVotes && agree >= minimumOwnTurnShare * total ? best : -1;
}

// Sums the votes of the first turnCandidates word rows. It lists each row whose own votes decide a
// turn under that turn. A summed best wins only with minimumTurnVotes and a strict majority. For
// example, 12, 7, 27 and 8 give 27 of 54, which is not a majority. Otherwise the turn of the row
// with the strongest own agreement is used, or 0 when no row has one.
int CStampRecognizer::quarterTurns(const CVisualWordIndex::Features &features, const QList<int> &rows,
                                   std::array<QList<int>, 4> *agreeing, Work &work) const
{
    std::array<int, 4> votes{};
    int ownTurns = 0, ownStrongest = 0;
    const QList<int> first = rows.mid(0, turnCandidates);
    // Prepares the rows together, so each turnVotes() call below finds its picture ready.
    prepare(first, work, nullptr);
    for (int row : first) {
        const std::array<int, 4> own = turnVotes(features, row, work);
        const int turn = ownTurn(own);
        if (turn >= 0) {
            (*agreeing)[size_t(turn)].append(row);
            // With equal strength the earlier row's turn stays.
            if (own[size_t(turn)] > ownStrongest) {
                ownStrongest = own[size_t(turn)];
                ownTurns = turn;
            }
        }
        for (size_t k = 0; k < 4; ++k)
            votes[k] += own[k];
    }
    const int total = std::accumulate(votes.begin(), votes.end(), 0);
    const int best = int(std::max_element(votes.begin(), votes.end()) - votes.begin());
    return votes[size_t(best)] >= minimumTurnVotes && 2 * votes[size_t(best)] > total ? best : ownTurns;
}

// Crops the upload to the keypoints whose pairs with the words' best agree on no turn. The box is
// grown by framingMargin of its longer side and scaled from keypoint coordinates to the upload. It
// returns null when too few keypoints agree, or when the frame still covers more than
// maximumFramedShare of the upload.
QImage CStampRecognizer::framedToPairs(const QImage &upload, const CVisualWordIndex::Features &features, int row,
                                       Work &work) const
{
    if (features.keypoints.empty() || upload.isNull())
        return {};
    prepare({row}, work, nullptr);
    const auto prepared = work.pictures.constFind(row);
    if (prepared == work.pictures.constEnd())
        return {};
    const CVisualWordIndex::Features stamp = CVisualWordIndex::strongest(*prepared);
    std::vector<cv::Point2f> points;
    for (const auto &[i, j] : CStampMatcher::collectPairs(features.keypoints, features.descriptors, stamp.keypoints,
                                                         stamp.descriptors)) {
        const double turn = features.keypoints[size_t(i)].angle - stamp.keypoints[size_t(j)].angle;
        if ((int(std::lround(turn / 90.0)) % 4 + 4) % 4 == 0)
            points.push_back(features.keypoints[size_t(i)].pt);
    }
    if (int(points.size()) < minimumOwnTurnVotes)
        return {};
    // The keypoints were found at a shorter side of 256 pixels.
    const double k = std::min(upload.width(), upload.height()) / 256.0;
    const cv::Rect2f box = cv::boundingRect(points);
    const double grow = framingMargin * std::max(box.width, box.height);
    const QRect frame = QRect(QPoint(int((box.x - grow) * k), int((box.y - grow) * k)),
                              QPoint(int((box.x + box.width + grow) * k), int((box.y + box.height + grow) * k)))
                            .intersected(upload.rect());
    if (double(frame.width()) * frame.height() > maximumFramedShare * upload.width() * upload.height())
        return {};
    return upload.copy(frame);
}

// Places both rows under the fine reference. A row that is unprepared, rejected or covering too
// little counts 0 inliers. The rival outplaces the answer only with strictly more inliers; the
// centre test is not applied here.
bool CStampRecognizer::outplaced(const QImage &upload, int answer, int rival, Work &work) const
{
    CStampVerifier verifier;
    if (!verifier.setReference(upload, fineReferenceSide))
        return false;
    prepare({answer, rival}, work, nullptr);
    const auto inliers = [&verifier, &work](int row) {
        const auto prepared = work.pictures.constFind(row);
        int score = 0;
        if (prepared == work.pictures.constEnd() || !verifier.compare(*prepared, &score)
            || coverOf(verifier.evidence(), prepared->size) < minimumCover)
            return 0;
        return verifier.evidence().inliers;
    };
    return inliers(rival) > inliers(answer);
}

// Runs a coarse pass over the first round, then over the later rows with signatureCount 0, so
// those need the words' inlier count. The fine pass over every candidate comes last, and its
// result is returned without the rival check. A coarse result is declined when the words' best is
// not among its matches yet places more inliers than the first match.
QList<CStampRecognizer::Match> CStampRecognizer::compareUpload(const QImage &upload, const QList<int> &candidates,
                                                               int signatureCount, int laterFrom, int wordsBest,
                                                               bool *declined, Work &work,
                                                               QStringList *unreadable) const
{
    *declined = false;
    QList<Match> matches = compare(upload, candidates.mid(0, laterFrom), signatureCount, false, work, unreadable);
    if (matches.isEmpty() && laterFrom < candidates.size())
        matches = compare(upload, candidates.mid(laterFrom), 0, false, work, unreadable);
    if (matches.isEmpty())
        return compare(upload, candidates, signatureCount, true, work, unreadable);
    const auto passed = [&matches](int row) {
        return std::any_of(matches.begin(), matches.end(), [row](const Match &m) { return m.index == row; });
    };
    if (wordsBest >= 0 && !passed(wordsBest) && outplaced(upload, matches.first().index, wordsBest, work)) {
        *declined = true;
        return {};
    }
    return matches;
}

// Clears the sister once a stamp is named, and records the round that named it and the pictures
// prepared.
QList<CStampRecognizer::Match> CStampRecognizer::recognise(const QImage &upload, QStringList *unreadable,
                                                           Report *report) const
{
    Work work;
    QList<Match> matches = recognise(upload, work, unreadable);
    work.report.prepared = int(work.pictures.size());
    if (!matches.isEmpty())
        work.report.namedInRound = work.report.rounds;
    if (!matches.isEmpty())
        work.report.sister = -1;
    if (report)
        *report = work.report;
    return matches;
}

// Tries the upload as given, then turned upright by the keypoints' votes, then framed to the
// words' best, then each remaining quarter turn. Every step shares one Work, so pictures prepared
// earlier are reused and the budget covers them all.
QList<CStampRecognizer::Match> CStampRecognizer::recognise(const QImage &upload, Work &work,
                                                           QStringList *unreadable) const
{
    QList<int> wordCandidates;
    CVisualWordIndex::Features features;
    int signatureCount = 0, laterFrom = 0;
    bool declined = false;
    const QList<int> first =
        candidates(upload, &wordCandidates, &features, &signatureCount, &laterFrom, work, unreadable);
    QList<Match> matches = compareUpload(upload, first, signatureCount, laterFrom, wordCandidates.value(0, -1),
                                         &declined, work, unreadable);
    // Without word candidates there are no pairs to decide a turn.
    if (!matches.isEmpty() || declined || wordCandidates.isEmpty())
        return matches;
    // The comparison takes only uploads turned a little; one turned by a quarter, a half or three
    // quarters is turned back by what its keypoints' orientations say, and compared again.
    std::array<QList<int>, 4> agreeing;
    const int turns = quarterTurns(features, wordCandidates, &agreeing, work);
    // rotate(−90·turns) turns the upload back by the voted quarter turns.
    const QImage upright = turns != 0 ? upload.transformed(QTransform().rotate(-90.0 * turns)) : upload;
    QList<int> uprightWords = wordCandidates;
    CVisualWordIndex::Features uprightFeatures = features;
    if (turns != 0) {
        const QList<int> again =
            candidates(upright, &uprightWords, &uprightFeatures, &signatureCount, &laterFrom, work, unreadable);
        matches = compareUpload(upright, again, signatureCount, laterFrom, uprightWords.value(0, -1), &declined,
                                work, unreadable);
        if (!matches.isEmpty() || declined)
            return matches;
    }
    // Framed loosely, the album around the stamp may fill so much of the compared part that the
    // grid disagrees: framed to the stamp, the upload is compared again with the words' best.
    if (!uprightWords.isEmpty()) {
        // Framing uses the upright upload's own features and words.
        const QImage framed = framedToPairs(upright, uprightFeatures, uprightWords.first(), work);
        if (!framed.isNull()) {
            // With signatureCount 0 the single row needs the words' inlier count.
            matches = compare(framed, uprightWords.mid(0, 1), 0, false, work, unreadable);
            if (!matches.isEmpty())
                return matches;
        }
    }
    // The turns that the pairs did not decide on: the stamp may be one the words rank lower (whose
    // own pairs agree on a turn), one they miss but the signature of the upload so turned finds, or
    // the words' best itself, whose pairs scatter over the turns (a half-turned photo's true stamp
    // gave 12, 7, 27 and 8 pairs). No agreement of many pairs stands behind such a turn, so a stamp
    // needs the words' inliers.
    const QList<int> later = wordCandidates.mid(turnCandidates);
    prepare(later, work, nullptr);
    for (int row : later) {
        const int turn = ownTurn(turnVotes(features, row, work));
        if (turn > 0)
            agreeing[size_t(turn)].append(row);
    }
    // Tries each quarter turn not tried above, all three when the vote chose 0. Each uses the
    // turned upload's shortlist plus the rows that agree on that turn and the words' best. Every
    // row is compared with signatureCount 0, so it must reach the words' inlier count.
    for (int t = 1; t < 4; ++t) {
        if (t == turns)
            continue;
        const QImage turned = upload.transformed(QTransform().rotate(-90.0 * t));
        QList<int> rows =
            shortlist(turned, m_shortlistSize, std::min(m_similarityFloor, minimumWeakSimilarity), nullptr);
        for (int row : agreeing[size_t(t)] + wordCandidates.mid(0, 1)) {
            if (!rows.contains(row))
                rows.append(row);
        }
        if (rows.isEmpty())
            continue;
        matches = compare(turned, rows, 0, false, work, unreadable);
        if (!matches.isEmpty())
            return matches;
    }
    return {};
}
