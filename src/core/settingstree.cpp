// The settings read from the settings tree through QVT_SETUP.GET_VALUE and from tarvolt.ini.
#include "settings.h"

#include "datamodule.h"
#include "globals.h"
#include "inifile.h"

#include "db/packages.h"

namespace {

QString setupValue(db::Session &s, const QString &fullPath) {
    const db::PackageCall call = db::Packages::call(s, QStringLiteral("QVT_SETUP.GET_VALUE"),
                                                    {{QStringLiteral("P_PATH"), fullPath}});
    return call.result.isNull() ? QString() : call.result.toString();
}

} // namespace

QString GetSetupValue(db::Session &session, const QString &alternativeRoot,
                      const QString &defaultRoot, const QString &path) {
    QString value;
    if (!alternativeRoot.isEmpty())
        value = setupValue(session, alternativeRoot + path);
    if (value.isEmpty())
        value = setupValue(session, defaultRoot + path);
    return value;
}

TreeSettingsSource::TreeSettingsSource(db::Session &session, const QString &iniFile)
    : session_(session), iniFile_(iniFile) {}

QString TreeSettingsSource::setupValue(const QString &path) {
    return GetSetupValue(session_, SettingsRoot, DefaultSettingsRoot, path);
}

std::optional<QString> TreeSettingsSource::iniValue(const QString &key) {
    // Read anew for every key, as the file may change while the settings editor is open.
    return IniFile(iniFile_).value(QStringLiteral("Common"), key);
}

bool LoadSettings() {
    TreeSettingsSource source(DM->OSMain, QStringLiteral("tarvolt.ini"));
    return LoadSettings(source);
}
