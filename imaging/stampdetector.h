#pragma once

#include <QImage>
#include <QList>
#include <QMutex>
#include <QRect>
#include <QString>

#include "stampsides.h"

#include <opencv2/dnn.hpp>

// The learned stamp detector: a small convolutional net (trained by scripts/train-finder.sh on
// generated scenes, shipped as resources/models/stampfinder.onnx) run through OpenCV's dnn module.
// It looks at a picture three times, small for stamps that fill much of it and larger for the many
// small stamps of a page, and gives each stamp's box with how sure it is; a second look at each box
// (CStampSides) places the stamp's sides. The work is bounded by the three reduced copies and the
// number of boxes kept, whatever the picture holds.
class CStampDetector
{
public:
    struct Detection
    {
        QRect box;     // in the picture's pixels
        float score;   // 0..1
    };

    // Loads the model at `modelPath`, and the second look's at `sidesPath`; those shipped beside the
    // program when empty. Without the second look's model the boxes are the first look's.
    explicit CStampDetector(const QString &modelPath = QString(), const QString &sidesPath = QString());

    // False when the model could not be loaded; errorString() then says why.
    bool isReady() const { return m_ready; }
    QString errorString() const { return m_error; }
    const CStampSides &sides() const { return m_sides; }

    // The stamps in `picture` (upright), most certain first. Safe to call from several threads.
    QList<Detection> detect(const QImage &picture) const;

    // resources/models/stampfinder.onnx beside the executable.
    static QString defaultModelPath();
    // The shipped model, loaded once on first use; warns once when it cannot be used.
    static const CStampDetector &shared();

private:
    mutable QMutex m_lock;   // one forward pass at a time through the one net
    mutable cv::dnn::Net m_net;
    bool m_ready = false;
    QString m_error;
    CStampSides m_sides;
};
