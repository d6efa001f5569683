#pragma once

#include <QImage>
#include <QList>
#include <QRect>

class CStampDetector;

// Finds the postage stamps in a photograph or scan: a whole album or stock page, a stamp on a table,
// or a picture that is one stamp. The learned detector (CStampDetector) gives the boxes; where its
// model cannot be loaded, classical image analysis on a reduced copy takes its place.
class CStampFinder
{
public:
    // The stamps in `picture` (already upright), as boxes in its pixels, best first: the most
    // complete stamp nearest the centre first. A picture that is all stamp gives one box, the
    // whole picture; a picture with no stamp gives none. Uses the shipped model.
    static QList<QRect> findStamps(const QImage &picture);
    // The same with `detector`; the classical analysis when it is not ready.
    static QList<QRect> findStamps(const QImage &picture, const CStampDetector &detector);
    // The classical analysis alone: the regions that differ from a plain ground, cut apart where
    // they thin, or the busy regions where there is no plain ground.
    static QList<QRect> findStampsClassically(const QImage &picture);

    // Intersection over union of two boxes (0 to 1): how well a found box matches a stamp.
    static double overlap(const QRect &a, const QRect &b)
    {
        const QRect common = a.intersected(b);
        if (common.isEmpty())
            return 0;
        const double shared = double(common.width()) * common.height();
        return shared / (double(a.width()) * a.height() + double(b.width()) * b.height() - shared);
    }
};
