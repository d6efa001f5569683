/*
 * Sorts a deciphered reply into a Kind, testing whole-text markers before splitting it into
 * "[n]"-separated parts.
 */
#include "recognitionanswer.h"

CRecognitionAnswer CRecognitionAnswer::parse(const QString &text)
{
    CRecognitionAnswer answer;
    QString plain = text;
    plain.remove(QLatin1Char('\n'));
    const QStringList lines = plain.split(QStringLiteral("[n]"));

    const auto message = [&answer](Kind kind, const char *text) {
        answer.m_kind = kind;
        answer.m_message = QString::fromLatin1(text);
        return answer;
    };
    // The checks run in order on the text with its line feeds removed: empty, the two server-fault
    // markers, the "error" of a failed exchange, then too few parts.
    if (plain.isEmpty())
        return message(NoMatch, "No match in the database");
    if (plain == QLatin1String("DB_ERROR") || plain == QLatin1String("NULL"))
        return message(ServerFault, "Technical problems on the server");
    if (plain == QLatin1String("error"))
        return message(NoExchange, "Server not responding");
    if (lines.size() < 2)
        return message(Malformed, "Wrong answer");

    answer.m_kind = Good;
    answer.m_recognitionText = lines.at(0);
    QString keywords = lines.at(1);
    // Only the first two parts are read: "42[n]a_b[,]c" gives the text "42" and the keywords "a+b"
    // and "c".
    keywords.replace(QLatin1Char('_'), QLatin1Char('+'));
    answer.m_keywordList = keywords.split(QStringLiteral("[,]"), Qt::SkipEmptyParts);
    return answer;
}

bool CRecognitionAnswer::readIndexedCount(const QString &text, qint64 *count)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    if (ok && count)
        *count = value;
    return ok;
}
