// The settings read from the settings tree and from tarvolt.ini.
#include "settings.h"

#include "datamodule.h"
#include "globals.h"
#include "inifile.h"

#include "db/query.h"
#include "db/session.h"

// Answers settings lookups from two places: the SETUP table, read whole on the first path lookup
// and kept in tree_, and an ini file read again for each key. setupValue puts a root in front of
// the path and treeValue walks the kept tree name by name. Changes in the table stay unseen until
// refresh drops tree_.
TreeSettingsSource::TreeSettingsSource(db::Session &session, const QString &iniFile)
    : session_(session), iniFile_(iniFile) {}

// The same answer as QVT_SETUP.GET_VALUE gives for the path.
QString TreeSettingsSource::treeValue(const QString &fullPath) {
    if (!tree_) {
        // Filled aside and moved in only at the end: if the query throws, tree_ stays unset and
        // the next lookup reads again.
        Tree tree;
        db::Query q(session_, QStringLiteral("select ID_SETUP, ID_SETUPOWN, NAME, VALUE from ") +
                                  session_.schema() + QStringLiteral(".SETUP order by ID_SETUP"));
        q.execute();
        while (q.next()) {
            const QVariant owner = q.field(1);
            QHash<QString, Element> &level =
                owner.isNull() ? tree.roots : tree.children[owner.toLongLong()];
            const QString name = q.field(2).toString();
            // Rows come by ascending ID_SETUP, so of siblings with one name the lowest ID_SETUP
            // wins.
            if (!level.contains(name))
                level.insert(name, {q.field(0).toLongLong(), q.field(3).toString()});
        }
        tree_ = std::move(tree);
    }
    const QStringList names = fullPath.split(QLatin1Char('\\'));
    // A leading, trailing or doubled backslash gives an empty name, and such a path has no value.
    if (names.contains(QString()))
        return {};
    const QHash<QString, Element> *level = &tree_->roots;
    const Element *element = nullptr;
    for (const QString &name : names) {
        if (element) {
            const auto children = tree_->children.constFind(element->id);
            if (children == tree_->children.constEnd())
                return {};
            level = &*children;
        }
        const auto found = level->constFind(name);
        if (found == level->constEnd())
            return {};
        element = &*found;
    }
    return element->value;
}

void TreeSettingsSource::refresh() {
    tree_.reset();
}

QString TreeSettingsSource::setupValue(const QString &path) {
    QString value;
    if (!SettingsRoot.isEmpty())
        value = treeValue(SettingsRoot + path);
    // An element that exists with an empty value also falls through to the default root.
    if (value.isEmpty())
        value = treeValue(DefaultSettingsRoot + path);
    return value;
}

std::optional<QString> TreeSettingsSource::iniValue(const QString &key) {
    // Read anew for every key, as the file may change while the settings editor is open.
    return IniFile(iniFile_).value(QStringLiteral("Common"), key);
}

bool LoadSettings() {
    TreeSettingsSource source(DM->OSMain, QStringLiteral("tarvolt.ini"));
    return LoadSettings(source);
}
