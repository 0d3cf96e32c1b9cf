// Files the user saves where he chooses, written whole beside their place and renamed over it.
#include "savefile.h"

#include "russian.h"
#include "wholefile.h"

#include <QFile>

QString WriteFileWhole(const QString &path, const QByteArray &bytes) {
    const wholefile::Outcome outcome =
        wholefile::write(QFile::encodeName(path).toStdString(),
                         std::string_view(bytes.constData(), size_t(bytes.size())));
    if (outcome)
        return {};
    return QStringLiteral("Не удалось записать файл ") + path + QStringLiteral(": ") +
           FileErrorText(outcome.error);
}
