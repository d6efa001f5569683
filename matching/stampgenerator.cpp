/*
 * Draws made-up stamps from OpenCV random generators and derives damaged copies of them. drawStamp
 * paints a stamp from three generators: one for the issue (paper, perforation, frame, lettering),
 * one for the picture and one for the face value. stamp() passes one generator three times, while
 * seriesStamp() seeds the three separately through seriesRng, so that stamps of one series share
 * their issue draws. Each draw depends on all earlier draws from its generator, so adding,
 * removing or reordering one changes the pixels that follow it. The variant functions first bring
 * their input to 8-bit BGR through asBgr and give back an empty picture when that fails.
 */
#include "stampgenerator.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// rng.uniform(0, 12) picks one of these names, so changing their number changes which name every
// stamp gets.
const std::array<const char *, 12> countries = {"HELVETIA", "POSTES", "ROMANA", "SVERIGE", "EIRE", "NORGE",
                                                "MAGYAR", "POLSKA", "ESPANA", "ITALIA", "DANMARK", "SUOMI"};

cv::Scalar randomColour(cv::RNG &rng, int low, int high)
{
    return cv::Scalar(rng.uniform(low, high), rng.uniform(low, high), rng.uniform(low, high));
}

// A dark ink that stands out on light paper.
cv::Scalar inkColour(cv::RNG &rng)
{
    cv::Scalar c = randomColour(rng, 10, 140);
    // One random channel is lifted to 90..199, giving the ink a hue rather than a dark grey.
    c[rng.uniform(0, 3)] = rng.uniform(90, 200);
    return c;
}

cv::Mat asBgr(const cv::Mat &picture)
{
    if (picture.empty())
        return cv::Mat();
    // An 8-bit BGR input comes back as the same matrix header, sharing its pixels; the callers
    // write their results into new matrices.
    if (picture.type() == CV_8UC3)
        return picture;
    cv::Mat out;
    if (picture.type() == CV_8UC1)
        cv::cvtColor(picture, out, cv::COLOR_GRAY2BGR);
    else if (picture.type() == CV_8UC4)
        cv::cvtColor(picture, out, cv::COLOR_BGRA2BGR);
    else
        picture.convertTo(out, CV_8U);
    // Anything still not three channels, such as a 16-bit grey picture, gives an empty picture.
    return out.channels() == 3 ? out : cv::Mat();
}

void drawMotif(cv::Mat &canvas, cv::Rect area, cv::RNG &rng)
{
    // 10 to 18 shapes, each centred anywhere inside `area`; shapes may reach past it, and
    // drawStamp cuts that away.
    const int shapes = rng.uniform(10, 19);
    const int span = std::min(area.width, area.height);
    for (int s = 0; s < shapes; ++s) {
        const cv::Point centre(area.x + rng.uniform(0, area.width), area.y + rng.uniform(0, area.height));
        // Radius from span / 12 to span / 3, at least 2: a 160-pixel span gives 13 to 53.
        const int radius = std::max(2, rng.uniform(span / 12, span / 3 + 1));
        const cv::Scalar colour = rng.uniform(0, 3) == 0 ? randomColour(rng, 150, 255) : inkColour(rng);
        switch (rng.uniform(0, 5)) {
        case 0:
            cv::circle(canvas, centre, radius, colour, cv::FILLED, cv::LINE_AA);
            break;
        case 1:
            cv::ellipse(canvas, centre, cv::Size(radius, std::max(2, radius / 2)), rng.uniform(0, 180), 0, 360,
                        colour, cv::FILLED, cv::LINE_AA);
            break;
        case 2: {
            std::vector<cv::Point> polygon;
            const int corners = rng.uniform(3, 7);
            for (int k = 0; k < corners; ++k) {
                // Corners spread evenly round the circle, each jittered by up to 0.3 radians and
                // set at half to full radius.
                const double a = 2 * CV_PI * k / corners + rng.uniform(-0.3, 0.3);
                const double r = radius * rng.uniform(0.5, 1.0);
                polygon.emplace_back(centre.x + int(r * std::cos(a)), centre.y + int(r * std::sin(a)));
            }
            cv::fillPoly(canvas, std::vector<std::vector<cv::Point>>{polygon}, colour, cv::LINE_AA);
            break;
        }
        case 3:
            cv::rectangle(canvas, cv::Rect(centre.x - radius / 2, centre.y - radius / 3, radius, radius * 2 / 3 + 1),
                          colour, cv::FILLED, cv::LINE_AA);
            break;
        default:
            for (int k = 0; k < 4; ++k) {
                const cv::Point end(centre.x + rng.uniform(-radius, radius + 1), centre.y + rng.uniform(-radius, radius + 1));
                // Four strokes from the centre to random points of the surrounding square, thicker
                // on larger pictures.
                cv::line(canvas, centre, end, colour, std::max(1, span / 60), cv::LINE_AA);
            }
            break;
        }
    }
}

// A face value: a number from 1 to 99, in cents for half the stamps.
std::string valueText(cv::RNG &rng)
{
    // The cents are drawn first: that is the order in which the compiler evaluated the expression
    // that drew both when the demo catalogue's stamps were first made, and their pixels stay.
    const bool cents = rng.uniform(0, 2);
    return std::to_string(rng.uniform(1, 100)) + (cents ? "c" : "");
}

cv::RNG seriesRng(int series, int member, uint64_t stream)
{
    // Casting through uint32_t makes negative arguments wrap instead of sign-extending, so -1 and
    // 4294967295 give the same seed.
    return cv::RNG(0x5e7e5ULL * 2654435761ULL + static_cast<uint64_t>(static_cast<uint32_t>(series)) * 40503ULL
                   + static_cast<uint64_t>(static_cast<uint32_t>(member)) * 69069ULL + stream);
}

// Draws a stamp with the draws of its issue (paper, frame, lettering) from `rng`, those of its
// picture from `pictureRng` and those of its face value from `valueRng`. A single stamp takes all
// three from one generator, in this order, so that its pixels never change; stamps of one series
// share the first and differ in the others.
cv::Mat drawStamp(cv::RNG &rng, cv::RNG &pictureRng, cv::RNG &valueRng, cv::Size size, cv::Rect *inked = nullptr)
{
    // Sizes are raised before any draw, so a small request consumes the same draws as a 40 by 40
    // one.
    size.width = std::max(size.width, 40);
    size.height = std::max(size.height, 40);
    cv::Mat canvas(size, CV_8UC3, CStampGenerator::pageColour());
    const int side = std::min(size.width, size.height);

    // Paper with perforation holes along its edges.
    const int hole = std::max(2, side / rng.uniform(34, 48));
    // Hole radius is side / 34..47, at least 2: a 200-pixel side with divisor 40 gives 5; the
    // paper starts one hole in from each edge.
    const cv::Rect paper(hole, hole, size.width - 2 * hole, size.height - 2 * hole);
    const cv::Scalar paperColour(rng.uniform(215, 250), rng.uniform(215, 250), rng.uniform(215, 250));
    cv::rectangle(canvas, paper, paperColour, cv::FILLED);
    // A pitch of at least 2 * hole + 1 keeps neighbouring holes apart: hole 5 and factor 3.0 give
    // 15.
    const int pitch = std::max(hole * 2 + 1, int(hole * rng.uniform(2.6, 3.6)));
    for (int x = paper.x + pitch / 2; x < paper.x + paper.width; x += pitch) {
        // Holes are centred on the paper's edge, so half of each bites into the paper and shows
        // the page colour.
        cv::circle(canvas, cv::Point(x, paper.y), hole, CStampGenerator::pageColour(), cv::FILLED, cv::LINE_AA);
        cv::circle(canvas, cv::Point(x, paper.y + paper.height - 1), hole, CStampGenerator::pageColour(), cv::FILLED, cv::LINE_AA);
    }
    for (int y = paper.y + pitch / 2; y < paper.y + paper.height; y += pitch) {
        cv::circle(canvas, cv::Point(paper.x, y), hole, CStampGenerator::pageColour(), cv::FILLED, cv::LINE_AA);
        cv::circle(canvas, cv::Point(paper.x + paper.width - 1, y), hole, CStampGenerator::pageColour(), cv::FILLED, cv::LINE_AA);
    }

    // Coloured frame, then the picture inside it.
    const int margin = std::max(3, side / rng.uniform(14, 25));
    // Margin is side / 14..24 (at least 3) and frame width side / 20..39 (at least 2): side 200
    // with divisors 20 and 25 gives 10 and 8.
    const int frameWidth = std::max(2, side / rng.uniform(20, 40));
    const cv::Scalar frameColour = inkColour(rng);
    const cv::Rect frame(paper.x + margin, paper.y + margin, paper.width - 2 * margin, paper.height - 2 * margin);
    cv::rectangle(canvas, frame, frameColour, cv::FILLED);
    // The whole frame, border included, is what seriesStamp recolours.
    if (inked)
        *inked = frame;
    const cv::Rect picture(frame.x + frameWidth, frame.y + frameWidth, frame.width - 2 * frameWidth,
                           frame.height - 2 * frameWidth);
    // A picture area under 4 pixels leaves the stamp without picture and text, and leaves the
    // picture and value generators untouched.
    if (picture.width < 4 || picture.height < 4)
        return canvas;
    cv::Mat inner = canvas(picture);
    // A sky-to-ground gradient behind the motif.
    const cv::Scalar top = randomColour(pictureRng, 150, 250);
    const cv::Scalar bottom = randomColour(pictureRng, 60, 200);
    for (int y = 0; y < inner.rows; ++y) {
        // t runs from 0 at the top row to 1 at the bottom, blending `top` into `bottom`; a one-row
        // picture takes `top`.
        const double t = inner.rows > 1 ? double(y) / (inner.rows - 1) : 0.0;
        inner.row(y).setTo(top * (1 - t) + bottom * t);
    }
    // Engraved hatching across the background, at an angle and spacing of its own.
    cv::Mat motif = canvas.clone();
    const double hatchAngle = pictureRng.uniform(0.0, CV_PI);
    const int spacing = std::max(4, side / pictureRng.uniform(10, 18));
    // Hatching in the gradient's mean colour darkened to 80..90 percent.
    const cv::Scalar hatchColour = (top + bottom) * 0.5 * pictureRng.uniform(0.8, 0.9);
    const cv::Point2d along(std::cos(hatchAngle), std::sin(hatchAngle)), across(-along.y, along.x);
    const cv::Point2d middle(picture.x + picture.width / 2.0, picture.y + picture.height / 2.0);
    // Lines run reach to each side of their centre and are placed up to reach across, more than
    // half the picture's diagonal, so at any angle they cover the whole picture.
    const int reach = picture.width + picture.height;
    for (int k = -reach; k <= reach; k += spacing) {
        const cv::Point2d centre = middle + across * k;
        cv::line(motif, centre - along * reach, centre + along * reach, hatchColour, 1, cv::LINE_AA);
    }
    drawMotif(motif, picture, pictureRng);
    // Hatching and shapes went onto a copy of the whole canvas; only the picture rectangle comes
    // back, so strokes past it never reach the frame.
    motif(picture).copyTo(inner);

    // Country name across a band at the top, face value in a lower corner.
    const double fontScale = side / 260.0;
    // fontScale is side / 260 and thickness side / 110, at least 1: a 200-pixel side gives 0.77
    // and 1.
    const int thickness = std::max(1, side / 110);
    const cv::Scalar textColour = rng.uniform(0, 2) ? cv::Scalar(255, 255, 255) : frameColour * 0.5;
    const char *country = countries[size_t(rng.uniform(0, int(countries.size())))];
    const int bandHeight = std::max(6, picture.height / rng.uniform(6, 9));
    // Half the issues carry the name on a band of the frame colour, the others print it on the picture.
    const bool band = rng.uniform(0, 2);
    if (band)
        cv::rectangle(canvas, cv::Rect(picture.x, picture.y, picture.width, bandHeight), frameColour, cv::FILLED);
    int baseline = 0;
    const int font = rng.uniform(0, 2) ? cv::FONT_HERSHEY_SIMPLEX : cv::FONT_HERSHEY_DUPLEX;
    const cv::Size text = cv::getTextSize(country, font, fontScale, thickness, &baseline);
    // Centred horizontally, baseline at the foot of the band; a name wider than the picture starts
    // left of it.
    cv::putText(canvas, country, cv::Point(picture.x + (picture.width - text.width) / 2, picture.y + bandHeight - baseline / 2 - 1),
                font, fontScale, band ? cv::Scalar(250, 250, 250) : frameColour, thickness, cv::LINE_AA);
    // The value's draws come between the lettering's and the corner choice; for stamp() all three
    // share one generator, so moving this call changes every stamp after it.
    const std::string value = valueText(valueRng);
    const bool right = rng.uniform(0, 2);
    const cv::Size valueSize = cv::getTextSize(value, cv::FONT_HERSHEY_TRIPLEX, fontScale * 1.6, thickness + 1, &baseline);
    // Right or left corner, 3 pixels in, baseline 2 pixels above the picture's lower edge.
    const cv::Point valueAt(right ? picture.x + picture.width - valueSize.width - 3 : picture.x + 3,
                            picture.y + picture.height - baseline - 2);
    cv::putText(canvas, value, valueAt, cv::FONT_HERSHEY_TRIPLEX, fontScale * 1.6, textColour, thickness + 1, cv::LINE_AA);
    return canvas;
}

} // namespace

cv::Mat CStampGenerator::stamp(int seed, cv::Size size)
{
    // Negative seeds wrap through uint32_t as in seriesRng.
    cv::RNG rng(0x5eedULL * 2654435761ULL + static_cast<uint64_t>(static_cast<uint32_t>(seed)) * 40503ULL + 1);
    // One generator serves issue, picture and value, so their draws interleave in drawStamp's
    // order.
    return drawStamp(rng, rng, rng, size);
}

cv::Mat CStampGenerator::seriesStamp(int series, int picture, int value, int colour, cv::Size size)
{
    // The issue generator uses member 0, so it depends on the series alone; streams 1, 2 and 3
    // keep the three apart even when picture and value share an index.
    cv::RNG issue = seriesRng(series, 0, 1), pictureRng = seriesRng(series, picture, 2),
            valueRng = seriesRng(series, value, 3);
    cv::Rect frame;
    cv::Mat out = drawStamp(issue, pictureRng, valueRng, size, &frame);
    // A colour variety: the same plate printed in other inks. The paper and the perforations stay
    // as they are; everything inside the frame changes its hue.
    if (colour % 3 != 0 && frame.area() > 0) {
        cv::Mat inside = out(frame), shifted(inside.size(), inside.type());
        // Pairs read as (source, destination): for 1 blue goes to green, green to red and red to
        // blue; for 2 the rotation runs the other way.
        const std::vector<int> order = colour % 3 == 1 ? std::vector<int>{0, 1, 1, 2, 2, 0}
                                                       : std::vector<int>{0, 2, 1, 0, 2, 1};
        cv::mixChannels(std::vector<cv::Mat>{inside.clone()}, std::vector<cv::Mat>{shifted}, order);
        // `inside` is a view into `out`, so this writes the shifted inks back into the stamp.
        shifted.copyTo(inside);
    }
    return out;
}

std::string CStampGenerator::seriesValue(int series, int value)
{
    // Same seed as seriesStamp's value generator, whose first draws are valueText's there too, so
    // the strings agree.
    cv::RNG valueRng = seriesRng(series, value, 3);
    return valueText(valueRng);
}

cv::Mat CStampGenerator::rotated(const cv::Mat &picture, double degrees, cv::Scalar background)
{
    const cv::Mat source = asBgr(picture);
    if (source.empty())
        return cv::Mat();
    // Pixel-centre convention: a 200-pixel width turns about 99.5.
    const cv::Point2f centre((source.cols - 1) / 2.0f, (source.rows - 1) / 2.0f);
    cv::Mat map = cv::getRotationMatrix2D(centre, degrees, 1.0);
    // The turned rectangle's bounding box: 200 by 240 at 15 degrees needs 256 by 284.
    const cv::Rect2f bounds = cv::RotatedRect(cv::Point2f(), cv::Size2f(float(source.cols), float(source.rows)), float(degrees)).boundingRect2f();
    const cv::Size size(std::max(1, int(std::ceil(bounds.width))), std::max(1, int(std::ceil(bounds.height))));
    // Shifts the turn so the old centre lands on the new canvas's centre.
    map.at<double>(0, 2) += (size.width - 1) / 2.0 - centre.x;
    map.at<double>(1, 2) += (size.height - 1) / 2.0 - centre.y;
    cv::Mat out;
    cv::warpAffine(source, out, map, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, background);
    return out;
}

cv::Mat CStampGenerator::scaled(const cv::Mat &picture, double factor)
{
    const cv::Mat source = asBgr(picture);
    if (source.empty() || !(factor > 0))
        return cv::Mat();
    // Rounded to nearest and never below 1: 200 by 240 at 0.5 gives 100 by 120, at 0.001 gives 1
    // by 1.
    const cv::Size size(std::max(1, int(std::lround(source.cols * factor))), std::max(1, int(std::lround(source.rows * factor))));
    cv::Mat out;
    cv::resize(source, out, size, 0, 0, factor < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

cv::Mat CStampGenerator::upsideDown(const cv::Mat &picture)
{
    const cv::Mat source = asBgr(picture);
    cv::Mat out;
    if (!source.empty())
        cv::rotate(source, out, cv::ROTATE_180);
    return out;
}

cv::Mat CStampGenerator::mirrored(const cv::Mat &picture)
{
    const cv::Mat source = asBgr(picture);
    cv::Mat out;
    if (!source.empty())
        cv::flip(source, out, 1);
    return out;
}

cv::Mat CStampGenerator::jpeg(const cv::Mat &picture, int quality)
{
    const cv::Mat source = asBgr(picture);
    if (source.empty())
        return cv::Mat();
    std::vector<uchar> bytes;
    // When encoding fails, the input comes back unchanged as a copy.
    if (!cv::imencode(".jpg", source, bytes, {cv::IMWRITE_JPEG_QUALITY, std::clamp(quality, 1, 100)}))
        return source.clone();
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

cv::Mat CStampGenerator::noisy(const cv::Mat &picture, double sigma, int seed)
{
    const cv::Mat source = asBgr(picture);
    if (source.empty())
        return cv::Mat();
    // Signed 16-bit noise keeps negative deviations, which an 8-bit matrix would clip to 0.
    cv::Mat noise(source.size(), CV_16SC3);
    cv::RNG rng(static_cast<uint64_t>(static_cast<uint32_t>(seed)) * 977ULL + 3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
    cv::Mat out;
    // The sum is saturated into 0..255.
    cv::add(source, noise, out, cv::noArray(), CV_8UC3);
    return out;
}

cv::Mat CStampGenerator::perspective(const cv::Mat &picture, double strength, cv::Scalar background)
{
    const cv::Mat source = asBgr(picture);
    if (source.empty())
        return cv::Mat();
    const float w = float(source.cols - 1), h = float(source.rows - 1);
    // Each top corner moves inward by strength times the width: a 200-pixel width at 0.1 puts the
    // top edge from 20 to 179; the bottom corners stay.
    const float inset = float(std::clamp(strength, 0.0, 0.5) * source.cols);
    const cv::Point2f from[4] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const cv::Point2f to[4] = {{inset, 0}, {w - inset, 0}, {w, h}, {0, h}};
    cv::Mat out;
    cv::warpPerspective(source, out, cv::getPerspectiveTransform(from, to), source.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, background);
    return out;
}

cv::Mat CStampGenerator::lit(const cv::Mat &picture, double gain, double offset, double slope)
{
    const cv::Mat source = asBgr(picture);
    if (source.empty())
        return cv::Mat();
    cv::Mat out(source.size(), CV_8UC3);
    for (int y = 0; y < source.rows; ++y) {
        const cv::Vec3b *in = source.ptr<cv::Vec3b>(y);
        cv::Vec3b *o = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < source.cols; ++x) {
            // Column 0 gets offset, the last column offset + slope; a one-pixel-wide picture gets
            // offset only.
            const double shift = offset + (source.cols > 1 ? slope * x / (source.cols - 1) : 0.0);
            for (int c = 0; c < 3; ++c)
                o[x][c] = cv::saturate_cast<uchar>(in[x][c] * gain + shift);
        }
    }
    return out;
}

cv::Mat CStampGenerator::onPage(const cv::Mat &picture, cv::Size canvas, cv::Point at, cv::Scalar background)
{
    const cv::Mat source = asBgr(picture);
    cv::Mat out(cv::Size(std::max(1, canvas.width), std::max(1, canvas.height)), CV_8UC3, background);
    if (source.empty())
        return out;
    // Clips the placement to the canvas: a 200 by 240 picture at (-10, 5) on 150 by 150 covers (0,
    // 5, 150, 145) and takes its pixels from (10, 0) of the picture.
    const cv::Rect target = cv::Rect(at, source.size()) & cv::Rect(cv::Point(), out.size());
    if (target.area() > 0)
        source(cv::Rect(target.tl() - at, target.size())).copyTo(out(target));
    return out;
}

QImage CStampGenerator::toImage(const cv::Mat &picture)
{
    const cv::Mat source = asBgr(picture);
    if (source.empty())
        return QImage();
    cv::Mat bgra;
    cv::cvtColor(source, bgra, cv::COLOR_BGR2BGRA);
    // QImage::Format_RGB32 keeps a pixel as 0xffRRGGBB, that is the bytes B, G, R, 0xff in memory.
    QImage image(bgra.cols, bgra.rows, QImage::Format_RGB32);
    for (int y = 0; y < bgra.rows; ++y)
        std::memcpy(image.scanLine(y), bgra.ptr(y), size_t(bgra.cols) * 4);
    return image;
}
