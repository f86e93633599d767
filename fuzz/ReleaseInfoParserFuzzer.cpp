// Feeds arbitrary bytes, decoded as UTF-8, to the manifest parser with a fixed base URL and checks
// what must hold for every input: no crash or undefined behaviour, a failure is one of the three
// missing keys, and a success names an archive on the release host.
#include "release/ReleaseInfoParser.h"

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const QUrl& baseURL() {
    static const QUrl url(QStringLiteral("https://releases.kelpa.test/download/"));
    return url;
}

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool isTrimmable(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

bool isTrimmedLine(const QString& value) {
    if (value.contains(u'\n')) return false;
    return value.isEmpty() || (!isTrimmable(value.front()) && !isTrimmable(value.back()));
}

void checkURL(const QUrl& url, const QString& text) {
    const QUrl& base = baseURL();
    check(url.isValid(), "the download URL is valid");
    check(url.scheme() == base.scheme() && url.host() == base.host() && url.port() == base.port(),
          "the download URL is on the base URL's host");
    check(url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment(),
          "the download URL has no user, query or fragment");
    const QString path = url.path(QUrl::FullyEncoded);
    check(path.startsWith(u'/'), "the download URL's path is absolute");
    // Neither literally nor once percent-decoded does a segment read "." or "..".
    for (const QString& form : {path, url.path(QUrl::FullyDecoded)}) {
        const QStringList segments = form.split(u'/');
        check(!segments.contains(QStringLiteral(".")) && !segments.contains(QStringLiteral("..")),
              "the download URL's path has no dot segments");
    }
    // Only a literal ".." can lead out of the base directory.
    if (!text.contains(QLatin1String(".."))) {
        check(path.startsWith(base.path(QUrl::FullyEncoded)), "the download URL is inside the base directory");
    }
    check(QUrl(url.toString(QUrl::FullyEncoded), QUrl::StrictMode) == url, "the download URL survives a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto result = kelpa::ReleaseInfoParser::parse(text, baseURL());

    if (!result) {
        const auto* error = kelpa::ReleaseInfoParser::asParseError(result.error());
        check(error != nullptr, "a failure is a ParseError");
        const QString& field = error->field();
        check(field == QLatin1String("version") || field == QLatin1String("path") || field == QLatin1String("sha512"),
              "a failure names version, path or sha512");
        check(field == QLatin1String("version") || text.contains(QLatin1String("version")),
              "only a manifest mentioning version gets past it");
        return 0;
    }

    const kelpa::ReleaseInfo& info = *result;
    check(text.contains(QLatin1String("version")), "a success has a version");
    check(isTrimmedLine(info.version) && isTrimmedLine(info.sha512), "values are trimmed single lines");
    check(!info.fileSizeBytes || text.contains(QLatin1String("size")), "a size comes from a size key");
    checkURL(info.downloadURL, text);

    const auto again = kelpa::ReleaseInfoParser::parse(text, baseURL());
    check(again && *again == info, "parsing is deterministic");
    return 0;
}
