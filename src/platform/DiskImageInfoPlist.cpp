/*
 * Turns the property list of attached disk images into typed values, checking the type of each
 * value it reads. Damage at the top level rejects the whole listing, while a damaged image costs
 * only that image.
 */
#include "DiskImageInfoPlist.h"

#include "support/PropertyList.h"

#include <QVariantList>
#include <QVariantMap>

namespace kelpa {
namespace {

// The value as a list of dictionaries: none unless it is an array whose every element is one.
std::optional<QList<QVariantMap>> dictionaries(const QVariant& value) {
    // The type must match exactly, with no conversion. A missing key arrives as an invalid variant
    // and fails here too, whereas an empty array passes and gives an empty list.
    if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
    QList<QVariantMap> result;
    for (const QVariant& element : value.toList()) {
        if (element.typeId() != QMetaType::QVariantMap) return std::nullopt;
        result.append(element.toMap());
    }
    return result;
}

// An absent key and a value of another type give the same result: a number 5 is not turned into
// "5".
std::optional<QString> text(const QVariantMap& map, const QString& key) {
    const auto found = map.constFind(key);
    if (found == map.constEnd() || found->typeId() != QMetaType::QString) return std::nullopt;
    return found->toString();
}

}  // namespace

std::optional<QList<AttachedDiskImage>> readDiskImageInfoPlist(const QByteArray& plist) {
    const auto root = parsePropertyList(plist);
    if (!root || root->typeId() != QMetaType::QVariantMap) return std::nullopt;
    const auto images = dictionaries(root->toMap().value(QStringLiteral("images")));
    if (!images) return std::nullopt;

    QList<AttachedDiskImage> result;
    for (const QVariantMap& image : *images) {
        const auto entities = dictionaries(image.value(QStringLiteral("system-entities")));
        const auto imagePath = text(image, QStringLiteral("image-path"));
        if (!entities || !imagePath) continue;
        AttachedDiskImage attached{*imagePath, {}};
        for (const QVariantMap& entity : *entities) {
            // A missing device name becomes an empty string, but a missing mount point stays
            // absent, which is what marks the entity as not mounted.
            attached.systemEntities.append(
                DiskImageEntity{text(entity, QStringLiteral("dev-entry")).value_or(QString()),
                                text(entity, QStringLiteral("mount-point"))});
        }
        result.append(std::move(attached));
    }
    return result;
}

}  // namespace kelpa
