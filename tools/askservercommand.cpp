// quillet-tool ask-server cache|PICTURE [HOST:PORT]: one exchange with a recognition server, as the
// program makes it, and what the program would make of the answer.
#include "sites/hostconfig.h"
#include "search/recognitionanswer.h"
#include "search/recognitionclient.h"
#include "toolcommand.h"

#include <QFile>
#include <QTextStream>

static ToolCommand cmd("ask-server", "ask-server cache|PICTURE [HOST:PORT]", [](const QStringList &args) -> int {
    QTextStream out(stdout);
    QTextStream err(stderr);
    if (args.isEmpty()) {
        err << "usage: quillet-tool ask-server cache|PICTURE [HOST:PORT]\n";
        return 2;
    }
    // The word "cache" is sent as it stands instead of picture bytes.
    QByteArray filePart = "cache";
    if (args.at(0) != QLatin1String("cache")) {
        QFile file(args.at(0));
        if (!file.open(QIODevice::ReadOnly)) {
            err << "cannot read " << args.at(0) << ": " << file.errorString() << "\n";
            return 1;
        }
        filePart = file.readAll();
    }
    // A second argument overrides the recognition host setting for this run only.
    if (args.size() > 1)
        HostConfig::global().setValue(QStringLiteral("recognition"), args.at(1));
    CRecognitionClient client;
    const QString answer = client.queryRecognitionServer(filePart);
    out << "answer: " << answer << "\n";
    qint64 count = 0;
    // The answer is read as an indexed count only for "cache"; any other answer falls through to
    // the ordinary parse.
    if (filePart == "cache" && CRecognitionAnswer::readIndexedCount(answer, &count)) {
        out << "indexed stamps: " << count << "\n";
        return 0;
    }
    const CRecognitionAnswer parsed = CRecognitionAnswer::parse(answer);
    // A bad answer gives status 1, with the sister design the client kept, if it kept one.
    if (!parsed.isGood()) {
        out << "message: " << parsed.message() << "\n";
        if (!client.lastSister().isEmpty())
            out << "sister: " << client.lastSister().keyword() << ": " << client.lastSister().differenceText({}) << "\n";
        return 1;
    }
    // A good answer prints its recognition text and then one keyword a line, with status 0.
    out << "recognitionText: " << parsed.recognitionText() << "\n";
    for (const QString &keyword : parsed.keywordList())
        out << "keyword: " << keyword << "\n";
    return 0;
});
