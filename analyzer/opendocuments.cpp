/*
 * Keeps a language server's open documents in step with the texts handed over. One map from path
 * to last version sent decides between opening and changing, and answered() drops the entries that
 * keeps_open() does not hold.
 */
#include "analyzer/opendocuments.h"

#include "analyzer/languageserverclient.h"
#include "analyzer/lspmessages.h"
#include "common/analysisprotocol.h"

#include <QFileInfo>

using namespace LspMessages;

void OpenDocuments::hand_over(const QString &path, const QString &text)
{
    const QString uri = LanguageServerClient::uri_of(path);
    const auto open = versions.find(path);
    if (open == versions.end()) {
        versions.insert(path, 1);
        notify(QLatin1String(DidOpen::method), DidOpen{uri, 1, text}.params());
        return;
    }
    // Versions run 1, 2, 3 while the document stays open; closing drops the count, so reopening
    // starts at 1 again.
    ++open.value();
    notify(QLatin1String(DidChange::method), DidChange{uri, open.value(), text}.params());
}

void OpenDocuments::close(const QString &path)
{
    // Without an entry nothing is sent, so closing twice is harmless.
    if (!versions.remove(path))
        return;
    notify(QLatin1String(DidClose::method), DidClose{LanguageServerClient::uri_of(path)}.params());
}

bool OpenDocuments::keeps_open(const QString &path, bool prepared)
{
    return prepared || QFileInfo(path).fileName() == QLatin1String(AnalysisProtocol::scratch_file);
}

void OpenDocuments::answered(const QString &path, bool prepared)
{
    if (!keeps_open(path, prepared))
        close(path);
}

QSet<QString> OpenDocuments::paths() const
{
    QSet<QString> open;
    for (auto it = versions.cbegin(); it != versions.cend(); ++it)
        open.insert(it.key());
    return open;
}
