/*
 * Builds synthetic photographs of stamps lying on a ground (stock sheets, an album page, a table,
 * a scanner bed, a card, felt), each with the boxes of the stamps that show in full, those that
 * show in part, and the distractors. scene() seeds one cv::RNG from the options, draws the ground,
 * and lays items onto a Canvas through layRows, layScattered or blockItem. The Canvas keeps, for
 * each pixel, which stamp owns it, so an item laid later hides what lies under it. photograph()
 * then applies light, a camera homography and noise to both picture and owners, and finish()
 * projects every outline through that homography and sorts it by how much of it still shows. Every
 * random choice in this file is drawn from that one RNG in a fixed order, so moving or adding a
 * draw changes every scene that follows it.
 */
#include "stampscenegenerator.h"

#include "albumpagegenerator.h"
#include "stampgenerator.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

using Outline = std::vector<cv::Point2f>;

// Something laid on the ground: its picture, the mask of what of it is there (perforation holes
// and the space around a triangle are not), and for stamps the outline of each stamp it holds with
// a map of which pixel belongs to which (a block holds several).
struct Item
{
    // The picture and the mask have the same size. The mask is 255 where the item is present and 0
    // elsewhere, and it alone decides which pixels lay() copies onto the canvas.
    cv::Mat picture, mask;
    cv::Mat owners;                 // CV_16U: 0 none, k the k-th outline's stamp
    std::vector<Outline> outlines;  // in the item's pixels
};

// Corners run clockwise from the origin and sit at the full width and height, as the cell outlines
// in blockItem do, rather than at the last pixel index.
Outline rectOutline(cv::Size size)
{
    const float w = float(size.width), h = float(size.height);
    return {{0, 0}, {w, 0}, {w, h}, {0, h}};
}

// Owners start at zero. Only a stamp gets owner 1 under its mask and one outline over the whole
// picture. An item built with stamp false has no outline, so lay() adds no ground truth for it
// unless the caller adds some, as triangleItem does.
Item plainItem(const cv::Mat &picture, const cv::Mat &mask, bool stamp)
{
    Item item{picture, mask, cv::Mat(picture.size(), CV_16U, cv::Scalar(0)), {}};
    if (stamp) {
        item.owners.setTo(1, mask);
        item.outlines.push_back(rectOutline(picture.size()));
    }
    return item;
}

// Wraps the double overload of cv::RNG::uniform, which returns a value in [low, high), so integer
// arguments cannot pick the integer overload by accident.
double uniform(cv::RNG &rng, double low, double high)
{
    return rng.uniform(low, high);
}

// True with probability p, because the draw lies in [0, 1). A p of 0 is never true and a p of 1 is
// always true.
bool chance(cv::RNG &rng, double p)
{
    return rng.uniform(0.0, 1.0) < p;
}

// A photograph printed as a stamp's picture: a random part of it, its colours a little flattened
// as print flattens them.
void printPhotograph(cv::Mat &canvas, const cv::Rect &area, const cv::Mat &photo, cv::RNG &rng)
{
    // Too small an area or no photograph leaves the canvas as it is.
    if (photo.empty() || area.width < 8 || area.height < 8)
        return;
    // The crop is given the target's aspect so that resizing does not stretch it. For an area of
    // 100x50 (aspect 2) and a 400x300 photo with a factor of 0.5, w is 200 and h is 100. When h
    // would exceed the photo, h is set to the full height and w is scaled down to match.
    const double aspect = double(area.width) / area.height;
    int w = int(photo.cols * uniform(rng, 0.35, 1.0)), h = int(w / aspect);
    if (h > photo.rows)
        h = photo.rows, w = int(h * aspect);
    w = std::clamp(w, 4, photo.cols), h = std::clamp(h, 4, photo.rows);
    // cv::RNG::uniform with integer bounds excludes the upper bound, so the +1 lets the crop reach
    // the right and bottom edges while still lying inside the photo.
    const cv::Rect part(rng.uniform(0, photo.cols - w + 1), rng.uniform(0, photo.rows - h + 1), w, h);
    cv::Mat printed;
    // Resizes to exactly area.size(), so the copyTo below fits. The area must lie inside the
    // canvas.
    cv::resize(photo(part), printed, area.size(), 0, 0, cv::INTER_AREA);
    // Contrast is scaled by 0.75 to 1.05 and 0 to 40 is added to brightness, which lifts the
    // shadows and lowers the contrast as print does.
    printed.convertTo(printed, -1, uniform(rng, 0.75, 1.05), uniform(rng, 0, 40));
    // In 30% of cases the print is made monochrome and then tinted by a random factor per channel.
    if (chance(rng, 0.3)) {
        cv::Mat grey;
        cv::cvtColor(printed, grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(grey, printed, cv::COLOR_GRAY2BGR);
        printed = printed.mul(cv::Scalar(uniform(rng, 0.6, 1.0), uniform(rng, 0.6, 1.0), uniform(rng, 0.6, 1.0)));
    }
    printed.copyTo(canvas(area));
}

// Country name and value printed over a photograph, as the drawn designs carry them.
void printLettering(cv::Mat &canvas, const cv::Rect &area, cv::RNG &rng)
{
    // The scale follows the area's width: 220 px gives 1.0, and the floor is 0.3. rng.uniform(0,
    // 10) indexes the ten values. Light or dark ink is chosen with even odds.
    static const char *values[] = {"5.00", "2.50", "10", "75", "1.00", "35", "3.00", "50c", "20", "4.00"};
    const double scale = std::max(0.3, area.width / 220.0);
    const int thickness = std::max(1, int(scale * 2));
    const cv::Scalar colour = chance(rng, 0.5) ? cv::Scalar(250, 250, 250) : cv::Scalar(30, 30, 40);
    const std::string value = values[rng.uniform(0, 10)];
    int baseline = 0;
    const cv::Size size = cv::getTextSize(value, cv::FONT_HERSHEY_TRIPLEX, scale * 1.3, thickness, &baseline);
    // The value sits in the top-left or top-right corner, 4 px in from the edge. The name uses a
    // smaller font at the bottom-left with half the stroke thickness.
    const int x = chance(rng, 0.5) ? area.x + 4 : area.x + area.width - size.width - 4;
    cv::putText(canvas, value, cv::Point(x, area.y + size.height + 4), cv::FONT_HERSHEY_TRIPLEX, scale * 1.3, colour,
                thickness, cv::LINE_AA);
    cv::putText(canvas, chance(rng, 0.5) ? "SRI LANKA" : "POSTAGE", cv::Point(area.x + 4, area.y + area.height - 5),
                cv::FONT_HERSHEY_SIMPLEX, scale * 0.6, colour, std::max(1, thickness / 2), cv::LINE_AA);
}

// Returns null when the list is empty or when the draw fails, which happens with probability 1 -
// p. Otherwise it returns a pointer into photos, which stays valid only while that vector is not
// changed.
const cv::Mat *pickPhotograph(const std::vector<cv::Mat> &photos, cv::RNG &rng, double p)
{
    if (photos.empty() || !chance(rng, p))
        return nullptr;
    return &photos[size_t(rng.uniform(0, int(photos.size())))];
}

// A single stamp, perforated or cut straight, with a drawn picture or a photograph.
Item stampItem(int seed, cv::Size size, bool imperforate, const cv::Mat *photo, cv::RNG &rng)
{
    cv::Mat picture, mask;
    CAlbumPageGenerator::cutOut(seed, size, imperforate, picture, mask);
    if (photo) {
        // The inset is 10 to 17% of the shorter side and at least 4 px. For a 100x120 stamp and a
        // draw of 0.12, the inset is 12 and the photo area is 76x96, which leaves the stamp's own
        // border showing around it.
        const int inset = std::max(4, int(std::min(picture.cols, picture.rows) * uniform(rng, 0.1, 0.17)));
        const cv::Rect area(inset, inset, picture.cols - 2 * inset, picture.rows - 2 * inset);
        // Lettering is drawn only when a photograph was printed.
        if (area.width > 8 && area.height > 8) {
            printPhotograph(picture, area, *photo, rng);
            printLettering(picture, area, rng);
        }
    }
    return plainItem(picture, mask, true);
}

// Perforation holes cut out of `mask` along the segment a-b, `radius` wide, every `pitch` pixels.
void perforate(cv::Mat &mask, cv::Point2f a, cv::Point2f b, int radius, double pitch)
{
    // The segment is split into max(1, floor(length / pitch)) intervals and a hole is cut at every
    // end point, so there is one more hole than intervals and the spacing is never below pitch.
    // For a length of 100 and a pitch of 7, there are 14 intervals and 15 holes about 7.14 px
    // apart.
    const double length = cv::norm(b - a);
    const int holes = std::max(1, int(length / pitch));
    for (int k = 0; k <= holes; ++k) {
        const cv::Point2f p = a + (b - a) * float(double(k) / holes);
        cv::circle(mask, cv::Point(cvRound(p.x), cvRound(p.y)), radius, cv::Scalar(0), cv::FILLED, cv::LINE_AA);
    }
}

// Joined stamps, `rows` by `columns` of one series, with the perforation between them.
Item blockItem(int seed, cv::Size cell, int rows, int columns, cv::RNG &rng)
{
    // The radius and inset follow the shorter side of a cell, so tall and wide blocks get holes of
    // the same size.
    const int side = std::min(cell.width, cell.height);
    Item item;
    item.picture = cv::Mat(cell.height * rows, cell.width * columns, CV_8UC3);
    item.mask = cv::Mat(item.picture.size(), CV_8U, cv::Scalar(255));
    item.owners = cv::Mat(item.picture.size(), CV_16U, cv::Scalar(0));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            // Each stamp cut inside its own holes, so that the cells meet paper to paper.
            cv::Mat stamp, unused;
            // Each cell is cut larger by twice the inset and squeezed back to the cell size, which
            // pulls the cut-out's own edge inward so neighbouring cells meet.
            const int inset = std::max(3, side / 22);
            CAlbumPageGenerator::cutOut(seed + r * columns + c, cell + cv::Size(2 * inset, 2 * inset), true, stamp, unused);
            cv::resize(stamp, stamp, cell);
            const cv::Rect at(c * cell.width, r * cell.height, cell.width, cell.height);
            stamp.copyTo(item.picture(at));
            // Owner indices start at 1 and follow the order in which outlines are pushed, so owner
            // k matches outlines[k - 1], the numbering that lay() relies on.
            item.owners(at).setTo(uint16_t(item.outlines.size() + 1));
            const float x = float(at.x), y = float(at.y), w = float(at.width), h = float(at.height);
            item.outlines.push_back({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}});
        }
    // Holes are spaced 2.6 to 3.4 radii apart, so two holes of diameter 2r always leave paper
    // between them.
    const int radius = std::max(2, side / 40);
    const double pitch = radius * uniform(rng, 2.6, 3.4);
    // W and H are the last pixel indices. The outer perforation lines are clamped to them so they
    // fall on the picture and not one pixel past it. For two 80 px columns, the vertical lines
    // fall at x = 0, 80 and 159.
    const float W = float(item.picture.cols - 1), H = float(item.picture.rows - 1);
    for (int c = 0; c <= columns; ++c) {
        const float x = std::min(W, float(c * cell.width));
        perforate(item.mask, {x, 0}, {x, H}, radius, pitch);
    }
    for (int r = 0; r <= rows; ++r) {
        const float y = std::min(H, float(r * cell.height));
        perforate(item.mask, {0, y}, {W, y}, radius, pitch);
    }
    // Holes cut through the mask are also removed from the owners, so no pixel is owned where
    // nothing is present.
    item.owners.setTo(0, item.mask == 0);
    return item;
}

// A triangular stamp pointing up or down, perforated along its three sides.
Item triangleItem(int seed, cv::Size size, bool up, const cv::Mat *photo, cv::RNG &rng)
{
    cv::Mat picture = CStampGenerator::stamp(seed, size);
    // w and h are the last pixel indices. Pointing up puts the base along the bottom and the apex
    // at the top centre; pointing down mirrors this.
    const float w = float(size.width - 1), h = float(size.height - 1);
    const Outline outline = up ? Outline{{0, h}, {w, h}, {w / 2, 0}} : Outline{{0, 0}, {w, 0}, {w / 2, h}};
    if (photo) {
        // The photo area spans 30 to 70% of the width and sits low in an upward triangle (from 45%
        // of the height) or high in a downward one (from 12%), where the triangle is widest.
        const cv::Rect area(int(w * 0.3), up ? int(h * 0.45) : int(h * 0.12), int(w * 0.4), int(h * 0.4));
        printPhotograph(picture, area, *photo, rng);
    }
    // The frame: the triangle's paper margin with a coloured line inside it.
    std::vector<cv::Point> corners;
    for (const cv::Point2f &p : outline)
        corners.emplace_back(cvRound(p.x), cvRound(p.y));
    // The mask is the filled triangle, so the corners of the rectangular picture outside it are
    // absent.
    cv::Mat mask = cv::Mat::zeros(size, CV_8U);
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{corners}, cv::Scalar(255), cv::LINE_AA);
    const cv::Scalar paper(uniform(rng, 215, 250), uniform(rng, 215, 250), uniform(rng, 215, 250));
    // The paper-coloured polyline, at least 4 px thick, draws the margin along the three sides
    // over the design.
    cv::polylines(picture, std::vector<std::vector<cv::Point>>{corners}, true, paper, std::max(4, size.width / 14), cv::LINE_AA);
    const int radius = std::max(2, std::min(size.width, size.height) / 40);
    for (size_t k = 0; k < outline.size(); ++k)
        perforate(mask, outline[k], outline[(k + 1) % outline.size()], radius, radius * 3.0);
    // plainItem is called with stamp false so that no rectangular outline is added. Owner 1 is
    // then set only inside the perforated triangle, and the triangle itself is the outline.
    Item item = plainItem(picture, mask, false);
    item.owners.setTo(1, mask);
    item.outlines.push_back(outline);
    return item;
}

// Two triangles printed side by side, one pointing up and one down, their slanted sides together.
Item trianglePairItem(int seed, cv::Size size, const std::vector<cv::Mat> &photos, cv::RNG &rng)
{
    // The photo for each triangle is drawn separately, each with even odds.
    const bool upFirst = chance(rng, 0.5);
    const Item first = triangleItem(seed, size, upFirst, pickPhotograph(photos, rng, 0.5), rng);
    const Item second = triangleItem(seed + 1, size, !upFirst, pickPhotograph(photos, rng, 0.5), rng);
    // The second triangle starts half a width along, plus a gap of up to a thirtieth of the width,
    // so the two bounding boxes overlap and the slanted sides face each other. For a width of 150,
    // the offset is 75 to 79 and the pair is 225 to 229 px wide.
    const int offset = size.width / 2 + rng.uniform(0, std::max(1, size.width / 30));
    Item pair;
    pair.picture = cv::Mat(size.height, offset + size.width, CV_8UC3, cv::Scalar::all(0));
    pair.mask = cv::Mat::zeros(pair.picture.size(), CV_8U);
    pair.owners = cv::Mat::zeros(pair.picture.size(), CV_16U);
    int k = 0;
    // The second triangle is copied after the first, so where the two masks overlap, its pixels
    // and owner index 2 replace the first's.
    for (const Item *t : {&first, &second}) {
        const cv::Rect at(k * offset, 0, size.width, size.height);
        t->picture.copyTo(pair.picture(at), t->mask);
        pair.mask(at).setTo(255, t->mask);
        pair.owners(at).setTo(k + 1, t->mask);
        Outline outline = t->outlines.front();
        for (cv::Point2f &p : outline)
            p.x += float(at.x);
        pair.outlines.push_back(outline);
        ++k;
    }
    return pair;
}

// A square stamp whose picture is a round medallion.
Item roundDesignItem(int seed, int side, const cv::Mat *photo, cv::RNG &rng)
{
    // Starts from a plain stamp with no photo, imperforate in 30% of cases, and replaces a central
    // disc with a medallion.
    Item item = stampItem(seed, cv::Size(side, side), chance(rng, 0.3), nullptr, rng);
    const cv::Point centre(item.picture.cols / 2, item.picture.rows / 2);
    // The radius is 30 to 40% of the shorter side, so the disc and its ring stay inside the stamp.
    // For a side of 100, the radius is 30 to 40.
    const int radius = int(std::min(item.picture.cols, item.picture.rows) * uniform(rng, 0.3, 0.4));
    cv::Mat medallion = item.picture.clone();
    if (photo)
        printPhotograph(medallion, cv::Rect(centre.x - radius, centre.y - radius, 2 * radius, 2 * radius) &
                                       cv::Rect(cv::Point(), medallion.size()), *photo, rng);
    else
        medallion.setTo(cv::Scalar(uniform(rng, 30, 220), uniform(rng, 30, 220), uniform(rng, 30, 220)));
    // Copying through the disc mask replaces only the round part, and the ring drawn afterwards
    // hides the soft edge of the disc.
    cv::Mat disc = cv::Mat::zeros(item.picture.size(), CV_8U);
    cv::circle(disc, centre, radius, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    medallion.copyTo(item.picture, disc);
    cv::circle(item.picture, centre, radius, cv::Scalar(uniform(rng, 20, 200), uniform(rng, 20, 200), 40),
               std::max(2, side / 40), cv::LINE_AA);
    return item;
}

// A miniature sheet: one or two stamps printed on a larger decorated sheet, the sheet the item.
Item miniatureSheetItem(int seed, cv::Size size, const cv::Mat *photo, cv::RNG &rng)
{
    // The whole sheet counts as one stamp with one rectangular outline. The stamps printed on it
    // are part of its picture and get no boxes of their own.
    cv::Mat sheet(size, CV_8UC3, cv::Scalar(uniform(rng, 200, 245), uniform(rng, 200, 245), uniform(rng, 200, 245)));
    const cv::Scalar ink(uniform(rng, 20, 160), uniform(rng, 20, 160), uniform(rng, 20, 160));
    cv::rectangle(sheet, cv::Rect(size.width / 30, size.height / 30, size.width * 28 / 30, size.height * 28 / 30), ink,
                  std::max(1, size.width / 120));
    if (photo)
        printPhotograph(sheet, cv::Rect(size.width / 15, size.height / 15, size.width * 13 / 15, size.height * 13 / 15),
                        *photo, rng);
    // Integer uniform excludes its upper bound, so there are one or two stamps. For a sheet 700
    // wide, they start at x = 87 and 349, each 200 wide.
    const int stamps = rng.uniform(1, 3);
    const cv::Size inner(size.width * 2 / 7, size.height * 2 / 5);
    for (int k = 0; k < stamps; ++k) {
        cv::Mat stamp, mask;
        CAlbumPageGenerator::cutOut(seed * 7 + k, inner, false, stamp, mask);
        const cv::Point at(size.width / 8 + k * size.width * 3 / 8, size.height / 2 - stamp.rows / 2 + rng.uniform(-5, 6));
        // The target is clipped to the sheet. The stamp and its mask are cut to the same top-left
        // part, so a stamp hanging off an edge loses only its far side.
        const cv::Rect target = cv::Rect(at, stamp.size()) & cv::Rect(cv::Point(), size);
        stamp(cv::Rect(cv::Point(), target.size())).copyTo(sheet(target), mask(cv::Rect(cv::Point(), target.size())));
    }
    cv::putText(sheet, "MINIATURE SHEET", cv::Point(size.width / 10, size.height / 8), cv::FONT_HERSHEY_COMPLEX,
                size.width / 500.0, ink, std::max(1, size.width / 200), cv::LINE_AA);
    return plainItem(sheet, cv::Mat(size, CV_8U, cv::Scalar(255)), true);
}

// A price sticker: a coloured slip with a printed price.
cv::Mat sticker(cv::Size size, cv::RNG &rng)
{
    // Indices 0 to 4 and 0 to 5 select from the five colours and six prices. The text scale is the
    // slip's height divided by 40.
    static const cv::Scalar colours[] = {{250, 250, 250}, {60, 230, 250}, {40, 140, 250}, {120, 250, 140}, {200, 120, 250}};
    static const char *prices[] = {"1.50", "2.-", "0.80", "12", "3.50", "5,-"};
    cv::Mat slip(size, CV_8UC3, colours[rng.uniform(0, 5)]);
    const double scale = size.height / 40.0;
    cv::putText(slip, prices[rng.uniform(0, 6)], cv::Point(size.width / 8, size.height * 3 / 4), cv::FONT_HERSHEY_SIMPLEX,
                scale, chance(rng, 0.5) ? cv::Scalar(20, 20, 20) : cv::Scalar(30, 30, 200), std::max(1, int(scale * 2)),
                cv::LINE_AA);
    return slip;
}

// The item turned by `degrees` about its centre, its canvas grown so that nothing is cut.
void turnItem(Item &item, double degrees)
{
    // A turn of zero leaves the item untouched, including its canvas size.
    if (degrees == 0)
        return;
    const cv::Point2f centre(item.picture.cols / 2.0f, item.picture.rows / 2.0f);
    // The matrix turns the item about its centre. The bounding box of the turned rectangle gives
    // the grown canvas, and the translation moves the old centre to the centre of that box. For
    // 100x50 turned by 90 degrees, the box is 50x100, and x shifts by -25 while y shifts by +25.
    cv::Mat m = cv::getRotationMatrix2D(centre, degrees, 1.0);
    const cv::Rect2f bounds = cv::RotatedRect(centre, item.picture.size(), float(degrees)).boundingRect2f();
    m.at<double>(0, 2) += bounds.width / 2.0 - centre.x;
    m.at<double>(1, 2) += bounds.height / 2.0 - centre.y;
    const cv::Size out(int(std::ceil(bounds.width)), int(std::ceil(bounds.height)));
    // The picture repeats its edge, which the mask hides anyway. The mask is interpolated, then
    // thresholded at 127 back to 0 or 255.
    cv::warpAffine(item.picture, item.picture, m, out, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::warpAffine(item.mask, item.mask, m, out, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::threshold(item.mask, item.mask, 127, 255, cv::THRESH_BINARY);
    // Owners use nearest-neighbour sampling so stamp indices are never blended into other values.
    // Owners are then cleared wherever the thresholded mask is empty.
    cv::warpAffine(item.owners, item.owners, m, out, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    item.owners.setTo(0, item.mask == 0);
    // Outlines go through the same 2x3 matrix, so they stay on the turned picture.
    for (Outline &outline : item.outlines)
        cv::transform(outline, outline, m);
}

void quarterTurn(Item &item)
{
    // A quarter turn counterclockwise maps the continuous point (x, y) to (y, w - x), where w is
    // the old width. For example, the corner (w, 0) goes to (0, 0).
    const int w = item.picture.cols;
    cv::rotate(item.picture, item.picture, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::rotate(item.mask, item.mask, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::rotate(item.owners, item.owners, cv::ROTATE_90_COUNTERCLOCKWISE);
    for (Outline &outline : item.outlines)
        for (cv::Point2f &p : outline)
            p = cv::Point2f(p.y, float(w) - p.x);
}

// The picture being drawn: the ground, which stamp owns each pixel, the stamps' outlines with their
// whole area, and the distractors' boxes.
struct Canvas
{
    cv::Mat picture;
    // Canvas owners are 32-bit because indices keep growing as items are laid. Owner 0 also covers
    // pixels that an opaque distractor has hidden.
    cv::Mat owners;  // CV_32S: 0 ground or distractor, k the stamp whose outline is outlines[k - 1]
    std::vector<Outline> outlines;
    // areas runs parallel to outlines: each entry is the stamp's owned pixel count in its item,
    // before anything covered it, which finish compares with what still shows.
    std::vector<double> areas;
    std::vector<Outline> distractors;

    cv::Rect bounds() const { return cv::Rect(cv::Point(), picture.size()); }

    // Lays `item` with its top-left corner at `at`, with a soft shadow under it on light grounds.
    void lay(const Item &item, cv::Point at, double shadow = 0)
    {
        // target is the part of the item that falls on the canvas. base is the number of outlines
        // before this item, so the item's owner k becomes base + k.
        const cv::Rect target = cv::Rect(at, item.picture.size()) & bounds();
        const int base = int(outlines.size());
        // Outlines and areas are recorded even when the item lies wholly off the canvas. finish
        // later drops such outlines because their boxes do not intersect the picture.
        for (const Outline &o : item.outlines) {
            Outline moved = o;
            for (cv::Point2f &p : moved)
                p += cv::Point2f(at);
            outlines.push_back(moved);
        }
        for (int k = 1; k <= int(item.outlines.size()); ++k)
            areas.push_back(cv::countNonZero(item.owners == k));
        if (target.empty())
            return;
        const cv::Rect source(target.tl() - at, target.size());
        // The shadow is offset about 1/80 of the width to the right and 1/60 of the height down,
        // at least 1 px each.
        const cv::Point offset(std::max(1, item.picture.cols / 80), std::max(1, item.picture.rows / 60));
        const cv::Rect shadowTarget = cv::Rect(at + offset, item.picture.size()) & bounds();
        if (shadow > 0 && !shadowTarget.empty()) {
            const cv::Rect shadowSource(shadowTarget.tl() - at - offset, shadowTarget.size());
            cv::Mat soft;
            // The blurred mask scaled by shadow darkens each ground pixel by a factor of 1 -
            // shadow * mask / 255. With a shadow of 0.3, a pixel under the full mask keeps 70% of
            // its brightness. The shadow is drawn first, so the item then covers all of it except
            // a soft rim at its lower right.
            cv::GaussianBlur(item.mask(shadowSource), soft, cv::Size(0, 0), std::max(1.0, item.picture.cols / 120.0));
            cv::Mat region = picture(shadowTarget), f;
            soft.convertTo(f, CV_32F, shadow / 255.0);
            cv::Mat keep;
            cv::subtract(cv::Scalar::all(1.0), f, keep);
            cv::Mat keep3;
            cv::merge(std::vector<cv::Mat>{keep, keep, keep}, keep3);
            cv::Mat region32;
            region.convertTo(region32, CV_32FC3);
            region32 = region32.mul(keep3);
            region32.convertTo(region, CV_8UC3);
        }
        // Picture and owners are copied through the same mask. This is how a later item takes
        // ownership of the pixels it covers, and how finish learns how much of each stamp still
        // shows.
        item.picture(source).copyTo(picture(target), item.mask(source));
        cv::Mat ownersHere;
        item.owners(source).convertTo(ownersHere, CV_32S);
        cv::Mat shifted = ownersHere + base;
        // Zero owners must stay zero after the shift, or the item's ground pixels would be given
        // to stamp base.
        shifted.setTo(0, ownersHere == 0);
        shifted.copyTo(owners(target), item.mask(source));
    }

    // Lays a distractor: covers what is under it, owns nothing.
    void layDistractor(const cv::Mat &thing, cv::Point at, double opacity = 1.0)
    {
        const cv::Rect target = cv::Rect(at, thing.size()) & bounds();
        if (target.empty())
            return;
        const cv::Rect source(target.tl() - at, target.size());
        // The thing is blended over the ground with the given opacity. Only above 0.6 does it take
        // the pixels from the stamps under it, so translucent slips may still count as part of a
        // stamp.
        cv::addWeighted(thing(source), opacity, picture(target), 1.0 - opacity, 0, picture(target));
        if (opacity > 0.6)
            owners(target).setTo(0);
        // The recorded box is the distractor's full unclipped size. finish clips it after
        // projection.
        const float x = float(at.x), y = float(at.y), w = float(thing.cols), h = float(thing.rows);
        distractors.push_back({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}});
    }
};

cv::Scalar around(cv::RNG &rng, cv::Scalar centre, double spread)
{
    // Each channel moves independently, so the result may tint a grey centre.
    return cv::Scalar(centre[0] + uniform(rng, -spread, spread), centre[1] + uniform(rng, -spread, spread),
                      centre[2] + uniform(rng, -spread, spread));
}

bool hasStrips(CStampSceneGenerator::Ground ground)
{
    // These grounds get the clear pockets of drawStrip behind each row.
    return ground == CStampSceneGenerator::BlackStockSheet || ground == CStampSceneGenerator::GreyStockSheet ||
           ground == CStampSceneGenerator::WhiteStockSheet || ground == CStampSceneGenerator::BlueCard;
}

cv::Mat drawGround(CStampSceneGenerator::Ground ground, cv::Size size, int seed, cv::RNG &rng)
{
    // Every listed ground fills the page itself, because the matrix is created without a fill.
    cv::Mat page(size, CV_8UC3);
    switch (ground) {
    case CStampSceneGenerator::BlackStockSheet:
        page.setTo(around(rng, cv::Scalar(25, 25, 27), 10));
        break;
    case CStampSceneGenerator::GreyStockSheet:
        // A grey level of 95 to 150 plus a tint of up to 6 per channel.
        page.setTo(cv::Scalar::all(uniform(rng, 95, 150)) + around(rng, cv::Scalar(), 6));
        break;
    case CStampSceneGenerator::WhiteStockSheet:
        page.setTo(cv::Scalar::all(uniform(rng, 215, 245)) + around(rng, cv::Scalar(), 5));
        break;
    case CStampSceneGenerator::AlbumPage: {
        page.setTo(around(rng, cv::Scalar(205, 225, 235), 10));
        // Grid spacing is the width divided by 60 to 139 and at least 8 px. The lines are 6 to 18
        // levels darker than the page's mean.
        const int step = std::max(8, size.width / rng.uniform(60, 140));
        const cv::Scalar line = cv::mean(page) - cv::Scalar::all(uniform(rng, 6, 18));
        for (int x = rng.uniform(0, step); x < size.width; x += step)
            cv::line(page, {x, 0}, {x, size.height}, line, 1);
        for (int y = rng.uniform(0, step); y < size.height; y += step)
            cv::line(page, {0, y}, {size.width, y}, line, 1);
        break;
    }
    case CStampSceneGenerator::WoodTable: {
        page = CAlbumPageGenerator::background(CAlbumPageGenerator::Table, size, seed);
        // The table texture is scaled per channel, which varies the wood from pale to dark and
        // warm.
        page = page.mul(cv::Scalar(uniform(rng, 0.5, 1.2), uniform(rng, 0.6, 1.2), uniform(rng, 0.7, 1.3)));
        break;
    }
    case CStampSceneGenerator::ScannerBed: {
        page.setTo(cv::Scalar::all(uniform(rng, 232, 252)));
        // Where the lid stands off the glass, the scan goes dark.
        const int band = int(size.width * uniform(rng, 0.02, 0.08));
        cv::rectangle(page, cv::Rect(chance(rng, 0.5) ? 0 : size.width - band, 0, band, size.height),
                      cv::Scalar::all(uniform(rng, 10, 60)), cv::FILLED);
        break;
    }
    case CStampSceneGenerator::BlueCard:
        page.setTo(around(rng, cv::Scalar(95, 45, 22), 12));
        break;
    case CStampSceneGenerator::GreenFelt: {
        page.setTo(around(rng, cv::Scalar(50, 105, 45), 12));
        // The noise is generated in signed 16-bit so negative values survive. It is blurred into
        // fibres, and cv::add saturates the sum back to 8-bit.
        cv::Mat fibres(size, CV_16SC3);
        rng.fill(fibres, cv::RNG::NORMAL, 0, 18);
        cv::GaussianBlur(fibres, fibres, cv::Size(0, 0), 1.2);
        cv::add(page, fibres, page, cv::noArray(), CV_8UC3);
        break;
    }
    }
    return page;
}

// A clear strip across the card holding a row: a little lighter (or darker on white), with a
// glossy upper edge.
void drawStrip(cv::Mat &page, cv::Rect band, CStampSceneGenerator::Ground ground, cv::RNG &rng)
{
    // The band is clipped to the page first, so a strip running past the bottom is cut rather than
    // failing.
    band &= cv::Rect(cv::Point(), page.size());
    if (band.empty())
        return;
    // On white the strip is darker by 4 to 14 levels. On other grounds it is lighter by 6 to 22
    // levels, and the addition saturates at 255.
    const double shift = ground == CStampSceneGenerator::WhiteStockSheet ? -uniform(rng, 4, 14) : uniform(rng, 6, 22);
    page(band) += cv::Scalar::all(shift);
    // The top edge line is 30 to 90 levels above the band's mean, drawn 1 px thick per 500 rows.
    cv::line(page, band.tl(), cv::Point(band.br().x, band.y), cv::mean(page(band)) + cv::Scalar::all(uniform(rng, 30, 90)),
             std::max(1, page.rows / 500), cv::LINE_AA);
}

void laySticker(Canvas &canvas, int unit, cv::RNG &rng)
{
    // The slip is 0.3 to 0.6 units wide and 0.15 to 0.3 units high, at least 12x8. Its position is
    // drawn so that the slip fits inside the canvas.
    const cv::Size size(std::max(12, int(unit * uniform(rng, 0.3, 0.6))), std::max(8, int(unit * uniform(rng, 0.15, 0.3))));
    canvas.layDistractor(sticker(size, rng), cv::Point(rng.uniform(0, canvas.picture.cols - size.width),
                                                       rng.uniform(0, canvas.picture.rows - size.height)));
}

void layLabel(Canvas &canvas, cv::Point at, int unit, int seed, cv::RNG &rng)
{
    cv::Mat slip = CAlbumPageGenerator::handwrittenLabel(
        cv::Size(std::max(20, int(unit * uniform(rng, 0.5, 1.3))), std::max(10, int(unit * uniform(rng, 0.18, 0.35)))), seed);
    // In 35% of cases the label stands upright. The seed passed in makes each label's handwriting
    // depend on the scene seed and its index.
    if (chance(rng, 0.35))
        cv::rotate(slip, slip, cv::ROTATE_90_CLOCKWISE);
    canvas.layDistractor(slip, at);
}

// A hinge: a folded slip of glassine showing at a stamp's edge.
void layHinge(Canvas &canvas, const Outline &stamp, cv::RNG &rng)
{
    const cv::Rect box = cv::boundingRect(stamp);
    // The hinge is a quarter to almost half the stamp's width. It is centred vertically on the top
    // edge of the stamp's box, so half of it shows above the stamp.
    const cv::Size size(std::max(6, int(box.width * uniform(rng, 0.25, 0.45))), std::max(5, int(box.height * uniform(rng, 0.12, 0.22))));
    const cv::Mat glassine(size, CV_8UC3, cv::Scalar::all(uniform(rng, 215, 245)));
    // Opacity is 0.5 to 0.8, so only some hinges clear the owners beneath them.
    canvas.layDistractor(glassine, cv::Point(box.x + rng.uniform(0, std::max(1, box.width - size.width)), box.y - size.height / 2),
                         uniform(rng, 0.5, 0.8));
}

// One item for a place in a row: mostly a single stamp, in some layouts a block or a shape.
Item rowItem(const CStampSceneGenerator::Options &o, int seed, cv::Size size, cv::RNG &rng)
{
    // The photo is drawn before the layout is checked, so one RNG draw is always spent whichever
    // branch is taken.
    const cv::Mat *photo = pickPhotograph(o.photographs, rng, 0.45);
    if (o.layout == CStampSceneGenerator::TrianglePairs)
        return trianglePairItem(seed, cv::Size(size.width * 3 / 2, size.height), o.photographs, rng);
    if (o.layout == CStampSceneGenerator::BlocksAndPairs && chance(rng, 0.55)) {
        // Shapes are rows by columns. A side holding two or three cells halves the cell along that
        // side, with a minimum of 24 px. For example, 2x3 gives cells half the slot in both
        // directions and a block 1.5 slots wide.
        static const int shapes[][2] = {{1, 2}, {2, 1}, {2, 2}, {1, 3}, {2, 2}, {2, 3}};
        const int *shape = shapes[rng.uniform(0, 6)];
        const cv::Size cell(std::max(24, size.width / (shape[1] > 1 ? 2 : 1)), std::max(24, size.height / (shape[0] > 1 ? 2 : 1)));
        return blockItem(seed, cell, shape[0], shape[1], rng);
    }
    if (o.layout == CStampSceneGenerator::Shapes) {
        // Draws 0 to 5. Five falls through to an ordinary single stamp.
        switch (rng.uniform(0, 6)) {
        case 0:
            return triangleItem(seed, cv::Size(size.width * 3 / 2, size.height), chance(rng, 0.5), photo, rng);
        case 1:
            return trianglePairItem(seed, cv::Size(size.width * 3 / 2, size.height), o.photographs, rng);
        case 2: {
            // A square stamp the height of the slot, turned by about 45 degrees into a diamond.
            Item diamond = stampItem(seed, cv::Size(size.height, size.height), chance(rng, 0.3), photo, rng);
            turnItem(diamond, 45 + uniform(rng, -4, 4));
            return diamond;
        }
        case 3:
            return roundDesignItem(seed, size.height, photo, rng);
        case 4:
            return miniatureSheetItem(seed, cv::Size(size.width * 2, size.height * 3 / 2), photo, rng);
        default:
            break;
        }
    }
    return stampItem(seed, size, chance(rng, 0.3), photo, rng);
}

// Rows of items across the card: apart, touching, tiled or close, each row in its strip.
void layRows(Canvas &canvas, const CStampSceneGenerator::Options &o, cv::RNG &rng)
{
    using G = CStampSceneGenerator;
    const cv::Size size = canvas.picture.size();
    const bool close = o.layout == G::CloseRows;
    // Close rows use three to five rows; other layouts use one to five.
    const int rows = close ? rng.uniform(3, 6) : rng.uniform(1, 6);
    const double rowHeight = double(size.height) / rows;
    const double fill = close ? uniform(rng, 0.9, 0.97) : uniform(rng, 0.45, 0.8);
    const bool photosOnly = close && !o.photographs.empty();
    for (int r = 0; r < rows; ++r) {
        const int height = int(rowHeight * fill);
        // The filled height is centred in its row. For a height of 1000, 4 rows and a fill of 0.6,
        // each row is 250 high, the items are 150 high and the row starts at r*250 + 50.
        const int top = int(r * rowHeight + rowHeight * (1 - fill) / 2);
        if (hasStrips(o.ground))
            drawStrip(canvas.picture, cv::Rect(0, top + height / 3, size.width, int(height * 0.72)), o.ground, rng);
        int x = int(size.width * uniform(rng, close ? 0.01 : 0.02, 0.12));
        const double aspect = close ? uniform(rng, 0.7, 0.85) : uniform(rng, 0.6, 1.5);
        const bool rightOverLeft = chance(rng, 0.5);
        std::vector<std::pair<Item, cv::Point>> row;
        // Each row takes 2 to 13 items, fewer if the row runs out of width. The last item may hang
        // past the right edge, where lay() clips it.
        const int most = rng.uniform(2, 14);
        for (int c = 0; x < size.width && c < most; ++c) {
            // Seeds stay distinct within a scene for up to 50 items per row.
            const int seed = o.seed * 1000 + r * 50 + c;
            const int h = int(height * (close ? 1.0 : uniform(rng, 0.85, 1.0)));
            cv::Size stampSize(std::max(24, int(h * aspect * (close ? 1.0 : uniform(rng, 0.9, 1.1)))), std::max(24, h));
            // A sideways item swaps its size and is then given a quarter turn, so it fills the
            // same footprint with its design on its side.
            const bool onSide = o.layout == G::TiledStrips && chance(rng, 0.25);
            if (onSide)
                stampSize = cv::Size(stampSize.height, stampSize.width);
            Item item = photosOnly ? stampItem(seed, stampSize, chance(rng, 0.3), pickPhotograph(o.photographs, rng, 0.7), rng)
                                   : rowItem(o, seed, stampSize, rng);
            if (onSide)
                quarterTurn(item);
            const double turn = close ? uniform(rng, -2.5, 2.5) : chance(rng, 0.5) ? uniform(rng, -3, 3) : 0;
            turnItem(item, turn);
            // Items are centred vertically in the row with up to 2 px of jitter, because turned
            // items grow past the row's height.
            const cv::Point at(x, top + (height - item.picture.rows) / 2 + rng.uniform(-2, 3));
            const int w = item.picture.cols;
            switch (o.layout) {
            case G::RowsTouching:
            case G::CloseRows:
                // Touching rows step by the width less 0 to 2 px, so neighbours meet or overlap
                // slightly. Tiled strips overlap by 10 to 35%. Other layouts leave a gap of 8 to
                // 60% of the width.
                x += w - rng.uniform(0, 3);
                break;
            case G::TiledStrips:
                x += int(w * (1 - uniform(rng, 0.1, 0.35)));
                break;
            default:
                x += w + int(w * uniform(rng, 0.08, 0.6));
                break;
            }
            row.emplace_back(std::move(item), at);
        }
        // Reversed, the row is laid from right to left, so each item covers the edge of its
        // right-hand neighbour instead of its left.
        if (rightOverLeft)
            std::reverse(row.begin(), row.end());
        // No shadow is cast on the black sheet, where it would not show.
        const double shadow = o.ground == G::BlackStockSheet ? 0 : uniform(rng, 0.1, 0.35);
        for (const auto &[item, at] : row)
            canvas.lay(item, at, shadow);
    }
}

// Items lying anywhere, turned any way, apart or overlapping a little.
void layScattered(Canvas &canvas, const CStampSceneGenerator::Options &o, cv::RNG &rng)
{
    const cv::Size size = canvas.picture.size();
    // One to fifteen items are wanted. Item height scales with the area per item: for 1000x800 and
    // 8 items, the square root of 100000 is about 316, giving heights of roughly 110 to 190 px.
    const int wanted = rng.uniform(1, 16);
    const double scale = std::sqrt(double(size.area()) / std::max(1, wanted)) * uniform(rng, 0.35, 0.6);
    std::vector<cv::Rect> taken;
    // At most eight attempts per wanted item, so a crowded scene ends with fewer items rather than
    // looping forever.
    for (int attempt = 0; attempt < wanted * 8 && int(taken.size()) < wanted; ++attempt) {
        const int h = std::max(28, int(scale * uniform(rng, 0.7, 1.3)));
        const cv::Size stampSize(std::max(24, int(h * uniform(rng, 0.6, 1.5))), h);
        Item item = rowItem(o, o.seed * 1000 + attempt, stampSize, rng);
        // 60% of items are tilted by up to 12 degrees; the rest may face any way.
        turnItem(item, chance(rng, 0.6) ? uniform(rng, -12, 12) : uniform(rng, -180, 180));
        // An item as large as the canvas is skipped, which also keeps the range of the placement
        // draw positive.
        if (item.picture.cols >= size.width || item.picture.rows >= size.height)
            continue;
        const cv::Rect place(rng.uniform(0, size.width - item.picture.cols), rng.uniform(0, size.height - item.picture.rows),
                             item.picture.cols, item.picture.rows);
        bool free = true;
        // A place is accepted only if it overlaps every taken box by less than 8% of the smaller
        // of the two.
        for (const cv::Rect &t : taken)
            free = free && (place & t).area() < 0.08 * std::min(place.area(), t.area());
        if (!free)
            continue;
        taken.push_back(place);
        canvas.lay(item, place.tl(), uniform(rng, 0.1, 0.4));
    }
}

// The phone's view of the scene: colour cast, light falling off, a shadow, a glare strip, then the
// perspective of a hand-held camera, blur, grain and JPEG. Returns the homography applied.
cv::Mat photograph(cv::Mat &picture, cv::Mat &owners, int seed, cv::RNG &rng)
{
    const cv::Size size = picture.size();
    cv::Mat f;
    picture.convertTo(f, CV_32FC3);
    // Colour cast and exposure.
    f = f.mul(cv::Scalar(uniform(rng, 0.8, 1.15), uniform(rng, 0.85, 1.1), uniform(rng, 0.8, 1.2)) * uniform(rng, 0.75, 1.2));
    // Light: a gradient across the picture, a shadow over a part of it and a glare strip, as a
    // stock sheet's strips and gloss reflect a lamp. All of them are smooth: drawn on an eighth of
    // the picture and enlarged.
    const cv::Size coarse(std::max(8, size.width / 8), std::max(8, size.height / 8));
    // The light and glare maps are drawn at an eighth of the size, at least 8x8, and enlarged, so
    // they vary smoothly.
    cv::Mat light(coarse, CV_32F), glare = cv::Mat::zeros(coarse, CV_32F);
    // The gradient changes by gx across the whole width. With gx = 0.2, the factor runs from 0.9
    // at the left edge to nearly 1.1 at the right.
    const double gx = uniform(rng, -0.25, 0.25), gy = uniform(rng, -0.25, 0.25);
    for (int y = 0; y < coarse.height; ++y) {
        float *row = light.ptr<float>(y);
        for (int x = 0; x < coarse.width; ++x)
            row[x] = float(1.0 + gx * (double(x) / coarse.width - 0.5) + gy * (double(y) / coarse.height - 0.5));
    }
    if (chance(rng, 0.35)) {
        cv::Mat shade = cv::Mat::zeros(coarse, CV_32F);
        const cv::Point a(rng.uniform(0, coarse.width), 0), b(rng.uniform(0, coarse.width), coarse.height);
        // The shade fills a quadrilateral from a top point and a bottom point out to one side of
        // the picture, and is subtracted from the light after blurring.
        std::vector<cv::Point> half = {a, b, chance(rng, 0.5) ? cv::Point(0, coarse.height) : cv::Point(coarse.width, coarse.height),
                                       a.x < coarse.width / 2 ? cv::Point(0, 0) : cv::Point(coarse.width, 0)};
        cv::fillConvexPoly(shade, half, cv::Scalar(uniform(rng, 0.15, 0.4)));
        cv::GaussianBlur(shade, shade, cv::Size(0, 0), coarse.width / 60.0 + 0.5);
        light -= shade;
    }
    if (chance(rng, 0.45)) {
        // The glare runs near horizontal, or near vertical when the right angle is added. reach is
        // long enough for the line to cross the whole coarse map from any centre.
        const double angle = uniform(rng, -0.6, 0.6) + (chance(rng, 0.5) ? CV_PI / 2 : 0);
        const cv::Point2d centre(rng.uniform(0, coarse.width), rng.uniform(0, coarse.height));
        const cv::Point2d along(std::cos(angle), std::sin(angle));
        const double reach = coarse.width + coarse.height;
        cv::line(glare, centre - along * reach, centre + along * reach, cv::Scalar(uniform(rng, 60, 170)),
                 std::max(1, int(coarse.width * uniform(rng, 0.01, 0.06))), cv::LINE_AA);
        cv::GaussianBlur(glare, glare, cv::Size(0, 0), coarse.width * uniform(rng, 0.005, 0.03) + 0.5);
    }
    cv::resize(light, light, size, 0, 0, cv::INTER_LINEAR);
    cv::resize(glare, glare, size, 0, 0, cv::INTER_LINEAR);
    cv::Mat light3, glare3;
    cv::merge(std::vector<cv::Mat>{light, light, light}, light3);
    cv::merge(std::vector<cv::Mat>{glare, glare, glare}, glare3);
    // Glare is added in pixel levels after the light factor, and the conversion saturates to
    // 0..255.
    f = f.mul(light3) + glare3;
    f.convertTo(picture, CV_8UC3);

    // A hand-held camera: the corners move towards or away from each other.
    const float w = float(size.width), h = float(size.height), d = float(std::min(w, h) * uniform(rng, 0.0, 0.07));
    const cv::Point2f from[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    cv::Point2f to[4];
    for (int k = 0; k < 4; ++k)
        to[k] = from[k] + cv::Point2f(float(uniform(rng, -d, d)), float(uniform(rng, -d, d)));
    const cv::Mat homography = cv::getPerspectiveTransform(from, to);
    // The picture reflects at its border so no black edges appear. The owners use
    // nearest-neighbour sampling with zero outside, so indices stay whole and pixels warped in
    // from outside belong to no stamp.
    cv::warpPerspective(picture, picture, homography, size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    cv::warpPerspective(owners, owners, homography, size, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));

    // Blur, noise and JPEG touch only the picture, after the owners have been warped, so the
    // labels stay sharp.
    if (chance(rng, 0.4))
        cv::GaussianBlur(picture, picture, cv::Size(0, 0), uniform(rng, 0.5, 1.8));
    picture = CStampGenerator::noisy(picture, uniform(rng, 1.5, 5.0), seed);
    picture = CStampGenerator::jpeg(picture, rng.uniform(55, 93));
    return homography;
}

CStampSceneGenerator::Scene finish(Canvas &canvas, const cv::Mat &homography)
{
    CStampSceneGenerator::Scene scene;
    scene.picture = canvas.picture;
    const cv::Rect all = canvas.bounds();
    // visible[k] counts the pixels owned by stamp k after all covering and the camera warp. Index
    // 0, the ground, is ignored.
    std::vector<int> visible(canvas.outlines.size() + 1, 0);
    for (int y = 0; y < canvas.owners.rows; ++y) {
        const int *row = canvas.owners.ptr<int>(y);
        for (int x = 0; x < canvas.owners.cols; ++x)
            if (row[x] > 0 && row[x] <= int(canvas.outlines.size()))
                ++visible[size_t(row[x])];
    }
    for (size_t k = 0; k < canvas.outlines.size(); ++k) {
        Outline seen;
        cv::perspectiveTransform(canvas.outlines[k], seen, homography);
        const cv::Rect box = cv::boundingRect(seen);
        const cv::Rect inside = box & all;
        if (inside.empty())
            continue;
        // The stamp's area as the camera sees it, and how much of it shows.
        const double stretch = std::abs(cv::contourArea(seen)) / std::max(1.0, std::abs(cv::contourArea(canvas.outlines[k])));
        // For an area of 10000, a stretch of 1.02 and 6000 visible pixels, shown is about 0.59.
        // With at least 90% of the box inside the picture, that counts as a full stamp.
        const double shown = visible[k + 1] / std::max(1.0, canvas.areas[k] * stretch);
        const double inPicture = double(inside.area()) / std::max(1, box.area());
        // A stamp counts in full only if it is mostly inside the frame and at least half shows.
        // Otherwise it counts as partial if over 3% shows, and is dropped if less shows.
        if (inPicture >= 0.9 && shown >= 0.5)
            scene.stamps.push_back(inside);
        else if (shown > 0.03)
            scene.partial.push_back(inside);
    }
    for (const Outline &d : canvas.distractors) {
        Outline seen;
        cv::perspectiveTransform(d, seen, homography);
        // Distractors are kept whenever their projected box touches the picture, whatever covers
        // them.
        if (const cv::Rect box = cv::boundingRect(seen) & all; !box.empty())
            scene.distractors.push_back(box);
    }
    return scene;
}

} // namespace

const std::vector<CStampSceneGenerator::Kind> &CStampSceneGenerator::kinds()
{
    // Built once on first call and returned by reference. The last field marks combinations kept
    // out of training.
    static const std::vector<Kind> all = {
        {"black stock sheet, rows apart", BlackStockSheet, RowsApart, false},
        {"black stock sheet, touching", BlackStockSheet, RowsTouching, false},
        {"black stock sheet, tiled strips", BlackStockSheet, TiledStrips, false},
        {"black stock sheet, shapes", BlackStockSheet, Shapes, false},
        {"black stock sheet, loose single", BlackStockSheet, LooseSingle, false},
        {"grey stock sheet, rows apart", GreyStockSheet, RowsApart, false},
        {"grey stock sheet, tiled strips", GreyStockSheet, TiledStrips, false},
        {"grey stock sheet, no stamp", GreyStockSheet, NoStamp, false},
        {"white stock sheet, touching", WhiteStockSheet, RowsTouching, false},
        {"white stock sheet, blocks and pairs", WhiteStockSheet, BlocksAndPairs, false},
        {"album page, rows apart", AlbumPage, RowsApart, false},
        {"album page, shapes", AlbumPage, Shapes, false},
        {"album page, loose single", AlbumPage, LooseSingle, false},
        {"wood table, scattered", WoodTable, Scattered, false},
        {"wood table, blocks and pairs", WoodTable, BlocksAndPairs, false},
        {"wood table, loose single", WoodTable, LooseSingle, false},
        {"wood table, no stamp", WoodTable, NoStamp, false},
        {"scanner bed, scattered", ScannerBed, Scattered, false},
        {"scanner bed, shapes", ScannerBed, Shapes, false},
        // Never trained on: grounds and arrangements the detector has not seen.
        {"blue card, close rows (held out)", BlueCard, CloseRows, true},
        {"black stock sheet, close rows (held out)", BlackStockSheet, CloseRows, true},
        {"white stock sheet, tiled strips (held out)", WhiteStockSheet, TiledStrips, true},
        {"green felt, shapes (held out)", GreenFelt, Shapes, true},
        {"blue card, loose single (held out)", BlueCard, LooseSingle, true},
    };
    return all;
}

CStampSceneGenerator::Scene CStampSceneGenerator::scene(const Options &options)
{
    // The seed mixes options.seed with the ground and the layout, so kinds that share a seed still
    // differ.
    cv::RNG rng(0x5ce4eULL + 104729ULL * uint64_t(uint32_t(options.seed)) + 31ULL * uint64_t(options.ground) +
                977ULL * uint64_t(options.layout));
    // Each side is at least 64 px, which keeps unit and the placement ranges positive.
    const cv::Size size(std::max(64, options.size.width), std::max(64, options.size.height));

    if (options.layout == LooseSingle) {
        // A page of larger stamps, then a loose frame around one of them.
        Options page = options;
        // The inner page never uses LooseSingle itself, so the recursion goes only one level deep.
        // It is twice the size, without camera or distractors, so the crop below can be enlarged
        // cleanly.
        static const Layout pages[] = {RowsApart, RowsTouching, TiledStrips, Scattered};
        page.layout = pages[rng.uniform(0, 4)];
        page.camera = false;
        page.distractors = false;
        page.size = cv::Size(size.width * 2, size.height * 2);
        Scene whole = scene(page);
        // A page with no full stamp is returned as it is, at the doubled size.
        if (whole.stamps.empty())
            return whole;
        const cv::Rect stamp = whole.stamps[size_t(rng.uniform(0, int(whole.stamps.size())))];
        // Each side gets its own margin of 8 to 45% of the stamp's size. For a stamp 200 wide, the
        // left margin is 16 to 90 px.
        const auto margin = [&](int side) { return int(side * uniform(rng, 0.08, 0.45)); };
        const cv::Point from(stamp.x - margin(stamp.width), stamp.y - margin(stamp.height));
        const cv::Rect frame(from, stamp.br() + cv::Point(margin(stamp.width), margin(stamp.height)));
        const cv::Rect cut = frame & cv::Rect(cv::Point(), whole.picture.size());
        Canvas canvas{whole.picture(cut).clone(), cv::Mat(cut.size(), CV_32S, cv::Scalar(0)), {}, {}, {}};
        // The boxes are known already: mark each stamp's box as its own, in the order laid.
        const double fx = double(size.width) / cut.width, fy = double(size.height) / cut.height;
        // The canvas owners are rebuilt from the boxes alone, so ownership here is rectangular.
        auto laid = [&](const std::vector<cv::Rect> &boxes, bool complete) {
            for (const cv::Rect &b : boxes) {
                const cv::Rect here = (b - cut.tl()) & canvas.bounds();
                if (here.empty())
                    continue;
                canvas.outlines.push_back(rectOutline(cv::Size(b.width, b.height)));
                for (cv::Point2f &p : canvas.outlines.back())
                    p += cv::Point2f(float(b.x - cut.x), float(b.y - cut.y));
                // A complete stamp's area is its part inside the crop, while a partial one keeps
                // its full box. A complete stamp cut by the crop still has its full box as
                // outline, so finish moves it to partial because less than 90% of the box is
                // inside.
                canvas.areas.push_back(complete ? here.area() : b.area());
                canvas.owners(here).setTo(int(canvas.outlines.size()));
            }
        };
        // Partial boxes are laid first so that the complete stamps overwrite them where the boxes
        // overlap.
        laid(whole.partial, false);
        laid(whole.stamps, true);
        // The crop is brought to the requested size. Owners use nearest-neighbour sampling, and
        // outlines and areas are scaled by the same factors.
        cv::resize(canvas.picture, canvas.picture, size, 0, 0, cv::INTER_AREA);
        cv::resize(canvas.owners, canvas.owners, size, 0, 0, cv::INTER_NEAREST);
        for (Outline &outline : canvas.outlines)
            for (cv::Point2f &p : outline)
                p = cv::Point2f(float(p.x * fx), float(p.y * fy));
        for (double &area : canvas.areas)
            area *= fx * fy;
        const cv::Mat homography = options.camera ? photograph(canvas.picture, canvas.owners, options.seed, rng)
                                                  : cv::Mat::eye(3, 3, CV_64F);
        return finish(canvas, homography);
    }

    Canvas canvas{drawGround(options.ground, size, options.seed, rng), cv::Mat(size, CV_32S, cv::Scalar(0)), {}, {}, {}};
    // One unit is a fifth of the shorter side, and the sizes of stickers and labels follow it.
    const int unit = std::min(size.width, size.height) / 5;
    switch (options.layout) {
    case Scattered:
        layScattered(canvas, options, rng);
        break;
    case BlockOfFour: {
        const int side = std::min(size.width, size.height);
        // Cells are 1/5 by 6/25 of the shorter side, so the block spans 2/5 by 12/25 of it and is
        // placed wholly on the canvas.
        const Item block = blockItem(options.seed, cv::Size(side / 5, side * 6 / 25), 2, 2, rng);
        canvas.lay(block, cv::Point(rng.uniform(0, size.width - block.picture.cols), rng.uniform(0, size.height - block.picture.rows)),
                   0.2);
        break;
    }
    case NoStamp:
        if (hasStrips(options.ground))
            for (int r = 0; r < 4; ++r)
                drawStrip(canvas.picture, cv::Rect(0, size.height * r / 4 + size.height / 12, size.width, size.height / 6),
                          options.ground, rng);
        break;
    case Shapes:
        // On grounds without rows, shapes are scattered. Otherwise the case falls through to the
        // row layout.
        if (options.ground == GreenFelt || options.ground == ScannerBed || options.ground == WoodTable) {
            layScattered(canvas, options, rng);
            break;
        }
        [[fallthrough]];
    default:
        layRows(canvas, options, rng);
        break;
    }
    // A NoStamp scene always gets distractors, with at least one label.
    if (options.distractors || options.layout == NoStamp) {
        // The stamp outlines are copied before distractors are added, and each stamp has a 6%
        // chance of a hinge.
        const std::vector<Outline> stamps = canvas.outlines;
        for (int k = rng.uniform(0, 4); k > 0; --k)
            laySticker(canvas, unit, rng);
        for (int k = rng.uniform(options.layout == NoStamp ? 1 : 0, 4); k > 0; --k)
            layLabel(canvas, cv::Point(rng.uniform(0, size.width - unit), rng.uniform(0, size.height - unit / 2)), unit,
                     options.seed * 10 + k, rng);
        for (const Outline &stamp : stamps)
            if (chance(rng, 0.06))
                layHinge(canvas, stamp, rng);
    }
    // Without the camera, the identity homography leaves picture and outlines as they were drawn.
    const cv::Mat homography = options.camera ? photograph(canvas.picture, canvas.owners, options.seed, rng)
                                              : cv::Mat::eye(3, 3, CV_64F);
    return finish(canvas, homography);
}
