#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// A stamp of the recognition server's catalogue that the upload resembles but is not: the same
// frame and lettering round another picture, the same design in other inks, or with another face
// value. The server names it in two headers beside an answer that names nothing, so that a client
// that does not know them reads "not found".
class CSisterDesign
{
public:
    using Translator = std::function<QString(const QString &)>;

    // From the headers "X-Quillet-Sister" (the sister's keyword item, percent-encoded UTF-8) and
    // "X-Quillet-Difference" ("picture", "colour", or "value" with the upload's and the sister's
    // values, "value 10.00/20.00"). Empty when the first is missing or the second unknown.
    static CSisterDesign read(const QByteArray &sisterHeader, const QByteArray &differenceHeader);

    bool isEmpty() const { return m_keyword.isEmpty(); }
    // The sister's keyword item "country[c]number[inf]d1[i]d2[i]d3".
    QString keyword() const { return m_keyword; }
    // "a sister design: other picture", "... other colour", "... other value 10.00 / 20.00".
    QString differenceText(const Translator &tr) const;

private:
    QString m_keyword;
    QString m_difference; // "picture", "colour" or "value"
    QString m_uploadValue, m_sisterValue;
};
