/*
 * Draws synthetic album pages, stock pages and single stamps together with the true boxes of every
 * stamp and label. A background is painted by kind, and each stamp from CStampGenerator is cut
 * from its own ground by a flood-fill mask, optionally turned, and pasted through that mask.
 * page() lays the stamps out in rows and columns and adds slips, light, noise and JPEG. Each
 * public entry seeds its own cv::RNG from its seed, and the draws come in a fixed order, so
 * adding, removing or reordering a draw changes every later picture for the same options.
 */
#include "albumpagegenerator.h"

#include "stampgenerator.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

cv::Mat drawBackground(CAlbumPageGenerator::Background kind, cv::Size size, cv::RNG &rng)
{
    cv::Mat page(size, CV_8UC3);
    switch (kind) {
    case CAlbumPageGenerator::DarkStockPage:
        page.setTo(cv::Scalar(24, 24, 26));
        break;
    case CAlbumPageGenerator::LightAlbumPage: {
        page.setTo(cv::Scalar(206, 222, 230));
        // Grid spacing is a 120th of the width but never under 8 pixels: 2000 wide gives 16.
        const int step = std::max(8, size.width / 120);
        for (int x = 0; x < size.width; x += step)
            cv::line(page, {x, 0}, {x, size.height}, cv::Scalar(196, 212, 220), 1);
        for (int y = 0; y < size.height; y += step)
            cv::line(page, {0, y}, {size.width, y}, cv::Scalar(196, 212, 220), 1);
        break;
    }
    case CAlbumPageGenerator::Table: {
        // Wood: grain lines that wander a little, in browns.
        page.setTo(cv::Scalar(70, 110, 150));
        // A third of the height in grain lines: 500 lines on a 1500-high page.
        for (int k = 0; k < size.height / 3; ++k) {
            const int y = rng.uniform(0, size.height);
            const double shade = rng.uniform(-30.0, 30.0);
            std::vector<cv::Point> line;
            // Points every width/40 pixels, at least 20: 2000 wide gives 41 points from 0 to 2000.
            for (int x = 0; x <= size.width; x += std::max(20, size.width / 40))
                line.emplace_back(x, y + int(10 * std::sin(x * 0.004 + k)));
            // The scalar is BGR: the shade moves green and red fully and blue by 0.6.
            cv::polylines(page, line, false, cv::Scalar(70 + shade * 0.6, 110 + shade, 150 + shade),
                          rng.uniform(1, 4), cv::LINE_AA);
        }
        cv::GaussianBlur(page, page, cv::Size(3, 3), 0);
        break;
    }
    }
    return page;
}

// Pastes `picture` where `mask` is set, with its top-left corner at `at`, cut to the page.
void paste(cv::Mat &page, const cv::Mat &picture, const cv::Mat &mask, cv::Point at)
{
    // The target is clipped to the page, so a stamp that runs past an edge keeps only its inside
    // part.
    const cv::Rect target = cv::Rect(at, picture.size()) & cv::Rect(cv::Point(), page.size());
    if (target.empty())
        return;
    // The same region in the picture's own coordinates: at (-10, 5) clips to target (0, 5), so the
    // source starts at (10, 0).
    const cv::Rect source(target.tl() - at, target.size());
    // Only paper pixels are copied; the page shows through the perforation holes.
    picture(source).copyTo(page(target), mask(source));
}

} // namespace

void CAlbumPageGenerator::cutOut(int seed, cv::Size size, bool imperforate, cv::Mat &stamp, cv::Mat &mask)
{
    stamp = CStampGenerator::stamp(seed, size);
    // The page colour around the paper and inside the holes is one region touching the corner.
    cv::Mat flooded = stamp.clone();
    // floodFill's mask must be two pixels wider and taller than the image, hence the one-pixel
    // offset below.
    cv::Mat fillMask = cv::Mat::zeros(stamp.rows + 2, stamp.cols + 2, CV_8U);
    // A 4-connected fill within 6 per channel, writing 255 into the mask only; `flooded` itself
    // stays unchanged.
    cv::floodFill(flooded, fillMask, cv::Point(0, 0), cv::Scalar(), nullptr, cv::Scalar::all(6),
                  cv::Scalar::all(6), 4 | cv::FLOODFILL_MASK_ONLY | (255 << 8));
    // Inverted, so the paper is 255 and the ground and the holes reached from the corner are 0.
    mask = 255 - fillMask(cv::Rect(1, 1, stamp.cols, stamp.rows));
    if (imperforate) {
        // Cut inside the holes, so the edge is straight paper.
        const int side = std::min(size.width, size.height);
        // At least 3 pixels, else side/22: a 300-pixel side cuts 13 from each edge.
        const int inset = std::max(3, side / 22);
        const cv::Rect cut(inset, inset, stamp.cols - 2 * inset, stamp.rows - 2 * inset);
        // The paper colour is taken from a 2 x 4 patch just inside the cut, at the middle of the
        // left side.
        const cv::Scalar paper = cv::mean(stamp(cv::Rect(inset, stamp.rows / 2 - 2, 2, 4)));
        // Ground pixels take the paper colour, so any hole left within the cut reads as paper.
        stamp.setTo(paper, 255 - mask);
        stamp = stamp(cut).clone();
        mask = cv::Mat(stamp.size(), CV_8U, cv::Scalar(255));
    } else {
        // Keep the teeth: the mask bounds the paper.
        const cv::Rect box = cv::boundingRect(mask);
        stamp = stamp(box).clone();
        mask = mask(box).clone();
    }
}

namespace {

void turn(cv::Mat &stamp, cv::Mat &mask, double degrees)
{
    if (degrees == 0)
        return;
    // Rotation about the centre; the two shifts below move the turned stamp into a canvas sized to
    // its bounding box, so no corner is cut off (100 x 100 at 45 degrees becomes 142 x 142).
    const cv::Point2f centre(stamp.cols / 2.0f, stamp.rows / 2.0f);
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, 1.0);
    const cv::Rect2f bounds = cv::RotatedRect(centre, stamp.size(), float(degrees)).boundingRect2f();
    m.at<double>(0, 2) += bounds.width / 2.0 - centre.x;
    m.at<double>(1, 2) += bounds.height / 2.0 - centre.y;
    const cv::Size out(int(std::ceil(bounds.width)), int(std::ceil(bounds.height)));
    // The stamp's border is replicated, but the mask's is 0, so the new corners stay transparent.
    cv::warpAffine(stamp, stamp, m, out, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::warpAffine(mask, mask, m, out, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    // Interpolation blurs the mask's edge; this makes it 0 or 255 again for the masked copy.
    cv::threshold(mask, mask, 127, 255, cv::THRESH_BINARY);
}

// A slip of paper with a few words written by hand: wandering strokes in ink.
cv::Mat label(cv::Size size, cv::RNG &rng)
{
    cv::Mat slip(size, CV_8UC3, cv::Scalar(rng.uniform(225, 245), rng.uniform(235, 250), rng.uniform(240, 252)));
    const cv::Scalar ink(rng.uniform(90, 140), rng.uniform(30, 60), rng.uniform(20, 50));
    // cv::RNG::uniform excludes its upper bound: 1 to 3 words.
    const int words = rng.uniform(1, 4);
    int x = size.width / 8;
    const int base = size.height * 2 / 3;
    // No word starts past seven eighths of the width.
    for (int w = 0; w < words && x < size.width * 7 / 8; ++w) {
        std::vector<cv::Point> stroke;
        const int letters = rng.uniform(3, 8);
        for (int l = 0; l < letters * 4; ++l) {
            x += std::max(1, size.height / 14);
            // Four points per letter; the second rises up to half the height, the others stay low.
            const int h = (l % 4 == 1) ? rng.uniform(size.height / 5, size.height / 2) : rng.uniform(0, size.height / 6);
            stroke.emplace_back(x, base - h);
        }
        cv::polylines(slip, stroke, false, ink, std::max(1, size.height / 25), cv::LINE_AA);
        x += size.height / 3;
    }
    return slip;
}

} // namespace

cv::Mat CAlbumPageGenerator::handwrittenLabel(cv::Size size, int seed)
{
    // The seed goes through uint32_t first, so negative seeds map to fixed, distinct generators.
    cv::RNG rng(0x1abe1ULL + 7919ULL * uint64_t(uint32_t(seed)));
    return label(size, rng);
}

CAlbumPageGenerator::Page CAlbumPageGenerator::page(const Options &options)
{
    if (options.onTable) {
        // The page, smaller, on a light grey table with a margin of table on every side.
        Options inner = options;
        inner.onTable = false;
        // The inner page skips JPEG so the picture is compressed only once, after the table is
        // added.
        inner.jpegQuality = 0;
        // 85% of the size: 2000 x 1500 gives 1700 x 1275 at (150, 75), leaving twice as much table
        // below as above.
        inner.size = cv::Size(options.size.width * 17 / 20, options.size.height * 17 / 20);
        Page onPage = page(inner);
        const cv::Point at((options.size.width - inner.size.width) / 2, (options.size.height - inner.size.height) / 3);
        Page result;
        result.picture = cv::Mat(options.size, CV_8UC3, cv::Scalar(196, 200, 204));
        onPage.picture.copyTo(result.picture(cv::Rect(at, inner.size)));
        for (const cv::Rect &r : onPage.stamps)
            result.stamps.push_back(r + at);
        for (const cv::Rect &r : onPage.labels)
            result.labels.push_back(r + at);
        // Noise again over the whole picture, so the table is grainy too.
        result.picture = CStampGenerator::noisy(result.picture, 2.0, options.seed);
        if (options.jpegQuality > 0)
            result.picture = CStampGenerator::jpeg(result.picture, int(options.jpegQuality));
        return result;
    }
    cv::RNG rng(0xa1b0ULL + 7919ULL * uint64_t(uint32_t(options.seed)));
    Page result;
    const cv::Size size = options.size;
    result.picture = drawBackground(options.background, size, rng);
    cv::Mat &page = result.picture;

    // Rows and columns are at least 1, so the divisions below never divide by zero.
    const int rows = std::max(1, options.rows), columns = std::max(1, options.columns);
    const double rowHeight = double(size.height) / rows;
    const double columnWidth = double(size.width) / columns;
    for (int r = 0; r < rows; ++r) {
        // Labels take a quarter of the stamp height: a 500-pixel row at fill 0.7 gives 350, or 262
        // with labels.
        const int stampHeight = int(rowHeight * options.fill * (options.labels ? 0.75 : 1.0));
        const int top = int(r * rowHeight + rowHeight * 0.08);
        if (options.background == DarkStockPage) {
            // The clear strip that holds the row: a slightly lighter band with a glossy upper edge.
            const cv::Rect strip(0, top + stampHeight / 3, size.width, stampHeight * 2 / 3 + rowHeight * 0.05);
            // The band is a view into the page, so += brightens the page itself; the intersection
            // keeps it inside.
            cv::Mat band = page(strip & cv::Rect(cv::Point(), size));
            band += cv::Scalar(14, 14, 14);
            cv::line(page, {0, strip.y}, {size.width, strip.y}, cv::Scalar(120, 120, 125), std::max(1, size.height / 600));
        }
        // Stamps in a row: shifted so that neighbours touch or overlap when asked.
        int x = int(columnWidth * 0.1);
        for (int c = 0; c < columns; ++c) {
            // Each cell gets its own stamp number: seed 1 with four columns gives 100 to 111.
            const int seed = options.seed * 100 + r * columns + c;
            const double aspect = rng.uniform(0.7, 1.4);
            // Capped at 90% of a column so stamps in the grid layout never meet.
            const int stampWidth = std::min(int(stampHeight * aspect), int(columnWidth * 0.9));
            cv::Mat stamp, mask;
            // Straight-cut when asked, otherwise on alternate cells of a checkerboard.
            cutOut(seed, cv::Size(stampWidth, stampHeight), options.imperforate || (c + r) % 2 == 1, stamp, mask);
            // With maxTurn 0 no number is drawn, so the later draws differ from a turned page's.
            turn(stamp, mask, options.maxTurn == 0 ? 0 : rng.uniform(-options.maxTurn, options.maxTurn));
            // Lit a little differently, as stamps under a strip are.
            stamp.convertTo(stamp, -1, rng.uniform(0.85, 1.05), rng.uniform(-10, 5));
            // Centred on the stamp height; a turned stamp taller than that starts above `top`.
            const cv::Point at(x, top + (stampHeight - stamp.rows) / 2);
            paste(page, stamp, mask, at);
            // The box is the turned stamp's upright bounds clipped to the page, not the outline of
            // its paper.
            result.stamps.push_back(cv::Rect(at, stamp.size()) & cv::Rect(cv::Point(), size));
            // Overlapping advances by the width less max(2, width/25), about 4% overlap; touching
            // by the full width; otherwise to the next column's start.
            if (options.overlapping)
                x += stamp.cols - std::max(2, stamp.cols / 25);
            else if (options.touching)
                x += stamp.cols;
            else
                x = int((c + 1) * columnWidth + columnWidth * 0.1);
        }
        if (options.labels) {
            const cv::Size slipSize(int(columnWidth * 0.8), std::max(12, int(rowHeight * 0.13)));
            // The slip of row r sits under column r modulo the column count, so the rows' slips
            // step across the page.
            const cv::Point at(int(columnWidth * (0.2 + (r % columns))), int(top + stampHeight + rowHeight * 0.04));
            const cv::Mat slip = label(slipSize, rng);
            paste(page, slip, cv::Mat(slip.size(), CV_8U, cv::Scalar(255)), at);
            result.labels.push_back(cv::Rect(at, slip.size()) & cv::Rect(cv::Point(), size));
        }
    }
    // The light of a room: brighter on one side, and the grain of a phone camera.
    page = CStampGenerator::lit(page, 1.0, 0, rng.uniform(-25.0, 25.0));
    page = CStampGenerator::noisy(page, 3.0, options.seed);
    if (options.jpegQuality > 0)
        page = CStampGenerator::jpeg(page, int(options.jpegQuality));
    return result;
}

CAlbumPageGenerator::Page CAlbumPageGenerator::single(int seed, Background kind, double margin, double degrees)
{
    cv::RNG rng(0x5117ULL + 7919ULL * uint64_t(uint32_t(seed)));
    cv::Mat stamp, mask;
    // Each side 260 to 419 pixels; every third seed is straight-cut.
    cutOut(seed, cv::Size(rng.uniform(260, 420), rng.uniform(260, 420)), seed % 3 == 0, stamp, mask);
    turn(stamp, mask, degrees);
    // The margin scales with the turned stamp's size; the picture is the stamp plus twice the
    // margin.
    const cv::Point at(int(stamp.cols * margin), int(stamp.rows * margin));
    Page result;
    result.picture = drawBackground(kind, cv::Size(stamp.cols + 2 * at.x, stamp.rows + 2 * at.y), rng);
    paste(result.picture, stamp, mask, at);
    result.stamps.push_back(cv::Rect(at, stamp.size()));
    // A single stamp is always noised at 3 and compressed at quality 85.
    result.picture = CStampGenerator::jpeg(CStampGenerator::noisy(result.picture, 3.0, seed), 85);
    return result;
}

cv::Mat CAlbumPageGenerator::background(Background kind, cv::Size size, int seed)
{
    cv::RNG rng(0xb6cdULL + 7919ULL * uint64_t(uint32_t(seed)));
    return drawBackground(kind, size, rng);
}
