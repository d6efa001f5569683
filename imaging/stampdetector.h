#pragma once

#include <QImage>
#include <QList>
#include <QMutex>
#include <QRect>
#include <QString>

#include <opencv2/dnn.hpp>

// The learned stamp detector: a small convolutional net (trained by scripts/train-finder.sh on
// generated scenes, shipped as resources/models/stampfinder.onnx) run through OpenCV's dnn module.
// It looks at a picture three times, small for stamps that fill much of it and larger for the many
// small stamps of a page, and gives each stamp's box with how sure it is. The work is bounded by
// the three reduced copies, whatever the picture holds.
class CStampDetector
{
public:
    struct Detection
    {
        QRect box;     // in the picture's pixels
        float score;   // 0..1
    };

    // Loads the model at `modelPath`; the model shipped beside the program when empty.
    explicit CStampDetector(const QString &modelPath = QString());

    // False when the model could not be loaded; errorString() then says why.
    bool isReady() const { return m_ready; }
    QString errorString() const { return m_error; }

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
};
