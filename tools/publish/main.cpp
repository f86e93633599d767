// kelpa-publish: writes a release (the ZIP and "latest-mac.yml") into a folder a server publishes.
//
//   kelpa-publish --output DIR (--app PATH/kelpa.app | --zip FILE) [--version 1.4.0] [--name FILE.zip]
//                 [--signing-key KEY.pem]
//   kelpa-publish --public-key KEY.pem     prints the key as KELPA_RELEASE_PUBLIC_KEYS takes it
#include "Publisher.h"
#include "ReleaseSigner.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

// Runs one of two jobs chosen by the options: printing a public key, or publishing a release.
// Option combinations are checked first and end with exit code 2 before any key or source file is
// touched. The options then fill a PublishRequest, publishRelease does the work, and its result is
// printed. A failure reported by either job gives exit code 1. Results go to stdout and messages
// to stderr, so a script can read the output without filtering it.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes the release archive and latest-mac.yml."));
    parser.addHelpOption();
    // This takes the name "version" for a value. The parser's addVersionOption() would claim the
    // same name, so the two can't be used together.
    const QCommandLineOption version(
        QStringLiteral("version"),
        QStringLiteral("Release version; must equal the bundle's CFBundleShortVersionString (default: that)."),
        QStringLiteral("version"));
    const QCommandLineOption output(QStringLiteral("output"), QStringLiteral("Folder to publish into."),
                                    QStringLiteral("dir"));
    const QCommandLineOption bundle(QStringLiteral("app"), QStringLiteral("The kelpa.app folder to zip."),
                                    QStringLiteral("path"));
    const QCommandLineOption zip(QStringLiteral("zip"), QStringLiteral("A ready ZIP to publish."),
                                 QStringLiteral("file"));
    const QCommandLineOption name(QStringLiteral("name"),
                                  QStringLiteral("Archive file name (default kelpa-VERSION-mac.zip)."),
                                  QStringLiteral("file"));
    const QCommandLineOption signingKey(QStringLiteral("signing-key"),
                                        QStringLiteral("Ed25519 private key (PEM) to sign latest-mac.yml with."),
                                        QStringLiteral("file"));
    const QCommandLineOption publicKey(
        QStringLiteral("public-key"),
        QStringLiteral("Print the public key of an Ed25519 key file (PEM) as builds take it."), QStringLiteral("file"));
    parser.addOptions({version, output, bundle, zip, name, signingKey, publicKey});
    // Ends the process itself on --help, an unknown option or a missing value, so the code below
    // sees only options that parsed.
    parser.process(app);

    // Buffered: the text is written out when the stream is destroyed as main returns. Calling
    // exit() after a message could lose it.
    QTextStream err(stderr);
    if (parser.isSet(publicKey)) {
        if (parser.isSet(version) || parser.isSet(output) || parser.isSet(bundle) || parser.isSet(zip) ||
            parser.isSet(signingKey)) {
            err << "kelpa-publish: --public-key stands alone\n";
            return 2;
        }
        const auto key = kelpa::publish::releasePublicKeyText(parser.value(publicKey));
        if (!key) {
            err << "kelpa-publish: " << key.error()->localizedDescription() << '\n';
            return 1;
        }
        QTextStream(stdout) << *key << '\n';
        return 0;
    }
    // The equality holds when both sources are given (true == true) and when neither is (false ==
    // false), so exactly one gets past.
    if (!parser.isSet(output) || parser.isSet(bundle) == parser.isSet(zip)) {
        err << "kelpa-publish: needs --output and one of --app or --zip\n";
        return 2;
    }
    // An empty request.version means "use the bundle's own", so an explicit empty value, as from
    // an unset shell variable, would otherwise pass as if the option had been left out.
    if (parser.isSet(version) && parser.value(version).isEmpty()) {
        err << "kelpa-publish: --version is empty\n";
        return 2;
    }

    kelpa::publish::PublishRequest request;
    request.sourceKind = parser.isSet(bundle) ? kelpa::publish::PublishRequest::Source::bundle
                                              : kelpa::publish::PublishRequest::Source::zip;
    request.source = parser.isSet(bundle) ? parser.value(bundle) : parser.value(zip);
    // value() is an empty string for an option not given, which PublishRequest defines as its
    // default: here the bundle's version, below the standard archive name and no signature.
    request.version = parser.value(version);
    request.outputDir = parser.value(output);
    request.archiveName = parser.value(name);
    request.signingKeyFile = parser.value(signingKey);
    const auto published = kelpa::publish::publishRelease(request);
    if (!published) {
        err << "kelpa-publish: " << published.error()->localizedDescription() << '\n';
        return 1;
    }
    // Set only for an unsigned release that replaced a signed one. It is a notice, not a failure:
    // the exit code stays 0.
    if (!published->removedSignaturePath.isEmpty()) {
        err << "kelpa-publish: not signed: removed the earlier release's signature " << published->removedSignaturePath
            << '\n';
    }
    QTextStream out(stdout);
    // One path a line, in the order the files are put in place: archive, signature if any,
    // manifest. An unsigned release prints two lines, a signed one three.
    out << published->archivePath << '\n';
    if (!published->signaturePath.isEmpty()) out << published->signaturePath << '\n';
    out << published->manifestPath << '\n';
    return 0;
}
