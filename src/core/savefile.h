// Files the user saves where he chooses, written whole beside their place and renamed over it.
#pragma once

#include <QByteArray>
#include <QString>

// Writes the bytes to the file at path whole (wholefile::write): a failure leaves the file as it
// was and no file beside it. Empty when written, else "Не удалось записать файл <path>: <reason>".
QString WriteFileWhole(const QString &path, const QByteArray &bytes);
