#pragma once

#include <QImage>
#include <QString>

// Reads a picture file for the image view. A file whose header declares a picture larger than the
// limits is refused before anything is decoded, so memory stays bounded whatever the file claims.
class CPictureLoader
{
public:
    // Longest side and largest area that load: 20000 pixels and 100 million pixels (400 MB as
    // 32-bit pixels).
    static constexpr int maxSide = 20000;
    static constexpr qint64 maxPixels = 100'000'000;

    // Why a file did not load.
    enum Failure {
        Loaded,
        CannotOpen,  // missing, a folder, or not readable
        Empty,       // no byte in it
        NotAPicture, // no picture format recognises it
        Damaged,     // a picture that cannot be decoded, or cut short
        TooLarge,    // its header declares more than the limits (declaredSize says how much)
    };

    // False for anything that is not a readable picture within the limits.
    static bool load(const QString &path, QImage *picture);
    // As load(), saying why a file did not load; for a picture too large, declaredSize (when
    // given) is set to the size its header declares.
    static Failure read(const QString &path, QImage *picture, QSize *declaredSize = nullptr);
    // What the user is told, in English with %1 for the file (and, for a picture too large, %2 and
    // %3 for its size and %4 for the limit in millions of pixels).
    static QString failureText(Failure failure);
};
