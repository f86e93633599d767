#pragma once

// A sample kelpa.app with what real bundles hold (an executable that records its launch, a large
// resource, a private file, a framework with version links, an empty folder), published and signed
// with the project's publish tool into a folder the release server serves.
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kelpa::e2e {

class SampleRelease {
public:
    // payloadBytes: the size of the incompressible resource that makes up most of the archive.
    explicit SampleRelease(QString version = QStringLiteral("4.2.0"), qint64 payloadBytes = 6 << 20);

    // Builds the bundle and publishes it into root()/download, signed with the first release key the
    // installer under test knows.
    ::testing::AssertionResult build();
    // Publishes the same archive again with a new manifest signed with another key file.
    ::testing::AssertionResult resign(const QString& signingKeyFile) const;
    // Puts the manifest of another archive (another bundle, published as `version` beside this one)
    // in place of this release's, keeping this release's signature: a manifest changed after signing.
    ::testing::AssertionResult replaceManifestWithAnotherRelease(const QString& version) const;
    // Publishes another bundle (a changed payload) under the same archive name, without changing
    // the manifest: the server then offers a file whose digest does not match.
    ::testing::AssertionResult writeMismatchingArchive(const QString& path) const;

    QString root() const { return m_dir.filePath(QStringLiteral("release")); }
    QString downloadDir() const { return root() + QStringLiteral("/download"); }
    QString archiveName() const { return QStringLiteral("kelpa-") + m_version + QStringLiteral("-mac.zip"); }
    QString archivePath() const { return downloadDir() + u'/' + archiveName(); }
    QString manifestPath() const { return downloadDir() + QStringLiteral("/latest-mac.yml"); }
    QString signaturePath() const { return manifestPath() + QStringLiteral(".sig"); }
    QString bundle() const { return m_dir.filePath(QStringLiteral("source/kelpa.app")); }
    const QString& version() const { return m_version; }
    qint64 archiveSize() const { return m_archiveSize; }  // as published, also once the file is gone

private:
    ::testing::AssertionResult makeBundle(const QString& bundle, char payloadSeed, const QString& version) const;

    QString m_version;
    qint64 m_payloadBytes;
    qint64 m_archiveSize = 0;
    QTemporaryDir m_dir;
};

// Whether two trees are the same: the same entries, types, permission bits, link targets and bytes.
::testing::AssertionResult sameTree(const QString& expected, const QString& actual);

}  // namespace kelpa::e2e
